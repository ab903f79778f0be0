// The daily report's way into the chat: one outbox row per report content
// (a failed or lost one retried under a key of its own), then one pass.

#include <chrono>
#include <thread>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/bot.h"

namespace qm::feishu_bot {

bool FeishuBot::online() {
    std::lock_guard lock(mutex_);
    return process_ && connected_;
}

// The key holds a hash of the text, so sending the same text again from the same source meets the
// earlier row, while changed text gets a row of its own.
std::expected<core::Json, std::string> FeishuBot::send_daily_report(std::string_view source, const std::string& text) {
    return send_daily_report_keyed("daily-report:" + std::string(source) + ":" + core::sha256_hex(text), text);
}

std::expected<core::Json, std::string> FeishuBot::send_daily_report_keyed(const std::string& first_key,
                                                                          const std::string& text) {
    std::string owner;
    RemoteChannelBinding binding;
    {
        // The lock covers only the checks and the copying of owner and binding. The database work,
        // the outbox pass and the polling below run on those copies without it.
        std::lock_guard lock(mutex_);
        if (!process_) return std::unexpected(std::string("机器人未启动，请在内测功能→手机联动（飞书）中启动机器人。"));
        if (!connected_) return std::unexpected(std::string("机器人未启动。请在内测功能→手机联动（飞书）中启动机器人。"));
        if (!gate_.bound) return std::unexpected(std::string("无法发送：尚未完成飞书本人配对。"));
        owner = gate_.bound->open_id;
        auto bound = load_bound_binding_locked();
        if (!bound) return std::unexpected(bound.error());
        binding = *bound;
    }
    const auto& database = *env_.database;
    // Each send takes a new snapshot that carries the one capability it needs, "delivery.write";
    // the scope is then loaded back under that snapshot and the binding's revision.
    auto snapshot = create_remote_scope_snapshot(database, binding, AllActiveScope{{"delivery.write"}});
    if (!snapshot) return std::unexpected(snapshot.error().text());
    // The replace handler substitutes invalid UTF-8 in the report, where the default handler of
    // dump would throw.
    const std::string payload =
        core::Json{{"operation", "send_text"}, {"chat_type", "p2p"}, {"receive_id", owner}, {"text", text}}.dump(
            -1, ' ', false, core::Json::error_handler_t::replace);
    auto scope =
        load_active_remote_scope(database, binding.id, binding.binding_revision, snapshot->snapshot_id, "delivery.write");
    if (!scope) return std::unexpected(scope.error().text());

    std::string key = first_key;
    std::optional<FeishuDeliveryRow> chosen;
    bool already_sent = false;
    {
        // An immediate transaction takes the write lock at the start, so no other writer can
        // change a row between the steps of this walk along the keys.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, txn.error().text()}.text());
        // Follows a chain of keys until it meets a row that is sent, pending or in flight. If the
        // first key's row r1 has failed, the next key is "daily-report-retry:r1"; if that row, r2,
        // has failed too, the next is "daily-report-retry:r2". Since each key derives from the row
        // before it, a later call walks the same chain.
        for (;;) {
            auto row = enqueue_feishu_delivery(txn->conn(), scope->first, "daily_report", key, payload);
            if (!row) return std::unexpected(row.error().text());
            if (row->state == "sent") {
                already_sent = true;
                break;
            }
            // A row in flight may still arrive, so it is kept; starting a retry for it could
            // deliver the report twice.
            if (row->state == "pending" ||
                (row->state == "uncertain" && row->last_error_code == std::optional<std::string>("delivery_in_flight"))) {
                chosen = *row;
                break;
            }
            key = "daily-report-retry:" + row->id;  // failed, or lost on the way: a new row
        }
        if (auto committed = txn->commit(); !committed)
            return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, committed.error().text()}.text());
    }
    if (already_sent) return core::Json{{"state", "already_sent"}};
    // Runs after the commit and outside the transaction's block, so the pass can see the new row
    // and the write lock is no longer held.
    if (auto drained = drain_outbox(); !drained) return std::unexpected(drained.error().text());
    // Takes a connection for each read and gives it back on return, so none is held while the loop
    // below sleeps.
    const auto read_row = [&]() -> std::expected<std::pair<std::string, std::optional<std::string>>, std::string> {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, conn.error().text()}.text());
        auto rows = (*conn)->query("SELECT state, last_error_code FROM feishu_delivery_outbox WHERE id = ?1", chosen->id);
        if (!rows) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, rows.error().text()}.text());
        auto step = rows->step();
        if (!step) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, step.error().text()}.text());
        if (!*step) return std::unexpected(std::string("对象不存在"));
        return std::pair{rows->column_text(0), rows->column_optional_text(1)};
    };
    auto row = read_row();
    if (!row) return std::unexpected(row.error());
    // A pending row that this pass found in flight was taken by another pass
    // of this program (the worker's) at the same moment: its answer comes
    // within the delivery wait.
    const auto in_flight = [](const std::pair<std::string, std::optional<std::string>>& r) {
        return r.first == "uncertain" && r.second == std::optional<std::string>("delivery_in_flight");
    };
    // Only a row that was pending when chosen is waited for. One already in flight then is read
    // once and, if still unsettled, reported as uncertain.
    if (chosen->state == "pending") {
        // One second beyond the delivery wait, measured on the steady clock so that a change of
        // the system time cannot stretch or cut it.
        const auto deadline = std::chrono::steady_clock::now() + env_.delivery_wait + std::chrono::seconds(1);
        while (in_flight(*row) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            row = read_row();
            if (!row) return std::unexpected(row.error());
        }
    }
    const std::string& state = row->first;
    if (state == "sent") return core::Json{{"state", "sent"}};
    if (state == "failed") {
        const auto& code = row->second;
        // errorCode is filled in even when the stored code is null or blank, because
        // run_daily_report_cycle reads it as a string.
        return core::Json{{"state", "failed"}, {"errorCode", code && !core::is_blank(*code) ? *code : "delivery_failed"}};
    }
    // Covers the remaining states too, including a row that is still pending after the pass.
    return core::Json{{"state", "uncertain"}};
}

}  // namespace qm::feishu_bot

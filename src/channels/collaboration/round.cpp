// The outbound side: one sealed exchange per reachable paired computer,
// and the client call every outbound exchange uses.
#include <set>

#include <sodium.h>

#include "foundation/base/diagnostic_log.h"
#include "channels/collaboration/device_store.h"
#include "channels/collaboration/device_sync_internal.h"
#include "channels/collaboration/failures.h"
#include "channels/collaboration/group_keys.h"
#include "foundation/core/http.h"
#include "channels/lan/http_framing.h"
#include "channels/collaboration/packets.h"
#include "channels/collaboration/sealing.h"
#include "foundation/core/encoding.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::collaboration {

// Sends one envelope and waits for the answer. Only a peer that answered outside 2xx leaves its
// HTTP status in the failure. Every other failure has status 0, and so peer_asks_for_new_key and
// peer_has_no_pair_key can tell a refusal by the peer from a connection that never worked.
std::expected<EncryptedEnvelope, ExchangeFailure> exchange_envelope(const std::string& url,
                                                                    const EncryptedEnvelope& envelope,
                                                                    std::chrono::milliseconds connect_timeout,
                                                                    std::chrono::milliseconds total_timeout) {
    const auto failed = [](std::string text, int status = 0) {
        return std::unexpected(ExchangeFailure{std::move(text), status});
    };
    const std::string body = write_encrypted_envelope(envelope);
    // The peer refuses a longer body as a bad request on every round; say
    // what is wrong before sending it.
    if (body.size() > kMaxExchangeBytes) return failed("设备同步消息过大");
    // The same byte limit is passed on for the exchange, so a TooLarge result ends in the same
    // text as the check above.
    auto posted = lan::post_json(url, body, connect_timeout, total_timeout, kMaxExchangeBytes);
    if (!posted) {
        if (posted.error().kind == lan::PostFailure::TooLarge) return failed("设备同步消息过大");
        // The peer answered and its body could not be read: the client's own text.
        if (posted.error().kind == lan::PostFailure::BodyRead) return failed(posted.error().client_text);
        // The log line keeps the client's own wording. The caller gets one of the three fixed
        // texts below, chosen by the kind of failure.
        base::append_diagnostic_log_line("[device-sync] post_envelope connect_failed error=" +
                                         posted.error().client_text);
        switch (posted.error().kind) {
            case lan::PostFailure::Timeout: return failed("连接设备失败：连接超时");
            case lan::PostFailure::Refused: return failed("连接设备失败：对方拒绝连接");
            default: return failed("连接设备失败：无法连接对方");
        }
    }
    if (posted->status < 200 || posted->status > 299) {
        // The peer's wording wins when the body is a JSON object with a string under "error". For
        // example a 409 with {"error":"x"} gives the text "x" and status 409, while an empty or
        // non-JSON body gives "HTTP " and the status with its reason.
        auto parsed = core::parse_json(posted->body);
        if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
            return failed((*parsed)["error"].get<std::string>(), posted->status);
        return failed("HTTP " + core::status_with_reason(posted->status), posted->status);
    }
    // Only the outer form is read here. Whether the reply comes from the right computer, and
    // whether it opens with the key, is left to the caller.
    auto reply = read_encrypted_envelope(posted->body);
    if (!reply) return failed("设备响应格式无效");
    return std::move(*reply);
}

// The same exchange for callers that need only the text. The HTTP status is dropped, so neither of
// the two peer_ checks below can be asked about its failure.
std::expected<EncryptedEnvelope, std::string> post_envelope(const std::string& url, const EncryptedEnvelope& envelope,
                                                            std::chrono::milliseconds connect_timeout,
                                                            std::chrono::milliseconds total_timeout) {
    auto reply = exchange_envelope(url, envelope, connect_timeout, total_timeout);
    if (!reply) return std::unexpected(std::move(reply.error().text));
    return std::move(*reply);
}

// The status alone decides, whatever the text says. run_device_sync_round answers it by handing
// over the group key and sending once more.
bool peer_asks_for_new_key(const ExchangeFailure& failure) { return failure.status == 409; }

// Status and text must both match, because 403 has other uses: run_accept_loop gives it to a
// source outside the local network, and pairing again would not help there.
bool peer_has_no_pair_key(const ExchangeFailure& failure) {
    return failure.status == 403 && failure.text == kNoPairKey;
}

// Seals the current group key under the key that only this pair shares and posts it to the peer's
// rekey endpoint. Success needs a reply that opens with the group key itself. needs_pairing is set
// in two cases: this computer holds no pair key for the peer, or the peer answers that it holds
// none.
std::expected<void, KeyHandoffFailure> hand_over_group_key(const DeviceSyncContext& ctx, const ActiveDeviceGroup& g,
                                                           Secret group_key, const DiscoveredDevicePeer& peer) {
    const auto failed = [](std::string text) { return std::unexpected(KeyHandoffFailure{std::move(text)}); };
    // The result has two levels: an error means the lookup failed, while an empty value means
    // there is no pair key, and only the latter asks for a new pairing.
    auto pair = lease_pair_key(*ctx.broker, g.group_id, peer.device_id);
    if (!pair) return failed(pair.error());
    if (!*pair) return std::unexpected(KeyHandoffFailure{std::string(kNoPairKey), true});
    KeyHandoff handoff{g.local_device_id, static_cast<std::uint64_t>(g.key_generation),
                       core::base64_encode(std::string_view(reinterpret_cast<const char*>(group_key.data()),
                                                            group_key.size())),
                       core::now_rfc3339()};
    auto sealed = seal_device_sync_envelope((*pair)->bytes(),
                                            {g.group_id, g.local_device_id, peer.device_id, std::string(kRekeyEndpoint)},
                                            handoff);
    (*pair)->wipe();
    // The pair key and the readable copy of the group key are wiped before the seal result is
    // looked at, so the failure return below cannot leave them in memory.
    sodium_memzero(handoff.group_key.data(), handoff.group_key.size());
    if (!sealed) return failed(sealed.error());
    sealed->key_generation = handoff.key_generation;
    const std::string url = "http://" + peer.address + ":" + std::to_string(peer.port) + std::string(kRekeyEndpoint);
    auto reply = exchange_envelope(url, *sealed, std::chrono::seconds(5), std::chrono::seconds(30));
    if (!reply) {
        // Asked before the text is moved out on the next line; after the move the comparison with
        // kNoPairKey would no longer see it.
        const bool needs_pairing = peer_has_no_pair_key(reply.error());
        return std::unexpected(KeyHandoffFailure{std::move(reply.error().text), needs_pairing});
    }
    // The reply has to mirror the request: same group, sender and receiver swapped, and the
    // endpoint name of a response. An envelope meant for another computer or another purpose stops
    // here.
    if (reply->group_id != g.group_id || reply->sender_device_id != peer.device_id ||
        reply->receiver_device_id != g.local_device_id || reply->endpoint != kRekeyResponseEndpoint)
        return failed("同步响应目标不匹配");
    // Sealed with the new key: the peer holds it now.
    auto ack = open_sync_exchange(group_key, *reply);
    if (!ack) return failed(ack.error());
    // The device named inside the sealed content must be the one on the envelope, which the check
    // above compared with the peer that was asked.
    if (ack->from_device_id != peer.device_id) return failed("同步响应设备身份不一致");
    return {};
}

// One pass over the paired computers that answer on the network: send all local packets, store
// what comes back, and return the number sent plus newly stored. The first failure ends the round,
// except for a peer that lacks a pair key. Packets already accepted from earlier peers stay
// stored, but the sync cursor is then not moved. run_periodic_sync holds the round lock around
// this call.
std::expected<std::uint64_t, std::string> run_device_sync_round(DeviceSyncRuntime& runtime, const WorkGuard*) {
    const DeviceSyncContext& ctx = runtime.context();
    auto group = load_active_device_group(ctx.database);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::unexpected("尚未配置个人设备同步组");
    const ActiveDeviceGroup g = **group;
    // The lease lives until the end of the round, since the same key seals every request, opens
    // every reply and is what hand_over_group_key gives away.
    auto key = lease_device_sync_secret(*ctx.broker, g.credential_handle, g.credential_revision, kGroupKeyProvider);
    if (!key) return std::unexpected(key.error());
    auto local_name = read_local_display_name(ctx.database, g.group_id, g.local_device_id);
    if (!local_name) return std::unexpected(local_name.error());
    // Collected once, before the browse, so each peer in this round is sent the same list.
    auto packets = collect_local_markdown_packets(ctx.database, ctx.paths, g.group_id, g.local_device_id);
    if (!packets) return std::unexpected(packets.error());
    auto discovered = runtime.browse_device_sync_peers(std::chrono::milliseconds(1800));
    if (!discovered) return std::unexpected(discovered.error());
    std::set<std::string> paired;
    {
        // The braces end the statement and the connection before the network exchanges below, each
        // of which may take up to 30 seconds.
        auto conn = ctx.database.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto st = (*conn)->query("SELECT peer_id FROM premium_device_peers\n"
                                 "WHERE group_id = ?1 AND lifecycle_state = 'active' AND peer_id != ?2",
                                 g.group_id, g.local_device_id);
        if (!st) return std::unexpected(st.error().text());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text());
            if (!*row) break;
            paired.insert(st->column_text(0));
        }
    }
    // Two different situations for the user: nothing has been paired at all, or nothing was heard
    // on the network during the 1.8 seconds of browsing.
    if (paired.empty()) return std::unexpected("尚未配对其他电脑");
    if (discovered->empty()) return std::unexpected("当前局域网没有发现已配对设备");
    const SyncExchange outgoing{g.local_device_id, *local_name, std::move(*packets), core::now_rfc3339()};
    std::uint64_t count = 0;
    bool exchanged = false;
    std::optional<std::string> cannot_take_key;
    for (const DiscoveredDevicePeer& peer : *discovered) {
        // Browsing also reports other groups and this computer itself. An announcement only
        // supplies an address; the peer must be an active row in the database to be contacted.
        if (peer.group_id != g.group_id || peer.device_id == g.local_device_id || !paired.contains(peer.device_id))
            continue;
        const std::string url = "http://" + peer.address + ":" + std::to_string(peer.port) + std::string(kSyncEndpoint);
        // Seals on each call, so the repeat after a key handover goes out as an envelope of its
        // own and not as the first one sent twice.
        auto send = [&]() -> std::expected<EncryptedEnvelope, ExchangeFailure> {
            auto sealed = seal_device_sync_envelope(
                key->bytes(), {g.group_id, g.local_device_id, peer.device_id, std::string(kSyncEndpoint)}, outgoing);
            if (!sealed) return std::unexpected(ExchangeFailure{sealed.error()});
            sealed->key_generation = static_cast<std::uint64_t>(g.key_generation);
            return exchange_envelope(url, *sealed, std::chrono::seconds(5), std::chrono::seconds(30));
        };
        auto reply = send();
        // A peer that has not got the group's new key yet receives it under
        // the pair key of the two, and is asked again.
        if (!reply && peer_asks_for_new_key(reply.error())) {
            auto handed = hand_over_group_key(ctx, g, key->bytes(), peer);
            // A peer paired without a pair key can never take the key: the
            // round goes on with the others and says so only when it
            // reached none.
            if (!handed && handed.error().needs_pairing) {
                cannot_take_key = handed.error().text;
                continue;
            }
            if (!handed) return std::unexpected(handed.error().text);
            // One repeat only. If the peer asks for the key again, the check below ends the round
            // with its text.
            reply = send();
        }
        if (!reply) return std::unexpected(reply.error().text);
        if (reply->group_id != g.group_id || reply->sender_device_id != peer.device_id ||
            reply->receiver_device_id != g.local_device_id || reply->endpoint != kSyncResponseEndpoint)
            return std::unexpected("同步响应目标不匹配");
        // Opening with the group key shows that the answer was sealed by a holder of that key,
        // which the address from the announcement could not show.
        auto incoming = open_sync_exchange(key->bytes(), *reply);
        if (!incoming) return std::unexpected(incoming.error());
        if (incoming->from_device_id != peer.device_id) return std::unexpected("同步响应设备身份不一致");
        auto accepted = accept_received_packets(ctx.database, ctx.paths, g.group_id, peer.device_id, incoming->packets);
        if (!accepted) return std::unexpected(accepted.error());
        if (auto r = refresh_peer(ctx.database, g.group_id, peer.device_id, incoming->from_device_name); !r)
            return std::unexpected(r.error());
        // With 3 local packets and two peers that bring 1 and 0 new ones, the count is (3 + 1) +
        // (3 + 0) = 7. Packets the store skipped are left out.
        count += outgoing.packets.size() + accepted->stored;
        exchanged = true;
    }
    // Reached without an exchange when the filter passed over every announcement or the remaining
    // peers could not take the key. The second reason, if present, is the one reported.
    if (!exchanged) return std::unexpected(cannot_take_key.value_or("当前局域网没有发现已配对设备"));
    if (auto c = record_sync_cursor(ctx.database, g.group_id); !c) return std::unexpected(c.error());
    return count;
}

// Builds the status view as JSON text from the database alone, without touching the network. Both
// branches fill the same six top-level keys, so a reader of the view finds each of them whether or
// not a group is configured.
std::expected<std::string, std::string> load_device_sync_status(const db::V5Database& database) {
    auto group = load_active_device_group(database);
    if (!group) return std::unexpected(group.error());
    core::Json view = core::Json::object();
    core::Json sync = core::Json::object();
    if (!*group) {
        view["configured"] = false;
        view["group"] = nullptr;
        view["localDevice"] = nullptr;
        view["peers"] = core::Json::array();
        sync["completed"] = 0;
        sync["lastSyncedAt"] = nullptr;
        view["sync"] = std::move(sync);
        view["runtimeIssue"] = nullptr;
        return core::to_json_text(view);
    }
    const ActiveDeviceGroup& g = **group;
    auto local = read_local_display_name(database, g.group_id, g.local_device_id);
    if (!local) return std::unexpected("读取本机设备身份失败：" + local.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected("读取已配对设备失败：" + conn.error().text());
    core::Json peers = core::Json::array();
    {
        auto st = (*conn)->query("SELECT peer_id, display_name, last_seen_at FROM premium_device_peers WHERE "
                                 "group_id = ?1 AND lifecycle_state = 'active' AND peer_id != ?2 "
                                 "ORDER BY display_name, peer_id",
                                 g.group_id, g.local_device_id);
        if (!st) return std::unexpected("读取已配对设备失败：" + st.error().text());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected("读取已配对设备失败：" + row.error().text());
            if (!*row) break;
            core::Json p = core::Json::object();
            p["id"] = st->column_text(0);
            p["name"] = st->column_text(1);
            // The view's lastSyncedAt for a peer is its last_seen_at column, and a peer without a
            // value there stays null.
            p["lastSyncedAt"] = st->column_is_null(2) ? core::Json(nullptr) : core::Json(st->column_text(2));
            peers.push_back(std::move(p));
        }
    }
    std::int64_t completed = 0;
    {
        auto st = (*conn)->query(
            "SELECT COUNT(*) FROM premium_device_inbox WHERE group_id = ?1 AND inbox_state = 'resolved'", g.group_id);
        if (!st) return std::unexpected("读取同步统计失败：" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取同步统计失败：" + row.error().text());
        // COUNT(*) yields a row even when nothing matches, so the column is read without asking
        // whether a row came.
        completed = st->column_int64(0);
    }
    core::Json last_synced = nullptr;
    {
        auto st = (*conn)->query("SELECT json_extract(state_value_json, '$.lastSyncedAt') FROM "
                                 "premium_device_runtime_state WHERE group_id = ?1 AND state_kind = 'sync_cursor' "
                                 "AND lifecycle_state = 'active'",
                                 g.group_id);
        if (!st) return std::unexpected("读取同步时间失败：" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取同步时间失败：" + row.error().text());
        // json_extract gives SQL NULL for a missing key, so no cursor row and a cursor without
        // lastSyncedAt both leave the value null.
        if (*row && !st->column_is_null(0)) last_synced = st->column_text(0);
    }
    core::Json issue = nullptr;
    {
        auto st = (*conn)->query(
            "SELECT json_extract(state_value_json, '$.runtimeIssue.category'), "
            "json_extract(state_value_json, '$.runtimeIssue.reason'), json_extract(state_value_json, '$.updatedAt') "
            "FROM premium_device_runtime_state WHERE group_id = ?1 AND state_kind = 'reconciliation' AND "
            "lifecycle_state = 'active'",
            g.group_id);
        if (!st) return std::unexpected("读取同步运行状态失败：" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取同步运行状态失败：" + row.error().text());
        // A row without an issue category means there is no issue, and runtimeIssue stays null
        // even though the row exists.
        if (*row && !st->column_is_null(0)) {
            const std::string category = st->column_text(0);
            const std::string reason = st->column_is_null(1) ? std::string() : st->column_text(1);
            issue = core::Json::object();
            // Stored text is checked against the known lists before it is shown: a category not on
            // its list turns into "unknown", a reason not on its list into null.
            issue["category"] = is_device_sync_category(category) ? category : std::string("unknown");
            issue["reason"] = is_connection_issue_code(reason) ? core::Json(reason) : core::Json(nullptr);
            issue["occurredAt"] = st->column_is_null(2) ? core::Json(nullptr) : core::Json(st->column_text(2));
        }
    }
    view["configured"] = true;
    view["group"] = core::Json{{"name", g.group_name}};
    view["localDevice"] = core::Json{{"id", g.local_device_id}, {"name", *local}};
    view["peers"] = std::move(peers);
    sync["completed"] = completed;
    sync["lastSyncedAt"] = std::move(last_synced);
    view["sync"] = std::move(sync);
    view["runtimeIssue"] = std::move(issue);
    return core::to_json_text(view);
}

}  // namespace qm::collaboration

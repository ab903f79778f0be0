/*
 * Keeps a per-project journal of writes to a team Base in a database table, and the digests used
 * to recognise later whether a write arrived. Recording an intent leaves its row 'pending', with
 * the expected content stored as JSON text. Settling loads that row, digests the same columns of
 * the record read back, and on a match closes the row and then moves the sync baseline. Rows are
 * addressed by installation, account, base, project and item key, so the database functions first
 * require a project id. Failures travel back as user-facing text in std::expected.
 */
#include "projects/bankruptcy/transfer/transfer_journal.h"

#include <algorithm>
#include <map>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Runs before a connection is taken, so a target with a missing or empty project id fails without
// touching the database.
std::expected<std::string, std::string> scope_project(const BaseTarget& target) {
    if (!target.project_id || target.project_id->empty()) return fail("缺少项目范围。");
    return *target.project_id;
}

}  // namespace

std::expected<std::string, std::string> json_value_digest(const Json& value) {
    try {
        return core::sha256_hex(core::canonical_json_text(value));
    } catch (const std::exception&) {
        return fail("无法计算发布清单摘要。");
    }
}

std::expected<std::string, std::string> remote_record_hash(const Json& record) { return json_value_digest(record); }

// Tries the full-depth digest first and rebuilds the older text only when that does not match. A
// failed digest also falls through to the older form, while a missing baseline or a non-object
// record never holds.
bool transfer_baseline_holds(const std::optional<std::string>& stored, const Json& record) {
    if (!stored || !record.is_object()) return false;
    if (auto digest = remote_record_hash(record); digest && *digest == *stored) return true;
    try {
        std::map<std::string, Json> top;
        for (auto it = record.begin(); it != record.end(); ++it) top[it.key()] = it.value();
        Json legacy = Json::object();
        // Json keeps insertion order, so refilling it from the sorted map orders the top level and
        // leaves nested members as they came: {"b":{"z":1,"y":2},"a":1} dumps as
        // {"a":1,"b":{"z":1,"y":2}}, where the full-depth form would put y before z.
        for (auto& [key, value] : top) legacy[key] = std::move(value);
        return core::sha256_hex(legacy.dump()) == *stored;
    } catch (const std::exception&) {
        return false;
    }
}

Json normalize_transfer_cell(const Json& value, const FeishuWriteField& column) {
    return normalize_cell_value(value, column.field_type);
}

// Collects one normalised value per key into an object and digests that. Because the digest sorts
// members, neither the order of the keys nor a repeated key changes the result; one unknown column
// fails the whole call instead of giving a partial digest.
std::expected<std::string, std::string> remote_keys_digest(const std::vector<std::string>& keys, const Json& record,
                                                           const PushFieldMap& columns) {
    Json forms = Json::object();
    for (const std::string& key : keys) {
        auto column = columns.find(key);
        if (column == columns.end()) return fail("字段已变化。");
        const bool held = record.is_object() && record.contains(key);
        // The lookup is guarded because indexing a const Json by an absent key is undefined. An
        // absent value thus digests the same as an explicit null.
        forms[key] = normalize_transfer_cell(held ? record[key] : Json(), column->second);
    }
    return json_value_digest(forms);
}

Json record_without_field(const Json& record, const std::string& field) {
    Json out = record.is_object() ? record : Json::object();
    out.erase(field);
    return out;
}

// An entry without a text file_token can't match the token, so it is kept even when one is given.
// A record that is no object, or a field that is no array, yields an empty array.
Json attachments_except_token(const Json& record, const std::string& field, const std::optional<std::string>& token) {
    std::vector<Json> kept;
    if (record.is_object())
        if (auto it = record.find(field); it != record.end() && it->is_array())
            for (const Json& entry : *it) {
                const bool named = entry.is_object() && entry.contains("file_token") && entry["file_token"].is_string();
                if (token && named && entry["file_token"].get<std::string>() == *token) continue;
                kept.push_back(entry);
            }
    const auto token_of = [](const Json& e) {
        return e.is_object() && e.contains("file_token") && e["file_token"].is_string()
                   ? e["file_token"].get<std::string>()
                   : std::string();
    };
    // Entries without a token compare as empty text and come first; the stable sort keeps entries
    // with equal tokens in their incoming order.
    std::stable_sort(kept.begin(), kept.end(), [&](const Json& a, const Json& b) { return token_of(a) < token_of(b); });
    Json out = Json::array();
    for (Json& e : kept) out.push_back(std::move(e));
    return out;
}

// Insert and status check are one statement, so no other writer can slip in between them. A new
// key inserts a row; a 'success' or 'not_sent' row is reused with a fresh operation id and the new
// expected content.
std::expected<void, std::string> record_transfer_intent(db::Pool& pool, const BaseTarget& target,
                                                        const std::string& item_key,
                                                        const std::string& expected_json) {
    auto project = scope_project(target);
    if (!project) return std::unexpected(project.error());
    auto conn = pool.acquire();
    if (!conn) return fail("无法保存发送前操作记录。");
    auto changed = conn->get().execute(
        "INSERT INTO bankruptcy_transfer_operations(installation_id,account_fingerprint,base_token,project_id,item_key,"
        "operation_id,status,expected_json) VALUES(?,?,?,?,?,?,'pending',?) ON CONFLICT(installation_id,"
        "account_fingerprint,base_token,project_id,item_key) DO UPDATE SET operation_id=excluded.operation_id,"
        "status='pending',expected_json=excluded.expected_json,updated_at=CURRENT_TIMESTAMP WHERE "
        "bankruptcy_transfer_operations.status IN ('success','not_sent')",
        target.installation_id, target.account_fingerprint, target.base_token, *project, item_key,
        core::new_uuid_v4(), expected_json);
    if (!changed) return fail("无法保存发送前操作记录。");
    // An open row fails the WHERE of the upsert, which leaves it untouched and reports zero
    // changed rows without a database error.
    if (*changed != 1) return fail("上次发送结果待核对，本次未重复发送。");
    return {};
}

// Keeps three outcomes apart: an error, an empty optional when the key has no row, and the parsed
// entry.
std::expected<std::optional<TransferOperation>, std::string> load_transfer_operation(db::Pool& pool,
                                                                                    const BaseTarget& target,
                                                                                    const std::string& item_key) {
    auto project = scope_project(target);
    if (!project) return std::unexpected(project.error());
    constexpr const char* kUnread = "无法读取发布操作记录。";
    auto conn = pool.acquire();
    if (!conn) return fail(kUnread);
    auto q = conn->get().query(
        "SELECT status,expected_json FROM bankruptcy_transfer_operations WHERE installation_id=? AND "
        "account_fingerprint=? AND base_token=? AND project_id=? AND item_key=?",
        target.installation_id, target.account_fingerprint, target.base_token, *project, item_key);
    if (!q) return fail(kUnread);
    auto row = q->step();
    if (!row) return fail(kUnread);
    if (!*row) return std::optional<TransferOperation>();
    // Parsing without exceptions gives a discarded value for malformed text, which becomes an
    // error here rather than an empty entry.
    Json expected = Json::parse(q->column_text(1), nullptr, false);
    if (expected.is_discarded()) return fail("发布操作记录损坏。");
    return std::optional<TransferOperation>(TransferOperation{q->column_text(0), std::move(expected)});
}

std::expected<void, std::string> set_transfer_operation_status(db::Pool& pool, const BaseTarget& target,
                                                               const std::string& item_key,
                                                               const std::string& status) {
    auto project = scope_project(target);
    if (!project) return std::unexpected(project.error());
    auto conn = pool.acquire();
    if (!conn) return fail("无法保存发布核对结果。");
    auto done = conn->get().execute(
        "UPDATE bankruptcy_transfer_operations SET status=?,updated_at=CURRENT_TIMESTAMP WHERE installation_id=? AND "
        "account_fingerprint=? AND base_token=? AND project_id=? AND item_key=?",
        status, target.installation_id, target.account_fingerprint, target.base_token, *project, item_key);
    if (!done) return fail("无法保存发布核对结果。");
    return {};
}

// False means nothing is left to wait for: no row, a row already settled, or one settled by this
// call. True means the record differs from what was journaled, and the row stays open. An error
// from the key list or digest also leaves the status as it was.
std::expected<bool, std::string> settle_open_update(db::Pool& pool, const BaseTarget& target,
                                                    const std::string& entity, const std::string& local_id,
                                                    std::int64_t revision, const Json& before,
                                                    const PushFieldMap& columns) {
    const std::string item_key = entity + ":" + local_id;
    auto entry = load_transfer_operation(pool, target, item_key);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry || ((*entry)->status != "pending" && (*entry)->status != "unknown")) return false;
    const Json& expected = (*entry)->expected;
    auto listed = expected.is_object() ? expected.find("keys") : expected.end();
    // The object and end checks come first because the later ones dereference the iterator. An
    // empty list passes.
    if (!expected.is_object() || listed == expected.end() || !listed->is_array() ||
        !std::all_of(listed->begin(), listed->end(), [](const Json& k) { return k.is_string(); }))
        return fail("待核对字段列表损坏。");
    std::vector<std::string> keys;
    for (const Json& k : *listed) keys.push_back(k.get<std::string>());
    auto digest = remote_keys_digest(keys, before, columns);
    if (!digest) return std::unexpected(digest.error());
    auto sent = expected.find("digest");
    // A missing or non-text digest proves nothing about the write, so it counts as not landed.
    if (sent == expected.end() || !sent->is_string() || sent->get<std::string>() != *digest) return true;
    if (auto ok = set_transfer_operation_status(pool, target, item_key, "success"); !ok)
        return std::unexpected(ok.error());
    if (auto ok = record_transfer_baseline(pool, target, entity, local_id, revision, before); !ok)
        return std::unexpected(ok.error());
    return false;
}

// The record_id read back is part of the WHERE, so a link that points to a different record is not
// changed. Hash and revision are set together, which keeps the pair describing the same push.
std::expected<void, std::string> record_transfer_baseline(db::Pool& pool, const BaseTarget& target,
                                                          const std::string& entity, const std::string& local_id,
                                                          std::int64_t revision, const Json& record) {
    auto project = scope_project(target);
    if (!project) return std::unexpected(project.error());
    auto rid = record.is_object() ? record.find("record_id") : record.end();
    if (!record.is_object() || rid == record.end() || !rid->is_string()) return fail("飞书记录ID无效。");
    auto hash = remote_record_hash(record);
    if (!hash) return std::unexpected(hash.error());
    auto conn = pool.acquire();
    if (!conn) return fail("飞书结果已读回，但本机对应关系未保存。");
    auto done = conn->get().execute(
        "UPDATE bankruptcy_project_sync_links SET last_remote_hash=?,pushed_local_revision=?,updated_at="
        "datetime('now') WHERE installation_id=? AND account_fingerprint=? AND base_token=? AND project_id=? AND "
        "entity=? AND local_id=? AND record_id=?",
        *hash, revision, target.installation_id, target.account_fingerprint, target.base_token, *project, entity,
        local_id, rid->get<std::string>());
    if (!done) return fail("飞书结果已读回，但本机对应关系未保存。");
    return {};
}

}  // namespace qm::bankruptcy

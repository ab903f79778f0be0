/*
 * Keeps the local journal of submission operations and the texts and checks that go with it. A
 * payload is written as compact JSON, hashed into the digest the user confirms, and stored; the
 * readers take the same JSON apart and refuse what they do not know. A row begins as "prepared",
 * moves to "running" by an update that requires the expected state and digest, and then takes the
 * state of each saved receipt or becomes "abandoned". Two guards prevent overlapping work: a set
 * of keys in memory for this process, and the row states, which outlast a crash. The last
 * functions compare sessions, payloads and rows with the current account and tables, and look up
 * the shared records.
 */
#include "projects/bankruptcy/submissions/submission_journal.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <set>

#include "projects/bankruptcy/collab_tables/collab_records.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/json_member.h"

namespace qm::bankruptcy {

namespace {

using core::Json;

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// Compact JSON with the escaping the digest is defined by; nlohmann's dump
// writes exactly that (UTF-8 kept, "\u00xx" in lower case) and throws on
// text that is not UTF-8.
std::expected<std::string, std::string> compact(const Json& value) {
    // Exceptions stop here, because the functions built on this one report failure as a value.
    try {
        return value.dump();
    } catch (...) {
        return std::unexpected(std::string("invalid text"));
    }
}

// The array keeps the order of the files, so the same files in another order give another text and
// another digest.
Json files_value(const std::vector<PreparedFile>& files) {
    Json out = Json::array();
    for (const PreparedFile& f : files) out.push_back(Json{{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
    return out;
}

Json source_value(const SourceVersion& v) {
    return Json{{"projectId", v.project_id},
                {"taskRevision", v.task_revision},
                {"baseUrl", v.base_url},
                {"tasksTableId", v.tasks_table_id},
                {"submissionsTableId", v.submissions_table_id},
                {"schemaFingerprint", v.schema_fingerprint}};
}

// Each member written here goes into the digest. Renaming, adding or dropping one changes the
// digest of an unchanged payload, so rows and records made before no longer match. The closed key
// list in read_payload has to change together with this one.
Json payload_value(const SubmissionPayload& p) {
    return Json{{"version", p.version},
                {"operationId", p.operation_id},
                {"accountFingerprint", p.account_fingerprint},
                {"actorId", p.actor_id},
                {"baseUrl", p.base_url},
                {"baseToken", p.base_token},
                {"tasksTableId", p.tasks_table_id},
                {"submissionsTableId", p.submissions_table_id},
                {"schemaFingerprint", p.schema_fingerprint},
                {"projectId", p.project_id},
                {"taskId", p.task_id},
                {"sourceRevision", source_value(p.source_revision)},
                {"note", p.note},
                {"reportedStatus", p.reported_status},
                {"files", files_value(p.files)}};
}

// The local paths stand beside the payload and not inside it. The digest therefore does not depend
// on where the files lie on this machine.
Json private_value(const PrivatePayload& p) {
    Json selected = Json::array();
    // Wraps the single file in a list and takes the first entry, so that a file has one written
    // form in both places.
    for (const SelectedFile& s : p.selected)
        selected.push_back(Json{{"canonicalPath", s.canonical_path}, {"file", files_value({s.file})[0]}});
    return Json{{"payload", payload_value(p.payload)}, {"selected", std::move(selected)}};
}

// ---- reading ----

using Fail = std::unexpected<std::string>;

// The members of a record by name: an object, or the array of the values in
// order. A closed record refuses other keys.
std::expected<Json, std::string> members(const Json& value, std::initializer_list<const char*> keys, bool closed) {
    // Turns positions into names: ["a.txt", 3, "ab"] read with the keys name, size and sha256
    // becomes an object with those three members. A shorter array leaves the last keys out, and
    // the caller refuses them if it needs them; a longer one is refused here.
    if (value.is_array()) {
        if (value.size() > keys.size()) return Fail("too many members");
        Json out = Json::object();
        std::size_t i = 0;
        for (const char* k : keys) {
            if (i < value.size()) out[k] = value[i];
            ++i;
        }
        return out;
    }
    if (!value.is_object()) return Fail("not an object");
    // An open record passes unknown keys through unread. A closed one fails on the first of them
    // and names it in the error.
    if (closed) {
        const std::set<std::string_view> known(keys.begin(), keys.end());
        for (const auto& [k, v] : value.items())
            if (!known.contains(k)) return Fail("unknown member " + k);
    }
    return value;
}

std::expected<std::string, std::string> text(const Json& obj, const char* key) {
    if (const std::string* value = core::json_text_member_ptr(obj, key)) return *value;
    return Fail(std::string("member ") + key);
}

// Takes integers stored as unsigned, so -1, 3.0 and "3" are refused and no sign or fraction is
// lost in a conversion.
std::expected<std::uint64_t, std::string> unsigned_number(const Json& obj, const char* key) {
    if (!obj.contains(key) || !obj[key].is_number_unsigned()) return Fail(std::string("member ") + key);
    return obj[key].get<std::uint64_t>();
}

// Evaluates an expected value once, returns its error from the enclosing function, and otherwise
// leaves var to be dereferenced. It expands to several statements and declares var in the current
// scope, so it cannot be the body of an if without braces, and each name can be used once per
// scope.
#define TAKE(var, expr)             \
    auto var = (expr);              \
    if (!var) return Fail(var.error())

std::expected<PreparedFile, std::string> read_file_entry(const Json& v) {
    TAKE(m, members(v, {"name", "size", "sha256"}, true));
    TAKE(name, text(*m, "name"));
    TAKE(size, unsigned_number(*m, "size"));
    TAKE(sha, text(*m, "sha256"));
    return PreparedFile{*name, *size, *sha};
}

std::expected<SourceVersion, std::string> read_source(const Json& v) {
    TAKE(m, members(v, {"projectId", "taskRevision", "baseUrl", "tasksTableId", "submissionsTableId",
                        "schemaFingerprint"},
                    true));
    SourceVersion out;
    // Pairs each key with the member it fills. A field added to the struct needs an entry here, in
    // the key list above and in source_value, or it is refused or left empty.
    const std::pair<const char*, std::string*> all[] = {
        {"projectId", &out.project_id},       {"taskRevision", &out.task_revision},
        {"baseUrl", &out.base_url},           {"tasksTableId", &out.tasks_table_id},
        {"submissionsTableId", &out.submissions_table_id}, {"schemaFingerprint", &out.schema_fingerprint}};
    for (const auto& [key, slot] : all) {
        TAKE(t, text(*m, key));
        *slot = *t;
    }
    return out;
}

std::expected<SubmissionPayload, std::string> read_payload(const Json& v) {
    TAKE(m, members(v, {"version", "operationId", "accountFingerprint", "actorId", "baseUrl", "baseToken",
                        "tasksTableId", "submissionsTableId", "schemaFingerprint", "projectId", "taskId",
                        "sourceRevision", "note", "reportedStatus", "files"},
                    true));
    SubmissionPayload out;
    TAKE(version, unsigned_number(*m, "version"));
    // Checked before the narrowing cast: 255 is accepted and 256 is refused, so a large number
    // cannot turn into a small version.
    if (*version > 255) return Fail("version");
    out.version = static_cast<unsigned>(*version);
    const std::pair<const char*, std::string*> texts[] = {
        {"operationId", &out.operation_id},     {"accountFingerprint", &out.account_fingerprint},
        {"actorId", &out.actor_id},             {"baseUrl", &out.base_url},
        {"baseToken", &out.base_token},         {"tasksTableId", &out.tasks_table_id},
        {"submissionsTableId", &out.submissions_table_id}, {"schemaFingerprint", &out.schema_fingerprint},
        {"projectId", &out.project_id},         {"taskId", &out.task_id},
        {"note", &out.note},                    {"reportedStatus", &out.reported_status}};
    // The twelve texts are required. The first one missing or of another type ends the reading
    // with an error that names its key.
    for (const auto& [key, slot] : texts) {
        TAKE(t, text(*m, key));
        *slot = *t;
    }
    // The status is checked on reading too, so a stored or remote payload with any other text is
    // refused before its digest or fields are used.
    if (!is_task_status_text(out.reported_status)) return Fail("reportedStatus");
    // Asked first because nlohmann's operator[] on a constant object is undefined for a key that
    // is not there.
    if (!m->contains("sourceRevision")) return Fail("sourceRevision");
    TAKE(source, read_source((*m)["sourceRevision"]));
    out.source_revision = *source;
    if (!m->contains("files") || !(*m)["files"].is_array()) return Fail("files");
    // The entries keep their stored order, which the digest depends on. One unreadable entry fails
    // the whole payload, while an empty array gives a payload with no files.
    for (const Json& f : (*m)["files"]) {
        TAKE(file, read_file_entry(f));
        out.files.push_back(*file);
    }
    return out;
}

}  // namespace

// Exact comparison with the four states, without trimming, so a trailing space makes a text
// invalid.
bool is_task_status_text(std::string_view text) {
    return text == "未开始" || text == "办理中" || text == "已完成" || text == "挂起";
}

std::expected<std::string, std::string> prepared_files_json(const std::vector<PreparedFile>& files) {
    return compact(files_value(files));
}
std::expected<std::string, std::string> source_version_json(const SourceVersion& version) {
    return compact(source_value(version));
}
// The text the digest is computed over. It must stay the same byte for byte for the same payload,
// on each machine that compares the digest.
std::expected<std::string, std::string> submission_payload_json(const SubmissionPayload& payload) {
    return compact(payload_value(payload));
}
// The form kept in the payload_json column: the payload together with the local path of each
// selected file. parse_private_payload reads it back.
std::expected<std::string, std::string> private_payload_json(const PrivatePayload& payload) {
    return compact(private_value(payload));
}

// An absent record id is written as null and not left out; parse_submission_receipt takes both
// forms as "no record".
Json submission_receipt_value(const SubmissionReceipt& r) {
    return Json{{"operationId", r.operation_id},
                {"state", r.state},
                {"remoteRecordId", r.remote_record_id ? Json(*r.remote_record_id) : Json(nullptr)},
                {"message", r.message},
                {"updatedAt", r.updated_at},
                {"verifiedFiles", r.verified_files},
                {"totalFiles", r.total_files}};
}

// Shows the files by name, size and hash, without the local paths that the private payload holds.
Json submission_preview_value(const SubmissionPreview& p) {
    return Json{{"operationId", p.operation_id},   {"payloadDigest", p.payload_digest},
                {"projectName", p.project_name},   {"taskName", p.task_name},
                {"submitterName", p.submitter_name}, {"note", p.note},
                {"reportedStatus", p.reported_status}, {"files", files_value(p.files)},
                {"state", p.state},                {"message", p.message}};
}

namespace {

// A stored record names each key once; a repeated key makes it unreadable.
std::expected<Json, std::string> parse_stored(std::string_view text) {
    auto v = core::parse_json(text, {.duplicate_keys = core::DuplicateKeys::Refuse});
    if (!v) return Fail(v.error().text());
    return std::move(*v);
}

}  // namespace

// Reads back what private_payload_json wrote. The levels are closed, so a row with an unfamiliar
// key is refused whole and not read in part, which would give a payload that differs from the one
// confirmed.
std::expected<PrivatePayload, std::string> parse_private_payload(std::string_view text_in) {
    TAKE(parsed, parse_stored(text_in));
    const Json& v = *parsed;
    TAKE(m, members(v, {"payload", "selected"}, true));
    if (!m->contains("payload")) return Fail("payload");
    TAKE(payload, read_payload((*m)["payload"]));
    PrivatePayload out{*payload, {}};
    if (!m->contains("selected") || !(*m)["selected"].is_array()) return Fail("selected");
    for (const Json& s : (*m)["selected"]) {
        TAKE(sm, members(s, {"canonicalPath", "file"}, true));
        TAKE(path, text(*sm, "canonicalPath"));
        if (!sm->contains("file")) return Fail("file");
        TAKE(file, read_file_entry((*sm)["file"]));
        out.selected.push_back(SelectedFile{*path, *file});
    }
    return out;
}

// Reads a receipt as an open record: unlike a payload, it may carry further members, which are
// ignored. No digest depends on it.
std::expected<SubmissionReceipt, std::string> parse_submission_receipt(std::string_view text_in) {
    TAKE(parsed, parse_stored(text_in));
    const Json& v = *parsed;
    TAKE(m, members(v, {"operationId", "state", "remoteRecordId", "message", "updatedAt", "verifiedFiles", "totalFiles"},
                    false));
    SubmissionReceipt out;
    TAKE(id, text(*m, "operationId"));
    TAKE(state, text(*m, "state"));
    TAKE(message, text(*m, "message"));
    TAKE(updated, text(*m, "updatedAt"));
    TAKE(verified, unsigned_number(*m, "verifiedFiles"));
    TAKE(total, unsigned_number(*m, "totalFiles"));
    out.operation_id = *id;
    out.state = *state;
    out.message = *message;
    out.updated_at = *updated;
    out.verified_files = *verified;
    out.total_files = *total;
    // Missing and null both leave the id unset. Any other value that is not text fails the whole
    // receipt.
    if (m->contains("remoteRecordId") && !(*m)["remoteRecordId"].is_null()) {
        TAKE(record, text(*m, "remoteRecordId"));
        out.remote_record_id = *record;
    }
    return out;
}

#undef TAKE

// Hashes the compact JSON with SHA-256. The one failure passed on is text that cannot be written
// as JSON, and it gets its own message here because the caller shows it to the user.
std::expected<std::string, std::string> submission_payload_digest(const SubmissionPayload& payload) {
    auto json = submission_payload_json(payload);
    if (!json) return Fail("无法计算确认摘要。");
    return core::sha256_hex(*json);
}

// ---- time, receipts, keys ----

std::string operation_timestamp() { return core::now_rfc3339_millis_z(); }

// Stamps the time at which the receipt is built. Saving it later writes this time to the row, so
// the row and its receipt carry the same updated_at.
SubmissionReceipt new_submission_receipt(std::string operation_id, std::string state,
                                         std::optional<std::string> remote_record_id, std::string message,
                                         std::uint64_t verified_files, std::uint64_t total_files) {
    return SubmissionReceipt{std::move(operation_id), std::move(state), std::move(remote_record_id),
                             std::move(message),      operation_timestamp(), verified_files, total_files};
}

// An operation id follows the rule for Feishu ids, since it is also sent as a filter value.
// find_submissions_by_operation refuses an id that breaks the rule.
bool is_operation_id_text(std::string_view text) { return is_valid_feishu_id(text); }

namespace {

// The operations and tasks being worked on in this process. Both kinds share one set and one
// mutex, and their prefixes keep them apart. The set is empty after a restart, when the row states
// have to do the blocking.
struct InFlight {
    std::mutex mu;
    std::set<std::string> keys;
};
InFlight& in_flight() {
    // Not destroyed at exit, so a guard released while static objects are being torn down still
    // finds its mutex. The initialisation of a local static is thread-safe.
    static InFlight* keys = new InFlight();  // kept for the life of the process
    return *keys;
}

}  // namespace

InFlightGuard::~InFlightGuard() {
    // This test must come before the lock. In claim_in_flight_key the guard moved into the result
    // is destroyed while the mutex is still held, and locking it again on the same thread would
    // hang.
    if (key_.empty()) return;
    std::lock_guard held(in_flight().mu);
    in_flight().keys.erase(key_);
}

// Tests and takes the key in one step under the lock, so two callers cannot both get it. It
// refuses at once and does not wait. The key is held as long as the returned guard lives, so
// dropping the result releases it immediately.
std::expected<InFlightGuard, std::string> claim_in_flight_key(std::string key) {
    std::lock_guard held(in_flight().mu);
    if (!in_flight().keys.insert(key).second) return Fail("该任务或操作正在处理，请等待当前回执。");
    return InFlightGuard(std::move(key));
}

// Looks without claiming. The answer can be out of date as soon as the lock is released, so work
// that needs the key must claim it.
std::expected<bool, std::string> in_flight_key_held(const std::string& key) {
    std::lock_guard held(in_flight().mu);
    return in_flight().keys.contains(key);
}

std::string operation_in_flight_key(std::string_view operation_id) {
    return "operation:" + std::string(operation_id);
}

// Leaves the operation id out, so two operations on the same task exclude each other. The parts
// are the same scope that count_unresolved_submission_operations puts in its query, which makes
// both guards cover the same task.
std::string task_in_flight_key(const std::string& installation_id, const SubmissionPayload& p) {
    return "task:" + installation_id + ":" + p.account_fingerprint + ":" + p.base_url + ":" + p.submissions_table_id +
           ":" + p.project_id + ":" + p.task_id;
}

// ---- the journal ----

namespace {

// decode_row reads these by position: 0 to 10 are the required texts, 11 is remote_record_id, 12
// receipt_json, 13 updated_at and 14 confirmed_at. A column inserted in the middle shifts the
// numbers there.
constexpr const char* kRowColumns =
    "operation_id,native_session_id,account_fingerprint,base_url,submissions_table_id,project_id,task_id,"
    "task_revision,payload_digest,payload_json,state,remote_record_id,receipt_json,updated_at,confirmed_at";

// A null in a required column makes the row unreadable. The callers replace the short error with
// their own message. The record id, receipt and confirmation time may be null, as they are before
// a confirmation.
std::expected<SubmissionOperationRow, std::string> decode_row(db::Statement& s) {
    SubmissionOperationRow r;
    // The order of these pointers is the order of the first eleven columns. A swap would still
    // decode, since each is text, and would put values in the wrong members.
    std::string* texts[] = {&r.operation_id, &r.native_session_id, &r.account_fingerprint, &r.base_url,
                            &r.submissions_table_id, &r.project_id, &r.task_id, &r.task_revision,
                            &r.payload_digest, &r.payload_json, &r.state};
    for (int i = 0; i < 11; ++i) {
        if (s.column_is_null(i)) return Fail("null");
        *texts[i] = s.column_text(i);
    }
    if (s.column_is_null(13)) return Fail("null");
    r.remote_record_id = s.column_optional_text(11);
    r.receipt_json = s.column_optional_text(12);
    r.updated_at = s.column_text(13);
    r.confirmed_at = s.column_optional_text(14);
    return r;
}

}  // namespace

// Stores the digest and the payload text as handed in, without recomputing them, so the caller
// must have made both from the same payload. An operation id already in the table makes the insert
// fail, because this statement has no conflict clause.
std::expected<void, std::string> insert_prepared_operation(db::Pool& pool, const PreparedOperation& row) {
    const std::string failure = "无法保存提交预览，未向飞书写入。";
    auto conn = pool.acquire();
    if (!conn) return Fail(failure);
    // The payload is held by pointer and must be set and alive during the call.
    const SubmissionPayload& p = *row.payload;
    auto done = conn->get().execute(
        "INSERT INTO bankruptcy_submission_operations (operation_id,installation_id,native_session_id,"
        "account_fingerprint,base_url,submissions_table_id,project_id,task_id,task_revision,payload_digest,"
        "payload_json,state,created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,'prepared',?,?)",
        row.operation_id, row.installation_id, row.session_id, p.account_fingerprint, p.base_url,
        p.submissions_table_id, p.project_id, p.task_id, p.source_revision.task_revision, row.digest, row.payload_json,
        row.now, row.now);
    if (!done) return Fail(failure);
    return {};
}

// Answers whether there are such operations, not how many. The given operation is left out, so one
// being confirmed again does not block itself. Prepared, failed, succeeded, conflict and abandoned
// rows do not block. A run killed in mid-upload leaves "running" and does.
std::expected<bool, std::string> count_unresolved_submission_operations(db::Pool& pool,
                                                                        const std::string& installation_id,
                                                                        const SubmissionPayload& p,
                                                                        const std::string& operation_id) {
    const std::string failure = "无法核对待处理操作。";
    auto conn = pool.acquire();
    if (!conn) return Fail(failure);
    auto q = conn->get().query(
        "SELECT COUNT(*) FROM bankruptcy_submission_operations WHERE installation_id=? AND account_fingerprint=? AND "
        "base_url=? AND submissions_table_id=? AND project_id=? AND task_id=? AND operation_id<>? AND state IN "
        "('running','unknown','partial')",
        installation_id, p.account_fingerprint, p.base_url, p.submissions_table_id, p.project_id, p.task_id,
        operation_id);
    if (!q) return Fail(failure);
    auto row = q->step();
    // A COUNT query yields one row even when nothing matches, so a missing row is treated as a
    // failed read and not as zero.
    if (!row || !*row) return Fail(failure);
    return q->column_int64(0) > 0;
}

// Compares and changes in one statement. When two confirmations both saw "prepared", the first
// update changes one row and the second finds "running" and changes none, so only one goes on to
// write to Feishu. The confirmation time is passed apart from the update time, so a retry can keep
// the first one.
std::expected<void, std::string> move_operation_to_running(db::Pool& pool, const RunningMove& m) {
    const std::string failure = "无法锁定确认操作，未向飞书写入。";
    auto conn = pool.acquire();
    if (!conn) return Fail(failure);
    auto changed = conn->get().execute(
        "UPDATE bankruptcy_submission_operations SET state='running',confirmed_at=?,updated_at=? WHERE operation_id=? "
        "AND installation_id=? AND submissions_table_id=? AND state=? AND payload_digest=?",
        m.confirmed_at, m.now, m.operation_id, m.installation_id, m.submissions_table_id, m.from_state, m.digest);
    if (!changed) return Fail(failure);
    // Zero rows can also mean another installation, table or digest. Either way the caller does
    // not own the run and must stop before writing.
    if (*changed != 1) return Fail("该操作已由另一次确认处理，请核对原操作。");
    return {};
}

// The update does not look at the current state, so the receipt saved last decides it. The caller
// has to hold the operation while it saves.
std::expected<void, std::string> save_submission_receipt(db::Pool& pool, const std::string& installation_id,
                                                         const SubmissionReceipt& r) {
    // Logged before the write, so the outcome is on record even if the database cannot be reached.
    log(fmt::format("[bankruptcy] submission_state operation_id={} state={} verified_files={}/{}", r.operation_id,
                    r.state, r.verified_files, r.total_files));
    auto json = compact(submission_receipt_value(r));
    if (!json) return Fail("无法保存核验状态。");
    const std::string failure = "无法保存提交结果，请按原操作标识回查。";
    auto conn = pool.acquire();
    if (!conn) return Fail(failure);
    // COALESCE keeps a known record id: with "recA" stored and no id in the receipt, the column
    // stays "recA". Losing it would leave later checks without the record to read.
    auto changed = conn->get().execute(
        "UPDATE bankruptcy_submission_operations SET state=?,remote_record_id=COALESCE(?,remote_record_id),"
        "receipt_json=?,updated_at=? WHERE operation_id=? AND installation_id=?",
        r.state, r.remote_record_id, *json, r.updated_at, r.operation_id, installation_id);
    if (!changed) return Fail(failure);
    if (*changed != 1) return Fail("本机操作范围变化，请保留原操作标识核对共享结果。");
    return {};
}

// Brings an operation confirmed elsewhere into the local journal. It inserts a row as "unknown"
// unless the id is taken, then reads back whatever is there and accepts it only if it describes
// the same confirmation. Calling it twice with the same data is therefore harmless.
std::expected<SubmissionOperationRow, std::string> insert_reconciled_operation(db::Pool& pool,
                                                                               const ReconciledOperation& row) {
    auto json = private_payload_json(*row.private_payload);
    if (!json) return Fail("无法保存本机核对状态。");
    const SubmissionPayload& p = *row.payload;
    {
        const std::string failure = "无法保存跨设备核对状态。";
        // The inner block ends the use of this connection before load_submission_operation
        // acquires its own. Holding both at once would need two connections from the pool for one
        // call.
        auto conn = pool.acquire();
        if (!conn) return Fail(failure);
        auto done = conn->get().execute(
            "INSERT INTO bankruptcy_submission_operations (operation_id,installation_id,native_session_id,"
            "account_fingerprint,base_url,submissions_table_id,project_id,task_id,task_revision,payload_digest,"
            "payload_json,state,remote_record_id,created_at,updated_at,confirmed_at) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?,'unknown',?,?,?,?) ON CONFLICT(operation_id) DO NOTHING",
            row.operation_id, row.installation_id, row.session_id, p.account_fingerprint, p.base_url,
            p.submissions_table_id, p.project_id, p.task_id, p.source_revision.task_revision, row.digest, *json,
            row.remote_record_id, row.now, row.now, row.confirmed_at);
        if (!done) return Fail(failure);
    }
    // Read back in either case, since DO NOTHING reports success whether it inserted a row or met
    // an existing one.
    auto stored = load_submission_operation(pool, row.installation_id, row.operation_id);
    if (!stored) return Fail(stored.error());
    // The id is taken but not under this installation: the insert was skipped and the scoped read
    // finds nothing.
    if (!*stored) return Fail("本机已有不同范围的同名操作，结果待核对。");
    const SubmissionOperationRow& s = **stored;
    // The session is not compared, so the operation can be taken up from another one. A local row
    // that was never confirmed has no confirmation time, differs from the remote time and is
    // refused, even with an equal digest.
    if (s.account_fingerprint != p.account_fingerprint || s.base_url != p.base_url ||
        s.submissions_table_id != p.submissions_table_id || s.project_id != p.project_id || s.task_id != p.task_id ||
        s.payload_digest != row.digest || s.confirmed_at != std::optional<std::string>(row.confirmed_at))
        return Fail("本机记录与远端原操作不一致，不能覆盖本机确认记录。");
    // Returns the row as stored. If it existed before, its state may be further on than the
    // "unknown" written by the insert.
    return s;
}

// Gives up an operation whose outcome is open. The state is tested inside the update, so a run
// that has settled as succeeded or partial in the meantime is left alone and the caller is told to
// refresh.
std::expected<void, std::string> abandon_submission_operation(db::Pool& pool, const std::string& installation_id,
                                                              const SubmissionReceipt& receipt) {
    auto json = compact(submission_receipt_value(receipt));
    if (!json) return Fail("无法保存放弃结果。");
    const std::string failure = "无法保存放弃结果，未放弃。";
    auto conn = pool.acquire();
    if (!conn) return Fail(failure);
    auto changed = conn->get().execute(
        "UPDATE bankruptcy_submission_operations SET state='abandoned',receipt_json=?,updated_at=? WHERE "
        "operation_id=? AND installation_id=? AND state IN ('unknown','running')",
        *json, receipt.updated_at, receipt.operation_id, installation_id);
    if (!changed) return Fail(failure);
    if (*changed != 1) return Fail("该操作状态刚刚发生变化，请刷新后再看。");
    // Logged after the row has changed, so the line stands for an abandonment that took effect,
    // whereas save_submission_receipt logs ahead of its write.
    log("[bankruptcy] submission_abandoned operation_id=" + receipt.operation_id);
    return {};
}

// Keeps two answers apart: an error means the journal could not be read, and an empty optional
// means this installation has no such operation. Taking the first for the second could lead to a
// duplicate.
std::expected<std::optional<SubmissionOperationRow>, std::string> load_submission_operation(
    db::Pool& pool, const std::string& installation_id, const std::string& operation_id) {
    const std::string failure = "无法读取本机提交状态。";
    auto conn = pool.acquire();
    if (!conn) return Fail(failure);
    auto q = conn->get().query(std::string("SELECT ") + kRowColumns +
                                   " FROM bankruptcy_submission_operations WHERE operation_id=? AND installation_id=?",
                               operation_id, installation_id);
    if (!q) return Fail(failure);
    auto has = q->step();
    if (!has) return Fail(failure);
    if (!*has) return std::optional<SubmissionOperationRow>();
    auto row = decode_row(*q);
    if (!row) return Fail(failure);
    return std::optional<SubmissionOperationRow>(std::move(*row));
}

std::expected<std::vector<SubmissionOperationRow>, std::string> list_task_submission_operations(
    db::Pool& pool, const TaskOperationScope& s) {
    const std::string failure = "无法读取本机提交状态。";
    auto conn = pool.acquire();
    if (!conn) return Fail(failure);
    // Newest first, by comparing updated_at as text; this is time order as long as the stamps
    // share one format. The limit of 100 cuts off the oldest rows.
    auto q = conn->get().query(std::string("SELECT ") + kRowColumns +
                                   " FROM bankruptcy_submission_operations WHERE installation_id=? AND "
                                   "account_fingerprint=? AND base_url=? AND submissions_table_id=? AND project_id=? "
                                   "AND task_id=? ORDER BY updated_at DESC LIMIT 100",
                               s.installation_id, s.account_fingerprint, s.base_url, s.submissions_table_id,
                               s.project_id, s.task_id);
    if (!q) return Fail(failure);
    std::vector<SubmissionOperationRow> out;
    while (true) {
        auto has = q->step();
        if (!has) return Fail(failure);
        if (!*has) break;
        auto row = decode_row(*q);
        // One unreadable row fails the whole list, so the caller does not take a shortened list
        // for the full history.
        if (!row) return Fail(failure);
        out.push_back(std::move(*row));
    }
    return out;
}

// ---- scope checks and look-ups ----

std::expected<void, std::string> check_session_matches_context(const SubmissionSession& session,
                                                               const RemoteProjectContext& context) {
    // The session and the context hold separate readings of the account and tables, and a change
    // of login or configuration between them shows here. The submissions table is not compared at
    // this point; check_submission_identity does that.
    const FeishuTaskRead& t = session.task;
    const CollaborationBinding& b = context.tables;
    if (t.user.account_fingerprint != b.user.account_fingerprint || t.user.open_id != b.user.open_id ||
        t.base_url != b.base_url || t.base_token != b.base_token || t.projects_table_id != b.project_table_id ||
        t.tasks_table_id != b.task_table_id)
        return Fail("任务会话与当前飞书账号或协作来源不一致。");
    return {};
}

// Holds a payload against the present account, tables and task before it is relied on. The
// submissions table is named twice in a payload, directly and in its source revision, and both
// must match.
std::expected<void, std::string> check_submission_identity(const SubmissionPayload& p,
                                                           const RemoteProjectContext& context,
                                                           const SubmissionSession& session) {
    const CollaborationBinding& b = context.tables;
    if (p.account_fingerprint != b.user.account_fingerprint || p.actor_id != b.user.open_id ||
        p.base_url != b.base_url || p.base_token != b.base_token || p.tasks_table_id != b.task_table_id ||
        p.submissions_table_id != b.submissions.table_id ||
        p.source_revision.submissions_table_id != b.submissions.table_id ||
        p.project_id != session.binding.project_id || p.task_id != session.binding.task_id)
        return Fail("远端提交的真实身份、项目任务或目标表不一致，请恢复原协作表配置后核对。");
    return {};
}

std::expected<void, std::string> check_operation_scope(const SubmissionOperationRow& row,
                                                       const SubmissionSession& session,
                                                       const CollaborationBinding& binding) {
    // Asked first, so that a changed table configuration gets its own message instead of being
    // reported as another user's operation.
    if (row.submissions_table_id != binding.submissions.table_id)
        return Fail("这个操作属于原办理提交记录表，请恢复原协作表配置后核对。");
    // The stored columns hold neither base token nor actor id. Those two are compared through the
    // payload in check_submission_identity.
    if (row.account_fingerprint != binding.user.account_fingerprint || row.base_url != binding.base_url ||
        row.project_id != session.binding.project_id || row.task_id != session.binding.task_id)
        return Fail("这个操作不属于当前真实用户、项目和任务。");
    return {};
}

// Looks for the shared records of one operation. The result may be empty or hold several; the
// caller decides what that means. Because an empty result can count as proof that nothing was
// created, a doubtful answer must be returned as an error.
std::expected<std::vector<Json>, std::string> find_submissions_by_operation(const FeishuCliContext& context,
                                                                            const CollaborationBinding& binding,
                                                                            const std::string& operation_id) {
    if (!is_valid_feishu_id(operation_id)) return Fail(log_bankruptcy_remote_error("操作标识无效。"));
    const auto field = binding.submissions.fields.find("操作标识");
    if (field == binding.submissions.fields.end())
        return Fail(log_bankruptcy_remote_error("远端操作标识字段尚未配置。"));
    // The field goes in by its id, not its name. For a field id fld1 and the operation op-1 the
    // filter is {"logic":"and","conditions":[["fld1","==","op-1"]]}.
    const Json filter = {{"logic", "and"},
                         {"conditions", Json::array({Json::array({field->second.id, "==", operation_id})})}};
    auto records = read_collaboration_records(context, binding, binding.submissions, std::nullopt, filter);
    if (!records) return Fail(records.error());
    // Each record is compared again here, since a filter that was ignored or matched loosely would
    // present another operation's record as this one. A single mismatch discards the whole answer.
    for (const Json& r : *records) {
        const bool same = r.is_object() && r.contains("操作标识") && r["操作标识"].is_string() &&
                          r["操作标识"].get<std::string>() == operation_id;
        if (!same) return Fail(log_bankruptcy_remote_error("操作标识精确查询返回了不匹配记录。"));
    }
    return std::move(*records);
}

// Carries no record id and counts of 0 of 0, because abandoning rests on no record having been
// found.
SubmissionReceipt abandoned_receipt(const std::string& operation_id) {
    return new_submission_receipt(operation_id, "abandoned", std::nullopt,
                                  "已放弃此操作：飞书中没有读到该操作的记录。需要提交请重新准备，旧操作不会再被使用。", 0, 0);
}

// Brings the forms a time cell can take to milliseconds since the epoch, so that times are
// compared as instants and not as text. "2020-01-01T00:00:00.000Z" and 1577836800000 give the same
// result. Null, booleans, arrays and objects give none.
std::optional<std::int64_t> cell_instant_millis(const Json& cell) {
    // Applied to both signs. The bound lies below 2^53, so a whole number within it is held
    // exactly by a double and the floating-point branch loses nothing.
    constexpr std::int64_t kRange = 8'640'000'000'000'000;
    if (cell.is_string()) {
        auto t = core::parse_rfc3339(cell.get<std::string>());
        if (!t) return std::nullopt;
        return core::unix_millis(*t);
    }
    if (cell.is_number_integer()) {
        // Large unsigned values are turned away before the signed conversion, in which
        // 18446744073709551615 would become -1 and pass the range test.
        if (cell.is_number_unsigned() && cell.get<std::uint64_t>() > static_cast<std::uint64_t>(kRange))
            return std::nullopt;
        const std::int64_t ms = cell.get<std::int64_t>();
        if (ms < -kRange || ms > kRange) return std::nullopt;
        return ms;
    }
    if (cell.is_number_float()) {
        // A whole number written with a fraction part (1706918400000.0) is
        // that number; a fractional one names no millisecond.
        const double v = cell.get<double>();
        // The tests precede the cast because converting a value that is not finite or does not fit
        // is undefined. 1706918400000.5 fails the comparison with its truncated value and gives
        // none.
        if (!std::isfinite(v) || std::trunc(v) != v || v < -static_cast<double>(kRange) ||
            v > static_cast<double>(kRange))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

// Tells three outcomes apart: an error when the read failed or was ambiguous, an empty optional
// when the record is gone, and the record itself. More than one record for an id is refused, since
// picking the first could verify the wrong one.
std::expected<std::optional<Json>, std::string> read_submission_record(const FeishuCliContext& context,
                                                                       const CollaborationBinding& binding,
                                                                       const std::string& record_id) {
    auto records = read_collaboration_records(context, binding, binding.submissions, record_id);
    if (!records) return Fail(records.error());
    if (records->empty()) return std::optional<Json>();
    if (records->size() > 1) return Fail(log_bankruptcy_remote_error("指定提交返回多条记录，结果待核对。"));
    return std::optional<Json>(std::move(records->front()));
}

}  // namespace qm::bankruptcy

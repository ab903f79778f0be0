/*
 * Records a user's controls of an analysis job as rows of a ledger and gives the worker side the
 * queries to read them back. A submit validates and hashes the input, then in one transaction
 * answers a repeated request id from the stored row or checks the job, inserts the control and its
 * audit row, and commits. Pause, resume and retry are stored as requested for a worker to carry
 * out, while an exclusion is applied on the spot. Refusals return before the commit. The text
 * tables are indexed by enum value, and the row decoder goes by column position, so the order of
 * both matters.
 */
#include "case/analysis_jobs/job_controls.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "case/analysis_jobs/analysis_job.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {

namespace {

using Kind = AnalysisJobControlError::Kind;
using Error = AnalysisJobControlError;

// Indexed by the value of AnalysisJobControlAction in both directions, so the order must follow
// the enum. The words are stored in the ledger and go into the payload hash: renaming one makes
// old rows unreadable and turns honest replays into conflicts.
constexpr std::array<std::string_view, 4> kActions{"pause", "resume", "retry_failures", "exclude_failures"};
// Same rule for AnalysisJobControlState. The queries below also spell out 'requested' and
// 'claimed', so a renamed state has to change there as well.
constexpr std::array<std::string_view, 4> kStates{"requested", "claimed", "applied", "rejected"};

Error error(Kind kind, std::string detail = {}) { return Error{kind, std::move(detail)}; }
// The mapper handed to QM_TRY_MAP: a failed database call becomes database_failure with the
// database's own text as detail.
Error db_error(const db::DbError& e) { return error(Kind::database_failure, e.text()); }

// Compares plain ASCII ranges, so the result does not depend on the locale. Spaces, slashes and
// non-ASCII bytes are refused.
bool is_safe_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
}

// Looser than the rule for control ids, since the value comes from the client: up to 128 bytes,
// not blank, with no slash, backslash or double dot. So "req 1" passes and "a..b" does not.
bool is_valid_request_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || core::is_blank(id, core::is_ascii_whitespace)) return false;
    return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

// The two actions that work on named failed units. Both the input validation and the check against
// the job's failures go by this answer.
bool requires_units(AnalysisJobControlAction action) {
    return action == AnalysisJobControlAction::retry_failures || action == AnalysisJobControlAction::exclude_failures;
}

// The job states in which an action may be submitted.
bool state_allows(AnalysisJobControlAction action, AnalysisJobState state) {
    using A = AnalysisJobControlAction;
    using S = AnalysisJobState;
    // There is no default branch, so a compiler can warn when a new action is not handled here; a
    // value outside the enum falls through to false.
    switch (action) {
        case A::pause: return state == S::running;
        case A::resume:
            // A job waiting for its provider can be resumed, but it is missing from the retry list
            // below.
            return state == S::paused || state == S::awaiting_provider || state == S::partial || state == S::failed;
        case A::retry_failures: return state == S::paused || state == S::partial || state == S::failed;
        case A::exclude_failures:
            // Exclusion is the one unit action allowed while the job is still running.
            return state == S::running || state == S::awaiting_provider || state == S::paused ||
                   state == S::partial || state == S::failed;
    }
    return false;
}

// An open fence always; a closed one only for resume or retry of a job that
// ended partial or failed.
bool fence_allows(AnalysisJobControlAction action, AnalysisJobState state, std::string_view fence) {
    if (fence == "open") return true;
    // Any fence text other than open or closed is refused. A closed fence also blocks an exclusion
    // on a failed job, although the state table alone would allow it.
    return fence == "closed" &&
           (action == AnalysisJobControlAction::resume || action == AnalysisJobControlAction::retry_failures) &&
           (state == AnalysisJobState::partial || state == AnalysisJobState::failed);
}

// The order is a contract with decode_operation, which reads by position from 0 (id) to 23
// (completed_at). A new column belongs at the end, or the indexes there have to move with it.
constexpr std::string_view kOperationColumns =
    "id, request_id, data_space_id, analysis_job_id, agent_task_id, owner_kind, owner_id, expected_job_revision, "
    "action, payload_sha256, checkpoint_id, checkpoint_sequence, capability_snapshot_id, reason_code, "
    "unit_refs_json, state, claimed_by_worker_id, claim_token, lease_expires_at, dispatch_started_at, "
    "dispatch_attempt, operation_revision, requested_at, completed_at";

// Turns the current row into an operation. An unknown action or state, or unit refs that are not a
// JSON array of strings, give corrupt_operation instead of a default, so a damaged row is not
// acted upon.
std::expected<AnalysisJobControlOperation, Error> decode_operation(const db::Statement& s) {
    AnalysisJobControlOperation op;
    op.id = s.column_text(0);
    op.request_id = s.column_text(1);
    op.data_space_id = s.column_text(2);
    op.analysis_job_id = s.column_text(3);
    op.agent_task_id = s.column_text(4);
    op.owner_kind = s.column_text(5);
    op.owner_id = s.column_text(6);
    op.expected_job_revision = s.column_int64(7);
    const auto action = parse_analysis_job_control_action(s.column_text(8));
    if (!action) return std::unexpected(error(Kind::corrupt_operation, "unknown action"));
    op.action = *action;
    op.payload_sha256 = s.column_text(9);
    op.checkpoint_id = s.column_text(10);
    op.checkpoint_sequence = s.column_int64(11);
    op.capability_snapshot_id = s.column_text(12);
    op.reason_code = s.column_optional_text(13);
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // line turns into an error.
    const auto refs = nlohmann::json::parse(s.column_text(14), nullptr, false);
    if (refs.is_discarded() || !refs.is_array()) return std::unexpected(error(Kind::corrupt_operation, "unit refs"));
    for (const auto& r : refs) {
        // Reading a non-string element as a string would throw, so the type is checked first.
        if (!r.is_string()) return std::unexpected(error(Kind::corrupt_operation, "unit refs"));
        op.unit_refs.push_back(r.get<std::string>());
    }
    const auto state = parse_analysis_job_control_state(s.column_text(15));
    if (!state) return std::unexpected(error(Kind::corrupt_operation, "unknown state"));
    op.state = *state;
    op.claimed_by_worker_id = s.column_optional_text(16);
    op.claim_token = s.column_optional_text(17);
    op.lease_expires_at = s.column_optional_text(18);
    op.dispatch_started_at = s.column_optional_text(19);
    op.dispatch_attempt = s.column_int64(20);
    op.operation_revision = s.column_int64(21);
    op.requested_at = s.column_text(22);
    op.completed_at = s.column_optional_text(23);
    return op;
}

// One row that cannot be decoded fails the whole list; callers do not get a partial one.
std::expected<std::vector<AnalysisJobControlOperation>, Error> read_operations(db::Statement& stmt) {
    std::vector<AnalysisJobControlOperation> out;
    while (QM_TRY_MAP(stmt.step(), db_error)) out.push_back(QM_TRY(decode_operation(stmt)));
    return out;
}

// The request id is looked up within its data space, so the same id in two spaces means two
// separate requests. No row is an ordinary empty result, not an error.
std::expected<std::optional<AnalysisJobControlOperation>, Error> find_by_request(db::Connection& conn,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view request_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT " + std::string(kOperationColumns) +
                                        " FROM analysis_job_control_operations WHERE data_space_id = ?1 "
                                        "AND request_id = ?2"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(2, request_id), db_error);
    if (!QM_TRY_MAP(stmt.step(), db_error)) return std::optional<AnalysisJobControlOperation>{};
    return std::optional<AnalysisJobControlOperation>{QM_TRY(decode_operation(stmt))};
}

// Copies what the submitter may follow. The claim's worker, token and lease stay behind, as do the
// payload hash and the unit refs.
AnalysisJobControlSummary summary_of(const AnalysisJobControlOperation& op) {
    AnalysisJobControlSummary s;
    s.operation_id = op.id;
    s.request_id = op.request_id;
    s.analysis_job_id = op.analysis_job_id;
    s.requested_at = op.requested_at;
    s.completed_at = op.completed_at;
    s.expected_job_revision = op.expected_job_revision;
    s.operation_revision = op.operation_revision;
    s.action = op.action;
    s.state = op.state;
    return s;
}

// What the submit checks the control against, read in one statement.
struct ControlTarget {
    std::string agent_task_id;
    std::string owner_kind;
    std::string owner_id;
    int64_t revision = 0;
    // Kept as stored text; the submit parses it and reports an unknown value as a database
    // failure.
    std::string state;
    std::string fence_state;
    std::string capability_snapshot_id;
    std::string goal;
    // False when the job's owner id names no case in this data space.
    bool case_exists = false;
    std::optional<std::string> case_archived_at;
    std::string root_owner_kind;
    std::string root_owner_id;
    // The four checkpoint fields come from the job's newest checkpoint and are all empty when it
    // has none.
    std::optional<std::string> checkpoint_id;
    std::optional<int64_t> checkpoint_sequence;
    std::optional<int64_t> checkpoint_job_revision;
    std::optional<std::string> checkpoint_capability_snapshot_id;
};

std::expected<std::optional<ControlTarget>, Error> read_control_target(db::Connection& conn,
                                                                       std::string_view data_space_id,
                                                                       std::string_view job_id) {
    // The inner join on the material root means that a job without its root gives no row and ends
    // as not_found. Case and checkpoint are left joins, so their absence still gives a row and the
    // submit can answer with the more exact owner_unavailable or checkpoint_mismatch. The subquery
    // keeps just the checkpoint with the highest sequence, so a job with several does not yield
    // several rows.
    auto stmt = QM_TRY_MAP(
        conn.prepare(
            "SELECT j.agent_task_id, j.owner_kind, j.owner_id, j.revision, j.state, j.publication_fence_state, "
            "j.capability_snapshot_id, j.goal, cf.id, cf.archived_at, r.owner_kind, r.owner_id, "
            "k.id, k.sequence, k.job_revision, k.capability_snapshot_id "
            "FROM analysis_jobs j "
            "JOIN material_roots r ON r.id = j.material_root_id AND r.data_space_id = j.data_space_id "
            "LEFT JOIN case_files cf ON cf.id = j.owner_id AND cf.data_space_id = j.data_space_id "
            "LEFT JOIN analysis_checkpoints k ON k.data_space_id = j.data_space_id AND k.analysis_job_id = j.id "
            " AND k.sequence = (SELECT MAX(k2.sequence) FROM analysis_checkpoints k2 "
            "  WHERE k2.data_space_id = j.data_space_id AND k2.analysis_job_id = j.id) "
            "WHERE j.id = ?1 AND j.data_space_id = ?2"),
        db_error);
    QM_TRY_MAP(stmt.bind(1, job_id), db_error);
    QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
    if (!QM_TRY_MAP(stmt.step(), db_error)) return std::optional<ControlTarget>{};
    ControlTarget t;
    t.agent_task_id = stmt.column_text(0);
    t.owner_kind = stmt.column_text(1);
    t.owner_id = stmt.column_text(2);
    t.revision = stmt.column_int64(3);
    t.state = stmt.column_text(4);
    t.fence_state = stmt.column_text(5);
    t.capability_snapshot_id = stmt.column_text(6);
    t.goal = stmt.column_text(7);
    // The case's id is selected just for this test: it is null when the left join found nothing,
    // while a null archived_at alone could also mean a live case.
    t.case_exists = !stmt.column_is_null(8);
    t.case_archived_at = stmt.column_optional_text(9);
    t.root_owner_kind = stmt.column_text(10);
    t.root_owner_id = stmt.column_text(11);
    t.checkpoint_id = stmt.column_optional_text(12);
    t.checkpoint_sequence = stmt.column_optional_int64(13);
    t.checkpoint_job_revision = stmt.column_optional_int64(14);
    t.checkpoint_capability_snapshot_id = stmt.column_optional_text(15);
    return std::optional<ControlTarget>{std::move(t)};
}

// Builds numbered parameters for an IN list: first 4 and count 3 give "?4,?5,?6". The callers pass
// at least one ref, since the validation refuses unit actions with an empty list.
std::string placeholders(std::size_t first, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ",";
        out += "?" + std::to_string(first + i);
    }
    return out;
}

// How many of the refs name a unit of the job that failed with the reason.
std::expected<int64_t, Error> count_failed_units(db::Connection& conn, const AnalysisJobControlInput& in,
                                                 const std::vector<std::string>& refs, std::string_view goal) {
    // Checklist matching keeps its failures in the match ledger, the other goals in
    // coverage_items, so the goal decides which table is counted.
    const bool ledger = goal == to_text(AnalysisJobGoal::diligence_checklist_match_v1);
    std::vector<std::string> keys;
    if (ledger) {
        constexpr std::string_view prefix = "unit:ledger:";
        for (const auto& r : refs) {
            // The ledger is searched by bare id, so "unit:ledger:42" becomes "42". A ref of
            // another form cannot name a ledger entry, and the whole set is refused.
            if (!r.starts_with(prefix)) return std::unexpected(error(Kind::failure_set_mismatch));
            keys.push_back(r.substr(prefix.size()));
        }
    } else {
        keys = refs;
    }
    // DISTINCT counts a unit once however many failed rows it has, so the result can be compared
    // with the number of refs. Ledger entries count while they are retryable_failed and their
    // batch is partial.
    const std::string sql =
        ledger ? "SELECT COUNT(DISTINCT l.id) FROM diligence_match_ledger l "
                 "JOIN diligence_match_batches b ON b.id = l.batch_id AND b.data_space_id = l.data_space_id "
                 " AND b.case_id = l.case_id "
                 "WHERE b.analysis_job_id = ?1 AND b.state = 'partial' AND l.data_space_id = ?2 "
                 "AND l.state = 'retryable_failed' AND l.reason_code = ?3 AND l.id IN (" +
                     placeholders(4, keys.size()) + ")"
               : "SELECT COUNT(DISTINCT unit_ref) FROM coverage_items WHERE analysis_job_id = ?1 "
                 "AND data_space_id = ?2 AND state = 'failed' AND reason_code = ?3 AND unit_ref IN (" +
                     placeholders(4, keys.size()) + ")";
    // The text changes with the number of refs, so the statement goes through the uncached call,
    // unlike the fixed queries.
    auto stmt = QM_TRY_MAP(conn.prepare_uncached(sql), db_error);
    QM_TRY_MAP(stmt.bind(1, in.analysis_job_id), db_error);
    QM_TRY_MAP(stmt.bind(2, in.data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(3, in.reason_code), db_error);
    // Parameters 1 to 3 are taken, so the first key binds to ?4 and the second to ?5, in step with
    // the placeholders above.
    for (std::size_t i = 0; i < keys.size(); ++i) QM_TRY_MAP(stmt.bind(static_cast<int>(4 + i), keys[i]), db_error);
    // A COUNT without GROUP BY gives exactly one row, even when nothing matches.
    QM_TRY_MAP(stmt.step_row(), db_error);
    return stmt.column_int64(0);
}

// Marks the named failed units as excluded and no longer required, and returns the number of rows
// changed. The caller compares that number with its refs.
std::expected<int64_t, Error> exclude_failed_units(db::Connection& conn, const AnalysisJobControlInput& in,
                                                   const std::vector<std::string>& refs,
                                                   const std::string& requested_at) {
    // The old reason is kept behind a prefix: provider_timeout becomes
    // excluded:user:provider_timeout. The WHERE clause still tests the old value, because SQL
    // picks the rows before it assigns.
    const std::string sql =
        "UPDATE coverage_items SET state = 'excluded', required = 0, reason_code = 'excluded:user:' || ?3, "
        "updated_at = ?4 WHERE data_space_id = ?1 AND analysis_job_id = ?2 AND state = 'failed' "
        "AND reason_code = ?3 AND unit_ref IN (" +
        placeholders(5, refs.size()) + ")";
    auto stmt = QM_TRY_MAP(conn.prepare_uncached(sql), db_error);
    QM_TRY_MAP(stmt.bind(1, in.data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(2, in.analysis_job_id), db_error);
    QM_TRY_MAP(stmt.bind(3, in.reason_code), db_error);
    QM_TRY_MAP(stmt.bind(4, requested_at), db_error);
    for (std::size_t i = 0; i < refs.size(); ++i) QM_TRY_MAP(stmt.bind(static_cast<int>(5 + i), refs[i]), db_error);
    return QM_TRY_MAP(stmt.run(), db_error);
}

// The fingerprint that tells a replay from a reused request id. ordered_json writes keys in
// insertion order, so adding, renaming or moving a key changes the hash and makes stored requests
// look like conflicts. The principal is part of it, so another principal reusing the request id
// gets a conflict. The request id itself is left out, since it is the key the row is found by.
std::string payload_sha256(const AnalysisJobControlInput& in, const std::vector<std::string>& refs) {
    nlohmann::ordered_json payload;
    payload["data_space_id"] = in.data_space_id;
    payload["principal_id"] = in.principal_id;
    payload["analysis_job_id"] = in.analysis_job_id;
    payload["expected_job_revision"] = in.expected_job_revision;
    payload["action"] = std::string(to_text(in.action));
    // A missing reason is written as JSON null instead of dropping the key, so the payload has the
    // same shape for all four actions.
    payload["reason_code"] = in.reason_code ? nlohmann::ordered_json(*in.reason_code) : nlohmann::ordered_json();
    payload["unit_refs"] = refs;
    return core::sha256_hex(payload.dump());
}

// The list, its JSON text and the hash all come from the same canonical refs, so what is checked,
// stored and compared cannot drift apart.
struct ValidatedControl {
    std::vector<std::string> unit_refs;
    std::string unit_refs_json;
    std::string payload_sha256;
};

// Checks form alone, without the database, and names the offending field in the error's detail.
// The first failure wins.
std::expected<ValidatedControl, Error> validate_input(const AnalysisJobControlInput& in) {
    const auto invalid = [](std::string note) { return std::unexpected(error(Kind::invalid_input, std::move(note))); };
    if (!is_valid_request_id(in.request_id)) return invalid("requestId");
    if (!is_safe_control_id(in.data_space_id)) return invalid("dataSpaceId");
    if (!is_safe_control_id(in.principal_id)) return invalid("principalId");
    if (!is_safe_control_id(in.analysis_job_id)) return invalid("analysisJobId");
    if (in.expected_job_revision < 0) return invalid("expectedJobRevision");
    // Unit actions need both a reason code and at least one ref; pause and resume must have
    // neither, so a stray value is refused instead of silently ignored.
    if (requires_units(in.action)) {
        if (!in.reason_code || in.unit_refs.empty()) return invalid("reason code and unit refs required");
    } else if (in.reason_code || !in.unit_refs.empty()) {
        return invalid("reason code and unit refs not allowed");
    }
    if (in.reason_code && !is_control_code(*in.reason_code)) return invalid("reasonCode");
    ValidatedControl v;
    // Comes before the hash so that order and repeats do not matter: unit:b, unit:a, unit:b hashes
    // the same as unit:a, unit:b.
    v.unit_refs = QM_TRY(canonical_control_unit_refs(in.unit_refs));
    v.unit_refs_json = nlohmann::json(v.unit_refs).dump();
    // The limit on the number of refs does not cover this: 256 refs of up to 512 bytes could reach
    // 131072 bytes, twice what is accepted here.
    if (v.unit_refs_json.size() > 65536) return invalid("unit refs too long");
    v.payload_sha256 = payload_sha256(in, v.unit_refs);
    return v;
}

}  // namespace

std::string_view to_text(AnalysisJobControlAction action) { return kActions[static_cast<std::size_t>(action)]; }
std::string_view to_text(AnalysisJobControlState state) { return kStates[static_cast<std::size_t>(state)]; }

// Exact, case-sensitive match; the position found is the enum value. Unknown text gives none,
// which the decoder reports as a corrupt row.
std::optional<AnalysisJobControlAction> parse_analysis_job_control_action(std::string_view text) {
    for (std::size_t i = 0; i < kActions.size(); ++i)
        if (kActions[i] == text) return static_cast<AnalysisJobControlAction>(i);
    return std::nullopt;
}

std::optional<AnalysisJobControlState> parse_analysis_job_control_state(std::string_view text) {
    for (std::size_t i = 0; i < kStates.size(); ++i)
        if (kStates[i] == text) return static_cast<AnalysisJobControlState>(i);
    return std::nullopt;
}

namespace {
// The three texts of one error kind: the code for programs, the sentence shown to the user and the
// class name.
struct ErrorNames {
    std::string_view code, text, class_name;
};
// Indexed by Kind without a lookup, so the entries must stand in the order of the enum. A new kind
// needs its entry at the same position and a larger array size.
constexpr std::array<ErrorNames, 11> kErrorNames{{
    {"invalid_input", "AnalysisJob 用户控制输入无效", "InvalidInput"},
    {"not_found", "AnalysisJob 不存在", "NotFound"},
    {"request_conflict", "requestId 已绑定不同 payload", "RequestConflict"},
    {"revision_conflict", "AnalysisJob revision 已变化", "RevisionConflict"},
    {"owner_unavailable", "AnalysisJob owner 已归档或不可用", "OwnerUnavailable"},
    {"checkpoint_mismatch", "AnalysisJob checkpoint/capability 已变化", "CheckpointMismatch"},
    {"invalid_state", "AnalysisJob 当前状态不允许该动作", "InvalidState"},
    {"failure_set_mismatch", "失败单元与 reasonCode 不精确匹配", "FailureSetMismatch"},
    {"already_claimed", "AnalysisJob 控制 intent 已被其他 worker 领取", "AlreadyClaimed"},
    {"database_failure", "AnalysisJob 控制数据库失败", "DatabaseFailure"},
    {"corrupt_operation", "AnalysisJob 控制账本损坏", "CorruptOperation"},
}};
}  // namespace

std::string_view AnalysisJobControlError::code() const { return kErrorNames[static_cast<std::size_t>(kind)].code; }
std::string_view AnalysisJobControlError::display_text() const {
    return kErrorNames[static_cast<std::size_t>(kind)].text;
}
std::string_view AnalysisJobControlError::class_name() const {
    return kErrorNames[static_cast<std::size_t>(kind)].class_name;
}

// Stricter than the id rule: at most 64 bytes and no capitals, so "provider_timeout" passes and
// "Timeout" fails. The explicit test for empty text is needed because all_of is true for an empty
// range.
bool is_control_code(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
    });
}

// Shared rule for data space, principal and job ids and for whole unit refs: 1 to 512 bytes from
// the safe set.
bool is_safe_control_id(std::string_view text) {
    return !text.empty() && text.size() <= 512 && std::all_of(text.begin(), text.end(), is_safe_char);
}

// Takes the list by value because it sorts and shortens its own copy. An empty list passes and
// stays empty, which pause and resume rely on.
std::expected<std::vector<std::string>, AnalysisJobControlError> canonical_control_unit_refs(
    std::vector<std::string> refs) {
    // unique removes just neighbouring duplicates, so the list has to be sorted first.
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    // Counted after duplicates are gone: 300 refs with 200 distinct values are accepted.
    if (refs.size() > 256) return std::unexpected(error(Kind::invalid_input, "more than 256 unit refs"));
    for (const auto& r : refs) {
        // The prefix "unit:" is five characters long, so a size of 5 or less means there is
        // nothing behind it.
        if (!r.starts_with("unit:") || r.size() <= 5 || !is_safe_control_id(r))
            return std::unexpected(error(Kind::invalid_input, "unit ref"));
    }
    return refs;
}

// Writes on the caller's connection, so when the caller has a transaction open the audit row is
// kept or dropped together with the change it records. The caller also supplies the time, so both
// can carry the same stamp.
std::expected<void, AnalysisJobControlError> insert_job_control_audit_event(
    db::Connection& conn, std::string_view operation_id, std::string_view data_space_id,
    std::string_view analysis_job_id, AnalysisJobControlAction action, std::string_view outcome,
    const std::optional<std::string>& reason_code, std::string_view actor_kind, std::string_view actor_ref,
    std::string_view created_at) {
    QM_TRY_MAP(conn.execute("INSERT INTO analysis_job_control_audit_events (id, operation_id, data_space_id, "
                            "analysis_job_id, action, outcome, reason_code, actor_kind, actor_ref, created_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                            core::new_uuid_v4(), operation_id, data_space_id, analysis_job_id, to_text(action),
                            outcome, reason_code, actor_kind, actor_ref, created_at),
               db_error);
    return {};
}

// An id that exists in another data space is answered as not_found, just like one that does not
// exist.
std::expected<AnalysisJobControlOperation, AnalysisJobControlError> load_job_control_operation(
    db::Connection& conn, std::string_view data_space_id, std::string_view operation_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT " + std::string(kOperationColumns) +
                                        " FROM analysis_job_control_operations WHERE id = ?1 AND data_space_id = ?2"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, operation_id), db_error);
    QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
    if (!QM_TRY_MAP(stmt.step(), db_error)) return std::unexpected(error(Kind::not_found, "control operation"));
    return decode_operation(stmt);
}

// Oldest first; the id breaks ties, so equal times still give a stable order. Controls of every
// action are returned, and choosing between a pause and a resume or retry is left to the caller.
std::expected<std::vector<AnalysisJobControlOperation>, AnalysisJobControlError> list_requested_job_controls(
    db::Connection& conn, std::string_view data_space_id, std::string_view analysis_job_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT " + std::string(kOperationColumns) +
                                        " FROM analysis_job_control_operations WHERE data_space_id = ?1 "
                                        "AND analysis_job_id = ?2 AND state = 'requested' "
                                        "ORDER BY requested_at, id"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(2, analysis_job_id), db_error);
    return read_operations(stmt);
}

// Lists claims whose lease has run out at the given time. julianday compares points in time
// instead of text, and the bound is inclusive: a lease ending at 10:01:00 is listed at 10:01:00
// but not at 10:00:59. A null lease compares as null and is left out. The function just reads;
// handing the claims back is the caller's work.
std::expected<std::vector<AnalysisJobControlOperation>, AnalysisJobControlError> list_expired_job_control_claims(
    db::Connection& conn, std::string_view data_space_id, std::string_view analysis_job_id, std::string_view now) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT " + std::string(kOperationColumns) +
                                        " FROM analysis_job_control_operations WHERE data_space_id = ?1 "
                                        "AND analysis_job_id = ?2 AND state = 'claimed' "
                                        "AND julianday(lease_expires_at) <= julianday(?3) "
                                        "ORDER BY requested_at, id"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(2, analysis_job_id), db_error);
    QM_TRY_MAP(stmt.bind(3, now), db_error);
    return read_operations(stmt);
}

// Reads the state alone, as stored text. Unlike load_job_control_operation, a missing control is
// an empty result here, so the caller can decide what that means.
std::expected<std::optional<std::string>, AnalysisJobControlError> load_job_control_state(
    db::Connection& conn, std::string_view data_space_id, std::string_view operation_id) {
    auto stmt = QM_TRY_MAP(
        conn.prepare("SELECT state FROM analysis_job_control_operations WHERE id = ?1 AND data_space_id = ?2"),
        db_error);
    QM_TRY_MAP(stmt.bind(1, operation_id), db_error);
    QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
    if (!QM_TRY_MAP(stmt.step(), db_error)) return std::optional<std::string>{};
    return std::optional<std::string>{stmt.column_text(0)};
}

std::expected<AnalysisJobControlSummary, AnalysisJobControlError> submit_analysis_job_control_operation(
    db::Pool& pool, const AnalysisJobControlInput& input, const core::Clock& clock) {
    // Runs before the transaction, so malformed input is refused without taking the write lock.
    const ValidatedControl v = QM_TRY(validate_input(input));

    // An immediate transaction takes the write lock at the start, so replay lookup, job checks and
    // insert see the same state. Of two submits with the same request id, the second waits and
    // then finds the first one's row.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_error);
    db::Connection& conn = txn.conn();

    // A replay answers the stored control as it stands now, before any check
    // of the job, which may have moved on since.
    if (auto stored = QM_TRY(find_by_request(conn, input.data_space_id, input.request_id))) {
        // The same request id with other content, say first a pause and then a resume, is refused
        // instead of answered with the wrong control.
        if (stored->payload_sha256 != v.payload_sha256)
            return std::unexpected(error(Kind::request_conflict, "request id bound to another payload"));
        return summary_of(*stored);
    }

    auto found = QM_TRY(read_control_target(conn, input.data_space_id, input.analysis_job_id));
    if (!found) return std::unexpected(error(Kind::not_found, "analysis job"));
    const ControlTarget& t = *found;
    // A state this code does not know is treated as a database failure, not as a state that
    // forbids the action.
    const auto job_state = parse_analysis_job_state(t.state);
    if (!job_state) return std::unexpected(error(Kind::database_failure, job_state.error()));

    // The user decided on the job as it was shown: if that was revision 3 and the job is now at 4,
    // the control is refused and has to be asked for again. Coming first, this also wins over the
    // other refusals when the job has moved on.
    if (t.revision != input.expected_job_revision) return std::unexpected(error(Kind::revision_conflict));
    // The job must belong to an existing case that is not archived, and its material root must
    // belong to that same case.
    if (t.owner_kind != "case_file" || t.root_owner_kind != "case" || t.root_owner_id != t.owner_id ||
        !t.case_exists || t.case_archived_at)
        return std::unexpected(error(Kind::owner_unavailable));
    // Fence and state refusals share the kind invalid_state; the detail tells which of them
    // applied.
    if (!fence_allows(input.action, *job_state, t.fence_state))
        return std::unexpected(error(Kind::invalid_state, "publication fence " + t.fence_state));
    // The newest checkpoint has to be from the job's current revision and capability snapshot,
    // since the control freezes it for the worker to compare later. An empty optional is unequal
    // to any number, so a missing checkpoint revision is refused too. The insert below
    // dereferences these optionals and depends on this check standing before it.
    if (!t.checkpoint_id || !t.checkpoint_sequence || !t.checkpoint_capability_snapshot_id ||
        t.checkpoint_job_revision != t.revision || *t.checkpoint_capability_snapshot_id != t.capability_snapshot_id)
        return std::unexpected(error(Kind::checkpoint_mismatch));
    if (!state_allows(input.action, *job_state))
        return std::unexpected(error(Kind::invalid_state, "job state " + t.state));

    if (requires_units(input.action)) {
        const int64_t matched = QM_TRY(count_failed_units(conn, input, v.unit_refs, t.goal));
        // The refs are distinct, so equal numbers mean that each of them names a unit that failed
        // with this reason. With three refs and two matches the whole control is refused, not cut
        // down to the two.
        if (matched != static_cast<int64_t>(v.unit_refs.size()))
            return std::unexpected(error(Kind::failure_set_mismatch));
    }

    // An exclusion changes rows that can be updated right here, so it is stored as applied with
    // its outcome and completion time. The other actions wait as requested for a worker.
    const bool exclusion = input.action == AnalysisJobControlAction::exclude_failures;
    const std::string id = core::new_uuid_v4();
    // One reading of the clock serves the control, the excluded units and the audit row, which is
    // why an exclusion's completed_at equals its requested_at.
    const std::string requested_at = core::now_rfc3339(clock);
    const std::string state = exclusion ? "applied" : "requested";
    const std::optional<std::string> outcome =
        exclusion ? std::optional<std::string>("failures_excluded") : std::nullopt;
    const std::optional<std::string> completed_at = exclusion ? std::optional<std::string>(requested_at) : std::nullopt;
    // Freezes the job revision, checkpoint and capability snapshot the control was checked
    // against. The operation revision starts at a literal 0, and the later worker steps raise it.
    QM_TRY_MAP(conn.execute("INSERT INTO analysis_job_control_operations (id, request_id, data_space_id, "
                            "analysis_job_id, agent_task_id, owner_kind, owner_id, expected_job_revision, "
                            "requested_by_principal_id, action, payload_sha256, checkpoint_id, checkpoint_sequence, "
                            "capability_snapshot_id, reason_code, unit_refs_json, state, outcome_code, "
                            "operation_revision, requested_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                            "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 0, ?19, ?20)",
                            id, input.request_id, input.data_space_id, input.analysis_job_id, t.agent_task_id,
                            t.owner_kind, t.owner_id, input.expected_job_revision, input.principal_id,
                            to_text(input.action), v.payload_sha256, *t.checkpoint_id, *t.checkpoint_sequence,
                            *t.checkpoint_capability_snapshot_id, input.reason_code, v.unit_refs_json, state, outcome,
                            requested_at, completed_at),
               db_error);

    if (exclusion) {
        const int64_t changed = QM_TRY(exclude_failed_units(conn, input, v.unit_refs, requested_at));
        // This counts changed rows, where the earlier check counted units, so one unit with two
        // failed rows is refused here. Returning now leaves the control inserted above
        // uncommitted.
        if (changed != static_cast<int64_t>(v.unit_refs.size()))
            return std::unexpected(error(Kind::failure_set_mismatch, "excluded rows differ from the refs"));
    }

    // The outcome is the stored state, requested or applied, so an exclusion gets a single applied
    // row and no requested one.
    QM_TRY(insert_job_control_audit_event(conn, id, input.data_space_id, input.analysis_job_id, input.action, state,
                                          input.reason_code, "principal", input.principal_id, requested_at));
    // The last write step: a failed commit returns an error, and the summary below is reached
    // after the control is stored.
    QM_TRY_MAP(txn.commit(), db_error);

    // Filled from the values just written instead of reading the row again, so a change to the
    // insert has to be repeated here.
    AnalysisJobControlSummary s;
    s.operation_id = id;
    s.request_id = input.request_id;
    s.analysis_job_id = input.analysis_job_id;
    s.requested_at = requested_at;
    s.completed_at = completed_at;
    s.expected_job_revision = input.expected_job_revision;
    s.operation_revision = 0;
    s.action = input.action;
    s.state = exclusion ? AnalysisJobControlState::applied : AnalysisJobControlState::requested;
    return s;
}

// Applies the same state and fence rules as the submit, so an offered action and an accepted one
// agree on these two points. Revision, owner, checkpoint and failed units are not looked at, so
// true does not promise that a submit will succeed. An unknown state gives false.
bool analysis_job_control_allowed(AnalysisJobControlAction action, std::string_view state, std::string_view fence) {
    auto parsed = parse_analysis_job_state(state);
    return parsed && state_allows(action, *parsed) && fence_allows(action, *parsed, fence);
}

}  // namespace qm::analysis_jobs

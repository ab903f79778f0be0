/*
 * Turns a user's answer to a question into a value of the case overview by way of a stored
 * confirmation. A record is first written as `pending` with hashes of the question and the
 * expected answer and the revisions it was based on; it is found again once the question has been
 * answered, and accepting it rechecks the answer and the candidate before the value is written.
 * Any failure on that path logs a reason and invalidates the record. The recorded revisions go
 * along to the final write as its expectations.
 */
#include <fmt/format.h>

#include <array>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "case/case_detail/query.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::case_detail {

using core::Json;
using detail::query;

namespace {

using Fail = std::unexpected<std::string>;

// The texts a confirmation may write for `our_side`. The match is on the whole text, so 原告 does
// not pass for 原告方.
constexpr std::array<std::string_view, 11> kOurSide = {"原告方", "被告方", "申请人", "被申请人", "申请执行人", "被执行人",
                                                       "上诉人", "被上诉人", "公诉机关", "被告人", "第三人"};
// General and specific entries stand side by side, such as 执行 and 首次执行. The match is exact, so
// their order does not matter.
constexpr std::array<std::string_view, 15> kStage = {"破产",   "终本恢复", "恢复执行", "首次执行", "执行异议",
                                                     "执行复议", "执行监督", "再审审查", "再审",   "二审",
                                                     "一审",   "仲裁",   "立案",   "执行",   "审查监督"};
// Removing or rewording an entry also affects records that are already pending: their stored
// candidate then fails with `candidate_not_allowed` when it is accepted.
constexpr std::array<std::string_view, 12> kStatus = {"破产中", "立案中", "仲裁中", "待开庭", "审理中", "已调解",
                                                      "上诉期", "二审中", "再审中", "执行中", "已结案", "接案"};

// Writes the reason and the field label but neither the candidate nor the answer, which keeps the
// contents of the case out of the log.
void log_invalidated(std::string_view reason, std::string_view field) {
    base::append_diagnostic_log_line(fmt::format("[case-overview] case_overview_confirmation_invalidated reason={} field={}",
                                                 reason, overview_field_log_label(field)));
}

}  // namespace

// A field outside these three accepts no candidate at all, so a new confirmable field needs its
// own list here and a place in overview_field_log_label.
bool is_allowed_overview_candidate(std::string_view field, std::string_view candidate) {
    auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), candidate) != list.end(); };
    if (field == "our_side") return in(kOurSide);
    if (field == "procedure_stage") return in(kStage);
    if (field == "case_status") return in(kStatus);
    return false;
}

// The result is either the caller's own `field` or a literal, so it must not be kept longer than
// the text passed in. Unknown names are folded into `other` and do not reach the log.
std::string_view overview_field_log_label(std::string_view field) {
    if (field == "our_side" || field == "procedure_stage" || field == "case_status") return field;
    return "other";
}

// Gives the report version and the override revision that a new confirmation is to be based on. It
// first finds the current projection and then looks up the override of the field on the same
// connection.
std::expected<std::optional<std::pair<int64_t, int64_t>>, std::string> load_overview_confirmation_expectations(
    db::Pool& pool, std::string_view space, std::string_view case_id, std::string_view field) {
    auto conn = pool.acquire();
    if (!conn) return Fail(conn.error().text());
    // The projection has to agree with its report head in version, catalog and manifest hash, the
    // head has to be current, and the stored elements have to match their recorded digest. That
    // digest is computed by a function SQLite does not bring along, so the connection must have it
    // registered.
    auto stmt = query(
        conn->get(),
        "SELECT p.report_version FROM case_overview_host_projections p JOIN case_overview_host_projection_contracts k ON "
        "k.projection_id = p.id AND k.data_space_id = p.data_space_id AND k.case_file_id = p.case_file_id JOIN "
        "case_overview_report_heads h ON h.id = p.report_head_id AND h.data_space_id = p.data_space_id AND h.case_file_id "
        "= p.case_file_id AND h.current_report_version = p.report_version AND h.current_catalog_id = p.catalog_id AND "
        "h.current_catalog_manifest_sha256 = p.catalog_manifest_sha256 WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 "
        "AND h.freshness_state = 'current' AND " +
            usable_overview_projection_condition() +
            " AND k.contract_state = 'case_elements_present' AND k.case_elements_sha256 = "
            "quillmark_sha256_hex(k.case_elements_json) ORDER BY p.report_version DESC, p.created_at DESC LIMIT 1",
        space, case_id);
    if (!stmt) return Fail(stmt.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    // No usable projection is not an error: the empty optional says that there is nothing to base
    // a confirmation on.
    if (!*row) return std::optional<std::pair<int64_t, int64_t>>();
    const int64_t report_version = stmt->column_int64(0);
    // The version has been copied out above; the reset ends the first statement before the second
    // one runs on the same connection.
    stmt->reset();
    auto rev = query(conn->get(),
                     "SELECT revision FROM case_overview_case_element_value_overrides WHERE data_space_id = ? AND "
                     "case_file_id = ? AND table_name = 'case_elements' AND logical_key = 'case_elements:overview' AND "
                     "field_name = ?",
                     space, case_id, field);
    if (!rev) return Fail(rev.error().text());
    auto r = rev->step();
    if (!r) return Fail(r.error().text());
    // A field without an override counts as revision 0. Report version 12 thus gives (12, 0) at
    // first and (12, 3) once the override stands at revision 3.
    const int64_t revision = *r ? rev->column_int64(0) : 0;
    return std::optional<std::pair<int64_t, int64_t>>(std::make_pair(report_version, revision));
}

std::expected<std::optional<PendingOverviewConfirmation>, std::string> load_pending_overview_confirmation(
    db::Pool& pool, std::string_view space, std::string_view request_id, std::string_view answer_operation) {
    auto conn = pool.acquire();
    if (!conn) return Fail(conn.error().text());
    // The question must have moved on by exactly one revision: recorded at 4, it is found when
    // answered at 5 but not at 6. Workspace, session, run and epoch have to be the recorded ones,
    // the answer must come from the given operation, and the workspace must be an unarchived one
    // of the same case.
    auto stmt = query(conn->get(),
                      "SELECT c.id, c.case_file_id, c.field_name, c.candidate_value_json, c.expected_report_version, "
                      "c.expected_override_revision FROM workbench_case_overview_confirmations c JOIN "
                      "workbench_user_input_requests u ON u.request_id = c.user_input_request_id AND u.data_space_id = "
                      "c.data_space_id JOIN workbench_workspaces w ON w.id = c.workspace_id AND w.data_space_id = "
                      "c.data_space_id WHERE c.data_space_id = ?1 AND c.user_input_request_id = ?2 AND c.state = 'pending' "
                      "AND u.state = 'answered' AND u.revision = c.user_input_request_revision + 1 AND u.workspace_id = "
                      "c.workspace_id AND u.session_id = c.session_id AND u.run_id = c.run_id AND u.run_epoch = c.run_epoch "
                      "AND u.answer_operation_request_id = ?3 AND w.scope_kind = 'case' AND w.case_id = c.case_file_id AND "
                      "w.archived_at IS NULL LIMIT 1",
                      space, request_id, answer_operation);
    if (!stmt) return Fail(stmt.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    if (!*row) return std::optional<PendingOverviewConfirmation>();
    // Filled by position, so the columns of the query and the members of the struct have to keep
    // the same order.
    return std::optional<PendingOverviewConfirmation>(PendingOverviewConfirmation{
        stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3), stmt->column_int64(4),
        stmt->column_int64(5)});
}

std::expected<void, std::string> record_overview_confirmation(db::Pool& pool, std::string_view space,
                                                              const OverviewConfirmationRecord& r) {
    // The candidate is stored as JSON text, quotes included, and its hash is taken over that text
    // and not over the bare words.
    const std::string candidate_json = core::to_json_text(Json(r.candidate));
    auto conn = pool.acquire();
    if (!conn) return Fail(conn.error().text());
    // A second record for the same question is dropped without an error, so the first one stands
    // and the caller sees success both times. The answer hash covers question, arrow and
    // candidate: "阶段？" with 一审 is hashed as "阶段？ → 一审", and the answer must arrive in that form to
    // match.
    auto stmt = query(conn->get(),
                      "INSERT INTO workbench_case_overview_confirmations (id, data_space_id, case_file_id, workspace_id, "
                      "session_id, run_id, run_epoch, user_input_request_id, user_input_request_revision, field_name, "
                      "candidate_value_json, candidate_value_sha256, question_sha256, selected_answer_sha256, "
                      "expected_report_version, expected_override_revision, state, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?) "
                      "ON CONFLICT(user_input_request_id) DO NOTHING",
                      core::new_uuid_v4(), space, r.case_file_id, r.workspace_id, r.session_id, r.run_id, r.run_epoch,
                      r.user_input_request_id, r.user_input_request_revision, r.field_name, candidate_json,
                      core::sha256_hex(candidate_json), core::sha256_hex(r.question_json),
                      core::sha256_hex(r.question_text + " → " + r.candidate), r.expected_report_version,
                      r.expected_override_revision, core::now_rfc3339(), core::now_rfc3339());
    if (!stmt) return Fail(stmt.error().text());
    if (auto done = stmt->run(); !done) return Fail(done.error().text());
    return {};
}

// Touches a record only while it is pending. For one that is already settled, or an unknown id,
// nothing changes and the call still succeeds.
std::expected<void, std::string> invalidate_overview_confirmation(db::Pool& pool, std::string_view space,
                                                                  std::string_view id) {
    auto conn = pool.acquire();
    if (!conn) return Fail(conn.error().text());
    auto stmt = query(conn->get(),
                      "UPDATE workbench_case_overview_confirmations SET state = 'invalidated', updated_at = ? WHERE id = ? "
                      "AND data_space_id = ? AND state = 'pending'",
                      core::now_rfc3339(), id, space);
    if (!stmt) return Fail(stmt.error().text());
    if (auto done = stmt->run(); !done) return Fail(done.error().text());
    return {};
}

OverviewConfirmationOutcome accept_overview_confirmation(db::Pool& pool, std::string_view space,
                                                         const PendingOverviewConfirmation& pending,
                                                         std::string_view answer_text, std::string_view answer_operation) {
    std::string reason;
    // Parsing is told not to throw; text that is not JSON gives a value that is no string and so
    // ends as `candidate_json_invalid`.
    const Json candidate = Json::parse(pending.candidate_value_json, nullptr, false);
    if (!candidate.is_string()) reason = "candidate_json_invalid";
    if (reason.empty()) {
        // Surrounding whitespace of the answer is ignored, but any other difference changes the
        // digest and leads to `answer_mismatch`.
        const std::string digest = core::sha256_hex(core::trim_unicode_whitespace(answer_text));
        std::optional<std::string> stored;
        // The digest is read afresh together with the pending state, so a record settled in the
        // meantime is noticed. The connection goes back to the pool at the end of this block,
        // before the write below turns to the same pool.
        if (auto conn = pool.acquire()) {
            auto stmt = query(conn->get(),
                              "SELECT selected_answer_sha256 FROM workbench_case_overview_confirmations WHERE id = ? AND "
                              "data_space_id = ? AND state = 'pending'",
                              pending.id, space);
            if (stmt)
                if (auto row = stmt->step(); row && *row) stored = stmt->column_text(0);
        }
        if (!stored) reason = "confirmation_not_pending";
        else if (*stored != digest) reason = "answer_mismatch";
    }
    // The conversion to a string is reached only while `reason` is empty, which means that the
    // candidate has already been found to be one.
    if (reason.empty() && !is_allowed_overview_candidate(pending.field_name, candidate.get<std::string>()))
        reason = "candidate_not_allowed";
    if (reason.empty()) {
        // The expectations are those recorded with the question, not fresh ones, so the write is
        // judged against the state the user was asked about.
        UpdateCaseOverviewValueRequest request{pending.case_file_id, "case_elements", "case_elements:overview",
                                               pending.field_name, candidate, pending.expected_override_revision};
        OverviewWriteContext context{pending.expected_report_version,
                                     std::make_pair(pending.id, std::string(answer_operation))};
        auto written = write_case_overview_value_coded(pool, space, request, OverviewWriter::manual, context);
        if (written) return {true, pending.case_file_id, std::move(*written)};
        reason = written.error().code;
    }
    // Reached with a reason from any of the steps above, the write's own error code included. The
    // result of the invalidation is dropped, because the outcome is a refusal either way.
    log_invalidated(reason, pending.field_name);
    (void)invalidate_overview_confirmation(pool, space, pending.id);
    return {false, pending.case_file_id, nullptr};
}

}  // namespace qm::case_detail

/*
 * Turns a request about a set of failed units into one control submitted for the analysis job. The
 * steps run in a fixed order and stop at the first refusal: resolve the data space, check that the
 * job belongs to the request's unarchived case, resolve the principal, submit. Refusals before the
 * submission are logged here and returned unchanged, while a refused submission is logged and
 * worded by format_material_control_failure.
 */
#include "case/material_actions/failure_batch.h"

#include "foundation/db/pool.h"

namespace qm::material_actions {

namespace {

using analysis_jobs::AnalysisJobControlAction;

constexpr std::string_view kLabel = "control_material_failure_batch";

// Everything but exclude_failures maps to a retry, so a new enumerator needs its own branch here.
AnalysisJobControlAction control_action(MaterialFailureBatchAction action) {
    return action == MaterialFailureBatchAction::exclude_failures ? AnalysisJobControlAction::exclude_failures
                                                                  : AnalysisJobControlAction::retry_failures;
}

// The job must be a case file's job and that case must be unarchived.
std::expected<void, std::string> check_active_case_of_job(db::Pool& pool, std::string_view space,
                                                          const MaterialFailureBatchRequest& request) {
    auto fail = [](const db::DbError& e) { return std::unexpected("验证失败批次案件归属失败:" + e.text()); };
    auto conn = pool.acquire();
    if (!conn) return fail(conn.error());
    auto st = conn.value()->prepare(
        "SELECT j.owner_id FROM analysis_jobs j JOIN case_files c ON c.id = j.owner_id "
        "AND c.data_space_id = j.data_space_id WHERE j.id = ?1 AND j.data_space_id = ?2 "
        "AND j.owner_kind = 'case_file' AND c.archived_at IS NULL");
    if (!st) return fail(st.error());
    // Both binds run while the list is built; the loop then only looks for the first error.
    for (auto b : {st->bind(1, request.analysis_job_id), st->bind(2, space)})
        if (!b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // An unknown job, a job of another data space and an archived case all give no row; `*row` is
    // tested first so that no column is read then. The comparison comes before reset(), while the
    // statement is still on its row.
    const bool owned = *row && st->column_text(0) == request.case_file_id;
    st->reset();
    if (!owned) return std::unexpected(std::string("失败批次不属于当前活动案件"));
    return {};
}

}  // namespace

std::expected<core::Json, std::string> control_material_failure_batch(db::Pool& pool, const HostScope& scope,
                                                                      const MaterialFailureBatchRequest& request,
                                                                      const core::Clock& clock) {
    auto logged = [](std::string error) { return std::unexpected(log_material_action_failure(kLabel, std::move(error))); };
    auto space = scope.data_space();
    if (!space) return logged(std::move(space.error()));
    // Comes before the submission, so a job of another case is refused with no control recorded.
    if (auto owned = check_active_case_of_job(pool, *space, request); !owned) return logged(std::move(owned.error()));
    auto principal = scope.principal(*space);
    if (!principal) return logged(std::move(principal.error()));

    analysis_jobs::AnalysisJobControlInput input;
    input.request_id = request.request_id;
    input.data_space_id = *space;
    input.principal_id = *principal;
    input.analysis_job_id = request.analysis_job_id;
    input.unit_refs = request.unit_refs;
    input.reason_code = request.reason_code;
    input.expected_job_revision = request.expected_job_revision;
    input.action = control_action(request.action);
    // A requested retry is left for the analysis worker's next dispatch cycle.
    auto summary = analysis_jobs::submit_analysis_job_control_operation(pool, input, clock);
    // Does not go through `logged`: the formatter writes its own log line, and using both would
    // log the failure twice.
    if (!summary) return std::unexpected(format_material_control_failure(kLabel, input.action, summary.error()));
    return material_control_operation_view(*summary);
}

}  // namespace qm::material_actions

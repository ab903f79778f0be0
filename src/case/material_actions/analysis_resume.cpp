/*
 * Collects what is known about an analysis job for a resume, and submits the resume itself. A
 * request first passes the ownership check, then the host principal is resolved, and only then is
 * the control operation submitted. The resume context is loaded separately and combines the job
 * row with its newest failure. It passes database error texts on, while the ownership check
 * replaces them with one fixed text.
 */
#include "case/material_actions/analysis_resume.h"

#include "foundation/db/host_scope.h"
#include "case/material_actions/material_actions.h"

namespace qm::material_actions {

namespace {

constexpr std::string_view kCommand = "resume_material_analysis";
// One answer for several cases: the job is unknown, belongs to another case or another kind of
// owner, or its case is archived. The caller cannot tell these apart.
constexpr std::string_view kNotThisCase = "材料分析任务不属于当前活动案件";
constexpr std::string_view kOwnershipReadFailed = "验证材料分析案件归属失败";

// Keeps NULL apart from an empty text, which a plain read as text could blur. Column indexes start
// at 0, while bind positions start at 1.
std::optional<std::string> optional_text(const db::Statement& st, int i) {
    if (st.column_is_null(i)) return std::nullopt;
    return st.column_text(i);
}

}  // namespace

std::optional<std::string> frozen_mismatch_code_in(std::string_view message, std::string_view reason_code) {
    static constexpr std::string_view kCodes[] = {"frozen_model_selection_mismatch", "frozen_catalog_revision_mismatch",
                                                  "frozen_catalog_entry_mismatch"};
    // The message is searched completely before the reason code, and the first hit wins. If the
    // message contains "frozen_catalog_entry_mismatch" and the reason code is
    // "frozen_model_selection_mismatch", the entry mismatch is returned. A code may sit anywhere
    // inside a longer text.
    for (std::string_view where : {message, reason_code})
        for (std::string_view code : kCodes)
            if (where.find(code) != std::string_view::npos) return std::string(code);
    return std::nullopt;
}

std::expected<std::optional<AnalysisJobResumeContext>, std::string> load_analysis_job_resume_context(
    db::Pool& pool, std::string_view data_space_id, std::string_view analysis_job_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto job = conn->get().prepare(
        "SELECT goal, state, provider_id, model_id, capability_catalog_revision, capability_catalog_entry_sha256 "
        "FROM analysis_jobs WHERE id = ? AND data_space_id = ?");
    if (!job) return std::unexpected(job.error().text());
    job->bind(1, analysis_job_id);
    job->bind(2, data_space_id);
    auto step = job->step();
    if (!step) return std::unexpected(step.error().text());
    // An unknown job is a success with no value, so callers can tell it from a failed read.
    if (!*step) return std::optional<AnalysisJobResumeContext>();
    AnalysisJobResumeContext c;
    c.goal = job->column_text(0);
    c.state = job->column_text(1);
    c.provider_id = optional_text(*job, 2);
    c.model_id = optional_text(*job, 3);
    c.capability_catalog_revision = optional_text(*job, 4);
    c.capability_catalog_entry_sha256 = optional_text(*job, 5);
    job->reset();

    // The newest failure decides. The id breaks ties between failures with the same creation time,
    // so the choice stays the same from one read to the next.
    auto failure = conn->get().prepare(
        "SELECT reason_code, message FROM analysis_job_failures WHERE data_space_id = ? AND analysis_job_id = ? "
        "ORDER BY created_at DESC, id DESC LIMIT 1");
    if (!failure) return std::unexpected(failure.error().text());
    failure->bind(1, data_space_id);
    failure->bind(2, analysis_job_id);
    auto row = failure->step();
    if (!row) return std::unexpected(row.error().text());
    // A job without failures is normal and leaves both failure fields as they were constructed.
    if (*row) {
        c.frozen_mismatch_code = frozen_mismatch_code_in(failure->column_text(1), failure->column_text(0));
        c.newest_failure_reason_code = failure->column_text(0);
    }
    failure->reset();
    return std::optional<AnalysisJobResumeContext>(std::move(c));
}

std::expected<void, std::string> load_active_case_of_analysis_job(db::Pool& pool, std::string_view data_space_id,
                                                                  std::string_view case_file_id,
                                                                  std::string_view analysis_job_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(kOwnershipReadFailed));
    // The join demands that job and case share the data space and that the case is not archived.
    // If either fails, no row comes back.
    auto st = conn->get().prepare(
        "SELECT j.owner_id FROM analysis_jobs j JOIN case_files c ON c.id = j.owner_id AND "
        "c.data_space_id = j.data_space_id WHERE j.id = ? AND j.data_space_id = ? AND j.owner_kind = 'case_file' "
        "AND c.archived_at IS NULL");
    if (!st) return std::unexpected(std::string(kOwnershipReadFailed));
    st->bind(1, analysis_job_id);
    st->bind(2, data_space_id);
    auto step = st->step();
    if (!step) return std::unexpected(std::string(kOwnershipReadFailed));
    // The column is read only when there is a row, and the comparison is finished before the reset
    // gives that row up.
    const bool owned = *step && st->column_text(0) == case_file_id;
    st->reset();
    if (!owned) return std::unexpected(std::string(kNotThisCase));
    return {};
}

std::expected<analysis_jobs::AnalysisJobControlSummary, std::string> request_material_analysis_resume(
    db::Pool& pool, std::string_view data_space_id, const MaterialAnalysisResumeRequest& request) {
    // Checked first, so a job of another case never gets as far as the submission.
    if (auto owned = load_active_case_of_analysis_job(pool, data_space_id, request.case_file_id, request.analysis_job_id);
        !owned)
        return std::unexpected(log_material_action_failure(kCommand, owned.error()));
    auto principal = db::resolve_host_principal(pool, data_space_id);
    if (!principal) return std::unexpected(log_material_action_failure(kCommand, principal.error()));
    analysis_jobs::AnalysisJobControlInput input;
    input.request_id = request.request_id;
    input.data_space_id = std::string(data_space_id);
    input.principal_id = *principal;
    input.analysis_job_id = request.analysis_job_id;
    // The revision the caller expects goes along unchanged; it is not compared with the job here.
    input.expected_job_revision = request.expected_job_revision;
    input.action = analysis_jobs::AnalysisJobControlAction::resume;
    auto submitted = analysis_jobs::submit_analysis_job_control_operation(pool, input);
    // Refused submissions are worded by the control formatter, which also gets the action. The two
    // earlier failures go through the plain logging helper.
    if (!submitted)
        return std::unexpected(
            format_material_control_failure(kCommand, analysis_jobs::AnalysisJobControlAction::resume, submitted.error()));
    return std::move(*submitted);
}

}  // namespace qm::material_actions

/*
 * Puts one case into the recycle bin and then winds down what still runs for it. archive_case_file
 * first collects the ids of the case's open workspaces, then lets mark_archived advance the domain
 * revision and set archived_at in a single write transaction. Only after that commit does
 * cancel_case_analysis ask the listed analysis jobs to stop, and the collected workspaces are
 * dropped from the live projection. Errors before the commit are returned as answer text and leave
 * the case untouched; cancel failures after it are gathered in the result, since the archive
 * already stands.
 */
#include "app/recycle_bin/case_archive.h"

#include <fmt/format.h>

#include <optional>

#include "case/analysis_jobs/job_cancel_request.h"
#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_claim_stop.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::recycle_bin {

namespace {

constexpr std::string_view kNotArchivable = "案件不存在、已归档或不属于当前数据空间";
constexpr std::string_view kArchiveFailed = "案件移入回收站失败，请稍后重试";

// Callers start the text with the operation name and go on with key=value pairs, because the
// prefix ends in "operation=".
void log_line(std::string text) { base::append_diagnostic_log_line("[deleted-items] operation=" + std::move(text)); }

// Only a missing case and a revision conflict get wording of their own; every other kind falls
// through to the general retry text.
std::string case_error_answer(const case_domain::CaseDomainError& e) {
    using K = case_domain::CaseDomainError::Kind;
    if (e.kind == K::NotFound) return "案件不存在或不属于当前数据空间";
    if (e.kind == K::RevisionConflict) return "案件状态已变化，请刷新后重试";
    return std::string(kArchiveFailed);
}

// Turns the error kind into a fixed code that goes into both the log line and the result's failure
// list. Invalid leaves the switch and shares the closing code with any kind the switch doesn't
// list.
std::string_view cancel_reason_code(analysis_jobs::AnalysisJobCancelError::Kind kind) {
    using K = analysis_jobs::AnalysisJobCancelError::Kind;
    switch (kind) {
        case K::Database: return "cancel_database_failure";
        case K::NotFound: return "cancel_job_not_found";
        case K::RevisionConflict: return "cancel_revision_conflict";
        case K::Terminal: return "cancel_terminal_task";
        case K::Invalid: break;
    }
    return "cancel_request_rejected";
}

struct ListedJob {
    // The state is the one seen when the list was read; the cancel loop decides by it and doesn't
    // read it again.
    std::string id, state;
    int64_t task_revision = 0;
};

db::DbResult<std::vector<ListedJob>> cancellable_jobs(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view case_file_id) {
    auto conn = QM_TRY(pool.acquire());
    // The revision selected is the task's, not the job's, because the cancel request is checked
    // against the task. The inner join also means that a job without an agent task in the same
    // data space is not listed.
    auto stmt = QM_TRY(conn->prepare(
        "SELECT job.id, job.state, task.revision FROM analysis_jobs job JOIN agent_tasks task "
        "ON task.id = job.agent_task_id AND task.data_space_id = job.data_space_id "
        "WHERE job.data_space_id = ?1 AND job.owner_kind = 'case_file' AND job.owner_id = ?2 "
        "AND job.state IN ('queued', 'awaiting_provider', 'running', 'paused') ORDER BY job.created_at, job.id"));
    QM_TRY(stmt.bind_all(data_space_id, case_file_id));
    std::vector<ListedJob> jobs;
    while (QM_TRY(stmt.step())) {
        jobs.push_back({QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1)),
                        QM_TRY(stmt.get<int64_t>(2))});
    }
    return jobs;
}

// A paused or provider-waiting job has no worker to see its request: the
// archive finishes its cancellation itself.
std::optional<std::string> finish_idle_cancellation(db::Pool& pool, std::string_view data_space_id,
                                                    const ListedJob& listed, const core::Clock& clock) {
    // The listing carries only the task's revision, while the call below needs the job's own. It
    // is loaded here, after the cancel request was made, so that it reflects whatever the request
    // changed.
    int64_t revision = 0;
    {
        // The inner block gives the connection back before the cancellation below, which is handed
        // the pool and not this connection.
        auto conn = pool.acquire();
        if (!conn) return conn.error().text();
        auto job = analysis_jobs::load_analysis_job(conn->get(), listed.id, data_space_id);
        if (!job) {
            // A job that is gone needs no cancelling, so NotFound counts as done. An empty
            // optional means success here; a value is the error text.
            if (job.error().kind == materials::PipelineError::Kind::NotFound) return std::nullopt;
            return job.error().text();
        }
        revision = job->revision;
    }
    auto stopped = analysis_jobs::cancel_analysis_job_at_revision(pool, data_space_id, listed.id, revision,
                                                                  std::nullopt, std::nullopt, clock);
    if (!stopped) {
        // The job can also vanish between the load above and this call, and that again counts as
        // done.
        if (stopped.error().kind == materials::PipelineError::Kind::NotFound) return std::nullopt;
        return stopped.error().text();
    }
    return std::nullopt;
}

std::vector<AnalysisCancelFailure> cancel_case_analysis(db::Pool& pool, std::string_view data_space_id,
                                                        std::string_view case_file_id, const core::Clock& clock) {
    // Failures are collected instead of returned at the first one, so one stubborn job doesn't
    // keep the others from being asked to stop.
    std::vector<AnalysisCancelFailure> failures;
    auto jobs = cancellable_jobs(pool, data_space_id, case_file_id);
    if (!jobs) {
        log_line("archive_analysis_cancel status=failed reason_code=cancel_job_query_failed error=" +
                 jobs.error().text());
        failures.push_back({"", "cancel_job_query_failed"});
        return failures;
    }
    for (const ListedJob& job : *jobs) {
        // The revision comes from the listing. If it was 4 then and the task has since moved to 5,
        // the request can be refused, and that job is reported under its code.
        auto requested = analysis_jobs::cancel_analysis_job_through_fence(pool, data_space_id, job.id,
                                                                          job.task_revision, core::now_rfc3339(clock));
        if (!requested) {
            const std::string code(cancel_reason_code(requested.error().kind));
            log_line("archive_analysis_cancel status=failed reason_code=" + code);
            failures.push_back({job.id, code});
            continue;
        }
        // Queued and running jobs end here with only the request recorded; the worker woken at the
        // end of archive_case_file is left to act on it.
        if (job.state != "paused" && job.state != "awaiting_provider") continue;
        if (auto failed = finish_idle_cancellation(pool, data_space_id, job, clock)) {
            log_line("archive_analysis_cancel status=failed reason_code=cancel_terminalization_failed error=" +
                     *failed);
            failures.push_back({job.id, "cancel_terminalization_failed"});
        }
    }
    return failures;
}

// Steps 4 to 7: one write transaction; any error leaves the case as it was.
std::expected<void, std::string> mark_archived(db::Pool& pool, std::string_view data_space_id,
                                               std::string_view principal_id, std::string_view case_file_id,
                                               const core::Clock& clock) {
    // An immediate transaction takes the write lock at the start, so no other writer can change
    // the case between the read below and the updates.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(std::string("无法开始案件归档事务"));
    db::Connection& conn = txn->conn();

    int64_t revision = 0;
    std::string matter_kind;
    {
        // The lambda lets QM_TRY return database errors from the read alone; the lines after it
        // turn them into answer text. False means that no row matched.
        auto read = [&]() -> db::DbResult<bool> {
            // Missing, already archived, of another matter kind, in another data space or without
            // a revision row: all of these give no row and therefore the same answer.
            auto stmt = QM_TRY(conn.prepare(
                "SELECT r.current_revision, c.matter_kind FROM case_files c JOIN case_domain_revisions r "
                "ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id "
                "WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL "
                "AND c.matter_kind IN ('litigation', 'consultation')"));
            QM_TRY(stmt.bind_all(case_file_id, data_space_id));
            if (!QM_TRY(stmt.step())) return false;
            revision = QM_TRY(stmt.get<int64_t>(0));
            matter_kind = QM_TRY(stmt.get<std::string>(1));
            return true;
        };
        auto found = read();
        if (!found) return std::unexpected(std::string("读取案件归档状态失败"));
        if (!*found) return std::unexpected(std::string(kNotArchivable));
    }

    const std::string now = core::now_rfc3339(clock);
    // Runs on the transaction's own connection and passes on the revision just read, so the new
    // revision and the archived_at update are committed together or not at all.
    auto advanced = case_domain::advance_case_domain_revision(conn, data_space_id, case_file_id, principal_id,
                                                              "case_file_archived", now, revision);
    if (!advanced) return std::unexpected(case_error_answer(advanced.error()));

    if (matter_kind == "consultation") {
        // This branch repeats the conditions of the first read in its UPDATE, so a row that no
        // longer fits shows up as a count of 0 and is answered as not archivable.
        auto n = conn.execute(
            "UPDATE case_files SET archived_at = ?1, updated_at = ?1 WHERE id = ?2 AND data_space_id = ?3 "
            "AND archived_at IS NULL AND matter_kind = 'consultation'",
            now, case_file_id, data_space_id);
        if (!n) return std::unexpected(std::string(kArchiveFailed));
        if (*n != 1) return std::unexpected(std::string(kNotArchivable));
    } else {
        // The litigation branch relies on the read above for the archived_at condition, which
        // still holds because the write lock has been kept since then.
        auto n = conn.execute("UPDATE case_files SET archived_at = ?1, updated_at = ?1 WHERE id = ?2 "
                              "AND data_space_id = ?3",
                              now, case_file_id, data_space_id);
        if (!n) return std::unexpected(std::string(kArchiveFailed));
        if (*n != 1) return std::unexpected(case_error_answer(case_domain::CaseDomainError::not_found()));
        // Reading the case back through the domain layer before the commit means that a case which
        // fails to load undoes the whole archive.
        auto back = case_domain::load_case_file(conn, data_space_id, case_file_id);
        if (!back) return std::unexpected(case_error_answer(back.error()));
    }
    if (!txn->commit()) return std::unexpected(std::string("提交案件归档事务失败"));
    return {};
}

}  // namespace

std::expected<CaseArchiveResult, std::string> archive_case_file(db::Pool& pool, std::string_view data_space_id,
                                                                std::string_view principal_id,
                                                                std::string_view case_file_id,
                                                                const CaseArchiveServices& services) {
    std::vector<std::string> workspaces;
    {
        // Read before anything is written: the ids are needed only after the commit, but a failure
        // there could no longer refuse the request.
        auto read = [&]() -> db::DbResult<void> {
            auto conn = QM_TRY(pool.acquire());
            auto stmt = QM_TRY(conn->prepare("SELECT id FROM workbench_workspaces WHERE data_space_id = ?1 "
                                             "AND case_id = ?2 AND archived_at IS NULL"));
            QM_TRY(stmt.bind_all(data_space_id, case_file_id));
            while (QM_TRY(stmt.step())) workspaces.push_back(QM_TRY(stmt.get<std::string>(0)));
            return {};
        };
        if (auto ok = read(); !ok) {
            log_line("archive_case status=failed step=workspace_scope error=" + ok.error().text());
            return std::unexpected(std::string("读取案件工作台归档范围失败"));
        }
    }
    // An id with surrounding whitespace is refused, not trimmed: " c1" is not taken to mean "c1".
    if (case_file_id.empty() || core::trim_unicode_whitespace(case_file_id) != case_file_id) {
        return std::unexpected(std::string("案件归档请求无效"));
    }
    // Past this line the case is archived, and nothing below returns an error any more.
    QM_TRY(mark_archived(pool, data_space_id, principal_id, case_file_id, *services.clock));

    CaseArchiveResult result;
    result.case_file_id = std::string(case_file_id);
    // Runs after the commit because it works through the pool on other connections, and SQLite
    // admits only one writer at a time.
    result.analysis_cancel_failures = cancel_case_analysis(pool, data_space_id, case_file_id, *services.clock);
    // The live entries of a case workspace are kept under its case.
    if (services.projection) {
        for (const auto& id : workspaces) {
            // The scope id is built from the case and the workspace together; a workspace for
            // which none can be formed is skipped.
            const auto scope = workbench_events::live_scope_object_id("case", std::string(case_file_id), std::nullopt, id);
            if (scope) workbench_events::evict_live_projection_entries(*services.projection, data_space_id, *scope);
        }
    }
    // Comes last so that a worker woken now finds the cancel requests already stored. It is called
    // even when no job was listed.
    if (services.wake_analysis_worker) services.wake_analysis_worker();
    return result;
}

}  // namespace qm::recycle_bin

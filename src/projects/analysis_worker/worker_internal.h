// Small helpers the worker's files share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/core/error.h"
#include "foundation/db/database.h"

namespace qm::analysis_worker::detail {

using TaskState = workbench_events::WorkbenchRunState;
// The task state a job's state is announced as; none for a state the task
// list has no name for (a job waiting for its provider).
inline std::optional<TaskState> task_state_of(analysis_jobs::AnalysisJobState state) {
    return workbench_events::parse_run_state(analysis_jobs::to_text(state));
}

inline AnalysisWorkerError db_failure(const db::DbError& e) { return AnalysisWorkerError::database(e); }
inline AnalysisWorkerError pipe_failure(PipelineError e) { return AnalysisWorkerError::of(std::move(e)); }

// The first column of the one row a query gives, as an integer (none when it gives none).
template <typename... Args>
std::expected<std::optional<int64_t>, db::DbError> query_int(db::Connection& conn, std::string_view sql,
                                                             const Args&... args) {
    auto stmt = QM_TRY(conn.query(sql, args...));
    if (!QM_TRY(stmt.step())) return std::optional<int64_t>();
    if (stmt.column_is_null(0)) return std::optional<int64_t>();
    return std::optional<int64_t>(stmt.column_int64(0));
}

template <typename... Args>
std::expected<bool, db::DbError> query_flag(db::Pool& pool, std::string_view sql, const Args&... args) {
    auto conn = QM_TRY(pool.acquire());
    auto v = QM_TRY(query_int(conn.get(), sql, args...));
    return v.value_or(0) != 0;
}

inline std::string now_text(const core::Clock& clock) { return core::now_rfc3339(clock); }

std::expected<AnalysisJob, AnalysisWorkerError> load_job(db::Pool& pool, std::string_view job_id,
                                                         std::string_view data_space_id);

// The archived-case question of a job owned by a case file.
std::expected<bool, db::DbError> case_is_archived(db::Connection& conn, const AnalysisJob& job);

}  // namespace qm::analysis_worker::detail

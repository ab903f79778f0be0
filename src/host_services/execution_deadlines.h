// Deadlines of enforcement cases: the due dates of execution progress events
// and the deadline rows of the execution work report, with the identity of a
// report row pinned to its report version so that a completion survives a new
// version of the report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace qm::host_services {

struct ExecutionDeadlineCandidate {
    std::optional<int64_t> source_document_version;
    std::optional<int64_t> preserved_under_version;
    std::string case_file_id, case_title, due_local_date, title, source_ref;
    std::string source_kind;      // "execution_progress" or "execution_report"
    std::string deadline_origin;  // "manual", "report_progress" or "report_next_step"
};

// The deadlines of the data space's enforcement cases (or of one case) due
// today or later, by due date.
db::DbResult<std::vector<ExecutionDeadlineCandidate>> collect_execution_deadlines(
    db::V5Database& database, std::string_view data_space_id, const std::optional<std::string>& case_id,
    std::string_view today);

}  // namespace qm::host_services

namespace qm::host_services {

// Whether the candidate is still the current source of its deadline (its
// report version is the case's latest accepted one, its progress event is not
// superseded).
db::DbResult<bool> execution_deadline_is_current(db::Connection& conn, std::string_view data_space_id,
                                                 const ExecutionDeadlineCandidate& candidate);

// The completed deadlines of earlier report versions that the current version
// no longer names, kept for the lawyer to check.
db::DbResult<std::vector<ExecutionDeadlineCandidate>> collect_preserved_execution_deadlines(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view case_title,
    const std::vector<ExecutionDeadlineCandidate>& current);

// When the same deadline is stored under an older reference of an earlier
// report version, re-keys that row to the candidate's reference and returns
// the older one.
db::DbResult<std::optional<std::string>> carry_over_completed_execution_deadline(
    db::Connection& conn, std::string_view data_space_id, const ExecutionDeadlineCandidate& candidate);

}  // namespace qm::host_services

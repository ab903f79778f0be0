/*
 * Answers the four execution deadline calls with fixed successful results and uses neither the
 * database nor the arguments.
 */
#include "host_services/execution_deadlines.h"

namespace qm::host_services {

db::DbResult<std::vector<ExecutionDeadlineCandidate>> collect_execution_deadlines(db::V5Database&, std::string_view,
                                                                                  const std::optional<std::string>&,
                                                                                  std::string_view) {
    return std::vector<ExecutionDeadlineCandidate>{};
}
// The result holds a value of false, so testing the DbResult itself gives true; callers must look
// at the contained bool.
db::DbResult<bool> execution_deadline_is_current(db::Connection&, std::string_view, const ExecutionDeadlineCandidate&) {
    return false;
}
db::DbResult<std::vector<ExecutionDeadlineCandidate>> collect_preserved_execution_deadlines(
    db::Connection&, std::string_view, std::string_view, std::string_view, const std::vector<ExecutionDeadlineCandidate>&) {
    return std::vector<ExecutionDeadlineCandidate>{};
}
// An empty optional inside a successful result tells the caller that no older reference was
// re-keyed.
db::DbResult<std::optional<std::string>> carry_over_completed_execution_deadline(db::Connection&, std::string_view,
                                                                                 const ExecutionDeadlineCandidate&) {
    return std::optional<std::string>{};
}

}  // namespace qm::host_services

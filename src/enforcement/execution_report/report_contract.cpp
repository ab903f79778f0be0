/*
 * Checks a corrected report in two steps: its appendix references against the allowed set, then
 * title, body and headings through the contract shared with generated reports.
 */
#include "enforcement/execution_report/report_contract.h"

#include <unordered_set>
#include <vector>

#include "runs/workbench_messages/run_outcome.h"

namespace qm::execution_report {

std::optional<std::string> check_execution_report_correction_contract(std::string_view title, std::string_view body,
                                                                      const std::set<std::string>& allowed) {
    // The appendix runs from its heading to the end of the body. Without the heading it is empty,
    // because substr would throw on npos.
    const size_t at = body.find("来源引用附录");
    const std::string_view appendix = at == std::string_view::npos ? std::string_view() : body.substr(at);
    const std::vector<std::string> cited = workbench_messages::parse_appendix_references(appendix);
    const std::unordered_set<std::string> allowed_set(allowed.begin(), allowed.end());
    if (auto unknown = workbench_messages::unknown_appendix_references_message(cited, allowed_set)) return unknown;
    // A corrected report may cite any allowed reference: its own citations
    // stand in for the frozen ones.
    return workbench_messages::check_execution_report_contract(
        workbench_messages::ExecutionReportGenerationKind::execution_report, title, body, cited);
}

}  // namespace qm::execution_report

// The form a corrected execution work report must keep: the work report's
// title and headings, and an appendix that cites only references some run
// of this report was allowed to cite.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm::execution_report {

// Nothing when the corrected report conforms; otherwise the message. A
// reference outside the allowed set is reported alone.
std::optional<std::string> check_execution_report_correction_contract(std::string_view title, std::string_view body,
                                                                      const std::set<std::string>& allowed);

}  // namespace qm::execution_report

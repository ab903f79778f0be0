// Locating a quoted piece for an in-place edit of a saved document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::agent_tools {

struct EditRange {
    size_t start = 0;  // byte offsets into the body, half-open
    size_t end = 0;
    bool operator==(const EditRange&) const = default;
};
// Where the quoted piece lies in the body: every exact occurrence, else the
// occurrences that differ only in white space and emphasis marks (widened
// over the marks around them); then only those that the trimmed context
// texts touch directly. None when nothing is left.
std::optional<std::vector<EditRange>> locate_edit_ranges(std::string_view body, std::string_view find,
                                                         const std::optional<std::string>& context_before,
                                                         const std::optional<std::string>& context_after);

}  // namespace qm::agent_tools

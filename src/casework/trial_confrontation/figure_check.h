// The figure's own geometry check: it reads the SVG back with fixed
// patterns and names every layout rule the drawing breaks (equal columns
// and lanes, arrowheads, rounded corners, dividers, deep-red emphasis,
// quotation marks, card text placement).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qm::trial_confrontation {

// One line per failing rule, "M1 三栏等宽（…）"; empty when the drawing passes.
std::vector<std::string> check_figure(std::string_view svg);

// The readers the check applies to the SVG text.
std::vector<std::array<double, 5>> parse_rect_elements(std::string_view svg);
std::vector<std::array<double, 4>> parse_line_elements(std::string_view svg);
std::vector<std::pair<std::string, std::string>> path_element_parts(std::string_view svg);
std::vector<const std::pair<std::string, std::string>*> stroked_paths(
    const std::vector<std::pair<std::string, std::string>>& paths);
std::unordered_set<std::string> collect_capture_set(std::string_view svg);
std::string concat_captures(std::string_view svg);

}  // namespace qm::trial_confrontation

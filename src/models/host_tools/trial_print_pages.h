// The page images of a trial print as its answer to the model names them:
// a heading line, then one absolute path a line. The print writes them so,
// and a conversation read again from its session file finds them there, so
// the answer the model saw stays the only record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::host_tools {

inline constexpr int kMaxTrialPrintPages = 12;
inline constexpr std::string_view kTrialPrintPagesHeading = "逐页预览图（用 read 逐张查看）：";

// "p-1.png" … "p-12.png" (up to kMaxTrialPrintPages), no leading zero.
bool is_trial_print_page_name(std::string_view name);

// The heading and the paths, each on a line of its own after a line feed.
void append_trial_print_pages(std::string& answer, const std::vector<std::filesystem::path>& images);

// The paths after the first heading line of `answer`, up to the first line
// that is not `/…/<uuid>/p-<n>.png` (absolute, already normal); none
// without the heading.
std::vector<std::string> trial_print_pages_of(std::string_view answer);

}  // namespace qm::host_tools

namespace qm::independent_pi {
using host_tools::append_trial_print_pages;
using host_tools::is_trial_print_page_name;
using host_tools::kMaxTrialPrintPages;
using host_tools::kTrialPrintPagesHeading;
using host_tools::trial_print_pages_of;
}  // namespace qm::independent_pi

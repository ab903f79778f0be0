/*
 * Writes the page image paths of a trial print into an answer and reads them back out of such a
 * text. Writer and reader share the heading constant and the one-path-a-line layout, so a change
 * to either must still let the reader find the pages in older answers.
 */
#include "models/host_tools/trial_print_pages.h"

#include "foundation/core/ids.h"

namespace qm::host_tools {

namespace fs = std::filesystem;

bool is_trial_print_page_name(std::string_view name) {
    if (!name.starts_with("p-") || !name.ends_with(".png")) return false;
    // The 6 is "p-" and ".png" together; for "p-.png" the number is empty and refused.
    const std::string_view number = name.substr(2, name.size() - 6);
    // Two digits at most keep n below 100, and without leading zeros each page has just one name.
    if (number.empty() || number.size() > 2 || number[0] == '0') return false;
    int n = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= kMaxTrialPrintPages;
}

void append_trial_print_pages(std::string& answer, const std::vector<fs::path>& images) {
    answer += '\n';
    answer += kTrialPrintPagesHeading;
    for (const auto& image : images) answer += "\n" + image.string();
}

std::vector<std::string> trial_print_pages_of(std::string_view answer) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        at = answer.find(kTrialPrintPagesHeading, at);
        if (at == std::string_view::npos) return out;
        const std::size_t end = at + kTrialPrintPagesHeading.size();
        // The heading counts only when it fills a whole line. One quoted inside a sentence is
        // passed over and the search goes on behind it.
        if ((at == 0 || answer[at - 1] == '\n') && (end == answer.size() || answer[end] == '\n')) break;
        at = end;
    }
    at += kTrialPrintPagesHeading.size();
    // At each turn `at` stands on the line feed before the next path, so the end of the answer or
    // a failed check closes the list.
    while (at < answer.size() && answer[at] == '\n') {
        const std::size_t start = at + 1;
        const std::size_t stop = answer.find('\n', start);
        const std::string_view line = answer.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        const fs::path path{std::string(line)};
        if (!path.is_absolute() || path.lexically_normal() != path || !is_trial_print_page_name(path.filename().string()) ||
            !core::is_canonical_uuid(path.parent_path().filename().string()))
            break;
        out.push_back(std::string(line));
        if (stop == std::string_view::npos) break;
        at = stop;
    }
    return out;
}

}  // namespace qm::host_tools

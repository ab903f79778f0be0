// The log side of the "本机日志与系统信息" step: the log tail (file lines,
// then ring lines the file does not hold), key log lines, early failure
// lines before the tail window, recent crash blocks, and the assembly of
// the bundle's stderr tail from them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::diagnostics {

struct SystemLogs {
    std::vector<std::string> log_tail;
    std::vector<std::string> key_log_lines;
    std::vector<std::string> early_failure_lines;
    std::vector<std::string> recent_crashes;
};

// Reads the logs in `log_dir` and the in-memory ring `ring`.
SystemLogs read_system_logs(const std::filesystem::path& log_dir, const std::vector<std::string>& ring);

// The part after the first "] ", or the whole line.
std::string_view log_line_message_key(std::string_view line);
// Of the non-blank lines before the newest `window`, those mentioning a
// failure, the last `limit`.
std::vector<std::string> early_failure_lines_of(const std::vector<std::string>& lines, std::size_t window, std::size_t limit);
// Failure lines first, then the newest log lines, at most 1000 in all.
std::vector<std::string> merge_failure_lines_with_log_tail(const std::vector<std::string>& failures,
                                                           const std::vector<std::string>& log_tail);
// A headed block of early failure lines not already in the list, in front.
void prepend_early_failure_lines(std::vector<std::string>& list, const std::vector<std::string>& early);
// A name that points at an international model or platform.
bool names_international_model(std::string_view text);

}  // namespace qm::diagnostics

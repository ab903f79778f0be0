// Readers of the diagnostic log for feedback tickets: the recent crash
// blocks, the tail of quillmark.log, and the filters that decide which log
// lines may leave the machine. Only the file readers touch the disk; none
// of these functions fails (what cannot be read reads as nothing).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::diagnostics {

// Longest crash block handed out, in characters.
inline constexpr std::size_t kCrashBlockMaxChars = 4000;

// The last `count` blocks of logs/crash.log under the data root, oldest
// first; each cut to 4000 characters and redacted. Empty when the data root
// cannot be resolved or the file cannot be read. crash.log.1 is not read.
std::vector<std::string> read_recent_crash_blocks(std::size_t count);
// The same on a given crash log file.
std::vector<std::string> read_recent_crash_blocks_from(const std::filesystem::path& crash_log,
                                                       std::size_t count);

// The newest `count` lines of logs/quillmark.log that are not blank, oldest
// first; empty when the data root or the file cannot be read. Only the end
// of the file is read.
std::vector<std::string> read_current_log_tail(std::size_t count);
std::vector<std::string> read_current_log_tail_in(const std::filesystem::path& log_dir,
                                                  std::size_t count);

// The lines of quillmark.log.1 followed by those of quillmark.log in
// `log_dir` (a file that cannot be read is skipped; each file's text ends
// in a line break before the next begins). Invalid UTF-8 reads as U+FFFD.
std::vector<std::string> read_diagnostic_log_lines_in(const std::filesystem::path& log_dir);

// The line without a leading "[HH:MM:SS]", "[HH:MM:SS.mmm]" or
// "[YYYY-MM-DD HH:MM:SS.mmm]" stamp and its blank; the line unchanged when
// it has no such stamp with a valid time.
std::string_view strip_log_line_timestamp(std::string_view line);

// True for the 19 device-sync issue categories (exact, case-sensitive).
bool is_known_device_sync_category(std::string_view category);

// nullopt for a line that is not about device sync; otherwise the line in
// its fixed vocabulary, or "[device-sync] diagnostic=unavailable".
std::optional<std::string> normalize_device_sync_log_line(std::string_view line);

// The text to keep of a log line for a feedback ticket, or nullopt.
std::optional<std::string> select_notable_log_line(std::string_view line);

// True when the line contains "失败", "failed", "error" or "reason_code"
// (case-sensitive).
bool log_line_mentions_failure(std::string_view line);

}  // namespace qm::diagnostics

#include "app/diagnostics/system_logs.h"

#include <set>

#include "foundation/core/utf8.h"
#include "app/diagnostics/log_readers.h"

namespace qm::diagnostics {

namespace {

constexpr std::size_t kStderrTailMax = 1000;

}  // namespace

std::string_view log_line_message_key(std::string_view line) {
    const auto at = line.find("] ");
    return at == std::string_view::npos ? line : line.substr(at + 2);
}

std::vector<std::string> early_failure_lines_of(const std::vector<std::string>& lines, std::size_t window,
                                                std::size_t limit) {
    std::vector<std::string_view> kept;
    for (const auto& l : lines)
        if (!core::is_blank(l)) kept.push_back(l);
    if (kept.size() <= window) return {};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kept.size() - window; ++i)
        if (log_line_mentions_failure(kept[i])) out.emplace_back(kept[i]);
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    return out;
}

SystemLogs read_system_logs(const std::filesystem::path& log_dir, const std::vector<std::string>& ring) {
    SystemLogs out;
    out.log_tail = read_current_log_tail_in(log_dir, 1000);
    std::set<std::string, std::less<>> keys;
    for (const auto& l : out.log_tail) keys.emplace(log_line_message_key(l));
    for (const auto& l : ring)
        if (!keys.contains(log_line_message_key(l))) out.log_tail.push_back(l);

    const auto lines = read_diagnostic_log_lines_in(log_dir);
    for (const auto& l : lines)
        if (auto kept = select_notable_log_line(l)) out.key_log_lines.push_back(std::move(*kept));
    if (out.key_log_lines.size() > 200)
        out.key_log_lines.erase(out.key_log_lines.begin(), out.key_log_lines.end() - 200);
    out.early_failure_lines = early_failure_lines_of(lines, 1000, 150);
    out.recent_crashes = read_recent_crash_blocks_from(log_dir / "crash.log", 3);
    return out;
}

std::vector<std::string> merge_failure_lines_with_log_tail(const std::vector<std::string>& failures,
                                                           const std::vector<std::string>& log_tail) {
    if (failures.size() >= kStderrTailMax) return {failures.begin(), failures.begin() + kStderrTailMax};
    std::vector<std::string> out = failures;
    const std::size_t room = kStderrTailMax - failures.size();
    const std::size_t from = log_tail.size() > room ? log_tail.size() - room : 0;
    out.insert(out.end(), log_tail.begin() + static_cast<std::ptrdiff_t>(from), log_tail.end());
    return out;
}

void prepend_early_failure_lines(std::vector<std::string>& list, const std::vector<std::string>& early) {
    if (early.empty() || list.size() >= kStderrTailMax) return;
    const std::size_t room = kStderrTailMax - list.size();
    std::vector<std::string> block{"以下为尾部窗口之前的早期失败行："};
    std::set<std::string, std::less<>> keys;
    for (const auto& l : list) keys.emplace(log_line_message_key(l));
    for (const auto& l : early) {
        if (block.size() >= room) break;
        const auto key = log_line_message_key(l);
        if (keys.contains(key)) continue;
        keys.emplace(key);
        block.push_back(l);
    }
    if (block.size() > 1) list.insert(list.begin(), block.begin(), block.end());
}

bool names_international_model(std::string_view text) {
    const std::string lower = core::ascii_lower(text);
    for (std::string_view n : {"openai", "codex", "anthropic", "claude", "gemini", "gpt-", "grok"})
        if (lower.find(n) != std::string::npos) return true;
    return false;
}

}  // namespace qm::diagnostics

// The folder of derived Markdown files (`artifacts` of the data layout):
// which files are this computer's own and offered to the other computers,
// how a locator from another computer is checked, how a received file is
// written so that a crash leaves either the old or the new body and never
// none, and how a received file is found and read for display.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::collaboration {

inline constexpr std::size_t kMaxMarkdownBytes = 4'194'304;
inline constexpr std::string_view kReceivedFolder = "device-sync";

struct ScannedMarkdown {
    std::string locator;
    std::string content_sha256;
    std::string content;
};

// Every "*.md" (any letter case) regular file below `root`, outside the
// top-level received folder, at most 4 MiB; links are not followed. Sorted
// by locator in byte order. Fails on the first unreadable or non-UTF-8 file.
std::expected<std::vector<ScannedMarkdown>, std::string> scan_derived_markdown(const std::filesystem::path& root);

// The "/"-joined segments of a path relative to the root.
std::expected<std::string, std::string> derived_markdown_locator(const std::filesystem::path& relative);

// The segments of a locator received from another computer, or
// "远端 Markdown 路径无效".
std::expected<std::vector<std::string>, std::string> validate_remote_locator(std::string_view locator);

// The target lies below the root, and neither the root nor any existing
// component on the way is a symbolic link.
std::expected<void, std::string> check_derived_target(const std::filesystem::path& root,
                                                      const std::filesystem::path& target);

// Seam for tests: called after the temporary file is durable and before it
// is renamed over the target.
using BeforeCommitHook = std::function<void(const std::filesystem::path& temporary)>;
void set_before_commit_hook_for_testing(BeforeCommitHook hook);

// Creates the missing folders, writes a temporary file beside the target,
// flushes it, renames it over the target and flushes the folder.
std::expected<void, std::string> write_derived_markdown(const std::filesystem::path& target,
                                                        const std::filesystem::path& root, std::string_view content);

// A received file's locator to its path under the root.
std::expected<std::filesystem::path, std::string> resolve_received_markdown_path(const std::filesystem::path& root,
                                                                                 std::string_view locator);
std::expected<std::string, std::string> read_received_markdown(const std::filesystem::path& path);

// The last segment without a final ".md" or ".MD".
std::string markdown_title_from_locator(std::string_view locator);

}  // namespace qm::collaboration

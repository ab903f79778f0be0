// Files of a session's working folder that the page may look at: whether
// the files an answer names still exist, a text preview, and how a path is
// resolved (forgiving for paths a model wrote, exact for paths the user
// picked). Nothing outside the working folder is ever answered.
// - `independent_pi_check_artifact_paths` ({sessionId, paths}) answers
//   [{path, status}] with "available", "missing" or "unavailable";
// - `independent_pi_read_text_file` ({sessionId, path, exactPath}) answers
//   {path, content, truncated}.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::commands {
class CommandTable;
}

namespace qm::independent_pi {

inline constexpr std::size_t kArtifactCheckCap = 100;
inline constexpr std::size_t kArtifactPathBytes = 4096;
inline constexpr std::size_t kTextPreviewBytes = 524'288;

bool has_parent_component(std::string_view path);

// "available", "missing" or "unavailable" for one requested path; `root`
// is the canonical working folder, `configured` the folder as stored.
std::string check_artifact_path_status(const std::filesystem::path& root, const std::filesystem::path& configured,
                                       std::string_view path);

std::expected<std::filesystem::path, std::string> resolve_exact_path(const std::filesystem::path& cwd,
                                                                     std::string_view path);
// Quotes, "./", "~", the folder's own name in front and a bare file name
// (searched below the folder) are forgiven.
std::expected<std::filesystem::path, std::string> resolve_agent_path(const std::filesystem::path& cwd,
                                                                     std::string_view path);
std::expected<std::filesystem::path, std::string> resolve_session_path(const std::filesystem::path& cwd,
                                                                       std::string_view path, bool exact);

void register_preview_commands(commands::CommandTable& table);

}  // namespace qm::independent_pi

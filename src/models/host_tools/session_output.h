// Where a tool of a session may write a file: inside the session's
// canonical working folder, never in the program's own data folders.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::host_tools {

// The canonical form of the path; for a missing path, that of its nearest
// existing ancestor with the rest appended; unchanged when nothing resolves.
std::filesystem::path best_effort_canonical_path(const std::filesystem::path& path);

// "不能写进卷宗台的数据目录" for a path inside either variant's data root,
// as given or in canonical form.
std::expected<void, std::string> check_outside_data_directories(const std::filesystem::path& path);

// A wanted output path (relative to the working folder, or absolute) with
// one of `extensions` (lower case, without dot), inside the canonical
// working folder; the canonical existing ancestor joined with the rest.
std::expected<std::filesystem::path, std::string> resolve_session_output_path(
    std::string_view text, const std::filesystem::path& cwd, const std::vector<std::string>& extensions);

// The same refusal for the office writers, which also log it once.
std::expected<void, std::string> ensure_outside_app_data_roots(const std::filesystem::path& target);

// The office writers' target: a path (a relative one joined onto the
// working folder, as every tool reads one) with one of `extensions`,
// no "..", below the canonical working folder; the canonical nearest
// existing folder above it joined with the missing folder names and the
// file name. Nothing is created.
std::expected<std::filesystem::path, std::string> resolve_session_write_target(
    std::string_view path, const std::filesystem::path& cwd, const std::vector<std::string>& extensions);

}  // namespace qm::host_tools

namespace qm::independent_pi {
using host_tools::best_effort_canonical_path;
using host_tools::check_outside_data_directories;
using host_tools::ensure_outside_app_data_roots;
using host_tools::resolve_session_output_path;
using host_tools::resolve_session_write_target;
}  // namespace qm::independent_pi

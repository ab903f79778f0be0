// Folders that the program keeps under its own v5 data folder, reached by
// a relative path that may never leave it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qm::base {

// `v5_dir` joined with `relative`, which may hold only plain names and
// "." ("managed AppData relative path is invalid" otherwise). With `create`
// the folder is made with its parents. The result, with links resolved,
// must lie inside `v5_dir` ("managed AppData path escaped v5 root"); a
// file-system failure answers its own text.
std::expected<std::filesystem::path, std::string> resolve_managed_appdata_path(
    const std::filesystem::path& v5_dir, const std::filesystem::path& relative, bool create);

}  // namespace qm::base

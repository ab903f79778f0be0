// Whether a path lies inside another, compared piece by piece as written;
// the file system is not asked (callers compare canonical paths).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core {

// The pieces the comparison uses: split on "/", empty pieces and "." dropped.
std::vector<std::string> path_pieces(std::string_view native);
// True when `path` equals `root` or lies inside it.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qm::core

// Names and paths inside a case's shared folder `所内协同`: the one rule for
// every path relative to a project folder (whoever names it: the board, the
// agent, the collaboration tool or its server), project folder names that
// travel safely to colleagues' Windows machines, and file digests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base/coded_error.h"

namespace qm::firm_collab {

inline constexpr std::string_view kSharedFolderName = "所内协同";

// The path unchanged, or "firm_collab_invalid_path" with
// "路径「{path}」不合规：{reason}".
std::expected<std::string, base::CodedError> validate_relative_path(std::string_view path);

// (stem, extension); the extension is empty when the last "." is the first
// or the last character, or there is none.
std::pair<std::string, std::string> split_extension(std::string_view name);

std::string project_folder_name(std::string_view project_name, std::int64_t project_id);

struct FileDigest {
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
};
// Read in 256 KiB blocks; the system's error text on failure.
std::expected<FileDigest, std::string> file_sha256_and_size(const std::filesystem::path& path);

}  // namespace qm::firm_collab

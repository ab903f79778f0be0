// Opening a file of a case folder for reading. The folder is the user's, and
// by the time a material is read anything may stand under its name: a FIFO
// or a device node would hold an ordinary open until some writer appeared,
// blocking a pool thread for ever. These opens never wait, and only a
// regular file is handed out (its kind is checked on the opened file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "foundation/core/error.h"
#include "foundation/platform/files.h"

namespace qm::materials {

// The text of the error for anything that is not a regular file.
inline constexpr const char* kNotRegularFileText = "不是普通文件";

// A regular file opened for reading, or the operating system's error (with
// its code), or kNotRegularFileText. With `follow_links` false a link is
// refused.
core::IoResult<platform::UniqueFd> open_regular_file(const std::filesystem::path& path, bool follow_links);

// The same open, for a caller that treats "something else stands there"
// apart from a failed open: `not_regular_file` is set exactly when the opened
// file was not a regular one (the error then carries kNotRegularFileText).
struct RegularFileOpenError {
    core::IoError io;
    bool not_regular_file = false;
};
std::expected<platform::UniqueFd, RegularFileOpenError> open_regular_file_telling_kind(const std::filesystem::path& path,
                                                                                       bool follow_links);

// Up to `max_bytes` bytes from the start of a regular file, links followed
// unless `follow_links` is false.
core::IoResult<std::string> read_regular_file_prefix(const std::filesystem::path& path,
                                                     std::size_t max_bytes = SIZE_MAX, bool follow_links = true);

}  // namespace qm::materials

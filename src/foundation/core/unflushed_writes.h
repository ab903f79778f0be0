// Writers for a batch of files that is flushed once at its end instead of
// file by file. Each keeps the promise of its flushed twin in core/fs.h
// that no half-written file ever appears under the target's name (the
// bytes go to a hidden temporary file first), so a killed writer leaves
// only whole files; what they give up is that each file is on disk when
// the call returns. A caller that needs the batch durable flushes it with
// `flush_file_system_of` before it records the batch as done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::core {

// As `write_new_file`, without flushing the file or its folder.
IoResult<void> write_new_file_unflushed(const std::filesystem::path& target, std::string_view bytes,
                                        mode_t mode = 0600);
// As `atomic_replace_file`, without flushing the file or its folder.
IoResult<void> replace_file_unflushed(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode = 0600);
// Flushes everything written to the file system that holds `path`.
IoResult<void> flush_file_system_of(const std::filesystem::path& path);

}  // namespace qm::core

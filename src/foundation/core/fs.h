// Small file helpers with the one I/O error type. Writers that replace or
// create a file make it appear whole: the bytes go to a temporary file in
// the same folder, are flushed to disk, and only then take the final name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::core {

// Replaces (or creates) `target` with exactly `bytes`, with permission bits
// `mode` (not reduced by the umask). Readers see the old file or the new
// one, never a mix. On a failure before the rename the temporary file is
// removed and the target is left as it was. A failure to flush the folder
// after the rename is still reported, though the new content is in place.
// A symbolic link at `target` is itself replaced, not followed.
IoResult<void> atomic_replace_file(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode = 0600);

// The same replace, telling which step failed, for writers whose messages
// name it. Flushing the folder after the rename counts as the replace.
enum class AtomicWriteStep { create_temp, write_temp, sync_temp, replace };
struct AtomicWriteError {
    AtomicWriteStep step = AtomicWriteStep::create_temp;
    IoError error;
};
// `before_rename`, when set, runs once the temporary file is whole on disk
// (the seam where tests stop a writer).
std::expected<void, AtomicWriteError> atomic_replace_file_by_steps(const std::filesystem::path& target,
                                                                    std::string_view bytes, mode_t mode = 0600,
                                                                    const std::function<void()>& before_rename = {});

// Creates `target` with `bytes` and `mode`; fails with AlreadyExists when
// anything has that name, and never leaves a partial file under it.
IoResult<void> write_new_file(const std::filesystem::path& target, std::string_view bytes,
                              mode_t mode = 0600);

// The temporary names the two writers above use: ".<target name>.tmp-" and
// 16 lower-case hex digits. With `target_name`, only that target's.
bool is_atomic_write_temp_name(std::string_view name);
bool is_atomic_write_temp_name(std::string_view name, std::string_view target_name);
// Removes the temporary files a killed writer left in `folder` (only
// regular files with those names; links and folders stay), all of them or
// only those of `target_name`. Answers how many were removed. The caller
// holds whatever guards the writes into that folder, so no live writer's
// file is taken.
IoResult<std::size_t> remove_atomic_write_leftovers(const std::filesystem::path& folder,
                                                    std::string_view target_name = {});

// The mode a new plain file gets under the user's umask (0666 less its
// bits): for files the user keeps outside our data, such as exports, which
// the writers above would otherwise make owner-only.
mode_t user_file_mode();

IoResult<std::string> read_file(const std::filesystem::path& path);
// At most the first `max_bytes` bytes.
IoResult<std::string> read_file_prefix(const std::filesystem::path& path, size_t max_bytes);

// Flushes a folder, so that names created, renamed or removed in it last.
IoResult<void> fsync_dir(const std::filesystem::path& dir);

// Lower-case hex SHA-256 of a file's content, read in pieces.
IoResult<std::string> sha256_file_hex(const std::filesystem::path& path);

// Writes all of `bytes` to an open descriptor, retrying short writes.
IoResult<void> write_all_fd(int fd, std::string_view bytes);

}  // namespace qm::core

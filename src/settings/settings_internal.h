// Private to the settings module: shared helpers of its files, and the
// seams its tests use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/settings_record.h"

namespace qm::settings::detail {

// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);
std::string trimmed(std::string_view text);
bool is_blank(const OptText& text);

// Writes `bytes` to a new file "<prefix><uuid>.tmp" beside `target`
// (created exclusively, flushed to disk), then renames it over `target` and
// flushes the folder. The target is never written in place: a reader, or a
// crash at any point, finds the old file or the new one. On a failure the
// temporary file is removed.
core::IoResult<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                             std::string_view temp_prefix, mode_t mode = 0600);
// The same, but the finished file only takes a free name: AlreadyExists
// when anything has that name, and nothing is replaced.
core::IoResult<void> create_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                            std::string_view temp_prefix, mode_t mode = 0600);

// Test seam: runs after the temporary file is complete and flushed, just
// before the rename. An error returned here is handled as a failed rename.
using BeforeRenameHook = std::function<core::IoResult<void>(const std::filesystem::path& temp,
                                                            const std::filesystem::path& target)>;
void set_before_rename_hook(BeforeRenameHook hook);

}  // namespace qm::settings::detail

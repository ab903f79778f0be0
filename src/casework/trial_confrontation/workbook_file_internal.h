// Replacing an exported workbook on disk so that a crash at any point leaves
// the old file whole and no stray file beside it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::trial_confrontation {

// The bytes go to an unnamed file in the target's folder (it vanishes with
// the process), are flushed, and only then get a name: the target's when it
// is free, else a temporary name renamed over the target; the folder is
// flushed last. Where the file system has no unnamed files (or `unnamed` is
// false), a named temporary file beside the target stands in.
// `before_replace` runs once the new content is whole on disk.
std::expected<void, core::IoError> replace_workbook_file(const std::filesystem::path& target, std::string_view bytes,
                                                         mode_t mode, const std::function<void()>& before_replace = {},
                                                         bool unnamed = true);

}  // namespace qm::trial_confrontation

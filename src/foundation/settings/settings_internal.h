// Private to the settings module: shared helpers of its files, and the
// seams its tests use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/core/error.h"
#include "foundation/settings/settings_record.h"

namespace qm::settings::detail {

// True when the text is absent or holds only Unicode white space.
bool is_blank(const OptText& text);

// The settings files are written through core's atomic writers (a flushed
// temporary file that takes the final name), so that a reader, or a crash
// at any point, finds the old file or the new one. These two add the test
// seam below in front of them.
core::IoResult<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                             mode_t mode = 0600);
// The finished file only takes a free name: AlreadyExists when anything
// has that name, and nothing is replaced.
core::IoResult<void> create_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                            mode_t mode = 0600);

// A settings file whose mode was loosened (group or others may read it) is
// made owner-only again when it is ours; a failure is only logged, the
// load goes on.
void repair_loosened_mode(const std::filesystem::path& path);

// Test seam: runs before each write of a settings file. An error returned
// here is that write's failure, and the file is left as it was.
using BeforeWriteHook = std::function<core::IoResult<void>(const std::filesystem::path& target)>;
void set_before_write_hook(BeforeWriteHook hook);

}  // namespace qm::settings::detail

// The last word on "one instance per data folder": a lock file the running
// instance holds for its whole life. The session bus normally hands a
// second start over to the running one before this is reached; without a
// bus, this lock still keeps two instances off one data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qm::desktop {

enum class InstanceLock { Acquired, HeldByAnother };

// Takes `lock_path` (created 0600 when missing) for the rest of the
// process. The error says why the file could not be opened.
std::expected<InstanceLock, std::string> lock_instance(const std::filesystem::path& lock_path);

}  // namespace qm::desktop

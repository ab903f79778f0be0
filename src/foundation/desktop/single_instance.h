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

// The lock call, replaceable so tests can make it fail as a filesystem
// without working locks would (ENOLCK).
using FlockCall = int (*)(int fd, int operation);

// Takes `lock_path` (created 0600 when missing) for the rest of the
// process. Anything but "acquired" or "held by another" is an error that
// says why: a folder or a link in the lock's place, a file the user may not
// open, a filesystem that cannot lock. The caller refuses to start on it,
// since going on would let two instances share one data folder.
std::expected<InstanceLock, std::string> lock_instance(const std::filesystem::path& lock_path,
                                                       FlockCall lock_call = nullptr);

}  // namespace qm::desktop

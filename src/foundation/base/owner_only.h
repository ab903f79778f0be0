// Files and folders that only the current user may reach: owned by the
// effective uid, mode 0700 (folders) or 0600 (files), no POSIX ACL entries.
// Used for credential material and for the data folders restricted at start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "foundation/core/error.h"
#include "foundation/platform/files.h"

namespace qm::base {

inline constexpr uint32_t kOwnerOnlyDirMode = 0700;
inline constexpr uint32_t kOwnerOnlyFileMode = 0600;

// The owner-only failures; texts as the credential bridge reports them.
struct OwnerOnlyError {
    enum class Kind { Symlink, NotRegularFile, NotDirectory, UnsafeMode, OwnerMismatch, Io };
    Kind kind = Kind::Io;
    std::filesystem::path path;
    uint32_t expected = 0;  // UnsafeMode: mode; OwnerMismatch: uid
    uint32_t actual = 0;
    std::string operation;  // Io
    core::IoError io;       // Io

    std::string text() const;
};

template <typename T = void>
using OwnerOnlyResult = std::expected<T, OwnerOnlyError>;

// Checks without changing anything.
OwnerOnlyResult<> verify_owner_only_acl(const std::filesystem::path& path);
// Writes the owner-only mode and drops ACL entries, then verifies. A foreign
// owner is refused (only the owner may change the mode).
OwnerOnlyResult<> harden_owner_only_acl(const std::filesystem::path& path);
inline OwnerOnlyResult<> apply_owner_only_acl(const std::filesystem::path& path) {
    return harden_owner_only_acl(path);
}
// Check, and repair our own entry when it fails; a foreign owner is refused
// and left as it is.
OwnerOnlyResult<> ensure_owner_only_acl(const std::filesystem::path& path);

// Creates the file exclusively, owner-only, and returns it open for writing.
// A file that cannot be made owner-only is removed again.
OwnerOnlyResult<platform::UniqueFd> create_owner_only_file(const std::filesystem::path& path);
// An existing regular file, repaired in place when it is ours.
OwnerOnlyResult<> inspect_owner_only_file(const std::filesystem::path& path);
// An existing folder (repaired when ours), or a new one (parents must exist).
OwnerOnlyResult<> ensure_owner_only_directory(const std::filesystem::path& path);
// Creates this one folder owner-only; removed again when that fails.
OwnerOnlyResult<> create_owner_only_directory(const std::filesystem::path& path);
// An existing file or folder that must not be a link, repaired when ours.
OwnerOnlyResult<> inspect_acl_recovery_target(const std::filesystem::path& path);
// An existing folder restricted to the current user (unchanged when it
// already is).
OwnerOnlyResult<> restrict_dir_to_current_user(const std::filesystem::path& path);

}  // namespace qm::base

// File-system primitives of the platform layer: symbolic links along a path,
// owner-only checks and repairs on an open descriptor, and file identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/core/error.h"

namespace qm::platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// The first existing symbolic link met when walking from `path` itself up
// through every ancestor to the root (checked with lstat, so links are not
// followed). Entries that do not exist yet are skipped; nullopt when there is
// no link; any other lstat failure is returned.
core::IoResult<std::optional<std::filesystem::path>> first_symlink_on_path(
    const std::filesystem::path& path);

// The same path without trailing "/" or "/." pieces ("/" itself stays "/").
// A path that ends in a separator makes lstat and O_NOFOLLOW resolve a link
// in its last piece, so checks that must see a link as itself take this form.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

// The user id owner-only files must belong to.
uint32_t effective_uid();

enum class EntryKind { File, Directory, Symlink, Other };

// A file system entry opened without following a final symbolic link (a link
// opens as itself), so that checks and repairs act on exactly the entry that
// was inspected. Entries the process cannot read are opened as O_PATH
// handles; the operations below work on both.
class NoFollowHandle {
public:
    static core::IoResult<NoFollowHandle> open(const std::filesystem::path& path);
    // A handle on the entry behind an open descriptor (which stays the
    // caller's: it is duplicated).
    static core::IoResult<NoFollowHandle> from_fd(int fd);

    EntryKind kind() const { return kind_; }
    uint32_t owner_uid() const { return owner_uid_; }
    uint32_t mode() const { return mode_; }  // permission bits, 07777
    int fd() const { return fd_.get(); }

    // True when the entry carries POSIX ACL entries beyond the mode bits (an
    // access ACL, or for a folder a default ACL).
    core::IoResult<bool> has_acl_entries() const;
    core::IoResult<void> set_mode(uint32_t mode);
    // Removes the access ACL and, for a folder, the default ACL.
    core::IoResult<void> remove_acl_entries();
    // Reads owner, kind and mode again from the open entry.
    core::IoResult<void> refresh();

private:
    NoFollowHandle() = default;
    std::string proc_path() const;

    UniqueFd fd_;
    bool path_only_ = false;
    EntryKind kind_ = EntryKind::Other;
    uint32_t owner_uid_ = 0;
    uint32_t mode_ = 0;
};

// Identity of a file that survives renames: the filesystem id, the inode and,
// where the filesystem reports one, the inode generation (so that a reused
// inode number is not taken for the old file).
struct FileIdentity {
    std::string fsid;  // f_fsid of statfs, 16 lower-case hex digits
    uint64_t inode = 0;
    std::optional<uint32_t> generation;

    // "linux:<fsid>:<inode>", with ":<generation>" appended when known.
    std::string to_string() const;
    bool operator==(const FileIdentity&) const = default;
};

core::IoResult<FileIdentity> file_identity(int fd);
// Follows symbolic links, like stat.
core::IoResult<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace qm::platform

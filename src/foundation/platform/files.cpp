/*
 * Wraps Linux calls for inspecting and repairing file system entries through descriptors. A
 * NoFollowHandle opens an entry once, keeps its kind, owner and mode from fstat, and makes later
 * changes through that same descriptor, so replacing the name meanwhile does not redirect them.
 * The path helpers work before anything is opened, one on text alone and one with lstat.
 * file_identity stands apart from the handle and builds its value from statfs, fstat and an ioctl.
 * Failures come back as IoResult errors taken from errno.
 */
#include "foundation/platform/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qm::platform {

namespace {

constexpr const char* kAclAccess = "system.posix_acl_access";
constexpr const char* kAclDefault = "system.posix_acl_default";

// A filesystem without ACL support has no entries to find or remove.
bool no_acl_support(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Sockets, pipes and devices all end up as Other.
EntryKind kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISREG(mode)) return EntryKind::File;
    return EntryKind::Other;
}

}  // namespace

UniqueFd::~UniqueFd() { reset(); }

// Closes the descriptor held so far before taking the new one. Without the self check, reset would
// close the very descriptor being assigned.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Setting -1 makes a second reset, or the destructor after it, do nothing; otherwise it could
// close a number the process has since reused.
void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Strips one piece per round: "/a/b/./" becomes "/a/b/." and then "/a/b". "./" ends as ".", and an
// empty path stays empty.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
    std::string_view text(path.native());
    for (;;) {
        if (text.size() > 1 && text.ends_with('/')) {
            text.remove_suffix(1);
        } else if (text == "." || text.ends_with("/.")) {
            // Cutting two characters here would leave an empty text or run past the start of ".".
            if (text.size() <= 2) break;  // ".", "/." name the folder itself
            text.remove_suffix(2);
        } else {
            break;
        }
    }
    // Reached for "/." and "/./", which both stand for the root.
    if (text == "/.") text = "/";
    return std::filesystem::path(std::string(text));
}

core::IoResult<std::optional<std::filesystem::path>> first_symlink_on_path(
    const std::filesystem::path& path) {
    // Only '/' separates; empty and "." components say nothing. ".." is kept
    // as written, so that a link before it is still seen.
    const std::string& text = path.native();
    // A relative path is checked only as far as its own first component; the folders above the
    // working directory are not looked at.
    const bool absolute = !text.empty() && text.front() == '/';
    // These are views into the caller's path, valid for the length of this call.
    std::vector<std::string_view> parts;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Goes from the full path upwards: for /a/b/c it checks /a/b/c, /a/b and then /a, so the
    // deepest link is the one returned. lstat does follow a link in the middle of a prefix, but a
    // later, shorter prefix ends at that link and finds it.
    for (size_t n = parts.size(); n > 0; --n) {
        std::string prefix = absolute ? "/" : "";
        // Joining without a trailing '/' matters, as lstat would otherwise follow a link in the
        // last piece.
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) prefix += '/';
            prefix.append(parts[i]);
        }
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            const int err = errno;
            // Not there yet (or below something that is not a folder, which
            // the folder checks report by name): look further up.
            if (err == ENOENT || err == ENOTDIR) continue;
            // An entry that cannot be examined, for example for lack of search permission, must
            // not pass as "no link".
            return std::unexpected(core::IoError::from_errno(err));
        }
        if (S_ISLNK(st.st_mode)) return std::filesystem::path(std::move(prefix));
    }
    return std::nullopt;
}

uint32_t effective_uid() { return static_cast<uint32_t>(::geteuid()); }

core::IoResult<NoFollowHandle> NoFollowHandle::open(const std::filesystem::path& path) {
    NoFollowHandle h;
    // O_NONBLOCK keeps the open from waiting for a writer on a pipe, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        // A link (ELOOP under O_NOFOLLOW), an entry we may not read, or a
        // socket: open the entry itself as a path handle.
        if (err != ELOOP && err != EACCES && err != EPERM && err != ENXIO) {
            return std::unexpected(core::IoError::from_errno(err));
        }
        // With O_PATH, O_NOFOLLOW opens the link itself instead of failing, and no read permission
        // on the entry is needed.
        fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(core::IoError::last_os_error());
        h.path_only_ = true;
    }
    // Ownership is taken before refresh, so a failure there still closes the descriptor.
    h.fd_ = UniqueFd(fd);
    QM_TRY(h.refresh());
    return h;
}

core::IoResult<NoFollowHandle> NoFollowHandle::from_fd(int fd) {
    NoFollowHandle h;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(core::IoError::last_os_error());
    h.fd_ = UniqueFd(dup);
    // F_GETFL reports O_PATH for such descriptors, so a duplicate of a path handle takes the /proc
    // route in later calls.
    h.path_only_ = (::fcntl(dup, F_GETFL) & O_PATH) != 0;
    QM_TRY(h.refresh());
    return h;
}

// All three fields come from one fstat, which also accepts path handles. If it fails, the previous
// values stay.
core::IoResult<void> NoFollowHandle::refresh() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(core::IoError::last_os_error());
    kind_ = kind_of(st.st_mode);
    owner_uid_ = static_cast<uint32_t>(st.st_uid);
    // Drops the file type bits but keeps setuid, setgid and sticky along with the permissions.
    mode_ = static_cast<uint32_t>(st.st_mode & 07777);
    return {};
}

// A path handle cannot be used for fchmod or the f*xattr calls; its magic
// link in /proc names exactly the opened inode.
std::string NoFollowHandle::proc_path() const { return fmt::format("/proc/self/fd/{}", fd_.get()); }

core::IoResult<bool> NoFollowHandle::has_acl_entries() const {
    std::vector<const char*> names{kAclAccess};
    // Only folders can carry a default ACL, so other kinds are asked for the access ACL alone.
    if (kind_ == EntryKind::Directory) names.push_back(kAclDefault);
    const std::string proc = path_only_ ? proc_path() : std::string();
    for (const char* name : names) {
        // A size of 0 asks for the length of the attribute without copying it, which is enough to
        // know whether it is there.
        const ssize_t n = path_only_ ? ::getxattr(proc.c_str(), name, nullptr, 0)
                                     : ::fgetxattr(fd_.get(), name, nullptr, 0);
        if (n >= 0) {
            if (n > 0) return true;
            continue;
        }
        const int err = errno;
        // ENODATA means the attribute is not set, which counts as no entries.
        if (err == ENODATA || no_acl_support(err)) continue;
        return std::unexpected(core::IoError::from_errno(err));
    }
    return false;
}

// The umask plays no part in chmod. Reading the entry again makes mode() show what the file system
// actually stored.
core::IoResult<void> NoFollowHandle::set_mode(uint32_t mode) {
    const int rc = path_only_ ? ::chmod(proc_path().c_str(), static_cast<mode_t>(mode))
                              : ::fchmod(fd_.get(), static_cast<mode_t>(mode));
    if (rc != 0) return std::unexpected(core::IoError::last_os_error());
    return refresh();
}

// Having nothing to remove counts as success, so repeating the call is harmless. If the second
// removal fails, the first stays done and the kept fields are not refreshed.
core::IoResult<void> NoFollowHandle::remove_acl_entries() {
    std::vector<const char*> names{kAclAccess};
    if (kind_ == EntryKind::Directory) names.push_back(kAclDefault);
    const std::string proc = path_only_ ? proc_path() : std::string();
    for (const char* name : names) {
        const int rc = path_only_ ? ::removexattr(proc.c_str(), name)
                                  : ::fremovexattr(fd_.get(), name);
        if (rc == 0) continue;
        const int err = errno;
        if (err == ENODATA || no_acl_support(err)) continue;
        return std::unexpected(core::IoError::from_errno(err));
    }
    return refresh();
}

// For example linux:0000000000000801:42:7, or linux:0000000000000801:42 when no generation is
// known.
std::string FileIdentity::to_string() const {
    std::string out = fmt::format("linux:{}:{}", fsid, inode);
    if (generation) out += fmt::format(":{}", *generation);
    return out;
}

core::IoResult<FileIdentity> file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(core::IoError::last_os_error());
    struct statfs sfs {};
    if (::fstatfs(fd, &sfs) != 0) return std::unexpected(core::IoError::last_os_error());
    FileIdentity id;
    // The words are signed ints; the cast makes a negative one print as eight hex digits instead
    // of with a minus sign.
    unsigned a = static_cast<unsigned>(sfs.f_fsid.__val[0]);
    unsigned b = static_cast<unsigned>(sfs.f_fsid.__val[1]);
    if (a == 0 && b == 0) {
        // Some filesystems report no id; the device number still tells two
        // mounts apart.
        const auto dev = static_cast<uint64_t>(st.st_dev);
        // A device number of 0x801 gives a = 0 and b = 0x801, hence the fsid 0000000000000801.
        a = static_cast<unsigned>(dev >> 32);
        b = static_cast<unsigned>(dev & 0xffffffffu);
    }
    id.fsid = fmt::format("{:08x}{:08x}", a, b);
    id.inode = static_cast<uint64_t>(st.st_ino);
    // The kernel writes an int, whatever the request's declared size.
    int gen = 0;
    // Failure is accepted and leaves generation empty, since many file systems lack this request
    // and a path handle cannot take an ioctl.
    if (::ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) id.generation = static_cast<uint32_t>(gen);
    return id;
}

// There is no O_NOFOLLOW, so a link gives its target's identity. Entries that cannot be opened for
// reading, and sockets, are retried as path handles.
core::IoResult<FileIdentity> file_identity(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == ENXIO)) {
        fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(core::IoError::last_os_error());
    // Closes the descriptor on return; the identity holds plain values and does not need it any
    // longer.
    UniqueFd owned(fd);
    return file_identity(owned.get());
}

}  // namespace qm::platform

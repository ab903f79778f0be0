/*
 * Checks and repairs entries so that the current user alone has access, and creates new ones in
 * that state. The work goes through a handle that does not follow links: expected_mode_for settles
 * kind, owner and wanted mode, check_handle compares, and harden_handle writes and then checks
 * again. The path functions either open such a handle directly or first use lstat to refuse links
 * and wrong kinds under their own operation label. Failures travel as OwnerOnlyError, whose filled
 * fields depend on its kind.
 */
#include "foundation/base/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace qm::base {

using platform::EntryKind;
using platform::NoFollowHandle;
namespace fs = std::filesystem;

// Modes are printed in octal and uids in decimal from the same two fields, so 0644 reads "644" and
// uid 65534 reads "65534". The kind decides which meaning applies.
std::string OwnerOnlyError::text() const {
    const std::string p = path.string();
    switch (kind) {
        case Kind::Symlink: return "凭据桥路径包含符号链接: " + p;
        case Kind::NotRegularFile: return "凭据桥要求普通文件: " + p;
        case Kind::NotDirectory: return "凭据桥要求目录: " + p;
        case Kind::UnsafeMode:
            return fmt::format("凭据桥权限不安全: {}（expected {:o}, actual {:o}）", p, expected, actual);
        case Kind::OwnerMismatch:
            return fmt::format("凭据桥 owner 不匹配: {}（expected uid {}, actual uid {}）", p, expected,
                               actual);
        case Kind::Io: return fmt::format("凭据桥 I/O 失败（{}, {}）: {}", operation, p, io.text());
    }
    return {};
}

namespace {

OwnerOnlyError simple(OwnerOnlyError::Kind kind, const fs::path& path) {
    OwnerOnlyError e;
    e.kind = kind;
    e.path = path;
    return e;
}

OwnerOnlyError io_failure(const fs::path& path, std::string operation, core::IoError io) {
    OwnerOnlyError e;
    e.kind = OwnerOnlyError::Kind::Io;
    e.path = path;
    e.operation = std::move(operation);
    e.io = std::move(io);
    return e;
}

OwnerOnlyError unsafe_mode(const fs::path& path, uint32_t expected, uint32_t actual) {
    OwnerOnlyError e;
    e.kind = OwnerOnlyError::Kind::UnsafeMode;
    e.path = path;
    e.expected = expected;
    e.actual = actual;
    return e;
}

// Opens the entry itself, so a link yields a handle of kind Symlink here and is refused later by
// expected_mode_for, not by this open.
OwnerOnlyResult<NoFollowHandle> open_entry(const fs::path& path) {
    auto h = NoFollowHandle::open(path);
    if (!h) return std::unexpected(io_failure(path, "read owner and mode", std::move(h).error()));
    return std::move(*h);
}

// Kind and owner: what no repair can change.
OwnerOnlyResult<uint32_t> expected_mode_for(const NoFollowHandle& h, const fs::path& path) {
    switch (h.kind()) {
        case EntryKind::Symlink: return std::unexpected(simple(OwnerOnlyError::Kind::Symlink, path));
        case EntryKind::Other:
            return std::unexpected(simple(OwnerOnlyError::Kind::NotRegularFile, path));
        case EntryKind::Directory:
        case EntryKind::File: break;
    }
    // The effective uid is the one compared, so a process running as root refuses another user's
    // entry even though the kernel would let it change the mode.
    const uint32_t me = platform::effective_uid();
    if (h.owner_uid() != me) {
        OwnerOnlyError e = simple(OwnerOnlyError::Kind::OwnerMismatch, path);
        e.expected = me;
        e.actual = h.owner_uid();
        return std::unexpected(std::move(e));
    }
    return h.kind() == EntryKind::Directory ? kOwnerOnlyDirMode : kOwnerOnlyFileMode;
}

// The mode must match exactly: 0400 on a file fails just as 0644 does, though it is narrower. When
// ACL entries are the cause, the error can show the same mode as expected and actual.
OwnerOnlyResult<> check_handle(const NoFollowHandle& h, const fs::path& path) {
    const uint32_t expected = QM_TRY(expected_mode_for(h, path));
    if (h.mode() != expected) return std::unexpected(unsafe_mode(path, expected, h.mode()));
    auto acl = h.has_acl_entries();
    if (!acl) return std::unexpected(io_failure(path, "read ACL entries", std::move(acl).error()));
    // Extra entries could still admit others; the mode alone says nothing
    // about them.
    if (*acl) return std::unexpected(unsafe_mode(path, expected, h.mode()));
    return {};
}

OwnerOnlyResult<> harden_handle(NoFollowHandle& h, const fs::path& path) {
    const uint32_t expected = QM_TRY(expected_mode_for(h, path));
    // Kept from before the change, so that a failed repair reports the mode that was found.
    const uint32_t before = h.mode();
    // The mode first: it also clears the ACL mask, so leftover entries grant
    // nothing even if their removal fails.
    if (!h.set_mode(expected)) return std::unexpected(unsafe_mode(path, expected, before));
    if (!h.remove_acl_entries()) return std::unexpected(unsafe_mode(path, expected, before));
    // The repair counts as done once the same check that verify uses passes on this handle.
    return check_handle(h, path);
}

// lstat, with the I/O failure labelled as the caller's operation.
OwnerOnlyResult<struct stat> lstat_entry(const fs::path& path, const char* operation) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(io_failure(path, operation, core::IoError::last_os_error()));
    }
    return st;
}

}  // namespace

OwnerOnlyResult<> verify_owner_only_acl(const fs::path& path) {
    const NoFollowHandle h = QM_TRY(open_entry(path));
    return check_handle(h, path);
}

OwnerOnlyResult<> harden_owner_only_acl(const fs::path& path) {
    NoFollowHandle h = QM_TRY(open_entry(path));
    return harden_handle(h, path);
}

// Kind and owner are tested first, so a foreign entry is answered with its own error and no repair
// is tried. After that a failed check is dropped in favour of the repair's result: a file at 0644
// is set to 0600 and answers success.
OwnerOnlyResult<> ensure_owner_only_acl(const fs::path& path) {
    NoFollowHandle h = QM_TRY(open_entry(path));
    QM_TRY(expected_mode_for(h, path));
    if (check_handle(h, path)) return {};
    return harden_handle(h, path);
}

OwnerOnlyResult<platform::UniqueFd> create_owner_only_file(const fs::path& path) {
    // O_EXCL makes an existing name fail with EEXIST, and O_NOFOLLOW keeps a link from being
    // opened. The 0600 here is narrowed by the umask and can meet a default ACL of the folder, so
    // the exact state is set below.
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) {
        return std::unexpected(
            io_failure(path, "create owner-only file", core::IoError::last_os_error()));
    }
    platform::UniqueFd fd(raw);
    // Harden the descriptor we created, not whatever the name points at now.
    auto hardened = [&]() -> OwnerOnlyResult<> {
        auto h = NoFollowHandle::from_fd(fd.get());
        if (!h) return std::unexpected(io_failure(path, "create owner-only file", std::move(h).error()));
        return harden_handle(*h, path);
    }();
    if (!hardened) {
        // This takes the new file away again, so that a later attempt is not stopped by O_EXCL on
        // a leftover.
        fd.reset();
        ::unlink(path.c_str());
        return std::unexpected(std::move(hardened).error());
    }
    // The hardening went through the descriptor. From here the name is looked at, since it may
    // stand for something else by now.
    const struct stat st = QM_TRY(lstat_entry(path, "verify created file"));
    if (S_ISLNK(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::Symlink, path));
    if (S_ISDIR(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::NotRegularFile, path));
    QM_TRY(ensure_owner_only_acl(path));
    return fd;
}

// Links and folders are sorted out here; sockets, devices and the like pass these two tests and
// are refused by expected_mode_for with the same NotRegularFile.
OwnerOnlyResult<> inspect_owner_only_file(const fs::path& path) {
    const struct stat st = QM_TRY(lstat_entry(path, "inspect owner-only file"));
    if (S_ISLNK(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::Symlink, path));
    if (S_ISDIR(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::NotRegularFile, path));
    return ensure_owner_only_acl(path);
}

OwnerOnlyResult<> create_owner_only_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), kOwnerOnlyDirMode) != 0) {
        return std::unexpected(
            io_failure(path, "create owner-only directory", core::IoError::last_os_error()));
    }
    // mkdir applies the umask, so the exact mode is written afterwards. If that fails, rmdir takes
    // the folder back, which works only while it is empty.
    auto hardened = harden_owner_only_acl(path);
    if (!hardened) {
        ::rmdir(path.c_str());
        return hardened;
    }
    return {};
}

OwnerOnlyResult<> ensure_owner_only_directory(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::Symlink, path));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::NotDirectory, path));
        return ensure_owner_only_acl(path);
    }
    // errno still belongs to the lstat above, so no call may be put in between. Only a missing
    // entry leads to creation; a denied lookup, for example, is reported.
    if (errno != ENOENT) {
        return std::unexpected(io_failure(path, "inspect directory", core::IoError::last_os_error()));
    }
    QM_TRY(create_owner_only_directory(path));
    const struct stat created = QM_TRY(lstat_entry(path, "verify created directory"));
    if (S_ISLNK(created.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::Symlink, path));
    return ensure_owner_only_acl(path);
}

OwnerOnlyResult<> inspect_acl_recovery_target(const fs::path& path) {
    const struct stat st = QM_TRY(lstat_entry(path, "inspect ACL recovery target"));
    if (S_ISLNK(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::Symlink, path));
    return ensure_owner_only_acl(path);
}

// Unlike ensure_owner_only_directory this does not create: a missing folder is an Io failure,
// labelled as in inspect_acl_recovery_target.
OwnerOnlyResult<> restrict_dir_to_current_user(const fs::path& path) {
    const struct stat st = QM_TRY(lstat_entry(path, "inspect ACL recovery target"));
    if (S_ISLNK(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::Symlink, path));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(simple(OwnerOnlyError::Kind::NotDirectory, path));
    return ensure_owner_only_acl(path);
}

}  // namespace qm::base

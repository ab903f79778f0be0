/*
 * Ties a path to the file behind it: its canonical path, an identity made of file system id, inode
 * and generation, and a content hash that is returned only if the file held still.
 * resolve_with_stat opens the path once and takes everything from that descriptor; the functions
 * that resolve or snapshot a path build on it. hash_file_stable compares the open file and the
 * path before and after reading and starts again when they differ, and
 * verify_source_content_identity checks its result against recorded values. File system ids are
 * shared between threads in a cache behind g_fsid_mu. The functions at the end are separate and
 * recognize folders on pseudo file systems.
 */
#include "case/materials/file_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "case/materials/file_digest.h"
#include "foundation/core/time.h"
#include "foundation/platform/files.h"

namespace qm::materials {
namespace fs = std::filesystem;
namespace {

std::string os_text(int err) { return core::IoError::from_errno(err).text(); }

// ENOTDIR counts as missing because a parent in the path is no directory, so nothing can exist
// below it. A code not listed here becomes a read failure.
StableHashFailureKind kind_of_errno(int err) {
    if (err == ENOENT || err == ENOTDIR) return StableHashFailureKind::Missing;
    if (err == EACCES || err == EPERM) return StableHashFailureKind::PermissionDenied;
    return StableHashFailureKind::ReadFailed;
}

// Modification time as decimal nanoseconds since 1970, so 1 s and 5 ns give "1000000005". Earlier
// times have no value, because the number is unsigned.
std::optional<std::string> mtime_text(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // The product is formed in 128 bits, since seconds times 10^9 can exceed a signed 64-bit
    // value.
    const __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return fmt::format("{}", static_cast<uint64_t>(ns));
}

// Opens the file for reading (O_NONBLOCK so that a FIFO never blocks), or as
// an O_PATH handle when it may not be read: the identity needs no read right.
int open_for_identity(const char* path, bool& path_only) {
    path_only = false;
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // ENXIO is what opening a socket file gives. An O_PATH handle does not open the content, so it
    // works for these cases too.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == ENXIO)) {
        fd = ::open(path, O_PATH | O_CLOEXEC);
        path_only = fd >= 0;
    }
    return fd;
}

// The kernel's link for an open descriptor shows the file's path with symbolic links already
// resolved, so no second lookup of the original path is needed.
std::optional<fs::path> fd_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link, buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts long targets without saying so. A completely filled buffer may hold a cut
        // path, so it is doubled and read again; only a shorter result is known to be whole.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // A deleted file is shown with a suffix; it has no canonical path.
    if (buf.ends_with(" (deleted)")) return std::nullopt;
    return fs::path(buf);
}

// The filesystem id of a mounted device does not change while it stays
// mounted, and statfs is costly on some filesystems (it sums per-CPU
// counters), so it is read once per device.
std::mutex g_fsid_mu;
// Callers must hold g_fsid_mu. The map is allocated once and never destroyed, so threads still
// running at process exit can use it.
std::unordered_map<dev_t, std::string>& fsid_cache() {
    static auto* m = new std::unordered_map<dev_t, std::string>();
    return *m;
}

std::expected<std::string, int> fsid_of(int fd, const struct stat& st) {
    {
        std::lock_guard lock(g_fsid_mu);
        auto& m = fsid_cache();
        if (auto it = m.find(st.st_dev); it != m.end()) return it->second;
    }
    // Runs without the lock, so a slow file system does not hold up lookups for other devices. Two
    // threads may both get here for one device; emplace then keeps the entry stored first.
    platform::FileIdentity id = QM_TRY_MAP(platform::file_identity(fd), [](const core::IoError& e) { return e.os_code; });
    std::lock_guard lock(g_fsid_mu);
    fsid_cache().emplace(st.st_dev, id.fsid);
    return id.fsid;
}

// "linux:<fsid>:<inode>[:<generation>]", as platform::FileIdentity writes it.
std::expected<std::string, int> identity_of(int fd, const struct stat& st) {
    std::string fsid = QM_TRY(fsid_of(fd, st));
    platform::FileIdentity id;
    id.fsid = std::move(fsid);
    id.inode = static_cast<uint64_t>(st.st_ino);
    int gen = 0;
    // Where the file system does not support this call, the generation stays unset and the
    // identity has no third part.
    if (::ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) id.generation = static_cast<uint32_t>(gen);
    return id.to_string();
}

}  // namespace

// The path in the message is the caller's until the canonical path is known, and the canonical one
// for later failures.
std::string SourceFileIdentityError::text() const {
    switch (kind) {
        case Kind::CanonicalizeFailed: return "无法确认来源路径 " + path + ": " + error;
        case Kind::MetadataFailed: return "无法读取来源路径 " + path + ": " + error;
        case Kind::NotDirectory: return "来源根必须是目录: " + path;
        case Kind::MissingStableId: return "文件系统未提供稳定的文件系统 ID 与 inode";
        case Kind::OpenFailed: return "无法打开来源路径 " + path + ": " + error;
        case Kind::IdentityReadFailed: return "无法读取来源文件身份 " + path + ": " + error;
    }
    return {};
}

std::string_view StableHashFailure::code() const {
    switch (kind) {
        case StableHashFailureKind::Missing: return "source_missing";
        case StableHashFailureKind::PermissionDenied: return "source_permission_denied";
        case StableHashFailureKind::ReadFailed: return "source_read_failed";
        case StableHashFailureKind::Unstable: return "source_unstable";
    }
    return {};
}

// Gives the words of code() without their "source_" prefix, so a new failure kind needs an entry
// in both.
std::string_view StableHashFailure::access_state() const {
    switch (kind) {
        case StableHashFailureKind::Missing: return "missing";
        case StableHashFailureKind::PermissionDenied: return "permission_denied";
        case StableHashFailureKind::ReadFailed: return "read_failed";
        case StableHashFailureKind::Unstable: return "unstable";
    }
    return {};
}

// Resolves by path without opening the file, so it needs no read right on it. With a null buffer
// realpath allocates the result, which is why it is freed here.
std::optional<fs::path> canonical_path_of(const fs::path& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return std::nullopt;
    fs::path out(r);
    std::free(r);
    return out;
}

namespace {

using Err = SourceFileIdentityError;

// One open of the path gives the canonical path (through the descriptor),
// the metadata and the identity, all of the same file.
struct ResolvedWithStat {
    ResolvedIdentity resolved;
    // Kept beside the identity so that a snapshot can take size and time from the same fstat.
    struct stat st {};
};

std::expected<ResolvedWithStat, Err> resolve_with_stat(const fs::path& path) {
    bool path_only = false;
    platform::UniqueFd fd(open_for_identity(path.c_str(), path_only));
    if (!fd.valid()) {
        // Saved at once, because building the strings for the error may change errno.
        const int err = errno;
        return std::unexpected(Err{Err::Kind::CanonicalizeFailed, path.string(), os_text(err), err});
    }
    auto canon = fd_path(fd.get());
    // A file deleted after the open has no path any more; ENOENT makes snapshot_file_identity
    // report it as missing.
    if (!canon) return std::unexpected(Err{Err::Kind::CanonicalizeFailed, path.string(), os_text(ENOENT), ENOENT});
    ResolvedWithStat out;
    if (::fstat(fd.get(), &out.st) != 0) {
        const int err = errno;
        return std::unexpected(Err{Err::Kind::MetadataFailed, canon->string(), os_text(err), err});
    }
    // Inode 0 is taken to mean that the file system gives no usable number, and an identity
    // without one could not tell files apart.
    if (out.st.st_ino == 0) return std::unexpected(Err{Err::Kind::MissingStableId, canon->string(), {}, 0});
    auto id = identity_of(fd.get(), out.st);
    if (!id) return std::unexpected(Err{Err::Kind::IdentityReadFailed, canon->string(), os_text(id.error()), id.error()});
    out.resolved = ResolvedIdentity{std::move(*canon), std::move(*id)};
    return out;
}

}  // namespace

std::expected<ResolvedIdentity, SourceFileIdentityError> resolve_file_identity(const fs::path& path) {
    auto r = QM_TRY(resolve_with_stat(path));
    return std::move(r.resolved);
}

std::expected<ResolvedIdentity, SourceFileIdentityError> resolve_directory_identity(const fs::path& path) {
    auto r = QM_TRY(resolve_file_identity(path));
    struct stat st {};
    // The first step returns only path and identity, so the type needs its own lookup. The
    // canonical path has no links left in it; if a link has appeared there since, lstat sees the
    // link itself and the result is NotDirectory.
    if (::lstat(r.canonical_path.c_str(), &st) != 0) {
        const int err = errno;
        return std::unexpected(Err{Err::Kind::MetadataFailed, r.canonical_path.string(), os_text(err), err});
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Err{Err::Kind::NotDirectory, r.canonical_path.string(), {}, 0});
    return r;
}

std::expected<SourceFolderIdentity, SourceFileIdentityError> file_identity_and_path(const fs::path& path) {
    auto r = QM_TRY(resolve_directory_identity(path));
    // Keeps the path as the caller gave it next to the canonical one.
    return SourceFolderIdentity{std::move(r), path};
}

std::expected<FileIdentitySnapshot, StableHashFailureKind> snapshot_file_identity(const fs::path& path) {
    auto r = resolve_with_stat(path);
    if (!r) {
        // A missing stable id comes without an OS code, so there is nothing for kind_of_errno to
        // translate.
        if (r.error().kind == Err::Kind::NotDirectory || r.error().kind == Err::Kind::MissingStableId ||
            r.error().os_code == 0)
            return std::unexpected(StableHashFailureKind::ReadFailed);
        return std::unexpected(kind_of_errno(r.error().os_code));
    }
    return FileIdentitySnapshot{std::move(r->resolved.canonical_path), std::move(r->resolved.file_identity),
                                mtime_text(r->st), static_cast<uint64_t>(r->st.st_size)};
}

// Takes no path and returns none: the descriptor stays open and remains the caller's.
// hash_file_stable calls it before and after reading.
std::expected<OpenFileSnapshot, StableHashFailureKind> snapshot_open_file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(kind_of_errno(errno));
    if (st.st_ino == 0) return std::unexpected(StableHashFailureKind::ReadFailed);
    auto id = identity_of(fd, st);
    if (!id) return std::unexpected(id.error() ? kind_of_errno(id.error()) : StableHashFailureKind::ReadFailed);
    return OpenFileSnapshot{std::move(*id), mtime_text(st), static_cast<uint64_t>(st.st_size)};
}


namespace {

// What the path snapshots compare. While the file is held open its inode
// cannot be freed and handed to another file, so the same device and inode
// at the path (with the same size and time) is the same file, generation
// included; a plain stat of the path is then enough for the snapshots taken
// with the file open.
struct PathFacts {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    // Empty for times before 1970. Two empty values compare equal, so for such files device, inode
    // and size decide.
    std::optional<std::string> modified_at;
    bool operator==(const PathFacts&) const = default;
};

PathFacts facts_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), mtime_text(st)};
}

}  // namespace

std::string_view source_file_error_message(StableHashFailureKind kind) {
    switch (kind) {
        case StableHashFailureKind::Missing: return "来源文件不存在";
        case StableHashFailureKind::PermissionDenied: return "来源文件权限不足";
        case StableHashFailureKind::ReadFailed: return "来源文件读取失败";
        case StableHashFailureKind::Unstable: return "来源文件在 hash 期间持续变化，已丢弃不稳定结果";
    }
    // A value outside the cases above is worded like a read failure.
    return "来源文件读取失败";
}

// Returns a hash only if path and open file showed the same facts before and after reading. A
// change in between abandons the attempt and the path is opened again, up to the given number of
// attempts. Failures to open, stat or read end the call at once, except that a path which vanished
// during reading may be tried again.
std::expected<StableFileHash, StableHashFailure> hash_file_stable(const fs::path& path, uint8_t attempts,
                                                                  HashProbe* probe) {
    // Zero attempts still means one.
    const uint8_t limit = attempts == 0 ? 1 : attempts;
    // Failures that end the call at once carry 0 as their second value; an unstable result carries
    // the number of attempts.
    auto fail = [](StableHashFailureKind k) { return std::unexpected(StableHashFailure{k, 0}); };
    // One read buffer per thread, not per call: hashing many small files
    // should not pay for clearing 64 KiB each time.
    thread_local std::unique_ptr<char[]> buffer(new char[65536]);
    // The counter cannot wrap: at the highest limit, 255, the check at the end returns before the
    // increment.
    for (uint8_t n = 1;; ++n) {
        // Snapshot A and the open are one step: the file read is the file
        // whose identity was taken.
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd.valid()) return fail(kind_of_errno(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(kind_of_errno(errno));
        // A file already deleted under its name has no links left.
        if (st.st_ino == 0) return fail(StableHashFailureKind::ReadFailed);
        if (st.st_nlink == 0) return fail(StableHashFailureKind::Missing);
        // Only regular files have content to hash; a FIFO or a device node
        // would never end or never be the same twice.
        if (!S_ISREG(st.st_mode)) return fail(StableHashFailureKind::ReadFailed);
        // Taken from the descriptor and used as the reference for every later comparison in this
        // attempt.
        const PathFacts a = facts_of(st);
        // Snapshot B of the path, then C of the open file.
        if (::stat(path.c_str(), &st) != 0) return fail(kind_of_errno(errno));
        const PathFacts b = facts_of(st);
        auto c = snapshot_open_file_identity(fd.get());
        if (!c) return fail(c.error());
        // A difference here means the path already leads to another file, or the file changed
        // since it was opened. Reading would be wasted, so the attempt ends before it.
        bool abandoned = !(b == a) || c->byte_size != a.size || c->modified_at != a.modified_at;
        if (!abandoned) {
            if (probe) probe->before_read(path, n);
            // Created after before_read and finished before after_read, so a probe that computes a
            // digest on this same thread does not disturb the thread's shared context.
            detail::FileDigest hasher;
            for (;;) {
                const ssize_t got = ::read(fd.get(), buffer.get(), 65536);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return fail(kind_of_errno(errno));
                }
                if (got == 0) break;
                hasher.update(buffer.get(), static_cast<size_t>(got));
            }
            std::string digest = hasher.finish_hex();
            if (probe) probe->after_read(path, n);
            // Second look at the open file: a write during the read normally shows in its size or
            // time.
            auto d = snapshot_open_file_identity(fd.get());
            if (!d) return fail(d.error());
            if (::stat(path.c_str(), &st) != 0) {
                const auto kind = kind_of_errno(errno);
                // The path may be gone for a moment while a program deletes the file and writes it
                // anew, so this gets another attempt. On the last attempt it is reported as
                // missing, not as unstable.
                if (kind != StableHashFailureKind::Missing || n >= limit) return fail(kind);
                abandoned = true;
            } else {
                PathFacts e = facts_of(st);
                // The path must still lead to the file that was read, and that file must have kept
                // its size, time and identity. If 10 bytes were appended during the read, the
                // sizes differ from the first snapshot and the digest is dropped.
                if (e == a && d->byte_size == a.size && d->file_identity == c->file_identity &&
                    d->modified_at == c->modified_at)
                    return StableFileHash{std::move(digest), std::move(c->file_identity), detail::now_rfc3339_utc(),
                                          std::move(e.modified_at), e.size, n};
                abandoned = true;
            }
        }
        // Closes the old file before the probe runs and the next attempt starts. The next open
        // then picks up whatever file stands at the path by that time.
        fd.reset();
        if (probe) probe->after_abandoned(path, n);
        // With a limit of 3, the third abandoned attempt returns Unstable with 3.
        if (n >= limit) return std::unexpected(StableHashFailure{StableHashFailureKind::Unstable, limit});
    }
}

// Confirms that the file at the path still has the recorded identity, hash and size. Any failure
// to hash gives the same message, whatever its kind; a mismatch gives a different one.
std::expected<VerifiedSource, std::string> verify_source_content_identity(const fs::path& path,
                                                                          std::string_view file_identity,
                                                                          std::string_view source_sha256,
                                                                          int64_t byte_size) {
    auto h = hash_file_stable(path, 2);
    if (!h) return std::unexpected(std::string("当前材料原件不可读或正在变化，请重新添加后再试"));
    if (h->file_identity != file_identity || h->source_sha256 != source_sha256 ||
        h->byte_size > static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(h->byte_size) != byte_size)
        return std::unexpected(std::string("当前材料原件内容身份已变化，请重新添加后再试"));
    return VerifiedSource{path, std::move(h->source_sha256)};
}

// The type of the mount that holds device `dev`, from this process's mount
// table; empty when it is not found.
static std::string mount_type_of(dev_t dev) {
    std::ifstream in("/proc/self/mountinfo");
    // The mount table writes devices as major:minor in decimal, for example "0:21".
    const std::string wanted = fmt::format("{}:{}", major(dev), minor(dev));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device;
        if (!(fields >> id >> parent >> device) || device != wanted) continue;
        // The number of optional fields before the dash varies, so the type is found by the
        // separator and not by counting. In "22 27 0:21 / /proc rw - proc proc rw" the device is
        // the third field and the type is the word after the dash.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return {};
}

// Looks up the magic number first and the type name second, so an empty type name asks about the
// number alone. An empty result means that neither is on the lists: tmpfs's magic with "devtmpfs"
// gives "devtmpfs", the same magic with "tmpfs" gives nothing.
std::optional<std::string> pseudo_file_system_name(long magic, std::string_view type_name) {
    struct Known {
        long magic;
        std::string_view name;
    };
    static constexpr Known known[] = {
        {0x9fa0, "proc"},           {0x62656572, "sysfs"},      {0x64626720, "debugfs"},
        {0x74726163, "tracefs"},    {0x73636673, "securityfs"}, {0x27e0eb, "cgroup"},
        {0x63677270, "cgroup2"},    {0x6165676c, "pstore"},     {0xcafe4a11, "bpf"},
        {0x62656570, "configfs"},   {0x1cd1, "devpts"},         {0x19800202, "mqueue"},
        {0x65735543, "fusectl"},    {0xf97cff8c, "selinuxfs"},  {0x42494e4d, "binfmt_misc"},
        {0xde5e81e4, "efivarfs"},   {0x6e736673, "nsfs"},       {0x50495045, "pipefs"},
        {0x534f434b, "sockfs"},     {0x67596969, "rpc_pipefs"},
    };
    for (const auto& k : known)
        if (k.magic == magic) return std::string(k.name);
    // devtmpfs reports tmpfs's magic; an ordinary tmpfs (/tmp) stays importable.
    if (type_name == "devtmpfs") return std::string(type_name);
    for (std::string_view pseudo : {"proc", "sysfs", "debugfs", "tracefs", "securityfs", "cgroup", "cgroup2",
                                    "pstore", "bpf", "configfs", "devpts", "mqueue", "fusectl", "selinuxfs",
                                    "binfmt_misc", "efivarfs", "rpc_pipefs"})
        if (type_name == pseudo) return std::string(type_name);
    return std::nullopt;
}

std::optional<std::string> pseudo_file_system_at(int folder_fd) {
    struct statfs info {};
    // A failed query gives the same empty answer as an ordinary file system, so callers cannot
    // tell the two apart.
    if (::fstatfs(folder_fd, &info) != 0) return std::nullopt;
    const long magic = static_cast<long>(info.f_type);
    // Tried without a type name first, which spares most folders the reading of the mount table.
    if (auto name = pseudo_file_system_name(magic, {})) return name;
    // Only tmpfs's magic needs the mount table (devtmpfs shares it); every
    // other pseudo file system is known by its magic.
    constexpr long kTmpfsMagic = 0x01021994;
    if (magic != kTmpfsMagic) return std::nullopt;
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0) return std::nullopt;
    // The device number leads to the mount entry, whose type separates devtmpfs from an ordinary
    // tmpfs.
    return pseudo_file_system_name(magic, mount_type_of(st.st_dev));
}

std::optional<std::string> pseudo_file_system_of(const std::filesystem::path& folder) {
    // O_DIRECTORY makes the open fail for anything but a folder, and the result is then empty.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The callee leaves the descriptor open, so it is closed here, after the name has been copied
    // into its own string.
    auto name = pseudo_file_system_at(fd);
    ::close(fd);
    return name;
}

}  // namespace qm::materials

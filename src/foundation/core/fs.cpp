/*
 * Turns POSIX file calls into IoResult values and gives a written file its final name only once
 * its content is complete. The writers meet in write_temp_beside_by_steps, then part: a replace
 * uses rename(), a creation uses link(), which refuses a taken name. The flushing variants sync
 * the temporary file before that step and the folder after it; the unflushed ones skip both, and
 * flush_file_system_of can settle a batch of them later. The leftover sweep tests names with the
 * constants and stem function that build them, so both sides must change together.
 */
#include "foundation/core/fs.h"
#include "foundation/core/unflushed_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;

// Owns a descriptor; closing errors on the write path are checked
// explicitly with close_checked().
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and by then the number could belong to a file
    // opened by another thread.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives up fd_ before closing, so the destructor does not close the number again. Needs an
    // open descriptor; afterwards ok() is false.
    IoResult<void> close_checked() {
        const int fd = fd_;
        fd_ = -1;
        // On Linux the descriptor is gone even when close fails; do not retry.
        if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
        return {};
    }

private:
    int fd_;
};

// A bare name such as "settings.json" has an empty parent path, which open() would reject, so it
// becomes ".". Temporary files go into this folder because rename() and link() cannot cross
// filesystems.
fs::path folder_of(const fs::path& target) {
    fs::path dir = target.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// A fresh name beside the target, hidden, so that a leftover after a crash
// is recognisable and not taken for the target itself: "." + the target's
// name + ".tmp-" + 16 lower-case hex digits; the leftover sweep recognises
// exactly this form. The name is cut at 200 bytes so that a long target name
// still leaves room for the suffix within the 255-byte limit of a name.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempRandomBytes = 8;
constexpr std::size_t kTempHexDigits = 2 * kTempRandomBytes;
// The longest temporary name is thus 1 + 200 + 5 + 16 = 222 bytes.
constexpr std::size_t kTempNameCut = 200;

std::string temp_stem_for(std::string_view target_name) {
    return "." + std::string(cut_at_char_boundary(target_name, kTempNameCut));
}

fs::path temp_name_for(const fs::path& target) {
    return folder_of(target) /
           (temp_stem_for(target.filename().string()) + std::string(kTempMark) + hex_encode(random_bytes(kTempRandomBytes)));
}

// Creates a temporary file beside `target` holding `bytes`, flushed to disk
// unless `flush` is false.
std::expected<fs::path, AtomicWriteError> write_temp_beside_by_steps(const fs::path& target, std::string_view bytes,
                                                                      mode_t mode, bool flush = true) {
    using Step = AtomicWriteStep;
    // A path such as "dir/" has no last component to name a file after, so it fails before
    // anything is created.
    if (target.filename().empty()) {
        return std::unexpected(AtomicWriteError{Step::create_temp, IoError::from_errno(EISDIR)});
    }
    for (int attempt = 0;; ++attempt) {
        const fs::path tmp = temp_name_for(target);
        // O_EXCL makes open() fail on a taken name, even a symbolic link, so nothing existing is
        // written into. The mask drops file type bits, so a whole st_mode may be passed as mode.
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
        if (!fd.ok()) {
            // A collision draws a new random name, nine tries in all (attempts 0 to 8); other
            // errors return at once.
            if (errno == EEXIST && attempt < 8) continue;
            return std::unexpected(AtomicWriteError{Step::create_temp, IoError::last_os_error()});
        }
        // The caller builds `e` from errno before this body runs, so unlink() cannot overwrite the
        // error being reported.
        auto fail = [&](Step step, IoError e) -> std::expected<fs::path, AtomicWriteError> {
            ::unlink(tmp.c_str());
            return std::unexpected(AtomicWriteError{step, std::move(e)});
        };
        // The umask may have taken bits away; the caller's mode is the one meant.
        if (::fchmod(fd.get(), mode & 07777) != 0) return fail(Step::create_temp, IoError::last_os_error());
        if (auto w = write_all_fd(fd.get(), bytes); !w) return fail(Step::write_temp, std::move(w).error());
        // Must come before the caller's rename: after a crash the final name could otherwise
        // belong to a file whose data never reached the disk.
        if (flush && ::fsync(fd.get()) != 0) return fail(Step::sync_temp, IoError::last_os_error());
        // Some filesystems report a delayed write error only at close, so this is checked even
        // when `flush` is false.
        if (auto c = fd.close_checked(); !c) return fail(Step::sync_temp, std::move(c).error());
        return tmp;
    }
}

IoResult<fs::path> write_temp_beside(const fs::path& target, std::string_view bytes, mode_t mode, bool flush = true) {
    auto tmp = write_temp_beside_by_steps(target, bytes, mode, flush);
    if (!tmp) return std::unexpected(std::move(tmp).error().error);
    return std::move(*tmp);
}

// Reads until the end of the file or `max_bytes`, whichever comes first. With a limit of 0 the
// path is still opened, so a missing file is still an error.
IoResult<std::string> read_up_to(const fs::path& path, size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(IoError::last_os_error());
    std::string out;
    struct stat st {};
    // The size is only a hint for reserve(): files under /proc report 0 yet have content, and a
    // file can grow while it is read.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes));
    }
    char buf[64 * 1024];
    while (out.size() < max_bytes) {
        const size_t want = std::min(sizeof buf, max_bytes - out.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

IoResult<void> write_all_fd(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        // A zero result makes no progress, so going on could loop for ever.
        if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

IoResult<void> fsync_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(IoError::last_os_error());
    if (::fsync(fd.get()) != 0) {
        // Some filesystems cannot flush a folder; that is no failure of ours.
        if (errno != EINVAL && errno != EROFS) return std::unexpected(IoError::last_os_error());
    }
    return {};
}

std::expected<void, AtomicWriteError> atomic_replace_file_by_steps(const fs::path& target, std::string_view bytes,
                                                                    mode_t mode,
                                                                    const std::function<void()>& before_rename) {
    const fs::path tmp = QM_TRY(write_temp_beside_by_steps(target, bytes, mode));
    // If the hook throws or ends the process, the target is untouched and the temporary file stays
    // for remove_atomic_write_leftovers.
    if (before_rename) before_rename();
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(AtomicWriteError{AtomicWriteStep::replace, IoError::from_errno(err)});
    }
    // The rename has already happened, so there is no temporary file to remove and no way back to
    // the old content.
    if (auto synced = fsync_dir(folder_of(target)); !synced) {
        return std::unexpected(AtomicWriteError{AtomicWriteStep::replace, std::move(synced).error()});
    }
    return {};
}

IoResult<void> atomic_replace_file(const fs::path& target, std::string_view bytes, mode_t mode) {
    auto replaced = atomic_replace_file_by_steps(target, bytes, mode);
    if (!replaced) return std::unexpected(std::move(replaced).error().error);
    return {};
}

namespace {

// The new file whole under its name or not there at all; flushed with its
// folder when `flush` is true.
IoResult<void> link_new_file(const fs::path& target, std::string_view bytes, mode_t mode, bool flush) {
    const fs::path tmp = QM_TRY(write_temp_beside(target, bytes, mode, flush));
    // link() gives the finished file its name only if the name is free, so
    // an existing file is never replaced and no half-written file appears.
    int rc = ::link(tmp.c_str(), target.c_str());
    // EPERM is what Linux link() gives on a filesystem without hard links. EEXIST is not in the
    // list, so a taken name goes straight to the error return; RENAME_NOREPLACE keeps that refusal
    // in the fallback.
    if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) {
        // Filesystems without hard links: the same promise by rename.
        rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    }
    // Means something only when rc is not 0; saved here because the unlink below may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());  // after link: drops the extra name; after rename: already gone
    if (rc != 0) return std::unexpected(IoError::from_errno(err));
    if (!flush) return {};
    // Runs after the unlink, so one flush covers both the new name and the removal of the
    // temporary one. If it fails, an error is returned although the target exists.
    return fsync_dir(folder_of(target));
}

}  // namespace

IoResult<void> write_new_file(const fs::path& target, std::string_view bytes, mode_t mode) {
    return link_new_file(target, bytes, mode, true);
}

IoResult<void> write_new_file_unflushed(const fs::path& target, std::string_view bytes, mode_t mode) {
    return link_new_file(target, bytes, mode, false);
}

// Running processes see the old content or the new one whole, but a crash before a later flush may
// lose the new content.
IoResult<void> replace_file_unflushed(const fs::path& target, std::string_view bytes, mode_t mode) {
    const fs::path tmp = QM_TRY(write_temp_beside(target, bytes, mode, false));
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(IoError::from_errno(err));
    }
    return {};
}

// syncfs() writes out the whole filesystem holding `path`, so one call can cover a batch of
// unflushed writes. The path must exist and be readable.
IoResult<void> flush_file_system_of(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(IoError::last_os_error());
    if (::syncfs(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

mode_t user_file_mode() {
    // Read, not set: umask() itself would change it for every thread.
    mode_t mask = 022;
    if (auto status = read_file_prefix("/proc/self/status", 64 * 1024)) {
        // The leading newline ties the match to the start of a line; 7 is the length of
        // "\nUmask:", and strtoul skips the blank after it. A mask of 0027 gives 0666 & ~0027 =
        // 0640. If the file or the line is missing, 022 stands and the result is 0644.
        const auto at = status->find("\nUmask:");
        if (at != std::string::npos) {
            mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8)) & 0777;
        }
    }
    return 0666 & ~mask;
}

bool is_atomic_write_temp_name(std::string_view name) {
    // The shortest valid name has a dot, one stem byte, the 5-byte mark and 16 digits: 23 bytes.
    // This test comes first because the subtractions below would wrap round on a shorter name.
    if (name.size() < 1 + 1 + kTempMark.size() + kTempHexDigits || name.front() != '.') return false;
    const std::string_view suffix = name.substr(name.size() - kTempHexDigits);
    for (char c : suffix) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return name.substr(name.size() - kTempHexDigits - kTempMark.size(), kTempMark.size()) == kTempMark;
}

bool is_atomic_write_temp_name(std::string_view name, std::string_view target_name) {
    if (!is_atomic_write_temp_name(name)) return false;
    const std::string stem = temp_stem_for(target_name);
    // The length must match too: for target "a" the stem ".a" also begins ".ab.tmp-...", which is
    // one byte longer and belongs to "ab".
    return name.size() == stem.size() + kTempMark.size() + kTempHexDigits && name.starts_with(stem);
}

IoResult<std::size_t> remove_atomic_write_leftovers(const fs::path& folder, std::string_view target_name) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
        return std::unexpected(IoError::from_errno(ec.value()));
    }
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
        const std::string name = it->path().filename().string();
        const bool ours = target_name.empty() ? is_atomic_write_temp_name(name)
                                              : is_atomic_write_temp_name(name, target_name);
        if (!ours) continue;
        struct stat st {};
        // lstat() looks at the entry itself, so a link to a regular file is not taken for one. An
        // entry that has vanished is skipped.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            return std::unexpected(IoError::last_os_error());
        }
    }
    // The files are already gone, so a failed flush does not change the answer.
    if (removed > 0) (void)fsync_dir(folder);
    return removed;
}

IoResult<std::string> read_file(const fs::path& path) { return read_up_to(path, SIZE_MAX); }

IoResult<std::string> read_file_prefix(const fs::path& path, size_t max_bytes) {
    return read_up_to(path, max_bytes);
}

IoResult<std::string> sha256_file_hex(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(IoError::last_os_error());
    Sha256Hasher h;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) break;
        h.update(buf, static_cast<size_t>(n));
    }
    return h.finish_hex();
}

}  // namespace qm::core

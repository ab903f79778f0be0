/*
 * Puts a workbook's bytes on disk under a target name in one step, so a reader sees either the old
 * file or the whole new one. Content, mode and flush are finished on an open descriptor before any
 * name is linked to it. That descriptor must stay open until the link succeeds, because it is the
 * unnamed file's only handle.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "documents/export_names/export_names.h"
#include "casework/trial_confrontation/workbook_file_internal.h"

namespace qm::trial_confrontation {

namespace {

namespace fs = std::filesystem;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads errno, so call it before anything else can change it. In the returns below the error is
// built before Fd's destructor runs close.
std::unexpected<core::IoError> os_failure() { return std::unexpected(core::IoError::last_os_error()); }

std::expected<void, core::IoError> write_all(int fd, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        // A write may take fewer bytes than asked, so the loop resumes at `done`. Each request is
        // capped at 1 GiB: 2.5 GiB needs at least three calls, and empty input needs none.
        const ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure();
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// The same hidden name form as the other atomic writers, so that the
// leftover sweep knows it.
fs::path temporary_name(const fs::path& folder, const fs::path& target) {
    // At most 1 + 200 + 5 + 16 = 222 bytes, which stays below the usual 255-byte name limit even
    // for a long target name.
    return folder / ("." + export_names::truncate_utf8_bytes(target.filename().string(), 200) + ".tmp-" +
                     core::hex_encode(core::random_bytes(8)));
}

std::expected<void, core::IoError> named_fallback(const fs::path& target, std::string_view bytes, mode_t mode,
                                                  const std::function<void()>& before_replace) {
    auto written = core::atomic_replace_file_by_steps(target, bytes, mode, before_replace);
    if (!written) return std::unexpected(std::move(written.error().error));
    return {};
}

}  // namespace

std::expected<void, core::IoError> replace_workbook_file(const fs::path& target, std::string_view bytes, mode_t mode,
                                                         const std::function<void()>& before_replace, bool unnamed) {
    if (!unnamed) return named_fallback(target, bytes, mode, before_replace);
    // A bare file name has an empty parent path, which open would reject. The file must be created
    // in this folder because neither link nor rename can cross file systems.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    Fd file(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777));
    if (file.get() < 0) {
        // EISDIR: a kernel without unnamed files; EOPNOTSUPP: a file system without them.
        if (errno == EOPNOTSUPP || errno == EISDIR) return named_fallback(target, bytes, mode, before_replace);
        return os_failure();
    }
    // The umask does not decide an export's mode.
    if (::fchmod(file.get(), mode & 07777) != 0) return os_failure();
    if (auto w = write_all(file.get(), bytes); !w) return w;
    if (::fsync(file.get()) != 0) return os_failure();
    if (before_replace) before_replace();

    // The descriptor has no path of its own. AT_SYMLINK_FOLLOW makes linkat go through this /proc
    // link to the open file instead of linking the /proc entry itself.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return core::fsync_dir(folder);
    if (errno != EEXIST) return os_failure();
    // Something has the name: take a temporary one and rename it over.
    fs::path temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name(folder, target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        // Only a name clash is retried, with fresh random bytes; attempts 0 to 8 give nine names.
        if (errno != EEXIST || attempt == 8) return os_failure();
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(core::IoError::from_errno(err));
    }
    return core::fsync_dir(folder);
}

}  // namespace qm::trial_confrontation

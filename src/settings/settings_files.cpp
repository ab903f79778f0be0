#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/fs.h"
#include "core/ids.h"
#include "settings/settings_internal.h"

namespace qm::settings::detail {

namespace fs = std::filesystem;

namespace {

std::mutex& hook_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}

BeforeRenameHook& hook_slot() {
    static auto* hook = new BeforeRenameHook;
    return *hook;
}

BeforeRenameHook current_hook() {
    std::lock_guard<std::mutex> g(hook_mutex());
    return hook_slot();
}

}  // namespace

void set_before_rename_hook(BeforeRenameHook hook) {
    std::lock_guard<std::mutex> g(hook_mutex());
    hook_slot() = std::move(hook);
}

namespace {

core::IoResult<void> write_then_rename(const fs::path& target, std::string_view bytes, std::string_view temp_prefix,
                                       mode_t mode, bool replace) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const fs::path temp = dir / (std::string(temp_prefix) + core::new_uuid_v4() + ".tmp");

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0) return std::unexpected(core::IoError::last_os_error());
    auto fail = [&](core::IoError e) -> core::IoResult<void> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(e));
    };
    // The umask may have taken bits away; the mode asked for is the one meant.
    if (::fchmod(fd, mode & 07777) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(core::IoError::from_errno(err));
    }
    if (auto w = core::write_all_fd(fd, bytes); !w) {
        ::close(fd);
        return fail(std::move(w).error());
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(core::IoError::from_errno(err));
    }
    if (::close(fd) != 0 && errno != EINTR) return fail(core::IoError::last_os_error());

    if (auto hook = current_hook()) {
        if (auto r = hook(temp, target); !r) return fail(std::move(r).error());
    }
    if (replace) {
        if (::rename(temp.c_str(), target.c_str()) != 0) return fail(core::IoError::last_os_error());
    } else {
        int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // Filesystems without RENAME_NOREPLACE: a hard link gives the
            // same promise.
            rc = ::link(temp.c_str(), target.c_str());
            const int err = errno;
            ::unlink(temp.c_str());
            if (rc != 0) return std::unexpected(core::IoError::from_errno(err));
        } else if (rc != 0) {
            return fail(core::IoError::last_os_error());
        }
    }
    return core::fsync_dir(dir);
}

}  // namespace

core::IoResult<void> replace_file_atomically(const fs::path& target, std::string_view bytes,
                                             std::string_view temp_prefix, mode_t mode) {
    return write_then_rename(target, bytes, temp_prefix, mode, true);
}

core::IoResult<void> create_file_atomically(const fs::path& target, std::string_view bytes,
                                            std::string_view temp_prefix, mode_t mode) {
    return write_then_rename(target, bytes, temp_prefix, mode, false);
}

}  // namespace qm::settings::detail

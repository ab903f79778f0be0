#include "foundation/desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::desktop {

namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

std::expected<InstanceLock, std::string> lock_instance(const std::filesystem::path& lock_path, FlockCall lock_call) {
    // O_NONBLOCK: a FIFO put in the lock's place must not hang the start.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected("打开实例锁失败：" + lock_path.string() + "：" + os_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return std::unexpected("打开实例锁失败：" + lock_path.string() + "：不是普通文件：" + os_text(err));
    }
    const int rc = lock_call ? lock_call(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return InstanceLock::HeldByAnother;
        return std::unexpected("实例锁失败：" + lock_path.string() + "：" + os_text(err));
    }
    // Held until the process ends; the descriptor is never closed.
    return InstanceLock::Acquired;
}

}  // namespace qm::desktop

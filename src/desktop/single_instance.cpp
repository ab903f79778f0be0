#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::desktop {

std::expected<InstanceLock, std::string> lock_instance(const std::filesystem::path& lock_path) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::unexpected("打开实例锁失败：" + lock_path.string() + "：" + std::strerror(errno) +
                               " (os error " + std::to_string(errno) + ")");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return InstanceLock::HeldByAnother;
        return std::unexpected("实例锁失败：" + lock_path.string() + "：" + std::strerror(err) + " (os error " +
                               std::to_string(err) + ")");
    }
    // Held until the process ends; the descriptor is never closed.
    return InstanceLock::Acquired;
}

}  // namespace qm::desktop

#include "shell/path_grants.h"

namespace qm::shell {

std::filesystem::path PathGrants::key(const std::filesystem::path& path) { return path.lexically_normal(); }

void PathGrants::grant_save(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    save_.insert(key(path));
}

void PathGrants::grant_read(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    read_.insert(key(path));
}

bool PathGrants::may_write(const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    return save_.contains(key(path));
}

bool PathGrants::may_read(const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    return read_.contains(key(path));
}

PathGrants& path_grants() {
    static PathGrants grants;
    return grants;
}

}  // namespace qm::shell

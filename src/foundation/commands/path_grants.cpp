/*
 * Stores timed permissions to write or read paths and performs the writes they allow. Granting,
 * checking and consuming first turn the path into one comparison form through key, then take mu_
 * for the map access, so no file system lookup runs under the lock. The steps are separate: a
 * check uses nothing up, write_granted_file never consults the grants, and the grant stays until
 * the caller consumes it or its lifetime ends. A caller therefore checks, writes, and consumes
 * only once the write has succeeded.
 */
#include "foundation/commands/path_grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/platform/files.h"

namespace qm::commands {

namespace {

// realpath needs the whole path to exist, so a missing or unreachable folder gives nullopt. The
// buffer must hold PATH_MAX bytes because realpath is not told its size.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
    return std::filesystem::path(buf);
}

}  // namespace

PathGrants::PathGrants(const core::Clock& clock) : PathGrants(clock, Options{}) {}
PathGrants::PathGrants(const core::Clock& clock, Options options) : clock_(clock), options_(options) {}

std::optional<std::filesystem::path> PathGrants::key(const std::filesystem::path& path) {
    // A relative path would resolve against the current directory and could mean another file
    // after a chdir.
    if (!path.is_absolute()) return std::nullopt;
    // A trailing separator names the folder itself.
    std::filesystem::path p = path;
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    const std::filesystem::path name = p.filename();
    // Without a plain last name there is nothing to keep as given, so the whole path is resolved:
    // with no links involved, "/a/b/.." gives "/a", and "/" stays "/".
    if (name.empty() || name == "." || name == "..") {
        auto whole = resolved(p);
        if (!whole) return std::nullopt;
        return whole;
    }
    // Only the parent has to exist, so a file not yet created can be granted. The last component
    // is not resolved: a link there keeps its own name as the key, not that of its target.
    auto parent = resolved(p.parent_path());
    if (!parent) return std::nullopt;
    return *parent / name;
}

bool PathGrants::live(const std::map<std::filesystem::path, core::SteadyTime>& grants,
                      const std::filesystem::path& k, std::chrono::seconds lifetime) const {
    const auto it = grants.find(k);
    // The comparison is strict: with a lifetime of 600 seconds a grant holds at 599 and is gone at
    // 600. The caller must hold mu_.
    return it != grants.end() && clock_.steady_now() - it->second < lifetime;
}

void PathGrants::grant_save(const std::filesystem::path& path) {
    auto k = key(path);
    if (!k) return;
    std::lock_guard lock(mu_);
    // Granting the same key again overwrites the time, which restarts the lifetime.
    save_[*k] = clock_.steady_now();
}

void PathGrants::grant_read(const std::filesystem::path& path) {
    auto k = key(path);
    if (!k) return;
    std::lock_guard lock(mu_);
    read_[*k] = clock_.steady_now();
}

bool PathGrants::may_write(const std::filesystem::path& path) const {
    auto k = key(path);
    if (!k) return false;
    std::lock_guard lock(mu_);
    return live(save_, *k, options_.save_lifetime);
}

bool PathGrants::may_read(const std::filesystem::path& path) const {
    auto k = key(path);
    if (!k) return false;
    std::lock_guard lock(mu_);
    return live(read_, *k, options_.read_lifetime);
}

bool PathGrants::may_create_in(const std::filesystem::path& parent, std::string_view name) const {
    auto k = key(parent);
    if (!k) return false;
    std::lock_guard lock(mu_);
    // A grant on the folder admits any name. Otherwise the exact child must be granted; an empty
    // name is left out so that it cannot form a child key.
    return live(save_, *k, options_.save_lifetime) ||
           (!name.empty() && live(save_, *k / std::filesystem::path(name), options_.save_lifetime));
}

void PathGrants::consume_write(const std::filesystem::path& path) {
    auto k = key(path);
    if (!k) return;
    std::lock_guard lock(mu_);
    save_.erase(*k);
}

void PathGrants::consume_create_in(const std::filesystem::path& parent, std::string_view name) {
    auto k = key(parent);
    if (!k) return;
    std::lock_guard lock(mu_);
    // The exact grant is used up first and the folder grant only when there was none. With both
    // "/out" and "/out/a" granted, consuming "a" leaves "/out" in place.
    if (!name.empty() && save_.erase(*k / std::filesystem::path(name)) > 0) return;
    save_.erase(*k);
}

void PathGrants::clear() {
    std::lock_guard lock(mu_);
    save_.clear();
    read_.clear();
}

PathGrants& path_grants() {
    // Allocated once and never deleted, so the registry stays usable while other statics are being
    // destroyed.
    static auto* grants = new PathGrants();
    return *grants;
}

std::string save_not_granted_text(std::string_view path) {
    return "「" + std::string(path) + "」不是在保存对话框里选定的位置，未写入";
}

std::expected<std::filesystem::path, std::string> granted_cleaned_target(const PathGrants& grants,
                                                                         std::string_view save_path,
                                                                         const std::filesystem::path& target) {
    if (!grants.may_write(std::string(save_path))) return std::unexpected(save_not_granted_text(save_path));
    if (target == std::filesystem::path(std::string(save_path))) return target;
    std::error_code ec;
    // symlink_status looks at the entry itself, so even a dangling link counts as existing and is
    // refused. A missing file may also be reported through ec, hence the exception below; any
    // other error refuses the target.
    const auto status = std::filesystem::symlink_status(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(save_not_granted_text(target.string()));
    if (std::filesystem::exists(status)) return std::unexpected(save_not_granted_text(target.string()));
    return target;
}

std::string read_not_granted_text(std::string_view name) {
    return "「" + std::string(name) + "」不是拖入窗口的文件，不能读取";
}

core::IoResult<void> write_granted_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(core::IoError::from_errno(EISDIR));
    }
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Every later step works relative to this descriptor, so check, temporary file and rename stay
    // in the same folder even if its path is renamed meanwhile.
    platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(core::IoError::last_os_error());

    mode_t mode = 0666;
    bool apply_mode = false;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(core::IoError::from_errno(ELOOP));
        if (S_ISDIR(st.st_mode)) return std::unexpected(core::IoError::from_errno(EISDIR));
        if (!S_ISREG(st.st_mode)) return std::unexpected(core::IoError::from_errno(EINVAL));
        mode = st.st_mode & 07777;
        apply_mode = true;
    } else if (errno != ENOENT) {
        return std::unexpected(core::IoError::last_os_error());
    }

    // For "a.docx" this gives a name like ".a.docx.qm-1b2c3d4e.tmp". It lies in the target's
    // folder because a rename cannot cross file systems.
    const std::string tmp = "." + name.string() + ".qm-" + core::new_uuid_v4().substr(0, 8) + ".tmp";
    platform::UniqueFd out(
        ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return std::unexpected(core::IoError::last_os_error());
    // Callers build the error before this runs, so the unlink cannot overwrite the errno they
    // report.
    const auto fail = [&](core::IoError e) -> core::IoResult<void> {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return std::unexpected(std::move(e));
    };
    // The umask may have removed bits when the file was created; fchmod restores the old file's
    // exact mode.
    if (apply_mode && ::fchmod(out.get(), mode) != 0) return fail(core::IoError::last_os_error());
    if (auto w = core::write_all_fd(out.get(), bytes); !w) return fail(std::move(w.error()));
    // The data must reach the disk before the rename, or a crash could leave the target name on
    // incomplete content.
    if (::fsync(out.get()) != 0) return fail(core::IoError::last_os_error());
    // release gives up ownership first, so the descriptor is not closed a second time, and an
    // error from close is still reported.
    if (::close(out.release()) != 0) return fail(core::IoError::last_os_error());
    // The rename replaces the directory entry itself, so a link placed there since the check is
    // not followed. The folder sync after it is best effort: the new file is already in place and
    // its result is ignored.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
        return fail(core::IoError::last_os_error());
    }
    ::fsync(dir.get());
    return {};
}

}  // namespace qm::commands

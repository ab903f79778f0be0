/*
 * Replaces an installed service folder with the contents of a signed zip package, and tries to put
 * the earlier folder back when the new one cannot be used. install_semantic_package takes a
 * process-wide lock and calls install_locked, which checks the location, deals with what an
 * earlier run left, verifies and unpacks the package into a staging folder, and lets Swap do the
 * renames. Staging, backup and failed folders are siblings of the install folder, so swapping them
 * is a rename within one parent. An installed version keeps its place until the unpacked package
 * has passed its checks.
 */
#include "law/law_semantic/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "law/law_semantic/service_probes.h"

namespace qm::law_semantic {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexPrefix = "kb-semantic-";

// The mutex is allocated once and never destroyed, so a thread still installing while the process
// exits does not meet a dead lock object.
std::mutex& install_lock() {
    static auto* mu = new std::mutex();
    return *mu;
}

// A path with a trailing slash has an empty filename and gets the fallback name; install_locked
// refuses such a path before it builds siblings from it.
std::string install_name(const fs::path& install_dir) {
    const std::string name = install_dir.filename().native();
    return name.empty() ? std::string("law-semantic") : name;
}

std::string errno_text(int code) { return core::IoError::from_errno(code).text(); }

// Only the number is used, not the category: the std::filesystem calls here report errno values on
// POSIX.
std::string error_code_text(const std::error_code& ec) { return errno_text(ec.value()); }

// lstat makes a dangling link count as present. A failure of lstat for whatever reason reads as
// absent.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The error is dropped because the result of the installation is already settled at this point; a
// remaining folder matches the suffixes that clear_leftovers looks for next time.
void remove_tree_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Entry names of a folder; an unreadable folder lists nothing.
std::vector<std::string> list_names(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        // The name is copied because the next readdir may overwrite the entry it points into.
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool is_plain_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deletes ".old-" folders too, so it may run only after restore_interrupted_install has had its
// chance to move one back.
void clear_leftovers(const fs::path& install_dir) {
    const std::string name = install_name(install_dir);
    const fs::path parent = install_dir.parent_path();
    for (const std::string& entry : list_names(parent)) {
        // The lossy text serves only for comparing; the path below is built from the raw bytes, or
        // a name that is not valid UTF-8 would not be found again.
        const std::string text = core::to_valid_utf8_lossy(entry);
        bool leftover = false;
        for (const char* suffix : {".incoming-", ".old-", ".failed-"}) {
            if (text.starts_with(name + suffix)) {
                leftover = true;
                break;
            }
        }
        if (!leftover) continue;
        const fs::path path = parent / entry;
        std::error_code ec;
        if (is_plain_folder(path)) {
            fs::remove_all(path, ec);
        } else {
            // For a link this removes the link itself and leaves its target alone.
            fs::remove(path, ec);
        }
        // A failure is only logged: the new siblings get fresh random suffixes, so an old one does
        // not stand in their way.
        if (ec) base::append_diagnostic_log_line("[law-semantic-install] 清理安装残留失败：" + error_code_text(ec));
    }
}

// The knowledge-base index files of a folder "data": plain files named
// "kb-semantic-…"; links, folders and unreadable entries are passed over.
std::vector<std::string> index_files(const fs::path& data_dir) {
    std::vector<std::string> out;
    for (const std::string& entry : list_names(data_dir)) {
        const std::string text = core::to_valid_utf8_lossy(entry);
        if (text.size() <= 11 || !text.starts_with(kIndexPrefix)) continue;
        struct stat st {};
        if (::lstat((data_dir / entry).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
        out.push_back(entry);
    }
    return out;
}

// The state of one swap, shared by replace and roll_back. It keeps a reference to the request,
// which must outlive it.
struct Swap {
    const SemanticInstallRequest& request;
    fs::path install;
    std::optional<fs::path> backup;  // set when there was an earlier version

    // Undoes the second rename, then the first. The new folder has to move away before the backup
    // returns, since a rename cannot replace a folder that is not empty; its slower deletion waits
    // until the old version is back. Without a backup only the new folder is taken away.
    std::string roll_back(const std::string& message) {
        const fs::path failed = install_sibling_path(install, "failed-" + random_install_suffix());
        const bool set_aside = rename_with_retry(install, failed, request.rename_pause).has_value();
        bool returned = true;
        if (backup) returned = rename_with_retry(*backup, install, request.rename_pause).has_value();
        if (set_aside) remove_tree_quietly(failed);
        if (backup && !returned) return message + "；而且恢复原来的版本也失败了，请重新安装";
        return message + "，已恢复原来的状态";
    }

    // Returns whether an earlier version was replaced. The staging folder must be on the same file
    // system as the install folder, because a rename does not cross file systems.
    std::expected<bool, std::string> replace(const fs::path& staging, std::string_view program_file) {
        if (exists_no_follow(install)) {
            const fs::path old = install_sibling_path(install, "old-" + random_install_suffix());
            if (auto moved = rename_with_retry(install, old, request.rename_pause); !moved) {
                return std::unexpected("无法替换原来的版本（可能被别的程序或安全软件占用）：" + moved.error());
            }
            // Set only after the rename succeeded, so a rollback never looks for a backup that was
            // not made.
            backup = old;
        }
        if (request.between_renames) request.between_renames();
        if (auto moved = rename_with_retry(staging, install, request.rename_pause); !moved) {
            // No roll_back here: the new version never arrived, so there is nothing to set aside
            // and the backup can return directly.
            if (backup) (void)rename_with_retry(*backup, install, request.rename_pause);
            return std::unexpected("无法把新版本放到安装位置（可能被别的程序或安全软件占用）：" + moved.error());
        }
        // The start test runs at the final place and before the index files move, so a failure
        // here leaves the backup complete for the rollback.
        if (!probe_semantic_version(install / std::string(program_file), request.version_limit)) {
            return std::unexpected(roll_back(
                "新安装的服务程序起不来（运行 --version 没有正常返回）。请确认安装位置所在的磁盘没有以 noexec "
                "方式挂载、服务程序有执行权限后重试"));
        }
        if (backup) {
            const fs::path old_data = *backup / "data";
            const std::vector<std::string> files = index_files(old_data);
            if (!files.empty()) {
                const fs::path new_data = install / "data";
                std::error_code ec;
                fs::create_directories(new_data, ec);
                if (ec) return std::unexpected(roll_back("无法保留知识库索引：" + error_code_text(ec)));
                std::vector<std::string> moved;
                for (const std::string& name : files) {
                    // The files are moved, not copied, and a rename replaces a file of the same
                    // name that came with the package.
                    if (::rename((old_data / name).c_str(), (new_data / name).c_str()) != 0) {
                        // Taken before the renames below, which may overwrite errno. If the third
                        // of three files fails, the first two go back into the backup, and only
                        // then does roll_back return the whole folder.
                        const std::string text = errno_text(errno);
                        for (const std::string& back : moved)
                            (void)::rename((new_data / back).c_str(), (old_data / back).c_str());
                        return std::unexpected(roll_back("无法保留知识库索引：" + text));
                    }
                    moved.push_back(name);
                }
            }
            // The new version is now complete with its index, so a backup that cannot be deleted
            // is logged and does not fail the installation.
            std::error_code ec;
            fs::remove_all(*backup, ec);
            if (ec) {
                base::append_diagnostic_log_line("[law-semantic-install] 删除旧版本目录失败（下次安装前清理）：" +
                                                 error_code_text(ec));
            }
        }
        return backup.has_value();
    }
};

// Discarding closes the archive without writing to it, on each way out of install_locked.
struct ZipArchive {
    zip_t* archive = nullptr;
    ~ZipArchive() {
        if (archive) zip_discard(archive);
    }
};

// The caller must hold install_lock(). The checks run from cheap to costly, and an early return
// releases the descriptor, archive and staging folder through their guards.
std::expected<LawSemanticInstallResult, std::string> install_locked(const SemanticInstallRequest& request) {
    auto row = platform_row(request.platform);
    if (!row) return std::unexpected(row.error());

    const fs::path& install = request.install_dir;
    const fs::path parent = install.parent_path();
    // Refuses "/data/law-semantic/" (empty filename), "law-semantic" (empty parent) and "/", since
    // siblings cannot be placed beside these.
    if (install.filename().empty() || parent.empty() || parent == install) {
        return std::unexpected(std::string("安装位置不合法"));
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("无法准备安装位置的上级目录：" + error_code_text(ec));
    struct stat st {};
    // create_directories accepts an existing link to a folder, so a linked parent shows up only
    // through lstat.
    if (::lstat(parent.c_str(), &st) != 0) return std::unexpected("无法检查安装位置：" + errno_text(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("安装位置的上级目录是符号链接，不予安装"));
    if (::lstat(install.c_str(), &st) != 0) {
        // ENOENT is the normal case of a first installation.
        if (errno != ENOENT) return std::unexpected("无法检查安装位置：" + errno_text(errno));
    } else if (S_ISLNK(st.st_mode)) {
        return std::unexpected(std::string("安装位置是符号链接，不予安装"));
    } else if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(std::string("安装位置被一个文件占用，不予安装"));
    }

    if (request.service_active) return std::unexpected(std::string("服务正在运行，先在设置里点「停止」再安装"));
    // An installation killed between its renames left the old version only
    // beside the folder; it comes back before the clean-up would delete it.
    restore_interrupted_install(install);
    // Comes after the restore, so that a folder just moved back is the one whose lock is checked.
    if (auto free = check_serve_lock(install); !free) return std::unexpected(free.error());
    clear_leftovers(install);

    if (::lstat(request.package_path.c_str(), &st) != 0) {
        return std::unexpected("打不开安装包：" + errno_text(errno));
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::unexpected(std::string("选的不是安装包文件"));
    // O_NOFOLLOW covers a link put there after the lstat above, and O_NONBLOCK keeps the open from
    // hanging on a FIFO.
    const int fd = ::open(request.package_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected("打不开安装包：" + errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    if (auto signed_ok = verify_package_signature(fd, request.package_path, request.public_key); !signed_ok) {
        return std::unexpected(signed_ok.error());
    }

    // The archive reads the same open file, through a second descriptor.
    const int zip_fd = ::dup(fd);
    if (zip_fd < 0) return std::unexpected("打不开安装包：" + errno_text(errno));
    int zip_code = 0;
    // On success libzip takes over zip_fd, and zip_discard releases it. On failure it is still
    // owned here, hence the explicit close below.
    ZipArchive zip{zip_fdopen(zip_fd, ZIP_RDONLY, &zip_code)};
    if (!zip.archive) {
        ::close(zip_fd);
        zip_error_t error;
        zip_error_init_with_code(&error, zip_code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected("安装包不是有效的 zip 文件：" + text);
    }

    auto entries = validate_package_entries(zip.archive, *row, request.limits);
    if (!entries) return std::unexpected(entries.error());

    // mkdir fails if the name exists, so unpacking always starts in a new, empty folder.
    const fs::path staging = install_sibling_path(install, "incoming-" + random_install_suffix());
    if (::mkdir(staging.c_str(), 0755) != 0) return std::unexpected("无法创建安装暂存目录：" + errno_text(errno));
    struct StagingGuard {
        fs::path path;
        bool consumed = false;
        ~StagingGuard() {
            if (!consumed) remove_tree_quietly(path);
        }
    } guard{staging};

    auto files = extract_package_entries(zip.archive, *entries, staging, request.limits);
    if (!files) return std::unexpected(files.error());
    auto manifest = check_package_manifest(staging, request.platform, *files);
    if (!manifest) return std::unexpected(manifest.error());

    // The cut to 40 scalars is for messages and the result; the comparison below uses the parsed
    // version.
    const std::string new_version(core::prefix_scalars(manifest->manifest.version, 40));
    if (auto installed = read_installed_package_info(install)) {
        if (auto old = diagnostics::parse_service_version(installed->version)) {
            // Only a strictly lower version is refused, so 0.2.9 over 0.3.0 fails and 0.3.0 over
            // 0.3.0 passes. If the installed version cannot be read or parsed, the installation
            // goes on.
            if (manifest->version < *old) {
                return std::unexpected(fmt::format(
                    "已安装的是 {}，比这个安装包（{}）新，不能降级安装；同一个版本可以重装", installed->version,
                    new_version));
            }
        }
    }

    Swap swap{request, install, std::nullopt};
    auto replaced = swap.replace(staging, row->program_file);
    // From the first rename on the staging folder is no longer there to remove.
    guard.consumed = !exists_no_follow(staging);
    if (!replaced) return std::unexpected(replaced.error());

    LawSemanticInstallResult result;
    result.version = new_version;
    if (manifest->manifest.law_index && manifest->manifest.law_index->corpus_version) {
        std::string corpus(core::prefix_scalars(*manifest->manifest.law_index->corpus_version, 40));
        // An empty corpus version is reported as no version.
        if (!corpus.empty()) result.law_index_corpus_version = std::move(corpus);
    }
    result.replaced = *replaced;
    return result;
}

}  // namespace

fs::path install_sibling_path(const fs::path& install_dir, std::string_view suffix) {
    return install_dir.parent_path() / (install_name(install_dir) + "." + std::string(suffix));
}

std::string random_install_suffix() {
    std::string hex;
    for (char c : core::new_uuid_v4())
        if (c != '-') hex += c;
    // The first 12 digits are the 8 and 4 of the first two UUID groups, which end just before the
    // fixed version digit.
    return hex.substr(0, 12);
}

// Every error is retried alike. Five attempts have four pauses between them, so 200 ms each adds
// up to 800 ms before the last error is returned.
std::expected<void, std::string> rename_with_retry(const fs::path& from, const fs::path& to,
                                                   std::chrono::milliseconds pause) {
    int last = 0;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        // Saved before the sleep, which may change errno.
        last = errno;
        if (attempt < 5) std::this_thread::sleep_for(pause);
    }
    return std::unexpected(errno_text(last));
}

// Takes no lock itself, and a running installation looks the same between its two renames, so it
// must not run beside one. install_locked calls it with the lock held.
bool restore_interrupted_install(const fs::path& install_dir) {
    if (install_dir.filename().empty() || exists_no_follow(install_dir)) return false;
    const std::string prefix = install_name(install_dir) + ".old-";
    std::vector<std::string> olds;
    for (const std::string& entry : list_names(install_dir.parent_path())) {
        if (core::to_valid_utf8_lossy(entry).starts_with(prefix) && is_plain_folder(install_dir.parent_path() / entry))
            olds.push_back(entry);
    }
    // With several there is no telling which one was in place last.
    if (olds.size() != 1) return false;
    if (::rename((install_dir.parent_path() / olds.front()).c_str(), install_dir.c_str()) != 0) {
        base::append_diagnostic_log_line("[law-semantic-install] 放回上次安装中断时移开的旧版本失败：" +
                                         errno_text(errno));
        return false;
    }
    base::append_diagnostic_log_line("[law-semantic-install] 已放回上次安装中断时移开的旧版本");
    return true;
}

std::expected<LawSemanticInstallResult, std::string> install_semantic_package(const SemanticInstallRequest& request) {
    // try_to_lock refuses a second caller at once instead of making it wait; the lock is held
    // until install_locked has returned.
    std::unique_lock lock(install_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(std::string("正在安装另一个安装包，请稍候"));
    return install_locked(request);
}

}  // namespace qm::law_semantic

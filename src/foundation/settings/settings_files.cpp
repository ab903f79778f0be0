/*
 * Sends settings writes through an optional test hook and then core's atomic writers, and tightens
 * loose file modes. The hook sits in one process-wide slot behind a mutex, and its error ends the
 * write before the target is touched.
 */
#include <sys/stat.h>

#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/core/fs.h"
#include "foundation/settings/settings_internal.h"

namespace qm::settings::detail {

namespace fs = std::filesystem;

namespace {

std::mutex& hook_mutex() {
    // Never deleted, so it remains usable while other statics are destroyed at exit.
    static auto* mu = new std::mutex;
    return *mu;
}

BeforeWriteHook& hook_slot() {
    static auto* hook = new BeforeWriteHook;
    return *hook;
}

core::IoResult<void> run_hook(const fs::path& target) {
    BeforeWriteHook hook;
    {
        // Copied under the lock and called outside it, so a hook may replace itself without
        // deadlock.
        std::lock_guard<std::mutex> g(hook_mutex());
        hook = hook_slot();
    }
    if (hook) return hook(target);
    return {};
}

}  // namespace

void set_before_write_hook(BeforeWriteHook hook) {
    std::lock_guard<std::mutex> g(hook_mutex());
    hook_slot() = std::move(hook);
}

core::IoResult<void> replace_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
    QM_TRY(run_hook(target));
    return core::atomic_replace_file(target, bytes, mode);
}

void repair_loosened_mode(const fs::path& path) {
    struct stat st {};
    // lstat keeps symbolic links out. Mode 0644 & 077 gives 044 and goes on to repair; 0600 gives
    // 0 and returns.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
    if (auto repaired = base::inspect_owner_only_file(path); !repaired) {
        base::append_diagnostic_log_line("[settings] 无法把设置文件改回仅本人可读写: " + path.string() + ": " +
                                         repaired.error().text());
        return;
    }
    base::append_diagnostic_log_line("[settings] 设置文件的权限过宽,已改回仅本人可读写: " + path.string());
}

core::IoResult<void> create_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
    QM_TRY(run_hook(target));
    return core::write_new_file(target, bytes, mode);
}

}  // namespace qm::settings::detail

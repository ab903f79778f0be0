/*
 * Passes each settings write through an optional process-wide hook and then to the core file
 * functions, one replacing the target and one creating a new file. An error from the hook ends the
 * call before the core function runs. The hook sits in one slot guarded by one mutex.
 */
#include <mutex>

#include "core/fs.h"
#include "settings/settings_internal.h"

namespace qm::settings::detail {

namespace fs = std::filesystem;

namespace {

std::mutex& hook_mutex() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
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
        // The hook is copied under the lock and called after it, so a hook that sets another hook
        // does not lock the mutex twice.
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

core::IoResult<void> create_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
    QM_TRY(run_hook(target));
    return core::write_new_file(target, bytes, mode);
}

}  // namespace qm::settings::detail

/*
 * Raises SIGKILL at the point named in QM_CASE_IMPORT_KILL_AT; otherwise runs the installed hook
 * on the calling thread.
 */
#include <signal.h>

#include <cstdlib>
#include <mutex>

#include "workspace/case_import/import_seams.h"

namespace qm::case_import::seams {

namespace {
std::mutex hook_mu;
std::function<void(std::string_view)> current_hook;
}  // namespace

void reach(std::string_view point) {
    const char* at = std::getenv("QM_CASE_IMPORT_KILL_AT");
    if (at && point == at) ::raise(SIGKILL);
    std::function<void(std::string_view)> hook;
    {
        // The hook is copied under the lock and called outside it, so it may block while other
        // threads pass points.
        std::lock_guard lock(hook_mu);
        hook = current_hook;
    }
    if (hook) hook(point);
}

void set_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(hook_mu);
    current_hook = std::move(hook);
}

}  // namespace qm::case_import::seams

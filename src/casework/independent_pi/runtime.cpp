/*
 * Reads the registry of running turns under its mutex; an answer is a snapshot and may be outdated
 * once the lock is released.
 */
#include "casework/independent_pi/runtime.h"

namespace qm::independent_pi {

bool IndependentPiRuntime::is_running(std::string_view session_id) const {
    std::lock_guard lock(mu);
    return active_runs.find(session_id) != active_runs.end();
}

std::set<std::string> IndependentPiRuntime::running_sessions() const {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const auto& [id, run] : active_runs) out.insert(id);
    return out;
}

}  // namespace qm::independent_pi

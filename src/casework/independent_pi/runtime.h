// The process-wide registry of running independent turns: at most one turn
// per session, keyed by session id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qm::independent_pi {

struct ActiveRun;  // defined by the turn code

class IndependentPiRuntime {
public:
    bool is_running(std::string_view session_id) const;
    std::set<std::string> running_sessions() const;

    // The registry itself; callers hold `mu` while they look or change.
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<ActiveRun>, std::less<>> active_runs;
};

}  // namespace qm::independent_pi

// What the composition hands the bankruptcy commands: this installation's
// id, and the stopper of running agent sessions.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qm::bankruptcy {

// What the composition hands the commands: this installation's id.
struct BankruptcySetup {
    std::string installation_id;
};

// Stops one running agent session by id, when it runs (filled by the
// composition with the agent runtime). `stop_reporting` does the same and
// answers the stop's failure when the session still runs after it.
struct BankruptcySessionStopper {
    std::function<void(const std::string& session_id)> stop;
    std::function<std::optional<std::string>(const std::string& session_id)> stop_reporting;
};

}  // namespace qm::bankruptcy

// The bankruptcy gateway's front-end commands.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "foundation/commands/command_table.h"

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

void register_bankruptcy_commands(commands::CommandTable& table);
// The local workbench's commands (part of the above).
void register_local_workbench_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy

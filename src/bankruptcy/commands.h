// The bankruptcy gateway's front-end commands.
#pragma once

#include <functional>
#include <string>

#include "commands/command_table.h"

namespace qm::bankruptcy {

// What the composition hands the commands: this installation's id.
struct BankruptcySetup {
    std::string installation_id;
};

// Stops one running agent session by id, when it runs (filled by the
// composition with the agent runtime).
struct BankruptcySessionStopper {
    std::function<void(const std::string& session_id)> stop;
};

void register_bankruptcy_commands(commands::CommandTable& table);
// The local workbench's commands (part of the above).
void register_local_workbench_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy

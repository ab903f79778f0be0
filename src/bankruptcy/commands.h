// The bankruptcy gateway's front-end commands.
#pragma once

#include <string>

#include "commands/command_table.h"

namespace qm::bankruptcy {

// What the composition hands the commands: this installation's id.
struct BankruptcySetup {
    std::string installation_id;
};

void register_bankruptcy_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy

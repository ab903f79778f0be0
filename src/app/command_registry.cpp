#include "app/command_registry.h"

#include "shell/db_command_wiring.h"
#include "shell/settings_command_wiring.h"
#include "shell/shell_commands.h"

namespace qm::app {

void register_all_commands(shell::CommandTable& table) {
    shell::register_shell_commands(table);
    shell::register_settings_commands(table);
    shell::register_db_commands(table);
}

}  // namespace qm::app

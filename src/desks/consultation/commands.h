/*
 * Declares the call that adds the consultation commands to a table.
 */
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::consultation {

void register_consultation_commands(commands::CommandTable& table);

}  // namespace qm::consultation

// The lawyer's identity on exported documents: loading and saving it, and
// saving or clearing the firm logo.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::exports {

using commands::CommandTable;

// load_export_identity, save_export_identity, save_export_identity_logo,
// clear_export_identity_logo (all synchronous).
void register_export_identity_commands(CommandTable& table);

}  // namespace qm::exports

// The material inventory's command in the command table:
// `restore_rule_excluded_inventory_item_v5` (arguments `caseFileId`,
// `inventoryRef`; managed state `database`), answering 1. The rescan that
// follows a restore is taken from managed state as
// `qm::materials::RestoreServices` when the rescan module registers one;
// otherwise the restore records the override and logs the rescan as deferred.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::materials {

using commands::CommandTable;

void register_materials_commands(CommandTable& table);

}  // namespace qm::materials

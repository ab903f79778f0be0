// The commands of the learned export templates: learning one from a Word
// sample, and the store's save, update, rename, delete and list.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::export_templates {

void register_export_templates_commands(commands::CommandTable& table);

}  // namespace qm::export_templates

// Exports the user saves: Word files and packages of them, the framebook
// export, and the firm identity (name and logo) that exports carry.
#pragma once

#include "commands/command_table.h"
#include "export/export_identity_commands.h"
#include "export/framebook_export.h"
#include "export/word_batch.h"

namespace qm::exports {

void register_export_commands(commands::CommandTable& table);

}  // namespace qm::exports

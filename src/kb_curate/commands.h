// The curation commands of the knowledge base: the manual issue prefill,
// the check of law references, and the commit of an issue annotation.
#pragma once

#include "commands/command_table.h"

namespace qm::kb_curate {

void register_kb_curate_commands(commands::CommandTable& table);

}  // namespace qm::kb_curate

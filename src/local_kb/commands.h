// The knowledge base's own commands: its status, the AI entry files, and
// the card curation writes (commit a previewed card, skip or unskip a raw
// article, confirm a research note).
#pragma once

#include "commands/command_table.h"

namespace qm::local_kb {

void register_local_kb_commands(commands::CommandTable& table);

}  // namespace qm::local_kb

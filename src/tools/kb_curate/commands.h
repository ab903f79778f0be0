// The curation commands of the knowledge base: the source card prefill and
// preview (its commit is the knowledge base's command, through the port
// composed here), the AI card and issue drafts, the manual issue prefill, the check of law references,
// and the commit of an issue annotation.
#pragma once

#include "foundation/commands/command_table.h"
#include "tools/kb_curate/kb_draft_model.h"

namespace qm::kb_curate {

void register_kb_curate_commands(commands::CommandTable& table);
// The card commit port over this module's preview store, and how the AI
// drafts reach the model.
void manage_kb_curate_state(commands::ManagedState& state, KbDraftModelSetup model);

}  // namespace qm::kb_curate

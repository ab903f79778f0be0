// The commands of document saves: the editor's save, the decision on a
// conflict candidate, and keeping an assistant answer as a document.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::workbench {

// save_workbench_document_version_v5, resolve_workbench_document_conflict_v5
// and save_workbench_assistant_output_v5, on the host's one data space.
void register_workbench_save_commands(commands::CommandTable& table);

}  // namespace qm::workbench

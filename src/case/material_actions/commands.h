// The analysis-job commands in the command table, each with the managed
// state `database`: `confirm_material_exclusion_suggestion` (`exclusionId`,
// `expectedRevision`), `exclude_case_material` (`caseFileId`, `target`,
// optional `reasonCode`), `exclude_prelink_case_material` (`caseFileId`,
// `inventoryRef`, optional `reasonCode`) and
// `control_material_failure_batch_v5` (`request`).
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::material_actions {

using commands::CommandTable;

void register_material_actions_commands(CommandTable& table);

}  // namespace qm::material_actions

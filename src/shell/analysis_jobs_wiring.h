// The analysis-job commands in the command table:
// `confirm_material_exclusion_suggestion` (arguments `exclusionId`,
// `expectedRevision`; managed state `database`), answering the confirmed
// exclusion's view.
#pragma once

#include "shell/command_table.h"

namespace qm::shell {

void register_analysis_jobs_commands(CommandTable& table);

}  // namespace qm::shell

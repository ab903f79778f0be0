// The front-end commands of the case to-dos, the case work logs and the Word
// files and packages the front end saves.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::case_records {

void register_case_records_commands(commands::CommandTable& table);

}  // namespace qm::case_records

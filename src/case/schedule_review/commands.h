// The commands of the hearing and preservation reviews and their lists.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::schedule_review {

void register_schedule_review_commands(commands::CommandTable& table);

}  // namespace qm::schedule_review

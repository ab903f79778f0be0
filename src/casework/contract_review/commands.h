// The contract review commands: .doc conversion, the redline and opinion
// exports, and the review history (list, detail, recycle and restore).
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::contract_review {

void register_contract_review_commands(commands::CommandTable& table);

}  // namespace qm::contract_review

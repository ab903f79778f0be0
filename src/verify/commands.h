#pragma once

#include "commands/command_table.h"

namespace qm::verify {

// The provider key checks, the model list of an OpenAI-compatible endpoint
// and the DeepSeek web research key status.
void register_verify_commands(commands::CommandTable& table);

}  // namespace qm::verify

#pragma once

#include "foundation/commands/command_table.h"

namespace qm::verify {

// The provider key checks, the model list of an OpenAI-compatible endpoint,
// the OCR key activation, the custom model profile verification and the
// DeepSeek web research key status.
void register_verify_commands(commands::CommandTable& table);

// Registers the state the settings commands lean on: the revoker of a
// removed custom profile's key. Call it once the managed CredentialBroker
// is in place.
void manage_verify_state(commands::ManagedState& state);

}  // namespace qm::verify

// The credential commands in the command table: save, revoke, verify and
// list credentials, the credential a provider sign-in produced, and the key
// lists of the multi-key services. They take the broker
// (qm::credentials::CredentialBroker), the business pool (qm::db::V5Database)
// and the sign-in tracker (qm::credentials::PiProviderAuthTracker) from
// managed state, run on the worker pool and answer the snake_case views of
// the credentials module, or its one-sentence messages.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::credentials {

using commands::CommandTable;

// save_v5_credential, revoke_v5_credential, verify_v5_credential,
// list_v5_credential_metadata, resolve_v5_auth_credential,
// list_credential_slots, remove_credential_slot, reorder_credential_slots,
// relabel_credential_slot.
void register_credential_commands(CommandTable& table);

// Both families: these and the credential services' (service_commands.h).
void register_credentials_commands(CommandTable& table);

}  // namespace qm::credentials

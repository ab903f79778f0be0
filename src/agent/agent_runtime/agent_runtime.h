// The program's side of the agent runtime process: finding the installed
// executable, starting one process per exchange and speaking its line
// protocol, the health handshake, the release record check, the provider
// catalog and its cache, the proxy environment handed to the runtime, the
// start-up pre-warm, run credentials and the audit trail, the launch of one
// run, direct chat, provider verification and activation, and the sign-in
// through the runtime. Every call that starts a process or waits blocks:
// run it on a pool thread.
//
// This header holds the module's commands and state; the rest sits in one
// header per concern beside it:
//   launcher.h         the launcher's options and locating the executable
//   runtime_process.h  a started runtime process and its lines
//   proxy.h            the proxy environment handed to the runtime
//   health.h           the health handshake, the pre-warm, the release record
//   catalog.h          the provider catalog, its cache and its models
//   failure_texts.h    the texts and classes of a runtime failure
//   trace.h            the records of one run's trace
//   run_credentials.h  a run's credential binding and the audit trail
//   launch.h           the checks and launch of one run
//   direct_chat.h      a direct chat and one-shot prompts
//   direct_turn.h      the direct route of a workbench turn
//   verification.h     provider verification and activation
//   custom_model.h     the user's own OpenAI-compatible provider
//   thinking_levels.h  the thinking levels offered for a model
//   custom_probe.h     the probe of the custom endpoint
#pragma once

#include <chrono>

#include <nlohmann/json_fwd.hpp>

#include "foundation/commands/command_table.h"
#include "foundation/credentials/credential_broker.h"

namespace qm::agent_runtime {

using Json = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;

// get_pi_provider_catalog, verify_pi_provider, verify_and_activate_v5_pi,
// begin_pi_provider_auth.
void register_agent_runtime_commands(commands::CommandTable& table);
// The state list_agent_model_options reads, the runner of note organizing
// and the element fill's runtime, registered at start-up.
void manage_agent_runtime_state(commands::ManagedState& state, const credentials::CredentialBroker& broker);

}  // namespace qm::agent_runtime

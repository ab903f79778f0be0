// The front-end commands of independent agent sessions:
// - `independent_pi_list_sessions` ({archived}) answers the unscoped sessions;
// - `independent_pi_create_session` ({cwdPath, title}),
//   `independent_pi_create_chat_session` ({title}) and
//   `independent_pi_create_case_session` ({caseId}) create one;
// - `independent_pi_update_cwd` ({sessionId, cwdPath}) moves its folder;
// - `independent_pi_read_binary_file` ({sessionId, path, exactPath}) answers
//   a file's bytes, `independent_pi_allow_preview_asset` (same input) lets
//   the window show one PDF through the scheme;
// - `independent_pi_send_message` ({sessionId, message, images,
//   reviewBindings, resendOf}) and `independent_pi_compact_context`
//   ({sessionId}) start a turn and answer its request id;
// - `independent_pi_cancel_run` ({sessionId, requestId}) stops it,
//   `independent_pi_steer` ({sessionId, content, images}) adds to it.
// Managed state: V5Database, V5Paths, IndependentPiRuntime, AllowedOriginals,
// CredentialBroker, IndependentHostTools.
#pragma once

namespace qm::commands {
class CommandTable;
class CommandCall;
}

namespace qm::independent_pi {

struct TurnServices;
// What a turn started from a command runs on: the managed state's database,
// runtime, broker, paths, host tools and ports.
TurnServices turn_services(const commands::CommandCall& call);

void register_independent_pi_commands(commands::CommandTable& table);

}  // namespace qm::independent_pi

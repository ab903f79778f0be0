// The front end's way back into an interactive provider sign-in: answering
// the prompt that is shown, and cancelling the pending sign-in. The flow
// itself (started by begin_pi_provider_auth) fills the pending cell and
// reads the channel.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/core/channel.h"
#include "foundation/core/sync.h"
#include "foundation/credentials/credential_commands.h"
#include "foundation/commands/command_table.h"

namespace qm::agent_models {

using commands::CommandTable;

// What the front end hands to the sign-in flow.
struct ProviderAuthAnswer {
    std::string prompt_id;
    std::string value;
};
struct ProviderAuthCancel {};
using ProviderAuthMessage = std::variant<ProviderAuthAnswer, ProviderAuthCancel>;

// The prompt currently awaiting an answer; the flow sets it when it shows one.
using ProviderAuthPromptHolder = core::PoisonableMutex<std::optional<std::string>>;

struct PendingProviderAuthSession {
    std::string session_id;
    core::Sender<ProviderAuthMessage> sender;  // unbounded
    std::shared_ptr<ProviderAuthPromptHolder> current_prompt;
};

// At most one pending sign-in per process.
using PendingProviderAuthCell = core::PoisonableMutex<std::optional<PendingProviderAuthSession>>;
PendingProviderAuthCell& pending_provider_auth();

inline constexpr std::string_view kAuthStateUnavailable = "认证状态不可用";
inline constexpr std::string_view kAuthSessionMissing = "认证会话不存在或已结束";
inline constexpr std::string_view kAuthPromptMismatch = "prompt_id 与当前认证输入不匹配";
inline constexpr std::string_view kAuthSessionEnded = "认证会话已结束";

// Hands the answer to the pending session's flow; the session stays pending.
std::expected<void, std::string> answer_pending_provider_auth(PendingProviderAuthCell& cell,
                                                              std::string_view session_id,
                                                              std::string_view prompt_id, std::string_view value);
// Takes the session out of the cell and tells its flow to stop.
std::expected<void, std::string> cancel_pending_provider_auth(PendingProviderAuthCell& cell,
                                                              std::string_view session_id);
// Clears the tracker's most recent sign-in and drops that session's
// baseline ("v5 认证状态不可用" when the tracker is broken).
std::expected<void, std::string> forget_provider_auth_session(credentials::AuthSessionTracker& tracker,
                                                              std::string_view session_id);

// respond_pi_provider_auth, cancel_pi_provider_auth (synchronous; the
// cancel takes the managed credentials::PiProviderAuthTracker, `tracker`).
void register_provider_signin_commands(CommandTable& table);

}  // namespace qm::agent_models

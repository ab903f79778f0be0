// The direct route of a workbench turn: one turn as one direct chat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_runtime/direct_chat.h"
#include "foundation/core/cancel.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

// What a turn froze when it was admitted, for its direct route.
struct DirectTurnContext {
    settings::Settings settings;
    // The program's broker; none: the credential store is opened.
    std::shared_ptr<credentials::CredentialBroker> broker;
    // The verified credential of the turn, checked again before use.
    std::optional<credentials::FrozenRunCredential> frozen_credential;
    // The user's own model, used only for "quillmark-custom".
    std::string custom_model_id, custom_endpoint;
};

struct DirectTurnRequest {
    std::string run_id, session_id, capability_snapshot_id, provider_id, model_id;
    std::uint64_t run_epoch = 0, session_revision = 0;
    std::string system_prompt, user_message;
    std::vector<agent_protocol::PiDirectHistoryMessage> history;
    std::uint32_t max_tokens = 0;
    std::uint16_t temperature_milli = 0;  // thousandths
};

struct DirectTurnResult {
    enum class Kind { Completed, ProviderRejected, Cancelled, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // the answer, or the failure's display text
    std::uint64_t input_tokens = 0, output_tokens = 0, reasoning_tokens = 0;
    std::optional<AgentLlmError> rejection;  // ProviderRejected: the provider's own refusal
};

// A catalog model's level on the direct route: the stored level (or
// "medium") brought onto a reasoning model's levels; none otherwise.
std::optional<std::string> direct_route_thinking_level(const agent_protocol::PiModelSummary& model,
                                                       const std::optional<std::string>& stored);

// One turn as one direct chat: resolves runtime, provenance, model and
// credential, runs the chat, and hands every streamed event to `forward`
// on a task of its own, in order; the last one has been handed on before
// this returns, also when the turn fails. Blocks.
DirectTurnResult run_fallback_direct_turn(const DirectTurnContext& context, const DirectTurnRequest& request,
                                          std::function<void(DirectChatEvent)> forward,
                                          const core::CancelToken& cancel);

}  // namespace qm::agent_runtime

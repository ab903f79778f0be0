// The one-shot model call of the workbench utilities: one fixed system
// prompt and one user message to the model the user configured, answered by
// one complete reply. No history, no tools, nothing streamed to the page.
// The call takes one of two roads: straight to the provider's
// chat-completions endpoint through the gateway, or one single turn of our
// agent runtime with the agent provider the settings choose. Every call
// blocks: run it on a pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_runtime/direct_chat.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/cancel.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/settings_record.h"

namespace qm::run_contract {

enum class TaskModelRoute { Direct, Runtime, Unavailable };

// Which rule decides the road (each caller fixes one).
enum class TaskModelRouteRule {
    // Direct for a loopback endpoint or a ready direct credential, else the
    // runtime when the agent provider is verified.
    Short,
    // Also direct for any endpoint on this computer or the local network,
    // or when a profile of the user's own provider matches the endpoint.
    Full,
};

// One complete reply.
struct TaskModelReply {
    std::optional<std::uint64_t> reasoning_tokens;
    std::string content;
    std::optional<std::string> finish_reason;  // as the provider sent it
    std::uint32_t output_budget = 0;           // the output-token cap sent
    bool reasoning_only = false;               // thoughts, but no answer
    bool via_runtime = false;
    llm_gateway::LlmVendorFamily capability = llm_gateway::LlmVendorFamily::UnknownOpenAiCompat;
};

// How the runtime road failed; every failure there, from a missing
// executable to a provider's refusal, is one of these.
struct RuntimeChatFailure {
    enum class Kind { runtime_unavailable, network_failed, provider_rejected, decode_failed, incomplete, cancelled };
    Kind kind = Kind::runtime_unavailable;
    std::optional<std::uint16_t> http_status;  // provider_rejected: the provider's status
};
// The log name: "runtime_unavailable", "network_failed", ...
std::string_view runtime_chat_failure_name(RuntimeChatFailure::Kind kind);
RuntimeChatFailure classify_runtime_chat_failure(const agent_runtime::AgentLlmError& error);

// What one caller fixes about its calls.
struct TaskModelCaller {
    std::string_view log_tag;  // "[selection-rewrite]"
    std::string_view system_prompt;
    TaskModelRouteRule route_rule = TaskModelRouteRule::Short;
    bool direct_json_object = false;
    llm_gateway::ThinkingIntent direct_thinking = llm_gateway::ThinkingIntent::Provider;
    // The direct road's time-out from the profile's, in seconds; null: the profile's.
    std::function<std::uint64_t(std::uint64_t)> direct_timeout;
    // The runtime road's temperature; none: the profile's.
    std::optional<float> runtime_temperature;
    std::string_view no_database_message;
    std::function<std::string(const RuntimeChatFailure&)> runtime_failure_message;
    // Neither road is open; takes the run settings.
    std::function<std::string(const settings::Settings&)> unavailable_message;
};

// What the command lends the call.
struct TaskModelContext {
    // The business database; the runtime road is refused without it.
    const db::V5Database* database = nullptr;
    // The program's broker; none: the credential store is opened.
    std::shared_ptr<credentials::CredentialBroker> broker;
    core::CancelToken cancel = core::CancelToken::never();
    // The pause before a gateway retry; null: a real wait (tests pass one).
    llm_gateway::RetrySleeper retry_sleep;
};

// Both agent ids are set and not blank.
bool has_agent_provider_and_model(const settings::Settings& settings);
// Plain substring tests for "127.0.0.1" and "localhost".
bool endpoint_mentions_loopback(std::string_view endpoint);
// Sets the thinking level of the chosen agent provider and model to "off"
// in this copy of the settings; nothing without both ids.
void disable_thinking_for_selected_model(settings::Settings& settings);

// The full rule.
TaskModelRoute decide_task_model_route(std::string_view endpoint, bool direct_ready, bool verified,
                                       bool custom_profile_present);
// The short rule.
TaskModelRoute decide_short_task_model_route(std::string_view endpoint, bool direct_ready, bool verified);

// The agent provider's stored credential is verified and not expired; false
// without both agent ids and on any failure to read it.
bool provider_credential_verified(const settings::Settings& settings, const credentials::CredentialBroker& broker);

// The road a call would take now and the direct provider profile, without
// calling the model; the error is the settings' when they cannot be read.
struct TaskModelProbe {
    TaskModelRoute route = TaskModelRoute::Unavailable;
    llm_gateway::LlmProviderProfile profile;
};
std::expected<TaskModelProbe, std::string> probe_task_model_route(TaskModelRouteRule rule,
                                                                  const TaskModelContext& context,
                                                                  const base::V5Paths& paths,
                                                                  base::AppVariant variant);

// A failed exchange: the sentence the user sees, whether the direct road's
// service timed out or could not be reached, and whether no road was open
// (the message is then the caller's `unavailable_message`).
struct TaskModelFailure {
    std::string message;
    bool unreachable = false;
    bool no_road = false;
};

// Reads the settings afresh, decides the road and makes one model exchange.
std::expected<TaskModelReply, TaskModelFailure> run_task_model_call_coded(const TaskModelCaller& caller,
                                                                          const TaskModelContext& context,
                                                                          const base::V5Paths& paths,
                                                                          base::AppVariant variant,
                                                                          std::string_view user_message);
// The same with the failure's sentence.
std::expected<TaskModelReply, std::string> run_task_model_call(const TaskModelCaller& caller,
                                                               const TaskModelContext& context,
                                                               const base::V5Paths& paths, base::AppVariant variant,
                                                               std::string_view user_message);

}  // namespace qm::run_contract

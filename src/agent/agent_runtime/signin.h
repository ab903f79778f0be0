// The pieces of the provider sign-in that the commands and tests share.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_runtime/agent_runtime.h"
#include "foundation/credentials/credential_commands.h"

namespace qm::agent_runtime {

using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

struct SignInContext {
    std::optional<credentials::CredentialBroker> broker;
    std::shared_ptr<db::V5Database> database;
    UrlOpener open_url;
    // Where the "pi-provider-auth-event" payloads go; none: the event hub.
    std::function<void(const Json&)> emit;
};

// Starts the sign-in task and answers its session id.
std::expected<std::string, std::string> begin_pi_provider_auth(const SignInContext& ctx,
                                                               credentials::PiProviderAuthTracker& tracker,
                                                               std::string_view provider_id, std::string_view auth_type,
                                                               const std::optional<std::string>& login_method);

// An https address on one of the provider's own sign-in hosts.
bool signin_url_allowed(std::string_view provider_id, std::string_view url);
bool open_allowed_signin_url(std::string_view provider_id, std::string_view url, const UrlOpener& open);
std::optional<std::string> preselected_auth_answer(std::string_view provider_id, std::string_view auth_type,
                                                   const std::optional<std::string>& login_method,
                                                   std::string_view prompt_type,
                                                   const std::optional<std::vector<agent_protocol::PiAuthOption>>& options);
// runtime/openai-chatgpt-device-id of the v5 layout, made once.
std::expected<std::string, std::string> chatgpt_device_id();
std::optional<std::string> remembered_pi_model(const settings::Settings& settings, std::string_view provider_id);
void emit_provider_auth_event(const SignInContext& ctx, std::string_view type, std::string_view session_id,
                              Json members);
void auto_activate_pi_provider(const SignInContext& ctx, std::string provider_id, std::string session_id,
                               std::string handle, std::int64_t revision);

}  // namespace qm::agent_runtime

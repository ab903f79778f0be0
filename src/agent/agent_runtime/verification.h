// Provider verification and activation, the analysis worker's wake-up, and
// the sign-in's credential check.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/direct_chat.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_record.h"

namespace qm::db {
class V5Database;
}

namespace qm::agent_runtime {

struct PiProviderVerification {
    bool ok = false;
    std::string message, provider_id, model_id;
    std::optional<std::string> credential_type;
    std::uint64_t latency_ms = 0;
};
Json pi_provider_verification_json(const PiProviderVerification& v);
// The vendor's model list that checks a key without the runtime (for the
// user's own provider, beside the endpoint the settings hold); none: only a
// real request decides.
std::optional<std::string> pi_models_list_url(std::string_view provider_id, const settings::Settings& settings);
// The user's own provider while the settings' cloud backend is the custom one.
bool is_custom_backend_provider(const settings::Settings& settings, std::string_view provider_id);
// A model id in an OpenAI-style model list ("data" or "models" entries with
// an "id"): listed as given, listed only in another ASCII letter case (with
// the id as listed), or not listed (also for text that is no such list).
struct ListedModel {
    enum class Match { None, Exact, OtherCase };
    Match match = Match::None;
    std::string listed_id;
};
ListedModel find_model_case_insensitively(std::string_view listing, std::string_view model_id);
// "接口型号列表里没有「{id}」；{message}" for a model the list did not name.
std::string prefix_unlisted_model(const std::optional<std::string>& model_id, std::string_view message);
// The output budget raised for a profile driven as a reasoning model
// without a level table, so its answer still fits after its thinking
// (at most 16384); never lowered.
std::uint32_t reasoning_output_floor(std::uint32_t base, const std::optional<settings::BoxProfile>& profile);
// The verification probe's output budget: 64 at "off", else 2048, then the
// reasoning floor of the profile.
std::uint32_t probe_max_tokens(std::string_view level, const std::optional<settings::BoxProfile>& profile);
// A failed probe in the user's words: a provider's refusal with its status,
// its code (made safe unless it is "invalid_api_key") and whether a retry may help.
std::string probe_error_text(const AgentLlmError& error);

std::expected<PiProviderVerification, std::string> run_pi_provider_verification(
    std::optional<settings::Settings> settings, const credentials::CredentialBroker& broker,
    std::string_view provider_id, std::string_view model_id);

struct VerifyAndActivateInput {
    std::string provider_id, model_id, credential_handle;
    std::int64_t credential_revision = 0;
    std::optional<std::string> thinking_level;
};
std::expected<Json, std::string> verify_and_activate_v5_pi(const credentials::CredentialBroker& broker,
                                                           const db::V5Database& database,
                                                           const VerifyAndActivateInput& input);

// The analysis worker's wake-up, called once a provider is activated (the
// worker registers it when it starts); nothing happens before that.
void set_analysis_worker_wake(std::function<void()> wake);
void wake_analysis_worker();

// The sign-in's credential: the provider's canonical credential must be
// this handle and revision, in state unverified or valid (valid when asked).
std::expected<credentials::CredentialMetadata, std::string> check_pi_auth_binding(
    const credentials::CredentialBroker& broker, std::string_view provider_id, std::string_view credential_handle,
    std::int64_t revision, bool require_valid);

}  // namespace qm::agent_runtime

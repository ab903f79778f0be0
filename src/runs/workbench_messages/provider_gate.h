// The provider readiness gate: before a run is handed to the agent, the
// settings decide which provider and model it uses, and the gate proves that
// this pair is ready — a stored, valid credential with its secret, and a
// verified "pi" capability activation for exactly this provider, model,
// endpoint and credential revision. Otherwise the run is refused with one
// short sentence that sends the lawyer to 设置 → AI. The gate reads only.
// All calls block: run them on a pool thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/capability_activation.h"
#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/settings_record.h"

namespace qm::db {
class V5Database;
}

namespace qm::workbench_messages {

// The provider and model the settings choose for an agent run.
struct PiSelection {
    std::string provider_id;  // trimmed
    std::string model_id;     // trimmed, then normalised for its provider
    bool operator==(const PiSelection&) const = default;
};

// `pi_provider_id` and `pi_model_id`, each trimmed and unset when blank:
// both set gives the selection, neither gives none, one alone is an error
// ("Pi provider 与模型必须同时选择", or the custom provider's own sentence
// when it is chosen without a model, which is also logged).
std::expected<std::optional<PiSelection>, std::string> resolve_pi_selection(const settings::Settings& settings);

// What a run may go on with: the credential record as the broker returned
// it, the verified activation it is bound to, and the provider (before the
// custom provider is mapped to its profile) and model that were chosen.
struct VerifiedAiProvider {
    credentials::CredentialMetadata credential;
    credentials::CapabilityActivation activation;
    std::string provider_id;
    std::string model_id;
};

// The codes of the gate's refusals, in the order of its checks.
inline constexpr std::string_view kProviderSelectionIncompleteCode = "selection_incomplete";
inline constexpr std::string_view kProviderCustomModelUnselectedCode = "custom_model_unselected";
inline constexpr std::string_view kProviderCustomModelChangedCode = "custom_model_changed";
inline constexpr std::string_view kProviderCredentialReadFailedCode = "credential_read_failed";
inline constexpr std::string_view kProviderCredentialMissingCode = "credential_missing";
inline constexpr std::string_view kProviderCredentialUnverifiedCode = "credential_unverified";
inline constexpr std::string_view kProviderActivationReadFailedCode = "activation_read_failed";
inline constexpr std::string_view kProviderActivationMissingCode = "activation_missing";

// The gate. `profile` is the direct-model provider profile built from the
// same settings (its endpoint and model describe the custom provider). The
// refusal is the text to show the lawyer, under one of the codes above.
std::expected<VerifiedAiProvider, base::CodedError> require_verified_ai_provider_coded(
    const db::V5Database& database, const credentials::CredentialBroker& broker, std::string_view data_space_id,
    const settings::Settings& settings, const llm_gateway::LlmProviderProfile& profile,
    const core::Clock& clock = core::system_clock_instance());
// The same with the refusal's sentence.
std::expected<VerifiedAiProvider, std::string> require_verified_ai_provider(
    const db::V5Database& database, const credentials::CredentialBroker& broker, std::string_view data_space_id,
    const settings::Settings& settings, const llm_gateway::LlmProviderProfile& profile,
    const core::Clock& clock = core::system_clock_instance());

// The gate as a workbench turn meets it: the program's broker (none: the
// credential store is opened), and the profile of the user's own provider
// from `settings` (its endpoint, and `custom_llm_model`).
std::expected<VerifiedAiProvider, base::CodedError> require_verified_turn_provider_coded(
    const db::V5Database& database, const credentials::CredentialBroker* broker, std::string_view data_space_id,
    const settings::Settings& settings);
// The same with the refusal's sentence.
std::expected<VerifiedAiProvider, std::string> require_verified_turn_provider(
    const db::V5Database& database, const credentials::CredentialBroker* broker, std::string_view data_space_id,
    const settings::Settings& settings);

// Secrets and personal information removed, at most 500 characters: the
// form a read failure takes in a refusal.
std::string redact_error_detail(std::string_view text);

}  // namespace qm::workbench_messages

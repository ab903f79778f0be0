// One run: the model it uses, every check before it may start, and what the
// launch hands to the run loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/provenance.h"
#include "agent/agent_run/credential_vault.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/runtime_process.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_run {
class CustomModelDescriber;
}

namespace qm::agent_runtime {

// What the launch hands to the run loop.
struct PiLaunchCredential {
    std::optional<credentials::CredentialMetadata> stored;  // leased by the run loop
    std::string inline_payload;                             // the local placeholder
};

// The context window and image input of a run's model.
struct PiRunModelLimits {
    std::uint64_t context_window = 0;
    bool supports_images = false;
    // The catalog's prices of the model, when it has them.
    std::optional<agent_protocol::PiModelCost> cost_rates;
};

struct PiRunLaunch {
    PiLaunchSpec spec;
    agent_protocol::ExactRuntimeProvenance runtime_provenance;
    std::string provider_id, model_id;
    std::optional<std::string> thinking_level;
    bool custom_model = false;  // the run loop builds the custom model from the settings
    PiLaunchCredential credential;
    std::string credential_type;  // "api_key", "local_runtime", "pi_credential_bundle"
    std::string credential_source = "credential_broker";
    bool credential_required = true;
    credentials::CredentialBroker* broker = nullptr;
    std::shared_ptr<credentials::CredentialBroker> owned_broker;
    std::string custom_endpoint;
    settings::Settings settings;
    // The model's window and image input as the launch resolved them.
    std::optional<PiRunModelLimits> model_limits;
    // Starts the run's process: the runtime's variables, the proxy, and
    // QUILLMARK_RUNTIME_PARENT_PID; the standard-error tail redacts `secrets`.
    std::expected<RuntimeProcess, std::string> start(std::vector<std::string> secrets = {}) const;
    // The `credential_deliver` line for `binding` (it carries the secret:
    // the caller writes it and wipes it). A stored credential is checked
    // against the vault and leased once.
    std::expected<std::string, std::string> credential_deliver_line(const ProviderCredentialBinding& binding) const;
};

// Where a run's stored credential that the runtime hands back refreshed is
// saved and then marked valid: the vault over the launch's broker and the
// binding it checks. Nothing for an inline credential or without a broker.
struct PiRunCredentialSource {
    std::shared_ptr<agent_run::RunCredentialVault> vault;
    agent_run::CredentialBinding binding;
};
std::optional<PiRunCredentialSource> run_credential_source(const PiRunLaunch& launch,
                                                           const ProviderCredentialBinding& binding);

// How the run loop describes the custom provider's model of a run this
// launch prepared: from the launch's settings, endpoint and credential.
// Nothing for the other providers, whose models the runtime knows.
std::shared_ptr<agent_run::CustomModelDescriber> custom_model_describer_of(const PiRunLaunch& launch);

std::expected<PiRunModelLimits, std::string> resolve_run_model_limits(const settings::Settings& settings,
                                                                      const Catalog& catalog,
                                                                      std::string_view requested_selection);

// The limits of a selected run model: the one rule behind
// `resolve_run_model_limits`, which a live turn's preparation freezes too.
// Beside the window and image input, the catalog entry's output allowance
// (none for the user's own model) and whether image input was decided at
// all (Unset for the user's own model when nothing says).
struct SelectedModelLimits {
    PiRunModelLimits limits;
    std::optional<std::uint32_t> max_output_tokens;
    ImageSupport images = ImageSupport::Unset;
};
std::expected<SelectedModelLimits, std::string> selected_model_limits(const settings::Settings& settings,
                                                                      const Catalog& catalog,
                                                                      std::string_view provider_id,
                                                                      std::string_view model_id);

// The provider, model and thinking level a run of the settings uses
// (`requested`: "provider/model" or empty for the settings' own choice).
struct PiModelSelection {
    std::string provider_id, model_id;
    std::optional<std::string> thinking_level;
};
std::expected<PiModelSelection, std::string> resolve_pi_model_selection(const settings::Settings& settings,
                                                                        const Catalog& catalog,
                                                                        std::string_view requested);

struct PiLaunchInput {
    settings::Settings settings;
    std::string custom_endpoint;
    std::string requested_selection;  // "provider/model" or empty: the settings' selection
    std::optional<std::string> requested_thinking_level;
    std::optional<credentials::CredentialBroker> broker;
    // The independent agent's turns and one-shot reviews name the missing
    // credential in the user's words ("本机凭据库") instead of the broker's.
    bool vault_wording = false;
};

// Every check before a run may start; a refusal is the user's sentence and
// nothing is started.
std::expected<PiRunLaunch, std::string> prepare_pi_run_launch(const PiLaunchInput& input);

}  // namespace qm::agent_runtime

// The case import's view of our agent runtime: the settings' model choice,
// the installed runtime, its catalog and release record, and the provider's
// stored credential, as the analysis authority freeze reads them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/agent_protocol/runtime_records.h"
#include "case/analysis_jobs/analysis_job.h"
#include "workspace/case_import/case_import.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/settings/settings_record.h"

namespace qm::app {

// The tokenizer every frozen model is counted with.
inline constexpr std::string_view kInputTokenizerId = analysis_jobs::kInputTokenizerId;
inline constexpr std::string_view kInputTokenizerVersion = analysis_jobs::kInputTokenizerVersion;
inline constexpr std::string_view kInputTokenSafetyStrategy = analysis_jobs::kInputTokenSafetyStrategy;
std::string_view input_tokenizer_sha256();

// A runtime catalog entry as a job freezes it, under the release record's
// catalog revision; none when the entry takes no text or states no context
// window or no output limit within it.
std::optional<analysis_jobs::FrozenPiCatalogModel> freeze_runtime_catalog_model(
    std::string_view provider_id, const agent_protocol::PiModelSummary& model, std::string_view catalog_revision);

// The settings' own model (the custom endpoint's) frozen the same way; none
// when the settings name no model.
std::optional<analysis_jobs::FrozenPiCatalogModel> freeze_settings_custom_model(const settings::Settings& settings,
                                                                                std::string_view catalog_revision);

// The choice the settings make: provider, model (the custom endpoint's own
// model when the custom provider names none), the custom profile.
case_import::AgentModelChoice agent_model_choice_from_settings(const settings::Settings& settings,
                                                               std::string_view catalog_revision);

// The access over the launcher and `broker`.
std::shared_ptr<case_import::AnalysisRuntimeAccess> make_analysis_runtime_access(
    std::shared_ptr<credentials::CredentialBroker> broker);

}  // namespace qm::app

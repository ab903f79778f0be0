// The reporter's model: the frozen record's rules, the live catalog it is
// checked against, the run's error, and the thinking level it gets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/runtime_records.h"
#include "case/analysis_jobs/analysis_job.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "projects/overview_reporter/sessions.h"
#include "foundation/settings/settings_record.h"

namespace qm::overview_reporter {

// 64 lower-case hex digits over the record's compact JSON form.
std::string frozen_model_exact_hash(const analysis_jobs::FrozenPiCatalogModel& model);
// The rules a frozen record must keep; the error names the first broken one.
std::expected<void, std::string> check_frozen_model_rules(const analysis_jobs::FrozenPiCatalogModel& model);
bool frozen_model_matches(const analysis_jobs::FrozenPiCatalogModel& live, const JobSourceSetAuthorization& authorized);

struct CloudModelRoute {
    std::string model;
    double temperature = 0.3;
    uint64_t max_tokens = 0;
};
CloudModelRoute resolve_cloud_model_route(const settings::Settings& settings);

struct ReporterRunError {
    uint16_t status = 409;
    std::string code, message;
};
// Worth trying again later as it stands (the runtime, its catalog or its
// process was away), not a refusal.
bool is_transient(const ReporterRunError& e);
// The user-defined endpoint as the host records it.
struct CustomEndpointRecord {
    std::string display_name, model_id, base_url;
};
// The frozen record of the model the run will use, checked against the job's
// grant; the caller then compares it with the authorization.
std::expected<analysis_jobs::FrozenPiCatalogModel, ReporterRunError> check_live_catalog(
    std::string_view provider_id, std::string_view model_id,
    const std::vector<analysis_jobs::FrozenPiCatalogModel>& catalog, std::string_view catalog_revision,
    const analysis_worker::JobCapabilityBinding& grant, const settings::Settings& settings,
    const std::optional<CustomEndpointRecord>& custom_endpoint);

// What a run's model is checked against when it starts: the installed
// runtime's catalog frozen under that runtime's catalog revision by the same
// rules the import froze the job's model with (the user-defined endpoint's
// model among them when one is configured), the settings and the host's
// record of the endpoint.
struct LiveModelCatalog {
    std::vector<analysis_jobs::FrozenPiCatalogModel> models;
    std::string catalog_revision;
    settings::Settings settings;
    std::optional<CustomEndpointRecord> custom_endpoint;
};
using LiveModelCatalogLoader = std::function<std::expected<LiveModelCatalog, ReporterRunError>()>;
// The provider and model the current settings select against the live
// catalog must be the frozen ones. A selection that cannot be resolved is
// "custom_model_unselected" when the user-defined provider names no model,
// else "pi_selection_invalid" (status 400, the resolver's message).
std::expected<void, ReporterRunError> check_run_model_selection(const LiveModelCatalog& live,
                                                                const JobSourceSetAuthorization& authorized);
// The job's frozen model against the live state: the settings' selection
// (check_run_model_selection), the runtime's catalog revision, the live
// record (check_live_catalog) and its equality with the authorization,
// exact hash included. Returns the live record.
std::expected<analysis_jobs::FrozenPiCatalogModel, ReporterRunError> check_run_model(
    const LiveModelCatalog& live, const JobSourceSetAuthorization& authorized,
    const analysis_worker::JobCapabilityBinding& grant);
// The text a round's failure carries: the message, then "code=" and the
// reason code, which the worker's failure recording looks for.
std::string reporter_run_error_text(const ReporterRunError& e);

enum class ThinkingLevelSource { override_file, box_profile_default, policy_lowest };
std::string_view to_text(ThinkingLevelSource s);
struct ThinkingLevelChoice {
    std::optional<std::string> level;
    ThinkingLevelSource source = ThinkingLevelSource::policy_lowest;
};
// The level in `runtime/overview-thinking-level` of the data root: exactly
// "off", "low", "medium" or "high" once trimmed; anything else is none.
std::optional<std::string> read_thinking_level_override(const std::filesystem::path& runtime_dir);
ThinkingLevelChoice choose_thinking_level(const settings::Settings& settings, std::string_view provider_id,
                                          std::string_view model_id, const std::optional<std::string>& override_level,
                                          bool refill);
// The level the model gets: a named level clamped to what it supports, else
// its lowest.
std::string apply_thinking_level(const ThinkingLevelChoice& choice, const agent_protocol::PiModelSummary& model);

}  // namespace qm::overview_reporter

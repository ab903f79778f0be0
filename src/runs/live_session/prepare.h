// Preparation: the host side of a turn before any agent work. It checks the
// session binding, finds and probes the agent runtime, freezes the skills,
// model and capabilities, and fixes the run's identity and validated
// envelope; then the prepared session becomes the run loop's request.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/provenance.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_store/runs.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/run_request.h"
#include "foundation/settings/settings_record.h"

namespace qm::live_session {

// The workspace, conversation and session a caller is bound to, and the
// workspace revision it read.
struct DurableSessionBinding {
    std::string workspace_id, conversation_id, session_id;
    std::uint64_t workspace_revision = 0;
};

// The user's own endpoint and model, for the direct route.
struct DirectModelConfig {
    std::string endpoint, model_id;
};

// The agent runtime as the installation holds it.
struct LocatedRuntime {
    std::string runtime_version, pi_sdk_version;
    std::uint32_t health_protocol_version = 0, projection_schema_version = 0;
    agent_protocol::ExactRuntimeProvenance exact;
};

// What preparation asks of the running program about its agent runtime.
class PreparationHost {
public:
    virtual ~PreparationHost() = default;
    virtual std::optional<std::filesystem::path> runtime_executable() = 0;
    // The health probe; a success fills the process-wide runtime cache, a
    // failure empties it.
    virtual std::expected<void, agent_runtime::PiHealthError> probe_health(const std::filesystem::path& program) = 0;
    virtual std::expected<LocatedRuntime, std::string> locate_runtime() = 0;
    virtual std::expected<agent_runtime::Catalog, std::string> fetch_catalog() = 0;
    virtual std::expected<agent_runtime::PiModelSelection, std::string> select_model(
        const settings::Settings& settings, const agent_runtime::Catalog& catalog, std::string_view direct_model_id) = 0;
};
// Over the installed runtime, its health probe and its catalog cache.
std::shared_ptr<PreparationHost> installed_preparation_host();

// The route a turn of these settings runs on: the fallback direct route
// when the settings choose it, else the agent runtime.
agent_store::RuntimeRoute settings_runtime_route(const settings::Settings& settings);

// Freezes a new sealed skill set of the data space; its id.
using SkillSetFreezer =
    std::function<std::expected<std::string, std::string>(const db::V5Database&, std::string_view data_space_id)>;
// A sealed snapshot of the usable skills (installed, enabled, compatible,
// instruction content) at their current revisions.
std::expected<std::string, std::string> freeze_enabled_skill_set(const db::V5Database& database,
                                                                 std::string_view data_space_id);

// The health probe of a preparation's runtime, started ahead of the
// preparation on the worker pool, so that the probe's process runs while the
// caller builds the rest of the turn; the preparation takes its outcome at
// its runtime step. Dropping it leaves the probe to end by itself.
class RuntimeHealthProbe {
public:
    explicit RuntimeHealthProbe(std::shared_ptr<PreparationHost> host);
    // Waits for the probe: "health" or "incompatible" when the runtime
    // cannot serve, none when it can (or when no runtime is found).
    std::optional<std::string> unavailable_reason();

private:
    struct State;
    std::shared_ptr<PreparationHost> host_;
    std::shared_ptr<State> state_;
};

struct LiveSessionPreparationRequest {
    std::optional<std::string> skill_set_snapshot_id;
    DurableSessionBinding binding;
    db::V5Database database;
    settings::Settings settings;
    DirectModelConfig direct_model;
    std::vector<std::string> tool_names;
    std::shared_ptr<PreparationHost> host;  // none: the runtime cannot be found
    // The probe of `host` started by the caller; none: the preparation
    // probes at its runtime step.
    std::shared_ptr<RuntimeHealthProbe> health_probe;
    // With a probe of the caller's: the preparation does not wait for it and
    // leaves `runtime_unavailable_reason` empty; the caller takes the
    // probe's answer before anything that depends on it is used (a run
    // request carries it as its pending probe). Nothing the preparation does
    // depends on it.
    bool probe_answer_taken_later = false;
    std::optional<agent_store::RuntimeRoute> route_override;
    SkillSetFreezer freeze_skill_set = freeze_enabled_skill_set;
    // The agent task the run is tracked under; it is named in the run's
    // invocation and kept in step with the run (see `LiveRunRequest`).
    std::optional<std::string> task_id;
};

enum class TextOnly { No, Yes, Undetermined };

struct RuntimeProvenanceReference {
    std::string runtime_provenance_id, runtime_version, pi_sdk_version, content_hash;
    Json exact_json;
    std::uint32_t runtime_health_protocol_version = 0, projection_schema_version = 0;
};


struct PreparedLiveSession {
    std::optional<std::uint64_t> max_output_tokens;
    agent_store::AgentRunEnvelope envelope;
    agent_store::CapabilitySnapshot capability_snapshot;
    RuntimeProvenanceReference runtime_provenance;
    PreparedRunBinding run_binding;
    PreparedRunEpoch run_epoch_plan;
    std::optional<std::string> runtime_unavailable_reason;  // "health" or "incompatible"
    agent_store::RuntimeRoute route = agent_store::RuntimeRoute::pi;
    TextOnly text_only = TextOnly::Undetermined;
    // Carried for the run request.
    std::string data_space_id, principal_id;
    std::optional<std::string> case_id;
    agent_protocol::ExactRuntimeProvenance exact_provenance;
    std::uint64_t context_window = 0;
};

// The host side of a turn before any agent work: checks the binding,
// makes sure the session exists, freezes skills, runtime, model and
// capabilities, and fixes the run's identity and its validated envelope.
LiveResult<PreparedLiveSession> prepare_live_session(LiveSessionPreparationRequest request);
// Moves the prepared values into the run request; the caller adds the
// agent run, the lawyer's message and any continuation.
void apply_prepared_session(LiveRunRequest& request, const PreparedLiveSession& prepared);

// The run loop's request for a prepared turn over the launcher's launch:
// the model, thinking level and runtime build are the ones preparation
// froze, never re-read from the settings. A launch of another model or
// build is refused.
std::expected<agent_run::PiRunRequest, std::string> prepared_pi_run_request(const PreparedLiveSession& prepared,
                                                                           const agent_runtime::PiRunLaunch& launch);
// The same over a launch prepared now from the settings in force and the
// program's credential broker (refused without one, or for a turn frozen
// to the thin fallback).
std::expected<agent_run::PiRunRequest, std::string> launch_prepared_pi_run(
    const std::shared_ptr<credentials::CredentialBroker>& broker, const PreparedLiveSession& prepared);

// The UUID-shaped id of a record whose identity is its content.
std::string stable_record_id(std::string_view kind, std::string_view key);

// The installation's id: the one the running program holds, else the
// first principal's of the data space.
std::expected<std::optional<std::string>, std::string> resolve_installation_id(
    const db::V5Database& database, std::string_view data_space_id, const std::optional<std::string>& held);

}  // namespace qm::live_session

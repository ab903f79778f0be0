// The run request of a headless overview run: the principal, the
// authorization, the capability snapshot and the runtime build it is
// assembled from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/agent_protocol/provenance.h"
#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/runs.h"
#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "projects/overview_reporter/overview_reporter.h"
#include "projects/overview_reporter/sessions.h"

namespace qm::overview_reporter {

// What a caller presents to run a reporter: exactly the binding's fields.
using ReporterRuntimeRequest = ReporterRuntimeBinding;

// The execution principal the agent runtime runs as.
struct RuntimePrincipal {
    std::string id, data_space_id;
};

// The authorization of either path (reporter or projector) in one form.
struct MaterialBackgroundAuthorization {
    std::string data_space_id, analysis_job_id, scope_kind, session_id, case_id, material_root_id, source_set_id,
        source_sha256, target_document_id, capability_snapshot_id, provider_id, model_id, skill_set_snapshot_id,
        catalog_revision, catalog_entry_sha256, input_tokenizer_id, input_tokenizer_version, input_tokenizer_sha256,
        input_token_safety_strategy;
    int64_t source_revision = 0, analysis_job_revision = 0;
    uint64_t context_window_tokens = 0, max_output_tokens = 0;
    bool supports_text_input = false, supports_image_input = false, supports_tool_calls = false,
         supports_strict_tool_sampling = false;
};

// The installed runtime build a run is pinned to.
struct RuntimeBuildReference {
    std::string runtime_id, runtime_version, pi_sdk_version;
    uint32_t protocol_version = 0, projection_schema_version = 0;
    core::Json provenance;
};

struct RunCapabilitySnapshot {
    std::string id, data_space_id;
    core::Json capabilities;
    agent_store::ModelCapabilitySnapshot model;
    std::string content_hash;
};

struct MaterialBackgroundRunRequest {
    agent_store::AgentRunEnvelope envelope;
    std::string run_id, session_id, capability_snapshot_id, runtime_id, workspace_binding_sha256,
        source_view_binding_sha256;
    int64_t run_epoch = 0, session_revision = 0, workspace_revision = 0;
    RunCapabilitySnapshot capability_snapshot;
    RuntimeBuildReference runtime_reference;
    // The path's authorization as it was proved for this request.
    JobSourceSetAuthorization authorization;
};

// Authorizes the binding (reporter or projector path), resolves the
// principal, the live case workspace, the capability snapshot and the
// runtime build, and assembles the validated run envelope. Reads only.
ManagerResult<MaterialBackgroundRunRequest> build_reporter_runtime_request(
    std::string_view runtime_message, std::string_view projection_message, db::Pool& pool,
    std::string_view data_space_id, const RuntimePrincipal& principal, const ReporterRuntimeBinding& binding,
    const agent_protocol::ExactRuntimeProvenance& runtime_provenance);
agent_store::RunEnvelopeRegistry& register_material_job(agent_store::RunEnvelopeRegistry& registry,
                                                        std::string_view material_job_id,
                                                        std::string_view data_space_id);
// "pi-runtime-" and the first 40 hex digits of the provenance's digest.
ManagerResult<RuntimeBuildReference> runtime_build_reference(const agent_protocol::ExactRuntimeProvenance& provenance);

// The projector's authority on one committed report version: its own
// immutable session row, never the reporter's catalog grant. Reads only.
ManagerResult<JobSourceSetAuthorization> authorize_projector_request(db::Pool& pool, std::string_view data_space_id,
                                                                     const ReporterRuntimeBinding& binding);
// A signed decimal 64-bit integer: one optional sign, then digits only.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

}  // namespace qm::overview_reporter

// Durable agent runs: the capability snapshot a run is bound to, the check
// of its sealed skill set, creating a run and moving its state, validating
// a run envelope against what is registered, the start-up reconciliation of
// runs a previous process left open, and the runtime build a run names.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/provenance.h"
#include "agent/agent_store/agent_store.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::agent_store {

// ---------------------------------------------------------------------------
// Capability snapshots

enum class ImageCapability { supported, unsupported, unknown };

struct ModelCapabilitySnapshot {
    std::string provider_id;
    std::string model_id;
    bool supports_text = true;
    bool supports_images = false;
    ImageCapability image_capability = ImageCapability::unknown;
    bool supports_tools = false;
    bool supports_strict_schema = false;
    uint64_t context_window_tokens = 0;
};

// The compact stored form, eight keys in field order.
std::string model_capability_to_json(const ModelCapabilitySnapshot& m);
// Every key required but `image_capability` (absent: unknown).
std::expected<ModelCapabilitySnapshot, std::string> parse_model_capability(std::string_view text);

struct CapabilitySnapshot {
    std::string id;
    std::string data_space_id;
    std::vector<std::string> capabilities;  // sorted by bytes, no duplicates
    ModelCapabilitySnapshot model;
    std::string content_hash;
};

RepoResult<std::string> capability_content_hash(std::string_view data_space_id,
                                                const std::vector<std::string>& capabilities,
                                                const ModelCapabilitySnapshot& model);
RepoResult<CapabilitySnapshot> build_capability_snapshot(std::string id, std::string data_space_id,
                                                         std::vector<std::string> capabilities,
                                                         ModelCapabilitySnapshot model);
RepoResult<void> ensure_capability_snapshot(db::Connection& txn, const CapabilitySnapshot& snapshot);

// ---------------------------------------------------------------------------
// The content digest of a sealed skill set without entries.
inline constexpr std::string_view kEmptySkillSetDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Skill-set verification of a run: the snapshot exists in the data space, is
// sealed, holds exactly its entry count, every entry's content hash is its
// registry revision's, and its digest is that of its entries. A caller may
// pass its own check instead. The error is the skill library's display text.
using SkillSetVerifier = std::function<std::expected<void, std::string>(
    db::Connection&, std::string_view data_space_id, std::string_view skill_set_snapshot_id)>;
std::expected<void, std::string> verify_sealed_skill_set_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                                  std::string_view skill_set_snapshot_id);

// ---------------------------------------------------------------------------
// Runs

// The data space of the envelope's scope.
std::string envelope_data_space(const AgentRunEnvelope& e);
// The compact JSON of the envelope, fourteen keys, absent values as null.
std::string run_envelope_to_json(const AgentRunEnvelope& e);
// The lower-case hexadecimal SHA-256 of that JSON: what a continuation
// records as the envelope it was validated against.
std::string envelope_fingerprint(const AgentRunEnvelope& e);

// Creates an `accepted` run with its snapshot, skill-set reference and its
// accepted event, inside the caller's write transaction.
RepoResult<void> create_agent_run(db::Connection& txn, const AgentRunEnvelope& envelope,
                                  const CapabilitySnapshot& snapshot, const SkillSetVerifier& verify = {});

// The compare-and-set of a run's state: the run moves to `to` only from one
// of `from`. False when no row changed (a lost race).
RepoResult<bool> transition_agent_run(db::Connection& conn, std::string_view run_id,
                                      std::initializer_list<std::string_view> from, std::string_view to);

// ---------------------------------------------------------------------------
// Run envelope validation

struct RunEnvelopeRegistry {
    struct Case {
        std::string workspace_id, data_space_id;
    };
    struct Session {
        std::string data_space_id;
        std::optional<std::string> conversation_id;
    };
    struct Capability {
        std::string data_space_id;
        bool usable_discrete_credit_connector = false;
    };
    struct Run {
        std::string data_space_id;
        std::optional<std::string> credit_policy_id;
    };
    struct CreditDerivation {
        std::string parent_run_id, parent_policy_id;
        bool within_parent_policy = false;
    };
    std::map<std::string, std::string> principals, workspaces;
    std::map<std::string, Case> cases;
    std::set<std::string> modules;
    std::map<std::string, Session> sessions;
    std::map<std::string, Capability> capability_snapshots;
    std::map<std::string, std::string> skill_set_snapshots, credit_policies, tasks, material_jobs;
    std::map<std::string, Run> runs;
    std::map<std::string, std::string> capability_derivations;  // derivation id -> parent run id
    std::map<std::string, CreditDerivation> credit_derivations;
};

enum class RunEnvelopeRejection : int {
    RunIdentityMissing = 0,
    RuntimeNotSelected,
    RuntimeSelectionIncomplete,
    PrincipalNotRegistered,
    ScopeDataSpaceMismatch,
    ScopeAssistantMismatch,
    WorkspaceNotRegistered,
    CaseNotRegistered,
    ModuleNotRegistered,
    SessionNotRegistered,
    InteractiveRequiresConversation,
    SessionConversationMismatch,
    BackgroundCannotBindConversation,
    TaskNotRegistered,
    MaterialJobRequired,
    MaterialJobNotRegistered,
    CapabilitySnapshotMissing,
    SkillSetSnapshotMissing,
    CreditPolicyNotRegistered,
    CreditPolicyWithoutConnector,
    DelegatedParentInvalid,
    DelegatedCreditMismatch,
    DelegatedCreditExpands,
};
std::string_view run_envelope_rejection_text(RunEnvelopeRejection r);

// An envelope before validation: the runtime may still be unselected.
struct RunEnvelopeCandidate {
    AgentRunEnvelope envelope;  // its `runtime` is read only when `runtime_selected`
    bool runtime_selected = true;
};
std::expected<AgentRunEnvelope, RunEnvelopeRejection> validate_run_envelope(const RunEnvelopeCandidate& candidate,
                                                                            const RunEnvelopeRegistry& registry);

// ---------------------------------------------------------------------------
// Start-up reconciliation

// Fails every run left `accepted` or `running`; marks the half-done connector
// calls of the independent agents `unknown`. Returns the number failed.
RepoResult<uint64_t> reconcile_live_runs(const db::V5Database& database);

// ---------------------------------------------------------------------------
// Runtime provenance: the declared origin of the agent runtime build, as
// `runtime-release.json` beside the runtime holds it.

// The record and its decode, checks and stored value are the protocol's.
using agent_protocol::ExactRuntimeProvenance;
using agent_protocol::PackageProvenance;
using agent_protocol::RuntimeProvenanceError;
using agent_protocol::VendoredFileProvenance;
using agent_protocol::VendoredJsProvenance;
using agent_protocol::exact_runtime_provenance_to_json;
using agent_protocol::parse_exact_runtime_provenance;
using agent_protocol::validate_exact_runtime_provenance;

enum class RuntimeRoute { none, pi, fallback_direct };
RuntimeRoute parse_runtime_route(std::optional<std::string_view> text);

}  // namespace qm::agent_store

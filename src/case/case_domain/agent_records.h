// The frozen description of one agent run as it is stored in
// `agent_runs.envelope_json`, and the structured answers of the hearing
// slow line. Their written forms are compact JSON with a fixed key order,
// because other parts hash the text and query it in place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"

namespace qm::case_domain {

// --- agent run envelope ------------------------------------------------------------

struct CaseWorkspaceScope {
    std::string data_space_id, workspace_id, case_id;
};
struct CaseSeriesWorkspaceScope {
    std::string data_space_id, workspace_id, case_series_id;
};
struct StandaloneWorkspaceScope {
    std::string data_space_id, workspace_id;
};
struct WorkspaceScope {
    std::variant<CaseWorkspaceScope, CaseSeriesWorkspaceScope, StandaloneWorkspaceScope> value;
};

struct ExternalProjectionScope {
    std::string data_space_id, remote_scope_snapshot_id;
};
struct RunScope {
    std::variant<WorkspaceScope, ExternalProjectionScope> value;
};

struct CaseModuleAssistant {
    std::string data_space_id, workspace_id, case_id, module_id;
};
struct CaseSeriesModuleAssistant {
    std::string data_space_id, workspace_id, case_series_id, module_id;
};
struct StandaloneAssistant {
    std::string data_space_id, workspace_id;
};
struct ExternalMobileAssistant {
    std::string data_space_id, binding_id, remote_scope_snapshot_id;
};
struct AssistantScope {
    std::variant<CaseModuleAssistant, CaseSeriesModuleAssistant, StandaloneAssistant, ExternalMobileAssistant> value;
};

struct InteractiveInvocation {
    std::string conversation_id;
    // The agent task the turn is tracked under in the task center; absent
    // for turns that have none.
    std::optional<std::string> task_id = std::nullopt;
};
struct SkillTaskInvocation {
    std::string task_id, conversation_id, skill_id;
};
struct ExternalConversationInvocation {
    std::string conversation_id, binding_id;
    uint64_t binding_revision = 0;
};
struct DelegatedTaskInvocation {
    std::string task_id, parent_run_id, capability_derivation_id;
    std::optional<std::string> credit_threshold_derivation_id;
};
struct ModuleBackgroundInvocation {
    std::string task_id;
};
struct MaterialBackgroundInvocation {
    std::string material_job_id;
};
struct RunInvocation {
    std::variant<InteractiveInvocation, SkillTaskInvocation, ExternalConversationInvocation, DelegatedTaskInvocation,
                 ModuleBackgroundInvocation, MaterialBackgroundInvocation>
        value;
};

struct PiRuntime {
    std::string runtime_version, provider_id, model_id, thinking_level;
};
struct NativeRuntime {
    std::string provider_id, model_id;
};
struct RuntimeSelection {
    std::variant<PiRuntime, NativeRuntime> value;
};

struct CaseSeriesRunAuthority {
    std::string member_selection_id;
    uint64_t scope_revision = 0;
};

struct AgentRunEnvelope {
    std::string run_id;
    std::string principal_id;
    RunScope scope;
    AssistantScope assistant;
    RunInvocation invocation;
    std::optional<CaseSeriesRunAuthority> series_authority;
    std::string session_id;
    RuntimeSelection runtime;
    std::string skill_set_snapshot_id;
    std::string context_provider_id;
    std::string capability_snapshot_id;
    std::string permission_profile_id;
    std::optional<std::string> credit_threshold_policy_snapshot_id;
    std::optional<std::string> artifact_target;
};

std::string agent_run_envelope_to_text(const AgentRunEnvelope& e);
// The reader's error text ("missing field `run_id`", ...).
std::expected<AgentRunEnvelope, std::string> parse_agent_run_envelope(std::string_view text);

// --- hearing slow-line outputs ----------------------------------------------------------

enum class EvidenceQaConfidence { high, medium, low };

struct EvidenceQaModelOutput {
    std::string answer;
    std::vector<std::string> sources;
    EvidenceQaConfidence confidence = EvidenceQaConfidence::low;
};
struct RebuttalItem {
    std::string point_id, rebuttal;
    std::vector<std::string> sources;
};
struct RebuttalModelOutput {
    std::vector<RebuttalItem> items;
};
struct DebateIssue {
    std::string issue;
    std::vector<std::string> points;
};
struct DebateCardModelOutput {
    std::vector<DebateIssue> issues;
    std::string closing;
};

std::expected<EvidenceQaModelOutput, std::string> parse_evidence_qa_output(std::string_view text);
std::expected<RebuttalModelOutput, std::string> parse_rebuttal_output(std::string_view text);
std::expected<DebateCardModelOutput, std::string> parse_debate_card_output(std::string_view text);
core::Json evidence_qa_output_to_json(const EvidenceQaModelOutput& o);
core::Json rebuttal_output_to_json(const RebuttalModelOutput& o);
core::Json debate_card_output_to_json(const DebateCardModelOutput& o);

// The three readings of a model's answer: the whole answer, the body of its
// first code fence, the first balanced JSON object in that body.
std::vector<std::string> slow_line_answer_candidates(std::string_view answer);
inline constexpr std::string_view kSlowLineProtocolFailedCode = "protocol_failed";
inline constexpr std::string_view kSlowLineProtocolFailedMessage = "庭审慢线没有返回有效结构化结果";

}  // namespace qm::case_domain

// The run request, its outcome, the checks of its start frame, and the loop
// that drives one run to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/agent_protocol/citation_quotes.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/request_checks.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/ask_user_cards.h"
#include "agent/agent_run/controls.h"
#include "agent/agent_run/credential_vault.h"
#include "agent/agent_run/events.h"
#include "agent/agent_run/guards.h"
#include "agent/agent_run/host_tool_calls.h"
#include "agent/agent_run/runtime_process.h"
#include "agent/agent_run/store_ports.h"
#include "agent/agent_run/tool_results.h"
#include "agent/agent_run/trace.h"

namespace qm::agent_run {

class RunAcceptanceGate;

struct DurableBinding {
    std::string run_id, session_id;
    std::uint64_t run_epoch = 1;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id;
    std::string request_id, invocation_id;
    Json runtime_provenance;  // the provenance the run was admitted with
};

struct HistoryEntry {
    std::string role, content;
    std::uint64_t revision = 0;  // durable runs only
};

// The loop's fixed durations, kept here so tests can shorten them.
struct RunLoopTimings {
    std::chrono::milliseconds stop_grace{2000};
    std::chrono::milliseconds stderr_wait{200};
};

// Describes the custom provider's model of a run from the settings the run
// was started with (its caller supplies it); the error is the reason the
// run does not start.
class CustomModelDescriber {
public:
    virtual ~CustomModelDescriber() = default;
    virtual std::expected<void, std::string> describe(ap::PiModelRef& model,
                                                      const std::optional<std::vector<std::string>>& frozen_input) = 0;
};

// What the final reply's "doc" citations are graded against when the run
// settles: the run's source documents (id and text file), how a reply's
// citations block is cut off, and the compact form in which the model was
// shown a document. Nothing is graded without a splitter.
struct ReplyQuoteCheck {
    std::vector<ap::SourceDocument> documents;
    ap::CitationSplitter split = nullptr;
    std::string (*compact)(std::string_view) = nullptr;
};

struct PiRunRequest {
    // Channels to the caller.
    std::shared_ptr<RunEventChannel> events;
    std::shared_ptr<RunControls> controls;
    bool pause_enabled = true;

    std::optional<DurableBinding> binding;
    ap::ExactRuntimeProvenance runtime_provenance;
    RunCredential credential;
    RuntimeLaunch launch;
    // The network proxy's variables for the child (added unless the launch
    // sets them itself or asks for a clean environment).
    std::vector<std::pair<std::string, std::string>> proxy_environment;
    std::shared_ptr<RuntimeStarter> starter;

    // Start inputs.
    std::string operation{ap::kOperationStart};
    std::string system_prompt;
    std::vector<HistoryEntry> history;
    std::optional<std::string> user_message;
    std::optional<std::uint64_t> input_revision;
    std::optional<ap::PiCompactionSummary> compaction_summary;
    std::optional<ap::PiDelegationManifest> delegation_manifest;
    std::optional<ap::PiLayeredInput> layered_input;
    std::optional<ap::PiRequiredFinalTool> required_final_tool;
    std::vector<ap::PiToolDefinition> tools;
    std::optional<std::vector<ap::PiFrozenSkill>> skills;  // the resolved skill-set snapshot
    ap::PiModelRef model;
    // Used when the model's provider is the custom one.
    std::shared_ptr<CustomModelDescriber> custom_model;
    bool accepts_images = false;
    std::string catalog_id;  // for the capability id of an ad-hoc run
    // The agent provider the settings choose (`pi_provider_id`).
    std::optional<std::string> settings_provider_id;

    std::optional<std::uint32_t> explicit_turn_limit;
    // The caller's sampling for every model turn (absent: the model's own).
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_output_tokens;
    bool allow_empty_reply = false;
    ReplyQuoteCheck reply_quotes;

    std::shared_ptr<HostToolDispatcher> dispatcher;
    std::vector<std::shared_ptr<ChatHook>> hooks;
    std::shared_ptr<RunTraceRecorder> trace;
    std::shared_ptr<HostProjectionCommitter> projection_committer;
    std::shared_ptr<DelegationAuthority> delegation;
    // Secrets to scrub from error texts and standard-error lines.
    std::vector<std::string> known_secrets;
    // Judges the run once it settles (acceptance.h); none: every settled run
    // counts.
    std::shared_ptr<const RunAcceptanceGate> acceptance;

    // Shortened by tests; the defaults are the fixed values.
    std::optional<RunGuardLimits> limits_override;
    RunLoopTimings timings;
};

struct PiRunOutcome {
    std::string reply;
    ap::PiUsage usage;
    std::uint64_t prompt_tokens = 0, completion_tokens = 0;
    std::string model_id;
    std::uint32_t model_turns = 0;
    std::vector<RunToolResult> tool_results;
    std::optional<std::vector<AskQuestion>> questions;
    // The reply's citations block, its document quotes graded
    // (`verify_level` "exact", "paraphrase" or "missing"; `verified` only
    // for "exact").
    std::vector<ap::Citation> citations;
    std::string system_prompt_fingerprint, tools_fingerprint, prefix_fingerprint;
    // The tally of the run's hooks, read after their end-of-run step.
    std::optional<RunHookStats> hook_stats;
    // False when the runtime settled while a model turn it had started was
    // never ended: the run's record of that turn is not whole.
    bool protocol_complete = true;
};

// The limits of a request: the defaults for its settings' provider, with
// the explicit turn limit when it has one.
RunGuardLimits run_guard_limits_for_request(const PiRunRequest& request);

// The history rules of a start frame; nothing when consistent.
std::expected<void, std::string> check_start_history(const ap::StartRevisionInput& input);
void apply_custom_thinking_level(ap::PiModelRef& model, std::string_view level);
std::expected<void, std::string> refuse_layered_input_with_history(bool has_layered_input, bool has_history);
// The frozen inputs of a built start frame: its layered material rounds
// (when it carries them) against the run's snapshot and history, then each
// skill's frozen binding; the first refusal's text.
std::expected<void, std::string> check_frozen_start_inputs(const ap::PiStartRequest& frame);

// Writes one host request as one line and flushes it.
std::expected<void, AgentLlmError> write_sidecar_request_line(RuntimeProcess& process,
                                                              const ap::PiHostRequest& request);

// Drives one run to its end.
std::expected<PiRunOutcome, AgentLlmError> drive_pi_sidecar_run(PiRunRequest request);

}  // namespace qm::agent_run

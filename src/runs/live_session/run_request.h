// The run request: the identity a run is fixed with at preparation, the
// frozen skills it carries, everything a turn needs to start, the direct
// route's limits, and whether the run may start and on which route.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/provenance.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_runtime/direct_turn.h"
#include "agent/agent_store/continuation_queue.h"
#include "agent/agent_store/runs.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/remote_run_ports.h"
#include "agent/run_control/run_control.h"
#include "foundation/settings/settings_record.h"

namespace qm::live_session {

class RuntimeHealthProbe;

class WorkbenchEventSink;
class AssistantTurnRecorder;

// The run's identity fixed at preparation.
struct PreparedRunBinding {
    std::string run_id, session_id, capability_snapshot_id, runtime_provenance_id, workspace_fingerprint,
        source_fingerprint;
    std::int64_t run_epoch = 0, scope_revision = 0;
};
struct PreparedRunEpoch : PreparedRunBinding {
    std::int64_t starting_session_revision = 0;
};

// One entry of the turn's frozen skill set, in the snapshot's order.
struct FrozenLegalSkill {
    std::string skill_id, name, description, instructions;
    std::string version, content_sha256;
};

// Everything a turn needs, prepared by the host service that starts it.
// The page label a run's epoch is stored with: the history family of its
// turn ("general", "execution" or "execution_report"), the execution page
// key of the page it was sent from and the draft it edits.
struct RunPageLabel {
    std::string history_label = "general";
    std::optional<std::string> page_context, editing_target_id;
};

struct LiveRunRequest {
    std::string data_space_id;
    // The request's own id; the run's events name it with the epoch after
    // a colon (`run_request_id`). Empty: the run id.
    std::string request_id;
    // The epoch this turn opens and the session revision it starts from.
    std::int64_t run_epoch = 1;
    std::int64_t session_revision = 0;
    agent_store::CapabilitySnapshot capability;
    agent_protocol::ExactRuntimeProvenance runtime_provenance;
    // The prepared id of that build; when set, the opening checks it.
    std::string runtime_provenance_id;
    std::string workspace_fingerprint, source_fingerprint;
    std::int64_t scope_revision = 0;
    // The prepared agent run: launch, credential, model, prompt and tools.
    // The bridge fills in its channels, controls and durable binding.
    agent_run::PiRunRequest run;
    // The lawyer's message as given, and beside it the trimmed form the turn
    // runs with (filled by the workbench service; empty: trimmed here).
    std::string user_message;
    std::string trimmed_content;
    // The route and the runtime's unavailability found at preparation;
    // the turn is admitted on them before it starts.
    std::uint8_t route = 1;  // 2: the thin fallback
    std::optional<std::string> runtime_unavailable_reason;
    // The preparation's health probe when its answer was still to come: the
    // turn then takes it once the run is durably open, just before the run
    // would start, and a runtime that failed it refuses the start.
    std::shared_ptr<RuntimeHealthProbe> pending_health_probe;
    // The frozen legal skills of the run, the one the turn must be able to
    // read, and the case of the workspace (for the skills' gating).
    std::vector<FrozenLegalSkill> legal_skills;
    std::optional<std::string> required_legal_skill, case_id;
    bool host_write = false;  // the request is one durable host write
    // The prepared binding and epoch plan, which must agree.
    std::optional<PreparedRunBinding> prepared_binding;
    std::optional<PreparedRunEpoch> prepared_plan;
    // Replaces the model's answer in the session's record when set; the
    // run contract's task kind.
    std::optional<std::string> answer_override;
    // What the model is given instead of the message when set: the message
    // then stands in the session's record only (a task whose full input
    // must not be kept there). A follow-up always runs its claimed message.
    std::optional<std::string> model_input;
    // When given, receives the model's own final answer as it came, before
    // any override or answer composition.
    std::shared_ptr<std::string> model_answer;
    std::uint8_t task_kind = 0;
    // A claimed follow-up or resume, applied when the epoch opens.
    std::optional<agent_store::ClaimedContinuation> continuation;
    bool host_owned = true;
    // Filled by the workbench service, never by the caller: where the run's
    // one completion goes, the sink of its events and the recorder of its
    // plain messages. Without a sink the bridge's own is used.
    std::optional<CompletionSender> completion;
    std::shared_ptr<WorkbenchEventSink> event_sink;
    std::shared_ptr<AssistantTurnRecorder> turn_recorder;
    // The direct route's frozen context (route 2); none: the settings
    // file and the envelope's model.
    std::optional<agent_runtime::DirectTurnContext> direct;
    std::uint32_t direct_max_tokens = 8192;
    std::uint16_t direct_temperature_milli = 300;  // see `direct_chat_limits`
    // The title of the agent task the envelope's invocation names, for a
    // task that does not exist yet: the run's opening creates it. The
    // task runs while its runs do and settles with its last one.
    std::optional<std::string> task_title;
    // The epoch's page label; none: a general turn without page.
    std::optional<RunPageLabel> page_label;
    // A run for a task queued from the phone: its binding and the receipt
    // its completion needs; none for the desktop's own runs.
    std::optional<RemoteRunPorts> remote_run;
};

// The direct route's output limit and temperature in thousandths: those of
// the model's entry in the settings, else 8192 and 0.3.
struct DirectChatLimits {
    std::uint32_t max_tokens = 8192;
    std::uint16_t temperature_milli = 300;
};
DirectChatLimits direct_chat_limits(const settings::Settings& settings, std::string_view model_id);
// Clamped to 0..2, in thousandths rounded half away from zero.
std::uint16_t temperature_thousandths(float temperature);

// A resume or follow-up rebuilt from durable state; its `live_request` is a
// `LiveRunRequest`.
using RebuiltControlRequest = run_control::RebuiltControlRequest;
// The live run request a rebuilt request carries, or null.
std::shared_ptr<LiveRunRequest> live_request_of(const RebuiltControlRequest& request);

// The request's target: which run of which session it names. Only a
// host-owned request has one.
struct HostSessionTarget {
    std::string request_id, session_id;
    std::int64_t run_epoch = 0;
};
std::optional<HostSessionTarget> host_session_target(const agent_store::AgentRunEnvelope& envelope,
                                                     const LiveRunRequest& request);
// The request id the run's events carry: the target's request id, ":" and
// the run epoch.
std::string run_request_id(const agent_store::AgentRunEnvelope& envelope, const LiveRunRequest& request);

// Whether a run may start, and on which route (2: the thin fallback).
struct RunRefusal {
    std::string message;
    bool retryable = false, user_visible = true, replayed = false;
};
struct RuntimeAdmission {
    enum class Kind { StartPi, StartThinFallback, RefusePiUnreachable, RefuseFallbackUnsupported, RefuseRouteMismatch };
    Kind kind = Kind::StartPi;
    RunRefusal refusal;
};
RuntimeAdmission admit_runtime_route(std::uint8_t route, const std::optional<std::string>& runtime_reason,
                                     const agent_store::AgentRunEnvelope& envelope);
RunRefusal build_pi_unreachable_refusal(const std::optional<std::string>& reason);
std::string known_runtime_reason_code(std::string_view reason, std::string_view fallback);

}  // namespace qm::live_session

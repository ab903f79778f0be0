// The workbench service: the one road by which a prepared run request
// reaches the live session runtime, and by which pause, steer, cancel,
// follow-up and resume reach a live run. It keeps no state of its own: it
// checks a request, gives it a completion channel and the hub's sink and
// recorder, tells the pages the run is running, hands it to the runtime and,
// when asked, waits for the run's end. Nothing here touches the database.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_store/agent_store.h"
#include "foundation/core/json.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/run_request.h"
#include "agent/run_control/run_control.h"

namespace qm::live_session {

// What a submit gives once the runtime has accepted the run: the started
// run and the receiving end of its completion channel.
struct HostSessionAcceptance {
    StartedRun run;
    CompletionReceiver completion;
};

// Checks the request (a blank message is "workbench request content is
// empty" and reaches nobody), fills its completion, sink and recorder slots,
// emits "running" (a sink failure ends it here, nothing started), and hands
// it with its trimmed message to the runtime. A refusal is emitted as
// "failed" with its text cut to 500 characters and returned whole.
std::expected<HostSessionAcceptance, WorkbenchRequestError> submit_host_session_request(
    WorkbenchRunHub& hub, const agent_store::AgentRunEnvelope& context, LiveRunRequest request);

// Submits, then waits as long as the run takes for its completion: what the
// bridge sent, or "session operation failed: live SessionBridge completion
// channel closed" when it dropped the channel without a value.
HostSessionCompletion dispatch_host_session_request(WorkbenchRunHub& hub, const agent_store::AgentRunEnvelope& context,
                                                    LiveRunRequest request);

// Sees the run's one completion (or the channel's closing) on a pool thread.
using CompletionObserver = std::function<void(const HostSessionCompletion&)>;

// Submits, and leaves the completion to a detached task on the worker pool
// that hands it to `observe` (when given) and drops it; the caller follows
// the run through its events.
std::expected<StartedRun, WorkbenchRequestError> start_host_session_request(
    WorkbenchRunHub& hub, const agent_store::AgentRunEnvelope& context, LiveRunRequest request,
    CompletionObserver observe = {});

// A control of a live run by its ids. Resume and follow-up need the inputs
// rebuilt from durable state (`apply_host_control_request`) and are refused
// here.
struct HostRunControl {
    enum class Kind { Pause, Resume, Steer, FollowUp, Cancel };
    Kind kind = Kind::Pause;
    std::string run_id, session_id, text;  // session and text: steer only
};
// A resume or follow-up rebuilt from durable state: `continuation` marks a
// follow-up; its live request is a `LiveRunRequest`.
using HostControlRequest = run_control::RebuiltControlRequest;

// Hands the control to the runtime and announces it as "control-ack" (a
// pause the runtime rejected is acknowledged as "rejected"). A runtime
// failure is returned and nothing is emitted; a sink failure after the
// runtime applied the control is still a failure.
std::expected<void, WorkbenchRequestError> control_host_session_run(WorkbenchRunHub& hub, const HostRunControl& control);
// A follow-up joins its session through the runtime; a resume gets a fresh
// completion channel (drained by a detached task), the hub's sink and
// recorder, and reopens the paused run. Either is then acknowledged.
std::expected<void, WorkbenchRequestError> apply_host_control_request(WorkbenchRunHub& hub, HostControlRequest request);

// True when the runtime holds no live run under the id (or there is none).
bool has_no_live_run(WorkbenchRunHub& hub, std::string_view run_id);

// The runtime's live reading of a session: the last turn's context usage
// and the session's cumulative totals.
struct LiveRunReading {
    struct ContextUsage {
        std::uint64_t input_tokens = 0, output_tokens = 0, context_window = 0;
    };
    std::optional<ContextUsage> context_usage;
    std::uint64_t input_tokens = 0, output_tokens = 0;
};
std::optional<LiveRunReading> live_run_reading(LiveSessionRuntime& runtime, std::string_view session_id);

// Sets a session view's "contextUsage" ({"input_tokens", "output_tokens",
// "context_window"}, or absent without one) and "cumulativeUsage"
// ({"inputTokens", "outputTokens"}).
void apply_live_usage_reading(core::Json& view, const LiveRunReading& reading);
// Called on the session views of the workbench snapshot once it is built (a
// JSON array of objects keyed by "sessionId"): each view whose session the
// runtime holds gets its live usage, one session after another; the others
// keep what the database gave. Never fails.
void overlay_live_usage(WorkbenchRunHub& hub, core::Json& session_views);

}  // namespace qm::live_session

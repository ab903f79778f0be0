// The run hub: the one road into the bridge. It starts host-prepared runs,
// runs background ones, and carries the lawyer's pause, cancel, steer and
// resume to the run; the task center reaches live runs through it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent_run/run_loop.h"
#include "agent_store/agent_store.h"
#include "live_session/bridge.h"
#include "live_session/events.h"
#include "live_session/live_session.h"
#include "live_session/run_request.h"
#include "run_control/run_control.h"

namespace qm::live_session {

struct HostControlRequest {
    enum class Kind { Pause, Resume, Steer, FollowUp, Cancel };
    Kind kind = Kind::Pause;
    std::string run_id, session_id, text;
};
std::string_view host_control_kind_text(HostControlRequest::Kind kind);  // "pause", "follow-up", ...

using RunControlPort = run_control::RunControlPort;

// The run hub: the bridge, the event sink and the assistant recorder, with
// the dispatch of host-prepared runs and controls. Shared process-wide.
class WorkbenchRunHub final : public RunControlPort {
public:
    WorkbenchRunHub(std::shared_ptr<LiveSessionRuntime> runtime, std::shared_ptr<WorkbenchEventSink> sink,
                    std::shared_ptr<AssistantTurnRecorder> recorder = nullptr)
        : runtime_(std::move(runtime)), sink_(std::move(sink)), recorder_(std::move(recorder)) {}

    LiveSessionRuntime& runtime() const { return *runtime_; }
    WorkbenchEventSink& sink() const { return *sink_; }
    AssistantTurnRecorder* recorder() const { return recorder_.get(); }

    // Starts a host-prepared run; the start and a start failure are
    // announced as "run-state" events.
    LiveResult<StartedRun> dispatch_host_session_request(const agent_store::AgentRunEnvelope& envelope,
                                                         LiveRunRequest request);
    // Runs a host-prepared background run (no workbench turn) and awaits its
    // end: the outcome with its tool results, or the runtime's message, the
    // provider's refusal (HTTP status and code) or another failure; without
    // a runtime, "session runtime is unavailable". The request's events and
    // controls stay the caller's.
    LiveResult<agent_run::PiRunOutcome> dispatch_host_session_request(agent_run::PiRunRequest request);
    // Pause, steer and cancel; resume and follow-up need a rebuilt request.
    // A success is announced as "control-ack".
    std::expected<void, std::string> dispatch_host_control(const HostControlRequest& request);
    std::expected<StartedRun, std::string> dispatch_rebuilt_control(RebuiltControlRequest request);

    std::expected<void, std::string> pause(std::string_view run_id) override;
    std::expected<void, std::string> cancel(std::string_view run_id) override;
    std::expected<void, std::string> steer(std::string_view run_id, std::string_view session_id,
                                           std::string_view content) override;
    std::expected<void, std::string> resume(RebuiltControlRequest request) override;

private:
    std::shared_ptr<LiveSessionRuntime> runtime_;
    std::shared_ptr<WorkbenchEventSink> sink_;
    std::shared_ptr<AssistantTurnRecorder> recorder_;
};

// The task center's reach of live runs, over the hub.
std::shared_ptr<run_control::TaskCenterRunControl> task_center_run_control(std::shared_ptr<WorkbenchRunHub> hub);

}  // namespace qm::live_session

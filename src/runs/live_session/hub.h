// The run hub: the live session runtime, the sink of run events and the
// recorder of plain messages, shared process-wide. The workbench service
// (service.h) works on it; the run controls and the task center reach live
// runs through the two ports it offers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_run/run_loop.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/run_request.h"
#include "agent/run_control/run_control.h"

namespace qm::live_session {

using WorkbenchControlPort = run_control::WorkbenchControlPort;
using TaskCenterRunPort = run_control::TaskCenterRunPort;

class WorkbenchRunHub final : public WorkbenchControlPort {
public:
    WorkbenchRunHub(std::shared_ptr<LiveSessionRuntime> runtime, std::shared_ptr<WorkbenchEventSink> sink,
                    std::shared_ptr<AssistantTurnRecorder> recorder = nullptr)
        : runtime_(std::move(runtime)), sink_(std::move(sink)), recorder_(std::move(recorder)) {}

    // Null when the hub was built without a runtime.
    LiveSessionRuntime* runtime() const { return runtime_.get(); }
    WorkbenchEventSink& sink() const { return *sink_; }
    const std::shared_ptr<WorkbenchEventSink>& shared_sink() const { return sink_; }
    const std::shared_ptr<AssistantTurnRecorder>& shared_recorder() const { return recorder_; }

    // Runs a host-prepared background run (no workbench turn) and awaits its
    // end: the outcome with its tool results, or the runtime's message, the
    // provider's refusal (HTTP status and code) or another failure; without
    // a runtime, "session runtime is unavailable". The request's events and
    // controls stay the caller's.
    LiveResult<agent_run::PiRunOutcome> dispatch_host_session_request(agent_run::PiRunRequest request);

    // The run controls' port: pause, cancel and steer of a live run, and a
    // rebuilt resume or follow-up. Only success or failure counts here.
    std::expected<void, std::string> pause(std::string_view run_id) override;
    std::expected<void, std::string> cancel(std::string_view run_id) override;
    std::expected<void, std::string> steer(std::string_view run_id, std::string_view session_id,
                                           std::string_view content) override;
    std::expected<void, std::string> host_control(run_control::RebuiltControlRequest request) override;

private:
    std::shared_ptr<LiveSessionRuntime> runtime_;
    std::shared_ptr<WorkbenchEventSink> sink_;
    std::shared_ptr<AssistantTurnRecorder> recorder_;
};

// The task center's port over the hub: pause and cancel give the failure's
// text; `has_no_live_run` as the service answers it.
std::shared_ptr<TaskCenterRunPort> task_center_run_port(std::shared_ptr<WorkbenchRunHub> hub);

}  // namespace qm::live_session

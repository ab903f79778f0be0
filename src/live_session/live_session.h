// The live session bridge: a workbench turn becomes one durable agent run,
// driven on our agent runtime process, its activity and answer streamed to
// the pages as "workbench-event" payloads, and settled in the agent runtime
// store. The run hub is the one road into it: it starts host-prepared runs
// and carries the lawyer's pause, cancel, steer and resume to the run.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_run/agent_run.h"
#include "agent_store/agent_store.h"
#include "core/json.h"
#include "db/database.h"
#include "run_control/run_control.h"

namespace qm::commands {
class EventHub;
}

namespace qm::live_session {

using core::Json;

// ---------------------------------------------------------------- errors

struct LiveSessionError {
    enum class Kind { Unavailable, InvalidInput, ProviderRejected, OperationFailed };
    Kind kind = Kind::Unavailable;
    std::string text_value;  // InvalidInput, OperationFailed; the provider message otherwise
    std::uint16_t status = 0;
    std::string provider_code;
    bool retryable = false;

    static LiveSessionError unavailable() { return {}; }
    static LiveSessionError of(Kind k, std::string t) {
        LiveSessionError e;
        e.kind = k;
        e.text_value = std::move(t);
        return e;
    }
    static LiveSessionError invalid_input(std::string t) { return of(Kind::InvalidInput, std::move(t)); }
    static LiveSessionError operation_failed(std::string t) { return of(Kind::OperationFailed, std::move(t)); }
    static LiveSessionError provider_rejected(std::uint16_t status, std::string code, std::string message,
                                              bool retryable) {
        return {Kind::ProviderRejected, std::move(message), status, std::move(code), retryable};
    }
    // "session runtime is unavailable", "invalid session input: …",
    // "provider rejected HTTP …", "session operation failed: …".
    std::string text() const;
    // A user stop travels as OperationFailed carrying one of these.
    bool is_user_pause() const;
    bool is_user_cancel() const;
};

template <class T>
using LiveResult = std::expected<T, LiveSessionError>;

inline constexpr std::string_view kUserPauseText = "用户暂停";
inline constexpr std::string_view kUserCancelText = "用户取消";

struct StartedRun {
    std::string run_id, session_id;
};

// ---------------------------------------------------------------- events

// The one road of run events to the pages.
class WorkbenchEventSink {
public:
    virtual ~WorkbenchEventSink() = default;
    // `event` is a WorkbenchEvent object tagged by `kind`.
    virtual std::expected<void, std::string> emit(const Json& event) = 0;
};

// Emits under "workbench-event" on the event hub (the process-wide one
// when none is given), which the window and the loopback stream follow.
std::shared_ptr<WorkbenchEventSink> event_hub_sink(commands::EventHub* hub = nullptr);

// The four keys every event of a run carries.
struct RunEventKeys {
    std::string run_id, session_id, request_id;
    std::int64_t run_epoch = 0;
};
Json run_state_event(const RunEventKeys& keys, std::string_view state, std::optional<std::int64_t> elapsed_ms = {},
                     std::optional<std::string> error = {});
Json assistant_delta_event(const RunEventKeys& keys, std::string_view message_id, std::string_view text);
Json control_ack_event(std::string_view run_id, std::string_view control, std::string_view state = "acknowledged");

// ---------------------------------------------------------------- the run request

// Everything a turn needs, prepared by the host service that starts it.
struct LiveRunRequest {
    std::string data_space_id;
    std::string request_id;
    // The epoch this turn opens and the session revision it starts from.
    std::int64_t run_epoch = 1;
    std::int64_t session_revision = 0;
    agent_store::CapabilitySnapshot capability;
    agent_protocol::ExactRuntimeProvenance runtime_provenance;
    std::string workspace_fingerprint, source_fingerprint;
    std::int64_t scope_revision = 0;
    // The prepared agent run: launch, credential, model, prompt and tools.
    // The bridge fills in its channels, controls and durable binding.
    agent_run::PiRunRequest run;
    std::string user_message;
    // A claimed follow-up or resume, applied when the epoch opens.
    std::optional<agent_store::ClaimedContinuation> continuation;
    bool host_owned = true;
};

// A resume or follow-up rebuilt from durable state; its `live_request` is a
// `LiveRunRequest`.
using RebuiltControlRequest = run_control::RebuiltControlRequest;
// The live run request a rebuilt request carries, or null.
std::shared_ptr<LiveRunRequest> live_request_of(const RebuiltControlRequest& request);

// ---------------------------------------------------------------- the runtime port

struct SessionContextUsage {
    struct Usage {
        std::uint64_t input_tokens = 0, output_tokens = 0, context_window = 0;
    };
    std::optional<Usage> last_usage;
    std::uint64_t cumulative_input_tokens = 0, cumulative_output_tokens = 0, context_window = 0;
};

class LiveSessionRuntime {
public:
    virtual ~LiveSessionRuntime() = default;
    // Opens the run durably and returns once it is open (or failed).
    virtual LiveResult<StartedRun> start_live_turn(const agent_store::AgentRunEnvelope& envelope,
                                                   LiveRunRequest request) = 0;
    virtual LiveResult<void> steer_live_session(std::string_view session_id, std::string text) = 0;
    virtual LiveResult<StartedRun> start_follow_up_turn(const agent_store::AgentRunEnvelope& envelope,
                                                        LiveRunRequest request) = 0;
    virtual LiveResult<void> pause_live_run(std::string_view run_id) = 0;
    virtual LiveResult<StartedRun> resume_live_run(RebuiltControlRequest request) = 0;
    virtual LiveResult<void> cancel_live_run(std::string_view run_id) = 0;
    virtual bool is_live_run(std::string_view run_id) = 0;
    virtual LiveResult<void> compact_live_session() = 0;
    virtual LiveResult<std::uint64_t> reserved_noop() { return 0; }
    virtual std::optional<SessionContextUsage> read_session_context_usage(std::string_view session_id) = 0;
    // The runs of this process that can still be stopped, by run id.
    virtual std::vector<std::string> live_run_ids() = 0;
};

// Records a plain assistant message into a live run's session.
class AssistantTurnRecorder {
public:
    virtual ~AssistantTurnRecorder() = default;
    virtual LiveResult<void> record_plain_assistant_message(std::string_view workspace_label,
                                                            std::string_view session_id, std::string_view text) = 0;
};

// ---------------------------------------------------------------- run controls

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

// ---------------------------------------------------------------- the bridge

struct LiveSessionOptions {
    // How long a start waits for the run to be durably open; a turn that
    // never reports back fails the start instead of hanging it.
    std::chrono::milliseconds start_wait{30'000};
    // How long the end of the turn waits for the event pump to drain.
    std::chrono::milliseconds pump_wait{10'000};
};

// The only implementation of the runtime port.
std::shared_ptr<LiveSessionRuntime> make_live_session_bridge(db::V5Database database,
                                                             std::shared_ptr<WorkbenchEventSink> sink,
                                                             LiveSessionOptions options = {});

// The task center's reach of live runs, over the hub.
std::shared_ptr<run_control::TaskCenterRunControl> task_center_run_control(std::shared_ptr<WorkbenchRunHub> hub);

// ---------------------------------------------------------------- shutdown

// Cancels every running workbench run of the store through the hub, in
// order of run id, and waits until none of them is running any more (or
// `cancel` fires). The failure is "active_agent_run_query_failed" or
// "workbench_service_unavailable".
std::expected<void, std::string> cancel_workbench_runs_on_shutdown(const db::V5Database* database,
                                                                   WorkbenchRunHub* hub,
                                                                   const core::CancelToken& cancel);
// The interactive runs left "running", by run id.
std::expected<std::vector<std::string>, std::string> list_running_workbench_runs(const db::V5Database& database);

}  // namespace qm::live_session

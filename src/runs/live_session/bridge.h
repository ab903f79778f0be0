// The live session bridge: the runtime port a turn is driven through, its
// one implementation over our agent runtime process, and the recorder of
// plain assistant messages into a live run's session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_run/run_loop.h"
#include "agent/agent_store/agent_store.h"
#include "foundation/db/database.h"
#include "runs/live_session/events.h"
#include "runs/live_session/live_projection.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/run_request.h"

namespace qm::live_session {

// ---------------------------------------------------------------- the runtime port

class LiveSessionRuntime {
public:
    virtual ~LiveSessionRuntime() = default;
    // Opens the run durably and returns once it is open (or failed).
    virtual LiveResult<StartedRun> start_live_turn(const agent_store::AgentRunEnvelope& envelope,
                                                   LiveRunRequest request) = 0;
    virtual LiveResult<void> steer_live_session(std::string_view session_id, std::string text) = 0;
    // Queues the request's message as the session's continuation, claims it,
    // checks it against the request's prepared binding and the session as
    // it stands, and opens the next epoch with it.
    virtual LiveResult<StartedRun> start_follow_up_turn(const agent_store::AgentRunEnvelope& envelope,
                                                        LiveRunRequest request) = 0;
    // A run that cannot be paused is Unavailable; one that takes the pause
    // but will not honour it answers with the rejected flag.
    virtual LiveResult<PauseAnswer> pause_live_run(std::string_view run_id) = 0;
    virtual LiveResult<StartedRun> resume_live_run(RebuiltControlRequest request) = 0;
    virtual LiveResult<void> cancel_live_run(std::string_view run_id) = 0;
    virtual bool is_live_run(std::string_view run_id) = 0;
    virtual LiveResult<void> compact_live_session() = 0;
    virtual LiveResult<std::uint64_t> reserved_noop() { return 0; }
    // The usage this process holds of a session's turns; none when it
    // holds nothing of that session.
    virtual std::optional<SessionContextUsage> read_session_context_usage(std::string_view session_id) = 0;
    // The runs of this process that can still be stopped, by run id.
    virtual std::vector<std::string> live_run_ids() = 0;
    // Drives a host-prepared background run to its end on the request's own
    // event channel and controls and returns what the run loop returned.
    // The host keeps the run's durable record itself: nothing is written
    // here, and nothing is sent to the workbench.
    virtual LiveResult<agent_run::PiRunOutcome> run_headless_turn(agent_run::PiRunRequest request) {
        (void)request;
        return std::unexpected(LiveSessionError::unavailable());
    }
};

// Records a plain assistant message into a live run's session.
class AssistantTurnRecorder {
public:
    virtual ~AssistantTurnRecorder() = default;
    virtual LiveResult<void> record_plain_assistant_message(std::string_view workspace_label,
                                                            std::string_view session_id, std::string_view text) = 0;
};

// ---------------------------------------------------------------- the bridge

struct LiveSessionOptions {
    // How long a start waits for the run to be durably open; a turn that
    // never reports back fails the start instead of hanging it, and is
    // cancelled once it opens.
    std::chrono::milliseconds start_wait{30'000};
    // How long the end of the turn waits for the event pump to drain.
    std::chrono::milliseconds pump_wait{10'000};
    // The workbench's registry of live runs, when the workbench holds one.
    std::shared_ptr<WorkbenchLiveProjection> live_projection;
    // The credential vault's master key, which seals a follow-up's message
    // in the continuation queue.
    std::filesystem::path master_key_path;
};

// The only implementation of the runtime port.
std::shared_ptr<LiveSessionRuntime> make_live_session_bridge(db::V5Database database,
                                                             std::shared_ptr<WorkbenchEventSink> sink,
                                                             LiveSessionOptions options = {});

// The bridge's recorder of plain assistant messages into live runs.
std::shared_ptr<AssistantTurnRecorder> plain_message_recorder(const std::shared_ptr<LiveSessionRuntime>& bridge);

}  // namespace qm::live_session

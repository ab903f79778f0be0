// The one road of run events to the pages: the sink every event of a run
// goes through, and the events the bridge and the hub build.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "runs/live_session/live_session.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::commands {
class EventHub;
}

namespace qm::live_session {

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
// Accepts every event and shows none of them: the sink of a background run
// that has no workbench.
std::shared_ptr<WorkbenchEventSink> discard_event_sink();

// The four keys every event of a run carries.
struct RunEventKeys {
    std::string run_id, session_id, request_id;
    std::int64_t run_epoch = 0;
};
// The payloads of the run's own events, in the workbench event's one form.
Json run_state_event(const RunEventKeys& keys, workbench_events::WorkbenchRunState state,
                     std::optional<std::int64_t> elapsed_ms = {}, std::optional<std::string> error = {});
Json assistant_delta_event(const RunEventKeys& keys, std::string_view message_id, std::string_view text);
Json control_ack_event(std::string_view run_id, workbench_events::RunControlKind control,
                       workbench_events::ControlAckState state = workbench_events::ControlAckState::acknowledged);

}  // namespace qm::live_session

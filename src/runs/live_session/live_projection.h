// The bridge's side of the workbench's view of live runs: the key of a
// run's entry in the live projection and the sink that feeds it, the context
// usage a session reports with its event, and the history a turn resends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_run/run_loop.h"
#include "agent/agent_store/agent_store.h"
#include "foundation/core/json.h"
#include "runs/live_session/events.h"
#include "runs/live_session/live_session.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::live_session {

struct SessionContextUsage {
    struct Usage {
        std::uint64_t input_tokens = 0, output_tokens = 0, context_window = 0;
    };
    std::optional<Usage> last_usage;
    std::uint64_t cumulative_input_tokens = 0, cumulative_output_tokens = 0, context_window = 0;
};

using workbench_events::LiveProjectionEntry;
using workbench_events::LiveProjectionKey;
using workbench_events::WorkbenchLiveProjection;

// What a workbench run's events are projected under: the run's data space,
// workspace and the object that owns the workspace's scope (the case, the
// case series, or the AI workspace itself), its session, run and the
// request id its events carry.
struct LiveProjectionContext {
    std::string data_space_id, workspace_id, scope_object_id, session_id, run_id, request_id;
};
// The context of a run in a workspace; none for a run outside every
// workspace.
std::optional<LiveProjectionContext> live_projection_context(const agent_store::AgentRunEnvelope& envelope,
                                                             std::string_view request_id);
// The run's key; none when the epoch is below 1 or a part of the context
// is empty.
std::optional<LiveProjectionKey> live_projection_key(const LiveProjectionContext& context, std::int64_t run_epoch);
// When the run starts: a fresh entry (a run already held keeps its own);
// false without a key or when the projection refused it.
bool register_live_projection_entry(WorkbenchLiveProjection& projection, const LiveProjectionContext& context,
                                    std::int64_t run_epoch);
// When the run ends: its entry takes no more events and waits for the
// snapshot that shows the run as over; whether there was one.
bool freeze_live_projection_entry(WorkbenchLiveProjection& projection, const LiveProjectionContext& context,
                                  std::int64_t run_epoch);

// The sink of one workbench run: every event goes to the projection first
// and then, unchanged and always, to `inner`, whose answer it returns.
class ProjectingEventSink final : public WorkbenchEventSink {
public:
    ProjectingEventSink(std::shared_ptr<WorkbenchLiveProjection> projection, const LiveProjectionContext& context,
                        std::int64_t run_epoch, std::shared_ptr<WorkbenchEventSink> inner);
    std::expected<void, std::string> emit(const Json& event) override;

private:
    std::shared_ptr<WorkbenchLiveProjection> projection_;
    std::optional<LiveProjectionKey> key_;
    std::shared_ptr<WorkbenchEventSink> inner_;
};

// The "context-usage" event of a session after a turn reported usage.
Json build_context_usage_event(std::string_view session_id, std::int64_t run_epoch, std::string_view request_id,
                               const SessionContextUsage& usage);
// The history labels of a run's epoch: an ordinary page, an execution page,
// a report run.
inline constexpr std::string_view kGeneralHistoryLabel = "general";
inline constexpr std::string_view kExecutionHistoryLabel = "execution";
inline constexpr std::string_view kExecutionReportHistoryLabel = "execution_report";
bool is_known_history_label(std::string_view label);

// Which earlier messages a run replays, by the history label of its epoch
// (one of the three above) and that of the epoch each
// message was written in (none: unlabelled or unknown). An ordinary run
// replays everything with the latest compaction summary; an execution page
// run only the execution pages' messages, which share one history, and no
// summary, which may hold other pages' talk; a report run starts afresh.
bool history_label_replays(std::string_view run_label, const std::optional<std::string>& message_label);
bool history_label_keeps_summary(std::string_view run_label);

// Drops repeated user messages from the history a turn resends, and a
// trailing run equal to the current input.
void dedupe_resend_history(std::vector<agent_run::HistoryEntry>& history, std::optional<std::string_view> current_input);

}  // namespace qm::live_session

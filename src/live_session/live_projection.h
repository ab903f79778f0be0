// The workbench's view of live runs: the bounded registry of runs the
// screen reads, the context usage a session reports with its event, and the
// history a turn resends.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_run/run_loop.h"
#include "agent_store/agent_store.h"
#include "core/json.h"
#include "live_session/live_session.h"

namespace qm::live_session {

struct SessionContextUsage {
    struct Usage {
        std::uint64_t input_tokens = 0, output_tokens = 0, context_window = 0;
    };
    std::optional<Usage> last_usage;
    std::uint64_t cumulative_input_tokens = 0, cumulative_output_tokens = 0, context_window = 0;
};

// A run is held under the object that owns its workspace's scope (the case,
// the case series, or for a workspace of its own the workspace), so that
// archiving that object drops exactly its runs.
struct LiveProjectionKey {
    std::string data_space_id, workspace_id, scope_object_id, session_id, run_id, request_id;
    std::int64_t run_epoch = 0;
    auto operator<=>(const LiveProjectionKey&) const = default;
};
// The scope object of a workspace: its case, its case series, or itself.
std::string live_projection_scope_object_id(const case_domain::WorkspaceScope& scope);
struct LiveProjectionEntry {
    std::string run_id, request_id;
    std::int64_t run_epoch = 0;
    std::vector<Json> activities, tool_states, deltas;
    std::uint64_t counter = 0;
    bool cleared = false, paused = false, evicted_older = false, live = true;
};
// The bounded registry of live runs the workbench screen reads: at most 32,
// the oldest evicted first. Runs without a workspace scope or epoch are
// never held.
class WorkbenchLiveProjection {
public:
    static constexpr std::size_t kCapacity = 32;
    bool register_entry(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch);
    bool mark_paused(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch);
    bool remove_entry(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch);
    std::optional<LiveProjectionEntry> entry(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch) const;
    // The same by the key a snapshot forms from what it shows.
    std::optional<LiveProjectionEntry> entry(const LiveProjectionKey& key) const;
    bool remove_entry(const LiveProjectionKey& key);
    std::size_t size() const;
    // Drops every entry of one scope object of a data space (compared byte
    // for byte) and its place in the age order; the number removed.
    std::size_t evict_object(std::string_view data_space_id, std::string_view object_id);

private:
    mutable std::mutex mu_;
    std::deque<LiveProjectionKey> age_;
    std::map<LiveProjectionKey, LiveProjectionEntry> entries_;
};

// Drops the live projections of a case file, an AI workspace or a
// due-diligence project once it is archived, so that none of them is served
// from memory afterwards; the number removed.
std::size_t evict_live_projection_entries(WorkbenchLiveProjection& projection, std::string_view data_space_id,
                                          std::string_view object_id);

// The live overlay of a session's running turn as the workbench snapshot
// shows it: the run, its observed state, the activities and tool calls seen
// so far, and whether it is frozen.
Json live_overlay_json(const LiveProjectionEntry& entry);

// The "context-usage" event of a session after a turn reported usage.
Json build_context_usage_event(std::string_view session_id, std::int64_t run_epoch, std::string_view request_id,
                               const SessionContextUsage& usage);
// Drops repeated user messages from the history a turn resends, and a
// trailing run equal to the current input.
void dedupe_resend_history(std::vector<agent_run::HistoryEntry>& history, std::optional<std::string_view> current_input);

}  // namespace qm::live_session

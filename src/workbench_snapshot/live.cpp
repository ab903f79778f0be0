// What the snapshot shows of turns still going: their live overlays and
// their token usage.
#include "live_session/service.h"
#include "workbench_snapshot/workbench_snapshot.h"

namespace qm::workbench_snapshot {

namespace {

bool run_is_live(std::string_view shown_state) {
    return shown_state == "queued" || shown_state == "running" || shown_state == "pausing" || shown_state == "paused" ||
           shown_state == "resuming";
}

// The object that owns the workspace's scope, under which its runs are held.
std::string scope_object_id(const workbench::WorkbenchShellSnapshot& snapshot) {
    if (snapshot.case_id) return *snapshot.case_id;
    if (snapshot.case_series_id) return *snapshot.case_series_id;
    return snapshot.workspace_id;
}

}  // namespace

void apply_live_overlays(workbench::WorkbenchShellSnapshot& snapshot, std::string_view principal_id,
                         live_session::WorkbenchLiveProjection& projection) {
    for (auto& session : snapshot.sessions) session.live_overlay.reset();
    // The surface's principal only decides whether overlays are shown at all.
    if (principal_id.empty() || snapshot.data_space_id.empty() || snapshot.workspace_id.empty()) return;
    const std::string object = scope_object_id(snapshot);
    if (object.empty()) return;
    for (auto& session : snapshot.sessions) {
        if (!session.run || session.session_id.empty()) continue;
        const auto& run = *session.run;
        if (run.run_id.empty() || run.run_epoch < 1 || run.request_id != run.run_id + ":" + std::to_string(run.run_epoch))
            continue;
        const live_session::LiveProjectionKey key{snapshot.data_space_id, snapshot.workspace_id, object,
                                                  session.session_id,     run.run_id,            run.request_id,
                                                  run.run_epoch};
        if (run_is_live(run.state)) {
            if (auto entry = projection.entry(key)) session.live_overlay = live_session::live_overlay_json(*entry);
        } else {
            // The run is over: its overlay is never shown again.
            projection.remove_entry(key);
        }
    }
}

void fill_session_usage(workbench::WorkbenchShellSnapshot& snapshot, live_session::WorkbenchRunHub& hub) {
    live_session::LiveSessionRuntime* runtime = hub.runtime();
    if (!runtime) return;
    for (auto& session : snapshot.sessions) {
        auto reading = live_session::live_run_reading(*runtime, session.session_id);
        if (!reading) continue;
        core::Json view = core::Json::object();
        live_session::apply_live_usage_reading(view, *reading);
        const auto context = view.find("contextUsage");
        session.context_usage = context != view.end() ? std::optional<core::Json>(*context) : std::nullopt;
        session.cumulative_usage = view.at("cumulativeUsage");
    }
}

}  // namespace qm::workbench_snapshot

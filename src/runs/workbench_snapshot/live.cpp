// What the snapshot shows of turns still going: their live overlays and
// their token usage.
#include "runs/live_session/service.h"
#include "runs/workbench_snapshot/workbench_snapshot.h"

namespace qm::workbench_snapshot {

void apply_live_overlays(workbench::WorkbenchShellSnapshot& snapshot, std::string_view principal_id,
                         workbench_events::WorkbenchLiveProjection& projection) {
    for (auto& session : snapshot.sessions) session.live_overlay.reset();
    // The surface's principal only decides whether overlays are shown at all.
    if (principal_id.empty()) return;
    // The snapshot's tag of a case series is written with a hyphen; the scope as stored with an underscore.
    const std::string stored_kind = snapshot.scope_kind == "case-series" ? "case_series" : snapshot.scope_kind;
    const auto object =
        workbench_events::live_scope_object_id(stored_kind, snapshot.case_id, snapshot.case_series_id, snapshot.workspace_id);
    for (auto& session : snapshot.sessions) {
        if (!session.run) continue;
        const auto& run = *session.run;
        session.live_overlay = workbench_events::session_live_overlay(
            projection, {snapshot.data_space_id, snapshot.workspace_id, object, session.session_id, run.run_id,
                         run.request_id, run.run_epoch, run.state});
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

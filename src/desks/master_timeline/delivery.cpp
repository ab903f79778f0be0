/*
 * Turns a run waiting in the rendering phase into a stored chart view and then closes the run.
 * publish_run_chart takes a process-wide mutex and the run's own lock, loads the run, looks for a
 * view already stored under the run's id, and otherwise renders the chart, adds the view and saves
 * the workspace. The run is saved last, so a stop before that leaves it in rendering and the next
 * call picks it up again. Workspace errors fail the run, while a render error marks it rejected.
 */
#include "desks/master_timeline/delivery.h"

#include <mutex>

#include "foundation/core/error.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "desks/master_timeline/chart_assembly.h"
#include "desks/master_timeline/run_store.h"

namespace qm::master_timeline {

namespace cvw = case_visual_workspace;

namespace {

// Deliveries of the process one at a time: two reads of one run never
// render and write its chart twice.
std::mutex& delivery_mutex() {
    static std::mutex mu;
    return mu;
}

// The map may lack a string title_text; the fixed name then stands in, so a missing title does not
// block delivery.
std::string view_title(const Json& map) {
    if (map.is_object() && map.contains("title_text") && map["title_text"].is_string())
        return map["title_text"].get<std::string>();
    return "时间轴大师";
}

std::function<void()>& chart_committed_hook() {
    static std::function<void()> hook;
    return hook;
}

bool holds_view(const cvw::CaseVisualWorkspacePayload& workspace, std::string_view id) {
    for (const auto& v : workspace.views)
        if (v.id == id) return true;
    return false;
}

}  // namespace

cvw::CaseVisualWorkspacePayload chart_workspace_payload(std::string_view visual_mode, std::string_view view_id,
                                                        std::string_view title, std::string_view emphasis_source,
                                                        std::string_view created_at, const Json& map) {
    cvw::CaseVisualWorkspacePayload payload;
    payload.schema_version = 1;
    payload.visual_mode = std::string(visual_mode);
    payload.views.push_back(cvw::CaseVisualViewPayload{std::string(view_id), "master_timeline", std::string(title),
                                                       std::string(cvw::kCaseVisualRenderer), map,
                                                       std::string(emphasis_source), "master_timeline_pipeline",
                                                       std::string(created_at)});
    return payload;
}

std::expected<void, std::string> publish_run_chart(const db::V5Database& database, const std::filesystem::path& base,
                                                   std::string_view run_id) {
    // The process-wide mutex is taken before the run's lock; keep that order, since taking the two
    // the other way round elsewhere could deadlock.
    std::lock_guard delivery(delivery_mutex());
    auto lock = lock_run(run_id);
    // Loaded only under both locks, so a second caller that waited here sees the phase the first
    // one saved and leaves at the next check.
    RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::rendering) return {};

    const std::string space = QM_TRY(db::resolve_host_data_space(database.pool()));
    auto current = cvw::load_case_visual_workspace(database.pool(), space, run.case_file_id);
    if (!current) return std::unexpected(fail_run_and_save(base, run, current.error()));
    // A delivery stopped between the workspace commit and the run's save.
    if (*current && holds_view((*current)->workspace, run.run_id)) {
        mark_run_completed(run, run.run_id);
        return save_run(base, run);
    }

    // A chart that cannot be rendered is an answer about the run, so the caller gets an error only
    // if saving the rejection fails.
    auto rendered = render_assembled_chart(run);
    if (!rendered) {
        mark_run_rejected(run, rendered.error());
        return save_run(base, run);
    }
    if (!run.assembled_map) return std::unexpected(fail_run_and_save(base, run, "出图成功但没有地图"));

    const std::string mode = run.style.value_or(std::string(kDefaultStyle));
    cvw::CaseVisualWorkspacePayload fresh =
        chart_workspace_payload(mode, run.run_id, view_title(*run.assembled_map), run.emphasis_source.value_or("none"),
                                core::now_rfc3339(), *run.assembled_map);
    cvw::CaseVisualSaveInput input;
    input.case_file_id = run.case_file_id;
    input.source = cvw::CaseVisualRevisionSource::generated;
    // Existing views are kept and the new one goes last; the revision read above is passed along
    // as the expected one. Without a stored workspace the fresh one is saved whole, with no
    // expected revision set here.
    if (*current) {
        input.expected_revision = (*current)->revision;
        input.workspace = (*current)->workspace;
        input.workspace.views.push_back(std::move(fresh.views.front()));
    } else {
        input.workspace = std::move(fresh);
    }
    auto saved = cvw::save_case_visual_workspace(database.pool(), space, input);
    if (!saved) return std::unexpected(fail_run_and_save(base, run, saved.error()));
    if (chart_committed_hook()) chart_committed_hook()();
    mark_run_completed(run, run.run_id);
    return save_run(base, run);
}

void set_chart_committed_hook_for_tests(std::function<void()> hook) { chart_committed_hook() = std::move(hook); }

}  // namespace qm::master_timeline

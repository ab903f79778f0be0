// The four commands of the workbench screen.
#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/conversation_list.h"
#include "workspace/workbench/snapshot_readers.h"
#include "workspace/workbench/surface_registry.h"
#include "runs/workbench_snapshot/workbench_snapshot.h"

namespace qm::workbench_snapshot {

using commands::CommandAnswer;
using commands::CommandCall;
using workbench::WorkbenchShellSnapshot;

namespace {

// The handlers dereference these pointers without a null check, so take an instance from
// live_state and not from the defaults. The struct has no destructor and frees nothing it points
// to.
struct LiveState {
    db::V5Database* database = nullptr;
    const base::V5Paths* paths = nullptr;
    live_session::WorkbenchRunHub* hub = nullptr;
    workbench_events::WorkbenchLiveProjection* projection = nullptr;
};

// Each lookup uses both a type and a string key, and the first one that fails ends the function
// with its error. A returned LiveState has therefore passed all four lookups.
std::expected<LiveState, commands::CommandError> live_state(CommandCall& call) {
    LiveState s;
    s.database = QM_TRY(call.state<db::V5Database>("database"));
    s.paths = QM_TRY(call.state<base::V5Paths>("paths"));
    s.hub = QM_TRY(call.state<live_session::WorkbenchRunHub>("workbench"));
    s.projection = QM_TRY(call.state<workbench_events::WorkbenchLiveProjection>("liveProjection"));
    return s;
}

// What both snapshot commands do after the snapshot is read: the editable
// artifact body, the other principals' court deliveries hidden, the values
// of the pipeline's rules, the live overlays and the token usage.
std::expected<void, std::string> complete(const LiveState& s, WorkbenchShellSnapshot& snapshot,
                                          std::string_view principal) {
    // The snapshot is changed in place, so an error from this step or the next leaves it half
    // completed. Both callers then return the error and drop the snapshot.
    QM_TRY(workbench::load_editable_artifact_panel(s.database->pool(), *s.paths, snapshot));
    QM_TRY(workbench::hide_foreign_court_deliveries(s.database->pool(), snapshot, principal));
    complete_snapshot_values(snapshot);
    apply_live_overlays(snapshot, principal, *s.projection);
    fill_session_usage(snapshot, *s.hub);
    return {};
}

CommandAnswer shell_snapshot(CommandCall& call) {
    const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
    const auto hearing_id = QM_TRY(call.opt_arg<std::string>("hearingSessionId"));
    // A page reading its workspace again after a change notice still shows
    // the same surface: what was granted in it (a court delivery waiting for
    // the lawyer's confirmation) stays valid. A fresh load draws a new one.
    const bool keep_surface = QM_TRY(call.opt_arg<bool>("keepSurface")).value_or(false);
    const LiveState s = QM_TRY(live_state(call));
    auto& registry = workbench::WorkbenchSurfaceRegistry::shared();
    // Looked up before anything is removed, because the checks below compare the request with what
    // the window showed at the start.
    const auto shown = registry.find(call.window_label());
    // A failure below leaves the window without a surface. A re-read keeps
    // the surface it has while it reads, so that nothing granted in it is
    // refused in between.
    struct DropOnFailure {
        workbench::WorkbenchSurfaceRegistry& registry;
        std::string label;
        // Stays true through every early return, so an error from any QM_TRY below removes the
        // window's entry, even on a re-read that had kept it until then.
        bool armed = true;
        ~DropOnFailure() {
            if (armed) registry.remove(label);
        }
    } drop{registry, call.window_label()};
    // With keepSurface set and workspace A shown, a request for A leaves the entry in place, while
    // a request for B removes it before any reading starts.
    if (!keep_surface || !shown || shown->workspace_id != workspace_id) registry.remove(call.window_label());
    db::Pool& pool = s.database->pool();
    const std::string space = QM_TRY(db::resolve_host_data_space(pool));
    const std::string principal = QM_TRY(workbench::resolve_surface_principal(pool, space, workspace_id));
    // The recovery state is optional: without it the step is skipped, but when present its failure
    // fails the command. It runs before the load so that the snapshot is read after the resume.
    if (auto* recovery = call.managed_state().get<WorkspaceAttachmentRecovery>())
        QM_TRY(recovery->resume(space, workspace_id, principal));
    // Without a hearing id the default loader is used. The last argument is the item id, which
    // only select_item passes.
    WorkbenchShellSnapshot snapshot = QM_TRY(
        hearing_id ? workbench::load_workbench_shell_snapshot(pool, space, workspace_id, hearing_id, std::nullopt)
                   : workbench::load_default_shell_snapshot(pool, space, workspace_id));
    QM_TRY(complete(s, snapshot, principal));
    const int64_t revision = QM_TRY(workbench::load_surface_revision(pool, snapshot));
    workbench::WorkbenchSurfaceEpoch epoch;
    epoch.data_space_id = space;
    epoch.workspace_id = snapshot.workspace_id;
    epoch.principal_id = principal;
    // Stricter than the earlier removal check, which looks at the workspace alone. If the
    // principal changed from P1 to P2 in the same workspace, the entry survived until here, but
    // the surface still gets a new epoch value.
    const bool same_surface = keep_surface && shown && shown->data_space_id == space &&
                              shown->workspace_id == snapshot.workspace_id && shown->principal_id == principal;
    epoch.surface_epoch = same_surface ? shown->surface_epoch : workbench::new_surface_epoch_value();
    epoch.case_id = snapshot.case_id;
    // The revision and the case id come from this read even when the epoch value is carried over.
    epoch.surface_revision = revision;
    registry.insert(call.window_label(), std::move(epoch));
    // Disarm only after the insert, otherwise the guard would remove the entry just registered on
    // return.
    drop.armed = false;
    return CommandAnswer::json_text(workbench::write_snapshot_json(snapshot));
}

// Registers no surface of its own, unlike shell_snapshot; the window label is used only to
// authorize the request.
CommandAnswer select_item(CommandCall& call) {
    const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
    const auto item_id = QM_TRY(call.arg<std::string>("itemId"));
    const LiveState s = QM_TRY(live_state(call));
    db::Pool& pool = s.database->pool();
    const std::string space = QM_TRY(db::resolve_host_data_space(pool));
    // Runs before the load, so a refusal ends the command with no snapshot read. The principal it
    // yields decides which court deliveries complete hides.
    const std::string principal =
        QM_TRY(workbench::authorize_workbench_surface_scope(call.window_label(), space, workspace_id));
    WorkbenchShellSnapshot snapshot =
        QM_TRY(workbench::load_workbench_shell_snapshot(pool, space, workspace_id, std::nullopt, item_id));
    QM_TRY(complete(s, snapshot, principal));
    return CommandAnswer::json_text(workbench::write_snapshot_json(snapshot));
}

}  // namespace

// The strings are the names under which the commands are called, so renaming one breaks its
// callers.
void register_workbench_snapshot_commands(commands::CommandTable& table) {
    table.add_async("workbench_shell_snapshot_v5", shell_snapshot);
    table.add_async("workbench_select_item_v5", select_item);
    // Asks for the database alone and not through live_state, so it does not depend on the hub or
    // the live projection being present.
    table.add_async("resolve_workbench_workspace_v5", [](CommandCall& call) -> CommandAnswer {
        const auto scope_kind = QM_TRY(call.arg<std::string>("scopeKind"));
        const auto owner_id = QM_TRY(call.arg<std::string>("ownerId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return CommandAnswer::of(
            QM_TRY(workbench::resolve_workbench_workspace(database->pool(), space, scope_kind, owner_id)));
    });
    table.add_async("workbench_list_conversations_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return CommandAnswer::of(
            QM_TRY(workbench::list_workbench_conversations(database->pool(), space, workspace_id)));
    });
}

}  // namespace qm::workbench_snapshot

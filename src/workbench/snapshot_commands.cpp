/*
 * Registers three async commands that answer in JSON: two for a workspace's snapshot and one for
 * finding the workspace of an owner. Both snapshot commands share one path that loads the record,
 * opens the selected artifact in a second read and encodes the result. A failing step ends the
 * command with its own error text, so a half-filled snapshot is not answered.
 */
#include "workbench/snapshot_commands.h"

#include "base/paths.h"
#include "db/database.h"
#include "db/host_scope.h"
#include "workbench/snapshot.h"

namespace qm::workbench {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The snapshot with the selected artifact opened for the editor.
CommandAnswer snapshot_answer(CommandCall& call, const std::optional<std::string>& item_id) {
    const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    // The data space comes from the host, not from the caller, who can only name a workspace; the
    // loader refuses one of another space.
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return CommandAnswer::failure(std::move(space.error()));
    auto snapshot = load_workbench_shell_snapshot(database->pool(), *space, workspace_id, item_id);
    if (!snapshot) return CommandAnswer::failure(std::move(snapshot.error()));
    // Has to run between loading and encoding: it fills the snapshot in place, and without it an
    // artifact would reach the editor with no text.
    if (auto panel = load_editable_artifact_panel(database->pool(), *paths, *snapshot); !panel)
        return CommandAnswer::failure(std::move(panel.error()));
    return CommandAnswer(core::encode_json(*snapshot));
}

}  // namespace

void register_workbench_snapshot_commands(commands::CommandTable& table) {
    table.add_async("workbench_shell_snapshot_v5",
                    [](CommandCall& call) -> CommandAnswer { return snapshot_answer(call, std::nullopt); });
    table.add_async("workbench_select_item_v5", [](CommandCall& call) -> CommandAnswer {
        auto item_id = QM_TRY(call.arg<std::string>("itemId"));
        return snapshot_answer(call, std::move(item_id));
    });
    table.add_async("resolve_workbench_workspace_v5", [](CommandCall& call) -> CommandAnswer {
        const auto scope_kind = QM_TRY(call.arg<std::string>("scopeKind"));
        const auto owner_id = QM_TRY(call.arg<std::string>("ownerId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        auto resolved = resolve_workbench_workspace(database->pool(), *space, scope_kind, owner_id);
        if (!resolved) return CommandAnswer::failure(std::move(resolved.error()));
        return CommandAnswer(core::encode_json(*resolved));
    });
}

}  // namespace qm::workbench

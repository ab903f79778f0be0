/*
 * Registers the commands that create, list and archive AI workspaces. Each handler reads its
 * arguments, fetches the shared database from the call, passes its pool to a workspace function
 * and turns the result or the error text into a CommandAnswer. QM_TRY leaves a handler at the
 * first argument or state that cannot be had, so such a call ends before any workspace is read or
 * changed.
 */
#include "workspace/workbench/ai_workspace_commands.h"

#include "workspace/ai_workspace/ai_workspace.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/db/database.h"
#include "workspace/workbench/ai_workspace_list.h"
#include "workspace/workbench/ai_workspaces.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::workbench {

using commands::CommandAnswer;
using commands::CommandCall;

void register_ai_workspace_commands(commands::CommandTable& table) {
    table.add_async("create_ai_workspace_v5", [](CommandCall& call) -> CommandAnswer {
        const auto title = QM_TRY(call.arg<std::string>("title"));
        const auto kind_arg = QM_TRY(call.opt_arg<std::string>("kind"));
        const auto doc_type_arg = QM_TRY(call.opt_arg<std::string>("docType"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The optional kind goes to the parser even when absent, so the parser decides what a
        // missing kind means. An error from it ends the command before the usage count and the
        // creation.
        auto kind = ai_workspace::parse_ai_workspace_kind(kind_arg);
        if (!kind) return CommandAnswer::failure(std::move(kind.error()));
        // A writing request counts as soon as its kind is known, even when a
        // later check refuses it.
        if (*kind == ai_workspace::AiWorkspaceKind::writing)
            commands::count_feature_usage(call.managed_state(), "action:standalone_workspace_create");
        auto created = create_ai_workspace(database->pool(), *kind, title, doc_type_arg);
        if (!created) return CommandAnswer::failure(std::move(created.error()));
        return CommandAnswer(ai_workspace_view_json(*created));
    });
    table.add_async("list_ai_workspaces_v5", [](CommandCall& call) -> CommandAnswer {
        const auto kind = QM_TRY(call.opt_arg<std::string>("kind"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto listed = list_ai_workspaces(database->pool(), kind);
        if (!listed) return CommandAnswer::failure(std::move(listed.error()));
        // Starts as an array, so an empty list is answered as [] and not as null.
        core::Json out = core::Json::array();
        for (const auto& item : *listed) out.push_back(ai_workspace_view_json(item));
        return CommandAnswer(std::move(out));
    });
    table.add_async("archive_ai_workspace_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto expected_revision = QM_TRY(call.arg<int64_t>("expectedRevision"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Archiving also needs the live projection, from which the workspace's entries are evicted
        // once the change is committed.
        auto* live = QM_TRY(call.state<workbench_events::WorkbenchLiveProjection>("liveProjection"));
        return CommandAnswer::done(archive_ai_workspace(database->pool(), live, workspace_id, expected_revision));
    });
}

}  // namespace qm::workbench

/*
 * Registers the handlers that connect the front end's folder commands to the repository functions
 * of folders.h. Each handler reads its arguments, fetches the shared database, resolves the host's
 * data space and then makes one repository call, whose result becomes the answer. A step that
 * fails inside QM_TRY ends the handler before the repository is reached.
 */
#include "workspace/workbench/folder_commands.h"

#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/folders.h"

namespace qm::workbench {

using commands::CommandAnswer;
using commands::CommandCall;

// The handlers capture nothing and take the database from the call each time, so registering needs
// only the table. The command names and argument keys are the contract with the front end and must
// change on both sides together.
void register_workbench_folder_commands(commands::CommandTable& table) {
    table.add_async("workbench_create_folder_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        // Optional: without it the repository gets an empty optional and the folder is made at the
        // top level.
        const auto parent_folder_id = QM_TRY(call.opt_arg<std::string>("parentFolderId"));
        const auto name = QM_TRY(call.arg<std::string>("name"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space comes from the database and not from the arguments, so a caller cannot
        // name another one.
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // Unlike its neighbours this command answers with data, the new folder's node, from which
        // the caller learns its id; hence failure and success are answered separately.
        auto node = create_workspace_folder(database->pool(), space, workspace_id, parent_folder_id, name);
        if (!node) return CommandAnswer::failure(std::move(node.error()));
        return CommandAnswer::of(*node);
    });
    table.add_async("workbench_rename_folder_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto folder_id = QM_TRY(call.arg<std::string>("folderId"));
        const auto name = QM_TRY(call.arg<std::string>("name"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // Workspace id, folder id and name are all strings, so the compiler would not notice two
        // of them swapped.
        return CommandAnswer::done(rename_workspace_folder(database->pool(), space, workspace_id, folder_id, name));
    });
    table.add_async("workbench_move_folder_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto folder_id = QM_TRY(call.arg<std::string>("folderId"));
        // A missing parent is not refused here but passed on as an empty optional.
        const auto parent_folder_id = QM_TRY(call.opt_arg<std::string>("parentFolderId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return CommandAnswer::done(move_workspace_folder(database->pool(), space, workspace_id, folder_id, parent_folder_id));
    });
    table.add_async("workbench_delete_folder_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto folder_id = QM_TRY(call.arg<std::string>("folderId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return CommandAnswer::done(delete_workspace_folder(database->pool(), space, workspace_id, folder_id));
    });
    table.add_async("workbench_move_item_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        // Passed on as plain text; this handler does not check which kinds exist.
        const auto item_kind = QM_TRY(call.arg<std::string>("itemKind"));
        const auto item_id = QM_TRY(call.arg<std::string>("itemId"));
        const auto folder_id = QM_TRY(call.opt_arg<std::string>("folderId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // The folder comes before the item here, although the arguments are read in another order.
        // As a command of its own, the move asks for the workspace revision to be bumped.
        return CommandAnswer::done(place_folder_item(database->pool(), space, workspace_id, folder_id, item_kind, item_id,
                                        /*bump_revision=*/true));
    });
}

}  // namespace qm::workbench

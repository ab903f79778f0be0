/*
 * Registers the commands that add, rename and remove workspace attachments. Each handler reads its
 * arguments, fetches the services it needs from the call, resolves the host's data space and hands
 * over to a function that does the work. QM_TRY ends a handler at the first step that fails, so
 * nothing is changed before the arguments, services and data space are in hand.
 */
#include "workspace/workspace_attachments/commands.h"

#include <memory>

#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workspace_attachments/intake.h"
#include "workspace/workspace_attachments/rename_removal.h"

namespace qm::workspace_attachments {

using commands::CommandAnswer;
using commands::CommandCall;

void register_workspace_attachments_commands(commands::CommandTable& table) {
    // The command name and the argument keys are the contract with the callers, so a change here
    // must be made there too.
    table.add_async("workbench_add_attachments_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto paths_to_add = QM_TRY(call.arg<std::vector<std::string>>("pathsToAdd"));
        const auto folder_id = QM_TRY(call.opt_arg<std::string>("folderId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const materials::MaterialExtractionPort* extraction =
            QM_TRY(call.state<materials::MaterialExtractionPort>("extraction"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        AttachmentIntake intake;
        // The intake holds plain pointers to services it does not own, so they must outlive the
        // call below.
        intake.pool = &database->pool();
        intake.paths = paths;
        intake.extraction = extraction;
        // The event hub and the worker launcher are taken as get returns them, without the QM_TRY
        // that guards the database, paths and extraction.
        intake.events = call.managed_state().get<commands::EventHub>();
        intake.worker = call.managed_state().get<AttachmentWorkerLauncher>();
        auto added = add_workspace_attachments(intake, space, workspace_id, paths_to_add, folder_id);
        // Failure and success are split here because this command answers with a value, whereas
        // rename and remove pass their result straight to CommandAnswer::done.
        if (!added) return CommandAnswer::failure(std::move(added.error()));
        return CommandAnswer::of(*added);
    });
    table.add_async("workbench_rename_attachment_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto attachment_id = QM_TRY(call.arg<std::string>("attachmentId"));
        const auto display_name = QM_TRY(call.arg<std::string>("displayName"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return CommandAnswer::done(rename_workspace_attachment(database->pool(), space, workspace_id, attachment_id, display_name));
    });
    table.add_async("workbench_remove_attachment_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto attachment_id = QM_TRY(call.arg<std::string>("attachmentId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        // The data space comes from the host database and not from the caller's arguments, so a
        // caller cannot name another one.
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return CommandAnswer::done(remove_workspace_attachment(database->pool(), *paths, space, workspace_id, attachment_id));
    });
}

}  // namespace qm::workspace_attachments

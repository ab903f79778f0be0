/*
 * Connects command names to the workbench functions that do the work. A handler reads its
 * arguments, fetches the database from the call's state, runs one function and turns the result
 * into an answer. QM_TRY leaves the handler at the first argument or state that cannot be had,
 * before anything is written.
 */
#include "workspace/workbench/commands.h"

#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/conversation_commands.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/skill_assistant_session.h"

namespace qm::workbench {

using commands::CommandAnswer;
using commands::CommandCall;

void register_workbench_commands(commands::CommandTable& table) {
    register_conversation_commands(table);
    // Takes no arguments and settles no data space here; the ensure function gets only the pool.
    table.add_async("skill_library_assistant_ensure_session", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto session = ensure_skill_library_assistant_session(database->pool());
        if (!session) return CommandAnswer::failure(std::move(session.error()));
        core::Json out = core::Json::object();
        out["workspaceId"] = session->workspace_id;
        out["sessionId"] = session->session_id;
        return CommandAnswer(std::move(out));
    });
    table.add_async("workbench_rename_document_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto document_id = QM_TRY(call.arg<std::string>("documentId"));
        const auto title = QM_TRY(call.arg<std::string>("title"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space comes from the host, not from the caller. When there is more than one,
        // this fails and the document is not touched.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        // The title is passed on as received; blanks around it are removed further down, so " 起诉状
        // " is stored as "起诉状".
        auto done = rename_workspace_document(database->pool(), *space, workspace_id, document_id, title);
        if (!done) return CommandAnswer::failure(std::move(done.error()));
        return CommandAnswer::null();
    });
    table.add_async("workbench_archive_document_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto document_id = QM_TRY(call.arg<std::string>("documentId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        // Archiving is not repeatable: a second call for the same document answers with a failure,
        // not with null.
        auto done = archive_workspace_document(database->pool(), *space, workspace_id, document_id);
        if (!done) return CommandAnswer::failure(std::move(done.error()));
        return CommandAnswer::null();
    });
}

}  // namespace qm::workbench

/*
 * Turns three host commands into calls of the save functions. Each handler reads its arguments,
 * fetches the database, finds the host's one data space, fills a request and passes it on with the
 * event hub; the result goes back as JSON and an error as its text. The handlers hold no state and
 * open no transaction themselves. The rules on revisions, repeated requests and conflicts lie in
 * the functions they call.
 */
#include "workspace/workbench/save_commands.h"

#include "foundation/commands/event_hub.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/assistant_output.h"
#include "workspace/workbench/conflicts.h"
#include "workspace/workbench/saves.h"

namespace qm::workbench {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The pages and the loopback stream follow the process's hub unless a host
// gives its own.
commands::EventHub* event_hub_of(CommandCall& call) {
    // A hub found in the managed state wins, which is how a test can listen to events of its own;
    // with none there, the process-wide hub is used.
    commands::EventHub* app = call.managed_state().get<commands::EventHub>();
    return app != nullptr ? app : &commands::event_hub();
}

}  // namespace

// Adds the handlers to the table. They capture nothing, so whatever they need comes from the call
// when it runs.
void register_workbench_save_commands(commands::CommandTable& table) {
    table.add_async("save_workbench_document_version_v5", [](CommandCall& call) -> CommandAnswer {
        // Arguments are read before the database is touched, and QM_TRY leaves the handler at the
        // first one that fails. A call that holds only workspaceId therefore ends at
        // expectedWorkspaceRevision and writes nothing.
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto expected_workspace_revision = QM_TRY(call.arg<int64_t>("expectedWorkspaceRevision"));
        const auto document_id = QM_TRY(call.arg<std::string>("documentId"));
        const auto expected_revision = QM_TRY(call.arg<int64_t>("expectedRevision"));
        const auto request_id = QM_TRY(call.arg<std::string>("requestId"));
        const auto body = QM_TRY(call.arg<std::string>("body"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space is taken from the database and not from the caller. With two of them the
        // resolver fails, and its text becomes the answer.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        DocumentSaveRequest request;
        request.data_space_id = *space;
        request.workspace_id = workspace_id;
        request.document_id = document_id;
        request.request_id = request_id;
        request.body = body;
        // Two revisions travel with a save, the workspace's and the document's, because each can
        // have moved on since the editor loaded them.
        request.expected_workspace_revision = expected_workspace_revision;
        request.expected_revision = expected_revision;
        auto outcome = save_artifact_document_version(database->pool(), event_hub_of(call), request);
        // Only a real error ends here. A save from an outdated document revision is a normal
        // outcome: it answers with kind stale_conflict and the stored candidate, so the page can
        // offer a choice.
        if (!outcome) return CommandAnswer::failure(std::move(outcome.error()));
        return CommandAnswer(outcome->to_json());
    });
    // Settles a candidate that an earlier stale save left behind. The expected document revision
    // is the current one, not the one the candidate was based on: after a save from 1 to 2, the
    // decision is sent with 2.
    table.add_async("resolve_workbench_document_conflict_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto expected_workspace_revision = QM_TRY(call.arg<int64_t>("expectedWorkspaceRevision"));
        const auto document_id = QM_TRY(call.arg<std::string>("documentId"));
        const auto expected_revision = QM_TRY(call.arg<int64_t>("expectedRevision"));
        const auto candidate_id = QM_TRY(call.arg<std::string>("candidateId"));
        const auto request_id = QM_TRY(call.arg<std::string>("requestId"));
        const auto action = QM_TRY(call.arg<std::string>("action"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        ConflictDecision decision;
        decision.data_space_id = *space;
        decision.workspace_id = workspace_id;
        decision.document_id = document_id;
        decision.candidate_id = candidate_id;
        decision.request_id = request_id;
        // Handed on as the caller's text, for example "discard"; this handler does not interpret
        // it.
        decision.action = action;
        decision.expected_workspace_revision = expected_workspace_revision;
        decision.expected_revision = expected_revision;
        auto outcome = resolve_workbench_document_conflict(database->pool(), event_hub_of(call), decision);
        if (!outcome) return CommandAnswer::failure(std::move(outcome.error()));
        return CommandAnswer(outcome->to_json());
    });
    // The caller names the answer by session, run and message and sends no text of its own, so the
    // content to keep does not come from the page.
    table.add_async("save_workbench_assistant_output_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto expected_workspace_revision = QM_TRY(call.arg<int64_t>("expectedWorkspaceRevision"));
        const auto session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const auto run_id = QM_TRY(call.arg<std::string>("runId"));
        const auto message_id = QM_TRY(call.arg<std::string>("messageId"));
        const auto request_id = QM_TRY(call.arg<std::string>("requestId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        SaveWorkbenchAssistantOutputRequest request;
        request.workspace_id = workspace_id;
        request.session_id = session_id;
        request.run_id = run_id;
        request.message_id = message_id;
        request.request_id = request_id;
        request.expected_workspace_revision = expected_workspace_revision;
        // Here the data space is an argument of its own, while the other two handlers place it in
        // the request.
        auto saved = save_workbench_assistant_output(database->pool(), event_hub_of(call), *space, request);
        if (!saved) return CommandAnswer::failure(std::move(saved.error()));
        return CommandAnswer(saved->to_json());
    });
}

}  // namespace qm::workbench

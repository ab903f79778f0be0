/*
 * Connects the front-end commands to the functions that look up awards, store identity decisions
 * and manage lead research. Handlers that work on stored data share one path: take the database
 * from the call state, read the arguments, resolve the host data space and, where needed, the
 * principal, then call the domain function. Its result becomes the JSON answer, its error a
 * failure answer. Cancelling an award lookup and reading its progress take another path, as they
 * need only the case id and touch no database here.
 */
#include "enforcement/execution_leads/commands.h"

#include "foundation/db/host_scope.h"
#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/award_lookup.h"
#include "enforcement/execution_leads/lead_decisions.h"
#include "enforcement/execution_leads/lead_research.h"

namespace qm::execution_leads {

// The handlers capture nothing and fetch their state anew on each call, so the table can be filled
// before the database is placed in the managed state.
void register_execution_leads_commands(commands::CommandTable& table) {
    using commands::CommandAnswer;
    using commands::CommandCall;
    table.add_async("lookup_execution_award_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        // Unlike the database, the lock and the setup are not demanded through QM_TRY; the
        // pointers go on to the lookup as they are found.
        auto* lock = call.managed_state().get<bid_radar::BidRadarRunLock>();
        const auto* setup = call.managed_state().get<bid_radar::BidRadarRunSetup>();
        auto outcome = run_execution_award_lookup(*database, lock, setup, case_file_id);
        if (!outcome) return CommandAnswer::failure(outcome.error());
        return CommandAnswer(std::move(*outcome));
    });
    // Registered as synchronous and keyed by the case id alone, so it does not depend on resolving
    // a data space. The boolean from cancel_award_lookup is the whole answer.
    table.add_sync("cancel_execution_award_lookup_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("caseFileId"));
        return core::Json(cancel_award_lookup(id));
    });
    table.add_sync("read_execution_award_lookup_progress_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto progress = read_award_lookup_progress(id);
        // Having no progress to report is an ordinary result and is answered with null, not with a
        // failure.
        return progress ? CommandAnswer(std::move(*progress)) : CommandAnswer::null();
    });
    table.add_async("list_execution_award_hits_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        // The data space is resolved from the host database and is not an argument, so a caller
        // cannot choose another one. If it cannot be resolved, the command ends before any hits
        // are read.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        auto hits = load_execution_award_hits(*database, *space, case_file_id);
        if (!hits) return CommandAnswer::failure(hits.error());
        return CommandAnswer(execution_award_hit_list_json(*hits));
    });
    table.add_async("mark_execution_award_hits_seen_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // Marking is a separate command from listing, so reading the hits does not by itself
        // change which ones count as unseen.
        auto marked = mark_execution_award_hits_seen(*database, *space, case_file_id);
        if (!marked) return CommandAnswer::failure(marked.error());
        return CommandAnswer(core::Json(*marked));
    });
    table.add_async("decide_execution_lead_subject_identity_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        DecideIdentityInput input;
        // All arguments are read before the data space is resolved, so a call with a missing
        // argument ends without a query.
        input.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        input.identity_key = QM_TRY(call.arg<std::string>("identityKey"));
        input.decision = QM_TRY(call.arg<std::string>("decision"));
        // Both external fields are optional, because a skip or natural person decision has no
        // enterprise to name.
        input.external_entity_id = QM_TRY(call.opt_arg<std::string>("externalEntityId"));
        input.external_display_name = QM_TRY(call.opt_arg<std::string>("externalDisplayName"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // The principal is looked up within the resolved space, so the space has to come first. It
        // is stored as the one who confirmed the decision and is likewise not taken from the
        // caller.
        auto principal = db::resolve_host_principal(database->pool(), *space);
        if (!principal) return CommandAnswer::failure(principal.error());
        auto row = decide_execution_lead_subject_identity(*database, *space, *principal, input);
        // Errors of the lead functions are turned into their user-facing text, while errors from
        // resolving the space or principal are passed on as they come.
        if (!row) return CommandAnswer::failure(row.error().text());
        return CommandAnswer(std::move(*row));
    });
    table.add_async("clear_execution_lead_subject_identity_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const std::string key = QM_TRY(call.arg<std::string>("identityKey"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // The answer is true when a stored decision was deleted and false when there was none for
        // the key; both are successes.
        auto removed = clear_execution_lead_subject_identity(*database, *space, case_file_id, key);
        if (!removed) return CommandAnswer::failure(removed.error().text());
        return CommandAnswer(core::Json(*removed));
    });
    table.add_async("cancel_execution_lead_research_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const std::string run_id = QM_TRY(call.arg<std::string>("runId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // A run that has already ended is not a failure: the answer then carries its final state
        // with alreadyTerminal set to true.
        auto outcome = cancel_execution_lead_research(*database, *space, case_file_id, run_id);
        if (!outcome) return CommandAnswer::failure(outcome.error().text());
        return CommandAnswer(std::move(*outcome));
    });
    table.add_async("list_execution_lead_research_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // A case without any research run is answered with null, which the front end has to tell
        // apart from a failure.
        auto view = list_execution_lead_research(*database, *space, case_file_id);
        if (!view) return CommandAnswer::failure(view.error().text());
        return CommandAnswer(std::move(*view));
    });
    table.add_async("read_execution_lead_research_outcome_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        OutcomeQuery q;
        // The four ids together name the one agent run whose outcome is wanted. Each is required,
        // so leaving one out ends the call before anything is read from the database.
        q.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        q.workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        q.session_id = QM_TRY(call.arg<std::string>("sessionId"));
        q.source_agent_run_id = QM_TRY(call.arg<std::string>("sourceAgentRunId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // Reading an outcome also needs the principal, unlike the listing above, which is bound to
        // the space and the case only.
        auto principal = db::resolve_host_principal(database->pool(), *space);
        if (!principal) return CommandAnswer::failure(principal.error());
        auto outcome = read_execution_lead_research_outcome(*database, *space, *principal, q);
        if (!outcome) return CommandAnswer::failure(outcome.error().text());
        return CommandAnswer(std::move(*outcome));
    });
    table.add_async("read_execution_lead_research_source_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const std::string run_id = QM_TRY(call.arg<std::string>("runId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        // The run id is passed together with the case id, so a run the case does not have gives
        // null and not another case's data.
        auto source = read_execution_lead_research_source(*database, *space, case_file_id, run_id);
        if (!source) return CommandAnswer::failure(source.error().text());
        return CommandAnswer(std::move(*source));
    });
}

}  // namespace qm::execution_leads

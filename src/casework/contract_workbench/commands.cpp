/*
 * Connects the contract workbench's page commands to the functions that do the work. A handler
 * takes the program state and decoded arguments it needs from the call, hands them on, often in a
 * small environment struct, and turns the result into a CommandAnswer. Preparing, running,
 * stopping and discarding are registered as async, the type-pack list as sync. A run and the stop
 * for it are separate calls that meet through the workspace id in the stop registry.
 */
#include "casework/contract_workbench/commands.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "casework/contract_workbench/contract_run.h"
#include "casework/contract_workbench/drafts.h"
#include "casework/contract_workbench/stop_registry.h"
#include "casework/contract_workbench/task_workspaces.h"
#include "casework/contract_workbench/type_packs.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/materials/extraction_gate.h"

namespace qm::contract_workbench {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

void register_contract_workbench_commands(commands::CommandTable& table) {
    // Adds the draft export commands to the same table, so a caller of this function gets them
    // too.
    register_contract_draft_export_commands(table);
    table.add_async("prepare_contract_workbench_task", [](CommandCall& call) -> CommandAnswer {
        // QM_TRY leaves the handler with the error when a state or argument can't be had, so
        // nothing below works on a missing database, paths or extraction port.
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const materials::MaterialExtractionPort* extraction =
            QM_TRY(call.state<materials::MaterialExtractionPort>("extraction"));
        const auto input = QM_TRY(call.arg<PrepareContractWorkbenchInput>("input"));
        workspace_attachments::AttachmentIntake intake;
        intake.pool = &database->pool();
        intake.paths = paths;
        intake.extraction = extraction;
        auto prepared = prepare_contract_workbench_task(intake, input);
        if (!prepared) return CommandAnswer::failure(std::move(prepared.error()));
        return CommandAnswer::of(*prepared);
    });
    table.add_async("run_contract_workbench_task", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto input = QM_TRY(call.arg<RunContractWorkbenchInput>("input"));
        ContractRunEnv env;
        env.pool = &database->pool();
        env.paths = paths;
        // The hub is optional state, unlike the database and the paths: when none is managed, the
        // one from event_hub() takes its place, so env.events is set either way.
        commands::EventHub* app = call.managed_state().get<commands::EventHub>();
        env.events = app ? app : &commands::event_hub();
        // Without our runtime in the program the run has nothing to run on.
        env.runner = call.managed_state().get<ContractTurnRunner>();
        // Holds this handler until the turn ends, the stop signal fires or the time limit passes,
        // and then through the saving. A stop therefore has to come in as a call of its own.
        auto ran = run_contract_workbench_task(env, input);
        if (!ran) return CommandAnswer::failure(std::move(ran.error()));
        return CommandAnswer(std::move(*ran));
    });
    table.add_async("stop_contract_workbench_task", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        // The lookup uses the trimmed id, so " w1 " asks for the run registered under "w1". The
        // answer tells whether one was found; the run itself ends later, in its own call.
        const bool found = request_contract_task_stop(core::trim_unicode_whitespace(workspace_id));
        base::append_diagnostic_log_line(fmt::format("[contract-workbench] stop_requested found={}", found));
        return Json(found);
    });
    table.add_async("discard_contract_task_workspace", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        if (auto discarded = discard_contract_task_workspace(database->pool(), workspace_id); !discarded)
            return CommandAnswer::failure(std::move(discarded.error()));
        return CommandAnswer::null();
    });
    // Reads no state and no arguments: the answer comes from contract_type_packs() alone, in that
    // function's order.
    table.add_sync("list_contract_type_packs_v5", [](CommandCall&) -> CommandAnswer {
        Json packs = Json::array();
        for (const ContractTypePack& pack : contract_type_packs()) {
            Json aliases = Json::array();
            for (std::string_view alias : pack.aliases) aliases.push_back(std::string(alias));
            Json entry = Json::object();
            entry["id"] = std::string(pack.id);
            entry["label"] = std::string(pack.label);
            entry["aliases"] = std::move(aliases);
            packs.push_back(std::move(entry));
        }
        return packs;
    });
}

}  // namespace qm::contract_workbench

/*
 * Registers the command that restores an inventory item excluded by a rule: it reads the two
 * arguments and the database, runs the restore and answers with its value or its error.
 */
#include "case/materials/commands.h"

#include <string>

#include "foundation/db/database.h"
#include "case/materials/rule_exclusions.h"

namespace qm::materials {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
using core::Json;

void register_materials_commands(CommandTable& table) {
    table.add_async("restore_rule_excluded_inventory_item_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const auto inventory_ref = QM_TRY(call.arg<std::string>("inventoryRef"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        materials::DatabaseRestoreServices fallback(database->pool());
        // Null when no such services are registered; the fallback on the same pool then serves. It
        // is a local, so the restore must be done with it before the handler returns.
        materials::RestoreServices* services = call.managed_state().get<materials::RestoreServices>();
        auto out = materials::restore_rule_excluded_inventory_item_command(database->pool(), case_id, inventory_ref,
                                                                           services ? *services : fallback);
        if (!out) return CommandAnswer::failure(std::move(out.error()));
        return CommandAnswer(Json(*out));
    });
}

}  // namespace qm::materials

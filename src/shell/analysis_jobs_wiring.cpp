/*
 * Adds one asynchronous command that confirms a material exclusion suggestion and answers with the
 * result as JSON. It reads the arguments first, then the managed database, then the data space,
 * and a step that fails ends the call there.
 */
#include "shell/analysis_jobs_wiring.h"

#include <string>

#include "analysis_jobs/material_exclusions.h"
#include "db/database.h"
#include "db/host_scope.h"

namespace qm::shell {

void register_analysis_jobs_commands(CommandTable& table) {
    table.add_async("confirm_material_exclusion_suggestion", [](CommandCall& call) -> CommandAnswer {
        const auto exclusion_id = QM_TRY(call.arg<std::string>("exclusionId"));
        const auto expected_revision = QM_TRY(call.arg<int64_t>("expectedRevision"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        db::Pool& pool = database->pool();
        // The principal comes from a callback, so it is resolved only if and when the confirmation
        // asks for it.
        auto confirmed = analysis_jobs::confirm_material_exclusion_suggestion(
            pool, space, [&] { return db::resolve_host_principal(pool, space); }, exclusion_id, expected_revision);
        if (!confirmed) return CommandAnswer::failure(std::move(confirmed.error()));
        return CommandAnswer(Json::parse(analysis_jobs::material_exclusion_view_json(*confirmed)));
    });
}

}  // namespace qm::shell

/*
 * Registers the asynchronous command that loads the criminal stages view of one case. A bad
 * argument or missing database state ends the call early through QM_TRY, and a failed load is
 * passed on as the command's failure.
 */
#include "casework/criminal_stages/commands.h"

#include "casework/criminal_stages/stages_view.h"
#include "foundation/db/database.h"

namespace qm::criminal_stages {

void register_criminal_stages_commands(commands::CommandTable& table) {
    table.add_async("load_case_criminal_stages_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto view = load_case_criminal_stages(*database, case_id);
        if (!view) return commands::CommandAnswer::failure(view.error());
        return commands::CommandAnswer(std::move(*view));
    });
}

}  // namespace qm::criminal_stages

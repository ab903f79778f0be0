/*
 * Offers the saving of an artifact version as a command. The handler reads its arguments and the
 * managed database and paths, works out the data space and passes it all to the save function; a
 * failure at any step becomes the command's answer, and success is answered as JSON.
 */
#include "workspace/workbench/artifact_commands.h"

#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/artifact_versions.h"

namespace qm::workbench {

using commands::CommandAnswer;
using commands::CommandCall;

void register_workbench_artifact_commands(commands::CommandTable& table) {
    table.add_async("save_workbench_artifact_version_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto artifact_id = QM_TRY(call.arg<std::string>("artifactId"));
        // The version the caller last saw goes to the save function unchanged; nothing is compared
        // with it here.
        const auto expected_version = QM_TRY(call.arg<int64_t>("expectedVersion"));
        const auto body = QM_TRY(call.arg<std::string>("body"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        // The pages and the loopback stream follow the process's hub unless a host gives its own.
        commands::EventHub* app = call.managed_state().get<commands::EventHub>();
        if (app == nullptr) app = &commands::event_hub();
        // The space comes from the host's database and not from the request, so a caller cannot
        // name another one.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        auto outcome = save_workbench_artifact_version(*database, *paths, app, *space, workspace_id, artifact_id, body,
                                                       expected_version);
        if (!outcome) return CommandAnswer::failure(std::move(outcome.error()));
        return CommandAnswer(outcome->to_json());
    });
}

}  // namespace qm::workbench

/*
 * Registers the async command global_search_v5, which decodes the query and scope, resolves the
 * host's data space, runs the search on the database's pool and answers with a JSON array of hits.
 */
#include "foundation/commands/feature_usage.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/global_search/global_search.h"

namespace qm::global_search {

using core::Json;

void register_global_search_commands(commands::CommandTable& table) {
    table.add_async("global_search_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string query = QM_TRY(call.arg<std::string>("query"));
        auto scope = QM_TRY(call.arg<GlobalSearchScopeInput>("scope"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandError(space.error());
        auto hits = run_global_search(database->pool(), *space, query, scope);
        if (!hits) return commands::CommandError(hits.error());
        // Reached only when the search succeeded, so refused queries and database errors are not
        // counted; a search with no hits is.
        commands::count_feature_usage(call.managed_state(), "action:global_search");
        Json list = Json::array();
        for (const auto& h : *hits) list.push_back(global_search_result_json(h));
        return list;
    });
}

}  // namespace qm::global_search

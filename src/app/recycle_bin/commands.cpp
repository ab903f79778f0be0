/*
 * Registers four asynchronous handlers that connect the front end to the recycle-bin operations.
 * Each one takes the shared database and its arguments from the call, resolves the data space on
 * the host side, runs one operation and encodes the result as JSON. A failed operation leaves as a
 * CommandError, while a restore or purge that ends in a conflict is a normal answer with a status.
 * No state is kept here between calls.
 */
#include "app/recycle_bin/commands.h"

#include <string>

#include "case/analysis_jobs/job_shutdown.h"
#include "foundation/core/error.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "app/recycle_bin/case_archive.h"
#include "app/recycle_bin/deleted_item_purge.h"
#include "app/recycle_bin/deleted_item_restore.h"
#include "app/recycle_bin/deleted_items_json.h"
#include "app/recycle_bin/deleted_items_list.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::recycle_bin {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using commands::CommandTable;

namespace {

struct HostScope {
    std::string data_space_id, principal_id;
};
// Resolves the data space first, because the principal is looked up within it. Both ids come from
// the host's database and not from call arguments, so the front end cannot name another data
// space. The first failed lookup ends the function with its error text.
std::expected<HostScope, std::string> host_scope(db::Pool& pool) {
    HostScope scope;
    scope.data_space_id = QM_TRY(db::resolve_host_data_space(pool));
    scope.principal_id = QM_TRY(db::resolve_host_principal(pool, scope.data_space_id));
    return scope;
}

}  // namespace

void register_recycle_bin_commands(CommandTable& table) {
    table.add_async("list_deleted_items_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Listing needs no principal, so only the data space is resolved here.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandError(space.error());
        auto items = list_deleted_items(database->pool(), *space);
        if (!items) return CommandError(items.error());
        return core::encode_json(*items);
    });
    table.add_async("archive_case_file_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto* worker = QM_TRY(call.state<analysis_jobs::AnalysisJobShutdownPort>("worker"));
        auto* projection = QM_TRY(call.state<workbench_events::WorkbenchLiveProjection>("liveProjection"));
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto scope = host_scope(database->pool());
        if (!scope) return CommandError(scope.error());
        CaseArchiveServices services;
        services.projection = projection;
        // The callback holds a copy of the worker pointer and so does not depend on this handler's
        // locals.
        services.wake_analysis_worker = [worker] { worker->wake_analysis_worker(); };
        auto archived = archive_case_file(database->pool(), scope->data_space_id, scope->principal_id, case_id,
                                          services);
        if (!archived) return CommandError(archived.error());
        return core::encode_json(*archived);
    });
    table.add_async("restore_deleted_item_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string object_type = QM_TRY(call.arg<std::string>("objectType"));
        const std::string item_id = QM_TRY(call.arg<std::string>("itemId"));
        // The revision the front end last saw. Values of 0 or below are rejected by
        // restore_deleted_item as an invalid request.
        const int64_t expected = QM_TRY(call.arg<int64_t>("expectedRevision"));
        auto scope = host_scope(database->pool());
        if (!scope) return CommandError(scope.error());
        auto outcome = restore_deleted_item(database->pool(), scope->data_space_id, scope->principal_id, object_type,
                                            item_id, expected);
        if (!outcome) return CommandError(outcome.error());
        // A conflict is a successful answer with a reason, so the front end can tell an outdated
        // list from a restore that failed.
        if (outcome->restored) return core::Json{{"status", "restored"}};
        return core::Json{{"status", "conflict"}, {"reason", outcome->reason}};
    });
    table.add_async("purge_deleted_item_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string object_type = QM_TRY(call.arg<std::string>("objectType"));
        const std::string item_id = QM_TRY(call.arg<std::string>("itemId"));
        const int64_t expected = QM_TRY(call.arg<int64_t>("expectedRevision"));
        auto scope = host_scope(database->pool());
        if (!scope) return CommandError(scope.error());
        auto outcome = purge_deleted_item(database->pool(), scope->data_space_id, scope->principal_id, object_type,
                                          item_id, expected);
        if (!outcome) return CommandError(outcome.error());
        // Blocked, conflict and cleanup-pending outcomes pass through here as data; only a purge
        // that ended with an error text took the branch above.
        return purge_outcome_json(*outcome);
    });
}

}  // namespace qm::recycle_bin

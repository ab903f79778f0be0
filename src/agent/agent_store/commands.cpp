// The front-end commands of the agent runtime store.
#include <fmt/format.h>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/ask_user.h"
#include "agent/agent_store/store_internal.h"
#include "case/analysis_jobs/job_cancel_request.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/error.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::agent_store {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The data space of the job, read outside any transaction; none when the
// job does not exist.
std::expected<std::optional<std::string>, std::string> job_data_space(db::Pool& pool, std::string_view job_id) {
    // The connection and statement are locals of this function, so the lookup is over before the
    // caller hands the same pool to the cancel.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto stmt = (*conn)->prepare("SELECT data_space_id FROM analysis_jobs WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto b = stmt->bind(1, job_id); !b) return std::unexpected(b.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    // No row is a successful answer holding an empty optional, which lets the caller tell an
    // unknown job from a database error.
    if (!*row) return std::optional<std::string>{};
    // The value is stored in its own string before reset gives up the current row.
    std::optional<std::string> space = stmt->column_text(0);
    stmt->reset();
    return space;
}

}  // namespace

// The handlers capture nothing; each fetches the database from the call's state when it runs.
void register_agent_store_commands(commands::CommandTable& table) {
    table.add_async("workbench_list_pending_user_inputs_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space is resolved from the host on each call and is not an argument, so the
        // front end cannot choose whose inputs are listed.
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return CommandAnswer(QM_TRY(list_pending_user_inputs(database->pool(), space)));
    });
    // One wrapper over the fence cancel of the analysis jobs.
    table.add_async("cancel_material_analysis_job", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto job_id = QM_TRY(call.arg<std::string>("analysisJobId"));
        // Passed on unchanged as the revision the caller believes the task has; the answer returns
        // the task revision from the outcome.
        const auto expected_revision = QM_TRY(call.arg<int64_t>("expectedTaskRevision"));
        // QM_TRY deals with a failed lookup, leaving the optional to be tested before it is
        // dereferenced for the cancel.
        auto space = QM_TRY(job_data_space(database->pool(), job_id));
        if (!space) return CommandAnswer::failure("AnalysisJob 不存在");
        auto outcome = analysis_jobs::cancel_analysis_job_through_fence(database->pool(), *space, job_id,
                                                                        expected_revision, detail::now());
        if (!outcome) return CommandAnswer::failure(outcome.error().text());
        // Answer keys are in snake case, while the arguments above are read in camel case.
        Json answer = Json::object();
        answer["analysis_job_id"] = outcome->analysis_job_id;
        answer["agent_task_id"] = outcome->agent_task_id;
        answer["task_revision"] = outcome->task_revision;
        return CommandAnswer(std::move(answer));
    });
}

}  // namespace qm::agent_store

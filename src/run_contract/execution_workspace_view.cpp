/*
 * Builds the JSON view of one enforcement case and serves it as a command. The command resolves
 * the data space from the host and takes only the case id from the caller. The builder checks the
 * ids and the kind of case before it loads anything, so the later reads run only for an
 * enforcement case. A failed check or read returns a fixed text, except for the board, which falls
 * back to null.
 */
#include "run_contract/execution_workspace_view.h"

#include "core/utf8.h"
#include "db/host_scope.h"
#include "run_contract/execution_reads.h"
#include "workbench_messages/admission.h"

namespace qm::run_contract {

namespace {

constexpr std::string_view kScopeNotFound = "execution_workspace_scope_not_found: 执行案件、程序或进展记录不存在";
constexpr std::string_view kPersistenceFailed = "execution_workspace_persistence_failed";

// Ids are refused, not trimmed: " case-1" differs from its trimmed form and fails. The empty
// string needs its own test because it equals its trimmed form.
bool trimmed_non_empty(std::string_view s) { return !s.empty() && core::trim_unicode_whitespace(s) == s; }

}  // namespace

std::expected<core::Json, std::string> build_execution_workspace_view(const db::V5Database& database,
                                                                      std::string_view data_space_id,
                                                                      std::string_view case_file_id) {
    const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
    if (!trimmed_non_empty(data_space_id) || !trimmed_non_empty(case_file_id)) return fail(kScopeNotFound);
    {
        // The inner block drops this connection before the loads below, which are given the
        // database and not the connection.
        auto conn = database.acquire();
        if (!conn) return fail(kPersistenceFailed);
        auto enforcement = workbench_messages::is_enforcement_case(conn->get(), data_space_id, case_file_id);
        if (!enforcement) return fail(kPersistenceFailed);
        if (!*enforcement) return fail(kScopeNotFound);
    }
    core::Json view = core::Json::object();
    auto board = load_execution_board_projection(database, data_space_id, case_file_id);
    // A board that did not load becomes null and the view goes on; the two reads after it end the
    // whole view when they fail.
    view["board"] = board ? execution_board_projection_json(*board) : core::Json(nullptr);
    auto pending = execution_board_pending_notice(database, data_space_id, case_file_id);
    if (!pending) return fail(kPersistenceFailed);
    // The outer layer is a failed read, handled above; the inner one is empty when no notice is
    // owed, which gives null.
    view["boardPending"] = *pending ? execution_board_pending_notice_json(**pending) : core::Json(nullptr);
    auto latest = latest_execution_report_version(database, data_space_id, case_file_id);
    if (!latest) return fail(kPersistenceFailed);
    view["hasExecutionReport"] = latest->has_value();
    return view;
}

void register_execution_workspace_view_commands(commands::CommandTable& table) {
    table.add_async("get_execution_workspace_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        auto space = db::resolve_host_data_space(database->pool());
        // The resolver logs its own line; its text is not passed on.
        if (!space) return commands::CommandAnswer::failure("execution_workspace_host_unavailable");
        auto view = build_execution_workspace_view(*database, *space, case_file_id);
        if (!view) return commands::CommandAnswer::failure(view.error());
        return commands::CommandAnswer(std::move(*view));
    });
}

}  // namespace qm::run_contract

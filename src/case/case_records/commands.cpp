#include "case/case_records/commands.h"

#include <string>

#include "foundation/core/error.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/case_records/case_todo_json.h"
#include "case/case_records/case_work_log_json.h"
#include "case/case_records/case_todos.h"
#include "case/case_records/case_work_logs.h"
#include "case/case_records/word_batch.h"
#include "case/ticktick_sync/ticktick_sync.h"

namespace qm::case_records {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using commands::CommandTable;

namespace {

// The data space and, when asked, the principal; nothing when either fails
// (the resolvers log their own lines).
std::optional<CaseTodoScope> host_scope(db::Pool& pool, bool with_principal) {
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::nullopt;
    CaseTodoScope scope{*space, {}};
    if (with_principal) {
        auto principal = db::resolve_host_principal(pool, *space);
        if (!principal) return std::nullopt;
        scope.principal_id = *principal;
    }
    return scope;
}

template <class Request, class Write>
CommandAnswer todo_write(CommandCall& call, Write write) {
    auto request = QM_TRY(call.arg<Request>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const auto scope = host_scope(database->pool(), true);
    if (!scope) return CommandError(std::string(kCaseTodoHostUnavailable));
    auto receipt = write(database->pool(), *scope, std::move(request), CaseTodoWriteHooks{});
    if (!receipt) return CommandError(case_todo_error_text(receipt.error().kind));
    ticktick_sync::spawn_ticktick_case_sync();
    return core::encode_json(*receipt);
}

}  // namespace

void register_case_todos_commands(CommandTable& table) {
    table.add_async("list_case_todos_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto scope = host_scope(database->pool(), false);
        if (!scope) return CommandError(std::string(kCaseTodoHostUnavailable));
        auto list = list_case_todos(database->pool(), scope->data_space_id, case_id);
        if (!list) return CommandError(case_todo_error_text(list.error().kind));
        return core::encode_json(*list);
    });
    table.add_async("list_open_case_todos_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto scope = host_scope(database->pool(), false);
        if (!scope) return CommandError(std::string(kCaseTodoHostUnavailable));
        auto groups = list_open_case_todos(database->pool(), scope->data_space_id);
        if (!groups) return CommandError(case_todo_error_text(groups.error().kind));
        return core::encode_json(*groups);
    });
    table.add_async("create_case_todo_v5", [](CommandCall& call) -> CommandAnswer {
        return todo_write<CreateCaseTodoRequest>(call, create_case_todo);
    });
    table.add_async("update_case_todo_v5", [](CommandCall& call) -> CommandAnswer {
        return todo_write<UpdateCaseTodoRequest>(call, update_case_todo);
    });
    table.add_async("cancel_case_todo_v5", [](CommandCall& call) -> CommandAnswer {
        return todo_write<CancelCaseTodoRequest>(call, cancel_case_todo);
    });
}

void register_case_work_logs_commands(CommandTable& table) {
    table.add_async("create_case_work_log_v5", [](CommandCall& call) -> CommandAnswer {
        auto request = QM_TRY(call.arg<CreateCaseWorkLogRequest>("input"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto scope = host_scope(database->pool(), true);
        if (!scope) return CommandError(std::string(kCaseWorkLogHostUnavailable));
        auto receipt = create_case_work_log(database->pool(), *scope, std::move(request));
        if (!receipt) return CommandError(receipt.error().text());
        return core::encode_json(*receipt);
    });
    table.add_async("delete_case_work_log_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const std::string log_id = QM_TRY(call.arg<std::string>("workLogId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto scope = host_scope(database->pool(), true);
        if (!scope) return CommandError(std::string(kCaseWorkLogHostUnavailable));
        auto deleted = delete_case_work_log(database->pool(), *scope, case_id, log_id);
        if (!deleted) return CommandError(std::string(deleted.error().message()));
        return CommandAnswer();
    });
    table.add_async("list_case_work_logs_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto scope = host_scope(database->pool(), false);
        if (!scope) return CommandError(std::string(kCaseWorkLogHostUnavailable));
        auto logs = list_case_work_logs(database->pool(), scope->data_space_id, case_id);
        if (!logs) return CommandError(logs.error().text());
        return core::encode_json(*logs);
    });
    table.add_async("list_case_logs", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandError(space.error());
        auto logs = list_case_work_logs(database->pool(), *space, case_id);
        if (!logs) return CommandError(std::string(kCaseLogsReadFailed) + std::string(logs.error().message()));
        std::vector<CaseLogEntry> entries;
        for (const auto& v : *logs) entries.push_back(case_log_entry(v));
        return core::encode_json(entries);
    });
}

void register_case_records_commands(CommandTable& table) {
    register_case_todos_commands(table);
    register_case_work_logs_commands(table);
    exports::register_word_batch_commands(table);
}

}  // namespace qm::case_records

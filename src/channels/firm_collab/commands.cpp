/*
 * Puts the firm_collab_* commands on a command table, each as a thin adapter from call arguments
 * to one collaboration function. A call first passes through the wrapper made by add(), which
 * hands the call's database to the collaboration road, and then reaches its body. The body reads
 * its arguments with QM_TRY, so a bad argument leaves it before any work starts and before
 * answer() is reached. What the collaboration function returns goes through answer(), which logs a
 * failure and shapes the reply.
 */
#include "channels/firm_collab/commands.h"

#include "foundation/commands/command_table.h"
#include "foundation/credentials/firm_collab_signin.h"
#include "foundation/db/database.h"
#include "channels/firm_collab/files.h"
#include "channels/firm_collab/pending.h"
#include "channels/firm_collab/projects.h"

namespace qm::firm_collab {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// Every failure is logged once under the command's short name.
CommandAnswer answer(std::string_view operation, Result<Json> result) {
    // The error is moved into the logging call, and what that call returns is what the client
    // receives, so logging and answering cannot drift apart.
    if (!result) return CommandAnswer::failure(credentials::log_firm_collab_failure(operation, std::move(result.error())));
    return CommandAnswer(std::move(*result));
}
// For operations that have nothing to report: success is answered with JSON null.
CommandAnswer answer(std::string_view operation, Result<void> result) {
    if (!result) return CommandAnswer::failure(credentials::log_firm_collab_failure(operation, std::move(result.error())));
    return CommandAnswer(Json(nullptr));
}

// The call's database, when the composition manages one, is the one the
// collaboration road reads cases from.
void adopt_database(const CommandCall& call) {
    // When the call manages no database, the pointer set earlier stays in force. Only a pointer is
    // handed over, so the database must outlive its use by the collaboration functions.
    if (auto* db = call.managed_state().get<db::V5Database>()) set_firm_collab_database(db);
}

// The handler keeps its own copy of `body`, since it runs after registration has returned.
// Adopting the database here, ahead of the body, means that no command has to remember it.
template <class F>
void add(commands::CommandTable& table, std::string_view name, F body) {
    table.add_async(name, [body](CommandCall& call) -> CommandAnswer {
        adopt_database(call);
        return body(call);
    });
}

}  // namespace

void register_firm_collab_commands(commands::CommandTable& table) {
    // Does not go through answer(): the availability is a plain value with no error side to log.
    add(table, "firm_collab_availability", [](CommandCall&) { return CommandAnswer(firm_collab_availability()); });
    add(table, "firm_collab_get_account", [](CommandCall&) { return answer("get_account", firm_collab_get_account()); });
    // The spelled-out return type gives the early return of QM_TRY and the normal answer one
    // common type. The other bodies that read arguments follow the same pattern.
    add(table, "firm_collab_rename", [](CommandCall& call) -> CommandAnswer {
        const std::string display = QM_TRY(call.arg<std::string>("display"));
        return answer("rename", firm_collab_rename(display));
    });
    add(table, "firm_collab_poll_now", [](CommandCall&) { return answer("poll_now", firm_collab_poll_now()); });

    add(table, "firm_collab_bindings", [](CommandCall&) { return answer("bindings", firm_collab_bindings()); });
    add(table, "firm_collab_case_binding", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        return answer("case_binding", firm_collab_case_binding(case_id));
    });
    add(table, "firm_collab_bind_case", [](CommandCall& call) -> CommandAnswer {
        // Arguments are read in this order, so when both are bad the error names projectId.
        const std::int64_t project = QM_TRY(call.arg<std::int64_t>("projectId"));
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        return answer("bind_case", firm_collab_bind_case(project, case_id));
    });
    add(table, "firm_collab_leave_case", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        return answer("leave_case", firm_collab_leave_case(case_id));
    });

    add(table, "firm_collab_files", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        return answer("files", firm_collab_files(case_id));
    });
    add(table, "firm_collab_pull", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        auto path = QM_TRY(call.opt_arg<std::string>("path"));
        auto background = QM_TRY(call.opt_arg<bool>("background"));
        // A missing `path` travels on as an empty optional, which the callee can tell from an
        // empty text, while a missing `background` simply means false.
        return answer("pull", firm_collab_pull(case_id, std::move(path), background.value_or(false)));
    });
    add(table, "firm_collab_open_file", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        const std::string path = QM_TRY(call.arg<std::string>("path"));
        return answer("open_file", firm_collab_open_file(case_id, path));
    });

    add(table, "firm_collab_pending_list", [](CommandCall& call) -> CommandAnswer {
        auto session = QM_TRY(call.opt_arg<std::string>("sessionId"));
        // The inner lambda is called on the spot. It gives QM_TRY a Result to return into, so a
        // refusal by the gate comes out as the value of the lambda and is logged by answer()
        // instead of leaving the command body directly.
        return answer("pending_list", [&]() -> Result<Json> {
            QM_TRY(firm_collab_gate());
            // Starts as an array, so a list without items is answered as [] and not as null.
            Json out = Json::array();
            for (const auto& item : list_pending_items(session)) out.push_back(pending_item_json(item));
            return out;
        }());
    });
    add(table, "firm_collab_pending_cancel", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        return answer("pending_cancel", [&]() -> Result<void> {
            // The gate comes before the change, so a refused call leaves the pending item as it
            // was.
            QM_TRY(firm_collab_gate());
            return cancel_pending_item(id);
        }());
    });
    add(table, "firm_collab_pending_confirm", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        return answer("pending_confirm", [&]() -> Result<Json> {
            QM_TRY(firm_collab_gate());
            // The inner QM_TRY unwraps the confirmation before it is turned into JSON; a failed
            // confirmation takes the same logged way out as a refusal by the gate.
            return confirm_result_json(QM_TRY(confirm_pending_item(id)));
        }());
    });

    add(table, "firm_collab_inbox", [](CommandCall& call) -> CommandAnswer {
        auto all = QM_TRY(call.opt_arg<bool>("all"));
        // Without the argument the inbox is asked for with false.
        return answer("inbox", firm_collab_inbox(all.value_or(false)));
    });
    add(table, "firm_collab_mark_read", [](CommandCall& call) -> CommandAnswer {
        const auto ids = QM_TRY(call.arg<std::vector<std::int64_t>>("ids"));
        return answer("mark_read", firm_collab_mark_read(ids));
    });
    add(table, "firm_collab_users", [](CommandCall&) { return answer("users", firm_collab_users()); });

    add(table, "firm_collab_create_project", [](CommandCall& call) -> CommandAnswer {
        const std::string name = QM_TRY(call.arg<std::string>("name"));
        return answer("create_project", firm_collab_create_project(name));
    });
    add(table, "firm_collab_projects", [](CommandCall&) { return answer("projects", firm_collab_projects()); });
    add(table, "firm_collab_members", [](CommandCall& call) -> CommandAnswer {
        const std::int64_t project = QM_TRY(call.arg<std::int64_t>("projectId"));
        return answer("members", firm_collab_members(project));
    });
    add(table, "firm_collab_add_member", [](CommandCall& call) -> CommandAnswer {
        const std::int64_t project = QM_TRY(call.arg<std::int64_t>("projectId"));
        const std::string login = QM_TRY(call.arg<std::string>("login"));
        return answer("add_member", firm_collab_add_member(project, login));
    });
    add(table, "firm_collab_decline", [](CommandCall& call) -> CommandAnswer {
        const std::int64_t project = QM_TRY(call.arg<std::int64_t>("projectId"));
        return answer("decline", firm_collab_decline(project));
    });
    add(table, "firm_collab_invite_to_case", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        // projectName may be left out without failing the call; caseId and logins may not.
        const std::string name = QM_TRY(call.opt_arg<std::string>("projectName")).value_or("");
        const auto logins = QM_TRY(call.arg<std::vector<std::string>>("logins"));
        return answer("invite_to_case", firm_collab_invite_to_case(case_id, name, logins));
    });
}

}  // namespace qm::firm_collab

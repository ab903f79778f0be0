/*
 * Registers two asynchronous commands that record and read a case's appeal deadline. Both take
 * their arguments and the database from the call, resolve the host's data space from the
 * database's pool, trim the case id and pass the work on. A failure at any of these steps ends the
 * command with a failure answer; a success is answered with the view as JSON.
 */
#include "casework/appeal_deadline/appeal_deadline.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "case/ticktick_sync/ticktick_sync.h"

namespace qm::appeal_deadline {

namespace {

// The clock of the commands: one a test put in the managed state, else the real one.
AppealRecordOptions command_options(const commands::CommandCall& call) {
    return AppealRecordOptions{call.managed_state().get<core::Clock>()};
}

}  // namespace

void register_appeal_deadline_commands(commands::CommandTable& table) {
    table.add_async("record_case_appeal_deadline_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        const std::string received_on = QM_TRY(call.arg<std::string>("receivedOn"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        // A hub in the managed state takes precedence; the process-wide one is used only when none
        // was put there.
        commands::EventHub* app = call.managed_state().get<commands::EventHub>();
        if (!app) app = &commands::event_hub();
        auto view = record_case_appeal_deadline(*database, app, *space,
                                                core::trim_unicode_whitespace(case_id), received_on, "user",
                                                command_options(call));
        if (!view) return commands::CommandAnswer::failure(view.error().text());
        // Reached only after the deadline was recorded, so a failed call starts no reminder sync.
        ticktick_sync::spawn_ticktick_reminder_sync();
        return appeal_deadline_view_json(*view);
    });
    table.add_async("get_case_appeal_deadline_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto view = load_case_appeal_deadline(*database, *space, core::trim_unicode_whitespace(case_id));
        if (!view) return commands::CommandAnswer::failure(view.error().text());
        // A successful load without a view is answered with null, which lets the caller tell
        // "nothing recorded" from a failure.
        if (!*view) return commands::CommandAnswer::null();
        return appeal_deadline_view_json(**view);
    });
}

}  // namespace qm::appeal_deadline

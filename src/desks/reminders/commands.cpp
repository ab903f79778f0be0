/*
 * Registers two asynchronous commands, one that lists the reminder feed and one that marks an item
 * done. Each takes the database from the command state and resolves the host data space from its
 * pool before touching the feed, and turns a failure into a failed answer. Listing runs the
 * hearing backfill before it loads the feed.
 */
#include "desks/reminders/commands.h"

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/home_board/hearing_backfill.h"
#include "desks/reminders/reminder_feed.h"
#include "case/ticktick_sync/ticktick_sync.h"

namespace qm::reminders {

namespace {

// A clock placed in the managed state wins over the system clock. The result is a reference, so a
// managed clock must outlive its use in the command.
const core::Clock& clock_of(commands::CommandCall& call) {
    if (const core::Clock* c = call.managed_state().get<core::Clock>()) return *c;
    return core::system_clock_instance();
}

}  // namespace

void register_reminders_commands(commands::CommandTable& table) {
    table.add_async("list_reminder_feed_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const core::SystemTime now = clock_of(call).now();
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        home_board::run_hearing_backfill(*database, *space);
        auto list = load_reminder_feed(*database, *space, now);
        if (!list) return commands::CommandAnswer::failure(list.error().text());
        return reminder_feed_list_json(*list);
    });
    table.add_async("complete_reminder_feed_item_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string feed_id = QM_TRY(call.arg<std::string>("feedId"));
        const std::optional<std::string> reason = QM_TRY(call.opt_arg<std::string>("reason"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto done = complete_reminder_feed_item(*database, *space, feed_id, reason, clock_of(call).now());
        if (!done) return commands::CommandAnswer::failure(done.error().text());
        // Reached only after a successful completion, which includes a repeated click on an item
        // already completed.
        ticktick_sync::spawn_ticktick_reminder_sync();
        return commands::CommandAnswer::null();
    });
}

}  // namespace qm::reminders

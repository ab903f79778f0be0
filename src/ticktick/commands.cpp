/*
 * Assembles the services a TickTick action runs with and answers the ticktick_call command through
 * them. Each call reads its arguments, builds fresh services from the managed state and hands both
 * to the dispatcher.
 */
#include "ticktick/commands.h"

#include "base/diagnostic_log.h"
#include "db/database.h"
#include "ticktick/ticktick.h"

namespace qm::ticktick {

TickTickServices ticktick_services(const TickTickSetup* setup, db::V5Database* database) {
    TickTickServices services;
    if (setup != nullptr) services.setup = *setup;
    // Read after the setup is copied, so a supplied base reaches the store too; with a null setup
    // it is the default one.
    services.store.default_api_base = services.setup.dida365_api_base;
    services.database = database;
    services.log = [](std::string line) { base::append_diagnostic_log_line(std::move(line)); };
    return services;
}

TickTickServices ticktick_services_of(const commands::ManagedState& state) {
    return ticktick_services(state.get<TickTickSetup>(), state.get<db::V5Database>());
}

void register_ticktick_commands(commands::CommandTable& table) {
    table.add_async("ticktick_call", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto action = call.arg<std::string>("action");
        if (!action) return std::unexpected(action.error());
        auto payload = call.opt_arg<core::Json>("payload");
        if (!payload) return std::unexpected(payload.error());
        // A missing payload is passed on as a default Json value. Errors from the dispatcher
        // become a failure answer, while argument errors return as unexpected.
        auto result = dispatch_ticktick_action(ticktick_services_of(call.managed_state()), *action,
                                               payload->value_or(core::Json()));
        if (!result) return commands::CommandAnswer::failure(std::move(result.error()));
        return commands::CommandAnswer(std::move(*result));
    });
}

}  // namespace qm::ticktick

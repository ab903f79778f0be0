/*
 * Connects the ticktick_call command to the TickTick actions. Each call gathers a new set of
 * services from the managed state, passes the action and its payload to the dispatcher, and turns
 * the outcome into a command answer.
 */
#include "desks/ticktick/commands.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/database.h"
#include "foundation/settings/v5_settings.h"
#include "desks/ticktick/ticktick.h"
#include "foundation/core/error.h"

namespace qm::ticktick {

TickTickServices ticktick_services(const TickTickSetup* setup, db::V5Database* database, const base::V5Paths* paths) {
    TickTickServices services;
    if (setup != nullptr) services.setup = *setup;
    if (paths != nullptr) {
        // When the settings cannot be loaded, the bases from the setup stay in force and the call
        // goes on.
        if (auto s = settings::load_v5_settings(*paths, paths->variant)) {
            services.setup.ticktick_api_base =
                settings::endpoint_or(*s, &settings::V5ServiceEndpoints::ticktick_base_url, kTickTickApiBase);
            services.setup.dida365_api_base =
                settings::endpoint_or(*s, &settings::V5ServiceEndpoints::dida365_base_url, kDida365ApiBase);
        }
    }
    // Must come after the settings are applied; earlier, the store's default would miss a changed
    // Dida365 address.
    services.store.default_api_base = services.setup.dida365_api_base;
    services.database = database;
    services.log = [](std::string line) { base::append_diagnostic_log_line(std::move(line)); };
    return services;
}

TickTickServices ticktick_services_of(const commands::ManagedState& state) {
    return ticktick_services(state.get<TickTickSetup>(), state.get<db::V5Database>(), state.get<base::V5Paths>());
}

void register_ticktick_commands(commands::CommandTable& table) {
    table.add_async("ticktick_call", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto action = QM_TRY(call.arg<std::string>("action"));
        auto payload = QM_TRY(call.opt_arg<core::Json>("payload"));
        // An omitted payload reaches the dispatcher as JSON null, so actions without arguments
        // need no special case.
        auto result = dispatch_ticktick_action(ticktick_services_of(call.managed_state()), action,
                                               payload.value_or(core::Json()));
        if (!result) return commands::CommandAnswer::failure(std::move(result.error()));
        return commands::CommandAnswer(std::move(*result));
    });
}

}  // namespace qm::ticktick

#include "ticktick/commands.h"

#include "base/diagnostic_log.h"
#include "db/database.h"
#include "ticktick/ticktick.h"

namespace qm::ticktick {

namespace {

TickTickServices services_of(const commands::ManagedState& state) {
    TickTickServices services;
    if (const auto* setup = state.get<TickTickSetup>()) services.setup = *setup;
    services.store.default_api_base = services.setup.dida365_api_base;
    services.database = state.get<db::V5Database>();
    services.log = [](std::string line) { base::append_diagnostic_log_line(std::move(line)); };
    return services;
}

}  // namespace

void register_ticktick_commands(commands::CommandTable& table) {
    table.add_async("ticktick_call", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto action = call.arg<std::string>("action");
        if (!action) return std::unexpected(action.error());
        auto payload = call.opt_arg<core::Json>("payload");
        if (!payload) return std::unexpected(payload.error());
        auto result = dispatch_ticktick_action(services_of(call.managed_state()), *action,
                                               payload->value_or(core::Json()));
        if (!result) return commands::CommandAnswer::failure(std::move(result.error()));
        return commands::CommandAnswer(std::move(*result));
    });
}

}  // namespace qm::ticktick

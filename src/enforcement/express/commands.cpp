/*
 * Binds the four courier commands to the tracking functions. Each handler reads its arguments,
 * builds a fresh CourierContext from the call's database, paths and settings, runs one tracking
 * function and turns the result into a command answer. The handlers keep no state between calls,
 * and all four answer with a track list or a coded error.
 */
#include "enforcement/express/commands.h"

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"
#include "enforcement/express/tracking.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/core/error.h"

namespace qm::express {
namespace {

// A missing database or missing paths ends the command, while unreadable settings do not.
std::expected<CourierContext, commands::CommandError> context_of(commands::CommandCall& call) {
    auto database = call.state<db::V5Database>("database");
    if (!database) return std::unexpected(database.error());
    auto paths = call.state<base::V5Paths>("paths");
    if (!paths) return std::unexpected(paths.error());
    CourierContext ctx;
    ctx.paths = *paths;
    // A borrowed pointer: the database must outlive the context.
    ctx.pool = &(*database)->pool();
    auto s = settings::load_v5_settings(**paths, (*paths)->variant);
    // Without settings the services are made from a null pointer, so commands can still run. The
    // settings object is local to this function, so the services must not hold on to its address.
    ctx.provider = courier_provider_services(s ? &*s : nullptr);
    return ctx;
}

// The error keeps both its code and its message; a success is sent as the JSON of the list.
commands::CommandAnswer answer(const TrackListAnswer& a) {
    if (!a) return commands::CommandAnswer(commands::CommandError(base::CodedError{a.error().reason_code, a.error().message}));
    return commands::CommandAnswer(track_list_json(*a));
}

}  // namespace

void register_express_commands(commands::CommandTable& table) {
    // The command and argument names here are what callers send, so changing one breaks them.
    table.add_async("list_express_tracks", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto ctx = context_of(call);
        if (!ctx) return std::unexpected(ctx.error());
        return answer(list_express_tracks(*ctx));
    });
    table.add_async("delete_express_track", [](commands::CommandCall& call) -> commands::CommandAnswer {
        // Arguments come before the context, so a bad one ends the command without touching
        // database or settings.
        auto num = QM_TRY(call.arg<std::string>("num"));
        auto ctx = context_of(call);
        if (!ctx) return std::unexpected(ctx.error());
        return answer(delete_express_track(*ctx, num));
    });
    // All four arguments are read as plain strings and passed on unchecked; judging the number and
    // phone is left to query_express.
    table.add_async("query_express", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto com = QM_TRY(call.arg<std::string>("com"));
        auto com_name = QM_TRY(call.arg<std::string>("comName"));
        auto num = QM_TRY(call.arg<std::string>("num"));
        auto phone = QM_TRY(call.arg<std::string>("phone"));
        auto ctx = context_of(call);
        if (!ctx) return std::unexpected(ctx.error());
        return answer(query_express(*ctx, com, com_name, num, phone));
    });
    table.add_async("refresh_express_tracks", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto ctx = context_of(call);
        if (!ctx) return std::unexpected(ctx.error());
        return answer(refresh_express_tracks(*ctx));
    });
}

}  // namespace qm::express

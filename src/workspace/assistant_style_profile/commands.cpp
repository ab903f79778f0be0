/*
 * Answers the commands that read, update and clear the writing style profile of the host's data
 * space. A handler gathers the database pool, the paths and the space into a Context, calls one
 * profile function with them and passes the result to answer, which produces either a failure or
 * the view as JSON. The read command also triggers learning before it loads the view.
 */
#include "workspace/assistant_style_profile/commands.h"

#include "workspace/assistant_style_profile/learning_trigger.h"
#include "workspace/assistant_style_profile/style_profile.h"
#include "foundation/base/paths.h"
#include "foundation/core/error.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::assistant_style_profile {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The two pointers are borrowed from the managed state and must not outlive it; only the space is
// held by value.
struct Context {
    db::Pool* pool = nullptr;
    const base::V5Paths* paths = nullptr;
    std::string space;
};

// The error is already a CommandAnswer, so a handler can return it unchanged.
std::expected<Context, CommandAnswer> context(const CommandCall& call) {
    auto database = call.state<db::V5Database>("database");
    if (!database) return std::unexpected(CommandAnswer(std::move(database.error())));
    auto paths = call.state<base::V5Paths>("paths");
    if (!paths) return std::unexpected(CommandAnswer(std::move(paths.error())));
    auto space = db::resolve_host_data_space((*database)->pool());
    if (!space) return std::unexpected(CommandAnswer::failure(std::move(space.error())));
    return Context{&(*database)->pool(), *paths, std::move(*space)};
}

// Learning availability is checked on every successful view, so all three commands report it in
// the same way.
CommandAnswer answer(const Context& ctx, std::expected<StyleProfileView, std::string> view) {
    if (!view) return CommandAnswer::failure(std::move(view.error()));
    return CommandAnswer(style_profile_view_json(check_style_learning_availability(std::move(*view), *ctx.paths)));
}

}  // namespace

void register_assistant_style_profile_commands(commands::CommandTable& table) {
    table.add_async("get_assistant_style_profile", [](CommandCall& call) -> CommandAnswer {
        auto ctx = context(call);
        if (!ctx) return std::move(ctx.error());
        // Reading the profile also brings the observation up to date; its
        // outcome does not decide the answer.
        (void)trigger_style_learning(*ctx->pool, ctx->space, StyleLearningTrigger::saved_documents);
        // Loaded after the trigger, so the view can already reflect what the trigger stored.
        return answer(*ctx, ensure_style_profile_view(*ctx->pool, ctx->space, kObservationSinceEver));
    });
    table.add_async("update_assistant_style_profile", [](CommandCall& call) -> CommandAnswer {
        // The input is parsed before the context is built, so a malformed one is refused without
        // resolving the data space.
        const core::Json raw = QM_TRY(call.arg<core::Json>("input"));
        auto input = parse_update_style_profile_input(raw);
        if (!input)
            return CommandAnswer::failure(
                commands::invalid_args_text("input", "update_assistant_style_profile", input.error()));
        auto ctx = context(call);
        if (!ctx) return std::move(ctx.error());
        return answer(*ctx, update_style_profile(*ctx->pool, ctx->space, *input));
    });
    table.add_async("clear_assistant_style_profile", [](CommandCall& call) -> CommandAnswer {
        auto ctx = context(call);
        if (!ctx) return std::move(ctx.error());
        return answer(*ctx, clear_style_profile(*ctx->pool, ctx->space));
    });
}

}  // namespace qm::assistant_style_profile

#include "bankruptcy/team_share_commands.h"

#include <functional>

#include "bankruptcy/collaboration_settings.h"
#include "bankruptcy/command_frame.h"
#include "bankruptcy/commands.h"
#include "core/json_codec.h"
#include "db/database.h"

namespace qm::bankruptcy {

namespace {

using Body = std::function<std::expected<core::Json, std::string>(db::Pool&, const std::string&)>;

// The body on the business database and this installation, logged as one
// bankruptcy command.
commands::CommandAnswer with_store(commands::CommandCall& call, std::string_view operation, const Body& body) {
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto result = run_bankruptcy_command(operation, false, [&]() -> std::expected<core::Json, std::string> {
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(database->pool(), setup->installation_id);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

}  // namespace

void register_team_share_commands(commands::CommandTable& table) {
    table.add_async("bankruptcy_get_collaboration_settings", [](commands::CommandCall& call) -> commands::CommandAnswer {
        return with_store(call, "get_collaboration_settings", [](db::Pool& pool, const std::string& installation)
                                                                  -> std::expected<core::Json, std::string> {
            auto settings = load_bankruptcy_collaboration_settings(pool, installation);
            if (!settings) return std::unexpected(settings.error());
            return core::encode_json(*settings);
        });
    });

    // The answer is the values received, not a re-read.
    table.add_async("bankruptcy_save_collaboration_settings", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<CollaborationSettings>("input");
        if (!input) return std::unexpected(input.error());
        return with_store(call, "save_collaboration_settings", [&](db::Pool& pool, const std::string& installation)
                                                                   -> std::expected<core::Json, std::string> {
            if (auto saved = save_bankruptcy_collaboration_settings(pool, installation, *input); !saved)
                return std::unexpected(saved.error());
            return core::encode_json(*input);
        });
    });
}

}  // namespace qm::bankruptcy

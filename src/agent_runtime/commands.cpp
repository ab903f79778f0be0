#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/signin.h"
#include "agent_runtime/element_fill_runner.h"
#include "agent_runtime/sticky_runner.h"
#include "credentials/service_commands.h"
#include "db/database.h"
#include "settings/settings_store.h"

namespace qm::agent_runtime {

using commands::CommandAnswer;
using commands::CommandCall;
namespace cr = credentials;

namespace {

std::expected<VerifyAndActivateInput, std::string> decode_activate_input(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: expected an object");
    VerifyAndActivateInput in;
    auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::unexpected(fmt::format("missing field `{}`", key));
        out = it->get<std::string>();
        return {};
    };
    QM_TRY(text("providerId", in.provider_id));
    QM_TRY(text("modelId", in.model_id));
    QM_TRY(text("credentialHandle", in.credential_handle));
    auto rev = value.find("credentialRevision");
    if (rev == value.end() || !rev->is_number_integer()) return std::unexpected("missing field `credentialRevision`");
    in.credential_revision = rev->get<std::int64_t>();
    if (auto level = value.find("thinkingLevel"); level != value.end() && level->is_string())
        in.thinking_level = level->get<std::string>();
    return in;
}

}  // namespace

void register_agent_runtime_commands(commands::CommandTable& table) {
    table.add_async("get_pi_provider_catalog", [](CommandCall&) -> CommandAnswer {
        auto catalog = fetch_pi_provider_catalog();
        if (!catalog) return CommandAnswer::failure(catalog.error().text());
        Catalog providers = std::move(*catalog);
        if (auto s = settings::load_settings()) providers = append_custom_provider_to_catalog(std::move(providers), *s);
        return CommandAnswer(pi_provider_catalog_json(providers));
    });

    table.add_async("verify_pi_provider", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        const auto provider = QM_TRY(call.arg<std::string>("providerId"));
        const auto model = QM_TRY(call.arg<std::string>("modelId"));
        (void)QM_TRY(call.opt_arg<std::string>("thinkingLevel"));
        auto result = run_pi_provider_verification(std::nullopt, *broker, provider, model);
        if (!result) return CommandAnswer::failure(std::move(result.error()));
        return CommandAnswer(pi_provider_verification_json(*result));
    });

    table.add_async("begin_pi_provider_auth", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        cr::PiProviderAuthTracker* tracker = QM_TRY(call.state<cr::PiProviderAuthTracker>("tracker"));
        const auto provider = QM_TRY(call.arg<std::string>("providerId"));
        const auto auth_type = QM_TRY(call.arg<std::string>("authType"));
        const auto login_method = QM_TRY(call.opt_arg<std::string>("loginMethod"));
        SignInContext ctx;
        ctx.broker = *broker;
        if (auto* database = call.managed_state().get<db::V5Database>())
            ctx.database = std::make_shared<db::V5Database>(*database);
        if (auto* opener = call.managed_state().get<cr::ExternalUrlOpener>()) ctx.open_url = opener->open;
        auto session = begin_pi_provider_auth(ctx, *tracker, provider, auth_type, login_method);
        if (!session) return CommandAnswer::failure(std::move(session.error()));
        return CommandAnswer(Json(*session));
    });

    table.add_async("verify_and_activate_v5_pi", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        const auto raw = QM_TRY(call.arg<core::Json>("input"));
        auto input = decode_activate_input(raw);
        if (!input)
            return CommandAnswer::failure(
                fmt::format("invalid args `input` for command `verify_and_activate_v5_pi`: {}", input.error()));
        auto result = verify_and_activate_v5_pi(*broker, *database, *input);
        if (!result) return CommandAnswer::failure(std::move(result.error()));
        return CommandAnswer(std::move(*result));
    });
}

void manage_agent_runtime_state(commands::ManagedState& state, const cr::CredentialBroker& broker) {
    state.manage(std::shared_ptr<settings::AgentModelCatalogSource>(std::make_shared<RuntimeModelCatalogSource>()));
    state.manage(std::shared_ptr<settings::ProviderCredentialLookup>(
        std::make_shared<BrokerProviderCredentialLookup>(broker)));
    state.manage(make_sticky_note_runner());
    state.manage(make_element_fill_runtime(broker));
}

}  // namespace qm::agent_runtime

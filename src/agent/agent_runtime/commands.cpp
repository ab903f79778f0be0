/*
 * Binds the catalog, verification, sign-in and activation functions to command names and puts the
 * objects that serve model options, sticky notes and element fill into managed state. The handlers
 * hold little logic: they take state and arguments from the call, leave early through QM_TRY when
 * one cannot be had, call the function that does the work and turn its result or error text into a
 * CommandAnswer. Activation also announces its success on the event hub.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/verification.h"
#include "agent/agent_runtime/signin.h"
#include "agent/agent_runtime/element_fill_runner.h"
#include "agent/agent_runtime/sticky_runner.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/service_commands.h"
#include "foundation/db/database.h"
#include "foundation/settings/settings_store.h"

// The activation's input as the page sends it: an object by its camelCase
// keys (a key given twice is refused) or an array of its five values.
template <>
struct qm::core::JsonRecord<qm::agent_runtime::VerifyAndActivateInput> {
    using In = qm::agent_runtime::VerifyAndActivateInput;
    static constexpr std::string_view name = "VerifyAndActivateV5PiInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&In::provider_id>("providerId"),
        json_field<&In::model_id>("modelId"),
        json_field<&In::credential_handle>("credentialHandle"),
        json_field<&In::credential_revision>("credentialRevision"),
        json_field<&In::thinking_level>("thinkingLevel"),
    };
};

namespace qm::agent_runtime {

using commands::CommandAnswer;
using commands::CommandCall;
namespace cr = credentials;


// The handlers capture nothing, so a broker, tracker or database they require must be available
// through the call when the command runs, not when it is registered.
void register_agent_runtime_commands(commands::CommandTable& table) {
    table.add_async("get_pi_provider_catalog", [](CommandCall&) -> CommandAnswer {
        auto catalog = fetch_pi_provider_catalog();
        if (!catalog) return CommandAnswer::failure(catalog.error().text());
        Catalog providers = std::move(*catalog);
        // Settings that fail to load do not fail the command; the page then gets the runtime's
        // catalog without the custom model.
        if (auto s = settings::load_settings()) providers = append_custom_provider_to_catalog(std::move(providers), *s);
        return CommandAnswer(pi_provider_catalog_json(providers));
    });

    table.add_async("verify_pi_provider", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        const auto provider = QM_TRY(call.arg<std::string>("providerId"));
        const auto model = QM_TRY(call.arg<std::string>("modelId"));
        (void)QM_TRY(call.opt_arg<std::string>("thinkingLevel"));
        // The thinkingLevel read above is not passed on; its one effect is to end the command when
        // reading it fails.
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
        // Unlike the broker and tracker, the database and the URL opener are optional: a missing
        // one leaves the context's field at its default and the sign-in still begins. The shared
        // pointer holds a copy of the database object, so the context does not depend on the
        // managed one's address.
        if (auto* database = call.managed_state().get<db::V5Database>())
            ctx.database = std::make_shared<db::V5Database>(*database);
        if (auto* opener = call.managed_state().get<cr::ExternalUrlOpener>()) ctx.open_url = opener->open;
        auto session = begin_pi_provider_auth(ctx, *tracker, provider, auth_type, login_method);
        if (!session) return CommandAnswer::failure(std::move(session.error()));
        return CommandAnswer(Json(*session));
    });

    // The input goes to verify_and_activate_v5_pi as received, while the event carries the
    // provider id trimmed, so " deepseek " is announced as "deepseek".
    table.add_async("verify_and_activate_v5_pi", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        const auto input = QM_TRY(call.arg<VerifyAndActivateInput>("input"));
        auto result = verify_and_activate_v5_pi(*broker, *database, input);
        // Returning here keeps a failed activation from being announced.
        if (!result) return CommandAnswer::failure(std::move(result.error()));
        // Every window hears of the activation as it hears of one after a
        // sign-in (no sign-in session here), so that pages which wait for an
        // AI service stop saying none is set up.
        commands::event_hub().emit("pi-provider-auth-event",
                                   core::Json{{"type", "activated"},
                                        {"auth_session_id", nullptr},
                                        {"provider_id", std::string(core::trim_unicode_whitespace(input.provider_id))}});
        return CommandAnswer(std::move(*result));
    });
}

// The first two objects are converted to shared pointers to their settings interfaces before they
// are handed over. State is asked for by type, as the get calls above show, so a pointer to the
// concrete class would be a different type from the one an interface user names.
void manage_agent_runtime_state(commands::ManagedState& state, const cr::CredentialBroker& broker) {
    state.manage(std::shared_ptr<settings::AgentModelCatalogSource>(std::make_shared<RuntimeModelCatalogSource>()));
    state.manage(std::shared_ptr<settings::ProviderCredentialLookup>(
        std::make_shared<BrokerProviderCredentialLookup>(broker)));
    state.manage(make_sticky_note_runner());
    state.manage(make_element_fill_runtime(broker));
}

}  // namespace qm::agent_runtime

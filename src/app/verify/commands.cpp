/*
 * Puts the key checks, credential saves and OCR activation on the command table and turns their
 * results into command answers. A handler first reads its state and arguments, and QM_TRY ends it
 * with an error answer at the first one that is missing or of the wrong type. The work itself
 * happens in the verification functions the handler calls, which get the managed broker and
 * database passed in. The service addresses for connector keys are read from the settings on each
 * call, so nothing is cached between commands. The revoker is a separate step, because it needs a
 * broker that is already managed.
 */
#include "app/verify/commands.h"

#include <nlohmann/json.hpp>

#include "agent/web_research/web_service.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model_json.h"
#include "app/verify/ocr_verification.h"
#include "app/verify/provider_verification.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "foundation/settings/v5_settings.h"
#include "app/verify/connector_keys.h"
#include "app/verify/provider_keys.h"

namespace qm::verify {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::ManagedState;

namespace {

// Folds a result into one answer: the error text becomes a failure, the value becomes the body. T
// must be something a CommandAnswer can be built from. The result is taken by value so that both
// sides can be moved out.
template <class T>
CommandAnswer answer(std::expected<T, std::string> result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(std::move(*result));
}

// The view points into the caller's string, so the optional must outlive the call it is passed to.
// An absent argument stays nullopt, while an empty string becomes an empty view; the callee can
// tell the two apart.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The typed key, moved out of the argument value (which is wiped).
std::expected<std::string, commands::CommandError> secret_text_arg(const CommandCall& call, std::string_view key) {
    // Read as raw JSON rather than as std::string, because the wipe below needs a reference to the
    // string inside the value. The type check must come first: get_ref throws on a value that is
    // not a string.
    auto value = QM_TRY(call.arg<core::Json>(key));
    if (!value.is_string()) {
        return std::unexpected(
            commands::CommandError(commands::invalid_args_text(key, call.command(), "invalid type: expected a string")));
    }
    std::string& text = value.get_ref<std::string&>();
    // Copied before the wipe, which destroys the original text. From here on the caller owns the
    // plain key and has to wipe it or hand it on.
    std::string out = text;
    credentials::wipe_secret_string(text);
    return out;
}

ConnectorKeyServices services_now() {
    // The built-in addresses when the settings cannot be read.
    auto paths = base::resolve_v5_paths();
    if (!paths) return connector_key_services(nullptr);
    // The loaded settings die when this function returns, so connector_key_services must copy what
    // it needs out of the pointer. Reading them on each call lets a changed address take effect
    // with the next command.
    auto loaded = settings::load_v5_settings(*paths, paths->variant);
    return connector_key_services(loaded ? &*loaded : nullptr);
}

}  // namespace

void register_verify_commands(commands::CommandTable& table) {
    table.add_async("verify_deepseek_key", [](CommandCall& call) -> CommandAnswer {
        const auto key = QM_TRY(call.arg<std::string>("apiKey"));
        const auto endpoint = QM_TRY(call.opt_arg<std::string>("endpoint"));
        return CommandAnswer(key_verify_result_json(verify_deepseek_key(key, view(endpoint))));
    });
    table.add_async("verify_minimax_key", [](CommandCall& call) -> CommandAnswer {
        const auto key = QM_TRY(call.arg<std::string>("apiKey"));
        const auto endpoint = QM_TRY(call.opt_arg<std::string>("endpoint"));
        return CommandAnswer(key_verify_result_json(verify_minimax_key(key, view(endpoint))));
    });
    table.add_async("verify_openai_compat_key", [](CommandCall& call) -> CommandAnswer {
        const auto key = QM_TRY(call.arg<std::string>("apiKey"));
        const auto endpoint = QM_TRY(call.arg<std::string>("endpoint"));
        const auto model = QM_TRY(call.arg<std::string>("model"));
        return CommandAnswer(key_verify_result_json(verify_openai_compat_key(key, endpoint, model)));
    });
    table.add_async("list_openai_compat_models", [](CommandCall& call) -> CommandAnswer {
        const auto endpoint = QM_TRY(call.arg<std::string>("endpoint"));
        // The key is optional here, unlike in the checks above. Without one the listing is called
        // with nullopt instead of an empty key.
        const auto key = QM_TRY(call.opt_arg<std::string>("apiKey"));
        auto ids = list_openai_compat_models(endpoint, view(key));
        if (!ids) return CommandAnswer::failure(std::move(ids.error()));
        return CommandAnswer(nlohmann::ordered_json(*ids));
    });
    // Handle and expectedRevision are both optional: with a handle the save addresses an existing
    // credential, without one it can create a new one. cloudflareAccountId matters only for the
    // Cloudflare token check.
    table.add_async("verify_and_save_v5_connector_credential", [](CommandCall& call) -> CommandAnswer {
        credentials::CredentialBroker* broker = QM_TRY(call.state<credentials::CredentialBroker>("broker"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        ConnectorCredentialSave r;
        r.handle = QM_TRY(call.opt_arg<std::string>("handle"));
        r.provider_or_connector_id = QM_TRY(call.arg<std::string>("providerOrConnectorId"));
        r.kind = QM_TRY(call.arg<credentials::CredentialKind>("kind"));
        r.expected_revision = QM_TRY(call.opt_arg<int64_t>("expectedRevision"));
        r.owner_scope = QM_TRY(call.arg<credentials::CredentialOwnerScope>("ownerScope"));
        r.cloudflare_account_id = QM_TRY(call.opt_arg<std::string>("cloudflareAccountId"));
        // Read last, so a bad argument or missing state ends the handler before a plain copy of
        // the key exists. Keep new arguments above this line.
        r.secret_input = QM_TRY(secret_text_arg(call, "secretInput"));
        auto saved = verify_and_save_connector_credential(*broker, *database, services_now(), std::move(r));
        if (!saved) return CommandAnswer::failure(std::move(saved.error()));
        return CommandAnswer(std::move(*saved));
    });
    table.add_async("add_credential_slot", [](CommandCall& call) -> CommandAnswer {
        credentials::CredentialBroker* broker = QM_TRY(call.state<credentials::CredentialBroker>("broker"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto id = QM_TRY(call.arg<std::string>("providerOrConnectorId"));
        auto label = QM_TRY(call.opt_arg<std::string>("label"));
        auto secret = QM_TRY(secret_text_arg(call, "secretInput"));
        // The answer is the full slot list after the save, not just the new slot, so the caller
        // can redraw from it directly.
        auto slots = add_connector_credential_slot(*broker, *database, services_now(), id, std::move(secret),
                                                   std::move(label));
        if (!slots) return CommandAnswer::failure(std::move(slots.error()));
        return CommandAnswer(std::move(*slots));
    });
    table.add_async("verify_and_activate_v5_ocr", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        credentials::CredentialBroker* broker = QM_TRY(call.state<credentials::CredentialBroker>("broker"));
        OcrActivationRequest request;
        request.provider_id = QM_TRY(call.arg<std::string>("providerId"));
        request.secret_input = QM_TRY(call.arg<std::string>("secretInput"));
        request.credential_handle = QM_TRY(call.opt_arg<std::string>("credentialHandle"));
        request.credential_revision = QM_TRY(call.opt_arg<int64_t>("credentialRevision"));
        // The services' base addresses are resolved at call time here too, separately from
        // services_now(), which covers the connector keys.
        return answer(verify_and_activate_ocr(*broker, *database, std::move(request),
                                                           ocr_service_bases_from_settings()));
    });
    table.add_async("verify_custom_llm_profile", [](CommandCall& call) -> CommandAnswer {
        credentials::CredentialBroker* broker = QM_TRY(call.state<credentials::CredentialBroker>("broker"));
        CustomProfileVerification request;
        request.profile_id = QM_TRY(call.arg<std::string>("profileId"));
        request.endpoint = QM_TRY(call.arg<std::string>("endpoint"));
        request.api_key = QM_TRY(call.opt_arg<std::string>("apiKey"));
        return answer(verify_custom_llm_profile(*broker, std::move(request)));
    });
    table.add_async("load_v5_deepseek_web_credential_status", [](CommandCall& call) -> CommandAnswer {
        // No QM_TRY on purpose of the null case below: a missing broker is not an error for a
        // status query. The function then gets nullptr, whereas the saving commands fail without a
        // broker.
        auto broker = call.state<credentials::CredentialBroker>("broker");
        return CommandAnswer(
            nlohmann::ordered_json(web_research::deepseek_web_credential_status(broker ? *broker : nullptr)));
    });
}

void manage_verify_state(ManagedState& state) {
    // With no broker managed yet this registers nothing and reports nothing, so a wrong start
    // order shows up only when a removed profile's key has no revoker.
    if (auto* broker = state.get<credentials::CredentialBroker>()) {
        // Stored under the interface type, since the lookup goes by type: the settings commands
        // can then find the revoker without knowing this module's class.
        state.manage<settings::CredentialRevoker>(std::make_shared<ProfileCredentialRevoker>(*broker));
    }
}

}  // namespace qm::verify

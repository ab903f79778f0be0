#include "foundation/settings/commands.h"

#include <string>
#include <utility>

#include "foundation/core/error.h"
#include "foundation/settings/agent_model_options.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/settings/settings_store.h"

namespace qm::settings {

using commands::CommandError;
using commands::CommandAnswer;
using commands::invalid_args_text;
using commands::CommandCall;
using commands::CommandTable;
using core::Json;

namespace {

namespace st = qm::settings;

CommandAnswer answer(st::CommandResult result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(std::move(*result));
}

// A record argument: the settings module owns the codec of its records, so
// the value is taken as JSON and read there; a refusal carries the shell's
// "invalid args …" text like any other argument.
template <class T, class Read>
std::expected<T, CommandError> record_arg(const CommandCall& call, std::string_view key, Read read) {
    auto value = QM_TRY(call.arg<Json>(key));
    auto record = read(value);
    if (!record) return std::unexpected(CommandError(invalid_args_text(key, call.command(), record.error())));
    return std::move(*record);
}

// Whether the model now in use was verified before: a custom profile's model
// whose real request passed and whose capabilities were probed (choosing
// another model clears them until it is verified); a catalog provider's
// model is judged by its credential where the analysis freezes its choice.
bool chosen_model_verified(const st::Settings& s) {
    if (!s.pi_provider_id || !s.pi_model_id || s.pi_model_id->empty()) return false;
    if (*s.pi_provider_id != st::kCustomProviderId) return true;
    return s.custom_llm_verified_at.has_value() && s.custom_llm_supports_tools.has_value();
}

// A model chosen: the observer hears of it once the choice is saved, and
// only for a model verified before. A model being set up is chosen before
// its verification, and an analysis handed over then would freeze a model
// whose abilities are not known yet; its activation wakes them instead.
CommandAnswer chosen(const CommandCall& call, st::CommandResult result) {
    if (result) {
        auto* observer = call.managed_state().get<ModelChoiceObserver>();
        if (observer && observer->chosen) {
            if (auto now = st::load_settings(); now && chosen_model_verified(*now)) observer->chosen();
        }
    }
    return answer(std::move(result));
}

}  // namespace

void register_settings_commands(CommandTable& table) {
    // ------------------------------------------------ settings and providers
    table.add_sync("get_settings", [](CommandCall&) { return answer(st::get_settings_command()); });
    table.add_sync("save_settings", [](CommandCall& call) -> CommandAnswer {
        const st::Settings payload = QM_TRY(record_arg<st::Settings>(call, "payload", st::settings_from_json));
        const auto before = st::load_settings();
        const bool model_changed = !before || before->pi_provider_id != payload.pi_provider_id ||
                                   before->pi_model_id != payload.pi_model_id;
        auto saved = st::save_settings_command(payload);
        if (!model_changed) return answer(std::move(saved));
        return chosen(call, std::move(saved));
    });
    table.add_sync("load_v5_courier_provider",
                   [](CommandCall&) { return answer(st::load_v5_courier_provider_command()); });
    table.add_sync("save_v5_courier_provider", [](CommandCall& call) -> CommandAnswer {
        const std::string provider = QM_TRY(call.arg<std::string>("provider"));
        return answer(st::save_v5_courier_provider_command(provider));
    });
    table.add_sync("load_v5_web_search_provider",
                   [](CommandCall&) { return answer(st::load_v5_web_search_provider_command()); });
    table.add_sync("save_v5_web_search_provider", [](CommandCall& call) -> CommandAnswer {
        const std::string provider = QM_TRY(call.arg<std::string>("provider"));
        return answer(st::save_v5_web_search_provider_command(provider));
    });
    table.add_sync("load_contract_review_reviewer_name",
                   [](CommandCall&) { return answer(st::load_contract_review_reviewer_name_command()); });
    table.add_sync("save_contract_review_reviewer_name", [](CommandCall& call) -> CommandAnswer {
        const std::string name = QM_TRY(call.arg<std::string>("reviewerName"));
        return answer(st::save_contract_review_reviewer_name_command(name));
    });
    table.add_sync("independent_pi_acknowledge_risk", [](CommandCall& call) -> CommandAnswer {
        const st::IndependentPiAcknowledgement ack = QM_TRY(
            record_arg<st::IndependentPiAcknowledgement>(call, "ack", st::independent_pi_acknowledgement_from_json));
        return answer(st::independent_pi_acknowledge_risk_command(ack));
    });

    // ------------------------------------------------ custom model profiles
    table.add_sync("add_custom_llm_profile", [](CommandCall& call) -> CommandAnswer {
        const std::string name = QM_TRY(call.arg<std::string>("name"));
        const bool activate = QM_TRY(call.arg<bool>("activate"));
        return answer(st::add_custom_llm_profile_command(name, activate));
    });
    table.add_sync("rename_custom_llm_profile", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        const std::string name = QM_TRY(call.arg<std::string>("name"));
        return answer(st::rename_custom_llm_profile_command(id, name));
    });
    table.add_sync("activate_custom_llm_profile", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        return chosen(call, st::activate_custom_llm_profile_command(id));
    });
    table.add_sync("select_custom_llm_model", [](CommandCall& call) -> CommandAnswer {
        const std::string profile_id = QM_TRY(call.arg<std::string>("profileId"));
        const std::string model_id = QM_TRY(call.arg<std::string>("modelId"));
        return chosen(call, st::select_custom_llm_model_command(profile_id, model_id));
    });
    table.add_async("remove_custom_llm_profile", [](CommandCall& call) -> CommandAnswer {
        // The state is looked up first: without a broker the key could not
        // be revoked, so nothing is removed.
        st::CredentialRevoker* revoker = QM_TRY(call.state<st::CredentialRevoker>("broker"));
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        return answer(st::remove_custom_llm_profile_command(id, *revoker));
    });

    // ------------------------------------------------ knowledge-base location
    table.add_async("create_local_kb", [](CommandCall& call) -> CommandAnswer {
        const std::string path = QM_TRY(call.arg<std::string>("path"));
        return answer(st::create_local_kb_command(path));
    });
    table.add_async("migrate_local_kb", [](CommandCall& call) -> CommandAnswer {
        const std::string target = QM_TRY(call.arg<std::string>("targetPath"));
        return answer(st::migrate_local_kb_command(target));
    });

    table.add_sync("report_ui_stage", [](CommandCall& call) -> CommandAnswer {
        const std::string stage = QM_TRY(call.arg<std::string>("stage"));
        return CommandAnswer(st::report_ui_stage_command(stage));
    });

    // ------------------------------------------------ agent model options
    table.add_async("list_agent_model_options", [](CommandCall& call) -> CommandAnswer {
        st::AgentModelCatalogSource* catalog = QM_TRY(call.state<st::AgentModelCatalogSource>("app"));
        st::ProviderCredentialLookup* credentials = QM_TRY(call.state<st::ProviderCredentialLookup>("broker"));
        auto options = st::list_agent_model_options(*catalog, *credentials);
        if (!options) return CommandAnswer::failure(std::move(options.error()));
        return CommandAnswer(st::agent_model_options_json(*options));
    });
}

}  // namespace qm::settings

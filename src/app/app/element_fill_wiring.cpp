/*
 * Bundles the callbacks through which the element fill reaches case data, settings, the model, OCR
 * and page events. The credential check holds the shared broker, while the agent runtime is built
 * from a copy of it, or from nullopt when there is none. Most callbacks work on the settings they
 * are handed, but the model call loads its own.
 */
#include "app/app/element_fill_wiring.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/agent_runtime/element_fill_runner.h"
#include "case/case_detail/case_detail.h"
#include "foundation/commands/event_hub.h"
#include "case/ocr/route.h"
#include "casework/pleadings_fill/case_sources.h"
#include "assembly/run_contract/task_model_call.h"
#include "foundation/settings/settings_store.h"

namespace qm::app {

std::shared_ptr<pleadings_fill::ElementFillServices> make_element_fill_services(
    std::shared_ptr<credentials::CredentialBroker> broker, db::V5Database database, base::V5Paths paths) {
    auto services = std::make_shared<pleadings_fill::ElementFillServices>();
    services->case_sources = std::make_shared<pleadings_fill::DatabaseCaseSources>(
        std::move(database), std::move(paths), case_detail::report_head_source());
    services->settings = [] { return settings::settings_or_default(settings::load_settings()); };
    services->profile = [](const settings::Settings& s) {
        return llm_gateway::resolve_llm_provider_profile(s, llm_gateway::current_llm_service_bases());
    };
    // A direct client that is Ready answers yes without consulting the broker. Otherwise the
    // broker must verify the provider, and a null broker gives false.
    services->credential_found = [broker](const settings::Settings& s, const llm_gateway::LlmProviderProfile& profile) {
        auto direct = llm_gateway::prepare_direct_llm_client(profile);
        if (direct && *direct == llm_gateway::DirectClientReadiness::Ready) return true;
        return broker && run_contract::provider_credential_verified(s, *broker);
    };
    // The prompt runs once through the agent runtime, with the settings as
    // they are at the call.
    auto runtime = agent_runtime::make_element_fill_runtime(broker ? std::optional(*broker) : std::nullopt);
    // The settings parameter is unnamed because `app` supplies a loader instead. `app` lives on
    // this frame, so its address is valid only until the lambda returns.
    services->model = [runtime](const settings::Settings&, const llm_gateway::LlmProviderProfile& profile,
                                std::string_view prompt) {
        llm_gateway::ElementFillAppContext app{[] { return settings::load_settings(); }, runtime};
        return llm_gateway::fill_elements_by_model(profile, prompt, &app);
    };
    services->recognise_scan = [](const std::filesystem::path& path,
                                  const settings::Settings& s) -> std::expected<std::string, std::string> {
        auto outcome = ocr::recognize_file_via_route(path, ocr::ocr_route_from_settings(s));
        // Three outcomes become two: text is the value, while skipped and failed are both error
        // strings. The final std::get relies on failure being the one alternative left and throws
        // otherwise. Message "timeout" with backends a and b reads "timeout(尝试后端:a, b)".
        if (auto* done = std::get_if<ocr::OcrRecognised>(&outcome)) return std::move(done->text);
        if (auto* skipped = std::get_if<ocr::OcrSkipped>(&outcome)) return std::unexpected("OCR 跳过:" + skipped->reason);
        const auto& failed = std::get<ocr::OcrFailed>(outcome);
        return std::unexpected(fmt::format("{}(尝试后端:{})", failed.message, fmt::join(failed.tried_backends, ", ")));
    };
    services->progress = [](const pleadings_fill::ElementFillProgress& p) {
        commands::event_hub().emit("element-fill-progress", core::Json{{"stage", p.stage}, {"detail", p.detail}});
    };
    return services;
}

}  // namespace qm::app

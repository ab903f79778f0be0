#include "app/diligence_index_card_wiring.h"

#include "diligence_projects/diligence_projects.h"
#include "llm_gateway/llm_gateway.h"
#include "material_access/material_access.h"
#include "promptvault/promptvault.h"
#include "run_contract/run_settings.h"
#include "settings/v5_settings.h"

namespace qm::app {
namespace {

// The card's model call: the settings as they are now, the direct profile
// of the run settings and the material-processing model's credential.
std::expected<std::string, std::string> complete_index_card(std::string_view user_message) {
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return std::unexpected(typed.error());
    const settings::Settings run = run_contract::build_ai_run_settings(typed->settings);
    const auto profile =
        llm_gateway::resolve_llm_provider_profile(run, llm_gateway::llm_service_bases(&typed->settings));
    if (auto ready = llm_gateway::resolve_material_model_credential(profile); !ready)
        return std::unexpected(ready.error());
    llm_gateway::ChatCompletionRequest request;
    request.profile = profile;
    request.request_profile = llm_gateway::build_chat_request_options(run, profile);
    request.messages = {llm_gateway::chat_system_message(std::string(promptvault::prompt_by_id("diligence/index_card_system"))),
                        llm_gateway::chat_user_message(std::string(user_message))};
    request.max_tokens = llm_gateway::max_completion_tokens(profile);
    request.temperature = profile.default_temperature;
    auto reply = llm_gateway::complete_chat_via_gateway(request);
    if (!reply) return std::unexpected(reply.error().text());
    return std::move(reply->content);
}

class GatewayIndexCardPort final : public analysis_worker::DiligenceIndexCardPort {
public:
    explicit GatewayIndexCardPort(base::V5Paths paths) : paths_(std::move(paths)) {}

    std::expected<std::uint64_t, analysis_worker::AnalysisWorkerError> enrich_diligence_index_card(
        db::Pool& pool, const analysis_worker::IndexCardToEnrich& card) override {
        diligence_projects::IndexCardEnrichment input{card.card_id, card.data_space_id, card.markdown_ref,
                                                      card.relative_path, card.page_count};
        auto done = diligence_projects::enrich_index_card(
            pool, input, [this](std::string_view ref) { return read_compacted_source_view_text(paths_, ref); },
            [](std::string_view, std::string_view message) { return complete_index_card(message); });
        if (!done) return std::unexpected(analysis_worker::AnalysisWorkerError::database(done.error()));
        return 1;
    }

private:
    base::V5Paths paths_;
};

}  // namespace

std::expected<std::string, std::string> read_compacted_source_view_text(const base::V5Paths& paths,
                                                                        std::string_view markdown_ref) {
    auto text = material_access::read_source_view_text(paths, markdown_ref);
    if (!text) return std::unexpected(text.error());
    return material_access::compress_empty_table_cells(*text);
}

std::shared_ptr<analysis_worker::DiligenceIndexCardPort> make_diligence_index_card_port(base::V5Paths paths) {
    return std::make_shared<GatewayIndexCardPort>(std::move(paths));
}

}  // namespace qm::app

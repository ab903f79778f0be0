#include "app/diligence_matcher_wiring.h"

#include <algorithm>

#include "agent_host/agent_host.h"
#include "agent_run/run_loop.h"
#include "agent_runtime/launch.h"
#include "agent_store/builtin_agents.h"
#include "agent_run/controls.h"
#include "agent_run/events.h"
#include "settings/settings_store.h"

namespace qm::app {
namespace {

using analysis_jobs::FrozenPiCatalogModel;

std::expected<FrozenPiCatalogModel, std::string> selected_model(case_import::AnalysisRuntimeAccess* access) {
    if (!access) return std::unexpected("agent runtime unavailable");
    auto choice = access->read_model_choice();
    if (!choice) return std::unexpected(choice.error());
    if (choice->provider_id.empty() || !choice->model_id || choice->model_id->empty())
        return std::unexpected("no model selected");
    if (choice->provider_id == case_import::kCustomProviderId) {
        if (!choice->custom_profile_model || choice->custom_profile_model->model_id != *choice->model_id)
            return std::unexpected("custom model inconsistent");
        return *choice->custom_profile_model;
    }
    auto catalog = access->fetch_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    const auto found = std::find_if(catalog->begin(), catalog->end(), [&](const FrozenPiCatalogModel& m) {
        return m.provider_id == choice->provider_id && m.model_id == *choice->model_id;
    });
    if (found == catalog->end()) return std::unexpected("model not in the runtime catalog");
    FrozenPiCatalogModel model = *found;
    // A catalog model of the runtime takes tool calls with strict schemas.
    model.supports_tool_calls = true;
    model.supports_strict_tool_sampling = true;
    return model;
}

class RuntimeMatcher final : public diligence_projects::DiligenceMatchAgentPort {
public:
    RuntimeMatcher(std::shared_ptr<db::V5Database> database,
                   std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime)
        : database_(std::move(database)), runtime_(std::move(runtime)) {}

    std::expected<void, std::string> check_runtime(const diligence_projects::FrozenMatchRuntime& frozen) override {
        auto access = runtime_ ? runtime_->get() : nullptr;
        auto model = selected_model(access.get());
        if (!model) return std::unexpected("diligence frozen selection invalid:" + model.error());
        if (model->provider_id != frozen.provider_id || model->model_id != frozen.model_id ||
            model->catalog_revision != frozen.capability_catalog_revision)
            return std::unexpected("frozen_runtime_mismatch");
        return {};
    }

    std::expected<bool, std::string> launch(diligence_projects::MatchGroupLaunch launch) override {
        const auto agent = agent_store::find_builtin_agent(diligence_projects::kMatcherAgent);
        if (!agent) return std::unexpected("missing diligence matcher assistant profile");
        auto settings = settings::load_settings();
        if (!settings) return std::unexpected("读取设置失败");
        agent_runtime::PiLaunchInput input;
        input.settings = *settings;
        input.requested_selection = launch.frozen.provider_id + "/" + launch.frozen.model_id;
        auto prepared = agent_runtime::prepare_pi_run_launch(input);
        if (!prepared) return std::unexpected(prepared.error());
        auto request = agent_host::pi_run_request_of(*prepared);
        auto host = std::make_shared<agent_host::RunToolHost>();
        host->tools = std::move(launch.tools);
        host->context.database = database_;
        host->context.case_id = launch.case_id;
        request.events = std::make_shared<agent_run::RunEventChannel>();
        agent_run::RunController controller;
        request.controls = controller.share();
        request.system_prompt = agent->system_prompt;
        request.user_message = launch.task_json;
        request.skills = std::vector<agent_protocol::PiFrozenSkill>{};
        request.accepts_images = false;
        // The matcher's work is its tool calls: a run ending without a
        // final answer still completes.
        request.allow_empty_reply = true;
        if (launch.frozen.max_output_tokens > 0)
            request.max_output_tokens = static_cast<std::uint32_t>(launch.frozen.max_output_tokens);
        agent_host::equip_run_host(request, host, database_, *settings);
        auto outcome = agent_run::drive_pi_sidecar_run(std::move(request));
        if (!outcome) return std::unexpected(outcome.error().text());
        return std::any_of(outcome->tool_results.begin(), outcome->tool_results.end(),
                           [](const agent_run::RunToolResult& r) { return !r.success; });
    }

private:
    std::shared_ptr<db::V5Database> database_;
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime_;
};

}  // namespace

diligence_projects::ResolveMatchModel diligence_match_model_resolver(
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime) {
    return [runtime]() -> std::expected<FrozenPiCatalogModel, std::string> {
        auto access = runtime ? runtime->get() : nullptr;
        return selected_model(access.get());
    };
}

std::shared_ptr<diligence_projects::DiligenceMatchAgentPort> make_diligence_matcher_port(
    std::shared_ptr<db::V5Database> database, std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime) {
    return std::make_shared<RuntimeMatcher>(std::move(database), std::move(runtime));
}

}  // namespace qm::app

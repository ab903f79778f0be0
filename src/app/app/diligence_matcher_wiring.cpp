#include "app/app/diligence_matcher_wiring.h"

#include <algorithm>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/custom_run_model.h"
#include "agent/agent_runtime/launch.h"
#include "app/app/analysis_runtime_access.h"
#include "foundation/base/diagnostic_log.h"
#include "assembly/run_contract/assembly_slots.h"
#include "models/agent_models/agent_models.h"
#include "models/llm_gateway/llm_gateway.h"
#include "agent/agent_store/builtin_agents.h"
#include "agent/agent_run/controls.h"
#include "agent/agent_run/events.h"
#include "foundation/db/host_scope.h"
#include "foundation/settings/settings_store.h"
#include "runs/workbench_messages/provider_gate.h"

namespace qm::app {
namespace {

using analysis_jobs::FrozenPiCatalogModel;

// What a start reads the verified provider record from.
struct MatchStartContext {
    std::shared_ptr<db::V5Database> database;
    std::shared_ptr<credentials::CredentialBroker> broker;
};

// The answer length the user's own endpoint is asked for, and the window a
// start assumes when nothing narrower is known.
constexpr std::uint64_t kCustomMatchMaxTokens = 32'768;
constexpr std::uint64_t kCustomMatchFallbackWindow = 300'000;

std::string_view budget_source_name(agent_runtime::TokenBudgetSource source) {
    switch (source) {
        case agent_runtime::TokenBudgetSource::Profile: return "box_profile";
        case agent_runtime::TokenBudgetSource::Setting: return "probed_margin";
        case agent_runtime::TokenBudgetSource::Default: break;
    }
    return "fallback_unprobed";
}

// The user's own endpoint runs a match only with the model it was verified
// with at this endpoint and with this key: the verified provider record the
// gate of the workbench turns reads. Its refusal is the lawyer's sentence.
std::expected<void, std::string> check_verified_custom_model(const MatchStartContext& start,
                                                             const settings::Settings& settings,
                                                             const FrozenPiCatalogModel& model) {
    if (!start.database) return std::unexpected("数据库尚未就绪");
    auto space = db::resolve_host_data_space(start.database->pool());
    if (!space) return std::unexpected(space.error());
    auto verified =
        workbench_messages::require_verified_turn_provider(*start.database, start.broker.get(), *space, settings);
    if (!verified) return std::unexpected(verified.error());
    if (verified->provider_id != case_import::kCustomProviderId || verified->model_id != model.model_id)
        return std::unexpected("custom model inconsistent");
    return {};
}

// The installed runtime as both a start and each chunk's check see it: its
// executable and a readable release record, which names the catalog
// revision every model is frozen under.
std::expected<void, std::string> locate_runtime(case_import::AnalysisRuntimeAccess& access) {
    if (!access.runtime_installed()) return std::unexpected(std::string(case_import::kRuntimeMissingText));
    auto release = access.runtime_provenance();
    if (!release) return std::unexpected(release.error());
    return {};
}

// The settings' selected model, out of the runtime's `catalog` or, for the
// user's own endpoint, the settings. `start` is set for a start, which logs
// the custom model's window and checks it against its verified record; the
// runtime check before each chunk only compares identities.
std::expected<FrozenPiCatalogModel, std::string> selected_model(case_import::AnalysisRuntimeAccess& access,
                                                                const std::vector<FrozenPiCatalogModel>& catalog,
                                                                const MatchStartContext* start) {
    auto choice = access.read_model_choice();
    if (!choice) return std::unexpected(choice.error());
    if (choice->provider_id.empty() || !choice->model_id || choice->model_id->empty())
        return std::unexpected("no model selected");
    if (choice->provider_id == case_import::kCustomProviderId) {
        if (!choice->custom_profile_model || choice->custom_profile_model->model_id != *choice->model_id)
            return std::unexpected("custom model inconsistent");
        if (!start) return *choice->custom_profile_model;
        auto settings = settings::load_settings();
        if (!settings) return std::unexpected(settings.error());
        auto model = custom_match_model(*settings, choice->custom_profile_model->catalog_revision);
        if (!model || model->model_id != *choice->model_id) return std::unexpected("custom model inconsistent");
        if (auto verified = check_verified_custom_model(*start, *settings, *model); !verified)
            return std::unexpected(verified.error());
        return *model;
    }
    const auto found = std::find_if(catalog.begin(), catalog.end(), [&](const FrozenPiCatalogModel& m) {
        return m.provider_id == choice->provider_id && m.model_id == *choice->model_id;
    });
    if (found == catalog.end()) return std::unexpected("model not in the runtime catalog");
    FrozenPiCatalogModel model = *found;
    // A catalog model of the runtime takes tool calls with strict schemas.
    model.supports_tool_calls = true;
    model.supports_strict_tool_sampling = true;
    return model;
}

// The model a start freezes: the runtime's catalog, its executable and
// release record, then the selection, for either kind of provider.
std::expected<FrozenPiCatalogModel, std::string> start_model(case_import::AnalysisRuntimeAccess* access,
                                                             const MatchStartContext& start) {
    if (!access) return std::unexpected(std::string(case_import::kRuntimeMissingText));
    auto catalog = access->fetch_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    if (auto located = locate_runtime(*access); !located) return std::unexpected(located.error());
    auto model = selected_model(*access, *catalog, &start);
    if (!model) return model;
    if (model->catalog_revision.empty()) return std::unexpected("runtime release record names no catalog revision");
    return model;
}

class RuntimeMatcher final : public diligence_projects::DiligenceMatchAgentPort {
public:
    RuntimeMatcher(std::shared_ptr<db::V5Database> database,
                   std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime, base::V5Paths paths)
        : database_(std::move(database)), runtime_(std::move(runtime)), paths_(std::move(paths)) {}

    std::expected<void, std::string> check_runtime(const diligence_projects::FrozenMatchRuntime& frozen) override {
        auto access = runtime_ ? runtime_->get() : nullptr;
        if (!access) return std::unexpected(std::string(case_import::kRuntimeMissingText));
        auto catalog = access->fetch_catalog();
        if (!catalog) return std::unexpected(catalog.error());
        auto model = selected_model(*access, *catalog, nullptr);
        if (!model) return std::unexpected("diligence frozen selection invalid:" + model.error());
        if (auto located = locate_runtime(*access); !located) return std::unexpected(located.error());
        if (model->provider_id != frozen.provider_id || model->model_id != frozen.model_id ||
            model->catalog_revision != frozen.capability_catalog_revision)
            return std::unexpected("frozen_runtime_mismatch");
        return {};
    }

    std::expected<bool, std::string> launch(diligence_projects::MatchGroupLaunch launch) override {
        // The skills frozen at the start, each still the sealed revision on disk.
        if (!database_) return std::unexpected("数据库尚未就绪");
        auto skills = run_contract::resolve_run_skill_set(*database_, paths_, launch.data_space_id,
                                                          launch.frozen.skill_set_snapshot_id);
        if (!skills) return std::unexpected(skills.error());
        auto settings = settings::load_settings();
        if (!settings) return std::unexpected("读取设置失败");
        agent_runtime::PiLaunchInput input;
        input.settings = *settings;
        input.requested_selection = launch.frozen.provider_id + "/" + launch.frozen.model_id;
        auto prepared = agent_runtime::prepare_pi_run_launch(input);
        if (!prepared) return std::unexpected(prepared.error());
        const auto agent = agent_store::find_builtin_agent(diligence_projects::kMatcherAgent);
        if (!agent) return std::unexpected("missing diligence matcher assistant profile");
        // The run's model works within the window frozen at the start.
        if (launch.frozen.context_window_tokens > 0 && prepared->model_limits)
            prepared->model_limits->context_window = static_cast<std::uint64_t>(launch.frozen.context_window_tokens);
        auto request = agent_host::pi_run_request_of(*prepared);
        // The user's own endpoint samples at the temperature the profile
        // probed for the frozen model allows.
        if (launch.frozen.provider_id == case_import::kCustomProviderId) {
            const auto profile =
                agent_models::resolve_custom_llm_profile(*settings, launch.frozen.provider_id, launch.frozen.model_id);
            const float t =
                llm_gateway::effective_temperature(agent_runtime::CustomRunModelOptions{}.temperature, profile);
            request.temperature = llm_gateway::vendor_temperature(
                llm_gateway::vendor_request_profile(launch.frozen.provider_id,
                                                    settings->custom_llm_endpoint.value_or(""), launch.frozen.model_id),
                launch.frozen.model_id, t);
        }
        auto host = std::make_shared<agent_host::RunToolHost>();
        host->tools = std::move(launch.tools);
        host->context.database = database_;
        host->context.case_id = launch.case_id;
        request.events = std::make_shared<agent_run::RunEventChannel>();
        agent_run::RunController controller;
        request.controls = controller.share();
        request.system_prompt = agent->system_prompt;
        request.user_message = launch.task_json;
        request.skills = std::move(skills->frozen);
        request.accepts_images = false;
        // The matcher's work is its tool calls: a run ending without a
        // final answer still completes.
        request.allow_empty_reply = true;
        if (launch.frozen.max_output_tokens > 0)
            request.max_output_tokens = static_cast<std::uint32_t>(launch.frozen.max_output_tokens);
        agent_host::equip_run_host(request, host, database_, *settings);
        // The next chunk's runtime process starts while this chunk runs.
        starts_.equip(request, launch.runs_following);
        auto outcome = agent_run::drive_pi_sidecar_run(std::move(request));
        if (!outcome) return std::unexpected(outcome.error().text());
        return std::any_of(outcome->tool_results.begin(), outcome->tool_results.end(),
                           [](const agent_run::RunToolResult& r) { return !r.success; });
    }

    void runs_ended() override { starts_.end(); }

    // The first chunk's process loads while the batch's work is read; the
    // chunk's run takes it only when it starts that same launch.
    void runs_starting(const diligence_projects::FrozenMatchRuntime&) override {
        if (auto launch = agent_host::installed_session_launch())
            starts_.start_first(std::make_shared<agent_host::LauncherRuntimeStarter>(), *launch);
    }

private:
    std::shared_ptr<db::V5Database> database_;
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime_;
    base::V5Paths paths_;
    agent_host::SuccessiveRunStarts starts_;
};

}  // namespace

diligence_projects::ResolveMatchModel diligence_match_model_resolver(
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime, std::shared_ptr<db::V5Database> database,
    std::shared_ptr<credentials::CredentialBroker> broker) {
    return [runtime, start = MatchStartContext{std::move(database), std::move(broker)}]()
               -> std::expected<FrozenPiCatalogModel, std::string> {
        auto access = runtime ? runtime->get() : nullptr;
        return start_model(access.get(), start);
    };
}

std::optional<FrozenPiCatalogModel> custom_match_model(const settings::Settings& settings,
                                                       std::string_view catalog_revision) {
    auto model = freeze_settings_custom_model(settings, catalog_revision);
    if (!model) return std::nullopt;
    // Unset capabilities count as given; a probe or the user says otherwise.
    model->supports_image_input = agent_runtime::custom_llm_accepts_images(settings);
    // A vendor behind the endpoint fixes what its requests may carry; an
    // open endpoint takes what the settings say, unset counting as given.
    const auto shape = llm_gateway::resolve_request_shape_flags(
        settings, llm_gateway::resolve_llm_provider_profile(settings, llm_gateway::current_llm_service_bases()));
    model->supports_tool_calls = shape.supports_tools != 0;
    model->supports_strict_tool_sampling = shape.supports_strict_schema != 0;
    const auto budget = agent_runtime::input_token_budget(settings, kCustomMatchFallbackWindow);
    model->context_window_tokens = std::max(budget.tokens, kCustomMatchMaxTokens);
    model->max_tokens = kCustomMatchMaxTokens;
    model->reasoning = agent_runtime::decide_model_reasoning(
        agent_runtime::resolve_custom_llm_profile(settings, case_import::kCustomProviderId,
                                                  settings.custom_llm_endpoint.value_or("")),
        model->model_id);
    base::append_diagnostic_log_line("[case-overview] context_window=" + std::to_string(model->context_window_tokens) +
                                     " source=" + std::string(budget_source_name(budget.source)));
    return model;
}

std::shared_ptr<diligence_projects::DiligenceMatchAgentPort> make_diligence_matcher_port(
    std::shared_ptr<db::V5Database> database, std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime,
    base::V5Paths paths) {
    return std::make_shared<RuntimeMatcher>(std::move(database), std::move(runtime), std::move(paths));
}

}  // namespace qm::app

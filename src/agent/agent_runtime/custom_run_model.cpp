/*
 * Turns the bare model reference of a run on the custom endpoint into the full model object that
 * the runtime is given. A launch is first reduced to a few options, which are stored with a copy
 * of its settings in a describer. When describe is called, it works out the thinking level, builds
 * the object, puts it in place of the caller's reference and then writes the reasoning options
 * onto it. The level has to be read first, because the replacement discards the reference it comes
 * from.
 */
#include "agent/agent_runtime/custom_run_model.h"

#include <nlohmann/json.hpp>

#include "models/agent_models/agent_models.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/thinking_levels.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;

namespace {

class SettingsCustomModelDescriber final : public agent_run::CustomModelDescriber {
public:
    SettingsCustomModelDescriber(settings::Settings s, CustomRunModelOptions o)
        : settings_(std::move(s)), options_(std::move(o)) {}

    std::expected<void, std::string> describe(ap::PiModelRef& model,
                                              const std::optional<std::vector<std::string>>& frozen_input) override {
        if (options_.refresh_box_profile) (void)agent_models::spawn_box_profile_refresh();
        const auto descriptor = build_runtime_model_descriptor(model.model_id, settings_);
        // A level on the incoming reference counts as an explicit request; without one the default
        // request leaves the choice to the settings.
        const ThinkingLevelRequest request =
            model.thinking_level ? ThinkingLevelRequest{ThinkingLevelRequest::Kind::Explicit, *model.thinking_level}
                                 : ThinkingLevelRequest{};
        const auto level = custom_model_thinking_level(settings_, descriptor, request);

        CustomModelRequest r;
        r.max_tokens = options_.max_tokens;
        r.temperature = options_.temperature;
        r.auth_header = options_.auth_header;
        r.context_window = options_.context_window ? *options_.context_window : context_window_limit(settings_, 131072);
        r.frozen_input = frozen_input;
        const std::string endpoint = options_.endpoint ? *options_.endpoint : settings_.custom_llm_endpoint.value_or("");
        auto built = build_custom_model_object({endpoint, model.model_id}, r, settings_);
        if (!built) return std::unexpected(built.error());
        // Reached only after a successful build, so a failed one leaves the caller's reference
        // untouched.
        model = std::move(*built);
        if (!level) return {};
        // A level found for the profile is applied by itself and ends the work; the general
        // reasoning options below are the fallback.
        if (auto stored = custom_profile_thinking_level(settings_, request, model.model_id)) {
            agent_run::apply_custom_thinking_level(model, *stored);
            return {};
        }
        const auto profile = resolve_custom_llm_profile(settings_, settings::kCustomProviderId, endpoint);
        const auto thinking = profile ? std::optional(thinking_profile_of(*profile)) : std::nullopt;
        ap::apply_model_reasoning_options(model, level, thinking ? &*thinking : nullptr);
        return {};
    }

private:
    // Held by value, so the describer can outlive the launch it was made from.
    settings::Settings settings_;
    CustomRunModelOptions options_;
};

}  // namespace

std::shared_ptr<agent_run::CustomModelDescriber> make_custom_model_describer(settings::Settings settings,
                                                                             CustomRunModelOptions options) {
    return std::make_shared<SettingsCustomModelDescriber>(std::move(settings), std::move(options));
}

// Returns null for a launch without a custom model, so callers must test the result. The output
// limit and temperature keep their defaults of 16384 and 0.3.
std::shared_ptr<agent_run::CustomModelDescriber> custom_model_describer_of(const PiRunLaunch& launch) {
    if (!launch.custom_model) return nullptr;
    CustomRunModelOptions options;
    // The key goes with each request whenever one was saved for the
    // endpoint; a local endpoint without one is asked without it.
    options.auth_header = launch.credential.stored.has_value();
    options.endpoint = launch.custom_endpoint;
    if (launch.model_limits) options.context_window = launch.model_limits->context_window;
    return make_custom_model_describer(launch.settings, std::move(options));
}

}  // namespace qm::agent_runtime

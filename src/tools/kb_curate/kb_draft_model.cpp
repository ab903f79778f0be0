/*
 * Makes a chat call with the settings on disk and reduces what can go wrong to a code and a
 * message. The stored settings are loaded anew for each call and turned into run settings by the
 * set-up's function; those choose the provider profile, the request options and the label returned
 * with the answer. Then the credential is checked, and only after that is the request sent. The
 * set-up's credential and complete functions, when present, stand in for the gateway's own.
 */
#include "tools/kb_curate/kb_draft_model.h"

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::kb_curate {

std::string draft_model_label(const settings::Settings& s) {
    // Tested before the id is resolved, because an id without a case below ends up labelled
    // DeepSeek.
    if (core::trim_unicode_whitespace(s.llm_provider.value_or("")) == "local") return "本机模型";
    const std::string id = llm_gateway::resolve_llm_provider_id(s);
    if (id == "minimax") return "MiniMax";
    if (id == "mimo") return "小米 MiMo";
    if (id == "kimi") return "Kimi Coding Plan";
    if (id == "glm") return "智谱 GLM";
    if (id == "custom") {
        // Cut to 40 characters first and trimmed afterwards, so a space left at the cut does not
        // show. A missing or blank name falls back to 自定义.
        const std::string name(core::trim_unicode_whitespace(
            core::prefix_scalars(s.custom_llm_active_name.value_or(""), 40)));
        return name.empty() ? std::string("自定义") : name;
    }
    return "DeepSeek";
}

std::optional<std::string> configured_draft_model_label(const KbDraftModelSetup* setup) {
    // Calling an empty std::function throws, so a missing run_settings is treated like a missing
    // set-up.
    if (!setup || !setup->run_settings) return std::nullopt;
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return std::nullopt;
    return draft_model_label(setup->run_settings(typed->settings));
}

std::expected<DraftModelAnswer, DraftFailure> draft_model_call(const KbDraftModelSetup* setup,
                                                               std::string_view system_prompt,
                                                               std::string_view user_message) {
    if (!setup || !setup->run_settings) return std::unexpected(DraftFailure{"model_error", "模型设置未就绪"});
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return std::unexpected(DraftFailure{"model_error", typed.error()});
    const settings::Settings run = setup->run_settings(typed->settings);
    // The service bases come from the stored settings, not from the run settings.
    const auto profile = llm_gateway::resolve_llm_provider_profile(run, llm_gateway::llm_service_bases(&typed->settings));
    auto ready = setup->credential ? setup->credential(profile) : llm_gateway::resolve_material_model_credential(profile);
    if (!ready) return std::unexpected(DraftFailure{"model_not_ready", ready.error()});

    llm_gateway::ChatCompletionRequest request;
    request.profile = profile;
    request.request_profile = llm_gateway::build_chat_request_options(run, profile);
    request.messages = {llm_gateway::chat_system_message(system_prompt),
                        llm_gateway::chat_user_message(std::string(user_message))};
    request.max_tokens = 16'384;
    request.temperature = profile.default_temperature;
    // A profile timeout of 0 becomes 1 second.
    request.timeout_override = std::max<std::uint64_t>(profile.timeout_secs, 1);
    request.json_mode = true;
    request.thinking = llm_gateway::ThinkingIntent::Off;
    auto reply = setup->complete ? setup->complete(request) : llm_gateway::complete_chat_via_gateway(request);
    if (!reply)
        return std::unexpected(DraftFailure{
            "model_error", fmt::format("{}: {}", llm_gateway::llm_error_kind_name(reply.error().kind), reply.error().message)});
    return DraftModelAnswer{std::move(reply->content), draft_model_label(run)};
}

std::optional<std::string_view> extract_json_object_span(std::string_view answer) {
    // Text or code fences around the object fall away, and nested braces stay inside. An answer
    // like "} x {" has both braces in the wrong order and gives none. The span is not parsed here,
    // so it may still be invalid JSON.
    const auto open = answer.find('{');
    const auto close = answer.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    return answer.substr(open, close - open + 1);
}

std::string draft_failure_text(const DraftFailure& f) {
    // A message that is present but empty still adds the separator.
    if (!f.message) return f.code;
    return f.code + "\x1F" + *f.message;
}

}  // namespace qm::kb_curate

// The small model-backed features: the power-of-attorney template mapping,
// and the memory-capture status.
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "models/llm_gateway/llm_gateway.h"
#include "models/llm_gateway/llm_gateway_internal.h"
#include "foundation/settings/settings_store.h"

namespace qm::llm_gateway {

namespace {

// Asks a model to map a template's text to a fixed set of fields, puts the manual assistant's
// messages to a model, and reports whether memory capture is available. Settings arrive as load
// results, so each of these first turns a failed load into its own message. The two chat functions
// then resolve a provider profile, check its credential, fill a ChatCompletionRequest and send it
// through complete_chat_via_gateway. The status function stops at the readiness check.
constexpr std::string_view kPoaFields[] = {"org_name",     "client_name",   "client_id_type", "client_id_no",
                                           "client_phone", "client_address", "agent1_name",   "agent1_title",
                                           "agent1_phone", "agent2_name",   "agent2_title",   "agent2_phone",
                                           "case_cause",   "case_no",       "court_name",     "doc_date"};

// Absent, empty and ASCII white space alone all count as blank, so a setting holding just spaces
// is treated as not filled in.
bool blank_text(const settings::OptText& v) { return !v || core::trim_copy(*v, core::is_ascii_whitespace).empty(); }

}  // namespace

// The allowed field names are joined from kPoaFields, so a change to that list reaches the prompt
// by itself. Only the last piece passes through fmt::format; the braces in the earlier pieces are
// literal and would need doubling if moved into it.
std::string poa_mapping_system_prompt() {
    std::string fields;
    for (std::string_view f : kPoaFields) {
        if (!fields.empty()) fields += ", ";
        fields += f;
    }
    return "你是授权委托书 Word 模板字段映射助手。根据用户给出的模板正文，把规范字段映射到模板里的占位符名（{{name}} 中的 "
           "name）或紧邻的中文标签。只返回 JSON，不要 markdown，不要解释。JSON 形状："
           R"({"mappings":[{"field":"org_name","placeholder":"委托单位全称","note":"可选说明"}],"missing_fields":["client_phone"]})" +
           fmt::format("。field 必须是以下枚举之一：{}。placeholder 尽量用模板里真实出现的文字；找不到的字段放进 missing_fields。", fields);
}

// Counts Unicode scalars, not bytes, so a cut never splits a Chinese character. The marker comes
// on top of the limit: with 12000, a text of 12001 becomes 12000 plus the marker's 7.
std::string truncate_template_text(std::string_view text, std::size_t max_chars) {
    if (core::count_scalars(text) <= max_chars) return std::string(text);
    return std::string(core::prefix_scalars(text, max_chars)) + "\n…(已截断)";
}

// Returns nothing when the backend is not "custom" or when both fields are filled. The endpoint is
// tested first, so with both blank only the endpoint is named. Credentials are not looked at here.
std::optional<std::string> material_model_config_error(const settings::Settings& s) {
    if (settings::effective_cloud_llm_backend(s) != "custom") return std::nullopt;
    if (blank_text(s.custom_llm_endpoint))
        return fmt::format("材料处理模型未配置完整：尚未填写自定义模型接口地址。{}", kModelSettingsHint);
    if (blank_text(s.custom_llm_model)) return fmt::format("材料处理模型未配置完整：尚未填写自定义模型名称。{}", kModelSettingsHint);
    return std::nullopt;
}

std::expected<std::string, std::string> learn_poa_template_mapping(const PoaMappingContext& ctx,
                                                                   std::string_view template_text) {
    if (!ctx.settings) return std::unexpected(fmt::format("无法读取 AI 配置：{}。请前往「设置 → AI」检查配置。", ctx.settings.error()));
    const settings::Settings& s = *ctx.settings;
    // Tested before the profile is resolved, so the user is told which field is blank and not just
    // that the model is not ready.
    if (auto incomplete = material_model_config_error(s)) return std::unexpected(*incomplete);
    const LlmProviderProfile profile = resolve_llm_provider_profile(s, ctx.bases);
    auto prepared = prepare_direct_llm_client(profile);
    if (!prepared) return std::unexpected(fmt::format("材料处理模型凭据不可读：{}。{}", prepared.error(), kModelSettingsHint));
    if (*prepared == DirectClientReadiness::NotReady)
        return std::unexpected(fmt::format("材料处理模型凭据缺失或尚未完成 Pi 真实验证。{}", kModelSettingsHint));
    // Trimming comes first, so surrounding white space does not use up the 12000 characters and a
    // blank template becomes empty, which the next line refuses before any request is made.
    const std::string text = truncate_template_text(core::trim_unicode_whitespace(template_text), 12000);
    if (text.empty()) return std::unexpected(std::string("模板正文为空，无法学习映射"));

    ChatCompletionRequest request;
    // Holds the timeout between 20 and 90 seconds: a profile's 10 becomes 20, 60 stays, 300
    // becomes 90.
    request.timeout_override = std::clamp<std::uint64_t>(profile.timeout_secs, 20, 90);
    request.box_profile = custom_box_profile(s, effective_pi_provider_id(s), profile.model);
    request.messages = {chat_system_message(poa_mapping_system_prompt()),
                        chat_user_message("请根据以下授权委托书模板正文，输出字段映射 JSON。\n\n" + text)};
    request.max_tokens = 2000;
    request.temperature = 0;
    request.json_mode = true;
    request.thinking = ThinkingIntent::Off;
    request.profile = profile;
    request.request_profile = build_chat_request_options(s, profile);
    auto reply = complete_chat_via_gateway(request, ctx.call);
    if (!reply) return std::unexpected("授权委托书 AI 学习失败：" + reply.error().text());
    // JSON mode does not replace this step: the object is still extracted and parsed, and a
    // failure quotes up to 200 characters of it.
    const std::string cleaned = extract_json_object_from_reply(reply->content);
    auto parsed = core::parse_json(cleaned);
    if (!parsed)
        return std::unexpected(fmt::format("授权委托书 AI 返回不是合法 JSON：{}；片段：{}", parsed.error().text(),
                                           detail::first_chars(cleaned, 200)));
    Json out = Json::object();
    // The output has both keys and no others. A key the model left out becomes an empty array, as
    // do both when the reply is not an object; a key that is present is copied as it came.
    for (const char* key : {"mappings", "missing_fields"}) {
        if (parsed->is_object() && parsed->contains(key)) out[key] = (*parsed)[key];
        else out[key] = Json::array();
    }
    return core::to_json_text(out);
}

// Each failure handled here writes one diagnostic line with an outcome tag and returns a text for
// the user; success logs nothing here.
std::expected<ChatCompletionReply, std::string> ask_manual_assistant_model(
    const std::expected<settings::Settings, std::string>& loaded, const LlmServiceBases& bases,
    std::vector<ChatMessage> messages, const GatewayCallOptions& call) {
    if (!loaded) {
        base::append_diagnostic_log_line(fmt::format("[manual-assistant] outcome=settings_error error={}", loaded.error()));
        return std::unexpected(fmt::format("读取设置失败: {}", loaded.error()));
    }
    const settings::Settings& s = *loaded;
    const LlmProviderProfile profile = resolve_llm_provider_profile(s, bases);
    if (!resolve_material_model_credential(profile)) {
        base::append_diagnostic_log_line("[manual-assistant] outcome=model_not_ready");
        return std::unexpected(std::string("模型还没配置或验证，请到「设置 → AI」填写并验证后重试"));
    }
    ChatCompletionRequest request;
    request.request_profile = build_chat_request_options(s, profile);
    request.box_profile = custom_box_profile(s, effective_pi_provider_id(s), profile.model);
    request.messages = std::move(messages);
    request.max_tokens = 4096;
    request.temperature = profile.default_temperature;
    request.json_mode = false;
    // Depends on `box_profile` being set above: with a box profile the thinking choice is left to
    // the provider, otherwise it is low.
    request.thinking = request.box_profile ? ThinkingIntent::Provider : ThinkingIntent::Low;
    request.timeout_override = profile.timeout_secs;
    request.profile = profile;
    auto reply = complete_chat_via_gateway(request, call);
    if (!reply) {
        const auto& e = reply.error();
        // The log gets the error's kind and HTTP status, such as "Some(429)" or "None", while the
        // caller gets the user-facing text.
        base::append_diagnostic_log_line(fmt::format(
            "[manual-assistant] outcome=gateway_error kind={} status={}", llm_error_kind_name(e.kind),
            e.http_status ? fmt::format("Some({})", *e.http_status) : std::string("None")));
        return std::unexpected(llm_user_facing_error_text(e));
    }
    return std::move(*reply);
}

// Only unreadable settings are an error. A credential that cannot be prepared or is not ready is a
// normal answer with `available` false, and its label says what still works. The check uses the
// default DeepSeek profile, with service bases taken from these settings.
std::expected<MemoryCaptureStatus, std::string> assistant_memory_capture_status(
    const std::expected<settings::V5Settings, std::string>& v5) {
    if (!v5) return std::unexpected(fmt::format("读取 AI 配置失败：{}", v5.error()));
    const LlmProviderProfile profile = default_deepseek_profile(llm_service_bases(&*v5));
    auto prepared = prepare_direct_llm_client(profile);
    if (prepared && *prepared == DirectClientReadiness::Ready) return MemoryCaptureStatus{true, "自动捕获可用"};
    return MemoryCaptureStatus{false, "自动捕获暂不可用；一键记住和手工新增仍可正常使用"};
}

}  // namespace qm::llm_gateway

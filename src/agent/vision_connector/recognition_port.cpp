// The route, the key and the call of each look of the application's
// recognition port at a material picture.
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/vision_connector/recognition_port.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/settings/settings_store.h"

namespace qm::vision_connector {

namespace {

namespace cr = credentials;

constexpr std::string_view kTag = "[material-recognition] action=";

// Trims before comparing, so a raw settings value and an already trimmed id give the same answer.
bool is_custom(std::string_view provider) { return core::trim_unicode_whitespace(provider) == settings::kCustomProviderId; }

// The rest is joined directly to the action, so callers start it with a space:
// "action=visual_annotate" followed by " vision_route=current". Callers here pass routes, provider
// ids and reason codes, not key text.
void log(std::string_view action, std::string_view rest) {
    base::append_diagnostic_log_line(fmt::format("{}{}{}", kTag, action, rest));
}

// A credential without an expiry does not run out. One that expires exactly at the given moment is
// already unusable.
bool usable(const cr::CredentialMetadata& m, core::SystemTime now) {
    return m.state == cr::CredentialState::valid && m.secret_present && (!m.expires_at || *m.expires_at > now);
}

// Kinds that come from signing in rather than from a typed API key. The current route accepts
// them, except for OpenAI.
bool is_sign_in(cr::CredentialKind kind) {
    return kind == cr::CredentialKind::pi_credential_bundle || kind == cr::CredentialKind::oauth_access_token;
}

// A one-shot lease on the credential for a fresh invocation, read at once.
// The lease's own copy is wiped when it is consumed.
enum class LeaseFailure { Refused, Unreadable };
// The same binding is used to issue and to consume the lease, so it must not be changed between
// the two calls. It names the credential's handle and revision, and a fresh invocation id keeps
// each look's lease separate. The two failures stay apart because the caller words them
// differently. The returned string is a plain copy that the caller has to wipe.
std::expected<std::string, LeaseFailure> lease_key(const cr::CredentialBroker& broker, const cr::CredentialMetadata& m) {
    cr::SecretLeaseBinding binding;
    binding.provider_or_connector_id = m.provider_or_connector_id;
    binding.deadline = core::system_clock_instance().steady_now() + cr::kDefaultLeaseLifetime;
    binding.handle = m.handle.text();
    binding.revision = m.revision;
    binding.invocation_id = core::new_uuid_v4();
    binding.consumer = cr::LeaseConsumer::model_provider;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return std::unexpected(LeaseFailure::Refused);
    // The bytes are copied by length inside the callback, so the result does not refer to the
    // lease's memory after it is consumed.
    auto secret = cr::consume_secret_lease(*lease, binding, [](std::span<const std::uint8_t> bytes) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (!secret) return std::unexpected(LeaseFailure::Unreadable);
    return std::move(*secret);
}

// Wipes the request's copy of a key when the call is over.
struct WipedKey {
    // Filled in after construction, so that the owner can exist before the key is leased and its
    // destructor covers each later return.
    std::string text;
    ~WipedKey() { std::fill(text.begin(), text.end(), '\0'); }
};

}  // namespace

// ---------------------------------------------------------------- the route

VisionRoute choose_vision_route(const settings::Settings& s, const agent_runtime::Catalog* catalog) {
    // Blank settings count as unset. The result is decided from the settings and catalogue alone;
    // no credential is looked at, so a chosen route can still fail for lack of a key.
    const auto provider = core::trimmed_or_none(s.pi_provider_id);
    const auto model = core::trimmed_or_none(s.pi_model_id);
    // Must come before the general check below, which would otherwise send a custom provider
    // without a model to DeepSeek instead of asking the user to choose one.
    if (provider && is_custom(*provider) && !model) return VisionRoute::CustomModelUnselected;
    if (!provider || !model) return VisionRoute::DeepSeekFallback;
    // Custom models are judged by their own settings and need no catalogue. One that cannot take
    // images is refused, not replaced by the fallback.
    if (is_custom(*provider))
        return agent_runtime::custom_llm_accepts_images(s) ? VisionRoute::Current : VisionRoute::CustomModelNoVision;
    if (!catalog) return VisionRoute::DeepSeekFallback;
    // The model id is normalised for its provider before the lookup. A provider or model the
    // catalogue does not know is treated as unable to see pictures.
    auto entry = agent_runtime::resolve_pi_catalog_model(*catalog, *provider,
                                                         agent_runtime::normalize_model_id(*provider, *model));
    if (!entry || !entry->model) return VisionRoute::DeepSeekFallback;
    const auto& api = entry->model->api;
    // Image support is not enough: the connector speaks chat-completions only, so a model with
    // another named API takes the fallback even if it accepts images. An empty API name is taken
    // as compatible.
    if (entry->supports_images && (api.empty() || api == "openai-completions")) return VisionRoute::Current;
    return VisionRoute::DeepSeekFallback;
}

VisionModelConfig build_vision_route_config(VisionRoute route, const settings::Settings& s,
                                            const llm_gateway::LlmServiceBases& bases) {
    // Every route but Current gets the DeepSeek config here. The two custom-model refusals have to
    // be handled before this call, as look() does.
    if (route != VisionRoute::Current) return deepseek_fallback_vision_config(bases.deepseek);
    const auto profile = llm_gateway::resolve_llm_provider_profile(s, bases);
    VisionModelConfig c;
    c.provider_id = core::trimmed_or_none(s.pi_provider_id).value_or("");
    c.endpoint = profile.endpoint;
    c.model = profile.model;
    // Compared after trimming and with exact case, so " deepseek " in the settings still sets the
    // flag while "DeepSeek" does not.
    c.is_deepseek = c.provider_id == "deepseek";
    if (is_custom(c.provider_id)) c.profile = agent_runtime::resolve_custom_llm_profile(s, c.provider_id, c.endpoint);
    return c;
}

// Four sentences from two facts: whether a model is chosen, and whether a DeepSeek credential
// exists but cannot be used. With a model chosen, the text also explains that this model cannot
// read pictures.
std::string deepseek_fallback_unavailable_message(const settings::Settings& s, bool invalid) {
    const bool chosen = core::trimmed_or_none(s.pi_model_id).has_value();
    if (chosen && invalid) return "当前模型不能识图，DeepSeek 视觉兜底的 Key 无效，请到「设置 → 必要设置」重新验证。";
    if (chosen) return "当前所选模型不能识图，也没有可用的 DeepSeek 视觉兜底。请换一个带视觉的型号，或配置 DeepSeek。";
    if (invalid) return "识图用的 DeepSeek Key 无效，请到「设置 → 必要设置」重新验证。";
    return "还没有可用的识图模型。当前模型能看图就用它；不能看图时，请在「设置 → 必要设置」配好 DeepSeek Key。";
}

// Adapts the broker to the reader that the other overload takes. The reader holds the broker by
// reference and is used only during this call.
DeepSeekCredentialState deepseek_vision_credential_state(const cr::CredentialBroker& broker, core::SystemTime now) {
    return deepseek_vision_credential_state(
        [&broker](std::string_view id) { return cr::resolve_connector_credential_metadata(broker, id); }, now);
}

DeepSeekCredentialState deepseek_vision_credential_state(const cr::CredentialMetadataReader& read,
                                                         core::SystemTime now) {
    using Kind = DeepSeekCredentialState::Kind;
    // Remembers that some credential was found but not usable. If "llm.deepseek" has expired and
    // "pi.deepseek" is valid, the second is returned as Usable; if the second is absent, the
    // result is Invalid rather than NotConfigured.
    bool invalid = false;
    for (std::string_view id : {"llm.deepseek", "pi.deepseek"}) {
        auto found = read(id);
        // A failed read ends the search at once, even after an unusable first credential, so that
        // a storage problem is not reported as a missing or invalid key. An empty successful read
        // only moves on to the next id.
        if (!found) return {Kind::Unreadable, std::nullopt};
        if (!*found) continue;
        if (usable(**found, now)) return {Kind::Usable, **found};
        invalid = true;
    }
    return {invalid ? Kind::Invalid : Kind::NotConfigured, std::nullopt};
}

VisionCallConfig visual_annotate_call() { return {VisionRequestOptions::default_preset(), "visual_annotate"}; }
VisionCallConfig vision_transcribe_call() { return {VisionRequestOptions::transcription_preset(), "vision_transcribe"}; }

// ---------------------------------------------------------------- the port

AppRecognitionPort::AppRecognitionPort(RecognitionPortServices services) : services_(std::move(services)) {
    if (!services_.load_settings)
        services_.load_settings = []() -> std::expected<settings::Settings, std::string> {
            auto s = settings::load_settings();
            if (!s) return std::unexpected(s.error());
            return std::move(*s);
        };
    if (!services_.read_catalog)
        services_.read_catalog = []() -> std::optional<agent_runtime::Catalog> {
            auto c = agent_runtime::fetch_pi_provider_catalog();
            if (!c) return std::nullopt;
            return std::move(*c);
        };
    if (!services_.broker)
        services_.broker = []() -> std::expected<std::shared_ptr<cr::CredentialBroker>, std::string> {
            auto opened = cr::open_credential_broker();
            if (!opened) return std::unexpected(opened.error().text());
            return std::make_shared<cr::CredentialBroker>(std::move(*opened));
        };
    if (!services_.service_bases) services_.service_bases = [] { return llm_gateway::current_llm_service_bases(); };
}

// The common path of all looks: settings, route, config, key, then one blocking request. Each
// refusal on the way is logged with a reason code and returned as a sentence for the user, and
// none of them sends the picture. The two branches differ only in how they find the key.
std::expected<AppRecognitionPort::Seen, std::string> AppRecognitionPort::look(
    const VisionCallConfig& call, const std::string& image, std::string_view media_type, std::string_view question,
    const recognition::VisionProgressSink* progress) {
    const std::string_view action = call.action;
    auto loaded = services_.load_settings();
    // Settings that cannot be loaded do not stop the look; it goes on with default-constructed
    // ones.
    const settings::Settings s = loaded ? std::move(*loaded) : settings::Settings{};
    // The catalog decides only for a provider of the runtime with a model
    // chosen; it is not read otherwise.
    const auto provider = core::trimmed_or_none(s.pi_provider_id);
    std::optional<agent_runtime::Catalog> catalog;
    if (provider && !is_custom(*provider) && core::trimmed_or_none(s.pi_model_id)) catalog = services_.read_catalog();
    // A null catalogue stands both for one that was not needed and for one that could not be read.
    // For a runtime provider with a model chosen, the second case leads to the DeepSeek fallback.
    const VisionRoute route = choose_vision_route(s, catalog ? &*catalog : nullptr);
    if (route == VisionRoute::CustomModelUnselected) {
        log(action, " vision_route=custom_model_unselected reason_code=custom_model_unselected");
        return std::unexpected(
            std::string("自定义服务商还没选型号，请到 设置 → AI 的「使用的模型」里选一个型号并验证连接"));
    }
    if (route == VisionRoute::CustomModelNoVision) {
        log(action, " vision_route=custom_model_no_vision reason_code=custom_model_no_vision");
        return std::unexpected(std::string(
            "当前自定义型号不支持识图，图片材料没法识别：请到 设置 → AI 的「使用的模型」换一个能识图的型号"));
    }
    const VisionModelConfig config = build_vision_route_config(route, s, services_.service_bases());
    // Taken once, so that every expiry check of this look is made against the same moment.
    const core::SystemTime now = core::system_clock_instance().now();
    // Declared outside both branches because the request below still needs the text. It is wiped
    // on return, whether the look succeeds or fails.
    WipedKey key;
    if (route == VisionRoute::Current) {
        const std::string& provider = config.provider_id;
        log(action, " vision_route=current provider=" + provider);
        auto refuse = [&](std::string message) -> std::unexpected<std::string> {
            log(action, " vision_route=current reason_code=provider_credential_unusable");
            return std::unexpected(std::move(message));
        };
        auto broker = services_.broker();
        if (!broker) return refuse("凭据服务不可用，请稍后重试。");
        // The active custom id is passed along because the provider id alone does not say which
        // custom service is meant.
        auto found = cr::resolve_provider_credential(**broker, provider, settings::custom_llm_active_id_or_default(s));
        if (!found) return refuse("凭据服务不可用，请稍后重试。");
        // The read succeeded but there is no credential. That is accepted only where the provider
        // and endpoint allow keyless use; the key then stays empty and the request carries no
        // authorisation.
        if (!*found) {
            if (!agent_runtime::custom_provider_allows_keyless(provider, config.endpoint))
                return refuse("当前模型支持识图，但 Pi Provider「" + provider + "」还没有可用的 API Key。");
        } else {
            const cr::CredentialMetadata& m = **found;
            // Has to precede the general check, which accepts sign-in kinds and would let a valid
            // subscription token through as if it were an API key.
            if (provider == "openai" && is_sign_in(m.kind))
                return refuse(
                    "当前 OpenAI 使用的是 ChatGPT 订阅登录，不能把订阅令牌当成 API Key 去直连识图。请改用 DeepSeek "
                    "识图，或改填 OpenAI API Key。");
            // Three conditions together: a kind that can serve as a key, a credential that is
            // valid, present and unexpired, and a recorded verification. A key that was saved but
            // has no verification time is refused here.
            if ((m.kind != cr::CredentialKind::api_key && !is_sign_in(m.kind)) || !usable(m, now) || !m.verified_at)
                return refuse("当前模型支持识图，但 Pi Provider「" + provider + "」的凭据还不能用，请到设置完成验证。");
            auto leased = lease_key(**broker, m);
            if (!leased)
                return refuse(leased.error() == LeaseFailure::Refused ? "识图凭据当前不可用，请到设置完成验证。"
                                                                      : "识图凭据读取失败");
            key.text = std::move(*leased);
        }
    } else {
        log(action, " vision_route=deepseek_fallback");
        // Takes a reason code as well, because this route tells its failures apart in the log,
        // whereas the current route uses one code for all of them.
        auto refuse = [&](std::string_view code, std::string message) -> std::unexpected<std::string> {
            log(action, " vision_route=deepseek_fallback reason_code=" + std::string(code));
            return std::unexpected(std::move(message));
        };
        auto broker = services_.broker();
        if (!broker) return refuse("credential_broker_unavailable", "凭据服务不可用，请稍后重试。");
        const auto state = deepseek_vision_credential_state(**broker, now);
        using Kind = DeepSeekCredentialState::Kind;
        if (state.kind == Kind::Unreadable)
            return refuse("credential_state_unreadable", "无法读取识图凭据状态，请稍后重试。");
        if (state.kind == Kind::NotConfigured)
            return refuse("credential_not_configured", deepseek_fallback_unavailable_message(s, false));
        if (state.kind == Kind::Invalid)
            return refuse("credential_invalid", deepseek_fallback_unavailable_message(s, true));
        // The credential is set whenever the state is Usable, and the other three kinds have
        // returned above, so it can be dereferenced.
        auto leased = lease_key(**broker, *state.credential);
        if (!leased)
            return refuse("lease_failed", leased.error() == LeaseFailure::Refused
                                              ? "识图凭据当前不可用，请到「设置 → 必要设置」重新验证。"
                                              : "识图凭据读取失败");
        key.text = std::move(*leased);
    }

    // Reported after the key is in hand and just before the request, so a listener hears of a
    // model only when it is about to be asked. Both a null pointer and an empty function mean that
    // nobody listens.
    if (progress && *progress) (*progress)(config.provider_id, config.model);
    // The namespace is spelled out because the class has a member of the same name, which would
    // otherwise hide the connector's function.
    auto seen = vision_connector::observe_image(config, key.text, image, media_type, question, call.options,
                                                services_.exchange);
    if (!seen) {
        log(action, " reason_code=vision_failed kind=" + std::string(vision_error_kind_name(seen.error().kind)));
        return std::unexpected(vision_error_message(seen.error()));
    }
    // Provider and model joined as one label, for example "deepseek/deepseek-flash", so that
    // callers can show which model gave the answer.
    std::string label = config.provider_id + "/" + config.model;
    return Seen{std::move(*seen), std::move(label)};
}

std::expected<recognition::VisualAnnotation, std::string> AppRecognitionPort::visual_annotate(
    const std::string& image, std::string_view media_type, std::string_view question) {
    auto seen = look(visual_annotate_call(), image, media_type, question, nullptr);
    if (!seen) return std::unexpected(seen.error());
    // The annotation has a single list, so uncertainties are appended after the observations and
    // keep their order. Visible text and the recommended review are not passed on.
    std::vector<std::string> lines = std::move(seen->observation.observations);
    for (auto& u : seen->observation.uncertainties) lines.push_back(std::move(u));
    return recognition::VisualAnnotation{std::move(lines), std::move(seen->label)};
}

std::expected<recognition::VisionTranscription, std::string> AppRecognitionPort::vision_transcribe(
    const std::string& image, std::string_view media_type, std::string_view instruction) {
    // The full version takes its listener by reference, so a listener that does nothing stands in
    // for none.
    return vision_transcribe_with_progress(image, media_type, instruction, [](std::string_view, std::string_view) {});
}

std::expected<recognition::VisionTranscription, std::string> AppRecognitionPort::vision_transcribe_with_progress(
    const std::string& image, std::string_view media_type, std::string_view instruction,
    const recognition::VisionProgressSink& progress) {
    // Drops the uncertainties that the detailed version returns; a caller that needs them has to
    // use that one.
    auto detail = vision_transcribe_detailed(image, media_type, instruction, progress);
    if (!detail) return std::unexpected(detail.error());
    return recognition::VisionTranscription{std::move(detail->lines), std::move(detail->model)};
}

std::expected<recognition::VisionTranscriptionDetail, std::string> AppRecognitionPort::vision_transcribe_detailed(
    const std::string& image, std::string_view media_type, std::string_view instruction,
    const recognition::VisionProgressSink& progress) {
    // The transcription preset is strict, so an answer that was cut off or has too many lines
    // arrives here as an error and not as a shortened page.
    auto seen = look(vision_transcribe_call(), image, media_type, instruction, &progress);
    if (!seen) return std::unexpected(seen.error());
    return recognition::VisionTranscriptionDetail{std::move(seen->observation.visible_text), std::move(seen->label),
                                                  std::move(seen->observation.uncertainties)};
}

std::expected<materials::VisionObservation, std::string> AppRecognitionPort::observe_image(const std::string& bytes,
                                                                                          std::string_view mime_type,
                                                                                          std::string_view question) {
    // The materials side gets the same look as an annotation, with its uncertainties already
    // merged into the lines; only the result type changes.
    auto seen = visual_annotate(bytes, mime_type, question);
    if (!seen) return std::unexpected(seen.error());
    return materials::VisionObservation{std::move(seen->lines), std::move(seen->model)};
}

std::expected<materials::VisionObservation, std::string> AppRecognitionPort::observe_picture(
    const std::string& bytes, std::string_view mime_type, std::string_view question) {
    return observe_image(bytes, mime_type, question);
}

}  // namespace qm::vision_connector

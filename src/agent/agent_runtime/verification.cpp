// Provider verification, and the verification and activation of the
// capability "pi" for a provider.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_run/failure_texts.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/custom_probe.h"
#include "agent/agent_runtime/direct_chat.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/thinking_levels.h"
#include "agent/agent_runtime/verification.h"
#include "agent/agent_runtime/internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/base/redaction.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/db/database.h"
#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_store.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;
namespace cr = credentials;

// Checks that a provider and model answer with the credential at hand and, on request, records
// that proof as an activation. run_pi_provider_verification first reads the vendor's model list
// where one is known, and sends a minimal model request when the list leaves the matter open.
// verify_and_activate_v5_pi puts that check between two binding checks, marks the credential
// valid, compares the configuration signature from before and after, and only then writes the
// activation and wakes the worker. Verification returns an error for bad input or for a catalog or
// credential state it could not read, but a failed check is a normal result with ok false;
// activation turns both into an error.
Json pi_provider_verification_json(const PiProviderVerification& v) {
    return Json{{"ok", v.ok},
                {"message", v.message},
                {"provider_id", v.provider_id},
                {"model_id", v.model_id},
                {"credential_type", v.credential_type ? Json(*v.credential_type) : Json(nullptr)},
                {"latency_ms", v.latency_ms}};
}

namespace {

// The reply is not compared with the text asked for here; the caller only requires that it is not
// blank.
constexpr std::string_view kProbeSystemPrompt = "这是一次 QuillMark Provider 连通性验证。不要调用工具，只回复 OK。";
constexpr std::string_view kProbeUserMessage = "只回复 OK";

// Decides only whether a credential type is reported, not whether the check may run. The valid
// state alone is not enough, as a verification time must be present too. A missing expiry counts
// as unexpired, and an expiry equal to the current time counts as expired.
bool usable_now(const cr::CredentialMetadata& m) {
    const bool kind_ok = m.kind == cr::CredentialKind::api_key || m.kind == cr::CredentialKind::pi_credential_bundle;
    const bool verified = m.state == cr::CredentialState::valid && m.verified_at.has_value();
    const bool unexpired = !m.expires_at || *m.expires_at > std::chrono::system_clock::now();
    return kind_ok && verified && unexpired;
}

// The two fields are not set together: finish leaves model_unlisted false, and the return for an
// unlisted model carries no decision. Both unset means that the list gave no information about the
// model.
struct DirectKeyCheck {
    // The check's answer; none when the list does not decide and the real
    // request does.
    std::optional<PiProviderVerification> decided;
    // The custom endpoint answered with a list that does not name the model.
    bool model_unlisted = false;
};

// The direct key check against the vendor's model list, with the key the
// verification resolved for the active custom profile `profile`.
DirectKeyCheck direct_key_check(const cr::CredentialBroker& broker, const settings::Settings& s,
                                const std::string& provider_id, const std::string& model_id,
                                const std::string& profile, const std::string& url, PiProviderVerification base) {
    // Started before the credential is resolved, so the reported latency covers the lookup and the
    // lease as well as the HTTP request.
    const auto started = std::chrono::steady_clock::now();
    // Each decided answer goes through here. It builds on the caller's partly filled result, so
    // the ids and the credential type survive and only ok, message and latency are set.
    auto finish = [&](bool ok, std::string message) {
        base.ok = ok;
        base.message = std::move(message);
        base.latency_ms = detail::elapsed_ms(started);
        return DirectKeyCheck{std::optional(base), false};
    };
    auto credential = resolve_pi_run_credential(broker, provider_id, url, profile);
    if (!credential) return finish(false, credential.error());
    // Stays empty when the endpoint needs no key; the request below then goes out without an
    // Authorization header.
    detail::WipedString key;
    if (!credential->credential) {
        // Only the user's own endpoint on the local network answers without one.
        if (!credential->no_key_needed) return finish(false, fmt::format("Pi Provider「{}」尚未导入 API Key", provider_id));
    } else {
        const auto& m = *credential->credential;
        // Wider than usable_now, because an unverified key must be let through for this check to
        // prove it. States other than unverified and valid are turned down before a secret is
        // leased.
        const bool usable = m.secret_present &&
                            (m.kind == cr::CredentialKind::api_key || m.kind == cr::CredentialKind::pi_credential_bundle) &&
                            (m.state == cr::CredentialState::unverified || m.state == cr::CredentialState::valid);
        if (!usable) return finish(false, fmt::format("Pi Provider「{}」凭据不可用于验证", provider_id));
        // A failed lease is a decided failure, so the caller does not go on to the real model
        // request.
        auto secret = cr::lease_provider_secret(broker, m.handle, m.revision);
        if (!secret) return finish(false, secret.error());
        // A stored sign-in bundle's key or token comes out of the lease as text.
        key.value = std::move(*secret);
    }
    auto client = core::http_client_builder_for_url(url).timeout(launcher_options().models_list_timeout).build();
    if (!client) return finish(false, fmt::format("HTTP 客户端创建失败: {}", client.error().text()));
    auto request = core::HttpRequest::get(url).header("Accept", "application/json");
    if (!key.value.empty()) request.header("Authorization", "Bearer " + key.value);
    auto response = client->send(request, core::CancelToken::never());
    // The bearer header holds a second copy of the key beside the wiped string. All header values
    // are overwritten before the response is examined, so the early returns below are covered too.
    for (auto& [name, value] : request.headers) std::fill(value.begin(), value.end(), '\0');
    if (!response) return finish(false, describe_request_error(url, response.error().text()));
    const ProbeStatus status = classify_probe_status(response->status, response->body);
    if (!status.ok) return finish(false, status.failure);
    // The status is acceptable but there is no list to read, so the empty answer sends the caller
    // on to the real request.
    if (!status.listing_available) return {};
    // Only the custom backend has its list searched for the model. For other providers the list
    // proves the key alone, and the success message speaks only of the key.
    if (is_custom_backend_provider(s, provider_id)) {
        const ListedModel listed = find_model_case_insensitively(response->body, model_id);
        // If the user typed "Model-A" and the list holds "model-a", the check stops here and the
        // message gives the listed spelling to use.
        if (listed.match == ListedModel::Match::OtherCase)
            return finish(false, fmt::format("型号名大小写不对：接口里是 {}", listed.listed_id));
        // A missing name is not a failure in itself. The real request decides, and the caller uses
        // the flag to explain an error if that request fails.
        if (listed.match == ListedModel::Match::None) return DirectKeyCheck{std::nullopt, true};
    }
    return finish(true, "厂商 API Key 已通过鉴权");
}

}  // namespace

std::optional<std::string> pi_models_list_url(std::string_view provider_id, const settings::Settings& settings) {
    if (provider_id == kCustomProviderId) {
        // An endpoint that is unset or only whitespace gives no URL, which leaves the decision to
        // the real request.
        const std::string endpoint(core::trim_unicode_whitespace(settings.custom_llm_endpoint.value_or("")));
        if (endpoint.empty()) return std::nullopt;
        std::string url = settings::models_endpoint_url(endpoint);
        if (url.empty()) return std::nullopt;
        return url;
    }
    // A list address set in the launcher options comes before the table below and is used exactly
    // as given, with no "/models" added.
    const auto options = launcher_options();
    if (auto it = options.models_list_urls.find(std::string(provider_id)); it != options.models_list_urls.end())
        return it->second;
    // The vendor's OpenAI-compatible list beside the base address the
    // runtime itself uses for the provider.
    struct Vendor {
        std::string_view id, variable, base;
    };
    static constexpr Vendor kVendors[] = {
        {"deepseek", "QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", "https://api.deepseek.com"},
        {"moonshot", "QUILLMARK_RUNTIME_MOONSHOT_BASE_URL", "https://api.moonshot.cn/v1"},
        {"zhipu", "QUILLMARK_RUNTIME_ZHIPU_BASE_URL", "https://open.bigmodel.cn/api/paas/v4"},
        {"qwen", "QUILLMARK_RUNTIME_QWEN_BASE_URL", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
    };
    for (const auto& v : kVendors) {
        if (v.id != provider_id) continue;
        std::string base(v.base);
        // The runtime environment can replace the vendor's base address, so the check asks the
        // same host as the runtime. Trailing slashes are dropped first: a base ending in "/v1//"
        // becomes "/v1/models".
        if (auto it = options.runtime_env.find(std::string(v.variable)); it != options.runtime_env.end())
            base = it->second;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base + "/models";
    }
    // A provider outside the options and the table has no list to check, so only a model request
    // can verify it.
    return std::nullopt;
}

bool is_custom_backend_provider(const settings::Settings& settings, std::string_view provider_id) {
    return core::trim_unicode_whitespace(provider_id) == kCustomProviderId &&
           settings::effective_cloud_llm_backend(settings) == "custom";
}

ListedModel find_model_case_insensitively(std::string_view listing, std::string_view model_id) {
    // Only the wanted id is trimmed; listed ids are compared as they stand.
    const std::string_view wanted = core::trim_unicode_whitespace(model_id);
    auto doc = core::parse_json(listing);
    if (!doc || !doc->is_object()) return {};
    std::vector<std::string> ids;
    // The first key that holds an array is the one used, even if that array is empty. "models" is
    // therefore read only when "data" is absent or is not an array.
    for (const char* key : {"data", "models"}) {
        auto list = doc->find(key);
        if (list == doc->end() || !list->is_array()) continue;
        for (const auto& entry : *list)
            if (entry.is_object())
                if (auto it = entry.find("id"); it != entry.end() && it->is_string()) ids.push_back(it->get<std::string>());
        break;
    }
    // Two passes let an exact match anywhere win over an earlier one in another case. For the list
    // "Model-A", "model-a" and the wanted id "model-a", the answer is Exact, not OtherCase.
    for (const auto& id : ids)
        if (id == wanted) return {ListedModel::Match::Exact, id};
    for (const auto& id : ids)
        if (core::ascii_lower(id) == core::ascii_lower(wanted)) return {ListedModel::Match::OtherCase, id};
    return {};
}

std::string prefix_unlisted_model(const std::optional<std::string>& model_id, std::string_view message) {
    // Without an id the message passes through unchanged, so callers need not test whether the
    // model was unlisted.
    if (!model_id) return std::string(message);
    return fmt::format("接口型号列表里没有「{}」；{}", *model_id, message);
}

std::uint32_t reasoning_output_floor(std::uint32_t base, const std::optional<settings::BoxProfile>& profile) {
    // Only a profile driven as a reasoning model without a level table of
    // its own needs room to think before it answers.
    if (!profile || profile->reasoning != true || !profile->thinking.levels.empty()) return base;
    std::uint64_t floor = 0;
    // An output limit of zero is treated like an absent one and falls through to the context
    // window. A limit of 20000 gives a floor of 10000.
    if (profile->max_output_tokens && *profile->max_output_tokens > 0) {
        floor = *profile->max_output_tokens / 2;
    } else {
        // The smaller of the two windows counts when both are known. A window of 128000 with a
        // recommended 16000 uses 16000; a quarter of that is 4000, which the clamp below lifts to
        // 8192.
        std::optional<std::uint64_t> window = profile->context_window;
        if (profile->recommended_client_window)
            window = window ? std::min(*window, *profile->recommended_client_window) : *profile->recommended_client_window;
        // With no usable window there is nothing to derive a floor from, so the base stands.
        if (!window || *window == 0) return base;
        floor = std::clamp<std::uint64_t>(*window / 4, 8192, 65536);
    }
    // This cap applies to both branches: an output limit of 40000 gives 20000 and ends at 16384.
    // It also means the cast to 32 bits below cannot lose anything.
    floor = std::min<std::uint64_t>(floor, 16384);
    // A small limit cannot shrink the budget: a limit of 1000 gives 500, and a base of 2048
    // remains 2048.
    return std::max<std::uint32_t>(base, static_cast<std::uint32_t>(floor));
}

std::uint32_t probe_max_tokens(std::string_view level, const std::optional<settings::BoxProfile>& profile) {
    // At "off", a reasoning profile with an output limit of 20000 and no level table still gets
    // 10000 rather than 64.
    return reasoning_output_floor(level == "off" ? 64 : 2048, profile);
}

std::string probe_error_text(const AgentLlmError& error) {
    // Tested first, whatever the error's kind, so a refused launch shows its own message and is
    // not reported as the provider's answer.
    if (error.launch_refused) return error.message;
    // A rejection without its details falls through to the general error text, since there is no
    // status or code to show.
    if (error.kind == AgentLlmError::Kind::ProviderRejected && error.rejection) {
        const auto& r = *error.rejection;
        const std::string code =
            r.code == "invalid_api_key" ? r.code : agent_run::sanitize_provider_error_code(r.status, r.code);
        return fmt::format("LLM Provider 拒绝 HTTP {}/{}（{}）", r.status, code, r.retryable ? "可重试" : "不可重试");
    }
    return error.text();
}

std::expected<PiProviderVerification, std::string> run_pi_provider_verification(
    std::optional<settings::Settings> given, const cr::CredentialBroker& broker, std::string_view provider_in,
    std::string_view model_in) {
    // Without given settings the saved ones are loaded. The changes made below affect only this
    // local copy and are not saved here.
    settings::Settings s = given ? std::move(*given) : settings::settings_or_default(settings::load_settings());
    const std::string provider_id(core::trim_unicode_whitespace(provider_in));
    if (provider_id.empty()) return std::unexpected("请先选择 Pi Provider");
    const std::string model_id(core::trim_unicode_whitespace(model_in));
    if (model_id.empty()) return std::unexpected("请先选择 Pi 模型");
    s.pi_provider_id = provider_id;
    s.pi_model_id = model_id;

    ap::PiModelSummary model;
    // A custom model need not be in the catalog, so its descriptor is built from the settings. For
    // other providers an unknown model ends the call here, before any key is used.
    if (provider_id == kCustomProviderId) {
        model = build_runtime_model_descriptor(model_id, s);
    } else {
        auto catalog = fetch_pi_provider_catalog();
        if (!catalog) return std::unexpected(catalog.error().text());
        const ap::PiModelSummary* found = QM_TRY(find_pi_catalog_model(*catalog, provider_id, model_id));
        // Copied, because the catalog it was found in ends with this block while the model is
        // needed further down.
        model = *found;
    }

    PiProviderVerification result;
    result.provider_id = provider_id;
    result.model_id = model_id;
    // The active profile comes from freshly loaded saved settings, even when the caller passed its
    // own. check_pi_auth_binding resolves the credential in the same way.
    const std::string profile = settings::custom_llm_active_id_or_default(settings::settings_or_default(settings::load_settings()));
    auto credential = qm::agent_runtime::resolve_pi_provider_credential(broker, provider_id, profile);
    if (!credential) return std::unexpected(fmt::format("读取 v5 Pi 凭据状态失败：{}", credential.error()));
    // This lookup serves only to fill in the credential type. A missing or still unverified
    // credential leaves the type unset and does not stop the verification.
    if (*credential && usable_now(**credential))
        result.credential_type =
            (*credential)->kind == cr::CredentialKind::api_key ? std::string("api_key") : std::string("oauth");

    std::optional<std::string> unlisted;
    if (auto url = pi_models_list_url(provider_id, s)) {
        auto checked = direct_key_check(broker, s, provider_id, model_id, profile, *url, result);
        // A decision from the list is final in both directions: a success here means that no model
        // request is sent at all.
        if (checked.decided) return *checked.decided;
        if (checked.model_unlisted) unlisted = model_id;
    }

    // A real minimal request through the runtime, at the model's lowest
    // level, with room for a reasoning model to answer after it thought.
    const std::string level = lowest_thinking_level(model);
    // Must be set before the settings are copied into the launch input below, or the probe would
    // not run at the lowest level.
    s.pi_model_thinking_levels[provider_id][model.id] = level;
    const std::string endpoint = s.custom_llm_endpoint.value_or("");
    // Other providers get no profile, so their probe budget stays at the plain 64 or 2048.
    const auto custom_profile = provider_id == kCustomProviderId
                                    ? resolve_custom_llm_profile(s, kCustomProviderId, endpoint)
                                    : std::nullopt;
    PiLaunchInput input;
    input.settings = s;
    input.custom_endpoint = endpoint;
    input.requested_selection = provider_id + "/" + model_id;
    input.broker = broker;
    PiDirectRequest request;
    request.system_prompt = std::string(kProbeSystemPrompt);
    request.user_message = std::string(kProbeUserMessage);
    request.temperature = llm_gateway::effective_temperature(0.0F, custom_profile);
    request.max_tokens = probe_max_tokens(level, custom_profile);
    // The clock starts again here, so the latency of a real request does not include the model
    // list check before it.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_pi_one_shot(input, std::move(request));
    result.latency_ms = detail::elapsed_ms(started);
    // An answer counts only if it has visible text. A request that succeeds but returns blank
    // content is a failure, with a message about the thinking having used up the budget. The note
    // about an unlisted model is added only when the request itself fails.
    if (!outcome) {
        result.ok = false;
        result.message = prefix_unlisted_model(unlisted, probe_error_text(outcome.error()));
    } else if (core::trim_unicode_whitespace(outcome->content).empty()) {
        result.ok = false;
        result.message = "验证请求已返回，但思考过程占满了探测额度，没有可用正文。";
    } else {
        result.ok = true;
        result.message = "真实模型请求已成功返回";
    }
    return result;
}

// ---------------------------------------------------------------- activation

namespace {
core::PoisonableMutex<std::function<void()>>& worker_wake() {
    // Built on first use, so registering a wake-up does not depend on the order in which static
    // objects are set up.
    static core::PoisonableMutex<std::function<void()>> cell;
    return cell;
}
}  // namespace

void set_analysis_worker_wake(std::function<void()> wake) {
    // If the lock cannot be had, the registration is dropped silently and the earlier function, if
    // there was one, stays.
    if (auto g = worker_wake().lock()) **g = std::move(wake);
}

void wake_analysis_worker() {
    std::function<void()> wake;
    // The function is copied under the lock and called after the guard has gone. A wake-up that
    // itself registers or wakes again therefore does not block on this mutex.
    if (auto g = worker_wake().lock()) wake = **g;
    if (wake) wake();
}

std::expected<cr::CredentialMetadata, std::string> check_pi_auth_binding(const cr::CredentialBroker& broker,
                                                                         std::string_view provider_id,
                                                                         std::string_view credential_handle,
                                                                         std::int64_t revision, bool require_valid) {
    const std::string profile =
        settings::custom_llm_active_id_or_default(settings::settings_or_default(settings::load_settings()));
    auto found = qm::agent_runtime::resolve_pi_provider_credential(broker, provider_id, profile);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected("当前 Pi Provider 没有可用的 v5 凭据");
    const auto& m = **found;
    // A handle that does not parse counts as a mismatch. The parsed form is compared, not the
    // caller's raw text.
    const auto handle = core::parse_uuid_canonical(credential_handle);
    const bool state_ok = require_valid ? m.state == cr::CredentialState::valid
                                        : (m.state == cr::CredentialState::unverified ||
                                           m.state == cr::CredentialState::valid);
    // Handle, revision and state must all match, and the message does not say which one differed.
    // A credential replaced or revised since the sign-in is refused even if it is itself usable.
    if (!handle || m.handle.text() != *handle || m.revision != revision || !state_ok)
        return std::unexpected("Ru Zezaduv 当前凭据与本次认证回传的 v5 binding 不一致");
    return m;
}

std::expected<Json, std::string> verify_and_activate_v5_pi(const cr::CredentialBroker& broker,
                                                           const db::V5Database& database,
                                                           const VerifyAndActivateInput& input) {
    const std::string provider_id(core::trim_unicode_whitespace(input.provider_id));
    const std::string model_id(core::trim_unicode_whitespace(input.model_id));
    if (provider_id.empty() || model_id.empty()) return std::unexpected("Pi Provider 与模型不能为空");
    const cr::CredentialHandle handle = QM_TRY(cr::parse_credential_handle(input.credential_handle));
    // One snapshot serves the whole verification. The settings are loaded again later only to
    // detect a change.
    const settings::Settings s = settings::settings_or_default(settings::load_settings());

    // The activation is kept under the id its readers resolve from the
    // credential: a saved profile's own id for the user's own provider.
    std::string activation_provider = provider_id;
    if (provider_id == kCustomProviderId) {
        auto metadata = broker.get_credential_metadata(handle);
        if (!metadata) return std::unexpected(cr::credential_error_user_message(std::move(metadata.error())));
        if (!*metadata)
            return std::unexpected(cr::credential_error_user_message(cr::CredentialError::not_found(handle.text())));
        // Points into the metadata above, which must outlive its use in this block. The "pi."
        // prefix is cut off before the rest is tested as a custom provider reference.
        std::string_view owner = (*metadata)->provider_or_connector_id;
        if (!owner.starts_with("pi.") || !settings::is_custom_provider_ref(owner.substr(3)))
            return std::unexpected("该凭据不属于自建模型通道");
        auto active = cr::resolve_custom_model_credential(broker, settings::custom_llm_active_id_or_default(s));
        if (!active) return std::unexpected(fmt::format("读取自建通道凭据失败：{}", active.error()));
        // The key must belong to the access profile now selected; otherwise the probe would test
        // one profile's endpoint while the activation named another profile's key.
        if (!*active || (*active)->handle != handle)
            return std::unexpected("这把钥匙不属于当前选中的接入方式，请先在设置里切换到对应方式再验证");
        activation_provider = settings::resolve_custom_provider_id(provider_id, owner);
    }
    // The endpoint signed here is the one the direct calls of the gateway
    // check the activation against before they hand the key out.
    auto signature = [](const settings::Settings& now, std::string_view provider) {
        return llm_gateway::custom_llm_config_signature(provider, now);
    };
    // Checked before any network traffic, with an unverified credential accepted because proving
    // it is the purpose of this call.
    QM_TRY(check_pi_auth_binding(broker, provider_id, handle.text(), input.credential_revision, false));
    const auto before = signature(s, provider_id);

    auto verification = run_pi_provider_verification(s, broker, provider_id, model_id);
    // Error texts can carry parts of a provider's reply or of the request, so they are redacted
    // before they reach the caller.
    if (!verification) return std::unexpected(base::redact_secrets_and_personal_info(verification.error()));
    if (!verification->ok)
        return std::unexpected(
            fmt::format("Pi 真实最小验证失败：{}", base::redact_secrets_and_personal_info(verification->message)));

    // Repeated because the request takes time, and the credential may have been replaced
    // meanwhile. Without it, a proof obtained with one key could mark another.
    QM_TRY(check_pi_auth_binding(broker, provider_id, handle.text(), input.credential_revision, false));
    // From here on the revision returned by the marking is the one that counts, in the binding
    // check, the activation and the reply. The audit record keeps the old and the new one.
    auto marked = broker.mark_credential_valid(handle, input.credential_revision);
    if (!marked) return std::unexpected(cr::credential_error_user_message(std::move(marked.error())));
    QM_TRY(check_pi_auth_binding(broker, provider_id, handle.text(), marked->revision, true));
    record_pi_credential_audit({PiCredentialAuditAction::mark_valid, provider_id, handle.text(),
                                input.credential_revision, marked->revision, "valid", ""});

    const std::string data_space = QM_TRY(cr::resolve_capability_activation_data_space(database));
    const auto receipt = cr::CapabilityVerificationReceipt::fresh(cr::CapabilityKind::pi);
    const auto after = signature(settings::settings_or_default(settings::load_settings()), provider_id);
    // The proof holds only for the configuration it was made with, so a changed signature stops
    // the activation. The credential has been marked valid by then and stays so.
    if (before != after) return std::unexpected("AI Provider 配置在验证期间发生变化，请重新验证");

    cr::VerifiedActivationInput verified;
    verified.data_space_id = data_space;
    verified.capability = cr::CapabilityKind::pi;
    // May differ from provider_id for a custom provider. The binding checks and the audit record
    // keep using provider_id.
    verified.provider_id = activation_provider;
    verified.model_id = model_id;
    verified.endpoint_descriptor = after;
    verified.credential = cr::CredentialBinding{handle, marked->revision};
    verified.receipt = receipt;
    auto activation = cr::record_verified_activation(database, broker, verified);
    if (!activation) return std::unexpected(cr::capability_activation_error_text(activation.error()));

    std::string message = verification->message;
    if (provider_id == kCustomProviderId && settings::effective_cloud_llm_backend(s) == "custom") {
        // What the endpoint supports is learnt here, once the key is known
        // to work; the probe never fails the activation.
        const std::string profile_id = settings::custom_llm_active_id_or_default(s);
        detail::WipedString key;
        // A failed lease is only logged, and the capability probe then runs with an empty key.
        if (auto leased = cr::lease_provider_secret(broker, handle, marked->revision); leased) {
            key.value = std::move(*leased);
        } else {
            base::append_diagnostic_log_line(fmt::format("[compat-capability-probe] lease_failed error_type={}",
                                                         base::classify_error_class(leased.error())));
        }
        const auto probe =
            probe_custom_llm_capabilities(s.custom_llm_endpoint.value_or(""), key.value, model_id, profile_id);
        // Failing to save the probe's findings is logged and does not undo the activation, which
        // is already recorded.
        if (auto persisted = persist_custom_probe_result(probe); !persisted)
            base::append_diagnostic_log_line(fmt::format("[compat-capability-probe] persist_failed error_type={}",
                                                         base::classify_error_class(persisted.error())));
        // A warning about tool support is appended to the success message; ok stays true.
        if (auto notice = tool_capability_warning(probe.reached, probe.supports_tools, model_id))
            message = fmt::format("{}。{}", message, *notice);
    }
    // Called after the activation is recorded, so a worker that looks at once can find it.
    wake_analysis_worker();

    // Carries the revision from after the marking, which the caller must use in later calls, since
    // a binding check compares revisions exactly.
    Json credential{{"handle", handle.text()},
                    {"revision", marked->revision},
                    {"state", "valid"},
                    {"kind", verification->credential_type ? Json(*verification->credential_type) : Json(nullptr)}};
    Json view = cr::capability_activation_view(*activation);
    return Json{{"ok", true},
                {"message", message},
                {"latencyMs", verification->latency_ms},
                {"credential", std::move(credential)},
                {"activation", std::move(view)}};
}

}  // namespace qm::agent_runtime

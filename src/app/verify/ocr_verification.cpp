/*
 * Tests an OCR key by asking the engine for a task that does not exist: a service that answers "no
 * such task" has let the key through, and any other answer is turned into a Chinese refusal. The
 * command picks the probe by provider id, then stores the key, then records the activation. Each
 * step returns early on failure, so a key that fails its probe is neither stored nor activated.
 * The activation comes last because it is bound to the handle and revision that the save returns.
 */
#include "app/verify/ocr_verification.h"

#include <span>

#include "foundation/base/redaction.h"
#include "foundation/core/hash.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_metadata_json.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/db/database.h"
#include "foundation/settings/v5_settings.h"

namespace qm::verify {

using credentials::capability_activation_error_text;
using credentials::capability_activation_view;
using credentials::CapabilityKind;
using credentials::CapabilityVerificationReceipt;
using credentials::CommandSaveRequest;
using credentials::CredentialBinding;
using credentials::CredentialBroker;
using credentials::CredentialKind;
using credentials::CredentialOwnerScope;
using credentials::record_verified_activation;
using credentials::resolve_capability_activation_data_space;
using credentials::SecretBytes;
using credentials::VerifiedActivationInput;
using credentials::wipe_secret_string;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// ---------------------------------------------------------------- the probes

std::optional<std::string> json_error_code(const core::Json& value) {
    // The names are tried in order, and a value of another type passes the search on:
    // {"code":null,"errCode":-60012} gives "-60012". The unsigned test must come first, because
    // is_number_integer() is also true for unsigned numbers; one above INT64_MAX is skipped like a
    // wrong type.
    if (!value.is_object()) return std::nullopt;
    for (const char* name : {"code", "errCode", "errorCode", "error_code"}) {
        auto it = value.find(name);
        if (it == value.end()) continue;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number_unsigned()) {
            if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return it->dump();
            continue;
        }
        if (it->is_number_integer()) return it->dump();
    }
    return std::nullopt;
}

// A body that is not JSON, such as an HTML error page, parses to a discarded value instead of
// throwing; that is no object, so the result is none.
std::optional<std::string> probe_error_code(std::string_view body) {
    return json_error_code(core::Json::parse(body, nullptr, /*allow_exceptions=*/false));
}

// Only the first three characters count, and their case matters. This filters out obvious mix-ups
// before a request is spent; the probe itself decides whether the token works.
bool looks_like_mineru_token(std::string_view token) {
    return token.size() >= 3 && (token.starts_with("eyJ") || token.starts_with("sk-"));
}

// The code in the body decides under any status outside 500 to 599. Codes are compared as text, so
// the number -60012 and the string "-60012" both match.
bool mineru_probe_says_task_missing(int status, std::string_view body) {
    if (status >= 500 && status <= 599) return false;
    return probe_error_code(body) == std::optional<std::string>("-60012");
}

// Status and code must both match; a bare 404, as a wrong base address may give, proves nothing
// about the key.
bool paddleocr_probe_says_job_missing(int status, std::string_view body) {
    return status == 404 && probe_error_code(body) == std::optional<std::string>("11001");
}

namespace {

struct ProbeAnswer {
    int status = 0;
    std::string body;
};

// The error type is the probes' own result, so a caller can return it as it stands. Only a failed
// client or a failed transfer ends there; a 401 or 500 is an answer for the caller to judge.
std::expected<ProbeAnswer, OcrProbeOutcome> probe_get(std::string url, std::string_view key,
                                                      const OcrProbeOptions& options) {
    // Built for this probe alone, with its own time limit; an accepted key
    // is never proved by a redirect to another host.
    core::HttpClientBuilder builder;
    builder.timeout(options.timeout).redirect(core::RedirectPolicy::same_origin());
    auto client = builder.build();
    if (!client) return std::unexpected(OcrProbeOutcome{false, "HTTP 客户端创建失败: " + client.error().text()});
    std::string auth = "Bearer " + std::string(key);
    core::HttpRequest request = core::HttpRequest::get(std::move(url));
    request.header("Authorization", auth);
    wipe_secret_string(auth);
    auto response = client->send(request, core::CancelToken::never());
    // The request holds its own copy of the header. It is wiped before the response is checked, so
    // the early return for a network error does not skip it.
    for (auto& [name, value] : request.headers) wipe_secret_string(value);
    if (!response) return std::unexpected(OcrProbeOutcome{false, "网络错误: " + response.error().text()});
    return ProbeAnswer{response->status, std::move(response->body)};
}

std::string base_without_slash(std::string_view base) {
    std::string b(core::trim_unicode_whitespace(base));
    while (b.ends_with('/')) b.pop_back();
    return b;
}

}  // namespace

OcrProbeOutcome probe_paddle_ocr(std::string_view raw_key, const OcrProbeOptions& options) {
    const std::string_view key = core::trim_unicode_whitespace(raw_key);
    if (key.empty()) return {false, "访问令牌为空"};
    auto answer = probe_get(base_without_slash(options.base_url) + "/api/v2/ocr/jobs/00000", key, options);
    if (!answer) return answer.error();
    const int status = answer->status;
    if (status == 401 || status == 403) return {false, "访问令牌无效或已过期,请到 AI Studio 重新获取"};
    if (status >= 500 && status <= 599) {
        return {false, "PaddleOCR 服务暂时异常(HTTP " + std::to_string(status) + "),请稍后重试"};
    }
    // This is the only way to pass. Even a 200 falls through to the last refusal, since it does
    // not show how the key was judged.
    if (paddleocr_probe_says_job_missing(status, answer->body)) return {true, ""};
    return {false, "PaddleOCR 返回了无法确认鉴权状态的响应(HTTP " + std::to_string(status) + ")"};
}

OcrProbeOutcome probe_mineru(std::string_view raw_key, const OcrProbeOptions& options) {
    const std::string_view key = core::trim_unicode_whitespace(raw_key);
    if (key.empty()) return {false, "Token 为空"};
    if (!looks_like_mineru_token(key)) {
        return {false, "格式不像 MinerU token（应以 eyJ 或 sk- 开头）"};
    }
    auto answer = probe_get(
        base_without_slash(options.base_url) + "/api/v4/extract/task/00000000-0000-0000-0000-000000000000", key,
        options);
    if (!answer) return answer.error();
    const int status = answer->status;
    const std::optional<std::string> code = probe_error_code(answer->body);
    constexpr std::string_view kRefused = "Token 无效或已过期,请到 MinerU 控制台重新获取";
    if (status == 401 || status == 403) return {false, std::string(kRefused)};
    // These codes mean a refused token under any status, so they are tested before the 5xx range;
    // otherwise a 500 with "A0202" would ask the user to retry. An absent code equals neither.
    if (code == "A0202" || code == "A0211") return {false, std::string(kRefused)};
    if (status >= 500 && status <= 599) {
        return {false, "MinerU 服务暂时异常(HTTP " + std::to_string(status) + "),请稍后重试"};
    }
    if (mineru_probe_says_task_missing(status, answer->body)) return {true, ""};
    return {false, "MinerU 返回了无法确认鉴权状态的响应(HTTP " + std::to_string(status) + ")"};
}

// ---------------------------------------------------------------- the command

OcrServiceBases ocr_service_bases_from_settings() {
    // Starts from the built-in addresses, which therefore stay in force when the settings cannot
    // be loaded.
    OcrServiceBases bases;
    auto typed = settings::load_typed_v5_settings();
    if (typed) {
        bases.paddle_ocr = settings::endpoint_or(typed->settings, &settings::V5ServiceEndpoints::paddleocr_base_url,
                                                 kPaddleOcrBuiltinBase);
        bases.mineru =
            settings::endpoint_or(typed->settings, &settings::V5ServiceEndpoints::mineru_base_url, kMineruBuiltinBase);
    }
    return bases;
}

std::expected<nlohmann::ordered_json, std::string> verify_and_activate_ocr(const CredentialBroker& broker,
                                                                           const db::V5Database& db,
                                                                           OcrActivationRequest request,
                                                                           const OcrServiceBases& bases,
                                                                           const core::Clock& clock) {
    // The destructor runs on every way out, including the early returns inside QM_TRY. The views
    // of the key taken below stay readable until then.
    struct WipeInput {
        std::string& s;
        ~WipeInput() { wipe_secret_string(s); }
    } wipe_input{request.secret_input};

    // A handle without its revision, or the reverse, is refused before any request goes out.
    if (request.credential_handle.has_value() != request.credential_revision.has_value()) {
        return refuse("OCR 凭据 handle/revision 必须同时提供");
    }
    const std::string provider_id(core::trim_unicode_whitespace(request.provider_id));
    // The steady clock keeps the latency right when the wall clock is changed; the span covers the
    // probe alone, not the save.
    const auto started = clock.steady_now();
    OcrProbeOutcome outcome;
    if (provider_id == kPaddleOcrProviderId) {
        outcome = probe_paddle_ocr(request.secret_input, {bases.paddle_ocr, bases.timeout});
    } else if (provider_id == kMineruProviderId) {
        outcome = probe_mineru(request.secret_input, {bases.mineru, bases.timeout});
    } else {
        return refuse("当前 OCR Provider 没有已接线的真实验证器");
    }
    const auto latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
    if (!outcome.ok) {
        // The message may include error text from the HTTP client, so it is redacted with the
        // typed key before it is returned.
        return refuse("OCR 真实最小验证失败：" +
                      base::redact_and_sanitize_error_text(outcome.message, request.secret_input));
    }

    // The key is stored as the probe used it: trimmed.
    const std::string_view key = core::trim_unicode_whitespace(request.secret_input);
    CommandSaveRequest save;
    save.expected_revision = request.credential_revision;
    save.owner_scope = CredentialOwnerScope::global();
    save.provider_id = provider_id;
    save.secret = SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    save.handle = request.credential_handle;
    // Justified only by the probe that passed above; this must not move ahead of the check of
    // outcome.ok.
    save.mark_valid = true;
    save.kind = CredentialKind::api_key;
    auto saved = QM_TRY(broker.save_credential_from_command(std::move(save)));

    const std::string data_space = QM_TRY(resolve_capability_activation_data_space(db));
    VerifiedActivationInput verified;
    verified.data_space_id = data_space;
    verified.capability = CapabilityKind::ocr;
    verified.provider_id = provider_id;
    // Binds to what the save returned, not to the request, whose handle may be none and whose
    // revision is only the expected one.
    verified.credential = CredentialBinding{saved.handle, saved.revision};
    verified.receipt = CapabilityVerificationReceipt::fresh(CapabilityKind::ocr, clock);
    auto activation = record_verified_activation(db, broker, verified, clock);
    if (!activation) return refuse(capability_activation_error_text(activation.error()));

    core::Json out = core::Json::object();
    out["ok"] = true;
    out["message"] = "真实最小验证通过";
    out["latencyMs"] = latency_ms;
    out["credential"] = core::Json{{"handle", saved.handle.text()},
                                   {"revision", saved.revision},
                                   {"state", "valid"},
                                   {"kind", "api_key"}};
    out["activation"] = capability_activation_view(*activation);
    return out;
}

}  // namespace qm::verify

/*
 * Checks an OCR key against its service and records success as a capability activation row bound
 * to the stored credential. The command picks a probe by provider id; the probe trims the key,
 * asks for a fixed job or task id and reads acceptance from the error code in the answer. Only
 * after a pass is the key saved through the broker, its handle and revision checked again, and the
 * row upserted. The fingerprint functions let a later reader tell whether a stored row still fits
 * a given configuration.
 */
#include "credentials/ocr_verification.h"

#include <span>

#include "base/redaction.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/utf8.h"
#include "credentials/credential_metadata_json.h"
#include "db/database.h"
#include "settings/v5_settings.h"

namespace qm::credentials {

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Keeps the database text as detail; capability_activation_error_text later replaces it with a
// fixed sentence.
CapabilityActivationError db_failure(const db::DbError& e) {
    return {CapabilityActivationError::Kind::Database, e.text()};
}

}  // namespace

// ---------------------------------------------------------------- capability activation rows

std::string capability_activation_error_text(const CapabilityActivationError& error) {
    // The first three kinds give fixed text and drop the detail, so database and metadata wording
    // does not reach the user. Other is the kind whose detail is shown after redaction.
    switch (error.kind) {
        case CapabilityActivationError::Kind::Corrupt: return "能力激活数据损坏";
        case CapabilityActivationError::Kind::Database: return "能力激活数据库失败";
        case CapabilityActivationError::Kind::CredentialMetadata: return "凭据元数据读取失败";
        case CapabilityActivationError::Kind::Message: return error.detail;
        case CapabilityActivationError::Kind::Other: break;
    }
    return base::redact_secrets_and_personal_info(error.detail);
}

// Hashes newline-separated fields whose order is part of the stored format: changing it would stop
// existing rows from matching. An absent part leaves an empty line, so the later parts keep their
// position. For capability "ocr", provider "p", no model, no endpoint and binding ("h", 3) the
// hashed lines are: quillmark-capability-v1, ocr, p, an empty line, h, 3.
std::string capability_config_fingerprint(std::string_view capability, std::string_view provider_id,
                                          const std::optional<std::string>& model_id,
                                          const std::optional<std::string>& endpoint,
                                          const std::optional<std::pair<std::string, int64_t>>& binding) {
    std::string text = endpoint ? "quillmark-capability-v3" : "quillmark-capability-v1";
    text += "\n" + std::string(capability) + "\n" + std::string(provider_id) + "\n";
    // With an endpoint the model is left out of the hash, so changing only the model keeps the
    // fingerprint. The differing first line keeps an endpoint from hashing like a model of the
    // same text.
    text += endpoint ? *endpoint : model_id.value_or("");
    text += "\n" + (binding ? binding->first : std::string());
    text += "\n" + (binding ? std::to_string(binding->second) : std::string());
    return core::sha256_hex(text);
}

// Compares the identity first, then the credential binding, and the fingerprint only when the
// caller passes an endpoint descriptor. The model is not compared in its own right.
bool capability_config_matches(const CapabilityActivation& stored, std::string_view capability,
                               std::string_view provider_id,
                               const std::optional<std::pair<std::string, int64_t>>& binding,
                               const std::optional<std::string>& endpoint_descriptor) {
    if (stored.capability_id != capability || stored.provider_id != provider_id) return false;
    // A row with only a handle or only a revision counts as unbound, so it matches a caller
    // without a binding and no other.
    const bool stored_bound = stored.credential_handle.has_value() && stored.credential_revision.has_value();
    if (stored_bound != binding.has_value()) return false;
    if (binding && (*stored.credential_handle != binding->first || *stored.credential_revision != binding->second))
        return false;
    if (!endpoint_descriptor) return true;
    if (stored.config_fingerprint ==
        capability_config_fingerprint(capability, provider_id, stored.model_id, endpoint_descriptor, binding))
        return true;
    // Rows written before the model left the endpoint fingerprint.
    std::string legacy = "quillmark-capability-v2\n" + std::string(capability) + "\n" + std::string(provider_id) + "\n";
    // This layout has the model and the endpoint on separate lines. The model comes from the
    // stored row itself, so the comparison tests the endpoint and binding, not a model chosen
    // since.
    legacy += stored.model_id.value_or("") + "\n" + *endpoint_descriptor;
    legacy += "\n" + (binding ? binding->first : std::string());
    legacy += "\n" + (binding ? std::to_string(binding->second) : std::string());
    return stored.config_fingerprint == core::sha256_hex(legacy);
}

// Returns the id only when exactly one data space exists. Failures to acquire, prepare and step
// share one text.
std::expected<std::string, std::string> resolve_capability_activation_data_space(const db::V5Database& db) {
    auto conn = db.acquire();
    if (!conn) return refuse("读取 v5 data_space 失败");
    auto st = (*conn)->prepare("SELECT id FROM data_spaces ORDER BY created_at, id");
    if (!st) return refuse("读取 v5 data_space 失败");
    std::vector<std::string> ids;
    while (true) {
        auto row = st->step();
        if (!row) return refuse("读取 v5 data_space 失败");
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    if (ids.empty()) return refuse("v5 data_space 尚未初始化");
    // With two or more rows nothing here says which one the activation belongs to, so no choice is
    // made by age or id.
    if (ids.size() > 1) return refuse("v5 data_space 不唯一，拒绝写入能力激活状态");
    return ids.front();
}

// Three results are possible: an error, an empty optional when no row has this key, or a checked
// activation. Callers must test both layers before reading the value.
std::expected<std::optional<CapabilityActivation>, CapabilityActivationError> load_capability_activation(
    const db::V5Database& db, std::string_view data_space_id, std::string_view capability_id,
    std::string_view provider_id) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto st = (*conn)->prepare(
        "SELECT model_id, config_fingerprint, credential_handle, credential_revision, status, verification_method, "
        "verification_receipt_id, verified_at FROM capability_activation_state "
        "WHERE data_space_id = ? AND capability_id = ? AND provider_id = ?");
    if (!st) return std::unexpected(db_failure(st.error()));
    // Parameters count from 1, while the result columns below count from 0 in the order of the
    // SELECT list. Reordering that list means renumbering the column reads.
    if (auto b = st->bind_text(1, data_space_id); !b) return std::unexpected(db_failure(b.error()));
    if (auto b = st->bind_text(2, capability_id); !b) return std::unexpected(db_failure(b.error()));
    if (auto b = st->bind_text(3, provider_id); !b) return std::unexpected(db_failure(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::optional<CapabilityActivation>{};
    CapabilityActivation a;
    a.data_space_id = std::string(data_space_id);
    a.capability_id = std::string(capability_id);
    a.provider_id = std::string(provider_id);
    a.model_id = st->column_optional_text(0);
    a.config_fingerprint = st->column_text(1);
    a.credential_handle = st->column_optional_text(2);
    a.credential_revision = st->column_optional_int64(3);
    a.status = st->column_text(4);
    a.verification_method = st->column_text(5);
    a.verification_receipt_id = st->column_text(6);
    a.verified_at = st->column_text(7);
    // A new status must be added here as well, or rows that carry it will load as Corrupt.
    constexpr std::string_view kStatuses[] = {"needs_verification", "verified", "verification_failed",
                                              "reconnect_required"};
    if (std::find(std::begin(kStatuses), std::end(kStatuses), a.status) == std::end(kStatuses) ||
        (a.credential_handle && !CredentialHandle::parse(*a.credential_handle))) {
        return std::unexpected(CapabilityActivationError{CapabilityActivationError::Kind::Corrupt, a.status});
    }
    return a;
}

// Inserts or replaces the one row for this data space, capability and provider. On a conflict
// created_at is missing from the update list, so the first save time stays while updated_at moves
// on.
std::expected<void, CapabilityActivationError> save_capability_activation(const db::V5Database& db,
                                                                          const CapabilityActivation& a,
                                                                          const core::Clock& clock) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    const std::string now = core::now_rfc3339(clock);
    auto done = (*conn)->execute(
        "INSERT INTO capability_activation_state (data_space_id, capability_id, provider_id, model_id, "
        "config_fingerprint, credential_handle, credential_revision, status, verification_method, "
        "verification_receipt_id, verified_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (data_space_id, capability_id, provider_id) DO UPDATE SET model_id = excluded.model_id, "
        "config_fingerprint = excluded.config_fingerprint, credential_handle = excluded.credential_handle, "
        "credential_revision = excluded.credential_revision, status = excluded.status, "
        "verification_method = excluded.verification_method, "
        "verification_receipt_id = excluded.verification_receipt_id, verified_at = excluded.verified_at, "
        "updated_at = excluded.updated_at",
        a.data_space_id, a.capability_id, a.provider_id, a.model_id, a.config_fingerprint, a.credential_handle,
        a.credential_revision, a.status, a.verification_method, a.verification_receipt_id, a.verified_at, now, now);
    if (!done) return std::unexpected(db_failure(done.error()));
    return {};
}

// Shapes an activation for JSON output; absent values appear as null, so the keys are the same for
// each row.
nlohmann::ordered_json capability_activation_view(const CapabilityActivation& a) {
    core::Json out = core::Json::object();
    out["capability"] = a.capability_id;
    // Custom providers carry a suffix after the dot that is cut off here: "quillmark-custom.abc"
    // becomes "quillmark-custom". The full id stays in the row, where it is part of the key.
    out["providerId"] = a.provider_id.starts_with("quillmark-custom.") ? std::string("quillmark-custom") : a.provider_id;
    out["modelId"] = a.model_id ? core::Json(*a.model_id) : core::Json(nullptr);
    out["configFingerprint"] = a.config_fingerprint;
    if (a.credential_handle && a.credential_revision) {
        out["credential"] = core::Json{{"handle", *a.credential_handle},
                                       {"revision", *a.credential_revision},
                                       {"state", "valid"},
                                       {"kind", nullptr}};
    } else {
        out["credential"] = nullptr;
    }
    out["status"] = a.status;
    out["method"] = a.verification_method;
    out["verificationReceiptId"] = a.verification_receipt_id;
    out["verifiedAt"] = a.verified_at;
    return out;
}

// ---------------------------------------------------------------- the probes

std::optional<std::string> probe_error_code(std::string_view body) {
    // A body that is not JSON parses to a discarded value instead of throwing. It then fails the
    // object test, so an HTML error page yields no code.
    core::Json value = core::Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    // The first listed name holding a string or an integer wins, whatever the order in the body. A
    // null or nested value is passed over: {"code": null, "errCode": 7} gives "7".
    for (const char* name : {"code", "errCode", "errorCode", "error_code"}) {
        auto it = value.find(name);
        if (it == value.end()) continue;
        if (it->is_string()) return it->get<std::string>();
        // Integers become their decimal text, so 11001 and "11001" compare equal in the probes.
        if (it->is_number_integer()) return it->dump();
    }
    return std::nullopt;
}

namespace {

struct ProbeAnswer {
    int status = 0;
    std::string body;
};

// The error side is already a finished OcrProbeOutcome, which lets both probes return it
// unchanged. HTTP error statuses come back as an answer, because the probes draw their verdict
// from them.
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
    // The request holds its own copy of the header by now, so this local one can be wiped before
    // the network call.
    wipe_secret_string(auth);
    auto response = client->send(request, core::CancelToken::never());
    // Must follow send, which still needs the header, and precede the response check, so that a
    // failed request is wiped as well.
    for (auto& [name, value] : request.headers) wipe_secret_string(value);
    if (!response) return std::unexpected(OcrProbeOutcome{false, "网络错误: " + response.error().text()});
    return ProbeAnswer{response->status, std::move(response->body)};
}

// Prepares a configured base for appending a path that starts with a slash: "base//" becomes
// "base", which avoids a doubled slash in the URL.
std::string base_without_slash(std::string_view base) {
    std::string b(core::trim_unicode_whitespace(base));
    while (b.ends_with('/')) b.pop_back();
    return b;
}

}  // namespace

// Success here is a particular error answer, so even a 200 is reported as unconfirmed. An empty
// key is refused before any request is made.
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
    // Status and code must both fit. A bare 404, such as one from a wrong base address, has no
    // code and falls through to the unconfirmed message.
    if (status == 404 && probe_error_code(answer->body) == std::optional<std::string>("11001")) return {true, ""};
    return {false, "PaddleOCR 返回了无法确认鉴权状态的响应(HTTP " + std::to_string(status) + ")"};
}

OcrProbeOutcome probe_mineru(std::string_view raw_key, const OcrProbeOptions& options) {
    const std::string_view key = core::trim_unicode_whitespace(raw_key);
    if (key.empty()) return {false, "Token 为空"};
    // A local check on the trimmed key: one with another prefix is refused without being sent.
    if (!key.starts_with("eyJ") && !key.starts_with("sk-")) {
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
    // Tested before the 5xx range, so a 500 whose body carries A0202 is reported as a refused
    // token and not as a service outage.
    if (code == "A0202" || code == "A0211") return {false, std::string(kRefused)};
    if (status >= 500 && status <= 599) {
        return {false, "MinerU 服务暂时异常(HTTP " + std::to_string(status) + "),请稍后重试"};
    }
    // Unlike the PaddleOCR probe, this does not look at the status: a 200 with {"code": -60012}
    // passes, since the integer is turned into "-60012" first.
    if (code == "-60012") return {true, ""};
    return {false, "MinerU 返回了无法确认鉴权状态的响应(HTTP " + std::to_string(status) + ")"};
}

// ---------------------------------------------------------------- the command

OcrServiceBases ocr_service_bases_from_settings() {
    // Failing to load the settings is not an error; the bases then keep their default values. The
    // timeout keeps its default in either case.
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

// The order matters: the probe runs before the broker save, so a key the service does not confirm
// is not stored, and the activation is written last, once the saved revision is known.
std::expected<nlohmann::ordered_json, std::string> verify_and_activate_ocr(const CredentialBroker& broker,
                                                                           const db::V5Database& db,
                                                                           OcrActivationRequest request,
                                                                           const OcrServiceBases& bases,
                                                                           const core::Clock& clock) {
    // Wipes the request's secret on every way out, early returns included. It holds a reference,
    // so request.secret_input must stay the live copy, and the views taken from it below must not
    // outlive this function.
    struct WipeInput {
        std::string& s;
        ~WipeInput() { wipe_secret_string(s); }
    } wipe_input{request.secret_input};

    // Either both are given or neither. A lone handle would reach the broker without the revision
    // it is expected to have.
    if (request.credential_handle.has_value() != request.credential_revision.has_value()) {
        return refuse("OCR 凭据 handle/revision 必须同时提供");
    }
    const std::string provider_id(core::trim_unicode_whitespace(request.provider_id));
    // The steady clock is unaffected by changes to the system time. The span ends right after the
    // probe, so latencyMs leaves out the broker and database work.
    const auto started = clock.steady_now();
    OcrProbeOutcome outcome;
    if (provider_id == kPaddleOcrProviderId) {
        outcome = probe_paddle_ocr(request.secret_input, {bases.paddle_ocr, bases.timeout});
    } else if (provider_id == kMineruProviderId) {
        outcome = probe_mineru(request.secret_input, {bases.mineru, bases.timeout});
    } else {
        // A provider without a probe stops here, so it cannot get a "verified" row from this
        // function.
        return refuse("当前 OCR Provider 没有已接线的真实验证器");
    }
    const auto latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
    if (!outcome.ok) {
        // The message may quote network error text, so the secret is passed along for the
        // redaction to work with.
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
    save.mark_valid = true;
    save.kind = CredentialKind::api_key;
    auto saved = QM_TRY(broker.save_credential_from_command(std::move(save)));

    const std::string data_space = QM_TRY(resolve_capability_activation_data_space(db));
    const std::string receipt = "ocr-minimal-" + core::new_uuid_v4();
    const std::string verified_at = core::now_rfc3339(clock);

    // The revision may have been replaced since the save, so it is checked again just before it is
    // recorded. A failed check and a negative answer are separate cases with their own texts.
    auto canonical = broker.check_credential_still_canonical(saved.handle, saved.revision, provider_id, true);
    if (!canonical) {
        return refuse(capability_activation_error_text(
            {CapabilityActivationError::Kind::CredentialMetadata, canonical.error().text()}));
    }
    if (!*canonical) {
        return refuse(capability_activation_error_text(
            CapabilityActivationError::message("credential binding is not the current valid broker revision")));
    }
    CapabilityActivation activation;
    activation.data_space_id = data_space;
    activation.capability_id = "ocr";
    activation.provider_id = provider_id;
    // No model and no endpoint go in, so this is the v1 form. Such a row matches in
    // capability_config_matches when no endpoint descriptor is passed, as the v2 and v3 texts hash
    // differently.
    activation.config_fingerprint = capability_config_fingerprint(
        "ocr", provider_id, std::nullopt, std::nullopt, std::make_pair(saved.handle.text(), saved.revision));
    // Handle and revision are set together; capability_config_matches and the JSON view treat a
    // row with only one of them as having no credential.
    activation.credential_handle = saved.handle.text();
    activation.credential_revision = saved.revision;
    activation.status = "verified";
    activation.verification_method = "real_minimal";
    activation.verification_receipt_id = receipt;
    activation.verified_at = verified_at;
    if (auto written = save_capability_activation(db, activation, clock); !written) {
        return refuse(capability_activation_error_text(written.error()));
    }

    core::Json out = core::Json::object();
    out["ok"] = true;
    out["message"] = "真实最小验证通过";
    out["latencyMs"] = latency_ms;
    out["credential"] = core::Json{{"handle", saved.handle.text()},
                                   {"revision", saved.revision},
                                   {"state", "valid"},
                                   {"kind", "api_key"}};
    // Built from the activation just written, without reading the row back.
    out["activation"] = capability_activation_view(activation);
    return out;
}

}  // namespace qm::credentials

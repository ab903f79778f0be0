/*
 * Checks a connector's API key against its own service and stores it only after the service has
 * accepted it. A typed key is first trimmed and stripped of a \"Bearer \" prefix, then sent to the
 * check chosen by connector id, then saved through the broker or into a key slot. Cloudflare needs
 * an extra step, since its token has to be paired with an account id that is either typed in or
 * discovered. Plain copies of the key are wiped on the way out, and error texts from checks and
 * saves pass through redaction with the key at hand.
 */
#include "app/verify/connector_keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "tools/company_data/key_verification.h"
#include "tools/company_data/enterprise_routing.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_commands.h"
#include "foundation/credentials/credential_error.h"
#include "foundation/credentials/credential_metadata_json.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/credential_slots_json.h"
#include "foundation/credentials/secret_lease.h"
#include "models/mcp_client/mcp_client.h"
#include "foundation/settings/v5_settings.h"

namespace qm::verify {

using core::Json;

namespace {

// libcurl's CURLE_FILESIZE_EXCEEDED. It separates a reply over the size cap, which means the
// service did answer, from a real connection failure.
constexpr int kCurlFileSizeExceeded = 63;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string strip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// ---------------------------------------------------------------- 企查查

std::expected<Json, std::string> verify_qcc(const ConnectorKeyServices& services, const std::string& key) {
    return company_data::verify_qcc_key(strip_slashes(services.qcc_mcp_base_url), key, services.qcc_timeout);
}

// ---------------------------------------------------------------- 元典

std::expected<Json, std::string> verify_yuandian(const ConnectorKeyServices& services, const std::string& key) {
    mcp_client::KeyRecoveryOptions options;
    options.endpoint_url = services.yuandian_mcp_endpoint;
    auto balance = mcp_client::probe_yuandian_key(key, options);
    if (!balance) return std::unexpected(balance.error());
    // The second balance is optional and is reported as 0 when absent, so a count_balance of 0 can
    // mean either none left or none given.
    return Json{{"provider", "yuandian"},
                {"ok", true},
                {"point_balance", balance->first},
                {"count_balance", balance->second.value_or(0)}};
}

// ---------------------------------------------------------------- Cloudflare

CloudflareDiscovery discover_cloudflare_account(const ConnectorKeyServices& services, const std::string& key) {
    using E = CloudflareDiscoveryError;
    // With redirects off, the bearer token goes to the configured host alone, and a 3xx reply ends
    // as invalid_response in the classifier. The cap of 65536 bytes is enough for a short account
    // list; a longer reply counts as invalid, not as a network failure.
    auto client = core::HttpClientBuilder()
                      .timeout(services.cloudflare_accounts_timeout)
                      .redirect(core::RedirectPolicy::none())
                      .max_response_bytes(65536)
                      .build();
    if (!client) return std::unexpected(E::network_failure);
    auto request = core::HttpRequest::get(strip_slashes(services.cloudflare_base_url) + "/client/v4/accounts");
    request.header("Authorization", "Bearer " + key).header("Accept", "application/json");
    auto response = client->send(request, core::CancelToken::never());
    // Done before the response is looked at, so the header copy of the token is wiped on success
    // and on failure alike. The key parameter belongs to the caller, who wipes it.
    for (auto& [name, value] : request.headers) credentials::wipe_secret_string(value);
    if (!response) {
        if (response.error().curl_code == kCurlFileSizeExceeded) return std::unexpected(E::invalid_response);
        return std::unexpected(E::network_failure);
    }
    return classify_cloudflare_accounts_response(response->status, response->body);
}

// Runs in three stages: check the form of a typed account id, ask Cloudflare whether the token is
// active, then settle the account id. Discovery runs only when no id was typed, so that case costs
// a second request. The answer carries account_id_source so the caller can tell which way the id
// was found.
std::expected<Json, std::string> verify_cloudflare(const ConnectorKeyServices& services, const std::string& key,
                                                   std::optional<std::string_view> account) {
    const bool provided = account && !core::is_blank(*account);
    if (provided) {
        // Only the form is tested here and the normalized id is dropped;
        // resolve_cloudflare_account_id builds it again later. Testing now means a typo is refused
        // before the token is sent anywhere.
        if (auto id = normalize_cloudflare_account_id(account); !id) return std::unexpected(id.error());
    }
    auto client = core::HttpClientBuilder()
                      .timeout(services.cloudflare_token_timeout)
                      .redirect(core::RedirectPolicy::none())
                      .max_response_bytes(1 << 20)
                      .build();
    if (!client) return std::unexpected(std::string("无法创建 Cloudflare 验证请求"));
    auto request = core::HttpRequest::get(strip_slashes(services.cloudflare_base_url) + "/client/v4/user/tokens/verify");
    request.header("Authorization", "Bearer " + key).header("Accept", "application/json");
    auto response = client->send(request, core::CancelToken::never());
    for (auto& [name, value] : request.headers) credentials::wipe_secret_string(value);
    if (!response) {
        if (core::http_error_kind(response.error()) == "timeout") {
            return std::unexpected(std::string("Cloudflare 验证超时，请检查网络后重试"));
        }
        return std::unexpected(std::string("无法连接 Cloudflare 验证服务"));
    }
    const int n = response->status;
    // Both codes count as a bad token on this endpoint. The accounts endpoint treats them
    // differently: there 403 means a token that may not list accounts.
    if (n == 401 || n == 403) return std::unexpected(std::string("Cloudflare API Token 无效或已失效"));
    if (n == 429) return std::unexpected(std::string("Cloudflare 验证请求过于频繁，请稍后重试"));
    if (n < 200 || n > 299) return std::unexpected(std::string("Cloudflare 暂时无法验证此 API Token"));
    // The false argument turns exceptions off, so malformed text gives a discarded value that the
    // next line catches.
    const Json body = Json::parse(response->body, nullptr, false);
    if (body.is_discarded()) return std::unexpected(std::string("Cloudflare 验证响应格式异常"));
    // The body is const, and operator[] on a const object requires the key to exist, so contains()
    // must come before each access. Comparing with true also rejects a string such as \"true\".
    const bool success = body.is_object() && body.contains("success") && body["success"] == true;
    const Json* status = body.is_object() && body.contains("result") && body["result"].is_object() &&
                                 body["result"].contains("status")
                             ? &body["result"]["status"]
                             : nullptr;
    // An HTTP 200 is not enough: a token with any status other than \"active\", or a reply without
    // a status, is refused.
    if (!success || !status || !status->is_string() || *status != "active") {
        return std::unexpected(std::string("Cloudflare API Token 未处于 active 状态"));
    }
    // Stays empty when an id was typed, which resolve_cloudflare_account_id never notices because
    // it takes the typed id first.
    CloudflareDiscovery discovery;
    if (!provided) discovery = discover_cloudflare_account(services, key);
    auto resolved = resolve_cloudflare_account_id(provided ? account : std::nullopt, discovery);
    if (!resolved) return std::unexpected(resolved.error());
    return Json{{"provider", "cloudflare_browser_run"},
                {"ok", true},
                {"token_status", "active"},
                {"probe", "token_verify_no_browser_session"},
                {"account_id", resolved->account_id},
                {"account_id_source", resolved->source}};
}

}  // namespace

// Takes the secret by reference because it empties the caller's copy: after the call only the
// returned string holds the key. \"  Bearer  sk-1 \" is trimmed, loses its seven-character prefix,
// is trimmed again and comes back as \"sk-1\".
std::string normalize_secret_input(std::string& secret) {
    std::string_view t = core::trim_unicode_whitespace(secret);
    // Guards substr(7), which throws past the end. A lone \"Bearer\" has six characters after
    // trimming, so it is kept as it is and treated as a key.
    if (t.size() >= 7) {
        std::string head(t.substr(0, 7));
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (head == "bearer ") t = core::trim_unicode_whitespace(t.substr(7));
    }
    // t is a view into secret, so the copy has to be made before the wipe.
    std::string out(t);
    credentials::wipe_secret_string(secret);
    return out;
}

// Three conditions must hold together: a known id, an API key and the global scope. A new
// connector needs its id here and a branch in verify_connector_secret; with only the first, the
// check ends in the \"not supported\" text.
bool supports_settings_verification(std::string_view id, credentials::CredentialKind kind,
                                    const credentials::CredentialOwnerScope& scope) {
    static constexpr std::string_view kIds[] = {"research.exa", "connector.qcc", "connector.yuandian",
                                                "research.firecrawl", "browser.cloudflare"};
    return kind == credentials::CredentialKind::api_key &&
           scope.scope == credentials::CredentialOwnerScope::Scope::Global &&
           std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

// Returns the id trimmed and in lower case, so the same account typed in two ways is stored as one
// value. Absent and blank input share one message; any length but 32 or any character that is not
// a hex digit gets the other.
std::expected<std::string, std::string> normalize_cloudflare_account_id(std::optional<std::string_view> text) {
    const std::string_view t = text ? core::trim_unicode_whitespace(*text) : std::string_view();
    if (t.empty()) return std::unexpected(std::string("请先填写 Cloudflare Account ID"));
    if (t.size() != 32 || !std::all_of(t.begin(), t.end(), is_hex)) {
        return std::unexpected(std::string("Cloudflare Account ID 应为 32 位十六进制字符"));
    }
    std::string out(t);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string cloudflare_discovery_error_text(CloudflareDiscoveryError kind) {
    switch (kind) {
        // Leaves the switch for the return at the end, which also serves as the fallback for a
        // value outside the enum. With no default label, a compiler can warn when a new enumerator
        // has no case.
        case CloudflareDiscoveryError::permission_denied: break;
        case CloudflareDiscoveryError::multiple:
            return "cloudflare_account_discovery_multiple: 你的 Token 能访问多个账号，请手填要使用的 Account ID";
        case CloudflareDiscoveryError::empty:
            return "cloudflare_account_discovery_empty: 没有找到此 Token 可访问的账号，请检查 Token 范围或手填 Account ID";
        case CloudflareDiscoveryError::network_failure:
            return "cloudflare_account_discovery_network_failure: 暂时无法连接 Cloudflare 识别账号，请检查网络后重试或手填 "
                   "Account ID";
        case CloudflareDiscoveryError::invalid_response:
            return "cloudflare_account_discovery_invalid_response: Cloudflare 返回的账号信息异常，请稍后重试或手填 Account ID";
        case CloudflareDiscoveryError::credential_rejected:
            return "cloudflare_account_discovery_credential_rejected: Cloudflare API Token 无效或已失效，请重新填写";
        case CloudflareDiscoveryError::rate_limited:
            return "cloudflare_account_discovery_rate_limited: Cloudflare 账号识别请求过于频繁，请稍后重试或手填 Account ID";
    }
    return "cloudflare_account_discovery_permission_denied: Token 权限不足以自动识别账号，请手填 Account ID";
}

// Works on status and body alone, so it can be tested without a network. Exactly one account gives
// an id; none and several are separate errors, because the user has to act differently on each.
std::expected<std::string, CloudflareDiscoveryError> classify_cloudflare_accounts_response(int status,
                                                                                          std::string_view body) {
    using E = CloudflareDiscoveryError;
    if (status == 401) return std::unexpected(E::credential_rejected);
    if (status == 403) return std::unexpected(E::permission_denied);
    if (status == 429) return std::unexpected(E::rate_limited);
    if (status < 200 || status > 299) return std::unexpected(E::invalid_response);
    const Json v = Json::parse(body, nullptr, false);
    // Text that is not JSON arrives here as a discarded value, fails is_object() and stops the
    // chain before any key is read.
    if (!v.is_object() || !v.contains("success") || v["success"] != true || !v.contains("result") ||
        !v["result"].is_array()) {
        return std::unexpected(E::invalid_response);
    }
    const Json& result = v["result"];
    if (result.empty()) return std::unexpected(E::empty);
    if (result.size() > 1) return std::unexpected(E::multiple);
    const Json& one = result[0];
    if (!one.is_object() || !one.contains("id") || !one["id"].is_string()) return std::unexpected(E::invalid_response);
    const std::string id = one["id"].get<std::string>();
    // The id is neither trimmed nor lowered here, so padding makes it invalid while upper case
    // passes and is lowered by resolve_cloudflare_account_id.
    if (id.size() != 32 || !std::all_of(id.begin(), id.end(), is_hex)) return std::unexpected(E::invalid_response);
    return id;
}

// A typed id wins over a discovered one, and a malformed typed id is an error, not a reason to
// fall back to discovery. The discovery argument has two layers: empty means no lookup was made,
// otherwise it holds an id or the reason there is none.
std::expected<ResolvedCloudflareAccount, std::string> resolve_cloudflare_account_id(
    std::optional<std::string_view> provided, const CloudflareDiscovery& discovery) {
    if (provided && !core::is_blank(*provided)) {
        auto id = normalize_cloudflare_account_id(provided);
        if (!id) return std::unexpected(id.error());
        return ResolvedCloudflareAccount{std::move(*id), "provided"};
    }
    // No typed id and no lookup at all is reported like a network failure, which asks the user to
    // retry or type the id.
    if (!discovery) return std::unexpected(cloudflare_discovery_error_text(CloudflareDiscoveryError::network_failure));
    if (!*discovery) return std::unexpected(cloudflare_discovery_error_text(discovery->error()));
    auto id = normalize_cloudflare_account_id(std::string_view(**discovery));
    if (!id) return std::unexpected(cloudflare_discovery_error_text(CloudflareDiscoveryError::invalid_response));
    return ResolvedCloudflareAccount{std::move(*id), "discovered"};
}

// Accepts whole numbers and decimal strings with an optional sign and outer whitespace, so 42,
// \"42\" and \" +42 \" all give 42. Null pointers, fractions such as 4.0, empty strings and values
// outside the int64 range give nullopt.
std::optional<int64_t> json_value_as_i64(const Json* value) {
    if (!value) return std::nullopt;
    // Must come before the general integer test, which is also true for unsigned values; reading a
    // value above INT64_MAX as signed would wrap to a negative number.
    if (value->is_number_unsigned()) {
        const uint64_t u = value->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (!value->is_string()) return std::nullopt;
    std::string_view t = core::trim_unicode_whitespace(value->get_ref<const std::string&>());
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Accumulate as a negative number so INT64_MIN fits.
    int64_t n = 0;
    for (char c : t) {
        const int d = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With n at
        // -922337203685477580, a next digit of 8 gives a limit of the same value and reaches
        // INT64_MIN exactly; a 9 gives the limit -922337203685477579, which n is below, so it is
        // refused.
        if (n < (INT64_MIN + d) / 10) return std::nullopt;
        n = n * 10 - d;
    }
    if (negative) return n;
    // INT64_MIN has no positive counterpart, so \"9223372036854775808\" without a minus sign is
    // out of range, and negating it would overflow.
    if (n == INT64_MIN) return std::nullopt;
    return -n;
}

// Collects the addresses the checks use; s may be null, in which case Cloudflare gets its built-in
// base. The timeouts are not set from the settings and keep the defaults of ConnectorKeyServices.
ConnectorKeyServices connector_key_services(const settings::V5Settings* s) {
    ConnectorKeyServices out;
    out.research = web_research::web_research_config(s, nullptr);
    out.qcc_mcp_base_url = company_data::qcc_mcp_endpoint(s);
    out.yuandian_mcp_endpoint = mcp_client::yuandian_mcp_endpoint(s);
    out.cloudflare_base_url =
        s ? settings::endpoint_or(*s, &settings::V5ServiceEndpoints::cloudflare_base_url, kDefaultCloudflareBase)
          : std::string(kDefaultCloudflareBase);
    return out;
}

// Expects a key that normalize_secret_input has already cleaned and stores nothing. The account id
// is passed on for Cloudflare alone. The JSON it returns differs from service to service.
std::expected<Json, std::string> verify_connector_secret(const ConnectorKeyServices& services, std::string_view id,
                                                         const std::string& secret,
                                                         std::optional<std::string_view> cloudflare_account_id) {
    std::expected<Json, std::string> out;
    if (id == "research.exa" || id == "research.firecrawl") {
        const auto provider =
            id == "research.exa" ? web_research::ResearchProvider::exa : web_research::ResearchProvider::firecrawl;
        auto checked = web_research::verify_research_service_key(services.research, provider, secret);
        if (checked) out = web_research::research_key_verification_json(*checked);
        else out = std::unexpected(std::move(checked.error()));
    } else if (id == "connector.qcc") {
        out = verify_qcc(services, secret);
    } else if (id == "connector.yuandian") {
        out = verify_yuandian(services, secret);
    } else if (id == "browser.cloudflare") {
        out = verify_cloudflare(services, secret, cloudflare_account_id);
    } else {
        out = std::unexpected(fmt::format("外部服务 {} 暂不支持在设置页验证", id));
    }
    // The one exit for errors of all branches. A service may echo the key in its error text, so
    // the secret is passed along for redaction before the text leaves this function.
    if (!out) return std::unexpected(base::redact_and_sanitize_error_text(out.error(), secret));
    return out;
}

namespace {

credentials::SecretBytes secret_bytes(const std::string& text) {
    return credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Order matters: the supported check, then cleaning, then the online check, then the save. A key
// the service refuses therefore never reaches the store, and mark_valid can be set without another
// check.
std::expected<Json, std::string> verify_and_save_connector_credential(const credentials::CredentialBroker& broker,
                                                                     const db::V5Database& database,
                                                                     const ConnectorKeyServices& services,
                                                                     ConnectorCredentialSave r) {
    namespace cr = credentials;
    // A reference into r, so the branches below copy the id and must not move it out while it is
    // still in use.
    const std::string& id = r.provider_or_connector_id;
    if (!supports_settings_verification(id, r.kind, r.owner_scope)) {
        cr::wipe_secret_string(r.secret_input);
        return std::unexpected(std::string("当前外部服务暂不支持在设置页验证"));
    }
    std::string secret = normalize_secret_input(r.secret_input);
    // Wipes the key on each return from here on. It is declared after secret and so destroyed
    // before it, while the string still exists; return values such as the redacted error are built
    // earlier and still see the full key.
    struct Wipe {
        std::string& s;
        ~Wipe() { cr::wipe_secret_string(s); }
    } wipe{secret};
    if (secret.empty()) return std::unexpected(std::string("请先填写 API Key"));
    auto findings = verify_connector_secret(services, id, secret, r.cloudflare_account_id);
    if (!findings) return std::unexpected(std::move(findings.error()));

    std::expected<cr::CredentialMetadata, std::string> saved;
    // Three ways to save. Connectors with several keys go through the slots, with or without a
    // handle. For the others, a handle means a save on that credential under the expected
    // revision, and no handle means a new credential.
    if (cr::is_multi_key_connector(id)) {
        cr::ConnectorKeySave save;
        save.provider_or_connector_id = id;
        save.handle = r.handle;
        save.expected_revision = r.expected_revision;
        save.kind = r.kind;
        save.secret = secret_bytes(secret);
        save.mark_valid = true;
        saved = cr::save_connector_key_into_slot(broker, database, std::move(save));
    } else if (r.handle) {
        cr::CommandSaveRequest save;
        save.expected_revision = r.expected_revision;
        save.owner_scope = cr::CredentialOwnerScope::global();
        save.provider_id = id;
        save.secret = secret_bytes(secret);
        save.handle = r.handle;
        save.mark_valid = true;
        save.kind = r.kind;
        saved = broker.save_credential_from_command(std::move(save));
    } else {
        cr::BrokerSaveRequest save;
        save.owner_scope = cr::CredentialOwnerScope::global();
        save.provider_or_connector_id = id;
        save.kind = r.kind;
        save.origin = cr::CredentialOrigin::user_entered;
        save.secret = secret_bytes(secret);
        auto created = broker.save_new_verified_credential(std::move(save));
        // This call reports a typed credential error where the other two give text, so it is
        // turned into a user message to fit the shared result.
        if (created) saved = std::move(*created);
        else saved = std::unexpected(cr::credential_error_user_message(std::move(created).error()));
    }
    if (!saved) return std::unexpected(base::redact_and_sanitize_error_text(saved.error(), secret));
    cr::CredentialMetadataView view = cr::credential_metadata_view(*saved);
    // The findings are added to the answer only; the save requests above did not include them.
    view.verification = std::move(*findings);
    return cr::credential_metadata_view_json(view);
}

// Adds a key without taking a handle or a revision, so it never names an existing credential to
// replace. It skips supports_settings_verification: an id that takes several keys but has no check
// is refused by verify_connector_secret.
std::expected<Json, std::string> add_connector_credential_slot(const credentials::CredentialBroker& broker,
                                                              const db::V5Database& database,
                                                              const ConnectorKeyServices& services,
                                                              std::string_view id, std::string secret_input,
                                                              std::optional<std::string> label) {
    namespace cr = credentials;
    if (!cr::is_multi_key_connector(id)) {
        cr::wipe_secret_string(secret_input);
        return std::unexpected(std::string("这个服务不支持多把 Key"));
    }
    std::string secret = normalize_secret_input(secret_input);
    struct Wipe {
        std::string& s;
        ~Wipe() { cr::wipe_secret_string(s); }
    } wipe{secret};
    if (secret.empty()) return std::unexpected(std::string("请先填写 API Key"));
    // Checked before the key goes online, so a bad label costs no request. A missing label is
    // validated as an empty one. The log line names the provider but neither the label nor the
    // key.
    auto checked_label = cr::validate_slot_label(label.value_or(""));
    if (!checked_label) {
        base::append_diagnostic_log_line("[credential-slots] label_refused provider=" + std::string(id));
        return std::unexpected(cr::credential_slot_error_message(checked_label.error()));
    }
    // No account id is passed, as this path takes none from the caller; a Cloudflare token
    // arriving here would have its account discovered.
    auto findings = verify_connector_secret(services, id, secret, std::nullopt);
    if (!findings) return std::unexpected(std::move(findings.error()));
    cr::ConnectorKeySave save;
    save.provider_or_connector_id = std::string(id);
    save.label = *checked_label;
    save.secret = secret_bytes(secret);
    save.mark_valid = true;
    auto saved = cr::save_connector_key_into_slot(broker, database, std::move(save));
    if (!saved) return std::unexpected(base::redact_and_sanitize_error_text(saved.error(), secret));
    // Read back after the save so that the answer shows the stored state. The key is already saved
    // at this point, so an error from the listing does not mean the save failed.
    auto slots = cr::list_credential_slots(database, broker, id);
    if (!slots) return std::unexpected(std::move(slots.error()));
    return cr::credential_slot_views_json(*slots);
}

}  // namespace qm::verify

/*
 * Sends a text to a Feishu group bot and explains failures in messages meant for the user.
 * send_webhook drives the rest: it takes the address from the vault or, failing that, the bridge
 * store, validates it against the policy, posts the JSON, and hands the answer to
 * check_webhook_response. Error texts and answers that could echo the address pass through
 * redact_webhook_text before they are logged or returned. Validation must come before the request
 * is built, because the posted address is the serialized form of the validated one.
 */
#include "foundation/credentials/feishu_webhook.h"

#include <cmath>
#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/bridge_read.h"
#include "foundation/settings/v5_settings.h"

namespace qm::credentials {

using core::Json;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty pattern is found at any position, so without this the loop would keep inserting and
    // never end.
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        // Continues behind the inserted text, so a replacement that contains the pattern is not
        // replaced again.
        pos += with.size();
    }
}

// A text buffer that is zeroed when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { wipe_secret_string(text); }
};

constexpr CredentialKind kWebhookKind[] = {CredentialKind::feishu_webhook_url};

// The vault's URL, when it holds a usable one.
std::optional<std::string> vault_webhook_url(const CredentialBroker& broker, const core::Clock& clock) {
    // Each nullopt below, whether the entry is missing, unusable or its lease fails, has the same
    // effect: send_webhook turns to the bridge store and reports that store's error if it fails
    // too.
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), kFeishuReminderProviderId,
                                                     kWebhookKind);
    if (!found || !*found) return std::nullopt;
    const CredentialMetadata& m = **found;
    // An unverified credential is accepted as well as a valid one; other states count as no URL.
    if (!m.secret_present || (m.state != CredentialState::valid && m.state != CredentialState::unverified)) {
        return std::nullopt;
    }
    // The same binding is passed to issuing and to consuming the lease, so it must stay unchanged
    // between the two calls. Its deadline is counted on the steady clock, which changes of
    // wall-clock time do not move.
    SecretLeaseBinding binding;
    binding.provider_or_connector_id = m.provider_or_connector_id;
    binding.deadline = clock.steady_now() + kDefaultLeaseLifetime;
    binding.handle = m.handle.text();
    binding.revision = m.revision;
    binding.consumer = LeaseConsumer::connector;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return std::nullopt;
    auto text = consume_secret_lease(
        *lease, binding,
        [](std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); },
        clock);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// Without readable settings, or with an empty or unparsable base address, the built-in policy
// stands.
FeishuWebhookPolicy feishu_webhook_policy_from_settings() {
    FeishuWebhookPolicy policy;
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return policy;
    const std::string base = settings::endpoint_or(typed->settings, &settings::V5ServiceEndpoints::feishu_open_base_url, "");
    if (base.empty()) return policy;
    if (auto url = parse_service_url(base)) {
        policy.scheme = url->scheme;
        policy.allowed_hosts = {url->host};
        policy.port = url->port;
    }
    return policy;
}

std::expected<ServiceUrl, std::string> validate_feishu_webhook_url(std::string_view text,
                                                                   const FeishuWebhookPolicy& policy) {
    auto url = parse_service_url(text);
    if (!url) return refuse("飞书 Webhook 必须是有效的 HTTPS URL");
    // The order of the checks decides which message is shown when several things are wrong: scheme
    // first, then extras and port, then host, then path.
    if (url->scheme != policy.scheme) return refuse("飞书 Webhook 必须使用 HTTPS");
    // query and fragment are tested for presence, not content, so a bare "?" at the end is refused
    // too.
    if (url->has_credentials() || url->port != policy.port || url->query || url->fragment) {
        return refuse("飞书 Webhook URL 含有不允许的认证、端口或附加参数");
    }
    bool allowed = false;
    // Hosts must match in full; a subdomain of an allowed host does not pass.
    for (const auto& host : policy.allowed_hosts) allowed = allowed || url->host == host;
    if (!allowed) return refuse("飞书 Webhook 仅允许官方飞书或 Lark 域名");
    const auto segments = url->path_segments();
    // Exactly five segments with a non-empty last one: /open-apis/bot/v2/hook/abc passes, while v1
    // in place of v2 or a further segment does not.
    if (segments.size() != 5 || segments[0] != "open-apis" || segments[1] != "bot" || segments[2] != "v2" ||
        segments[3] != "hook" || segments[4].empty()) {
        return refuse("飞书 Webhook 路径格式无效");
    }
    return std::move(*url);
}

std::string redact_webhook_text(std::string_view text, std::string_view url) {
    std::string out(text);
    // The whole address goes first. Replacing the token first would break up the address, and the
    // rest of it would stay in the text.
    if (!url.empty()) replace_all(out, url, "[webhook]");
    if (auto parsed = parse_service_url(url)) {
        const auto segments = parsed->path_segments();
        // The last segment is also replaced where it stands alone. With seven characters or fewer
        // it is left, as so short a string could match ordinary words.
        if (!segments.empty() && core::count_scalars(segments.back()) > 7) replace_all(out, segments.back(), "[webhook]");
    }
    // Cutting comes last; cut earlier, an address across the limit would leave a piece that no
    // longer matches.
    return std::string(core::prefix_scalars(out, 512));
}

std::expected<void, std::string> check_webhook_response(int status, std::string_view body, std::string_view url) {
    // Redacts the finished message, because the body and msg come from the server and may repeat
    // the address.
    auto fail = [&](std::string text) { return refuse(redact_webhook_text(text, url)); };
    if (status < 200 || status > 299) return fail("飞书 Webhook HTTP " + std::to_string(status) + ": " + std::string(body));
    auto parsed = core::parse_json(body);
    if (!parsed) return fail("飞书 Webhook 响应不是 JSON: " + parsed.error().text());
    const Json& value = *parsed;
    // Valid JSON that is not an object, such as [], counts as success.
    if (!value.is_object()) return {};
    const Json* code = nullptr;
    // The first name present decides, even if a later one disagrees: {"code":0,"StatusCode":5} is
    // a success.
    for (const char* name : {"code", "StatusCode", "status_code"}) {
        if (auto it = value.find(name); it != value.end()) {
            code = &*it;
            break;
        }
    }
    // A missing code, or one that is not a number, such as "1", also counts as success.
    if (!code || !code->is_number()) return {};
    int64_t number = 0;
    if (code->is_number_unsigned()) {
        const auto u = code->get<std::uint64_t>();
        // Values beyond the signed range are mapped to 0 and so end as success;
        // 18446744073709551615 is one.
        number = u > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    } else if (code->is_number_integer()) {
        number = code->get<int64_t>();
    } else {
        return {};  // a fraction
    }
    if (number == 0) return {};
    std::string message = "unknown";
    for (const char* name : {"msg", "StatusMessage", "status_message"}) {
        if (auto it = value.find(name); it != value.end()) {
            if (it->is_string()) message = it->get<std::string>();
            // Stops at the first name present even if its value is no string: "msg":7 leaves
            // "unknown" and StatusMessage is not consulted.
            break;
        }
    }
    return fail("飞书 Webhook 返回 code=" + std::to_string(number) + ": " + message);
}

std::expected<void, std::string> send_webhook(std::string_view text, const FeishuWebhookSource& source,
                                              const FeishuWebhookPolicy& policy, const core::Clock& clock) {
    // Declared first so that it outlives the view taken of it below, and is wiped on each return.
    // Its text must not change once that view exists.
    WipedText url_text;
    std::optional<std::string> from_vault = source.broker ? vault_webhook_url(*source.broker, clock) : std::nullopt;
    if (from_vault) {
        url_text.text = std::move(*from_vault);
        wipe_secret_string(*from_vault);
    } else {
        BridgeCredentialRequest request;
        request.consumer = BridgeConsumer::feishu_connector;
        request.stable_inventory_id = std::string(kFeishuWebhookInventoryId);
        request.provider_or_connector_id = std::string(kFeishuReminderProviderId);
        auto read = source.bridge_data_root ? read_bridge_credential_at(*source.bridge_data_root, request, clock)
                                            : read_bridge_credential(request, clock);
        if (!read) {
            base::append_diagnostic_log_line("[feishu-reminder] send_webhook 凭据读取失败: " + read.error());
            return refuse("无法读取 Webhook URL：" + read.error() +
                          "。请在「内测功能→手机联动（飞书）→手机每日提醒」先输入并保存 Webhook URL（与机器人 App "
                          "ID/Secret 是两套不同配置）。");
        }
        const auto bytes = read->bytes();
        url_text.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const std::string_view url = url_text.text;
    // Text of nothing but blanks is caught here to get its own advice instead of the message for a
    // malformed URL.
    if (core::trim_unicode_whitespace(url).empty()) {
        base::append_diagnostic_log_line("[feishu-reminder] Webhook URL 为空，凭据桥返回空字符串。");
        return refuse(
            "Webhook URL 为空。请在「内测功能→手机联动（飞书）→手机每日提醒」填写并保存群机器人 Webhook（机器人 App "
            "ID/Secret 只负责智能对话，不负责 Webhook 推送）。");
    }
    auto valid = validate_feishu_webhook_url(url, policy);
    if (!valid) {
        // Logs the length in place of the address, which is still a secret when it is malformed.
        base::append_diagnostic_log_line("[feishu-reminder] Webhook URL 校验失败: " + valid.error() + "（原始长度=" +
                                         std::to_string(core::count_scalars(url)) + "）");
        return refuse("Webhook URL 无效：" + valid.error());
    }
    // Serialized before the path is cleared on the next line; the other way round the request
    // would lose its token. After that, valid serves just to name the host in the log.
    WipedText target{valid->serialize()};
    valid->path.clear();
    base::append_diagnostic_log_line("[feishu-reminder] 开始发送 Webhook：host=" +
                                     (valid->host.empty() ? std::string("<unknown>") : valid->host) +
                                     " content_len=" + std::to_string(core::count_scalars(text)));

    // A client for this call alone. Redirects stay on the webhook's own
    // origin: the token in the path is never carried to another host.
    core::HttpClientBuilder builder;
    builder.timeout(policy.timeout).redirect(core::RedirectPolicy::same_origin(policy.max_redirects));
    auto client = builder.build();
    if (!client) {
        return refuse("飞书 Webhook 请求失败：" + redact_webhook_text(client.error().text(), url));
    }
    Json body = Json::object();
    body["msg_type"] = "text";
    body["content"] = Json{{"text", std::string(text)}};
    core::HttpRequest request = core::HttpRequest::make("POST", target.text, body.dump());
    request.header("Content-Type", "application/json");
    // The caller cannot cancel the send, so the timeout set on the builder is what limits the
    // wait.
    auto response = client->send(request, core::CancelToken::never());
    // The request holds the address with its token, so it is wiped before either outcome is
    // handled.
    wipe_secret_string(request.url);
    if (!response) {
        const core::HttpError& e = response.error();
        base::append_diagnostic_log_line("[feishu-reminder] Webhook HTTP 发送失败: " +
                                         redact_webhook_text(e.text(), url));
        // Checked from the top, so an error that answers to more than one of these tests gets the
        // first text.
        if (e.is_timeout()) return refuse("飞书 Webhook 请求超时（10 秒内未响应），请检查网络或飞书服务状态。");
        if (e.is_connect()) {
            return refuse("无法连接飞书 Webhook 域名，请检查本机是否能访问 " + std::string(kFeishuOpenHost) + "。");
        }
        if (e.kind == core::HttpErrorKind::Redirect) {
            return refuse("飞书 Webhook 重定向次数过多（Webhook URL 通常不应发生跳转）");
        }
        return refuse("飞书 Webhook 请求失败：" + redact_webhook_text(e.text(), url));
    }
    const std::string& answer = response->body;
    // The answer is redacted before it is cut to 120 characters, while body_len counts the answer
    // as received.
    base::append_diagnostic_log_line(
        "[feishu-reminder] Webhook 响应：HTTP status=" + std::to_string(response->status) +
        " body_len=" + std::to_string(core::count_scalars(answer)) +
        " body_head=" + std::string(core::prefix_scalars(redact_webhook_text(answer, url), 120)));
    if (auto checked = check_webhook_response(response->status, answer, url); !checked) {
        return refuse("飞书 Webhook 返回错误：" + checked.error());
    }
    return {};
}

}  // namespace qm::credentials

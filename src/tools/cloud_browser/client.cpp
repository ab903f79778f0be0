/*
 * Calls Cloudflare's browser rendering API, either to create and delete remote DevTools sessions
 * or to run one-shot page actions. A client is built once from the endpoints and passed to the
 * calls, which check their input, build a URL under its base and send the request with the
 * caller's token. Failures are reduced to one error enum, with HTTP statuses mapped in a single
 * place. Creating a session yields an id and a WebSocket URL for the DevTools connection; the id
 * is later needed to delete the session. Page actions need no session and resolve the target
 * address through the client's resolver before anything is sent.
 */
#include "tools/cloud_browser/client.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "tools/cloud_browser/cdp.h"
#include "foundation/core/json_text.h"
#include "foundation/core/url.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"

namespace qm::cloud_browser {

// The bytes are overwritten before clear(), which only sets the length to zero and would leave the
// secret in memory. OPENSSL_cleanse is used because a plain memset just before the buffer is
// dropped may be optimized away.
void WipedText::wipe() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

namespace {

// Tab and 0x20 to 0x7E pass; other control bytes, DEL and non-ASCII bytes do not. A byte of 0x80
// or more fails whether char is signed (it is negative) or unsigned (it is above 0x7E). An empty
// string passes, so callers that need content check for it themselves.
bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The HTTP answer, its body read under the client's limit.
std::expected<core::HttpResponse, BrowserRenderingError> send(const core::HttpClient& http, core::HttpRequest request,
                                                              std::string_view token, const core::CancelToken& cancel) {
    // The header value is a second copy of the token, so both this string and the request's
    // headers are wiped once the request is done, before the outcome is looked at. That way the
    // failure paths leave no copy here either.
    std::string authorization = "Bearer " + std::string(token);
    request.header("Authorization", authorization);
    auto response = http.send(request, cancel);
    OPENSSL_cleanse(authorization.data(), authorization.size());
    for (auto& [name, value] : request.headers)
        if (name == "Authorization") OPENSSL_cleanse(value.data(), value.size());
    if (!response) {
        // Kept apart from other transport failures because a caller may treat it differently:
        // deleting a session counts it as done.
        if (response.error().too_large) return std::unexpected(BrowserRenderingError::ResponseTooLarge);
        return std::unexpected(BrowserRenderingError::ServiceUnavailable);
    }
    return std::move(*response);
}

}  // namespace

// Exactly 32 hex digits of either case. The id is pasted into URL paths, so this check also keeps
// out '/', '?' and '%', which could change the endpoint.
bool is_cloudflare_account_id(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Builds two HTTP clients that differ only in how large a response body they accept: one for page
// actions, one for session calls. An empty `api_host` means the default base. Any failure here is
// reported as ServiceUnavailable.
std::expected<CloudBrowserClient, BrowserRenderingError> new_cloud_browser_client(const CloudBrowserEndpoints& e) {
    const std::string host = strip_trailing_slashes(e.api_host.empty() ? std::string(kDefaultCloudflareApiBase) : e.api_host);
    // The base ends in a slash, and the endpoints are formed by appending "accounts/..." directly
    // to it.
    auto parsed = core::parse_web_url(host + "/client/v4/");
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http"))
        return std::unexpected(BrowserRenderingError::ServiceUnavailable);
    auto builder = [&](std::uint64_t cap) {
        core::HttpClientBuilder b;
        // Redirects are not followed, so a 3xx comes back as an ordinary answer and is classified
        // as ProviderRejected, and the bearer token is not carried to another location.
        b.timeout(e.request_limit).redirect(core::RedirectPolicy::none()).max_response_bytes(cap);
        if (!e.ca_file.empty()) b.ca_file(e.ca_file);
        return b.build();
    };
    auto http = builder(kQuickBodyLimit);
    auto session = builder(kSessionBodyLimit);
    if (!http || !session) return std::unexpected(BrowserRenderingError::ServiceUnavailable);
    return CloudBrowserClient{parsed->text(), std::move(*http), std::move(*session), host_resolver_with(e.resolve_map)};
}

std::expected<std::string, BrowserRenderingError> browser_session_endpoint(const CloudBrowserClient& client,
                                                                          std::string_view account_id) {
    // Must come before the id is put into the URL.
    if (!is_cloudflare_account_id(account_id)) return std::unexpected(BrowserRenderingError::InvalidAccount);
    return client.api_base + "accounts/" + std::string(account_id) + "/browser-rendering/devtools/browser?keep_alive=30000";
}

// Expects a status outside 200 to 299. Only 401 and 403 look at the body, since a region block or
// a challenge can arrive under the same status as a bad token; whatever matches no rule, such as
// 400 or 404, is ProviderRejected.
BrowserRenderingError classify_rendering_failure(int status, std::string_view body) {
    if (status == 401 || status == 403) {
        // The body may be any bytes, so it is made valid UTF-8 and lowercased before the search
        // for words.
        std::string lower = ascii_lower(core::to_valid_utf8_lossy(body));
        // Either "geobl" or both "geo" and "block" anywhere in the text will do: "Geo policy:
        // request blocked" matches through the second rule. This is tested first, so a page that
        // also mentions a captcha still counts as GeoBlocked.
        if (lower.find("geobl") != std::string::npos ||
            (lower.find("geo") != std::string::npos && lower.find("block") != std::string::npos))
            return BrowserRenderingError::GeoBlocked;
        if (lower.find("captcha") != std::string::npos || lower.find("challenge") != std::string::npos)
            return BrowserRenderingError::ChallengeRequired;
        return BrowserRenderingError::AuthenticationFailed;
    }
    if (status == 402) return BrowserRenderingError::QuotaExhausted;
    if (status == 429) return BrowserRenderingError::RateLimited;
    if (status >= 500 && status <= 599) return BrowserRenderingError::ServiceUnavailable;
    return BrowserRenderingError::ProviderRejected;
}

// Asks the service for a browser limited to `allowed_domains` and returns its id and DevTools URL.
// A 2xx status is not enough: the answer must be a JSON object with both strings, and the URL must
// pass the DevTools rules before a caller gets to connect to it with the token.
std::expected<RemoteBrowserSession, BrowserRenderingError> create_browser_session(
    const CloudBrowserClient& client, std::string_view account_id, std::string_view token,
    const std::vector<std::string>& allowed_domains, std::string_view devtools_domain, const core::CancelToken& cancel) {
    auto endpoint = browser_session_endpoint(client, account_id);
    if (!endpoint) return std::unexpected(endpoint.error());
    Json domains = Json::array();
    for (const auto& d : allowed_domains) domains.push_back(d);
    Json body = Json::object();
    // The caller's domains go out as they are, and one named domain set is added to them on every
    // request.
    body["guardrails"] = Json{{"allowedDomains", domains}, {"allowedDomainSets", Json::array({"common-cdns"})}};
    auto request = core::HttpRequest::make("POST", *endpoint, body.dump());
    request.header("Content-Type", "application/json");
    auto response = send(client.session, std::move(request), token, cancel);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(classify_rendering_failure(response->status, response->body));
    auto parsed = core::parse_json(response->body);
    if (!parsed || !parsed->is_object()) return std::unexpected(BrowserRenderingError::ProviderRejected);
    auto sid = parsed->find("sessionId");
    auto ws = parsed->find("webSocketDebuggerUrl");
    if (sid == parsed->end() || !sid->is_string() || ws == parsed->end() || !ws->is_string())
        return std::unexpected(BrowserRenderingError::ProviderRejected);
    RemoteBrowserSession out{sid->get<std::string>(), ws->get<std::string>()};
    // A blank id could not be used to delete the session later. An empty `devtools_domain` falls
    // back to the default domain rather than switching the host check off.
    if (core::is_blank(out.session_id) ||
        !is_allowed_devtools_url(out.web_socket_debugger_url,
                                 devtools_domain.empty() ? kDefaultDevtoolsDomain : devtools_domain))
        return std::unexpected(BrowserRenderingError::ProviderRejected);
    return out;
}

std::expected<void, BrowserRenderingError> close_browser_session(const CloudBrowserClient& client,
                                                                 std::string_view account_id, std::string_view token,
                                                                 std::string_view session_id,
                                                                 const core::CancelToken& cancel) {
    // Both ids become path segments of the DELETE URL, so both are checked before it is built.
    if (!is_cloudflare_account_id(account_id)) return std::unexpected(BrowserRenderingError::InvalidAccount);
    // One to 160 characters out of letters, digits, '-', '.' and '_'. A '/' or '?' in the id would
    // make the DELETE address something else.
    const bool safe = !session_id.empty() && session_id.size() <= 160 &&
                      std::all_of(session_id.begin(), session_id.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_';
                      });
    if (!safe) return std::unexpected(BrowserRenderingError::ProviderRejected);
    const std::string url = client.api_base + "accounts/" + std::string(account_id) +
                            "/browser-rendering/devtools/browser/" + std::string(session_id);
    auto response = send(client.session, core::HttpRequest::make("DELETE", url), token, cancel);
    if (!response) {
        // An answer that is too large is still an answer to the DELETE, so the session is taken as
        // closed.
        if (response.error() == BrowserRenderingError::ResponseTooLarge) return {};
        return std::unexpected(response.error());
    }
    // 404 means that the session no longer exists, which is the state wanted here; closing twice
    // is therefore not an error.
    if ((response->status >= 200 && response->status <= 299) || response->status == 404) return {};
    // The body is left out, so 401 and 403 always come out as AuthenticationFailed here, without
    // the region and challenge cases.
    return std::unexpected(classify_rendering_failure(response->status, {}));
}

// Runs the DELETE on the shared worker pool so that the caller's wait can be bounded by `limit`,
// separately from the HTTP client's own request timeout.
std::expected<void, BrowserRenderingError> BrowserSessionCloser::close(std::chrono::milliseconds limit) const {
    core::CancelToken token;
    auto task = core::WorkerPool::shared().submit(
        [this, token](const core::CancelToken& t) {
            return close_browser_session(client_, account_id_, token_.str(), session_id_, t);
        },
        token);
    auto r = task.wait(core::CancelToken::never(), std::chrono::steady_clock::now() + limit);
    if (!r) {
        // After cancelling, the task is waited for once more, this time without a deadline. It
        // reads this object's members through `this`, so returning while it still runs could leave
        // it with a destroyed closer.
        task.cancel();
        (void)task.wait();
        return std::unexpected(BrowserRenderingError::ServiceUnavailable);
    }
    return *r;
}

// ---------------------------------------------------------------- quick page actions

std::string_view quick_action_segment(QuickActionKind kind) {
    // The last path segment of the action's endpoint. The spelling is the service's own, so
    // "accessibilityTree" must keep its capital.
    switch (kind) {
        case QuickActionKind::Content: return "content";
        case QuickActionKind::Screenshot: return "screenshot";
        case QuickActionKind::Pdf: return "pdf";
        case QuickActionKind::Markdown: return "markdown";
        case QuickActionKind::Snapshot: return "snapshot";
        case QuickActionKind::AccessibilityTree: return "accessibilityTree";
        case QuickActionKind::Scrape: return "scrape";
        case QuickActionKind::Json: return "json";
        case QuickActionKind::Links: return "links";
        case QuickActionKind::Crawl: return "crawl";
    }
    // Reached only by a value that is none of the listed kinds.
    return "content";
}

// Used when the answer has no usable content type. Kinds without a case of their own, such as
// Links or Scrape, are taken to be JSON.
std::string_view quick_action_default_type(QuickActionKind kind) {
    switch (kind) {
        case QuickActionKind::Content: return "text/html; charset=utf-8";
        case QuickActionKind::Screenshot: return "image/png";
        case QuickActionKind::Pdf: return "application/pdf";
        case QuickActionKind::Markdown: return "text/markdown; charset=utf-8";
        default: return "application/json";
    }
}

// Fails on a URL without a host, on an unknown `wait_until` and on a timeout out of range. Options
// of the wrong type are ignored and keep their defaults: a textual `timeout_ms` leaves 30000, and
// a flag that is not a boolean counts as false.
std::expected<Json, BrowserRenderingError> build_quick_action_body(std::string_view page_url, QuickActionKind kind,
                                                                   const std::optional<Json>& options) {
    Json body = Json::object();
    body["url"] = std::string(page_url);
    auto parsed = core::parse_web_url(page_url);
    if (!parsed || parsed->host.empty()) return std::unexpected(BrowserRenderingError::InvalidTargetUrl);
    // Everything but letters, digits and '-' gets a backslash, so that a dot in the host matches
    // only a dot: "a.example" becomes "a\.example" and does not match "aXexample".
    std::string escaped;
    for (char c : parsed->host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!plain) escaped.push_back('\\');
        escaped.push_back(c);
    }
    // Lets the page request only its own host, over http or https and on any port. The closing
    // group demands a '/' or the end after the host, so "a.example" does not also admit
    // "a.example.other".
    body["allowRequestPattern"] = Json::array({"/^https?:\\/\\/" + escaped + "(?::\\d+)?(?:\\/|$)/i"});
    if (options) {
        std::string wait = "domcontentloaded";
        std::uint64_t timeout = 30000;
        if (options->is_object()) {
            if (auto w = options->find("wait_until"); w != options->end() && w->is_string()) {
                const auto& v = w->get_ref<const std::string&>();
                if (v == "load") wait = "load";
                else if (v != "dom_content_loaded") return std::unexpected(BrowserRenderingError::ProviderRejected);
            }
            if (auto t = options->find("timeout_ms"); t != options->end()) {
                // A JSON number may be stored as signed or unsigned, so both are accepted. A
                // negative or fractional one is skipped and the default of 30000 stays.
                if (t->is_number_unsigned()) timeout = t->get<std::uint64_t>();
                else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) timeout = t->get<std::uint64_t>();
            }
            // Both ends are allowed: 1000 and 30000 pass, 999 and 30001 are refused rather than
            // clamped.
            if (timeout < 1000 || timeout > 30000) return std::unexpected(BrowserRenderingError::ProviderRejected);
        }
        body["gotoOptions"] = Json{{"waitUntil", wait}, {"timeout", timeout}};
        // Follows the timeout but stops at 10 seconds: 5000 gives 5000, and 30000 gives 10000.
        body["actionTimeout"] = std::min<std::uint64_t>(timeout, 10000);
        auto flag = [&](std::string_view key) {
            if (!options->is_object()) return false;
            auto f = options->find(std::string(key));
            return f != options->end() && f->is_boolean() && f->get<bool>();
        };
        if (kind == QuickActionKind::Screenshot) body["screenshotOptions"] = Json{{"fullPage", flag("full_page")}};
        if (kind == QuickActionKind::Pdf) body["pdfOptions"] = Json{{"landscape", flag("landscape")}};
    }
    // Without options the same defaults apply as with empty ones, except that no screenshot or PDF
    // settings are sent.
    if (!body.contains("gotoOptions")) body["gotoOptions"] = Json{{"waitUntil", "domcontentloaded"}, {"timeout", 30000}};
    if (!body.contains("actionTimeout")) body["actionTimeout"] = 10000;
    return body;
}

// A missing header, an empty one, a lone "+" or any character that is not a digit gives no value
// rather than zero, so "unknown" stays distinct from "0 ms". A single leading '+' is accepted.
std::optional<std::uint64_t> parse_browser_ms_used(std::optional<std::string_view> header) {
    if (!header || !visible_ascii(*header)) return std::nullopt;
    std::string_view v = *header;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. The largest value ends in ...1615: with ...161
        // read so far, a next digit of 5 still fits, while 6 lowers the bound to ...160 and is
        // refused.
        if (out > (UINT64_MAX - d) / 10) return std::nullopt;
        out = out * 10 + d;
    }
    return out;
}

// Checks the account and the target URL, builds the body, posts it and returns the answer with its
// content type and the browser time used. Nothing is sent to the service unless these checks pass.
std::expected<QuickActionOutput, BrowserRenderingError> run_quick_action(
    const CloudBrowserClient& client, std::string_view account_id, std::string_view token, std::string_view page_url,
    QuickActionKind kind, const std::optional<Json>& options, const core::CancelToken& cancel) {
    if (!is_cloudflare_account_id(account_id)) return std::unexpected(BrowserRenderingError::InvalidAccount);
    // The lookup is bounded by the call's own limit and its cancellation.
    auto checked = check_remote_url(page_url, client.resolver, cancel, std::chrono::milliseconds(45'000));
    if (!checked) return std::unexpected(BrowserRenderingError::InvalidTargetUrl);
    // The body is built from the checked URL's own text, not from the caller's string, so what the
    // service is told to open is what was checked.
    const std::string url = checked->text();
    const std::string account(account_id);
    const std::string primary =
        client.api_base + "accounts/" + account + "/browser-run/" + std::string(quick_action_segment(kind)) + "?browser=kitesurf";
    auto body = build_quick_action_body(url, kind, options);
    if (!body) return std::unexpected(body.error());
    const std::string text = body->dump();
    // Makes a new request for each attempt, because `send` takes the request over and wipes its
    // token header. The JSON text is shared by both attempts.
    auto post = [&](const std::string& endpoint) {
        auto request = core::HttpRequest::make("POST", endpoint, text);
        request.header("Content-Type", "application/json");
        return send(client.http, std::move(request), token, cancel);
    };
    auto response = post(primary);
    // The service may not offer the action under the first path. Only 404 and 405 lead to the
    // second one; other statuses and transport errors stand, so a refused or rate-limited action
    // is not sent twice.
    if (response && (response->status == 404 || response->status == 405)) {
        const std::string older =
            client.api_base + "accounts/" + account + "/browser-rendering/" + std::string(quick_action_segment(kind));
        response = post(older);
    }
    if (!response) return std::unexpected(response.error());
    QuickActionOutput out;
    out.browser_ms_used = parse_browser_ms_used(response->header("x-browser-ms-used"));
    auto type = response->header("content-type");
    // A header value with control or non-ASCII bytes is replaced by the default for the kind, so
    // callers get printable text.
    out.content_type = type && visible_ascii(*type) ? *type : std::string(quick_action_default_type(kind));
    if (response->status < 200 || response->status > 299)
        return std::unexpected(classify_rendering_failure(response->status, response->body));
    // Moved only now, since the failure branch above still reads the body to classify it.
    out.body = std::move(response->body);
    return out;
}

}  // namespace qm::cloud_browser

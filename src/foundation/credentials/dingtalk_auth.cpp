/*
 * Signs the user in to the DingTalk minutes service with OAuth (authorization code plus PKCE,
 * answered on a loopback socket) and keeps the resulting tokens in the credential broker as one
 * JSON record. Login finds the endpoints, registers a client, opens the browser, waits for the
 * callback, trades the code for tokens and saves them. Later callers ask for an access token,
 * which comes from the stored record or from a renewal that replaces it. An atomic flag admits one
 * login at a time, while a separate mutex covers the read-then-write steps of login, logout and
 * renewal. Failures travel back as user-facing text.
 */
#include "foundation/credentials/dingtalk_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_metadata.h"
#include "foundation/credentials/credential_service_url.h"
#include "foundation/platform/files.h"
#include "foundation/settings/v5_settings.h"

namespace qm::credentials {

using core::Json;

namespace {

// Shortens the error returns: the unexpected value converts to whichever std::expected with a
// string error the calling function returns.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// ---- process-wide state

std::atomic<bool>& login_guard() {
    // Allocated once and not deleted, so the flag stays usable by a thread that is still running
    // while static objects are destroyed at exit.
    static std::atomic<bool>* flag = new std::atomic<bool>(false);
    return *flag;
}


// Clears the login flag on scope exit. Create it only after winning the flag: a refused second
// login that built one would clear the flag of the login still running.
struct GuardRelease {
    ~GuardRelease() { login_guard().store(false); }
};

constexpr CredentialKind kMinutesKind[] = {CredentialKind::oauth_refresh_token};

// Two layers of result: the outer error means the broker could not answer, while an empty optional
// means it answered and nothing is stored. Callers must still look at state and secret_present,
// since a found entry need not be usable.
std::expected<std::optional<CredentialMetadata>, std::string> lookup_minutes_credential(const CredentialBroker& b) {
    auto found = b.resolve_canonical_credential(CredentialOwnerScope::global(), kMinutesConnectorId, kMinutesKind);
    if (!found) return refuse("钉钉 AI 听记暂时不可用：" + found.error().text());
    return std::move(*found);
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL matters because a browser
        // that has already closed the connection would otherwise raise SIGPIPE, which ends the
        // process by default.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // a failed answer is ignored
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one request: 1024-byte chunks, each waited for at most `per_read`,
// up to 8192 bytes or the end of the header.
std::string read_request(int fd, std::chrono::milliseconds per_read) {
    std::string data;
    while (data.size() < 8192) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(per_read.count()));
        // A timeout, a poll error, a closed peer or a recv error just ends the reading. Whatever
        // has arrived is still returned, and the parser needs no more than the request line.
        if (ready <= 0) break;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // Searches the whole buffer rather than the new chunk, so a blank line split across two
        // reads is still found.
        if (data.find("\r\n\r\n") != std::string::npos) break;
    }
    return core::to_valid_utf8_lossy(data);
}

// Callback means that a request with the right state arrived, not that access was granted; the
// caller must still look for a code in the params.
enum class WaitEnd { Callback, Timeout, Cancelled };

struct WaitResult {
    WaitEnd end = WaitEnd::Timeout;
    std::vector<std::pair<std::string, std::string>> params;
};

// Serves connections one at a time until one carries the expected state. Stray requests, such as a
// favicon fetch or a callback from an earlier attempt, get an answer and the wait goes on, so they
// cannot end the login.
WaitResult wait_for_callback(int listener, std::string_view state, const MinutesAuthOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.browser_wait;
    // The factory is called once, as the wait begins; the function it returns is then polled on
    // each round. Either may be empty, in which case nothing cancels the wait.
    const std::function<bool()> cancelled = options.watch_cancel ? options.watch_cancel() : std::function<bool()>();
    while (true) {
        // The timer and the cancel signal are looked at only here, between connections.
        if (cancelled && cancelled()) return {WaitEnd::Cancelled, {}};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {WaitEnd::Timeout, {}};
        // Capped at 50 ms so that a cancel is noticed quickly. The cast drops fractions, so 1 ms
        // is added: with 0.4 ms left the slice is 0 + 1 = 1 ms instead of a zero timeout that
        // would spin. With 30.7 ms left it is 31, and with a minute left it is 50.
        const auto slice = std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
            std::chrono::milliseconds(50));
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (ready <= 0) continue;
        platform::UniqueFd conn(::accept(listener, nullptr, nullptr));
        if (conn.get() < 0) continue;  // a failed accept is ignored
        const std::string request = read_request(conn.get(), options.read_timeout);
        auto params = parse_callback_request(request);
        if (!params) {
            write_all(conn.get(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            continue;
        }
        // The state ties the answer to this login. It is checked before code or error is looked
        // at, so a request without it can neither supply a code nor report a refusal.
        auto got_state = callback_param(*params, "state");
        if (!got_state || *got_state != state) {
            write_all(conn.get(), callback_page_response(false));
            continue;
        }
        // An answer with the right state but no code still ends the wait. The page then tells the
        // user to go back to the application, and the caller turns the error parameter into a
        // message.
        write_all(conn.get(), callback_page_response(callback_param(*params, "code").has_value()));
        ::shutdown(conn.get(), SHUT_WR);
        return {WaitEnd::Callback, std::move(*params)};
    }
}

// These calls take no cancel signal; their length is bounded by the request timeout set in
// build_client. A cancel during login is noticed once the browser wait is reached.
std::expected<core::HttpResponse, core::HttpError> send(const core::HttpClient& client, core::HttpRequest request) {
    return client.send(request, core::CancelToken::never());
}

// Drops surrounding whitespace and trailing slashes so that paths can be appended directly:
// "base//" becomes "base", and adding "/mcp" gives "base/mcp". The same text is used for the
// resource value in login and renewal, which keeps the two equal.
std::string service_base(const MinutesAuthOptions& options) {
    std::string base(core::trim_unicode_whitespace(options.service_base));
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::expected<core::HttpClient, std::string> build_client(const MinutesAuthOptions& options) {
    core::HttpClientBuilder builder;
    // Redirects are held to the same origin because these requests carry the authorization code,
    // the verifier and the refresh token.
    builder.timeout(options.request_timeout).redirect(core::RedirectPolicy::same_origin());
    auto client = builder.build();
    if (!client) return refuse("网络客户端初始化失败：" + client.error().text());
    return std::move(*client);
}

struct MinutesEndpoints {
    std::string authorization;
    std::string token;
    std::string registration;
};

// The authorisation server's metadata, each endpoint checked to be on the service's host.
std::expected<MinutesEndpoints, std::string> discover_endpoints(const core::HttpClient& client,
                                                                const MinutesAuthOptions& options) {
    auto meta = send(client, core::HttpRequest::get(service_base(options) + "/.well-known/oauth-authorization-server"));
    if (!meta) return refuse("连不上钉钉听记服务：" + meta.error().text());
    if (meta->status < 200 || meta->status > 299) return refuse("钉钉听记授权服务返回 HTTP " + http_status_text(meta->status));
    // With exceptions switched off, malformed JSON yields a discarded value instead of throwing,
    // so rejection is left to the check of the three members below.
    const Json doc = Json::parse(meta->body, nullptr, false);
    auto authorization = core::json_text_member(doc, "authorization_endpoint");
    auto token = core::json_text_member(doc, "token_endpoint");
    auto registration = core::json_text_member(doc, "registration_endpoint");
    if (!authorization || !token || !registration) return refuse("钉钉听记授权服务元数据无法解析");
    MinutesEndpoints out;
    // Each endpoint is checked before any of them is used, and one failure rejects the whole set.
    out.authorization = QM_TRY(check_minutes_endpoint(*authorization, options));
    out.token = QM_TRY(check_minutes_endpoint(*token, options));
    out.registration = QM_TRY(check_minutes_endpoint(*registration, options));
    return out;
}

// A token answer's members; none when `access_token` is missing or `expires_in` is not an integer.
std::optional<MinutesTokenResponse> read_token_response(const std::string& body) {
    // Not const, because the string members of the parsed tree are wiped in place before
    // returning.
    Json answer = Json::parse(body, nullptr, false);
    auto access = core::json_text_member(answer, "access_token");
    std::optional<MinutesTokenResponse> out;
    if (access) {
        MinutesTokenResponse response;
        response.access_token = std::move(*access);
        response.refresh_token = core::json_text_member(answer, "refresh_token");
        response.scope = core::json_text_member(answer, "scope");
        bool readable = true;
        // A missing or null expires_in is accepted and left unset, which later means a default
        // lifetime. Any other non-integer, such as the string "3600", rejects the whole answer.
        if (auto it = answer.find("expires_in"); it != answer.end() && !it->is_null()) {
            if (it->is_number_integer()) {
                response.expires_in = it->get<int64_t>();
            } else {
                readable = false;
            }
        }
        if (readable) {
            out = std::move(response);
        } else {
            // The tokens have already been moved out of the tree into response, so the sweep below
            // would not reach them on this path.
            wipe_secret_string(response.access_token);
            if (response.refresh_token) wipe_secret_string(*response.refresh_token);
        }
    }
    // The tree holds its own copies of the strings, such as the refresh token, so its top-level
    // string members are wiped whether or not the answer was accepted.
    if (answer.is_object()) {
        for (auto& [k, v] : answer.items()) {
            if (v.is_string()) wipe_secret_string(v.get_ref<std::string&>());
        }
    }
    return out;
}

// A stored record; none for text that is not one.
std::optional<MinutesTokenRecord> read_token_record(const std::string& text) {
    Json doc = Json::parse(text, nullptr, false);
    std::optional<MinutesTokenRecord> out;
    auto client_id = core::json_text_member(doc, "client_id");
    auto access = core::json_text_member(doc, "access_token");
    // An object is required before find; for anything else the end iterator makes the check below
    // fail. client_id, access_token and an integer expires_at are mandatory, while refresh_token
    // and scope may be absent.
    auto expires = doc.is_object() ? doc.find("expires_at") : doc.end();
    if (client_id && access && expires != doc.end() && expires->is_number_integer()) {
        MinutesTokenRecord r;
        r.client_id = std::move(*client_id);
        r.access_token = std::move(*access);
        r.refresh_token = core::json_text_member(doc, "refresh_token");
        r.expires_at = expires->get<int64_t>();
        r.scope = core::json_text_member(doc, "scope");
        out = std::move(r);
    }
    if (doc.is_object()) {
        for (auto& [k, v] : doc.items()) {
            if (v.is_string()) wipe_secret_string(v.get_ref<std::string&>());
        }
    }
    return out;
}

void wipe_record(MinutesTokenRecord& r) {
    wipe_secret_string(r.access_token);
    if (r.refresh_token) wipe_secret_string(*r.refresh_token);
}

// Steps 2 to 12: the record to save, or the failure text.
std::expected<MinutesTokenRecord, std::string> obtain_token_record(const MinutesAuthOptions& options,
                                                                   const core::Clock& clock) {
    auto client = QM_TRY(build_client(options));

    // The listener is opened before registration because the redirect address, port included, is
    // part of what gets registered.
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return refuse(std::string("本机无法开启登录回调：") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; getsockname below writes the chosen one back into
    // addr.
    addr.sin_port = 0;
    // Bound to loopback, so other machines cannot connect to the callback port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        return refuse(std::string("本机无法开启登录回调：") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return refuse(std::string("本机无法开启登录回调：") + std::strerror(errno));
    }
    // This exact string goes into the registration, the authorization query and the token
    // exchange. OAuth servers compare them, so all three must use the same variable.
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";

    const std::string resource = service_base(options) + "/mcp";

    const MinutesEndpoints endpoints = QM_TRY(discover_endpoints(client, options));
    const std::string& authorization_endpoint = endpoints.authorization;
    const std::string& token_endpoint = endpoints.token;
    const std::string& registration_endpoint = endpoints.registration;

    // Registration of a new public client.
    Json reg = Json::object();
    reg["client_name"] = "卷宗台";
    reg["redirect_uris"] = Json::array({redirect_uri});
    reg["grant_types"] = Json::array({"authorization_code", "refresh_token"});
    reg["response_types"] = Json::array({"code"});
    // "none" declares a client without a secret. The PKCE verifier, sent with the code exchange,
    // is what links that exchange to the browser request.
    reg["token_endpoint_auth_method"] = "none";
    core::HttpRequest reg_request = core::HttpRequest::make("POST", registration_endpoint, reg.dump());
    reg_request.header("Content-Type", "application/json");
    auto registered = send(client, std::move(reg_request));
    if (!registered) return refuse("注册登录客户端失败：" + registered.error().text());
    auto client_id = core::json_text_member(Json::parse(registered->body, nullptr, false), "client_id");
    // Success is judged by the presence of client_id, not by the status; the status only goes into
    // the message.
    if (!client_id) return refuse("注册登录客户端失败（HTTP " + http_status_text(registered->status) + "）");

    // 48 random bytes encode to 64 characters, within the 43 to 128 that PKCE allows for a
    // verifier. The 24 bytes of the state give 32 characters.
    std::string verifier = QM_TRY(random_url_token(48));
    const std::string state = QM_TRY(random_url_token(24));
    // Holds a reference, so it must be declared after the verifier. It then wipes the verifier on
    // each later return, early failures included.
    struct WipeVerifier {
        std::string& v;
        ~WipeVerifier() { wipe_secret_string(v); }
    } wipe_verifier{verifier};

    auto auth_url = parse_service_url(authorization_endpoint);
    if (!auth_url) return refuse("钉钉授权地址无效");
    const std::string query = form_encode_pairs({{"response_type", "code"},
                                                 {"client_id", *client_id},
                                                 {"redirect_uri", redirect_uri},
                                                 {"scope", std::string(kMinutesScope)},
                                                 {"state", state},
                                                 {"code_challenge", pkce_s256_challenge(verifier)},
                                                 {"code_challenge_method", "S256"},
                                                 {"resource", resource}});
    // A query already present in the endpoint is kept: "a=1" becomes "a=1&response_type=code...".
    // Without one, the new query stands alone.
    auth_url->query = auth_url->query && !auth_url->query->empty() ? *auth_url->query + "&" + query : query;
    auth_url->fragment.reset();
    // The assembled address is parsed once more before it is handed to the browser opener.
    if (!parse_service_url(auth_url->serialize())) return refuse("钉钉授权地址无效");
    // Calling an empty std::function would throw, so a missing opener is reported as an ordinary
    // failure.
    if (!options.open_browser) return refuse("无法打开浏览器：no browser opener");
    if (auto opened = options.open_browser(auth_url->serialize()); !opened) {
        return refuse("无法打开浏览器：" + opened.error());
    }

    WaitResult waited = wait_for_callback(listener.get(), state, options);
    if (waited.end == WaitEnd::Timeout) return refuse("等了 5 分钟没收到浏览器授权，已取消；请重新点「登录」");
    if (waited.end == WaitEnd::Cancelled) return refuse("已取消登录");
    std::optional<std::string> code = callback_param(waited.params, "code");
    // The state has already matched, so a missing code is the server's reply to this login.
    // "access_denied" is the standard OAuth code for a user who declined and gets its own message.
    if (!code) {
        auto error = callback_param(waited.params, "error");
        if (!error) return refuse("钉钉授权失败");
        if (*error == "access_denied") return refuse("你在钉钉授权页点了拒绝，没有登录");
        return refuse("钉钉授权失败：" + *error);
    }
    struct WipeCode {
        std::string& c;
        ~WipeCode() { wipe_secret_string(c); }
    } wipe_code{*code};

    // Token exchange.
    core::HttpRequest token_request = core::HttpRequest::make(
        "POST", token_endpoint,
        form_encode_pairs({{"grant_type", "authorization_code"},
                           {"code", *code},
                           {"redirect_uri", redirect_uri},
                           {"client_id", *client_id},
                           {"code_verifier", verifier},
                           {"resource", resource}}));
    token_request.header("Content-Type", "application/x-www-form-urlencoded");
    auto exchanged = send(client, std::move(token_request));
    if (!exchanged) return refuse("换取登录凭证失败：" + exchanged.error().text());
    // The raw body contains the tokens as text, so it is wiped on each exit from here on,
    // including the HTTP error and the unreadable answer.
    struct WipeBody {
        std::string& b;
        ~WipeBody() { wipe_secret_string(b); }
    } wipe_body{exchanged->body};
    if (exchanged->status < 200 || exchanged->status > 299) {
        return refuse("换取登录凭证失败（HTTP " + http_status_text(exchanged->status) + "）");
    }
    auto parsed = read_token_response(exchanged->body);
    if (!parsed) return refuse("钉钉返回的登录凭证无法解析");
    MinutesTokenResponse& response = *parsed;
    // There is no earlier record at a first sign-in, so a refresh token the server leaves out
    // stays absent. The builder copies the tokens, which is why the response's own strings are
    // wiped right after; the caller must wipe the returned record.
    MinutesTokenRecord record = build_minutes_token_record(response, *client_id, std::nullopt, clock);
    wipe_secret_string(response.access_token);
    if (response.refresh_token) wipe_secret_string(*response.refresh_token);
    return record;
}

}  // namespace

std::string configured_minutes_service_base() {
    auto typed = settings::load_typed_v5_settings();
    // Settings that cannot be loaded do not block sign-in; the built-in base address is used
    // instead.
    if (!typed) return std::string(kMinutesServiceBase);
    return settings::endpoint_or(typed->settings, &settings::V5ServiceEndpoints::dingtalk_base_url, kMinutesServiceBase);
}

// ---------------------------------------------------------------- the pieces

std::mutex& minutes_token_lock() {
    // Guards the stored record across a read and the write that depends on it. The mutex is not
    // recursive, so code holding it must not call the login, logout or access token functions.
    // Like the login flag, it is not destroyed at exit.
    static std::mutex* mu = new std::mutex();
    return *mu;
}

// Returns count random bytes as base64url without padding, fit for a query string. A short result
// from the generator is an error rather than a weaker token.
std::expected<std::string, std::string> random_url_token(std::size_t count) {
    std::string bytes = core::random_bytes(count);
    if (bytes.size() != count) return refuse("生成随机数失败");
    std::string out = core::base64url_encode(bytes);
    wipe_secret_string(bytes);
    while (out.ends_with('=')) out.pop_back();
    return out;
}

// PKCE S256 hashes the verifier's characters and encodes the raw digest, not its hex form. The 32
// bytes give 44 characters with one "=", so 43 remain once the padding is removed.
std::string pkce_s256_challenge(std::string_view verifier) {
    const auto digest = core::sha256(verifier);
    std::string out = core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    while (out.ends_with('=')) out.pop_back();
    return out;
}

// Works on the request line alone. "GET /callback?code=a&state=b HTTP/1.1" splits into three
// words, and the second yields the pairs code=a and state=b. No value means the request is not for
// the callback and gets a 404, whereas an empty list means the callback was called without a
// query.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_callback_request(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() < 2 || words[0] != "GET") return std::nullopt;
    // The request target is just a path and query, so a fixed scheme and host are put in front to
    // let the URL parser handle it.
    auto url = parse_service_url("http://127.0.0.1" + std::string(words[1]));
    if (!url || url->path != "/callback") return std::nullopt;
    if (!url->query) return std::vector<std::pair<std::string, std::string>>{};
    return parse_form_pairs(*url->query);
}

std::optional<std::string> callback_param(const std::vector<std::pair<std::string, std::string>>& params,
                                          std::string_view name) {
    for (const auto& [k, v] : params) {
        // The first match wins when a name is repeated: state=a&state=b gives "a".
        if (k == name) return v;
    }
    return std::nullopt;
}

// Both outcomes are sent as 200, since the page is there for the user to read; only the sentence
// differs.
std::string callback_page_response(bool success) {
    const std::string body =
        std::string("<!doctype html><meta charset=\"utf-8\"><title>卷宗台</title>"
                    "<p style=\"font:16px -apple-system,sans-serif;margin:48px\">") +
        (success ? "授权成功，可以关闭这个页面，回到卷宗台。" : "授权没有完成，请回到卷宗台查看提示。") + "</p>";
    // Content-Length counts bytes, and size() supplies that: each Chinese character takes three
    // bytes in UTF-8, so a character count would cut the page short.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The metadata comes from the network, so an endpoint is accepted only with the scheme and host of
// the configured base. A base that does not parse is refused in the same way. The returned text is
// the parsed URL written out again, not the input.
std::expected<std::string, std::string> check_minutes_endpoint(std::string_view text,
                                                               const MinutesAuthOptions& options) {
    auto url = parse_service_url(text);
    if (!url) return refuse("钉钉听记授权端点无效");
    auto base = parse_service_url(options.service_base);
    if (!base || url->scheme != base->scheme || url->host != base->host) {
        return refuse("钉钉听记授权端点不在预期域名下，已拒绝");
    }
    return url->serialize();
}

// Builds the text for error messages: 404 gives "404 Not Found", and a code outside the table,
// such as 599, gives "599 <unknown status code>".
std::string http_status_text(int status) {
    static const std::pair<int, const char*> kPhrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status) return std::to_string(status) + " " + phrase;
    }
    return std::to_string(status) + " <unknown status code>";
}

MinutesTokenRecord build_minutes_token_record(const MinutesTokenResponse& response, std::string_view client_id,
                                              const std::optional<MinutesTokenRecord>& earlier,
                                              const core::Clock& clock) {
    MinutesTokenRecord r;
    r.client_id = std::string(client_id);
    r.access_token = response.access_token;
    // A renewal answer may omit the refresh token or scope, meaning the old ones still hold.
    // Without this carry-over the next renewal would have no refresh token and the user would be
    // signed out.
    r.refresh_token = response.refresh_token ? response.refresh_token : (earlier ? earlier->refresh_token : std::nullopt);
    r.scope = response.scope ? response.scope : (earlier ? earlier->scope : std::nullopt);
    int64_t lifetime = 3600;
    // The lifetime is 3600 seconds when none was given and at least 60 otherwise: 7200 stays 7200,
    // while 30, 0 or a negative number becomes 60. At time 1000 a lifetime of 60 gives expires_at
    // 1060, which the 60-second margin in minutes_access_token already treats as due, so the next
    // call renews.
    if (response.expires_in) lifetime = *response.expires_in >= 61 ? *response.expires_in : 60;
    r.expires_at = core::unix_seconds(clock.now()) + lifetime;
    return r;
}

// Writes the form that read_token_record reads, so member names and types must change in both
// together. The returned text contains the tokens in the clear, and callers wipe it once it has
// been handed to the broker.
std::string minutes_token_record_json(const MinutesTokenRecord& r) {
    Json j = Json::object();
    j["client_id"] = r.client_id;
    j["access_token"] = r.access_token;
    j["refresh_token"] = r.refresh_token ? Json(*r.refresh_token) : Json(nullptr);
    j["expires_at"] = r.expires_at;
    j["scope"] = r.scope ? Json(*r.scope) : Json(nullptr);
    std::string out = j.dump();
    wipe_secret_string(j["access_token"].get_ref<std::string&>());
    // Guarded because get_ref for a string throws when the member is null.
    if (r.refresh_token) wipe_secret_string(j["refresh_token"].get_ref<std::string&>());
    return out;
}

// ---------------------------------------------------------------- the commands

std::expected<Json, std::string> load_minutes_status(const CredentialBroker& broker) {
    auto current = QM_TRY(lookup_minutes_credential(broker));
    Json out = Json::object();
    // Connected means that a valid entry with a secret is stored. The token is neither decoded nor
    // tried, so an expired access token still counts as connected.
    const bool connected = current && current->state == CredentialState::valid && current->secret_present;
    out["connected"] = connected;
    out["verified_at"] = connected && current->verified_at ? Json(credential_time_text(*current->verified_at))
                                                           : Json(nullptr);
    return out;
}

std::expected<Json, std::string> dingtalk_minutes_login(const CredentialBroker& broker,
                                                        const MinutesAuthOptions& options, const core::Clock& clock) {
    bool expected = false;
    // Tests and sets the flag in one atomic step, so of two simultaneous logins exactly one goes
    // on.
    if (!login_guard().compare_exchange_strong(expected, true)) {
        return refuse("已经有一个登录在进行，请先在浏览器里完成，或点「取消」");
    }
    GuardRelease release;

    // Runs without the token mutex, because the browser wait can be long and would hold up token
    // requests and logout. The mutex is taken below, for the save alone.
    auto record = obtain_token_record(options, clock);
    if (!record) {
        // Cut by Unicode scalars rather than bytes, so a Chinese message is not split inside a
        // character. This must come before the error is moved out below.
        base::append_diagnostic_log_line("[dingtalk-minutes] login failed: " +
                                         std::string(core::prefix_scalars(record.error(), 120)));
        return refuse(std::move(record.error()));
    }
    struct WipeRecord {
        MinutesTokenRecord& r;
        ~WipeRecord() {
            wipe_secret_string(r.access_token);
            if (r.refresh_token) wipe_secret_string(*r.refresh_token);
        }
    } wipe_record{*record};

    {
        std::lock_guard lock(minutes_token_lock());
        // Looked up after the browser step and under the mutex, so the handle and revision reflect
        // any logout or renewal that happened in the meantime.
        auto current = QM_TRY(lookup_minutes_credential(broker));
        // An entry that is revoked or has no secret is treated as absent, so the save below
        // creates a new handle instead of updating the old one.
        if (current && !(current->state == CredentialState::valid && current->secret_present)) current.reset();
        std::string json = minutes_token_record_json(*record);
        BrokerSaveRequest save;
        save.owner_scope = CredentialOwnerScope::global();
        save.provider_or_connector_id = std::string(kMinutesConnectorId);
        save.origin = CredentialOrigin::user_entered;
        save.kind = CredentialKind::oauth_refresh_token;
        save.secret = SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
        // The plain JSON is wiped as soon as SecretBytes is built, so that object must hold its
        // own bytes rather than a view of this string.
        wipe_secret_string(json);
        CredentialResult<CredentialMetadata> saved;
        if (current) {
            save.handle = current->handle;
            // Replaces the existing entry against the revision just read, so a change made in
            // between shows up as a failed save rather than being overwritten.
            saved = broker.save_verified_credential_cas(std::move(save), current->revision);
        } else {
            save.handle = CredentialHandle::generate();
            saved = broker.save_broker_credential(std::move(save));
        }
        if (!saved) return refuse("保存登录凭证失败：" + saved.error().text());
    }
    if (options.count_feature) options.count_feature("action:dingtalk_minutes_login");
    base::append_diagnostic_log_line("[dingtalk-minutes] login succeeded");
    // Reads the state back from the broker rather than assuming it. The mutex was released with
    // the block above.
    return load_minutes_status(broker);
}

std::expected<Json, std::string> dingtalk_minutes_logout(const CredentialBroker& broker) {
    {
        std::lock_guard lock(minutes_token_lock());
        auto current = QM_TRY(lookup_minutes_credential(broker));
        // With nothing usable stored there is nothing to revoke, so a repeated logout succeeds and
        // simply reports the status.
        if (current && current->state == CredentialState::valid && current->secret_present) {
            if (auto revoked = broker.revoke_credential(current->handle, current->revision); !revoked) {
                return refuse("清除登录凭证失败：" + revoked.error().text());
            }
        }
    }
    return load_minutes_status(broker);
}

// ---------------------------------------------------------------- the access token

std::string MinutesError::text() const {
    if (kind == Kind::not_logged_in) return std::string(kMinutesNotLoggedInText);
    return "钉钉 AI 听记暂时不可用：" + detail;
}

namespace {

std::unexpected<MinutesError> unavailable(std::string why) {
    return std::unexpected(MinutesError::unavailable(std::move(why)));
}
std::unexpected<MinutesError> not_logged_in() { return std::unexpected(MinutesError::not_logged_in()); }

// A refused renewal: the stored sign-in is forgotten.
std::unexpected<MinutesError> forget_sign_in(const CredentialBroker& broker, const CredentialMetadata& m) {
    // Called with the token mutex held. A failed revoke is logged and not returned: the caller is
    // told to sign in again either way.
    if (auto revoked = broker.revoke_credential(m.handle, m.revision); !revoked) {
        base::append_diagnostic_log_line("[dingtalk-minutes] revoke after refresh rejection failed: 清除登录凭证失败：" +
                                         revoked.error().text());
    }
    return not_logged_in();
}

}  // namespace

std::expected<std::string, MinutesError> minutes_access_token(const CredentialBroker& broker, bool force_renewal,
                                                              const MinutesAuthOptions& options,
                                                              const core::Clock& clock) {
    // Held through the network renewal too. Two callers finding the same expired token would
    // otherwise both spend one refresh token; this way the second waits, then reads the new
    // record. The cost is that logout and a login's save wait as well.
    std::lock_guard lock(minutes_token_lock());
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), kMinutesConnectorId, kMinutesKind);
    if (!found) return unavailable(found.error().text());
    if (!*found) return not_logged_in();
    // Copied because its handle and revision are needed for the lease, for the save and for a
    // possible revoke.
    const CredentialMetadata m = **found;
    if (m.state != CredentialState::valid || !m.secret_present) return not_logged_in();

    SecretLeaseBinding binding;
    binding.provider_or_connector_id = m.provider_or_connector_id;
    binding.deadline = clock.steady_now() + kDefaultLeaseLifetime;
    binding.handle = m.handle.text();
    binding.revision = m.revision;
    binding.consumer = LeaseConsumer::connector;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return unavailable(lease.error().text());
    // A different handle or revision means the entry changed between the lookup and the lease, so
    // the secret would not match the metadata held here.
    if (lease->binding().handle != binding.handle || lease->binding().revision != binding.revision) {
        return unavailable("登录凭证刚刚变化，请重试");
    }
    std::optional<MinutesTokenRecord> stored;
    bool utf8 = true;
    // The secret bytes are read inside the callback, which passes its findings out through stored
    // and utf8. It returns true even for unusable content, so the checks below can tell a failed
    // lease, invalid UTF-8 and an unreadable record apart.
    auto consumed = consume_secret_lease(
        *lease, binding,
        [&](std::span<const std::uint8_t> b) {
            std::string text(reinterpret_cast<const char*>(b.data()), b.size());
            if (core::is_valid_utf8(text)) {
                stored = read_token_record(text);
            } else {
                utf8 = false;
            }
            wipe_secret_string(text);
            return true;
        },
        clock);
    if (!consumed) return unavailable(consumed.error().text());
    if (!utf8) return unavailable("credential material 不是有效 UTF-8");
    if (!stored) return not_logged_in();
    struct WipeStored {
        MinutesTokenRecord& r;
        ~WipeStored() { wipe_record(r); }
    } wipe_stored{*stored};

    // Keeps a 60-second margin so a token does not run out on its way to the service. With
    // expires_at 5000, time 4939 still returns the stored token (4999 < 5000), while 4940 renews.
    // force_renewal skips this test even for a token that looks fresh.
    if (!force_renewal && core::unix_seconds(clock.now()) + 60 < stored->expires_at) return stored->access_token;
    // Without a refresh token the record cannot be renewed, so the entry is revoked and the user
    // has to sign in again.
    if (!stored->refresh_token) return forget_sign_in(broker, m);

    auto client = build_client(options);
    if (!client) return unavailable(client.error());
    // The token endpoint is not part of the stored record, so each renewal discovers and checks it
    // anew.
    auto endpoints = discover_endpoints(*client, options);
    if (!endpoints) return unavailable(endpoints.error());
    core::HttpRequest request = core::HttpRequest::make(
        "POST", endpoints->token,
        form_encode_pairs({{"grant_type", "refresh_token"},
                           {"refresh_token", *stored->refresh_token},
                           {"client_id", stored->client_id},
                           {"resource", service_base(options) + "/mcp"}}));
    request.header("Content-Type", "application/x-www-form-urlencoded");
    auto renewed = send(*client, std::move(request));
    if (!renewed) return unavailable("续期失败：" + renewed.error().text());
    struct WipeBody {
        std::string& b;
        ~WipeBody() { wipe_secret_string(b); }
    } wipe_body{renewed->body};
    // 400 and 401 are how an OAuth server rejects a refresh token, so the sign-in is dropped.
    // Network failures and other statuses, such as 503, keep the stored entry for a later attempt.
    if (renewed->status == 400 || renewed->status == 401) return forget_sign_in(broker, m);
    if (renewed->status < 200 || renewed->status > 299) {
        return unavailable("续期失败（HTTP " + http_status_text(renewed->status) + "）");
    }
    auto response = read_token_response(renewed->body);
    if (!response) return unavailable("续期回包无法解析");
    // The stored record is passed as the earlier one, which lets its refresh token and scope
    // survive an answer that omits them.
    MinutesTokenRecord next = build_minutes_token_record(*response, stored->client_id, *stored, clock);
    wipe_secret_string(response->access_token);
    if (response->refresh_token) wipe_secret_string(*response->refresh_token);
    struct WipeNext {
        MinutesTokenRecord& r;
        ~WipeNext() { wipe_record(r); }
    } wipe_next{next};

    std::string json = minutes_token_record_json(next);
    BrokerSaveRequest save;
    save.owner_scope = CredentialOwnerScope::global();
    save.provider_or_connector_id = std::string(kMinutesConnectorId);
    save.origin = m.origin;
    save.kind = CredentialKind::oauth_refresh_token;
    save.handle = m.handle;
    save.secret = SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    wipe_secret_string(json);
    // The new token is handed out only once its record is stored. The save is tied to the revision
    // read at the start, so a concurrent change makes it fail instead of being overwritten.
    auto saved = broker.save_verified_credential_cas(std::move(save), m.revision);
    if (!saved) return unavailable("保存登录凭证失败：" + saved.error().text());
    // An explicit copy, since the guard wipes next when the function returns. The caller now holds
    // a plain token and is responsible for it.
    return std::string(next.access_token);
}

}  // namespace qm::credentials

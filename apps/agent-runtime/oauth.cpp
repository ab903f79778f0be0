/*
 * Signs a user in by OAuth and hands back the tokens, either by polling with a device code or by
 * catching a browser redirect on a loopback port. Both flows talk to the provider through
 * post_form, turn a 2xx token answer into OAuthTokens with tokens_of, and turn other statuses into
 * a sentence for the user with token_refusal. The browser flow has to open its listener before it
 * builds the authorization address, because the port the system picks is part of the redirect
 * address. Cancellation comes back as an empty error text, while other failures carry a sentence.
 */
#include "oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::agent_runtime {

namespace {

using core::Json;

// Overwrites the characters in place and keeps the length, so a wiped string is not empty() but a
// run of NULs. Take out what is still needed before calling it.
void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

// An unset variable and one holding only white space both come back empty, so callers need a
// single empty() check.
std::string env_text(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::string(core::trim_unicode_whitespace(v)) : std::string();
}

// Wall-clock time, because an expiry stamp has to mean something outside this process. The waits
// in this code use steady_clock instead, which a change of the system time does not move.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// post_form always stores an object in body, so members can be looked up without testing the kind
// of value first.
struct TokenAnswer {
    int status = 0;
    Json body;
};

// A form POST whose JSON answer is read whatever the status.
std::expected<TokenAnswer, std::string> post_form(const std::string& url,
                                                  const std::vector<std::pair<std::string, std::string>>& fields) {
    auto client = core::http_client_builder_for_url(url).connect_timeout(std::chrono::seconds(10))
                      .timeout(std::chrono::seconds(30))
                      .build();
    if (!client) return std::unexpected(fmt::format("无法连接登录服务：{}", client.error().text()));
    std::string body = form_encode(fields);
    auto request = core::HttpRequest::make("POST", url, body);
    wipe(body);
    request.header("Content-Type", "application/x-www-form-urlencoded").header("Accept", "application/json");
    // The request takes no cancel token, so a cancel during a post is noticed only at the next
    // check of the hooks once the post has returned.
    auto response = client->send(request, core::CancelToken::never());
    wipe(request.body);
    if (!response) return std::unexpected(fmt::format("无法连接登录服务：{}", response.error().message()));
    TokenAnswer out;
    out.status = response->status;
    auto parsed = core::parse_json(response->body);
    wipe(response->body);
    // An answer that is not a JSON object, such as an HTML error page, becomes an empty object.
    // token_refusal then finds no error code and falls back to the HTTP status.
    out.body = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    return out;
}

// A missing, negative, fractional or quoted number counts as not given: "expires_in": "3600"
// yields nullopt just as a missing member does.
std::optional<std::uint64_t> count_member(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Empties the answer as it reads it: the members are copied out first, then every top-level string
// in body is overwritten. Nothing can be read from body's strings afterwards.
std::expected<OAuthTokens, std::string> tokens_of(Json& body) {
    OAuthTokens t;
    t.access = core::json_text_member_or(body, "access_token");
    t.refresh = core::json_text_member_or(body, "refresh_token");
    const auto expires_in = count_member(body, "expires_in");
    for (auto& [k, v] : body.items())
        if (v.is_string()) wipe(v.get_ref<std::string&>());
    // Only the access token is required; a missing refresh token leaves t.refresh empty.
    if (t.access.empty()) return std::unexpected("登录服务没有返回访问令牌");
    // Zero stands for an unknown expiry. An expires_in of 3600 gives the present time plus
    // 3,600,000 ms.
    t.expires_at_ms = expires_in ? now_ms() + *expires_in * 1000 : 0;
    return t;
}

// The provider's refusal in words, without anything it echoed back.
std::string token_refusal(const TokenAnswer& a) {
    const std::string error = core::json_text_member_or(a.body, "error");
    if (error == "access_denied") return "已在登录页拒绝授权";
    if (error == "expired_token") return "设备码已过期，请重新登录";
    if (error == "invalid_grant") return "授权码无效或已过期，请重新登录";
    if (error == "invalid_client" || error == "unauthorized_client") return "登录服务不认可本应用的客户端标识";
    // Only the short error code is quoted, cut to 64 characters; a longer description from the
    // provider is not shown.
    if (!error.empty()) return fmt::format("登录服务拒绝了令牌请求（{}）", core::prefix_scalars(error, 64));
    return fmt::format("登录服务拒绝了令牌请求（HTTP {}）", a.status);
}

// Returns false as soon as the hook reports a cancel and true when the time is up. The hook is
// asked once more at the end, so a cancel during the last slice, or with a zero wait, still
// counts.
bool sleep_unless_cancelled(const OAuthHooks& hooks, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (hooks.cancelled && hooks.cancelled()) return false;
        // Slices of at most 20 ms keep a cancel quick to notice; a wait shorter than that sleeps
        // its own length.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(20), d));
    }
    return !(hooks.cancelled && hooks.cancelled());
}

// One listening socket on 127.0.0.1 for the redirect.
struct Listener {
    // The destructor closes this descriptor, so every return from run_browser_flow frees the port.
    // Pass a Listener by reference, since a copy would close the same descriptor again.
    int fd = -1;
    int port = 0;
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// Stores the descriptor in l at once, so the caller's Listener closes it even when a later step
// here fails.
std::expected<void, std::string> open_listener(Listener& l) {
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return std::unexpected("无法打开本机登录回调端口");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Binding to the loopback address keeps the port out of reach of other machines.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below finds out which one it was.
    addr.sin_port = 0;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd, 4) != 0)
        return std::unexpected("无法打开本机登录回调端口");
    socklen_t len = sizeof addr;
    if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected("无法打开本机登录回调端口");
    l.port = ntohs(addr.sin_port);
    return {};
}

void answer_page(int fd, int status, std::string_view text) {
    // The text goes into the page unescaped, so pass fixed sentences only, never anything taken
    // from the request.
    const std::string page = fmt::format("<!doctype html><meta charset=\"utf-8\"><p>{}</p>", text);
    const std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, status == 200 ? "OK" : (status == 404 ? "Not Found" : "Bad Request"), page.size(), page);
    std::size_t sent = 0;
    while (sent < reply.size()) {
        // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a connection
        // the browser has closed into an error return instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// The query of the first GET /callback that arrives, or the failure.
std::expected<std::map<std::string, std::string>, std::string> await_callback(Listener& l, const OAuthHooks& hooks) {
    const auto deadline = std::chrono::steady_clock::now() + hooks.browser_wait;
    for (;;) {
        if (hooks.cancelled && hooks.cancelled()) return std::unexpected(std::string());
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("等待浏览器登录超时");
        pollfd p{l.fd, POLLIN, 0};
        // Waiting 50 ms at a time brings the loop back to the cancel and deadline checks even when
        // no browser connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[2048];
        // Reads until the blank line that ends the headers, 16384 bytes, or two seconds of
        // silence. Only the request line is used afterwards.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // "GET /callback?query HTTP/1.1"
        const auto line_end = head.find("\r\n");
        const std::string_view line = std::string_view(head).substr(0, line_end);
        std::string_view target;
        // Any other method leaves target empty, which fails the path test below and gets the 404
        // page.
        if (line.starts_with("GET ")) {
            target = line.substr(4);
            target = target.substr(0, target.find(' '));
        }
        const auto q = target.find('?');
        const std::string_view path = target.substr(0, q);
        // Browsers also ask for things like /favicon.ico; such a request is answered and the wait
        // goes on.
        if (path != "/callback") {
            answer_page(c, 404, "未知地址");
            ::close(c);
            wipe(head);
            continue;
        }
        // target is a view into head, so the query must be copied out before head is wiped.
        auto query = parse_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
        wipe(head);
        const bool failed = query.contains("error") || !query.contains("code");
        answer_page(c, failed ? 400 : 200, failed ? "登录没有完成，请回到 QuillMark 重试。" : "登录完成，可以关闭此页面，回到 QuillMark。");
        ::close(c);
        return query;
    }
}

}  // namespace

// Declaring the moves in the header removes the copies, so tokens are handed on by moving.
OAuthTokens::~OAuthTokens() {
    wipe(access);
    wipe(refresh);
}

std::optional<OAuthConfig> oauth_config_from_env(std::string_view provider_id) {
    std::string prefix = "QUILLMARK_RUNTIME_";
    // Provider "my-ai" reads QUILLMARK_RUNTIME_MY_AI_OAUTH_CLIENT_ID and its siblings. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (char ch : provider_id) prefix += ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    prefix += "_OAUTH_";
    OAuthConfig c;
    c.client_id = env_text(prefix + "CLIENT_ID");
    c.device_url = env_text(prefix + "DEVICE_URL");
    c.authorize_url = env_text(prefix + "AUTHORIZE_URL");
    c.token_url = env_text(prefix + "TOKEN_URL");
    c.scope = env_text(prefix + "SCOPE");
    if (c.client_id.empty() || c.token_url.empty() || (c.device_url.empty() && c.authorize_url.empty()))
        return std::nullopt;
    return c;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto escape = [](std::string_view s) {
        std::string out;
        for (unsigned char ch : s) {
            // Works byte by byte: a space becomes %20 rather than a plus sign, and a UTF-8
            // character becomes one escape per byte.
            if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
                out += static_cast<char>(ch);
            else
                out += fmt::format("%{:02X}", ch);
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += escape(k);
        out += '=';
        out += escape(v);
    }
    return out;
}

// "code=a%2Bb&x" gives code "a+b" and x an empty value. When a key comes twice the last value
// wins.
std::map<std::string, std::string> parse_query(std::string_view query) {
    auto unescape = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size() &&
                       std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                // Both digits were checked above, so stoi cannot throw here. An incomplete or
                // malformed escape such as "%4" or "%zz" is kept as it stands.
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Moves on before the empty-pair test, so "a=1&&b=2" cannot loop forever on the gap.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        out[unescape(pair.substr(0, eq))] = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));
    }
    return out;
}

std::expected<OAuthTokens, std::string> run_device_code_flow(const OAuthConfig& config, const OAuthHooks& hooks) {
    if (config.device_url.empty()) return std::unexpected("该 provider 不提供设备码登录");
    std::vector<std::pair<std::string, std::string>> ask = {{"client_id", config.client_id}};
    if (!config.scope.empty()) ask.emplace_back("scope", config.scope);
    auto started = post_form(config.device_url, ask);
    if (!started) return std::unexpected(started.error());
    if (started->status < 200 || started->status > 299) return std::unexpected(token_refusal(*started));
    std::string device_code = core::json_text_member_or(started->body, "device_code");
    DeviceCodeInfo info;
    info.user_code = core::json_text_member_or(started->body, "user_code");
    info.verification_uri = core::json_text_member_or(started->body, "verification_uri");
    if (info.verification_uri.empty())
        info.verification_uri = core::json_text_member_or(started->body, "verification_url");
    info.interval_seconds = count_member(started->body, "interval");
    info.expires_in_seconds = count_member(started->body, "expires_in");
    if (device_code.empty() || info.user_code.empty() || info.verification_uri.empty())
        return std::unexpected("登录服务的设备码应答不完整");
    // Called before the first wait, since the user needs the code and address to approve the
    // sign-in while polling runs.
    if (hooks.on_device_code) hooks.on_device_code(info);

    // With the default floor of 1000 ms, a missing interval gives 5000 ms and an interval of 0
    // gives 1000 ms.
    auto interval = std::max(hooks.poll_floor, std::chrono::milliseconds(info.interval_seconds.value_or(5) * 1000));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(info.expires_in_seconds.value_or(900));
    for (;;) {
        if (!sleep_unless_cancelled(hooks, interval)) {
            wipe(device_code);
            return std::unexpected(std::string());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            wipe(device_code);
            return std::unexpected("设备码已过期，请重新登录");
        }
        auto answer = post_form(config.token_url, {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                   {"device_code", device_code},
                                                   {"client_id", config.client_id}});
        if (!answer) {
            wipe(device_code);
            return std::unexpected(answer.error());
        }
        if (answer->status >= 200 && answer->status <= 299) {
            wipe(device_code);
            return tokens_of(answer->body);
        }
        const std::string error = core::json_text_member_or(answer->body, "error");
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            // The longer wait stays for all later polls: 5 s becomes 10 s, then 15 s if the server
            // asks again.
            interval += std::chrono::seconds(5);
            continue;
        }
        wipe(device_code);
        return std::unexpected(token_refusal(*answer));
    }
}

std::expected<OAuthTokens, std::string> run_browser_flow(const OAuthConfig& config, const OAuthHooks& hooks) {
    if (config.authorize_url.empty()) return std::unexpected("该 provider 不提供浏览器登录");
    Listener listener;
    if (auto opened = open_listener(listener); !opened) return std::unexpected(opened.error());
    const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", listener.port);
    // The verifier stays in this process until the token request; the address carries only its
    // hash. That ties the code to the flow that asked for it.
    std::string verifier = core::base64url_encode(core::random_bytes(32));
    // The hash covers the encoded verifier text, because that text is what the token request sends
    // for comparison. The raw digest bytes are then encoded, not their hex form.
    const auto digest = core::sha256(verifier);
    const std::string challenge =
        core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    const std::string state = core::base64url_encode(core::random_bytes(16));
    std::vector<std::pair<std::string, std::string>> query = {{"response_type", "code"},
                                                              {"client_id", config.client_id},
                                                              {"redirect_uri", redirect},
                                                              {"code_challenge", challenge},
                                                              {"code_challenge_method", "S256"},
                                                              {"state", state}};
    if (!config.scope.empty()) query.emplace_back("scope", config.scope);
    // An authorize_url that already has a query is extended with "&" instead of a second "?".
    const std::string url =
        config.authorize_url + (config.authorize_url.find('?') == std::string::npos ? "?" : "&") + form_encode(query);
    if (hooks.on_url) hooks.on_url(url);

    auto callback = await_callback(listener, hooks);
    if (!callback) {
        wipe(verifier);
        return std::unexpected(callback.error());
    }
    // operator[] adds an empty entry for a missing key, so a redirect without a state fails the
    // comparison below like one with a wrong state.
    auto& params = *callback;
    // A redirect that does not carry our state was not started by us.
    if (params["state"] != state) {
        wipe(verifier);
        return std::unexpected("登录回调的 state 不匹配，已拒绝");
    }
    // Looked at only after the state matched, so an error from a foreign redirect is not reported
    // as the provider's.
    if (params.contains("error")) {
        wipe(verifier);
        return std::unexpected(params["error"] == "access_denied" ? "已在登录页拒绝授权" : "登录页没有完成授权");
    }
    std::string code = params["code"];
    if (code.empty()) {
        wipe(verifier);
        return std::unexpected("登录回调缺少授权码");
    }
    // redirect_uri repeats the exact address from the authorization request, which OAuth servers
    // compare before they give out tokens.
    auto answer = post_form(config.token_url, {{"grant_type", "authorization_code"},
                                               {"code", code},
                                               {"redirect_uri", redirect},
                                               {"client_id", config.client_id},
                                               {"code_verifier", verifier}});
    // The code exists twice, here and in the parsed query. Both are cleared whether or not the
    // request succeeded, before any return.
    wipe(code);
    wipe(params["code"]);
    wipe(verifier);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) return std::unexpected(token_refusal(*answer));
    return tokens_of(answer->body);
}

}  // namespace qm::agent_runtime

/*
 * Connects standard input and output to Feishu: commands are read as lines on the main thread, and
 * events are written as lines from whichever thread has one. Channel dispatches each command;
 * message calls and file sends go to two Worker queues, while a LongConnection thread receives
 * messages and card clicks and reconnects by itself. OpenApi is shared by these threads and keeps
 * the credentials, the tenant token and the HTTP client under one mutex. A start command has to
 * set the credentials before calls that need a token can work. Shutdown stops the connection
 * first, then lets both queues run dry.
 */
#include "feishu_channel.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_channel/channel_protocol.h"
#include "feishu_frames.h"

namespace qm::agent_runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using qm::core::Json;
namespace fb = qm::feishu_bot;

// Gives the open-platform address, which an environment variable may replace. The application
// secret is sent there, so an override that carries user info or uses plain http to another
// machine is ignored without a message. Trailing slashes go because paths are appended with their
// own.
std::string feishu_open_base_url() {
    std::string base = "https://open.feishu.cn";
    if (const char* env = std::getenv("QUILLMARK_FEISHU_OPEN_BASE_URL"); env != nullptr && *env) {
        auto shape = qm::core::parse_url_shape(env);
        const bool loopback_http = shape && shape->scheme == "http" &&
                                   (shape->host == "127.0.0.1" || shape->host == "localhost" || shape->host == "[::1]");
        if (shape && !shape->has_userinfo && (shape->scheme == "https" || loopback_http)) base = env;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

namespace {

// Events leave one whole line at a time, whichever thread writes them.
std::mutex g_out_mutex;
// The line is built before the lock is taken, so threads wait only for the write. Without the
// flush a reader on a pipe could get the event much later.
void emit(const fb::SidecarEvent& event) {
    const std::string line = fb::sidecar_event_line(event);
    std::lock_guard lock(g_out_mutex);
    std::cout << line << std::flush;
}

// Diagnostics are fixed codes only ("code" or "code cmd=<command> [http=N]
// [feishu=N]"): never a message text, a command line or an answer body.
void diag(std::string_view code) {
    std::lock_guard lock(g_out_mutex);
    std::cerr << "[feishu-channel] " << code << "\n" << std::flush;
}

// Permissions without which the bot cannot take and answer messages, and the
// one it needs only for sending files.
const std::vector<std::string> kRequiredScopes = {"im:message", "im:message.p2p_msg:readonly"};
const std::vector<std::string> kRecommendedScopes = {"im:resource"};
// The permission check itself reads the application's information, which
// Feishu grants under this permission (or the administrators' read-only one).
const std::string kAppInfoScope = "application:application:self_manage";
// Feishu's answer to a call whose permission the application lacks.
constexpr std::int64_t kScopeNotGranted = 99991672;

std::string permission_remediation(const std::vector<std::string>& missing) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : "、") + m;
    return "请在飞书开放平台为该应用开通权限：" + names + "，并发布新版本。";
}

// A failed open-platform call, as the error event reports it.
struct CallFailure {
    std::string code;
    std::optional<std::int64_t> http_status;
    std::optional<std::int64_t> feishu_code;
    // True when the call is known to have failed; false when the request may still have taken
    // effect, as after a connection lost while waiting for the answer.
    bool definitive = false;
};

// Calls the open platform for the command thread, both workers and the connection thread. The
// mutex covers the credentials, the token and the client, and is not held while a request is on
// its way, so a slow call does not block the others.
class OpenApi {
public:
    explicit OpenApi(std::string base) : base_(std::move(base)) {}

    void set_app(std::string app_id, std::string app_secret) {
        std::lock_guard lock(mutex_);
        app_id_ = std::move(app_id);
        app_secret_ = std::move(app_secret);
        // A token belongs to the application it was issued for, so new credentials drop it.
        token_.clear();
    }
    std::pair<std::string, std::string> app() const {
        std::lock_guard lock(mutex_);
        return {app_id_, app_secret_};
    }
    const std::string& base() const { return base_; }

    // One JSON call; Feishu's own `code` other than 0 is a definitive failure.
    std::expected<Json, CallFailure> call(const std::string& method, const std::string& path, const Json* body,
                                          bool with_token, std::optional<std::string> raw_body = std::nullopt,
                                          std::string content_type = "application/json; charset=utf-8") {
        std::string token;
        if (with_token) {
            auto t = tenant_token();
            if (!t) return std::unexpected(t.error());
            token = *t;
        }
        auto client = http_client();
        if (!client) return std::unexpected(CallFailure{"client_unavailable", {}, {}, true});
        auto request = qm::core::HttpRequest::make(method, base_ + path,
                                                   raw_body ? *raw_body : (body ? qm::core::to_json_text(*body) : ""));
        request.header("Content-Type", content_type);
        if (with_token) request.header("Authorization", "Bearer " + token);
        auto response = client->send(request, qm::core::CancelToken::never(), kept_);
        if (!response) {
            // The request may have reached Feishu before the connection failed.
            const bool before_sending = response.error().is_connect();
            return std::unexpected(CallFailure{response.error().is_timeout() ? "timeout" : "network_error", {}, {},
                                               before_sending});
        }
        auto parsed = qm::core::parse_json(response->body);
        const std::int64_t status = response->status;
        if (!parsed || !parsed->is_object()) {
            // An unreadable 4xx answer is a refusal, but an unreadable 200 or 502 leaves open
            // whether the call took effect.
            return std::unexpected(CallFailure{"bad_response", status, {}, status >= 400 && status < 500});
        }
        const auto code = parsed->find("code");
        // Feishu's code is looked at before the HTTP status, so an error body sent with status 400
        // keeps its specific code instead of becoming http_error. An answer without a code falls
        // through to the status check.
        if (code != parsed->end() && code->is_number_integer() && code->get<std::int64_t>() != 0) {
            // A rejected token is dropped so that the next call fetches a new one; this call still
            // fails and is not repeated here.
            if (with_token && is_token_code(code->get<std::int64_t>())) {
                std::lock_guard lock(mutex_);
                token_.clear();
            }
            return std::unexpected(CallFailure{"feishu_error", status, code->get<std::int64_t>(), true});
        }
        if (status < 200 || status > 299) {
            return std::unexpected(CallFailure{"http_error", status, {}, status >= 400 && status < 500});
        }
        return std::move(*parsed);
    }

private:
    static bool is_token_code(std::int64_t code) { return code == 99991663 || code == 99991661 || code == 99991668; }

    // Made once: every call goes to the same base address.
    std::optional<qm::core::HttpClient> http_client() {
        std::lock_guard lock(mutex_);
        // A failed build leaves client_ empty, so the next call tries again. What is returned is a
        // copy, used by the caller after the lock is gone.
        if (!client_) {
            auto built = qm::core::http_client_builder_for_url(base_).timeout(std::chrono::seconds(30)).build();
            if (!built) return std::nullopt;
            client_.emplace(std::move(*built));
        }
        return client_;
    }

    // Gives the cached token or asks for a new one. The lock is released between the check and the
    // request, because call() takes the same mutex and would deadlock; two threads may therefore
    // both fetch, and the later answer stays.
    std::expected<std::string, CallFailure> tenant_token() {
        auto [id, secret] = app();
        {
            std::lock_guard lock(mutex_);
            if (!token_.empty() && std::chrono::steady_clock::now() < token_expiry_) return token_;
        }
        if (id.empty()) return std::unexpected(CallFailure{"not_configured", {}, {}, true});
        const Json body = {{"app_id", id}, {"app_secret", secret}};
        auto answer = call("POST", "/open-apis/auth/v3/tenant_access_token/internal", &body, false);
        if (!answer) return std::unexpected(answer.error());
        const auto t = answer->find("tenant_access_token");
        if (t == answer->end() || !t->is_string() || t->get<std::string>().empty())
            return std::unexpected(CallFailure{"token_missing", {}, {}, true});
        // Used when the answer names no expiry. With 7200 the token is reused for 6900 seconds; at
        // 300 or less the span is 0 and the next call fetches again.
        std::int64_t expire = 7200;
        if (auto e = answer->find("expire"); e != answer->end() && e->is_number_integer()) expire = e->get<std::int64_t>();
        std::lock_guard lock(mutex_);
        token_ = t->get<std::string>();
        // Renewed well before Feishu's own expiry.
        token_expiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(expire - 300, 0));
        return token_;
    }

    std::string base_;
    mutable std::mutex mutex_;
    std::string app_id_, app_secret_, token_;
    std::chrono::steady_clock::time_point token_expiry_{};
    std::optional<qm::core::HttpClient> client_;
    // The chat's calls follow one another on one connection instead of
    // opening one (and, to Feishu, a TLS session) per message; a call made
    // while another runs gets a connection of its own, and a request that
    // may have reached Feishu is never sent a second time.
    qm::core::HttpKeptConnection kept_;
};

// Reports one failure twice: as codes on standard error and as an event on standard output. The
// request id and the definitive flag go into the event alone. A diagnostic reads like "http_error
// cmd=send http=503".
void emit_failure(const CallFailure& f, std::string_view command, std::optional<std::string> request_id) {
    fb::event::Error e;
    e.code = f.code;
    e.request_id = std::move(request_id);
    e.command_type = std::string(command);
    e.http_status = f.http_status;
    e.feishu_code = f.feishu_code;
    e.definitive = f.definitive;
    std::string line = f.code + " cmd=" + std::string(command);
    if (f.http_status) line += " http=" + std::to_string(*f.http_status);
    if (f.feishu_code) line += " feishu=" + std::to_string(*f.feishu_code);
    diag(line);
    emit(e);
}

std::optional<std::string> message_id_of(const Json& answer) {
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return std::nullopt;
    auto id = data->find("message_id");
    if (id == data->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// ---------------------------------------------------------------- the long connection

struct WsTarget {
    bool tls = true;
    std::string host;
    std::string port;
    std::string target;  // path and query
    std::int32_t service_id = 0;
};

std::optional<WsTarget> ws_target(const std::string& url) {
    auto shape = qm::core::parse_url_shape(url);
    if (!shape || (shape->scheme != "wss" && shape->scheme != "ws") || shape->host.empty()) return std::nullopt;
    WsTarget t;
    t.tls = shape->scheme == "wss";
    if (!t.tls && shape->host != "127.0.0.1" && shape->host != "localhost") return std::nullopt;
    t.host = shape->host;
    t.port = std::to_string(shape->port.value_or(t.tls ? 443 : 80));
    const auto scheme_end = url.find("://");
    const auto path_start = url.find('/', scheme_end + 3);
    t.target = path_start == std::string::npos ? "/" : url.substr(path_start);
    if (auto q = t.target.find("service_id="); q != std::string::npos) {
        // atoi stops at the first non-digit, so a following "&..." is left out. The id stays 0
        // when the target names none.
        t.service_id = std::atoi(t.target.c_str() + q + std::string_view("service_id=").size());
    }
    return t;
}

// Turns one event frame's JSON into a message or a card click.
std::optional<fb::SidecarEvent> event_from_payload(const Json& p, std::string_view frame_type, const std::string& frame_id) {
    // Walks nested keys and gives an empty string for a missing key, a non-object on the way or a
    // non-string end. The code below can therefore read fields freely and test just those it
    // cannot do without.
    auto text_at = [](const Json& o, std::initializer_list<const char*> path) -> std::string {
        const Json* cur = &o;
        for (const char* k : path) {
            if (!cur->is_object()) return {};
            auto it = cur->find(k);
            if (it == cur->end()) return {};
            cur = &*it;
        }
        return cur->is_string() ? cur->get<std::string>() : std::string();
    };
    const std::string event_type = text_at(p, {"header", "event_type"});
    if (event_type == "im.message.receive_v1") {
        const Json& ev = p.value("event", Json::object());
        fb::event::Message m;
        m.event_id = text_at(p, {"header", "event_id"});
        m.message_id = text_at(ev, {"message", "message_id"});
        m.occurred_at = text_at(ev, {"message", "create_time"});
        m.msg_type = text_at(ev, {"message", "message_type"});
        m.chat_type = text_at(ev, {"message", "chat_type"});
        m.sender_open_id = text_at(ev, {"sender", "sender_id", "open_id"});
        // Answers in a one-to-one chat go to the sender's open id.
        m.receive_id = m.sender_open_id;
        m.tenant_key = text_at(p, {"header", "tenant_key"});
        if (m.tenant_key.empty()) m.tenant_key = text_at(ev, {"sender", "tenant_key"});
        if (m.msg_type == "text") {
            // The content is JSON text inside the JSON, hence the second parse:
            // "{\"text\":\"hi\"}" gives hi. Content that does not parse leaves the text empty, as
            // other message types do, and the message still goes out.
            auto content = qm::core::parse_json(text_at(ev, {"message", "content"}));
            if (content && content->is_object()) m.text = text_at(*content, {"text"});
        }
        // Both ids are required; an event without them yields nothing, yet session() still
        // acknowledges its frame.
        if (m.event_id.empty() || m.message_id.empty()) return std::nullopt;
        return m;
    }
    const bool card = event_type == "card.action.trigger" || frame_type == "card";
    if (!card) return std::nullopt;
    // The newer event form carries the click under "event"; the older card
    // callback puts the same fields at the top.
    const bool v2 = event_type == "card.action.trigger";
    // One branch is a temporary and the other an lvalue, so the reference binds to a copy in both
    // cases and keeps it alive; value below points into that copy.
    const Json& ev = v2 ? p.value("event", Json::object()) : p;
    const Json* value = nullptr;
    if (auto a = ev.find("action"); a != ev.end() && a->is_object()) {
        if (auto v = a->find("value"); v != a->end()) value = &*v;
    }
    if (!value) return std::nullopt;
    auto parsed_value = fb::card_action_value_from_json(*value);
    if (!parsed_value) return std::nullopt;
    fb::event::CardAction c;
    // In the older form the frame's message id stands in as the event id.
    c.event_id = v2 ? text_at(p, {"header", "event_id"}) : frame_id;
    c.message_id = v2 ? text_at(ev, {"context", "open_message_id"}) : text_at(ev, {"open_message_id"});
    c.sender_open_id = v2 ? text_at(ev, {"operator", "open_id"}) : text_at(ev, {"open_id"});
    c.receive_id = c.sender_open_id;
    c.tenant_key = v2 ? text_at(p, {"header", "tenant_key"}) : text_at(ev, {"tenant_key"});
    // The click does not say what chat it came from; the program decides.
    c.chat_type = "unknown";
    c.action_value = std::move(*parsed_value);
    if (c.event_id.empty()) return std::nullopt;
    return c;
}

// Where the long connection goes, with the server's settings for it.
struct LongConnectionEndpoint {
    std::string url;
    std::int64_t ping_seconds = 120;
    FeishuReconnectPolicy reconnect;
};

// Owns one thread and one io_context. The thread runs serve(), which opens one connection after
// another and blocks in session() until each ends. stop() comes from another thread and reaches it
// through the flag, the condition variable and a posted handler.
class LongConnection {
public:
    // Runs the connection on its own thread until stop() is called; "started"
    // when a handshake is done, "stopped" when that connection ends. A
    // connection Feishu drops is opened again under a fresh address from
    // `again`, after the pause `reconnect_delay` gives for the attempt.
    void run(LongConnectionEndpoint first, std::function<std::expected<LongConnectionEndpoint, CallFailure>()> again) {
        thread_ = std::thread([this, first = std::move(first), again = std::move(again)] { serve(first, again); });
    }
    void stop() {
        {
            // Set under the lock so that pause() cannot test the flag, miss the notify and then
            // sleep through the whole delay.
            std::lock_guard lock(pause_mutex_);
            stopping_ = true;
        }
        pause_.notify_all();
        // close_ is touched on the connection's thread, not here. If a connection is still being
        // made, the handler stays queued and closes it as soon as its io_.run() begins.
        asio::post(io_, [this] {
            if (close_) close_();
        });
        // The destructor calls stop() again, when there may be nothing left to join.
        if (thread_.joinable()) thread_.join();
    }
    ~LongConnection() { stop(); }

private:
    template <class Ws>
    void session(Ws& ws, const WsTarget& target, std::int64_t ping_seconds) {
        // The handlers below capture these locals by reference. That holds because io_.run() does
        // not return while an operation is pending, so none of them runs after this function has
        // left.
        beast::flat_buffer buffer;
        std::deque<std::string> outbox;
        asio::steady_timer ping(io_);
        std::function<void()> write_next;
        auto send = [&](std::string bytes) {
            outbox.push_back(std::move(bytes));
            // Beast allows one write at a time on a stream, so just the first entry starts one and
            // each completed write starts the next. The entry stays at the front until then, since
            // the buffer points into it.
            if (outbox.size() == 1) write_next();
        };
        write_next = [&] {
            ws.binary(true);
            ws.async_write(asio::buffer(outbox.front()), [&](beast::error_code ec, std::size_t) {
                if (ec) return;
                outbox.pop_front();
                if (!outbox.empty()) write_next();
            });
        };
        std::function<void()> schedule_ping = [&] {
            // At least 5 seconds, whatever the server asks: 0 would otherwise ping in a tight
            // loop.
            ping.expires_after(std::chrono::seconds(std::max<std::int64_t>(ping_seconds, 5)));
            ping.async_wait([&](beast::error_code ec) {
                if (ec) return;
                FeishuFrame f;
                f.service = target.service_id;
                f.method = kFrameControl;
                f.headers = {{"type", "ping"}};
                send(encode_feishu_frame(f));
                schedule_ping();
            });
        };
        // Parts of one split event, by its message id.
        std::map<std::string, std::vector<std::string>> parts;
        std::function<void()> read_next = [&] {
            ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
                if (ec) {
                    // Without the cancel a pending timer would keep io_.run() going for up to a
                    // whole ping interval after the connection is gone. No new read is started
                    // either, so run() can return.
                    ping.cancel();
                    if (!stopping_) diag("connection_closed");
                    return;
                }
                const std::string bytes = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
                auto frame = decode_feishu_frame(bytes);
                if (frame && frame->method == kFrameData) {
                    const std::string type = frame->header("type");
                    const std::string id = frame->header("message_id");
                    const int sum = std::max(1, std::atoi(frame->header("sum").c_str()));
                    const int seq = std::atoi(frame->header("seq").c_str());
                    std::string payload = frame->payload;
                    bool whole = sum == 1;
                    if (!whole && seq >= 0 && seq < sum) {
                        // seq counts from 0. With sum 3, parts 2, 0 and 1 fill their slots in any
                        // order and the last one makes the event whole; a part sent twice
                        // overwrites its slot and completes nothing. An empty slot means not yet
                        // received.
                        auto& slot = parts[id];
                        slot.resize(sum);
                        slot[seq] = payload;
                        whole = std::all_of(slot.begin(), slot.end(), [](const std::string& s) { return !s.empty(); });
                        if (whole) {
                            payload.clear();
                            for (const auto& s : slot) payload += s;
                            parts.erase(id);
                        }
                    }
                    if (whole) {
                        if (auto json = qm::core::parse_json(payload); json && json->is_object()) {
                            if (auto ev = event_from_payload(*json, type, id)) emit(*ev);
                        }
                        // Every event is acknowledged, or Feishu sends it again.
                        FeishuFrame ack = *frame;
                        // The answer is the received frame with its headers kept and one added. A
                        // split event is acknowledged once, after its last part.
                        ack.headers.emplace_back("biz_rt", "0");
                        ack.payload = R"({"code":200,"headers":{},"data":""})";
                        send(encode_feishu_frame(ack));
                    }
                }
                read_next();
            });
        };
        // Called from the handler that stop() posts. The pending read then ends with an error, and
        // its handler lets the session finish.
        close_ = [&] {
            beast::error_code ec;
            ping.cancel();
            ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
        };
        emit(fb::event::Started{});
        schedule_ping();
        read_next();
        io_.run();
        // The closure refers to locals of this call, so it must not outlive them: a later stop()
        // would otherwise call into a dead stream.
        close_ = nullptr;
    }

    // One connection from handshake to its end; false when none was made.
    bool open_once(const LongConnectionEndpoint& endpoint) {
        auto target = ws_target(endpoint.url);
        if (!target) return false;
        // run() leaves the context stopped once it has no more work; without a restart the next
        // run() would return at once. Handlers already posted are kept.
        io_.restart();
        try {
            tcp::resolver resolver(io_);
            const auto endpoints = resolver.resolve(target->host, target->port);
            if (target->tls) {
                // Declared before the stream that uses it, so that it is destroyed after it.
                asio::ssl::context tls(asio::ssl::context::tls_client);
                tls.set_default_verify_paths();
                tls.set_verify_mode(asio::ssl::verify_peer);
                websocket::stream<beast::ssl_stream<tcp::socket>> ws(io_, tls);
                asio::connect(beast::get_lowest_layer(ws), endpoints);
                // Names the host in the handshake for servers that hold several certificates; the
                // callback below checks that the certificate is made out to that same host. Both
                // must be set before the handshake.
                SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target->host.c_str());
                ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(target->host));
                ws.next_layer().handshake(asio::ssl::stream_base::client);
                ws.handshake(target->host, target->target);
                session(ws, *target, endpoint.ping_seconds);
            } else {
                websocket::stream<tcp::socket> ws(io_);
                asio::connect(ws.next_layer(), endpoints);
                ws.handshake(target->host + ":" + target->port, target->target);
                session(ws, *target, endpoint.ping_seconds);
            }
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    // Waits, unless stop() comes first; false when it did.
    bool pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(pause_mutex_);
        // wait_for returns the predicate: true means stop() was called, false that the delay ran
        // out.
        return !pause_.wait_for(lock, delay, [this] { return stopping_.load(); });
    }

    void serve(LongConnectionEndpoint endpoint,
               const std::function<std::expected<LongConnectionEndpoint, CallFailure>()>& again) {
        if (!ws_target(endpoint.url)) {
            emit_failure({"bad_connection_url", {}, {}, true}, "start", std::nullopt);
            return;
        }
        // The first connection failing fails the start; later ones are retried.
        if (!open_once(endpoint)) {
            diag("connect_failed cmd=start");
            emit_failure({"connect_failed", {}, {}, true}, "start", std::nullopt);
            return;
        }
        emit(fb::event::Stopped{stopping_ ? "stopped" : "connection_closed"});
        std::int64_t attempt = 0;
        while (!stopping_) {
            // A negative count sets no limit. With 3, the tries at attempt 0, 1 and 2 are made and
            // the loop gives up at 3, unless one connects and sets the counter back to 0.
            if (endpoint.reconnect.count >= 0 && attempt >= endpoint.reconnect.count) {
                diag("reconnect_exhausted");
                return;
            }
            // stop() cuts the wait short, and the thread then ends without another connection.
            if (!pause(feishu_reconnect_delay(endpoint.reconnect, attempt, random_fraction()))) return;
            ++attempt;
            auto fresh = again();
            if (!fresh) {
                diag("reconnect_failed");
                continue;
            }
            endpoint = std::move(*fresh);
            if (!open_once(endpoint)) {
                diag("reconnect_failed");
                continue;
            }
            emit(fb::event::Stopped{stopping_ ? "stopped" : "connection_closed"});
            attempt = 0;
        }
    }

    static double random_fraction() {
        static std::mutex m;
        static std::mt19937_64 gen{std::random_device{}()};
        std::lock_guard lock(m);
        return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    }

    asio::io_context io_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::function<void()> close_;
    std::mutex pause_mutex_;
    std::condition_variable pause_;
};

// ---------------------------------------------------------------- commands

// One thread running posted work in order, so replies reach the chat in the
// order they were asked for.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() { finish(); }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        cv_.notify_one();
    }
    // Runs what is queued, then ends the thread.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return done_ || !queue_.empty(); });
                // The queue is tested, not done_, so work posted before finish() still runs; the
                // thread ends once nothing is left.
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run without the lock, so post() does not wait for a slow network call.
            work();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool done_ = false;
    // Declared last: the constructor starts loop() at once, and it uses the members above, which
    // must exist by then.
    std::thread thread_;
};

// An id that goes into a request path: Feishu's ids are letters, digits,
// "_" and "-", and nothing else may change the path.
bool is_path_id(std::string_view id) {
    // A "/" or "?" in an id would turn the request into another call. Empty ids and ones above 128
    // characters are refused too.
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Builds the multipart body by hand: two text fields, then the file, closed by the boundary with
// "--" on both sides. The boundary must match the one in the Content-Type header and must not
// occur in the bytes, which its random id makes very unlikely.
std::string file_upload_body(const std::string& boundary, const std::string& file_name, const std::string& bytes) {
    std::string body;
    auto field = [&](const std::string& name, const std::string& value) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    field("file_type", "stream");
    field("file_name", file_name);
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
    body += bytes;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// Holds the connection, both queues and the API they share. Texts, cards and checks stay in order
// among themselves while a file upload runs beside them, so a file may reach the chat after a
// message asked for later.
class Channel {
public:
    explicit Channel(std::string base) : api_(std::move(base)) {}

    void handle(fb::ChannelCommand command) {
        // Picks the on() overload for the command's type; a type without one fails to compile. The
        // reference lets the start command wipe its secret in place.
        std::visit([this](auto& c) { on(c); }, command);
    }
    bool stopped() const { return stopped_; }
    void shutdown() {
        // The order matters: first nothing new comes in, then both queues run out what was
        // accepted, so a reply asked for just before the stop is still sent.
        if (connection_) connection_->stop();
        connection_.reset();
        messages_.finish();
        files_.finish();
    }

private:
    void on(fb::command::RegisterApp& c) {
        // Feishu publishes no call that creates a bot application by QR code;
        // the settings take an existing application's id and secret instead.
        emit(fb::event::RegistrationFailed{c.request_id, "register_app_unavailable"});
    }
    void on(fb::command::CancelRegistration&) {}
    void on(fb::command::Start& c) {
        // A second start replaces the first: the old connection is closed and its thread joined
        // before the credentials change, so that thread cannot ask for an address with the new
        // ones.
        if (connection_) connection_->stop();
        connection_.reset();
        api_.set_app(c.app_id, c.app_secret);
        auto endpoint = fetch_endpoint(c.app_id, c.app_secret);
        // api_ keeps its own copy for tokens and reconnects; this one is not needed any more.
        std::fill(c.app_secret.begin(), c.app_secret.end(), '\0');
        if (!endpoint) {
            emit_failure(endpoint.error(), "start", std::nullopt);
            return;
        }
        connection_ = std::make_unique<LongConnection>();
        // Runs on the connection's thread for each reconnect. It reads the credentials from api_
        // at that time, so the closure holds no secret; shutdown() joins that thread while this
        // object still exists.
        connection_->run(std::move(*endpoint), [this] {
            auto [id, secret] = api_.app();
            auto again = fetch_endpoint(id, secret);
            std::fill(secret.begin(), secret.end(), '\0');
            return again;
        });
    }
    // The long connection's address; each one is good for one connection.
    std::expected<LongConnectionEndpoint, CallFailure> fetch_endpoint(const std::string& app_id,
                                                                      const std::string& app_secret) {
        Json body = {{"AppID", app_id}, {"AppSecret", app_secret}};
        auto answer = api_.call("POST", "/callback/ws/endpoint", &body, false);
        if (!answer) return std::unexpected(answer.error());
        const Json data = answer->value("data", Json::object());
        LongConnectionEndpoint endpoint;
        endpoint.url = data.is_object() ? data.value("URL", std::string()) : std::string();
        if (data.is_object()) {
            if (auto cfg = data.find("ClientConfig"); cfg != data.end() && cfg->is_object()) {
                auto number = [&](const char* key, std::int64_t& out) {
                    if (auto v = cfg->find(key); v != cfg->end() && v->is_number_integer()) out = v->get<std::int64_t>();
                };
                number("PingInterval", endpoint.ping_seconds);
                number("ReconnectCount", endpoint.reconnect.count);
                number("ReconnectInterval", endpoint.reconnect.interval_seconds);
                number("ReconnectNonce", endpoint.reconnect.nonce_seconds);
            }
        }
        if (endpoint.url.empty()) return std::unexpected(CallFailure{"endpoint_missing", {}, {}, true});
        return endpoint;
    }
    void on(fb::command::Verify& c) {
        if (!is_path_id(c.app_id)) {
            emit_failure({"invalid_app_id", {}, {}, true}, "verify", std::nullopt);
            return;
        }
        // The id is captured by value because the command is gone by the time the worker runs
        // this. Being on messages_, the check also waits for messages asked for earlier.
        messages_.post([this, app_id = c.app_id] {
            auto answer = api_.call("GET", "/open-apis/application/v6/applications/" + app_id + "?lang=zh_cn", nullptr, true);
            if (!answer && answer.error().feishu_code == kScopeNotGranted) {
                // Without it nothing else can be checked: that permission is what is missing.
                diag("verify_scope_missing cmd=verify feishu=" + std::to_string(kScopeNotGranted));
                fb::event::Verification v;
                v.missing = {kAppInfoScope};
                v.complete = false;
                v.remediation = permission_remediation(v.missing);
                emit(v);
                return;
            }
            if (!answer) {
                emit_failure(answer.error(), "verify", std::nullopt);
                return;
            }
            std::vector<std::string> granted;
            const Json app = answer->value("data", Json::object()).value("app", Json::object());
            for (const auto& s : app.value("scopes", Json::array())) {
                if (s.is_object() && s.contains("scope") && s["scope"].is_string()) granted.push_back(s["scope"].get<std::string>());
            }
            auto missing_of = [&](const std::vector<std::string>& wanted) {
                std::vector<std::string> out;
                for (const auto& w : wanted) {
                    if (std::find(granted.begin(), granted.end(), w) == granted.end()) out.push_back(w);
                }
                return out;
            };
            fb::event::Verification v;
            v.missing = missing_of(kRequiredScopes);
            v.recommended_missing = missing_of(kRecommendedScopes);
            // The required permissions alone decide: with just im:resource missing the result is
            // complete and the remediation stays empty.
            v.complete = v.missing.empty();
            v.remediation = v.complete ? std::string() : permission_remediation(v.missing);
            emit(v);
        });
    }
    void on(fb::command::Send& c) {
        messages_.post([this, c] {
            // The content field is itself JSON text, so it is serialised twice, the reverse of
            // what event_from_payload() unwraps.
            const Json body = {{"receive_id", c.receive_id}, {"msg_type", "text"},
                               {"content", qm::core::to_json_text(Json{{"text", c.text}})}};
            deliver("send", c.request_id, "POST", "/open-apis/im/v1/messages?receive_id_type=open_id", body);
        });
    }
    void on(fb::command::SendCard& c) {
        messages_.post([this, c] {
            const Json body = {{"receive_id", c.receive_id}, {"msg_type", "interactive"},
                               {"content", qm::core::to_json_text(c.card)}};
            deliver("sendCard", c.request_id, "POST", "/open-apis/im/v1/messages?receive_id_type=open_id", body);
        });
    }
    void on(fb::command::UpdateCard& c) {
        if (!is_path_id(c.message_id)) {
            emit_failure({"invalid_message_id", {}, {}, true}, "updateCard", c.request_id);
            return;
        }
        messages_.post([this, c] {
            const Json body = {{"content", qm::core::to_json_text(c.card)}};
            // The id is already known here, so the receipt can name it when the answer has none.
            deliver("updateCard", c.request_id, "PATCH", "/open-apis/im/v1/messages/" + c.message_id, body, c.message_id);
        });
    }
    void on(fb::command::SendFile& c) {
        files_.post([this, c] {
            // Opened on the worker, so the file must still be there when its turn comes. A
            // relative path is refused, as it would depend on the working directory.
            std::ifstream in(c.file_path, std::ios::binary);
            if (!std::filesystem::path(c.file_path).is_absolute() || !in) {
                emit_failure({"file_unreadable", {}, {}, true}, "sendFile", c.request_id);
                return;
            }
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string boundary = "quillmark-" + qm::core::new_uuid_v4();
            // First of two calls: the upload gives a file_key, and a message naming that key puts
            // the file into the chat.
            auto uploaded = api_.call("POST", "/open-apis/im/v1/files", nullptr, true,
                                      file_upload_body(boundary, c.file_name, bytes),
                                      "multipart/form-data; boundary=" + boundary);
            if (!uploaded) {
                // Nothing was sent into the chat yet.
                auto f = uploaded.error();
                // For a message call these two can leave the outcome open. Here no message has
                // been asked for, so the failure is marked final.
                if (f.code == "network_error" || f.code == "timeout") f.definitive = true;
                emit_failure(f, "sendFile", c.request_id);
                return;
            }
            const std::string key = uploaded->value("data", Json::object()).value("file_key", std::string());
            if (key.empty()) {
                emit_failure({"upload_incomplete", {}, {}, true}, "sendFile", c.request_id);
                return;
            }
            const Json body = {{"receive_id", c.receive_id}, {"msg_type", "file"},
                               {"content", qm::core::to_json_text(Json{{"file_key", key}})}};
            deliver("sendFile", c.request_id, "POST", "/open-apis/im/v1/messages?receive_id_type=open_id", body);
        });
    }
    void on(fb::command::Stop&) { stopped_ = true; }

    // Common end of the sending commands. One event results, a failure or a receipt, except that a
    // success without a request id is silent. Runs on a worker, since call() blocks.
    void deliver(std::string_view command, const std::optional<std::string>& request_id, const std::string& method,
                 const std::string& path, const Json& body, std::optional<std::string> known_message_id = std::nullopt) {
        auto answer = api_.call(method, path, &body, true);
        if (!answer) {
            emit_failure(answer.error(), command, request_id);
            return;
        }
        auto id = message_id_of(*answer);
        if (!id) id = known_message_id;
        if (request_id) emit(fb::event::DeliveryReceipt{request_id, id});
    }

    // Declared first and so destroyed last, after the threads that use it have been joined.
    OpenApi api_;
    std::unique_ptr<LongConnection> connection_;
    Worker messages_;
    Worker files_;
    bool stopped_ = false;
};

}  // namespace

int feishu_channel_main() {
    // Events are written from several threads under one lock; reading a
    // command must not flush standard output behind that lock's back.
    std::cin.tie(nullptr);
    std::cerr.tie(nullptr);
    Channel channel(feishu_open_base_url());
    // "registerApp" is taken and answered at once with its failure (see
    // RegisterApp above), so only a registration asked for reads as failed.
    emit(fb::event::Ready{fb::kChannelProtocolVersion,
                          {"registerApp", "cancelRegistration", "start", "verify", "send", "sendCard", "sendFile",
                           "updateCard"}});
    std::string line;
    while (std::getline(std::cin, line)) {
        if (qm::core::trim_unicode_whitespace(line).empty()) continue;
        auto command = fb::parse_channel_command(line);
        // The text is wiped before the result is looked at, so that an unreadable line is wiped as
        // well.
        std::fill(line.begin(), line.end(), '\0');
        if (!command) {
            // Never the line itself: it may carry the application secret.
            diag("command_unreadable");
            continue;
        }
        channel.handle(std::move(*command));
        if (channel.stopped()) break;
    }
    channel.shutdown();
    return 0;
}

}  // namespace qm::agent_runtime

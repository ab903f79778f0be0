// A loopback stand-in for the Feishu open platform as our channel process
// uses it: the tenant token, the long-connection endpoint and its WebSocket
// (binary protocol-buffer frames: pings, scripted messages and card clicks,
// the client's acknowledgements), message sends, card updates, file uploads
// and the application's permission list. Every call is recorded; sends can be
// answered with scripted Feishu codes.
#pragma once

#include <httplib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_http_server.h"

namespace qm::testing {

namespace feishu_fake_detail {

// The few protocol-buffer rules the frames need, written independently of
// the channel's own codec so that a fault on one side shows.
inline void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}
inline void field_bytes(std::string& out, int field, const std::string& bytes) {
    varint(out, (std::uint64_t(field) << 3) | 2);
    varint(out, bytes.size());
    out += bytes;
}
inline void field_varint(std::string& out, int field, std::uint64_t v) {
    varint(out, std::uint64_t(field) << 3);
    varint(out, v);
}

struct Frame {
    std::uint64_t seq_id = 0;
    std::int32_t service = 0;
    std::int32_t method = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload;
    std::string header(const std::string& key) const {
        for (const auto& [k, v] : headers) {
            if (k == key) return v;
        }
        return {};
    }
};

inline std::string encode(const Frame& f) {
    std::string out;
    field_varint(out, 1, f.seq_id);
    field_varint(out, 2, 0);
    field_varint(out, 3, std::uint64_t(f.service));
    field_varint(out, 4, std::uint64_t(f.method));
    for (const auto& [k, v] : f.headers) {
        std::string h;
        field_bytes(h, 1, k);
        field_bytes(h, 2, v);
        field_bytes(out, 5, h);
    }
    if (!f.payload.empty()) field_bytes(out, 8, f.payload);
    return out;
}

inline bool read_varint(const std::string& b, std::size_t& pos, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
        const auto c = static_cast<unsigned char>(b[pos++]);
        v |= std::uint64_t(c & 0x7f) << shift;
        if (!(c & 0x80)) return true;
    }
    return false;
}

inline std::optional<Frame> decode(const std::string& b) {
    Frame f;
    std::size_t pos = 0;
    while (pos < b.size()) {
        std::uint64_t tag = 0, v = 0;
        if (!read_varint(b, pos, tag)) return std::nullopt;
        const int field = int(tag >> 3), wire = int(tag & 7);
        if (wire == 0) {
            if (!read_varint(b, pos, v)) return std::nullopt;
            if (field == 1) f.seq_id = v;
            if (field == 3) f.service = std::int32_t(v);
            if (field == 4) f.method = std::int32_t(v);
        } else if (wire == 2) {
            if (!read_varint(b, pos, v) || v > b.size() - pos) return std::nullopt;
            const std::string bytes = b.substr(pos, v);
            pos += v;
            if (field == 5) {
                std::size_t p = 0;
                std::pair<std::string, std::string> h;
                while (p < bytes.size()) {
                    std::uint64_t t = 0, n = 0;
                    if (!read_varint(bytes, p, t) || !read_varint(bytes, p, n) || n > bytes.size() - p) return std::nullopt;
                    ((t >> 3) == 1 ? h.first : h.second) = bytes.substr(p, n);
                    p += n;
                }
                f.headers.push_back(h);
            }
            if (field == 8) f.payload = bytes;
        } else {
            return std::nullopt;
        }
    }
    return f;
}

}  // namespace feishu_fake_detail

class FakeFeishu {
public:
    using Json = nlohmann::ordered_json;
    static constexpr int kServiceId = 7;

    struct Call {
        std::string method;
        std::string path;    // without the query
        std::string query;   // as received
        std::string authorization;
        Json body;           // the JSON body (null for uploads)
        std::string raw_body;  // for an upload, the uploaded file's bytes
    };

    FakeFeishu() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        routes();
        http_.start();
        accept();
        io_thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeFeishu() {
        boost::asio::post(io_, [this] {
            boost::beast::error_code ec;
            acceptor_.close(ec);
            for (auto& s : sessions_) s->ws.next_layer().close(ec);
        });
        work_.reset();
        io_thread_.join();
        http_.stop();
    }

    std::string base_url() const { return http_.url(); }

    // ------------------------------------------------------------ scripting
    void set_app(std::string id, std::string secret) {
        std::lock_guard lock(mutex_);
        app_id_ = std::move(id);
        app_secret_ = std::move(secret);
    }
    void set_scopes(std::vector<std::string> scopes) {
        std::lock_guard lock(mutex_);
        scopes_ = std::move(scopes);
    }
    // What the endpoint answer tells the client about opening a dropped
    // connection again: a pause of up to `nonce` seconds, then pauses of up
    // to `interval` seconds.
    void set_reconnect(int interval, int nonce) {
        std::lock_guard lock(mutex_);
        reconnect_interval_ = interval;
        reconnect_nonce_ = nonce;
    }
    // The next message send is answered only after `delay`.
    void delay_next_send(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        send_delays_.push_back(delay);
    }
    // The next message send (text, card, file or update) answers with this Feishu code.
    void fail_next_send(int feishu_code, int http_status = 400) {
        std::lock_guard lock(mutex_);
        send_failures_.push_back({feishu_code, http_status});
    }
    // A text message from `open_id` in the one-to-one chat `chat_id`.
    void push_text(const std::string& event_id, const std::string& open_id, const std::string& chat_id,
                   const std::string& text, const std::string& tenant = "tenant-1") {
        Json payload = {
            {"schema", "2.0"},
            {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}, {"tenant_key", tenant},
                        {"app_id", app_id()}, {"create_time", "1700000000000"}}},
            {"event",
             {{"sender", {{"sender_id", {{"open_id", open_id}}}, {"sender_type", "user"}, {"tenant_key", tenant}}},
              {"message", {{"message_id", "om_" + event_id}, {"chat_id", chat_id}, {"chat_type", "p2p"},
                           {"message_type", "text"}, {"create_time", "1700000000000"},
                           {"content", Json{{"text", text}}.dump()}}}}}};
        push_event(payload.dump(), "event", "msg_" + event_id);
    }
    // A click on a button whose value is `value`.
    void push_card_action(const std::string& event_id, const std::string& open_id, const std::string& chat_id,
                          const std::string& card_message_id, const Json& value) {
        Json payload = {{"schema", "2.0"},
                        {"header", {{"event_id", event_id}, {"event_type", "card.action.trigger"}, {"tenant_key", "tenant-1"}}},
                        {"event", {{"operator", {{"open_id", open_id}}},
                                   {"action", {{"tag", "button"}, {"value", value}}},
                                   {"context", {{"open_message_id", card_message_id}, {"open_chat_id", chat_id}}}}}};
        push_event(payload.dump(), "event", "card_" + event_id);
    }
    // One event payload split over `parts` frames, as Feishu does for large events.
    void push_event(const std::string& payload, const std::string& type, const std::string& message_id, int parts = 1) {
        const std::size_t step = (payload.size() + parts - 1) / parts;
        for (int i = 0; i < parts; ++i) {
            feishu_fake_detail::Frame f;
            f.seq_id = ++seq_;
            f.service = kServiceId;
            f.method = 1;
            f.headers = {{"type", type}, {"message_id", message_id}, {"sum", std::to_string(parts)},
                         {"seq", std::to_string(i)}, {"trace_id", "t"}};
            f.payload = payload.substr(i * step, step);
            broadcast(feishu_fake_detail::encode(f));
        }
    }
    // Ends every long connection from the server's side.
    void drop_connections() {
        boost::asio::post(io_, [this] {
            for (auto& s : sessions_) s->ws.async_close(boost::beast::websocket::close_code::going_away, [](auto) {});
        });
    }

    // ------------------------------------------------------------ records
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> calls_to(const std::string& path_prefix) const {
        std::vector<Call> out;
        for (auto& c : calls()) {
            if (c.path.starts_with(path_prefix)) out.push_back(c);
        }
        return out;
    }
    // The message ids of the event frames the client acknowledged with code 200.
    std::vector<std::string> acknowledged() const {
        std::lock_guard lock(mutex_);
        return acks_;
    }
    int pings() const {
        std::lock_guard lock(mutex_);
        return pings_;
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Waits (for at most 20 s, a guard against a hang, not a timing) until `ready` holds.
    bool wait_until(const std::function<bool()>& ready) const {
        std::unique_lock lock(wait_mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ready(); });
    }

private:
    struct Session {
        explicit Session(boost::asio::ip::tcp::socket s) : ws(std::move(s)) {}
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
        boost::beast::flat_buffer buffer;
        std::deque<std::string> outbox;
        bool open = false;
    };

    std::string app_id() const {
        std::lock_guard lock(mutex_);
        return app_id_;
    }
    void notify() {
        { std::lock_guard lock(wait_mutex_); }
        changed_.notify_all();
    }
    void record(const httplib::Request& req) {
        Call c;
        c.method = req.method;
        c.path = req.path;
        for (const auto& [k, v] : req.params) c.query += (c.query.empty() ? "" : "&") + k + "=" + v;
        c.authorization = req.get_header_value("Authorization");
        // An upload's file arrives as a form part; its bytes stand for the body.
        c.raw_body = req.has_file("file") ? req.get_file_value("file").content : req.body;
        if (req.has_file("file_name")) c.query += (c.query.empty() ? "" : "&") + ("file_name=" + req.get_file_value("file_name").content);
        c.body = Json::parse(req.body, nullptr, false);
        if (c.body.is_discarded()) c.body = nullptr;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(c));
        }
        notify();
    }
    static void reply(httplib::Response& res, const Json& body, int status = 200) {
        res.status = status;
        res.set_content(body.dump(), "application/json; charset=utf-8");
    }
    bool token_ok(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        return req.get_header_value("Authorization") == "Bearer t-" + app_id_;
    }
    // A scripted failure for a send, if one is queued.
    bool scripted_send_failure(httplib::Response& res) {
        std::pair<int, int> failure;
        {
            std::lock_guard lock(mutex_);
            if (send_failures_.empty()) return false;
            failure = send_failures_.front();
            send_failures_.pop_front();
        }
        reply(res, {{"code", failure.first}, {"msg", "scripted failure"}}, failure.second);
        return true;
    }

    void routes() {
        http_->Post("/open-apis/auth/v3/tenant_access_token/internal", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            auto body = Json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            if (!body.is_object() || body.value("app_id", "") != app_id_ || body.value("app_secret", "") != app_secret_) {
                res.status = 200;
                res.set_content(Json{{"code", 10014}, {"msg", "app secret invalid"}}.dump(), "application/json");
                return;
            }
            res.set_content(Json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-" + app_id_}, {"expire", 7200}}.dump(),
                            "application/json");
        });
        http_->Post("/callback/ws/endpoint", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            auto body = Json::parse(req.body, nullptr, false);
            std::string id, secret;
            int interval, nonce;
            {
                std::lock_guard lock(mutex_);
                id = app_id_;
                secret = app_secret_;
                interval = reconnect_interval_;
                nonce = reconnect_nonce_;
            }
            if (!body.is_object() || body.value("AppID", "") != id || body.value("AppSecret", "") != secret) {
                reply(res, {{"code", 1000040351}, {"msg", "invalid app"}});
                return;
            }
            const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
                                    "/ws/v2?device_id=d1&service_id=" + std::to_string(kServiceId);
            reply(res, {{"code", 0},
                        {"msg", "ok"},
                        {"data", {{"URL", url},
                                  {"ClientConfig", {{"ReconnectCount", -1}, {"ReconnectInterval", interval},
                                                    {"ReconnectNonce", nonce}, {"PingInterval", 120}}}}}});
        });
        auto send_message = [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (!token_ok(req)) return reply(res, {{"code", 99991663}, {"msg", "invalid token"}}, 400);
            std::optional<std::chrono::milliseconds> delay;
            {
                std::lock_guard lock(mutex_);
                if (!send_delays_.empty()) {
                    delay = send_delays_.front();
                    send_delays_.pop_front();
                }
            }
            if (delay) std::this_thread::sleep_for(*delay);
            if (scripted_send_failure(res)) return;
            int n;
            {
                std::lock_guard lock(mutex_);
                n = ++message_count_;
            }
            reply(res, {{"code", 0}, {"msg", "success"}, {"data", {{"message_id", "om_sent_" + std::to_string(n)}}}});
        };
        http_->Post("/open-apis/im/v1/messages", send_message);
        http_->Patch(R"(/open-apis/im/v1/messages/([A-Za-z0-9_-]+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (!token_ok(req)) return reply(res, {{"code", 99991663}, {"msg", "invalid token"}}, 400);
            if (scripted_send_failure(res)) return;
            reply(res, {{"code", 0}, {"msg", "success"}, {"data", Json::object()}});
        });
        http_->Post("/open-apis/im/v1/files", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (!token_ok(req)) return reply(res, {{"code", 99991663}, {"msg", "invalid token"}}, 400);
            bool allowed;
            {
                std::lock_guard lock(mutex_);
                allowed = std::find(scopes_.begin(), scopes_.end(), "im:resource") != scopes_.end();
            }
            if (!allowed) return reply(res, {{"code", 99991672}, {"msg", "missing im:resource"}}, 400);
            if (!req.has_file("file")) return reply(res, {{"code", 234001}, {"msg", "no file"}}, 400);
            reply(res, {{"code", 0}, {"msg", "success"}, {"data", {{"file_key", "file_v3_1"}}}});
        });
        http_->Get(R"(/open-apis/application/v6/applications/([A-Za-z0-9_-]+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (!token_ok(req)) return reply(res, {{"code", 99991663}, {"msg", "invalid token"}}, 400);
            Json scopes = Json::array();
            bool allowed;
            {
                std::lock_guard lock(mutex_);
                // Reading the application's information needs a permission of its own.
                allowed = std::ranges::any_of(scopes_, [](const std::string& s) {
                    return s == "application:application:self_manage" || s == "admin:app.info:readonly";
                });
                for (const auto& s : scopes_) scopes.push_back({{"scope", s}, {"level", 1}});
            }
            if (!allowed)
                return reply(res, {{"code", 99991672}, {"msg", "Access denied. One of the following scopes is required: "
                                                               "[application:application:self_manage, admin:app.info:readonly]"}},
                             400);
            reply(res, {{"code", 0}, {"data", {{"app", {{"app_id", req.matches[1].str()}, {"scopes", scopes}}}}}});
        });
    }

    void accept() {
        acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            auto session = std::make_shared<Session>(std::move(socket));
            sessions_.push_back(session);
            session->ws.binary(true);
            session->ws.async_accept([this, session](boost::beast::error_code ec2) {
                if (ec2) return;
                session->open = true;
                {
                    std::lock_guard lock(mutex_);
                    ++connections_;
                }
                notify();
                read(session);
                flush(session);
            });
            accept();
        });
    }
    void read(const std::shared_ptr<Session>& s) {
        s->ws.async_read(s->buffer, [this, s](boost::beast::error_code ec, std::size_t) {
            if (ec) {
                s->open = false;
                std::erase(sessions_, s);
                notify();
                return;
            }
            const std::string bytes = boost::beast::buffers_to_string(s->buffer.data());
            s->buffer.consume(s->buffer.size());
            if (auto f = feishu_fake_detail::decode(bytes)) {
                std::lock_guard lock(mutex_);
                if (f->method == 0 && f->header("type") == "ping") {
                    ++pings_;
                } else if (f->method == 1) {
                    auto ack = Json::parse(f->payload, nullptr, false);
                    if (ack.is_object() && ack.value("code", 0) == 200) acks_.push_back(f->header("message_id"));
                }
            }
            notify();
            read(s);
        });
    }
    void broadcast(std::string bytes) {
        boost::asio::post(io_, [this, bytes = std::move(bytes)] {
            for (auto& s : sessions_) {
                s->outbox.push_back(bytes);
                if (s->open && s->outbox.size() == 1) flush(s);
            }
        });
    }
    void flush(const std::shared_ptr<Session>& s) {
        if (s->outbox.empty()) return;
        s->ws.async_write(boost::asio::buffer(s->outbox.front()), [this, s](boost::beast::error_code ec, std::size_t) {
            if (ec) return;
            s->outbox.pop_front();
            flush(s);
        });
    }

    // Our channel keeps its connection between calls.
    LoopbackHttpServer<> http_{TcpNoDelay{}};
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread io_thread_;
    std::vector<std::shared_ptr<Session>> sessions_;  // only on the io thread
    std::atomic<std::uint64_t> seq_{0};

    mutable std::mutex mutex_;
    std::string app_id_ = "cli_test_app";
    std::string app_secret_ = "test-app-secret";
    std::vector<std::string> scopes_ = {"im:message", "im:message.p2p_msg:readonly", "im:resource",
                                        "application:application:self_manage"};
    int reconnect_interval_ = 120;
    int reconnect_nonce_ = 30;
    std::deque<std::pair<int, int>> send_failures_;
    std::deque<std::chrono::milliseconds> send_delays_;
    std::vector<Call> calls_;
    std::vector<std::string> acks_;
    int pings_ = 0;
    int connections_ = 0;
    int message_count_ = 0;

    mutable std::mutex wait_mutex_;
    mutable std::condition_variable changed_;
};

}  // namespace qm::testing

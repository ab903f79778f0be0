// The legal-data service (元典) on 127.0.0.1: its REST paths (POST with a
// JSON body, GET with a query), the key in "x-api-key", the envelope
// {"code", "message", "data"}, the headers "x-yuandian-credits-used" and
// "x-request-id", and the MCP endpoint "/mcp/law/stream" whose one tool
// "yuandian_get_user_balance" reads the key's balance. Keys are registered
// with their balance and state; answers can be scripted per path (status,
// body, delay, a connection reset after the request was read, a hold until
// released). Every request is recorded.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_http_server.h"

namespace qm::testing {

// Answers leave without waiting for the peer's acknowledgement (the head
// and the body of a response are two writes).
class NoDelayHttpServer : public httplib::Server {
public:
    // Otherwise Nagle's algorithm could hold back the second small write and distort measured
    // times.
    NoDelayHttpServer() { set_tcp_nodelay(true); }
};

// REST requests go through rest(): record, take a script, wait if told to, then either send the
// scripted answer or let the key decide and be charged. MCP requests go through mcp(), which uses
// the same keys but no scripts. Tests steer both from their own thread, so mu_ guards all shared
// state except the atomic request counter, and cv_ signals both new arrivals and the release of
// held requests.
class FakeYuandian {
public:
    // `invalid` is refused by REST and by the balance tool; `out_of_credits` is refused by REST
    // whatever its points, while the balance tool still answers.
    enum class KeyState { ok, invalid, out_of_credits };
    // REST calls draw on point_balance only; count_balance is just reported by the balance tool.
    struct Key {
        std::int64_t point_balance = 1000;
        std::int64_t count_balance = 100;
        KeyState state = KeyState::ok;
    };
    // One scripted answer of a path; used once, in order, before the default.
    struct Scripted {
        // Any status but 200 is sent without looking at the key. With 200 and no body, the answer
        // goes on to the key check and the normal charge.
        int status = 200;
        std::optional<std::string> body;  // none: the default answer of the path
        std::chrono::milliseconds delay{0};
        bool reset = false;  // close the connection without an answer
        bool hold = false;   // wait until release() (or the fake stops)
        // Only sets the header on an answer with a scripted status or body; the key's balance does
        // not change.
        std::optional<std::uint64_t> credits;  // the credits header, when charged

        static Scripted status_only(int status) {
            Scripted s;
            s.status = status;
            return s;
        }
        // The text is sent unparsed, so it can also be malformed JSON.
        static Scripted raw_body(std::string body) {
            Scripted s;
            s.body = std::move(body);
            return s;
        }
        static Scripted reset_after_request() {
            Scripted s;
            s.reset = true;
            return s;
        }
        // After release the request takes the default path, so the key's state and balance count
        // as they are then, not as on arrival.
        static Scripted held() {
            Scripted s;
            s.hold = true;
            return s;
        }
    };
    // An MCP call is stored with the method "MCP " plus its JSON-RPC method, for example "MCP
    // tools/list", and leaves query and json empty.
    struct Seen {
        std::string method, path, api_key, body, query;
        nlohmann::json json;  // the body read as JSON (null when none)
        std::chrono::steady_clock::time_point at;
    };

    FakeYuandian() {
        auto& s = server_.server();
        // Kept high so that httplib does not close a reused connection after a few requests in the
        // middle of a test.
        s.set_keep_alive_max_count(100000);
        s.Post("/mcp/law/stream", [this](const httplib::Request& req, httplib::Response& res) { mcp(req, res); });
        // One segment of letters and underscores: "/rh_ft_search" matches, while a path with a
        // digit or a second slash does not and is not recorded.
        s.Post(R"(/([A-Za-z_]+))", [this](const httplib::Request& req, httplib::Response& res) { rest(req, res); });
        s.Get(R"(/([A-Za-z_]+))", [this](const httplib::Request& req, httplib::Response& res) { rest(req, res); });
        server_.start();
    }
    ~FakeYuandian() {
        {
            std::lock_guard g(mu_);
            // Set before the server is stopped, so that handlers waiting on a hold can return.
            // Changing it under mu_ keeps a handler from missing the wake-up between testing the
            // flag and going to sleep.
            stopping_ = true;
        }
        cv_.notify_all();
        server_.stop();
    }

    std::string url(std::string_view path = {}) const { return server_.url(path); }
    int port() const { return server_.port(); }

    void add_key(const std::string& key) { add_key(key, Key{}); }
    void add_key(const std::string& key, Key k) {
        std::lock_guard g(mu_);
        // Replaces the whole record, so adding a key again resets its balance and state.
        keys_[key] = k;
    }
    void set_key_state(const std::string& key, KeyState state) {
        std::lock_guard g(mu_);
        // An unknown key is registered here with the default balances; set_balance() does the same
        // with the default state.
        keys_[key].state = state;
    }
    void set_balance(const std::string& key, std::int64_t points) {
        std::lock_guard g(mu_);
        keys_[key].point_balance = points;
    }
    std::int64_t balance(const std::string& key) const {
        std::lock_guard g(mu_);
        auto it = keys_.find(key);
        // An unknown key reads as 0 and is not registered by asking.
        return it == keys_.end() ? 0 : it->second.point_balance;
    }
    void script(const std::string& path, Scripted answer) {
        std::lock_guard g(mu_);
        // The path includes its leading slash. GET and POST to one path share the queue.
        scripts_[path].push_back(std::move(answer));
    }
    // Lets every held request answer.
    void release() {
        {
            std::lock_guard g(mu_);
            // Never cleared again, so a hold scripted after the first release does not wait.
            released_ = true;
        }
        cv_.notify_all();
    }
    // Waits until `n` requests of `path` are being held or answered.
    bool wait_for_requests(const std::string& path, std::size_t n,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock g(mu_);
        // Counts from the start of the fake, not from this call: if two requests have already
        // come, waiting for n = 3 needs one more. False means the limit passed first.
        return cv_.wait_for(g, limit, [&] { return count_locked(path) >= n; });
    }
    std::vector<Seen> seen() const {
        std::lock_guard g(mu_);
        return seen_;
    }
    std::size_t count(const std::string& path) const {
        std::lock_guard g(mu_);
        return count_locked(path);
    }
    // The default answer's data of a path.
    void set_data(const std::string& path, nlohmann::json data) {
        std::lock_guard g(mu_);
        // Only the envelope's data is replaced; the key check and the charge still apply, and a
        // matching set_detail() entry goes first.
        data_[path] = std::move(data);
    }

    // The version of a detail the service holds now, by what a request names:
    // "id:<id>", or for a law article "name:<fgmc>|<ftnum>", for a
    // regulation "name:<fgmc>". Null data answers that nothing was found.
    // Scripts a re-check's cases: the same text, a changed one, a revised
    // version under a new id, a version no longer in force, none at all.
    void set_detail(const std::string& path, const std::string& lookup, nlohmann::json data) {
        std::lock_guard g(mu_);
        // The newline parts path from lookup, as in "/rh_ft_detail", newline, "id:ft-577";
        // detail_of() must build the same string.
        details_[path + "\n" + lookup] = std::move(data);
    }
    static nlohmann::json law_article(const std::string& id, const std::string& fgid, const std::string& ftnum,
                                      const std::string& content, const std::string& sxx = "现行有效",
                                      const std::string& fgmc = "中华人民共和国民法典") {
        // A record in a shape set_detail() can take; differing ids, contents or sxx values make
        // the versions of a re-check.
        return {{"id", id}, {"fgid", fgid}, {"fgmc", fgmc}, {"ftnum", ftnum}, {"content", content},
                {"sxx", sxx}, {"ssrq", "2021-01-01"}};
    }

    // The price the fake charges per path (the service's own table).
    static std::uint64_t price_of(const std::string& path) {
        static const std::map<std::string, std::uint64_t> prices{
            {"/rh_ft_search", 5},       {"/rh_fg_search", 5},       {"/rh_ft_detail", 1},   {"/rh_fg_detail", 5},
            {"/law_vector_search", 15}, {"/case_vector_search", 15}, {"/rh_ptal_search", 5}, {"/rh_qwal_search", 5},
            {"/rh_case_details", 10},   {"/hall_detect", 50},       {"/rh_ssgsgg_search", 10}};
        auto it = prices.find(path);
        // A path not in the table costs 10.
        return it == prices.end() ? 10 : it->second;
    }

private:
    // The caller holds mu_. The wait predicate needs this form, because count() would lock the
    // mutex a second time.
    std::size_t count_locked(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& s : seen_)
            if (s.path == path) ++n;
        return n;
    }

    // Finds the entry a request names; the caller holds mu_. No value means that nothing is
    // registered and other defaults apply, while a stored null is a value and is answered as null
    // data.
    std::optional<nlohmann::json> detail_of(const std::string& path, const nlohmann::json& body) const {
        if (details_.empty() || !body.is_object()) return std::nullopt;
        // A missing or non-string field reads as empty, so a numeric id is ignored and the name is
        // used.
        auto text = [&](const char* k) { return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : ""; };
        // A non-empty id wins over names: {"id": "ft-577", "fgmc": "A"} looks up "id:ft-577".
        // Without the id, "/rh_ft_detail" with ftnum "B" looks up "name:A|B" and other paths
        // "name:A".
        std::string lookup = !text("id").empty() ? "id:" + text("id")
                             : path == "/rh_ft_detail" ? "name:" + text("fgmc") + "|" + text("ftnum")
                                                       : "name:" + text("fgmc");
        auto it = details_.find(path + "\n" + lookup);
        if (it == details_.end()) return std::nullopt;
        return it->second;
    }

    // The most specific source wins: a registered detail, then set_data(), then the built-in
    // samples, some of which echo request fields. The caller holds mu_ and passes an object, since
    // value() throws on other types.
    nlohmann::json default_data(const std::string& path, const nlohmann::json& body) const {
        if (auto d = detail_of(path, body)) return *d;
        if (auto it = data_.find(path); it != data_.end()) return it->second;
        if (path == "/rh_ft_search" || path == "/rh_fg_search")
            return nlohmann::json::array({{{"fgmc", "中华人民共和国民法典"},
                                           {"ftnum", "第五百七十七条"},
                                           {"sxx", "现行有效"},
                                           {"content", "当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、采取补救措施或者赔偿损失等违约责任。"},
                                           {"keyword", body.value("keyword", "")}}});
        if (path == "/rh_ft_detail")
            return {{"id", "ft-577"},
                    {"fgmc", body.value("fgmc", "中华人民共和国民法典")},
                    {"ftnum", body.value("ftnum", "第五百七十七条")},
                    {"sxx", "现行有效"},
                    {"content", "当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担违约责任。"}};
        if (path == "/rh_fg_detail")
            return {{"fgmc", body.value("fgmc", "中华人民共和国民法典")},
                    {"sxx", "现行有效"},
                    {"content", "第一条 为了保护民事主体的合法权益，制定本法。"}};
        if (path == "/rh_case_details")
            return {{"lst", nlohmann::json::array({{{"ah", "(2023)京01民终1号"}, {"content", "本院认为，判决如下"}}})}};
        return nlohmann::json::array({{{"title", "结果"}}});
    }

    void rest(const httplib::Request& req, httplib::Response& res) {
        Seen seen;
        seen.method = req.method;
        seen.path = req.path;
        seen.api_key = req.get_header_value("x-api-key");
        seen.body = req.body;
        for (const auto& [k, v] : req.params) seen.query += (seen.query.empty() ? "" : "&") + k + "=" + v;
        // Malformed JSON gives a discarded value instead of an exception, so the request is still
        // recorded.
        seen.json = req.body.empty() ? nlohmann::json() : nlohmann::json::parse(req.body, nullptr, false);
        seen.at = std::chrono::steady_clock::now();
        std::optional<Scripted> scripted;
        {
            std::lock_guard g(mu_);
            seen_.push_back(seen);
            // Creates an empty queue for a path not seen before; the reference is used only while
            // mu_ is held.
            auto& q = scripts_[req.path];
            if (!q.empty()) {
                scripted = q.front();
                q.pop_front();
            }
        }
        // Sent before the delay and the hold, so wait_for_requests() can return while the request
        // is still unanswered.
        cv_.notify_all();
        if (scripted && scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
        if (scripted && scripted->hold) {
            std::unique_lock g(mu_);
            // Waiting gives up mu_, so other requests and the test can go on. The lock ends with
            // this block because the key check locks again.
            cv_.wait(g, [&] { return released_ || stopping_; });
        }
        // Numbered after any delay or hold, so ids follow the order of answering, not of arrival.
        // The counter is atomic because mu_ is not held here.
        res.set_header("x-request-id", "req-" + std::to_string(++request_counter_));
        if (scripted && scripted->reset) {
            // Promise a body and close the connection before any of it.
            res.set_content_provider(
                64, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        // From here a scripted answer skips the key, so even an unknown key receives it and no
        // points are taken.
        if (scripted && scripted->status != 200) {
            res.status = scripted->status;
            // A service may charge an attempt it then fails.
            if (scripted->credits) res.set_header("x-yuandian-credits-used", std::to_string(*scripted->credits));
            res.set_content(scripted->body.value_or("{\"message\":\"scripted\"}"), "application/json");
            return;
        }
        if (scripted && scripted->body) {
            if (scripted->credits) res.set_header("x-yuandian-credits-used", std::to_string(*scripted->credits));
            res.set_content(*scripted->body, "application/json");
            return;
        }
        // The key decides.
        nlohmann::json envelope;
        std::uint64_t charged = 0;
        {
            std::lock_guard g(mu_);
            auto it = keys_.find(seen.api_key);
            // An empty key is refused even if one was registered under that name. REST refusals
            // are told by the envelope's code; the HTTP status is not set to an error.
            if (seen.api_key.empty() || it == keys_.end() || it->second.state == KeyState::invalid) {
                envelope = {{"code", 401}, {"message", "API Key 无效或已被禁用"}};
            } else if (it->second.state == KeyState::out_of_credits ||
                       it->second.point_balance < static_cast<std::int64_t>(price_of(req.path))) {
                // The price must be covered in full: with 4 points "/rh_ft_search" (5) is refused,
                // with 5 it passes and leaves 0. The price is compared as signed, so a negative
                // balance is refused too.
                envelope = {{"code", 401}, {"message", "积分余额不足"}};
            } else {
                charged = price_of(req.path);
                // Check and deduction share one lock, so two parallel requests cannot both spend
                // the last points.
                it->second.point_balance -= static_cast<std::int64_t>(charged);
                nlohmann::json args = seen.json;
                // A GET, or a body that is not an object, takes its arguments from the query, so
                // detail lookups work alike for both verbs. A repeated name keeps its last value.
                if (!args.is_object()) {
                    args = nlohmann::json::object();
                    for (const auto& [k, v] : req.params) args[k] = v;
                }
                envelope = {{"code", 200}, {"message", "success"}, {"data", default_data(req.path, args)}};
            }
        }
        // Zero here means that the key was refused, and then no credits header is sent.
        if (charged > 0) res.set_header("x-yuandian-credits-used", std::to_string(charged));
        res.set_content(envelope.dump(), "application/json");
    }

    void mcp(const httplib::Request& req, httplib::Response& res) {
        const auto msg = nlohmann::json::parse(req.body, nullptr, false);
        const std::string method = msg.is_object() ? msg.value("method", "") : "";
        // Echoed with its own type, as JSON-RPC pairs answers by id; null when the message has
        // none.
        const nlohmann::json id = msg.is_object() && msg.contains("id") ? msg["id"] : nlohmann::json(nullptr);
        auto reply = [&](nlohmann::json result) {
            res.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump(),
                            "application/json");
        };
        {
            std::lock_guard g(mu_);
            Seen s;
            s.method = "MCP " + method;
            s.path = req.path;
            const std::string auth = req.get_header_value("Authorization");
            // "Bearer " is 7 characters. A header with another scheme is recorded whole, so a test
            // can see what was sent.
            s.api_key = auth.starts_with("Bearer ") ? auth.substr(7) : auth;
            s.body = req.body;
            s.at = std::chrono::steady_clock::now();
            seen_.push_back(s);
        }
        if (method == "initialize") {
            // The session id is constant, and later calls are not checked for it.
            res.set_header("Mcp-Session-Id", "yd-session");
            return reply({{"protocolVersion", "2025-03-26"},
                          {"capabilities", {{"tools", nlohmann::json::object()}}},
                          {"serverInfo", {{"name", "fake-yuandian"}, {"version", "1"}}}});
        }
        if (method == "notifications/initialized") {
            // A notification expects no JSON-RPC answer, so only the status is sent.
            res.status = 202;
            return;
        }
        if (method == "tools/list")
            return reply({{"tools", {{{"name", "yuandian_get_user_balance"}, {"inputSchema", {{"type", "object"}}}}}}});
        if (method == "tools/call" && msg["params"].value("name", "") == "yuandian_get_user_balance") {
            const std::string auth = req.get_header_value("Authorization");
            // Unlike the recorded value, a header without the Bearer scheme gives an empty key
            // here.
            const std::string key = auth.starts_with("Bearer ") ? auth.substr(7) : "";
            std::lock_guard g(mu_);
            // Tested before the key, so the outage shows for unknown keys too.
            if (mcp_fail_) {
                res.status = 503;
                res.set_content("unavailable", "text/plain");
                return;
            }
            auto it = keys_.find(key);
            // Here a refusal is a real HTTP 401, not a code in an envelope. Reading the balance
            // costs nothing.
            if (it == keys_.end() || it->second.state == KeyState::invalid) {
                res.status = 401;
                res.set_content("unauthorized", "text/plain");
                return;
            }
            return reply({{"structuredContent",
                           {{"data",
                             {{"pointBalance", it->second.point_balance}, {"countBalance", it->second.count_balance}}}}},
                          {"content", nlohmann::json::array()}});
        }
        // Reached by unknown methods, by other tools and by a body that is not a JSON object, the
        // last with a null id.
        res.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no such method"}}}}
                            .dump(),
                        "application/json");
    }

public:
    // The balance tool answers 503 while set.
    void fail_balance(bool fail) {
        std::lock_guard g(mu_);
        // Stays in force until called with false; the other MCP methods and the REST paths go on
        // working.
        mcp_fail_ = fail;
    }

private:
    // Declared first and so destroyed last, which is why the destructor has to stop it before the
    // members below go away.
    LoopbackHttpServer<NoDelayHttpServer> server_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Key> keys_;
    std::map<std::string, std::deque<Scripted>> scripts_;
    std::map<std::string, nlohmann::json> data_;
    // Keyed by path, newline and lookup, as set_detail() writes them.
    std::map<std::string, nlohmann::json> details_;
    std::vector<Seen> seen_;
    // All three are read and written under mu_; the first two end a hold.
    bool released_ = false, stopping_ = false, mcp_fail_ = false;
    std::atomic<std::uint64_t> request_counter_{0};
};

}  // namespace qm::testing

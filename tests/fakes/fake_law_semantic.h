// A scripted local semantic law search service on 127.0.0.1: each path
// answers what the test sets (status, body, extra headers), every request is
// recorded (method, path, query, the notify header, body), and a path can be
// made to hold its answer until the fake stops, for time-outs.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_http_server.h"

namespace qm::testing {

// Answers GET and POST on any path from a table that the test can change at any time, and keeps
// each request for later inspection. A request is first recorded and its reply picked under
// `mutex_`, then it may wait if its path is held, and only then is it answered. stop() frees the
// waiting requests before it shuts the server down, and the destructor relies on that.
class FakeLawSemantic {
public:
    struct Reply {
        Reply(int s = 200, std::string b = {}, std::vector<std::pair<std::string, std::string>> h = {})
            : status(s), body(std::move(b)), headers(std::move(h)) {}
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // `q`, `k` and `notify_header` are optional so that a test can tell a missing value from one
    // sent empty.
    struct Seen {
        std::string method;
        std::string path;
        std::optional<std::string> q;
        std::optional<std::string> k;
        std::optional<std::string> notify_header;  // X-Law-Semantic
        std::string body;
        bool has_cookie = false;
        bool has_authorization = false;
    };

    // A ready service that indexes the knowledge base of `root_hash`.
    static std::string health_body(bool ready = true, const std::string& root_hash = "0123456789abcdef",
                                   const std::string& version = "0.2.0") {
        // The `j` delimiter is needed because the model name is followed by `)"`, which would end
        // a plain raw string there.
        return R"j({"model":"lsa-zh (词频统计 + 截断奇异值分解)","ready":)j" + std::string(ready ? "true" : "false") +
               R"(,"dim":128,"articles":10,"segments":3,"version":")" + version +
               R"(","kb":{"root_hash":")" + root_hash + R"(","ready":true,"indexing":false,"files":2,"segments":3}})";
    }

    // The default replies are stored before the server starts, so the first request already finds
    // them. A test overrides one by calling set() with the same path.
    FakeLawSemantic() {
        set("/health", {200, health_body()});
        set("/kb/refresh", {200, "{}"});
        set("/search", {200, R"({"items":[],"model":"lsa-zh"})"});
        set("/kb/search", {200, R"({"items":[]})"});
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            Reply r;
            bool hold = false;
            {
                std::lock_guard lock(mutex_);
                Seen s;
                s.method = req.method;
                s.path = req.path;
                if (req.has_param("q")) s.q = req.get_param_value("q");
                if (req.has_param("k")) s.k = req.get_param_value("k");
                if (req.has_header("X-Law-Semantic")) s.notify_header = req.get_header_value("X-Law-Semantic");
                s.body = req.body;
                s.has_cookie = req.has_header("Cookie");
                s.has_authorization = req.has_header("Authorization");
                // Recorded before any waiting, so hits() and last() show a held request while its
                // client is still without an answer.
                seen_.push_back(std::move(s));
                auto it = replies_.find(req.path);
                // The reply is copied under the lock; a later set() affects only requests that
                // arrive after it. A path without a reply gets 404.
                r = it == replies_.end() ? Reply{404, "not found", {}} : it->second;
                hold = held_.count(req.path) > 0;
            }
            if (hold) {
                // The wait gives up `mutex_` while it sleeps, so other requests and the test's own
                // calls go on. Once `released_` is set it returns at once, also for a request that
                // comes late.
                std::unique_lock lock(mutex_);
                released_cv_.wait(lock, [this] { return released_; });
            }
            res.status = r.status;
            for (const auto& [k, v] : r.headers) res.set_header(k, v);
            res.set_content(r.body, "application/json");
        };
        server_->Get(R"(/.*)", handler);
        server_->Post(R"(/.*)", handler);
        server_.start();
    }
    // `server_` is the first member and so would be destroyed last, after the mutex and maps its
    // handler uses. Stopping it here avoids that.
    ~FakeLawSemantic() { stop(); }

    void set(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    // Requests to `path` wait until the fake stops.
    void hold(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_[path] = true;
    }
    // Counts by scanning the whole record, so it includes requests answered 404 and those still
    // held.
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& s : seen_)
            if (s.path == path) ++n;
        return n;
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::optional<Seen> last(const std::string& path) {
        std::lock_guard lock(mutex_);
        // Walks from the newest request back, so the first match is the latest one.
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
            if (it->path == path) return *it;
        return std::nullopt;
    }
    int port() const { return server_.port(); }
    std::string base_url() const { return server_.url(); }
    void stop() {
        {
            // The flag is set under the mutex so that a handler between checking it and going to
            // sleep cannot miss the notification. It must also precede the server's stop, or held
            // handlers would still be waiting during the shutdown.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
        server_.stop();
    }

private:
    LoopbackHttpServer<> server_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::map<std::string, Reply> replies_;
    // Used as a set: the handler checks only whether the path is present, not the stored value.
    std::map<std::string, bool> held_;
    std::vector<Seen> seen_;
};

}  // namespace qm::testing

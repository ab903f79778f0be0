// A loopback stand-in for the web research and key-check services: DeepSeek
// (web tools, balance), Exa (REST), Firecrawl (v2 search, scrape, credit
// usage) and MiniMax's model list. Cloudflare's token check and accounts
// are in fake_cloudflare.h.
// Answers are queued per method and path (the last one repeats); a path
// with nothing queued answers 404. Every request is recorded.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"

namespace qm::testing {

struct WebResearchSeen {
    std::string method, path, query, body, authorization, api_key;
};
struct WebResearchReply {
    WebResearchReply() = default;
    WebResearchReply(int status, std::string body, std::string retry_after = {}, bool hold = false)
        : status(status), body(std::move(body)), retry_after(std::move(retry_after)), hold(hold) {}
    int status = 200;
    std::string body;
    std::string retry_after;
    // Held until release() (for requests that must be in flight together).
    bool hold = false;
};

class FakeWebResearch {
public:
    FakeWebResearch() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            WebResearchReply r{404, "{}", "", false};
            {
                std::unique_lock lk(mu_);
                std::string query;
                for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
                seen_.push_back({req.method, req.path, query, req.body, req.get_header_value("Authorization"),
                                 req.get_header_value("x-api-key")});
                arrived_.notify_all();
                auto& queue = replies_[req.method + " " + req.path];
                if (!queue.empty()) {
                    r = queue.front();
                    if (queue.size() > 1) queue.erase(queue.begin());
                }
                if (r.hold) {
                    ++held_;
                    arrived_.notify_all();
                    arrived_.wait(lk, [this] { return released_; });
                    --held_;
                }
            }
            res.status = r.status;
            if (!r.retry_after.empty()) res.set_header("Retry-After", r.retry_after);
            res.set_content(r.body, "application/json");
        };
        server_->Post(".*", handler);
        server_->Get(".*", handler);
        server_.start();
    }
    ~FakeWebResearch() {
        release();
        server_.stop();
    }

    // `method_path` is e.g. "POST /v2/search"; a bare path means POST.
    void reply(std::string method_path, std::vector<WebResearchReply> replies) {
        if (method_path.starts_with("/")) method_path = "POST " + method_path;
        std::lock_guard g(mu_);
        replies_[method_path] = std::move(replies);
    }
    std::vector<WebResearchSeen> take() {
        std::lock_guard g(mu_);
        auto out = std::move(seen_);
        seen_.clear();
        return out;
    }
    size_t count() {
        std::lock_guard g(mu_);
        return seen_.size();
    }
    // Waits until `n` held requests are in the fake; whether they are.
    bool wait_held(int n, std::chrono::milliseconds bound) {
        std::unique_lock lk(mu_);
        return arrived_.wait_for(lk, bound, [&] { return held_ >= n; });
    }
    void release() {
        std::lock_guard g(mu_);
        released_ = true;
        arrived_.notify_all();
    }
    int held() {
        std::lock_guard g(mu_);
        return held_;
    }
    std::string url(std::string_view path = {}) const { return server_.url(path); }

private:
    LoopbackHttpServer<> server_;
    std::mutex mu_;
    std::condition_variable arrived_;
    std::map<std::string, std::vector<WebResearchReply>> replies_;
    std::vector<WebResearchSeen> seen_;
    int held_ = 0;
    bool released_ = false;
};

}  // namespace qm::testing

// A scripted NAS law service on 127.0.0.1 for the faults our own service
// never makes: each path answers what the test sets (status, body, extra
// headers), and every request is counted per path.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loopback_http_server.h"

namespace qm::testing {

class FakeLawService {
public:
    // The handlers read the members below; the server stops before they go.
    ~FakeLawService() { server_.stop(); }
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    FakeLawService() {
        set("/health", {200, R"({"protocol":1,"ready":true,"corpus_version":"v1"})"});
        set("/v1/law/info", {200, R"({"result":{"schema_version":3,"corpus_version":"v1"},"corpus_version":"v1"})"});
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            Reply r;
            {
                std::lock_guard lock(mutex_);
                ++hits_[req.path];
                last_authorization_ = req.get_header_value("Authorization");
                auto it = replies_.find(req.path);
                r = it == replies_.end() ? Reply{404, R"({"error":{"code":"not_found","message":"no route"}})", {}}
                                         : it->second;
            }
            res.status = r.status;
            for (const auto& [k, v] : r.headers) res.set_header(k, v);
            res.set_content(r.body, "application/json");
        };
        server_->Get(R"(/.*)", handler);
        server_->Post(R"(/.*)", handler);
        server_.start();
    }

    void set(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }
    std::string last_authorization() {
        std::lock_guard lock(mutex_);
        return last_authorization_;
    }
    int port() const { return server_.port(); }
    std::string base_url() const { return server_.url(); }
    void stop() { server_.stop(); }

private:
    LoopbackHttpServer<> server_;
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> hits_;
    std::string last_authorization_;
};

}  // namespace qm::testing

// The TextIn synchronous parse service on 127.0.0.1
// ("/api/v1/agent/parse/sync", multipart "file", no credentials). Answers
// are scripted in order (codes 200, 40302/40303 quota, 40306 throttling,
// an HTML error page); every request is recorded with its timing.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "fakes/fake_http_common.h"
#include "loopback_http_server.h"

namespace qm::testing {

// Each POST is recorded, then takes the oldest scripted Answer; with an empty queue it gets a 200
// whose body holds one recognised element. The test thread fills the queue while server threads
// drain it, so mu_ guards both containers.
class FakeTextIn {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    struct Seen {
        std::string authorization;
        ReceivedBody body;
        std::chrono::steady_clock::time_point at;
    };

    FakeTextIn() {
        server_.server().Post("/api/v1/agent/parse/sync", [this](const httplib::Request& req, httplib::Response& res,
                                                                 const httplib::ContentReader& reader) {
            // The time is taken before the body is read, so `at` marks arrival even for a slow
            // upload.
            Seen s{req.get_header_value("Authorization"), {}, std::chrono::steady_clock::now()};
            s.body = read_body(req, reader);
            Answer a{200, R"({"code":200,"data":{"elements":[{"type":"NarrativeText","text":"默认识别文本","page_number":1}]}})"};
            {
                std::lock_guard lock(mu_);
                seen_.push_back(std::move(s));
                if (!script_.empty()) {
                    a = script_.front();
                    script_.pop_front();
                }
            }
            // Sleeping after the lock is released lets other requests be recorded meanwhile and
            // keeps seen() from blocking.
            if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
            res.status = a.status;
            // A body that opens with an angle bracket goes out as HTML; an empty one counts as
            // JSON.
            res.set_content(a.body, a.body.starts_with("<") ? "text/html" : "application/json");
        });
        server_.start();
    }

    std::string base() const { return server_.url(); }
    void script(Answer a) {
        std::lock_guard lock(mu_);
        script_.push_back(std::move(a));
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::deque<Answer> script_;
    std::vector<Seen> seen_;
    // Declared last so that it is destroyed before the mutex and containers its handler uses.
    LoopbackHttpServer<> server_;
};

}  // namespace qm::testing

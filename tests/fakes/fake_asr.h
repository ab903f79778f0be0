// A speech-to-text endpoint on 127.0.0.1 with the OpenAI-style transcription
// interface ("/v1/audio/transcriptions", multipart, verbose_json answer), the
// engine's health and warm-up addresses (also under "/asr" as a gateway
// serves them) and "/v1/models". Every answer can be set per path; requests
// are recorded.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/fake_http_common.h"
#include "loopback_http_server.h"

namespace qm::testing {

// Serves canned JSON on a loopback HTTP server and records the requests it gets. Both handlers
// match any path of their method, so routing is a lookup in answers_ by path when the request
// arrives, with a 404 if nothing is set. A request passes through begin, then read_body for a
// POST, then answer, which looks up, waits, records and replies. mu_ guards answers_ and seen_,
// which server threads share with the test, so set also works while the server runs.
class FakeAsr {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    struct Seen {
        std::string method, path, authorization, content_type;
        ReceivedBody body;
        std::chrono::steady_clock::time_point started, finished;
    };

    FakeAsr() {
        set("/v1/audio/transcriptions",
            {200, R"({"text":"原告说明情况。","duration":12.5,"segments":[{"start":0.0,"end":3.2,"text":"原告说明情况。","speaker":"A"}]})"});
        set("/health", {200, R"({"engine":"ready","model":"fake-asr","busy":false,"queue_depth":0})"});
        set("/asr/health", {200, R"({"engine":"ready","model":"fake-asr-hub"})"});
        set("/v1/models", {200, R"({"data":[]})"});
        set("/warmup", {200, "{}"});
        set("/asr/warmup", {200, "{}"});
        auto& s = server_.server();
        s.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            Seen seen = begin(req);
            // started was taken before this read, so finished minus started covers the upload as
            // well as the scripted delay.
            seen.body = read_body(req, reader);
            answer(std::move(seen), res);
        });
        s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(begin(req), res); });
        server_.start();
    }

    std::string url(std::string_view path = {}) const { return server_.url(path); }
    int port() const { return server_.port(); }
    void set(const std::string& path, Answer a) {
        std::lock_guard lock(mu_);
        answers_[path] = std::move(a);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    static Seen begin(const httplib::Request& req) {
        Seen s;
        s.method = req.method;
        s.path = req.path;
        s.authorization = req.get_header_value("Authorization");
        s.content_type = req.get_header_value("Content-Type");
        s.started = std::chrono::steady_clock::now();
        return s;
    }
    void answer(Seen seen, httplib::Response& res) {
        Answer a{404, R"({"error":"not found"})"};
        {
            std::lock_guard lock(mu_);
            if (auto it = answers_.find(seen.path); it != answers_.end()) a = it->second;
        }
        // Sleeps without the lock, so a slow answer holds up neither other requests nor calls to
        // set and seen.
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        seen.finished = std::chrono::steady_clock::now();
        {
            // Recorded after the delay: seen_ is in order of finishing, and a request still
            // waiting is not in it yet.
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(seen));
        }
        res.status = a.status;
        res.set_content(a.body, "application/json");
    }

    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<Seen> seen_;
    // Declared last and so destroyed first, while the mutex and containers its handlers use still
    // exist.
    LoopbackHttpServer<> server_;
};

}  // namespace qm::testing

// The PaddleOCR job service on 127.0.0.1: POST "/api/v2/ocr/jobs" (multipart
// "model" and "file", Bearer token), GET "/api/v2/ocr/jobs/{id}" (states
// pending, running, done, failed with page progress) and the result file
// at "/results/{id}.jsonl" (no token). Submit answers (error codes, throttling)
// and poll answers are scripted in order; without a script a job is accepted
// and done at its first poll.
#pragma once

#include <deque>
#include <mutex>

#include "fakes/fake_http_common.h"
#include "loopback_http_server.h"

namespace qm::testing {

// Plays the job service by registering three routes on a loopback server in its constructor and
// starting the server once they are in place. A submit or poll with the right token takes the
// front of its own script queue, or a fixed answer when that queue is empty, and leaves through
// reply(). Tests push answers and read the recorded requests from their own thread while handlers
// run, so both sides take one mutex, and the readers return copies.
class FakePaddle {
public:
    struct Answer {
        int status = 200;
        std::string body;  // "{result}" is replaced by the result address
    };
    struct Submission {
        std::string authorization;
        ReceivedBody body;
    };

    explicit FakePaddle(std::string token) : token_(std::move(token)) {
        auto& s = server_.server();
        s.Post("/api/v2/ocr/jobs", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
            // The body is read before the lock is taken, so a slow upload does not hold up the
            // other handlers or the test's readers.
            Submission sub{req.get_header_value("Authorization"), read_body(req, reader)};
            std::lock_guard lock(mu_);
            submissions_.push_back(std::move(sub));
            // The submission is already recorded here, so refused ones show in submissions() too.
            // A wrong token leaves the script untouched: the next request with the right token
            // still gets the front answer.
            if (bearer_of(req) != token_) return reply(res, {401, R"({"errorCode":401,"errorMsg":"token invalid"})"});
            if (!submit_script_.empty()) {
                auto a = submit_script_.front();
                submit_script_.pop_front();
                return reply(res, a);
            }
            reply(res, {200, R"({"errorCode":0,"data":{"jobId":"job-1"}})"});
        });
        s.Get(R"(/api/v2/ocr/jobs/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            polled_ids_.push_back(req.matches[1]);
            poll_authorization_ = req.get_header_value("Authorization");
            if (bearer_of(req) != token_) return reply(res, {401, "{}"});
            if (!poll_script_.empty()) {
                auto a = poll_script_.front();
                poll_script_.pop_front();
                return reply(res, a);
            }
            reply(res, {200, R"({"data":{"state":"done","resultUrl":{"jsonUrl":"{result}"}}})"});
        });
        s.Get(R"(/results/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            // The header is only recorded, not checked, so a test can see whether a token was
            // sent; no header reads as empty text.
            result_authorization_ = req.get_header_value("Authorization");
            res.status = result_status_;
            res.set_content(result_, "application/x-ndjson");
        });
        server_.start();
    }

    std::string api_base() const { return server_.url("/api/v2"); }
    void script_submit(Answer a) {
        std::lock_guard lock(mu_);
        submit_script_.push_back(std::move(a));
    }
    void script_poll(Answer a) {
        std::lock_guard lock(mu_);
        poll_script_.push_back(std::move(a));
    }
    void set_result(std::string jsonl, int status = 200) {
        std::lock_guard lock(mu_);
        result_ = std::move(jsonl);
        result_status_ = status;
    }
    std::vector<Submission> submissions() const {
        std::lock_guard lock(mu_);
        return submissions_;
    }
    std::vector<std::string> polled_ids() const {
        std::lock_guard lock(mu_);
        return polled_ids_;
    }
    std::string poll_authorization() const {
        std::lock_guard lock(mu_);
        return poll_authorization_;
    }
    std::string result_authorization() const {
        std::lock_guard lock(mu_);
        return result_authorization_;
    }

private:
    // Called by the submit and poll handlers with mu_ held, so it must not lock it again.
    void reply(httplib::Response& res, Answer a) {
        const std::string marker = "{result}";
        // Each turn replaces one marker by an address that does not contain it, so the loop ends;
        // a body without the marker goes out unchanged.
        for (std::size_t p; (p = a.body.find(marker)) != std::string::npos;)
            a.body.replace(p, marker.size(), server_.url("/results/job.jsonl"));
        res.status = a.status;
        res.set_content(a.body, "application/json");
    }

    std::string token_;
    mutable std::mutex mu_;
    std::deque<Answer> submit_script_, poll_script_;
    std::vector<Submission> submissions_;
    std::vector<std::string> polled_ids_;
    std::string poll_authorization_, result_authorization_;
    std::string result_ = R"({"result":{"layoutParsingResults":[{"markdown":{"text":"第一页的识别结果，内容足够长，可以通过三十个字的最短长度检查。"}}]}})";
    int result_status_ = 200;
    // Declared last, so it is destroyed first, while the mutex and the records its handlers use
    // still exist.
    LoopbackHttpServer<> server_;
};

}  // namespace qm::testing

// A recognition box on 127.0.0.1: "/health", "/ocr", "/v1/ocr" (Bearer key
// when one is set), "/v1/models" (key required). Uploads are read as they
// stream and recorded; the next answers can be scripted (status, Retry-After,
// a delay before answering).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "fakes/fake_http_common.h"
#include "loopback_http_server.h"

namespace qm::testing {

// Plays a recognition box whose uploads are recorded and answered from, in this order, the
// scripted queue, the responder, the key check and a default success. Handlers and test share the
// state under `mu_`, while reading a body and sleeping for a delay happen outside it, so that one
// slow upload does not block the others.
class FakeLocalBox {
public:
    struct Upload {
        std::string path;
        std::string authorization;
        std::string max_wait;  // X-OCR-Max-Wait as sent, "" when absent
        std::string content_type;
        ReceivedBody body;
    };
    // The constructor gives each value a default, so a test can write just `{503}` or `{429, "",
    // "2"}` for a status with a Retry-After of 2.
    struct Scripted {
        Scripted(int status_ = 200, std::string body_ = {}, std::string retry_after_ = {},
                 std::chrono::milliseconds delay_ = std::chrono::milliseconds(0))
            : status(status_), body(std::move(body_)), retry_after(std::move(retry_after_)), delay(delay_) {}
        int status;
        std::string body;
        std::string retry_after;  // "" : no header
        std::chrono::milliseconds delay;
    };

    // With an empty key, uploads need no authorization, but "/v1/models" still answers 401 to
    // everyone.
    explicit FakeLocalBox(std::string key = {}) : key_(std::move(key)) {
        auto& s = server_.server();
        s.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            ++health_hits_;
            res.status = health_status_;
            res.set_content(R"({"status":"ok","service":"fake-box"})", "application/json");
        });
        s.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            // Stored before the key check, so a refused request's header can be inspected too.
            // Each request overwrites the previous value.
            models_authorization_ = req.get_header_value("Authorization");
            if (key_.empty() || bearer_of(req) != key_) {
                res.status = 401;
                res.set_content(R"({"error":"unauthorized"})", "application/json");
                return;
            }
            res.set_content(R"({"data":[{"id":"ocr"}]})", "application/json");
        });
        for (const char* path : {"/ocr", "/v1/ocr"}) {
            // `path` is captured by value because the loop variable changes; it points to a string
            // literal, which outlives the handler.
            s.Post(path, [this, path](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
                // An exception while reading or answering becomes a 599 with its text, so a
                // failure of the fake itself can be told from a scripted status.
                try {
                    on_upload(path, req, res, reader);
                } catch (const std::exception& e) {
                    res.status = 599;
                    res.set_content(std::string("fake box failed: ") + e.what(), "text/plain");
                }
            });
        }
        server_.start();
    }

    std::string url(std::string_view path = {}) const { return server_.url(path); }
    int port() const { return server_.port(); }

    // Each entry answers one upload, in the order added and on either upload path. Two scripted
    // entries cover the first two uploads; the third falls through to the responder or the
    // defaults.
    void script(Scripted s) {
        std::lock_guard lock(mu_);
        scripted_.push_back(std::move(s));
    }
    // Answers an upload by what it carries, where `respond` has an answer
    // for it (a scripted answer still comes first), the way a box refuses a
    // format or a damaged file whatever the order of the uploads.
    using Responder = std::function<std::optional<Scripted>(const Upload&)>;
    // The responder runs while `mu_` is held, so it must work from the Upload it is given: calling
    // uploads(), script() or another locking method from it would deadlock. Returning nullopt
    // leaves the upload to the key check and the default.
    void answer_with(Responder respond) {
        std::lock_guard lock(mu_);
        responder_ = std::move(respond);
    }
    // The file an upload carried ("" when it carried none).
    static std::string uploaded_bytes(const Upload& u) {
        // Takes the first form part that has a filename, passing over plain form fields.
        for (const auto& f : u.body.form)
            if (f.filename) return f.value;
        return {};
    }
    void set_health_status(int status) {
        std::lock_guard lock(mu_);
        health_status_ = status;
    }
    std::vector<Upload> uploads() const {
        std::lock_guard lock(mu_);
        return uploads_;
    }
    int health_hits() const {
        std::lock_guard lock(mu_);
        return health_hits_;
    }
    std::string models_authorization() const {
        std::lock_guard lock(mu_);
        return models_authorization_;
    }

private:
    void on_upload(const char* path, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
        Upload u;
        u.path = path;
        u.authorization = req.get_header_value("Authorization");
        u.max_wait = req.get_header_value("X-OCR-Max-Wait");
        u.content_type = req.get_header_value("Content-Type");
        // The body is read before the lock is taken, so a client that sends slowly does not hold
        // up other requests or the test.
        u.body = read_body(req, reader);
        Scripted answer;
        {
            std::lock_guard lock(mu_);
            // Recorded before an answer is chosen, so uploads refused for a bad key or by script
            // are listed as well.
            uploads_.push_back(u);
            std::optional<Scripted> responded;
            // Asked only when the queue is empty, so a scripted answer does not also trigger the
            // responder. Both come before the key check and apply even when the key is wrong.
            if (scripted_.empty() && responder_) responded = responder_(u);
            if (!scripted_.empty()) {
                answer = std::move(scripted_.front());
                scripted_.pop_front();
            } else if (responded) {
                answer = std::move(*responded);
            } else if (std::string_view(path) == "/v1/ocr" && !key_.empty() && bearer_of(req) != key_) {
                // Only "/v1/ocr" checks the key; "/ocr" accepts an upload without one even when a
                // key is set.
                answer = Scripted{401, R"({"error":"bad key"})"};
            } else {
                answer = Scripted{200, R"({"text":"--- 第 1 页 ---\n\n识别结果","pages":1,"failed_pages":[]})"};
            }
        }
        // Sleeps after the lock is released, so uploads() already shows the request and others are
        // answered during the delay.
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        res.status = answer.status;
        if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
        res.set_content(answer.body, "application/json");
    }

    std::string key_;
    mutable std::mutex mu_;
    std::deque<Scripted> scripted_;
    Responder responder_;
    std::vector<Upload> uploads_;
    int health_status_ = 200;
    int health_hits_ = 0;
    std::string models_authorization_;
    LoopbackHttpServer<> server_;  // last: stops before the state above goes
};

}  // namespace qm::testing

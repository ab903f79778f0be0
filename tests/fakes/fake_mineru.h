// The MinerU batch API on 127.0.0.1 ("/api/v4/file-urls/batch",
// "/api/v4/extract-results/batch/{id}", the task lookup
// "/api/v4/extract/task/{id}", Bearer key), its pre-signed upload
// address (PUT, no key) and the result CDN: an https server whose
// certificate, signed by a test CA, names the CDN host, so that the client
// reaches it by that name pinned to 127.0.0.1. Answers are scripted in order.
#pragma once

#include <deque>
#include <mutex>

#include "fakes/fake_http_common.h"
#include "fakes/test_ca.h"
#include "loopback_http_server.h"

namespace qm::testing {

// Plays the whole batch flow with two servers: the plain HTTP one hands out an upload address,
// takes the file and answers polls, and the TLS one delivers the result archive. Each answer's
// body leads the client to the next address through the `{upload}` and `{zip}` markers. Scripted
// answers are used up in order, after which the defaults let a batch succeed. `mu_` guards the
// state shared by both servers and the test.
class FakeMineru {
public:
    struct Answer {
        int status = 200;
        std::string body;  // "{upload}" and "{zip}" are replaced by the fake's addresses
    };
    struct Upload {
        std::string method, authorization, content_type;
        ReceivedBody body;
    };

    // The initializers depend on the declaration order of the members: the certificate needs
    // `cdn_host_`, and the TLS server needs the files that `ca_` made.
    FakeMineru(std::string key, std::string cdn_host)
        : key_(std::move(key)), cdn_host_(std::move(cdn_host)), ca_({cdn_host_}),
          cdn_(ca_.cert_file().c_str(), ca_.key_file().c_str()) {
        auto& s = api_.server();
        s.Post("/api/v4/file-urls/batch", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            // Kept before the key check, so the bodies of refused requests are listed too.
            request_bodies_.push_back(req.body);
            if (bearer_of(req) != key_) return reply(res, {401, R"({"code":-10001,"msg":"invalid token"})"});
            // Reached only with the right key, so a request answered 401 does not use up a
            // scripted answer.
            if (!url_script_.empty()) {
                auto a = url_script_.front();
                url_script_.pop_front();
                return reply(res, a);
            }
            reply(res, {200, R"({"code":0,"msg":"ok","data":{"batch_id":"b-1","file_urls":["{upload}"]}})"});
        });
        s.Put("/upload/b-1", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            // The body is read before the lock is taken. The Authorization header is recorded but
            // not checked, so a test can verify that the client keeps its key away from the upload
            // address.
            Upload u{req.method, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                     read_body(req, reader)};
            std::lock_guard lock(mu_);
            uploads_.push_back(std::move(u));
            res.status = upload_status_;
        });
        s.Get(R"(/api/v4/extract-results/batch/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            // Counts polls with a wrong key as well. The batch id in the path is not checked, so
            // any id gets the next answer.
            ++polls_;
            if (bearer_of(req) != key_) return reply(res, {401, "{}"});
            if (!poll_script_.empty()) {
                auto a = poll_script_.front();
                poll_script_.pop_front();
                return reply(res, a);
            }
            reply(res, {200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"done","full_zip_url":"{zip}"}]}})"});
        });
        // A task that cannot exist: the key check a verification makes.
        s.Get(R"(/api/v4/extract/task/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            ++task_probes_;
            // A wrong key gives 401, while a right one gives 200 with an error code in the body,
            // so the client can tell a bad key from a missing task.
            if (bearer_of(req) != key_) return reply(res, {401, R"({"code":"A0202","msg":"invalid token"})"});
            reply(res, {200, R"({"code":-60012,"msg":"task not found"})"});
        });
        cdn_->Get("/result.zip", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            ++downloads_;
            // Holds the header of the latest download only, and is empty when the client sent
            // none.
            cdn_authorization_ = req.get_header_value("Authorization");
            // Failures come first, one per download. After script_cdn_failures({503, 503}) two
            // downloads fail, the third gets the archive, and downloads() returns 3.
            if (!cdn_script_.empty()) {
                const int status = cdn_script_.front();
                cdn_script_.pop_front();
                res.status = status;
                res.set_content("cdn error", "text/plain");
                return;
            }
            if (announce_) {
                // An announced length takes precedence over the bytes from set_zip() and stays in
                // force for later downloads. The content is zeros streamed from one shared block,
                // so a huge length costs no memory.
                const std::uint64_t length = *announce_;
                res.set_content_provider(length, "application/zip", [](std::size_t, std::size_t, httplib::DataSink& sink) {
                    static const std::string zeros(65536, '\0');
                    return sink.write(zeros.data(), zeros.size());
                });
                return;
            }
            res.set_content(zip_, "application/zip");
        });
        // The servers start only after all routes are registered, so no request can arrive at a
        // half-built fake.
        api_.start();
        cdn_.start();
    }

    bool tls_ready() const { return ca_.ok(); }
    std::string ca_file() const { return ca_.ca_file(); }
    std::string api_base() const { return api_.url("/api/v4"); }
    // The service's origin, as the settings name it.
    std::string origin() const { return api_.url(); }
    std::uint16_t cdn_port() const { return static_cast<std::uint16_t>(cdn_.port()); }
    std::string zip_url() const { return "https://" + cdn_host_ + ":" + std::to_string(cdn_.port()) + "/result.zip"; }

    void script_upload_url(Answer a) { locked([&] { url_script_.push_back(std::move(a)); }); }
    void script_poll(Answer a) { locked([&] { poll_script_.push_back(std::move(a)); }); }
    // Appends to the queue, so repeated calls add further failures instead of replacing those
    // still waiting.
    void script_cdn_failures(std::vector<int> statuses) {
        locked([&] { cdn_script_.insert(cdn_script_.end(), statuses.begin(), statuses.end()); });
    }
    void set_zip(std::string bytes) { locked([&] { zip_ = std::move(bytes); }); }
    void announce_length(std::uint64_t n) { locked([&] { announce_ = n; }); }
    void set_upload_status(int s) { locked([&] { upload_status_ = s; }); }

    std::vector<std::string> request_bodies() const { return copy(request_bodies_); }
    std::vector<Upload> uploads() const { return copy(uploads_); }
    int polls() const { return copy(polls_); }
    int task_probes() const { return copy(task_probes_); }
    int downloads() const { return copy(downloads_); }
    std::string cdn_authorization() const { return copy(cdn_authorization_); }

private:
    // Runs one change under the lock. `f` must not call another locking method of this class,
    // since the mutex is not recursive.
    template <class F>
    void locked(F f) {
        std::lock_guard lock(mu_);
        f();
    }
    // Takes a reference, so the member is read only once the lock is held; the return value is a
    // copy that later requests cannot change.
    template <class T>
    T copy(const T& v) const {
        std::lock_guard lock(mu_);
        return v;
    }
    // Called with `mu_` already held, so it must not lock. The answer is taken by value because
    // its body is edited here.
    void reply(httplib::Response& res, Answer a) {
        // The markers are filled in for each request because the addresses contain ports known
        // only once the servers run.
        for (const auto& [marker, value] : {std::pair<std::string, std::string>{"{upload}", api_.url("/upload/b-1")},
                                            std::pair<std::string, std::string>{"{zip}", zip_url()}}) {
            // Replaces every occurrence, searching from the start each time. It ends because the
            // inserted addresses do not contain the marker themselves.
            for (std::size_t p; (p = a.body.find(marker)) != std::string::npos;) a.body.replace(p, marker.size(), value);
        }
        res.status = a.status;
        res.set_content(a.body, "application/json");
    }

    std::string key_, cdn_host_;
    TestCertificateAuthority ca_;
    mutable std::mutex mu_;
    std::deque<Answer> url_script_, poll_script_;
    std::deque<int> cdn_script_;
    std::vector<std::string> request_bodies_;
    std::vector<Upload> uploads_;
    int polls_ = 0, downloads_ = 0, upload_status_ = 200, task_probes_ = 0;
    std::string cdn_authorization_, zip_;
    std::optional<std::uint64_t> announce_;
    // Both servers are declared last, so they are destroyed before the mutex, queues and records
    // that their handlers use.
    LoopbackHttpServer<> api_;
    LoopbackHttpServer<httplib::SSLServer> cdn_;
};

}  // namespace qm::testing

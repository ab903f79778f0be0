// A stand-in for the court e-delivery platform and its document storage,
// served over HTTPS on 127.0.0.1 with a certificate of a test authority for
// both host names. Tests point the court network at it: each host resolves
// to a chosen address (a benchmarking-range one, or a private one for the
// refusal), and connections to "address:443" go to this server's port.
// List answers are scripted in order; documents are scripted per host and path.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/test_ca.h"
#include "support/loopback_http_server.h"

namespace qm::testing {

class FakeCourtPlatform {
public:
    static constexpr const char* kPlatformHost = "zxfw.court.test";
    static constexpr const char* kStorageHost = "files.court.test";
    static constexpr const char* kListPath = "/yzw/yzw-zxfw-sdfw/api/v1/sdfw/getWsListBySdbhNew";

    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        // A Content-Length other than the body's: the body is cut there or
        // the connection ends short of it.
        std::optional<std::uint64_t> declared_length;
        // The body stops after this many bytes until release() is called.
        std::optional<std::size_t> hold_after;
    };

    FakeCourtPlatform()
        : ca_({kPlatformHost, kStorageHost}), server_(ca_.cert_file().c_str(), ca_.key_file().c_str()) {
        server_->Post(kListPath, [this](const httplib::Request& req, httplib::Response& res) {
            Answer a;
            {
                std::lock_guard lock(mu_);
                ++list_requests_;
                list_bodies_.push_back(req.body);
                list_headers_.clear();
                for (const auto& [k, v] : req.headers) list_headers_.emplace_back(k, v);
                if (!list_script_.empty()) {
                    a = list_script_.front();
                    list_script_.pop_front();
                } else {
                    a.body = R"({"code":200,"data":[]})";
                }
            }
            reply(res, a);
        });
        server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Answer a;
            {
                std::lock_guard lock(mu_);
                ++document_requests_[req.path];
                auto it = documents_.find(strip_port(req.get_header_value("Host")) + req.path);
                if (it == documents_.end()) {
                    res.status = 404;
                    return;
                }
                a = it->second;
            }
            reply(res, a);
        });
        server_.start();
    }

    bool ok() const { return ca_.ok(); }
    int port() const { return server_.port(); }
    std::string ca_file() const { return ca_.ca_file(); }

    // "host=address" for the resolve map.
    static std::string resolve_entry(const std::string& host, const std::string& address) { return host + "=" + address; }
    // "address:443=127.0.0.1:port" for the connect map.
    std::string connect_entry(const std::string& address) const {
        return address + ":443=127.0.0.1:" + std::to_string(port());
    }

    void script_list(Answer a) {
        std::lock_guard lock(mu_);
        list_script_.push_back(std::move(a));
    }
    void script_list_json(std::string body, int status = 200) {
        Answer a;
        a.status = status;
        a.body = std::move(body);
        script_list(std::move(a));
    }
    // Served for every GET of `path` on `host` until changed.
    void set_document(const std::string& host, const std::string& path, Answer a) {
        std::lock_guard lock(mu_);
        documents_[host + path] = std::move(a);
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

    int list_requests() const {
        std::lock_guard lock(mu_);
        return list_requests_;
    }
    int document_requests(const std::string& path) const {
        std::lock_guard lock(mu_);
        auto it = document_requests_.find(path);
        return it == document_requests_.end() ? 0 : it->second;
    }
    int all_document_requests() const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& [k, v] : document_requests_) n += v;
        return n;
    }
    std::vector<std::string> list_bodies() const {
        std::lock_guard lock(mu_);
        return list_bodies_;
    }
    std::vector<std::pair<std::string, std::string>> last_list_headers() const {
        std::lock_guard lock(mu_);
        return list_headers_;
    }

    ~FakeCourtPlatform() {
        release();
        server_.stop();
    }

private:
    static std::string strip_port(const std::string& host) {
        const auto colon = host.rfind(':');
        return colon == std::string::npos ? host : host.substr(0, colon);
    }

    void reply(httplib::Response& res, const Answer& a) {
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        if (!a.declared_length && !a.hold_after) {
            res.set_content(a.body, a.content_type);
            return;
        }
        const std::uint64_t length = a.declared_length.value_or(a.body.size());
        auto body = std::make_shared<std::string>(a.body);
        const std::size_t hold = a.hold_after.value_or(body->size());
        res.set_content_provider(
            static_cast<std::size_t>(length), a.content_type,
            [this, body, hold, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset < hold && offset < body->size()) {
                    const std::size_t end = std::min<std::size_t>({hold, body->size(), static_cast<std::size_t>(length)});
                    sink.write(body->data() + offset, end - offset);
                    return true;
                }
                if (offset >= body->size() || offset >= length) return false;  // short of the declared length
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return released_; });
                lock.unlock();
                const std::size_t end = std::min<std::size_t>(body->size(), static_cast<std::size_t>(length));
                sink.write(body->data() + offset, end - offset);
                return true;
            });
    }

    TestCertificateAuthority ca_;
    LoopbackHttpServer<httplib::SSLServer> server_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::deque<Answer> list_script_;
    std::map<std::string, Answer> documents_;
    std::map<std::string, int> document_requests_;
    int list_requests_ = 0;
    std::vector<std::string> list_bodies_;
    std::vector<std::pair<std::string, std::string>> list_headers_;
};

}  // namespace qm::testing

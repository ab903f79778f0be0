// The release download of the Feishu command-line tool, on HTTPS at
// 127.0.0.1 under the name "localhost" (a certificate authority of its
// own): each path answers as scripted — an archive, a status, a redirect or
// a declared length without the body.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/test_ca.h"
#include "support/loopback_http_server.h"

namespace qm::testing {

class FakeLarkDownload {
public:
    struct Route {
        int status = 200;
        std::string body;
        std::string location;                  // a redirect's target
        std::optional<std::uint64_t> declared;  // a length sent without its body
    };

    FakeLarkDownload() : ca_({"localhost"}), server_(ca_.cert_file().c_str(), ca_.key_file().c_str()) {
        server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            Route route;
            {
                std::lock_guard lk(mu_);
                ++hits_[req.path];
                auto it = routes_.find(req.path);
                if (it == routes_.end()) {
                    res.status = 404;
                    return httplib::Server::HandlerResponse::Handled;
                }
                route = it->second;
            }
            res.status = route.status;
            if (!route.location.empty()) res.set_header("Location", route.location);
            if (route.declared) {
                const std::uint64_t length = *route.declared;
                res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                                         [length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             static const std::string zeros(65536, '\0');
                                             const std::size_t n = static_cast<std::size_t>(
                                                 std::min<std::uint64_t>(zeros.size(), length - offset));
                                             return sink.write(zeros.data(), n);
                                         });
            } else {
                res.set_content(route.body, "application/octet-stream");
            }
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.start();
    }

    bool ready() const { return ca_.ok(); }
    std::string ca_file() const { return ca_.ca_file(); }
    std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
    std::string base() const { return "https://localhost:" + std::to_string(port()); }

    void route(const std::string& path, Route r) {
        std::lock_guard lk(mu_);
        routes_[path] = std::move(r);
    }
    int hits(const std::string& path) const {
        std::lock_guard lk(mu_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

private:
    TestCertificateAuthority ca_;
    LoopbackHttpServer<httplib::SSLServer> server_;
    mutable std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
};

}  // namespace qm::testing

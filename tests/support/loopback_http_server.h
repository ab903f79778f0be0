// A cpp-httplib server on 127.0.0.1 for tests: bound on construction (so the
// port is known before any route is set), serving on a thread of its own
// once started. start() returns only when the accept loop runs, so a stop()
// right after can never be lost and hang the test.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace qm::testing {

// Asks for responses sent at once, as real servers send them: with Nagle's
// rule on, a client that keeps its connection between requests waits out
// its own delayed acknowledgement (up to 40 ms) before each response's body.
struct TcpNoDelay {};

template <class ServerT = httplib::Server>
class LoopbackHttpServer {
public:
    template <class... Args>
    explicit LoopbackHttpServer(Args&&... args) : server_(std::forward<Args>(args)...) {
        port_ = server_.bind_to_any_port("127.0.0.1");
    }
    explicit LoopbackHttpServer(TcpNoDelay) {
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
    }
    ~LoopbackHttpServer() { stop(); }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    void start() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running()) {
            if (std::chrono::steady_clock::now() > deadline) std::abort();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void stop() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

    ServerT& server() { return server_; }
    ServerT& operator*() { return server_; }
    ServerT* operator->() { return &server_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = {}) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    ServerT server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace qm::testing

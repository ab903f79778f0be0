// The server's own accept loop in front of the HTTP routes: every
// connection must bring its request head within a short time and its body
// at a least rate, one address holds only a few connections and a quarter
// of the workers at once, and the server only so many connections in all,
// so idle or slow connections cannot keep a sign-in waiting. Connections
// past a cap are closed as they are accepted; admitted ones wait their turn
// a few seconds at most and are served one request each by a fixed pool of
// workers, over TLS when a context is given.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <httplib.h>

namespace qm::firm_collab_server {

struct FrontLimits {
    std::chrono::milliseconds queue_timeout{8000};  // from accept until a worker takes the connection
    std::chrono::milliseconds head_timeout{2000};   // from then to the end of the request head
    std::chrono::milliseconds read_timeout{30000};  // each read of a body, each write
    // The whole body: this much time and one more second for every
    // `body_rate` bytes its head declares.
    std::chrono::milliseconds body_floor{5000};
    std::uint64_t body_rate = 16 * 1024;
    std::size_t per_address = 8;
    std::size_t per_address_busy = 4;  // workers one address holds at once
    std::size_t total = 64;
    std::size_t workers = 16;
};

class FrontServer : public httplib::Server {
public:
    explicit FrontServer(FrontLimits limits = {}) : limits_(limits) {}

    // Binds `host:port` (port 0: any free port); the port bound, or -1.
    int bind(const std::string& host, int port);
    // Serves on the bound socket until the process ends; `tls` (not owned)
    // makes every connection https.
    void serve(SSL_CTX* tls);

private:
    void serve_connection(int fd, SSL_CTX* tls, std::chrono::steady_clock::time_point head_deadline);

    FrontLimits limits_;
    int listen_fd_ = -1;
};

}  // namespace qm::firm_collab_server

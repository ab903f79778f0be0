// The bare side of the legal-data road baselines: the road's request bodies
// POSTed whole to the loopback fake and each answer read by its
// Content-Length, over one keep-alive connection or a new connection for
// each, with nothing of the program in between.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace qm::bench {

// A TCP connection to 127.0.0.1:`port` with Nagle's delay off; -1 when it
// cannot be made.
inline int open_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one answer from `fd` by its Content-Length, `pending` holding what
// was read past the previous one. False on a failure or an answer other
// than 200. `head`, when given, receives the answer's head lower-cased;
// `quick_ack` acknowledges each read at once, so a server's split answer is
// not held back by a delayed acknowledgement; `body`, when given, receives
// the answer's body.
inline bool read_answer(int fd, std::string& pending, std::string* head = nullptr, bool quick_ack = false,
                        std::string* body = nullptr) {
    for (;;) {
        const auto head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string lowered = pending.substr(0, head_end);
            for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto at = lowered.find("content-length: ");
            if (at == std::string::npos) return false;
            const std::size_t length = std::stoul(lowered.substr(at + 16));
            if (pending.size() >= head_end + 4 + length) {
                if (pending.compare(0, 12, "HTTP/1.1 200") != 0) return false;
                if (body) body->assign(pending, head_end + 4, length);
                pending.erase(0, head_end + 4 + length);
                if (head) *head = std::move(lowered);
                return true;
            }
        }
        char buffer[65536];
        if (quick_ack) {
            int quick = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

struct BarePost {
    std::string path, body;
};

// `around`, when given, is called before each send (false) and after each
// answer is read (true). Returns the milliseconds taken, or -1 on a failure
// (including an answer other than 200).
inline double bare_posts(const std::vector<BarePost>& posts, bool fresh_each, int port,
                         const std::function<void(bool answered)>& around = {}) {
    auto open = [port] { return open_loopback(port); };
    int fd = fresh_each ? -1 : open();
    if (!fresh_each && fd < 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    std::string pending;
    for (const auto& post : posts) {
        if (around) around(false);
        if (fresh_each) {
            fd = open();
            if (fd < 0) return -1;
            pending.clear();
        }
        const std::string request = "POST " + post.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: yd-bench-key-0001\r\n"
                                    "accept: application/json;charset=UTF-8\r\ncontent-type: application/json\r\n"
                                    "content-length: " +
                                    std::to_string(post.body.size()) + "\r\n\r\n" + post.body;
        if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return -1;
        if (!read_answer(fd, pending)) return -1;
        if (fresh_each) ::close(fd);
        if (around) around(true);
    }
    const double ms = ms_since(start);
    if (!fresh_each) ::close(fd);
    return ms;
}

}  // namespace qm::bench

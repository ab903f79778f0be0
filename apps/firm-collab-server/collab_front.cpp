/*
 * Accepts connections on one listening socket and gives each admitted one to a fixed set of worker
 * threads, which serve a single request on it. bind must succeed before serve, which accepts on
 * the socket bind leaves in listen_fd_. The accept loop and the workers share a queue and three
 * counts under one mutex; a connection is counted from admission until it expires in the queue or
 * its worker is done. The worker wraps the descriptor in a stream with deadlines, lets the HTTP
 * library's process_request read and answer through it, then closes it.
 */
#include "collab_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm::firm_collab_server {

namespace {

using Clock = std::chrono::steady_clock;

// An IPv4 client seen through an IPv6 socket (::ffff:a.b.c.d) comes out as plain a.b.c.d, so it
// counts as the same address in the caps of serve. A family other than these two gives an empty
// text.
std::string address_text(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            ::inet_ntop(AF_INET, a6.sin6_addr.s6_addr + 12, text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        }
    }
    return text;
}

int port_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return 0;
}

// Waits until `fd` is ready for `events` or `limit` passes.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
    // A deadline already passed arrives here as a negative limit, which poll would take as waiting
    // without end.
    if (limit.count() <= 0) return false;
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (n < 0 && errno == EINTR) continue;
        // poll also reports an error or hang-up as ready; the caller's next read or write then
        // gets the actual failure.
        return n > 0;
    }
}

// One connection as the routes read and write it: a non-blocking socket,
// through TLS when `ssl` is set. Until the request head is complete every
// read ends at the head deadline, and after it at the body's deadline; each
// read and write also has the ordinary time-out.
class ConnectionStream final : public httplib::Stream {
public:
    // The stream owns neither the socket nor the TLS object, and it keeps a reference to the
    // limits, so all three must outlive it.
    ConnectionStream(int fd, SSL* ssl, Clock::time_point head_deadline, const FrontLimits& limits)
        : fd_(fd), ssl_(ssl), deadline_(head_deadline), timeout_(limits.read_timeout), limits_(limits) {}

    // The head is in: the body that follows gets its time from the length
    // the head declares.
    void head_read(const httplib::Request& req) {
        // Stays 0 when the header is absent or does not start with a number that fits, which
        // leaves the body just the floor time.
        std::uint64_t length = 0;
        const std::string header = req.get_header_value("Content-Length");
        (void)std::from_chars(header.data(), header.data() + header.size(), length);
        constexpr std::uint64_t kDay = 24 * 60 * 60;
        // With the default limits a 1 MiB body gets 1048576 / 16384 = 64 seconds on top of the 5
        // second floor. A 2 GiB body would get 131072 seconds and is cut to a day, 86400. The cap
        // also keeps a huge declared length from overflowing the time arithmetic, and the lower
        // bound of 1 avoids dividing by zero.
        const std::uint64_t seconds = std::min(length / std::max<std::uint64_t>(limits_.body_rate, 1), kDay);
        deadline_ = Clock::now() + limits_.body_floor + std::chrono::seconds(seconds);
    }

    bool is_readable() const override {
        // Bytes TLS has already decrypted no longer show on the socket, so polling alone could
        // wait for data that is already here.
        if (ssl_ && SSL_pending(ssl_) > 0) return true;
        return wait_for(fd_, POLLIN, read_limit());
    }
    // Writes are held to the time-out per wait and not to the deadline, so a long download may go
    // on as long as the client keeps taking bytes.
    bool is_writable() const override { return wait_for(fd_, POLLOUT, timeout_); }

    // Tries first and waits only when nothing is there. Gives the bytes read, possibly fewer than
    // asked, 0 when the peer has closed in order, and -1 on an error or when the time is up.
    ssize_t read(char* ptr, size_t size) override {
        for (;;) {
            if (ssl_) {
                // SSL_read takes an int, so larger sizes are cut to 1 GiB per call.
                const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
                if (n > 0) return n;
                const int err = SSL_get_error(ssl_, n);
                if (err == SSL_ERROR_ZERO_RETURN) return 0;
                if (err == SSL_ERROR_WANT_READ && wait_for(fd_, POLLIN, read_limit())) continue;
                // TLS may have to send protocol records of its own before it can go on reading, so
                // a read can wait for the socket to become writable.
                if (err == SSL_ERROR_WANT_WRITE && wait_for(fd_, POLLOUT, read_limit())) continue;
                return -1;
            }
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLIN, read_limit())) continue;
            return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (ssl_) {
                // After a wait the loop repeats the call with the same pointer and size, as
                // OpenSSL requires when a write is retried.
                const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
                if (n > 0) return n;
                const int err = SSL_get_error(ssl_, n);
                if (err == SSL_ERROR_WANT_WRITE && wait_for(fd_, POLLOUT, timeout_)) continue;
                if (err == SSL_ERROR_WANT_READ && wait_for(fd_, POLLIN, timeout_)) continue;
                return -1;
            }
            // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, whose
            // default action ends the whole process.
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLOUT, timeout_)) continue;
            return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // On failure `ip` and `port` keep the values the caller gave them.
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            ip = address_text(ss);
            port = port_of(ss);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            ip = address_text(ss);
            port = port_of(ss);
        }
    }
    socket_t socket() const override { return fd_; }

private:
    // The shorter of the time left and the ordinary time-out. With 1.2 seconds left and a 30
    // second time-out a read waits 1.2 seconds; past the deadline the result is negative and
    // wait_for refuses at once.
    std::chrono::milliseconds read_limit() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return std::min(left, timeout_);
    }

    int fd_;
    SSL* ssl_;
    Clock::time_point deadline_;  // of the head, then of the body
    std::chrono::milliseconds timeout_;
    const FrontLimits& limits_;
};

// The TLS handshake, done by the head deadline.
bool handshake(SSL* ssl, int fd, Clock::time_point deadline) {
    for (;;) {
        // The socket must already be non-blocking, or this call could sit past the deadline inside
        // the library.
        const int n = SSL_accept(ssl);
        if (n == 1) return true;
        // Worked out anew each round, so all the round trips of a handshake share one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ && wait_for(fd, POLLIN, left)) continue;
        if (err == SSL_ERROR_WANT_WRITE && wait_for(fd, POLLOUT, left)) continue;
        // OpenSSL's error queue belongs to the thread. Entries left here could make SSL_get_error
        // misjudge the next connection this worker serves.
        ERR_clear_error();
        return false;
    }
}

std::string busy_reply() {
    // The message is UTF-8 with several bytes to a character; body.size() counts bytes, which is
    // what Content-Length needs.
    const std::string body = R"({"ok":false,"error":{"code":"busy","message":"服务器连接已满，请稍后再试"}})";
    return "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int FrontServer::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // `host` must be a numeric address: a name fails with -1 and is not looked up. An empty host
    // passes null, which together with AI_PASSIVE means the wildcard address.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
            ::close(fd);
            // Back to -1, so the loop goes on to the next address found; the first one that both
            // binds and listens ends it.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return -1;
    // Read back from the socket because with port 0 the system chooses the number.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return -1;
    }
    listen_fd_ = fd;
    // The routes' streamed answers go on while the server's socket is set.
    svr_sock_ = fd;
    return port_of(ss);
}

// Takes over `fd` and closes it on every path; `tls` stays the caller's. The one head deadline
// covers both the TLS handshake and the request head, so a slow handshake leaves less time for the
// head.
void FrontServer::serve_connection(int fd, SSL_CTX* tls, Clock::time_point head_deadline) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(tls);
        if (!ssl || SSL_set_fd(ssl, fd) != 1 || !handshake(ssl, fd, head_deadline)) {
            // SSL_set_fd does not hand over the descriptor, so freeing the TLS object leaves it
            // open and it is closed separately.
            if (ssl) SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    {
        ConnectionStream stream(fd, ssl, head_deadline, limits_);
        bool closed = false;
        // The true tells the library that this is the connection's last request. The callback runs
        // once the headers are parsed and before the body is read, which is when the stream
        // changes from the head deadline to the body's.
        process_request(stream, true, closed, [&stream](httplib::Request& req) { stream.head_read(req); });
    }
    if (ssl) {
        // Sends TLS's closing notice without waiting for the client's, and so must come before the
        // write side of the socket is shut.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    // The answer's end goes out before the connection closes: whatever the
    // client still sends (its TLS close, a body left unread) is read away for
    // a moment, since closing on unread bytes resets the connection and may
    // drop the answer's last bytes.
    ::shutdown(fd, SHUT_WR);
    // One limit for the whole drain, so a client that keeps sending cannot hold the worker longer
    // than about half a second.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (!wait_for(fd, POLLIN, left)) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    ::close(fd);
}

// Does not return: the accept loop at the end has no exit. The workers rely on this, since they
// use the locals below by reference.
void FrontServer::serve(SSL_CTX* tls) {
    struct Admitted {
        int fd;
        std::string address;
        Clock::time_point queued_until;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::list<Admitted> queue;
    // The values here add up to `total`, and an address's count in `busy` is never above its count
    // here. Changes to the three are made under `mutex`.
    std::map<std::string, std::size_t> per_address;  // admitted, queued or in service
    std::map<std::string, std::size_t> busy;         // in service
    std::size_t total = 0;
    const auto count_of = [](const std::map<std::string, std::size_t>& counts, const std::string& address) {
        const auto it = counts.find(address);
        return it == counts.end() ? std::size_t{0} : it->second;
    };
    // Entries are erased at zero, so the maps hold only addresses with a live connection and do
    // not grow with every client ever seen.
    const auto drop = [](std::map<std::string, std::size_t>& counts, const std::string& address) {
        if (const auto it = counts.find(address); it != counts.end() && --it->second == 0) counts.erase(it);
    };

    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < limits_.workers; ++i) {
        workers.emplace_back([&] {
            for (;;) {
                std::optional<Admitted> next;
                // Collected under the lock and closed after it is released, so that closing does
                // not hold up the other workers or the accept loop.
                std::vector<int> expired;
                {
                    std::unique_lock lock(mutex);
                    for (;;) {
                        // Of the addresses holding fewer than their share of
                        // the workers, the one holding fewest goes first, and
                        // its oldest connection; one that waited too long is
                        // closed unread.
                        const auto now = Clock::now();
                        auto pick = queue.end();
                        // Starting at the share itself, an address already holding 4 workers (the
                        // default) cannot be picked.
                        std::size_t fewest = limits_.per_address_busy;
                        for (auto it = queue.begin(); it != queue.end();) {
                            if (now >= it->queued_until) {
                                expired.push_back(it->fd);
                                drop(per_address, it->address);
                                --total;
                                // Erasing from a list leaves other iterators valid, so `pick`
                                // still points at its entry.
                                it = queue.erase(it);
                                continue;
                            }
                            // Strictly fewer, so ties keep the older entry. With A1, B1, B2
                            // queued, A holding 2 workers and B holding 1, A1 is picked first, B1
                            // replaces it, and B2 does not.
                            if (const std::size_t held = count_of(busy, it->address); held < fewest) {
                                fewest = held;
                                pick = it;
                            }
                            ++it;
                        }
                        if (pick != queue.end()) {
                            next = std::move(*pick);
                            queue.erase(pick);
                        }
                        // Also leaves with only expired connections in hand, so that they get
                        // closed; the worker then comes back for another look.
                        if (next || !expired.empty()) break;
                        // The limit on the wait lets an idle worker find expired connections even
                        // if no notification comes, for instance when the queue holds only
                        // addresses at their share.
                        ready.wait_for(lock, std::chrono::milliseconds(500));
                    }
                    // Counted under the same lock as the pick, or two workers could both take an
                    // address past its share.
                    if (next) ++busy[next->address];
                }
                for (const int fd : expired) ::close(fd);
                if (!next) continue;
                // The head's time starts here and not at accept, so waiting in the queue does not
                // use it up.
                serve_connection(next->fd, tls, Clock::now() + limits_.head_timeout);
                {
                    std::lock_guard lock(mutex);
                    drop(busy, next->address);
                    drop(per_address, next->address);
                    --total;
                }
                // A connection of this address may be next now.
                ready.notify_all();
            }
        });
    }

    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the queue drains within the head time.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::string address = address_text(ss);
        bool admitted = false;
        {
            std::lock_guard lock(mutex);
            // Creates a zero entry for a new address; if the connection is then refused, the
            // branch below removes it again.
            auto& mine = per_address[address];
            // With the default limits a ninth connection from one address is refused even when the
            // server is nearly empty, and a 65th whoever sends it.
            if (total < limits_.total && mine < limits_.per_address) {
                ++mine;
                ++total;
                queue.push_back({fd, std::move(address), Clock::now() + limits_.queue_timeout});
                admitted = true;
            } else if (mine == 0) {
                per_address.erase(address);
            }
        }
        if (admitted) {
            ready.notify_one();
            continue;
        }
        // Past a cap: told so at once where the link is plain, and let go.
        if (!tls) {
            // Only on a plain link, since a TLS client expects a handshake and could not read this
            // text. The send does not wait, so a refused client cannot stall the accept loop.
            static const std::string busy = busy_reply();
            (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(fd);
    }
}

}  // namespace qm::firm_collab_server

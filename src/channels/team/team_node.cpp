/*
 * The client half opens one non-blocking IPv4 connection per POST and runs connect, send and
 * receive against a single deadline; the bytes read until the peer closes then go to the reply
 * parser. On the server half, start() binds a listener and runs accept_loop on its own thread,
 * which polls the listener together with an eventfd. Each admitted connection gets a detached
 * thread that checks source and rate, reads one request, calls a route handler and replies. Those
 * threads hold shared pointers to the limits and routes and never touch the TeamServer, so they
 * may outlive it. stop() sets the flag, wakes the loop and joins it before the destructor closes
 * the descriptors.
 */
#include "channels/team/team_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/addresses.h"
#include "channels/lan/http_framing.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration::team {

namespace {

using Clock = std::chrono::steady_clock;

// Eight bytes more than kMaxTeamReply, so an oversized reply is read just far enough for
// parse_team_node_reply to see that it is too large, instead of being cut to a size that would
// pass.
constexpr std::size_t kMaxReadBytes = 2'162'696;
constexpr std::size_t kMaxReplyHead = 65'536;
constexpr auto kReadLimit = std::chrono::seconds(5);  // the head, then the body again
constexpr auto kWriteLimit = std::chrono::seconds(5);
// The accept loop's own refusal is short and must not hold the loop.
constexpr auto kRefusalWriteLimit = std::chrono::seconds(1);

std::string clip(std::string_view text) { return truncate_team_error_text(text); }
// Reads errno, so it has to be called before anything else can overwrite the failing call's code.
std::string os_error() { return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")"; }

// The cap of 1,000,000 ms keeps the count within the int that poll takes; a deadline that has
// passed gives 0.
int ms_left(Clock::time_point deadline) {
    return static_cast<int>(team_time_left(deadline, std::chrono::milliseconds(1'000'000)).count());
}

// Owns the client socket, so that every early return of post_to_team_node closes it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Closes a served connection so that the peer reads the whole reply even
// when its request was refused before being read: closing with unread bytes
// would reset the connection and drop the reply. The write side is shut,
// then what the peer still sends is discarded until it closes (bounded).
struct LingeringClose {
    int fd = -1;
    ~LingeringClose() {
        ::shutdown(fd, SHUT_WR);
        // Set once and not moved by arriving data: a peer that trickles bytes holds the thread for
        // about two seconds at most, and one that floods is stopped by the 2 MiB count below.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        char sink[8192];
        std::size_t drained = 0;
        while (drained < 2 * 1'048'576) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            // The accepted socket is a blocking one, so MSG_DONTWAIT keeps this read from waiting
            // past the deadline. Zero is the peer's own close, the normal end of the drain.
            const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
};

enum class Io { Ok, Timeout, Failed };

// Recomputes the time left on each pass, so a signal that interrupts poll does not lengthen the
// wait. Ok means only that poll reported something, which can also be an error or a hang-up; the
// caller's next socket call finds out which.
Io wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0) return Io::Timeout;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Io::Failed;
        if (r == 0) return Io::Timeout;
        return Io::Ok;
    }
}

const std::string kTimeout = "连接团队节点超时";

}  // namespace

// Comparing byte sizes is enough to see that something was cut, since the prefix is shorter only
// then. Cutting a text twice is harmless: 512 characters and the mark are cut back to 512 and get
// the mark again.
std::string truncate_team_error_text(std::string_view text) {
    std::string out(core::prefix_scalars(text, kMaxTeamErrorChars));
    if (out.size() < text.size()) out += "…";
    return out;
}

std::string log_team_error(std::string_view text) {
    std::string cut = truncate_team_error_text(text);
    base::append_diagnostic_log_line("[team] error=" + cut);
    return cut;
}

std::expected<TeamNodeReply, std::string> parse_team_node_reply(std::string_view bytes) {
    if (bytes.size() > kMaxTeamReply) return std::unexpected("团队节点响应过大");
    const auto end = bytes.size() < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::unexpected("团队节点响应格式无效");
    // Counts the head without its closing blank line: 65,536 bytes pass and 65,537 are refused.
    if (end > kMaxReplyHead) return std::unexpected("团队节点响应头过大");
    // Only this copy of the head is made valid UTF-8. Replacing bad bytes can change its length,
    // so the body is sliced from the original bytes with the offset found there.
    const std::string head = core::to_valid_utf8_lossy(bytes.substr(0, end));
    std::string_view line(head);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    TeamNodeReply out;
    // The second word of the status line.
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    // Skips leading blanks, the first word and the gap after it. For "HTTP/1.1 403 Forbidden" i
    // stops at 9 and j at 12, which gives "403"; for a bare "HTTP/1.1" both reach the end and the
    // token is empty.
    std::size_t i = 0;
    while (i < line.size() && ws(line[i])) ++i;
    while (i < line.size() && !ws(line[i])) ++i;
    while (i < line.size() && ws(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !ws(line[j])) ++j;
    const std::string_view token = line.substr(i, j - i);
    // Five digits give at most 99,999, so value cannot overflow before the range check. "70000"
    // gets through the loop but not the check, and status stays 0 without making the reply an
    // error.
    if (!token.empty() && token.size() <= 5) {
        unsigned value = 0;
        bool digits = true;
        for (char c : token) {
            if (c < '0' || c > '9') digits = false;
            else value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && value <= 65535) out.status = static_cast<std::uint16_t>(value);
    }
    const std::string_view body = bytes.substr(end + 4);
    // The total limit leaves room for a 65,536-byte head, so behind a short head a body that is
    // too large can pass it and is caught here.
    if (body.size() > kMaxTeamReplyBody) return std::unexpected("团队节点响应过大");
    out.body = std::string(body);
    return out;
}

std::chrono::milliseconds team_time_left(std::chrono::steady_clock::time_point deadline,
                                         std::chrono::milliseconds most) {
    // Rounding up turns 0.3 ms left into 1 ms, so 0 is returned only once the deadline is reached;
    // wait_for relies on that when it takes 0 for a timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), most);
}

std::expected<TeamNodeReply, std::string> post_to_team_node(std::chrono::milliseconds limit,
                                                            std::string_view peer_address, std::string_view path,
                                                            std::string_view body) {
    // One deadline for all steps: time spent connecting is no longer there for sending or reading.
    const auto deadline = Clock::now() + limit;
    auto addr = lan::parse_socket_address(peer_address);
    // The socket below is AF_INET, so an address that parses as IPv6 is refused like one that does
    // not parse.
    if (!addr || addr->ipv6) return std::unexpected(log_team_error("连接团队节点失败：无效的地址"));
    Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0) return std::unexpected(log_team_error("连接团队节点失败：" + os_error()));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr->port);
    sa.sin_addr.s_addr = htonl(addr->ipv4);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // On a non-blocking socket EINPROGRESS is the usual answer and means that the handshake is
        // still running.
        if (errno != EINPROGRESS) return std::unexpected(log_team_error("连接团队节点失败：" + os_error()));
        const Io w = wait_for(sock.fd, POLLOUT, deadline);
        // Has to come before the SO_ERROR check: a connection still in progress has no error yet
        // and would pass as connected.
        if (w == Io::Timeout) return std::unexpected(log_team_error(kTimeout));
        // Writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (w == Io::Failed || err != 0) {
            // os_error reads errno, so the code fetched through SO_ERROR is put there first.
            errno = err != 0 ? err : errno;
            return std::unexpected(log_team_error("连接团队节点失败：" + os_error()));
        }
    }
    const std::string host = addr->address + ":" + std::to_string(addr->port);
    // "Connection: close" matters because the read loop below takes the peer's close as the end of
    // the reply.
    const std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    for (std::string_view part : {std::string_view(head), body}) {
        while (!part.empty()) {
            // MSG_NOSIGNAL makes a peer that has gone away an EPIPE error here instead of a
            // SIGPIPE, which would end the process by default. A send may take only some of the
            // bytes, hence the shrinking view.
            const ssize_t n = ::send(sock.fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (n > 0) {
                part.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const Io w = wait_for(sock.fd, POLLOUT, deadline);
                if (w == Io::Timeout) return std::unexpected(log_team_error(kTimeout));
                if (w == Io::Ok) continue;
            }
            return std::unexpected(log_team_error(os_error()));
        }
    }
    std::string reply;
    char chunk[8192];
    // Ends at the peer's close or at the cap. The last chunk is shortened to fit, so reply never
    // grows past kMaxReadBytes.
    while (reply.size() < kMaxReadBytes) {
        const ssize_t n = ::recv(sock.fd, chunk, std::min(sizeof chunk, kMaxReadBytes - reply.size()), 0);
        if (n > 0) {
            reply.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Io w = wait_for(sock.fd, POLLIN, deadline);
            if (w == Io::Timeout) return std::unexpected(log_team_error(kTimeout));
            if (w == Io::Ok) continue;
        }
        return std::unexpected(log_team_error(os_error()));
    }
    // A failure status such as 403 still comes back as a reply for the caller to judge; only
    // transport and format failures become errors.
    auto parsed = parse_team_node_reply(reply);
    if (!parsed) return std::unexpected(log_team_error(parsed.error()));
    return parsed;
}

// --- server ---

bool TeamServerLimits::admit_request(const std::string& ip, Clock::time_point now) {
    // Connections are served on separate threads that share one history, so pruning, counting and
    // recording happen under one lock.
    std::lock_guard lock(rate_mu_);
    // Entries are in time order, so pruning from the front is enough. The comparison is strict: an
    // admission exactly 60 s old still counts.
    auto& queue = history_[ip];
    while (!queue.empty() && queue.front() < now - std::chrono::seconds(60)) queue.pop_front();
    if (queue.size() >= kRequestsPerMinute) return false;
    queue.push_back(now);
    return true;
}

void serve_team_connection(int fd, const std::string& peer_ip, std::uint16_t peer_port, TeamServerLimits& limits,
                           const TeamRoutes& routes, TeamServerLimits::Admission* slot) {
    // Declared first, so its destructor runs after the reply has been written, on every return
    // path. This function owns fd, and callers must not close it as well.
    LingeringClose owned{fd};
    const auto reply_now = [fd](int status, std::string_view message) {
        (void)lan::write_response(fd, status, lan::error_body(clip(message)), Clock::now() + kWriteLimit);
    };
    // Checked before the rate limit, so refused sources leave no entry in the request history.
    if (!lan::is_lan_source(peer_ip)) return reply_now(403, "拒绝非局域网来源");
    // Counted before anything is read, so a malformed or unfinished request uses up one of the 20
    // too.
    if (!limits.admit_request(peer_ip, Clock::now())) return reply_now(429, "rate limited");
    lan::RequestLimits request_limits;
    request_limits.max_body_bytes = kMaxTeamRequestBody;
    request_limits.too_large_text = "团队通道消息过大";
    request_limits.deadline = Clock::now() + kReadLimit;
    request_limits.body_time_limit = kReadLimit;
    request_limits.strict_headers = true;
    request_limits.head_limit_every_read = true;
    auto request = lan::read_one_request(fd, request_limits);
    // Until this call the connection counts as idle and may be cut for a newcomer, so it has to
    // come before the handler runs.
    if (request && slot != nullptr) slot->mark_working();
    if (!request) {
        if (request.error().deadline_passed) return;  // closed without a reply
        return reply_now(400, request.error().message);
    }
    const std::string peer = peer_ip + ":" + std::to_string(peer_port);
    // Stays null for an unknown path; the match is exact, including case.
    const TeamRouteHandler* handler = nullptr;
    if (request->path == "/v1/team/join") handler = &routes.join;
    else if (request->path == "/v1/team/sync") handler = &routes.sync;
    else if (request->path == "/v1/team/rotate") handler = &routes.rotate;
    // The second test covers a route left unset, since calling an empty std::function throws.
    // Handlers run on the connection's thread, several possibly at once, so state they share needs
    // its own lock.
    TeamRouteOutcome outcome = handler != nullptr && *handler ? (*handler)(peer, request->body)
                                                              : TeamRouteOutcome::fail(404, "not found");
    // A 200 body goes out uncut, just as the handler built it. Any other status is handled as a
    // failure: its text is cut, logged and wrapped by error_body.
    if (outcome.status == 200) {
        (void)lan::write_response(fd, 200, outcome.body_or_message, Clock::now() + kWriteLimit);
        return;
    }
    const std::string message = clip(outcome.body_or_message);
    base::append_diagnostic_log_line("[team] inbound path=" + clip(request->path) +
                                     " status=" + std::to_string(outcome.status) + " error=" + message);
    (void)lan::write_response(fd, outcome.status, lan::error_body(message), Clock::now() + kWriteLimit);
}

std::expected<std::unique_ptr<TeamServer>, std::string> TeamServer::start(std::uint32_t ipv4_host_order,
                                                                         std::uint16_t preferred_port,
                                                                         std::shared_ptr<TeamServerLimits> limits,
                                                                         TeamRoutes routes,
                                                                         SourceAddress source_address) {
    // The constructor is private, so make_unique cannot be used. From here on an early return
    // destroys the object, and its destructor closes whatever was opened.
    std::unique_ptr<TeamServer> server(new TeamServer());
    server->source_address_ = std::move(source_address);
    server->ipv4_ = ipv4_host_order;
    server->limits_ = std::move(limits);
    server->routes_ = std::make_shared<const TeamRoutes>(std::move(routes));
    // Returns a listening descriptor, or -1 with errno telling why.
    auto bind_on = [&](std::uint16_t port) -> int {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // SO_REUSEADDR lets the recorded port be bound again while old connections on it are still
        // in TIME_WAIT; a port with a live listener is still refused.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(ipv4_host_order);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
            // close may change errno, which start() reports through os_error.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    };
    // The recorded port again when it is free, so members that knew the
    // address still reach this computer after a restart.
    int fd = preferred_port != 0 ? bind_on(preferred_port) : -1;
    // Port 0 lets the system choose, and getsockname below finds out which port it chose.
    if (fd < 0) fd = bind_on(0);
    if (fd < 0) return std::unexpected(os_error());
    server->listen_fd_ = fd;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    server->port_ = ntohs(bound.sin_port);
    // stop() writes to this descriptor to end a poll that has no timeout.
    server->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (server->wake_fd_ < 0) return std::unexpected(os_error());
    // Started last, because the loop reads the fields set above. The raw pointer stays valid:
    // moving the unique_ptr does not move the object, and the destructor joins the thread first.
    server->accept_thread_ = std::thread([s = server.get()] { s->accept_loop(); });
    return server;
}

TeamServer::~TeamServer() {
    // The loop must have ended before the descriptors are closed, or it could poll a number that
    // already belongs to something else.
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string TeamServer::address() const { return lan::format_ipv4(ipv4_) + ":" + std::to_string(port_); }

void TeamServer::stop() {
    // Later calls, such as the destructor's after an explicit stop, only join if that is still to
    // be done.
    if (stopping_.exchange(true)) {
        if (accept_thread_.joinable()) accept_thread_.join();
        return;
    }
    // An eventfd takes exactly eight bytes. The flag is already set, so the woken loop sees it.
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    {
        // A refusal still being written ends now instead of at its limit.
        std::lock_guard lock(refusing_mu_);
        if (refusing_fd_ >= 0) ::shutdown(refusing_fd_, SHUT_RDWR);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
}

void TeamServer::accept_loop() {
    // Sets loop_ended_ on every way out of the loop, which is what accepting() reports.
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag.store(true); }
    } ended{loop_ended_};
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // Looked at before the listener, so a connection that arrives together with the stop is
        // not accepted.
        if (stopping_.load() || r < 0) return;
        // A listener in error is done: the next ensure starts a new one.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern one attempt or one connection only, so the loop goes on; any other
            // error ends it and accepting() turns false.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return;
        }
        char text[INET6_ADDRSTRLEN] = {};
        std::uint16_t port = 0;
        if (peer.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        // The address used from here on for the slot count, the LAN check, the rate limit and the
        // peer text given to handlers.
        const std::string ip = source_address_ ? source_address_(text, port) : std::string(text);
        auto admission = limits_->try_admit(ip, fd);
        if (!admission) {
            {
                std::lock_guard lock(refusing_mu_);
                refusing_fd_ = fd;
            }
            // Tested after refusing_fd_ is published. stop() sets the flag first and then looks at
            // refusing_fd_, so either it finds the descriptor and shuts it down, or the flag is
            // seen here and nothing is written.
            if (!stopping_.load())
                (void)lan::write_response(fd, 429, lan::error_body("too many connections"),
                                          Clock::now() + kRefusalWriteLimit);
            {
                std::lock_guard lock(refusing_mu_);
                // Cleared before the close, so stop() cannot shut down a descriptor number that
                // has been reused.
                refusing_fd_ = -1;
            }
            ::close(fd);
            continue;
        }
        // The thread takes its own shared pointers, so a stopped or destroyed server does not pull
        // limits or routes from under it. Captures of this lambda are const, and the shared_ptr
        // still yields the non-const Admission that mark_working is called on. It is dropped after
        // serve_team_connection returns, so the slot is freed only once the connection is closed.
        std::thread([fd, ip, port, limits = limits_, routes = routes_,
                     held = std::make_shared<TeamServerLimits::Admission>(std::move(*admission))] {
            serve_team_connection(fd, ip, port, *limits, *routes, held.get());
        }).detach();
    }
}

std::optional<std::uint32_t> lowest_lan_ipv4() {
    auto all = lan::lan_ipv4_addresses();
    if (all.empty()) return std::nullopt;
    // Nothing is sorted here: the result is the lowest address only because lan_ipv4_addresses
    // lists them in ascending order.
    return all.front();
}

}  // namespace qm::collaboration::team

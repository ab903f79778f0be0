#include "app/shell/loopback_ipc.h"

#include <fmt/format.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/core/cancel.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/core/trim.h"
#include "foundation/commands/event_hub.h"
#include "app/shell/ipc_protocol.h"
#include "app/shell/web_assets.h"

namespace qm::shell {

using commands::ManagedState;
using commands::CommandTable;
using commands::EventHub;
using commands::event_hub;

namespace {

constexpr std::size_t kTokenBytes = 32;
// Idle keep-alive connections hold a worker and delay the stop; a browser
// reconnects at once. A busy connection is kept for as many requests as it
// sends.
constexpr auto kKeepAliveIdle = std::chrono::seconds(2);
// A response the client does not take in this long ends the connection.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// How long a worker looks for a command's answer before it sleeps.
constexpr auto kAnswerSpin = std::chrono::microseconds(200);
// Waits are cut into slices this long, so a stop is seen promptly.
constexpr int kWaitSliceMs = 100;
// Each open event stream holds one worker for as long as it is open.
constexpr std::size_t kWorkerThreads = 32;
// A line that keeps a stream's proxies and the page's reader awake.
constexpr auto kHeartbeat = std::chrono::seconds(15);
// A reader this far behind is cut off rather than buffered without end.
constexpr std::size_t kMaxPendingEvents = 4096;
// Open streams at once; a new one beyond this ends the oldest (most likely
// a page that went away without closing), so streams never take all the
// workers from the commands.
constexpr std::size_t kMaxEventStreams = 8;

constexpr std::string_view kEventsPath = "/ipc-events";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool is_ipc_path(std::string_view path) {
    return path == "/ipc" || path.starts_with("/ipc/") || path.starts_with(kEventsPath);
}

void set_common_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

// A JSON answer names its charset. The HTTP library compresses only
// answers typed exactly "application/json", and on 127.0.0.1 its Brotli,
// at the slowest level, took ten times longer than sending a large answer
// (the case detail of 10,000 materials) as it is.
// The body is moved into the response, not copied (an answer may be
// megabytes).
void answer(httplib::Response& res, IpcHttpResponse r) {
    res.status = r.status;
    const std::string type = r.content_type == kIpcJsonType ? std::string(kIpcJsonType) + "; charset=utf-8" : r.content_type;
    res.body = std::move(r.body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", type);
}

// Whether an Accept-Encoding header takes gzip ("gzip" or "*", with a
// weight other than zero).
bool accepts_gzip(std::string_view header) {
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        std::string_view token = item.substr(0, item.find(';'));
        std::string name(core::trim(token, core::is_space_or_tab));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (name != "gzip" && name != "*") continue;
        bool zero = false;
        if (const auto semi = item.find(';'); semi != std::string_view::npos) {
            std::string_view param = core::trim(item.substr(semi + 1), core::is_space_or_tab);
            if (param.starts_with("q=") || param.starts_with("Q=")) {
                param.remove_prefix(2);
                zero = !param.empty() && param.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (!zero) return true;
    }
    return false;
}

// An asset goes out as stored when the browser takes gzip, else as it is,
// and never through the HTTP library's own compression: its Brotli, at the
// slowest level, spent seconds on the front end's script at every page load.
bool answer_asset(const httplib::Request& req, httplib::Response& res) {
    const bool gzip = accepts_gzip(req.get_header_value("Accept-Encoding"));
    std::shared_ptr<const std::string> plain;  // keeps an inflated body alive while it is sent
    std::string_view bytes;
    std::string type;
    if (gzip) {
        auto stored = find_stored_web_asset(req.path);
        if (!stored) return false;
        bytes = stored->gzip;  // the program's own bytes, alive for good
        type = std::move(stored->content_type);
    } else {
        auto asset = find_web_asset(req.path);
        if (!asset) return false;
        plain = std::make_shared<const std::string>(std::move(asset->body));
        bytes = *plain;
        type = std::move(asset->content_type);
    }
    res.set_header("Content-Security-Policy", std::string(content_security_policy()));
    res.set_header("Vary", "Accept-Encoding");
    if (gzip) res.set_header("Content-Encoding", "gzip");
    if (bytes.empty()) {
        res.set_content(std::string(), type.c_str());
        return true;
    }
    res.set_content_provider(bytes.size(), type.c_str(),
                             [plain, bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset > bytes.size()) return false;
                                 return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                             });
    return true;
}

// One open event stream: what the hub delivered and the stream has not yet
// written.
struct EventStream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool closed = false;

    void push(std::string line) {
        std::lock_guard lock(mu);
        if (closed) return;
        if (lines.size() >= kMaxPendingEvents) {
            closed = true;
            lines.clear();
        } else {
            lines.push_back(std::move(line));
        }
        cv.notify_all();
    }
    void close() {
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
    }
};


// Set by a handler that leaves the request's body unread: the connection
// cannot carry another request. Handlers run on the connection's own worker.
thread_local bool t_end_connection = false;

void end_connection_after(httplib::Response& res) {
    res.set_header("Connection", "close");
    t_end_connection = true;
}

// The connections being served, for the cap on those that have not shown
// the token. An evicted connection is shut down (never closed here: its
// worker closes it), so its worker's next read ends at once.
class ConnectionGate {
public:
    struct Entry {
        int fd = -1;
        bool tokened = false;
    };
    using Handle = std::list<Entry>::iterator;

    explicit ConnectionGate(std::size_t max_untokened) : max_untokened_(max_untokened) {}

    Handle admit(int fd) {
        std::lock_guard lock(mu_);
        std::size_t untokened = 0;
        for (const Entry& e : open_) {
            if (!e.tokened) ++untokened;
        }
        // Oldest first: the front of the list was admitted first.
        for (auto it = open_.begin(); it != open_.end() && untokened >= max_untokened_; ++it) {
            if (it->tokened || it->fd < 0) continue;
            ::shutdown(it->fd, SHUT_RDWR);
            it->fd = -1;  // shut once; the worker still owns the descriptor
            it->tokened = true;  // no longer counted
            --untokened;
        }
        open_.push_back(Entry{fd, false});
        return std::prev(open_.end());
    }
    void mark_tokened(Handle h) {
        std::lock_guard lock(mu_);
        h->tokened = true;
    }
    // Before the descriptor is closed, so an eviction never reaches a reused one.
    void remove(Handle h) {
        std::lock_guard lock(mu_);
        open_.erase(h);
    }

private:
    const std::size_t max_untokened_;
    std::mutex mu_;
    std::list<Entry> open_;  // guarded by mu_
};

// One accepted connection as httplib reads and writes it, with a deadline
// for the whole of the current request part instead of a per-read timeout.
class DeadlineStream final : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    DeadlineStream(int fd, const core::CancelToken& stopping) : fd_(fd), stopping_(stopping) {}

    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    bool has_buffered() const { return pos_ < len_; }
    // A read ran into the deadline (or the stop): the request is cut off and
    // the connection cannot carry another one.
    bool cut_off() const { return cut_off_; }

    // Waits until the socket has data (or end of stream) before `until`.
    bool wait_readable(Clock::time_point until) const { return wait(POLLIN, until); }

    bool is_readable() const override {
        if (has_buffered() || wait(POLLIN, deadline_)) return true;
        cut_off_ = true;
        return false;
    }
    bool is_writable() const override { return wait(POLLOUT, Clock::now() + kWriteTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (!has_buffered()) {
            // Large reads (a body) go straight into the caller's buffer.
            if (size >= sizeof buf_) return recv_some(ptr, size);
            const ssize_t n = recv_some(buf_, sizeof buf_);
            if (n <= 0) return n;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, len_ - pos_);
        std::memcpy(ptr, buf_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && is_writable()) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        return static_cast<ssize_t>(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    ssize_t recv_some(char* ptr, size_t size) {
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait(POLLIN, deadline_)) {
                cut_off_ = true;
                return -1;
            }
        }
    }

    bool wait(short events, Clock::time_point until) const {
        for (;;) {
            if (stopping_.is_cancelled()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kWaitSliceMs)));
            if (rc > 0) return true;  // ready, or hung up: the next call sees which
            if (rc < 0 && errno != EINTR) return false;
        }
    }

    void address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        auto* sa = reinterpret_cast<sockaddr*>(&addr);
        if ((remote ? ::getpeername(fd_, sa, &len) : ::getsockname(fd_, sa, &len)) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            port = ntohs(in6->sin6_port);
        }
        ip = text;
    }

    const int fd_;
    const core::CancelToken& stopping_;
    Clock::time_point deadline_ = Clock::now();
    mutable bool cut_off_ = false;
    char buf_[16 * 1024];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// cpp-httplib serves each accepted socket with per-read timeouts only, and
// ends a keep-alive connection after a few requests. This server serves the
// socket itself: Nagle off, keep-alive for as long as the client is busy,
// whole-request deadlines, and the cap on connections without the token.
class LoopbackHttpServer final : public httplib::Server {
public:
    struct Policy {
        std::chrono::milliseconds head_deadline;
        std::chrono::milliseconds body_deadline;
        std::function<bool(const httplib::Request&)> tokened;
        const core::CancelToken* stopping = nullptr;
    };

    LoopbackHttpServer(Policy policy, std::size_t max_untokened)
        : policy_(std::move(policy)), gate_(max_untokened) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        const int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const ConnectionGate::Handle handle = gate_.admit(sock);
        DeadlineStream stream(sock, *policy_.stopping);
        bool ok = true;
        bool tokened = false;
        for (bool first = true; ok; first = false) {
            if (svr_sock_ == INVALID_SOCKET || policy_.stopping->is_cancelled()) break;
            // Between requests the connection may idle; a new request's
            // head then has its full deadline from its first byte on.
            if (!first && !stream.has_buffered() &&
                !stream.wait_readable(DeadlineStream::Clock::now() + kKeepAliveIdle)) {
                break;
            }
            stream.set_deadline(DeadlineStream::Clock::now() + policy_.head_deadline);
            bool connection_closed = false;
            ok = process_request(stream, false, connection_closed, [&](httplib::Request& req) {
                stream.set_deadline(DeadlineStream::Clock::now() + policy_.body_deadline);
                if (!tokened && policy_.tokened(req)) {
                    tokened = true;
                    gate_.mark_tokened(handle);
                }
            });
            if (std::exchange(t_end_connection, false) || connection_closed || stream.cut_off()) break;
        }
        gate_.remove(handle);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    Policy policy_;
    ConnectionGate gate_;
};

}  // namespace

struct LoopbackIpcServer::Impl {
    const CommandTable* table = nullptr;
    const ManagedState* state = nullptr;
    EventHub* events = nullptr;
    std::filesystem::path info_path;
    std::string token;
    std::uint16_t port = 0;
    std::chrono::milliseconds body_deadline{60'000};

    std::unique_ptr<LoopbackHttpServer> server_holder;
    LoopbackHttpServer* server_ptr = nullptr;
    std::thread listener;
    core::CancelToken stopping;
    std::mutex stop_mu;
    bool stopped = false;

    std::mutex streams_mu;
    std::vector<std::weak_ptr<EventStream>> streams;

    bool host_allowed(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string suffix = fmt::format(":{}", port);
        if (!host.ends_with(suffix)) return false;
        const std::string_view name = std::string_view(host).substr(0, host.size() - suffix.size());
        return name == "127.0.0.1" || equals_ignoring_case(name, "localhost");
    }

    bool token_matches(const httplib::Request& req) const {
        const std::string value = req.get_header_value("Authorization");
        constexpr std::string_view kScheme = "Bearer ";
        if (value.size() != kScheme.size() + token.size()) return false;
        if (!equals_ignoring_case(std::string_view(value).substr(0, kScheme.size()), kScheme)) return false;
        // Compared in constant time, so the answer's timing tells nothing of the token.
        return sodium_memcmp(value.data() + kScheme.size(), token.data(), token.size()) == 0;
    }

    // The gate in front of every route: the Host for all, and for the
    // protocol paths no token in the URL and the right token in the header.
    // A refusal here leaves the request's body unread, so the connection
    // ends with it: those bytes must never be taken as the next request.
    httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
        set_common_headers(res);
        if (!host_allowed(req)) {
            end_connection_after(res);
            answer(res, ipc_error_response("请求的 Host 不是本机调试通道的地址", 403));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!is_ipc_path(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        if (req.target.find('?') != std::string::npos) {
            end_connection_after(res);
            answer(res, ipc_error_response("命令请求不接受网址参数：访问令牌只能放在 Authorization 请求头中"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!token_matches(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            end_connection_after(res);
            answer(res, ipc_error_response("缺少有效的访问令牌", 401));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // Reads the body into the call itself (sized once from its length, never
    // copied afterwards); a large one waits for one of the shared permits.
    // False when the request has been answered here.
    bool read_body(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res,
                   IpcHttpRequest& call) {
        if (req.is_multipart_form_data()) {
            end_connection_after(res);
            answer(res, ipc_error_response("命令不接受 multipart 请求内容", 415));
            return false;
        }
        const auto take_permit = [&]() -> bool {
            auto permit = ipc_large_body_slots().acquire(stopping, std::chrono::steady_clock::now() + body_deadline);
            if (!permit) {
                end_connection_after(res);
                answer(res, ipc_error_response("同时上传的大文件过多，请稍后重试", 503));
                return false;
            }
            call.large_body = std::make_shared<core::Semaphore::Permit>(std::move(*permit));
            return true;
        };
        // A body over the limit is read and dropped (up to the body deadline)
        // before the 413, so a client that sends it whole gets the answer
        // instead of a reset connection; the connection then ends.
        const auto too_large_answer = [&] {
            end_connection_after(res);
            answer(res, ipc_error_response(ipc_body_too_large_text(), 413));
            return false;
        };
        const std::uint64_t length = req.get_header_value<std::uint64_t>("Content-Length");
        if (length > kIpcMaxBodyBytes) {
            (void)reader([](const char*, std::size_t) { return true; });
            return too_large_answer();
        }
        if (length > kIpcLargeBodyBytes && !take_permit()) return false;
        call.body.reserve(static_cast<std::size_t>(length));
        bool too_large = false;
        bool refused = false;
        std::size_t dropped = 0;
        const bool read = reader([&](const char* data, std::size_t size) {
            if (too_large) {
                dropped += size;
                return dropped <= kIpcMaxBodyBytes;
            }
            for (;;) {
                switch (add_ipc_body_chunk(call, std::string_view(data, size))) {
                    case IpcBodyStep::Taken: return true;
                    case IpcBodyStep::TooLarge:
                        too_large = true;
                        std::string().swap(call.body);
                        call.large_body.reset();
                        return true;
                    case IpcBodyStep::NeedPermit:
                        // A body without a length becomes large on the way.
                        if (!take_permit()) {
                            refused = true;
                            return false;
                        }
                        break;
                }
            }
        });
        if (refused) {
            end_connection_after(res);
            return false;
        }
        if (too_large || res.status == 413) return too_large_answer();
        if (!read) {
            end_connection_after(res);
            answer(res, ipc_error_response("读取请求内容失败", 400));
            return false;
        }
        return true;
    }

    void handle_command(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        IpcHttpRequest call;
        call.command = req.path.substr(kIpcPathPrefix.size());
        call.content_type = req.get_header_value("Content-Type");
        if (!read_body(req, reader, res, call)) return;
        for (const auto& [name, value] : req.headers) {
            // The token is the transport's business, not the command's.
            if (equals_ignoring_case(name, "Authorization")) continue;
            call.headers.emplace_back(name, value);
        }
        auto cell = std::make_shared<core::OneShot<IpcHttpResponse>>();
        dispatch_ipc_request(*table, *state, std::move(call), [cell](IpcHttpResponse r) { cell->set(std::move(r)); });
        // Most commands answer within microseconds: look for the answer a
        // little while before sleeping, sparing a wake-up in the kernel.
        const auto spin_until = std::chrono::steady_clock::now() + kAnswerSpin;
        while (!cell->is_set() && std::chrono::steady_clock::now() < spin_until) std::this_thread::yield();
        auto result = cell->take(stopping);
        if (!result) {
            answer(res, ipc_error_response("卷宗台正在退出，命令没有完成", 503));
            return;
        }
        answer(res, std::move(*result));
    }

    void handle_events(httplib::Response& res) {
        auto stream = std::make_shared<EventStream>();
        {
            std::lock_guard lock(streams_mu);
            std::erase_if(streams, [](const auto& w) { return w.expired(); });
            while (streams.size() >= kMaxEventStreams) {
                if (auto oldest = streams.front().lock()) oldest->close();
                streams.erase(streams.begin());
            }
            streams.push_back(stream);
        }
        if (stopping.is_cancelled()) stream->close();
        // Subscribed before the headers go out: a client that has the
        // response's headers misses no event emitted after that.
        const std::uint64_t id = events->subscribe([weak = std::weak_ptr(stream)](const std::string& name,
                                                                                 const core::Json& payload) {
            auto s = weak.lock();
            if (!s) return;
            core::Json line = core::Json::object();
            line["event"] = name;
            line["payload"] = payload;
            s->push(core::to_json_text(line) + "\n");
        });
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "application/x-ndjson; charset=utf-8",
            [stream](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(stream->mu);
                const bool woke = stream->cv.wait_for(lock, kHeartbeat,
                                                      [&] { return stream->closed || !stream->lines.empty(); });
                if (stream->closed) return false;
                std::deque<std::string> batch;
                batch.swap(stream->lines);
                lock.unlock();
                if (!woke) batch.emplace_back("\n");
                for (const auto& line : batch) {
                    if (!sink.write(line.data(), line.size())) return false;
                }
                return true;
            },
            [this, id, stream](bool) {
                events->unsubscribe(id);
                stream->close();
            });
    }

    void stop() {
        std::lock_guard lock(stop_mu);
        if (stopped) return;
        stopped = true;
        stopping.cancel();
        {
            std::lock_guard streams_lock(streams_mu);
            for (const auto& w : streams) {
                if (auto s = w.lock()) s->close();
            }
        }
        server_ptr->stop();
        if (listener.joinable()) listener.join();
        std::error_code ec;
        std::filesystem::remove(info_path, ec);
        base::append_diagnostic_log_line(fmt::format("[loopback-ipc] stopped port={}", port));
    }
};

LoopbackIpcServer::LoopbackIpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackIpcServer::~LoopbackIpcServer() { stop(); }
std::uint16_t LoopbackIpcServer::port() const { return impl_->port; }
std::string LoopbackIpcServer::base_url() const { return fmt::format("http://127.0.0.1:{}/", impl_->port); }
const std::filesystem::path& LoopbackIpcServer::info_path() const { return impl_->info_path; }
void LoopbackIpcServer::stop() {
    if (impl_) impl_->stop();
}

std::expected<std::unique_ptr<LoopbackIpcServer>, std::string> start_loopback_ipc(LoopbackIpcOptions options) {
    const auto fail = [](std::string_view why) {
        return std::unexpected(fmt::format("无法启动本机调试通道：{}", why));
    };
    if (options.table == nullptr || options.state == nullptr) return fail("缺少命令表");
    if (options.runtime_dir.empty()) return fail("缺少运行目录");
    if (sodium_init() < 0) return fail("随机数源不可用");

    // The runtime folder holds the token: it must be ours alone.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(options.runtime_dir, ec))) {
        std::filesystem::create_directories(options.runtime_dir.parent_path(), ec);
        if (ec) return fail(fmt::format("无法创建运行目录 {}：{}", options.runtime_dir.parent_path().string(), ec.message()));
    }
    if (auto dir = base::ensure_owner_only_directory(options.runtime_dir); !dir) return fail(dir.error().text());

    auto impl = std::make_unique<LoopbackIpcServer::Impl>();
    impl->table = options.table;
    impl->state = options.state;
    impl->events = options.events != nullptr ? options.events : &event_hub();
    impl->info_path = options.runtime_dir / kLoopbackIpcFileName;
    impl->token = core::hex_encode(core::random_bytes(kTokenBytes));
    impl->body_deadline = options.body_deadline;

    auto* raw = impl.get();
    LoopbackHttpServer::Policy policy;
    policy.head_deadline = options.head_deadline;
    policy.body_deadline = options.body_deadline;
    policy.tokened = [raw](const httplib::Request& req) { return raw->token_matches(req); };
    policy.stopping = &raw->stopping;
    impl->server_holder = std::make_unique<LoopbackHttpServer>(std::move(policy), options.max_untokened_connections);
    impl->server_ptr = impl->server_holder.get();
    auto& server = *impl->server_ptr;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_tcp_nodelay(true);
    // What the responses advertise; the connection loop above keeps to it.
    server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
    server.set_keep_alive_max_count(std::numeric_limits<int>::max());
    server.set_payload_max_length(kIpcMaxBodyBytes);
    server.set_pre_routing_handler(
        [raw](const httplib::Request& req, httplib::Response& res) { return raw->gate(req, res); });
    server.Post(R"(/ipc/.+)",
                [raw](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                    raw->handle_command(req, res, reader);
                });
    server.Get(std::string(kEventsPath), [raw](const httplib::Request&, httplib::Response& res) {
        raw->handle_events(res);
    });
    server.Get(R"(/ipc(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        answer(res, ipc_error_response("命令只接受 POST 请求", 405));
    });
    server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        if (!answer_asset(req, res)) {
            res.status = 404;
            res.set_content("未找到", "text/plain; charset=utf-8");
        }
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answer(res, ipc_error_response("本机调试通道内部错误", 500));
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("无法在 127.0.0.1 上监听");
    impl->port = static_cast<std::uint16_t>(port);

    // Bound and listening from here on: connections wait in the backlog
    // until the accept loop runs.
    impl->listener = std::thread([raw] { raw->server_ptr->listen_after_bind(); });
    // A stop() before the accept loop has started would be lost and leave
    // the listener running for good: wait until it runs.
    while (!raw->server_ptr->is_running() && raw->listener.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto result = std::make_unique<LoopbackIpcServer>(std::move(impl));

    core::Json info = core::Json::object();
    info["url"] = result->base_url();
    info["port"] = port;
    info["token"] = raw->token;
    info["pid"] = static_cast<long long>(::getpid());
    if (auto written = core::atomic_replace_file(raw->info_path, core::to_json_text(info), 0600); !written) {
        result->stop();
        return fail(fmt::format("无法写入 {}：{}", raw->info_path.string(), written.error().text()));
    }
    base::append_diagnostic_log_line(fmt::format("[loopback-ipc] listening port={}", port));
    return result;
}

}  // namespace qm::shell

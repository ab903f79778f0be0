#include "shell/loopback_ipc.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/diagnostic_log.h"
#include "base/owner_only.h"
#include "core/cancel.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/sync.h"
#include "commands/event_hub.h"
#include "shell/ipc_protocol.h"
#include "shell/web_assets.h"

namespace qm::shell {

using commands::ManagedState;
using commands::CommandTable;
using commands::EventHub;
using commands::event_hub;

namespace {

constexpr std::size_t kTokenBytes = 32;
// Large enough for the biggest byte payloads the commands take (a dropped
// file or a Word package sent as JSON byte arrays).
constexpr std::size_t kMaxBodyBytes = 256u * 1024 * 1024;
// Idle keep-alive connections hold a worker and delay the stop; a browser
// reconnects at once.
constexpr time_t kKeepAliveSeconds = 2;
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

void answer(httplib::Response& res, const IpcHttpResponse& r) {
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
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

}  // namespace

struct LoopbackIpcServer::Impl {
    const CommandTable* table = nullptr;
    const ManagedState* state = nullptr;
    EventHub* events = nullptr;
    std::filesystem::path info_path;
    std::string token;
    std::uint16_t port = 0;

    httplib::Server server;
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
    httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
        set_common_headers(res);
        if (!host_allowed(req)) {
            answer(res, ipc_error_response("请求的 Host 不是本机调试通道的地址", 403));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!is_ipc_path(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        if (req.target.find('?') != std::string::npos) {
            answer(res, ipc_error_response("命令请求不接受网址参数：访问令牌只能放在 Authorization 请求头中"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!token_matches(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            answer(res, ipc_error_response("缺少有效的访问令牌", 401));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void handle_command(const httplib::Request& req, httplib::Response& res) {
        IpcHttpRequest call;
        call.command = req.path.substr(kIpcPathPrefix.size());
        call.content_type = req.get_header_value("Content-Type");
        call.body = req.body;
        for (const auto& [name, value] : req.headers) {
            // The token is the transport's business, not the command's.
            if (equals_ignoring_case(name, "Authorization")) continue;
            call.headers.emplace_back(name, value);
        }
        auto cell = std::make_shared<core::OneShot<IpcHttpResponse>>();
        dispatch_ipc_request(*table, *state, std::move(call), [cell](IpcHttpResponse r) { cell->set(std::move(r)); });
        auto result = cell->take(stopping);
        if (!result) {
            answer(res, ipc_error_response("卷宗台正在退出，命令没有完成", 503));
            return;
        }
        answer(res, *result);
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
        server.stop();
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

    auto* raw = impl.get();
    auto& server = impl->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_pre_routing_handler(
        [raw](const httplib::Request& req, httplib::Response& res) { return raw->gate(req, res); });
    server.Post(R"(/ipc/.+)", [raw](const httplib::Request& req, httplib::Response& res) {
        raw->handle_command(req, res);
    });
    server.Get(std::string(kEventsPath), [raw](const httplib::Request&, httplib::Response& res) {
        raw->handle_events(res);
    });
    server.Get(R"(/ipc(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        answer(res, ipc_error_response("命令只接受 POST 请求", 405));
    });
    server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        auto asset = find_web_asset(req.path);
        if (!asset) {
            res.status = 404;
            res.set_content("未找到", "text/plain; charset=utf-8");
            return;
        }
        res.set_header("Content-Security-Policy", std::string(content_security_policy()));
        res.set_content(std::move(asset->body), asset->content_type.c_str());
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answer(res, ipc_error_response("本机调试通道内部错误", 500));
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("无法在 127.0.0.1 上监听");
    impl->port = static_cast<std::uint16_t>(port);

    // Bound and listening from here on: connections wait in the backlog
    // until the accept loop runs.
    impl->listener = std::thread([raw] { raw->server.listen_after_bind(); });
    // A stop() before the accept loop has started would be lost and leave
    // the listener running for good: wait until it runs.
    while (!raw->server.is_running() && raw->listener.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

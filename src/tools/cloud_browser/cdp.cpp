/*
 * Opens a TLS WebSocket to a browser's devtools endpoint and exchanges JSON commands, answers and
 * events over it. connect_cdp checks the URL, runs the resolve, connect, TLS and upgrade steps on
 * the caller's thread, then hands the I/O context to a CdpCore, which gives it a thread of its
 * own. From there frames are posted to that thread, and incoming messages go through an inbox
 * under a mutex to the waiting operation, which matches answers by id. Operations run one at a
 * time. Dropping the returned transport closes the socket and joins the thread.
 */
#include "tools/cloud_browser/cdp.h"

#include <openssl/crypto.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "tools/cloud_browser/url_policy.h"
#include "foundation/core/sync.h"
#include "foundation/core/json_text.h"
#include "foundation/core/url.h"

namespace qm::cloud_browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The gate connect_cdp applies before it resolves anything or uses the token. It refuses schemes
// other than wss, user info, an explicit port other than 443, a fragment, and an empty host or
// domain. Host and domain are compared in lower case.
bool is_allowed_devtools_url(std::string_view url, std::string_view domain) {
    auto u = core::parse_web_url(url);
    if (!u || u->scheme != "wss") return false;
    if (!u->username.empty() || !u->password.empty()) return false;
    if (u->port && *u->port != 443) return false;
    if (u->fragment) return false;
    if (u->host.empty()) return false;
    const std::string host = ascii_lower(u->host);
    const std::string d = ascii_lower(domain);
    if (d.empty()) return false;
    // The leading dot keeps the match on a label boundary: for the domain "cdp.test", "a.cdp.test"
    // passes, "badcdp.test" fails, and ".cdp.test" fails too because the size test wants at least
    // one character before the dot.
    return host == d || (host.size() > d.size() + 1 && host.ends_with("." + d));
}

// Builds one command frame, for example {"id":7,"method":"Page.enable","params":{}}; sessionId is
// added only when a session is given.
std::string cdp_command_text(std::uint64_t id, std::string_view method, const Json& params,
                             const std::optional<std::string>& session_id) {
    Json cmd = Json::object();
    cmd["id"] = id;
    cmd["method"] = std::string(method);
    cmd["params"] = params;
    if (session_id) cmd["sessionId"] = *session_id;
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw here.
    return cmd.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// 32 MiB, the limit on one incoming message. A larger one fails the read, which ends the
// connection in on_read.
constexpr std::size_t kMaxMessage = 32u * 1024 * 1024;
constexpr std::size_t kIoBuffer = 128u * 1024;
// When full, buffer_event drops the oldest event to make room.
constexpr std::size_t kEventBuffer = 32;
// Messages read ahead of the operation that takes them.
constexpr std::size_t kInboxLimit = 4096;

// Selects the one event kind that buffer_event keeps when it arrives during an operation that is
// not asking for it.
bool is_page_load_event(const Json& message) {
    auto m = message.find("method");
    return m != message.end() && m->is_string() && m->get_ref<const std::string&>() == "Page.domContentEventFired";
}

// Accepts non-negative integers alone: 3 gives 3, while -1, 3.5 and "3" give none, so such a
// message cannot be taken for an answer.
std::optional<std::uint64_t> message_id(const Json& message) {
    auto id = message.find("id");
    if (id == message.end()) return std::nullopt;
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id->get<std::int64_t>());
    return std::nullopt;
}

bool has_string_method(const Json& message) {
    auto m = message.find("method");
    return m != message.end() && m->is_string();
}

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection: its own I/O thread reads every message into the inbox in
// arrival order; the operations take them from there by the protocol's
// rules, so a command that timed out leaves the stream usable.
class CdpCore final : public std::enable_shared_from_this<CdpCore> {
public:
    CdpCore(std::unique_ptr<asio::io_context> io, std::unique_ptr<asio::ssl::context> tls,
            std::unique_ptr<WsStream> ws)
        : io_(std::move(io)), tls_(std::move(tls)), ws_(std::move(ws)) {}

    // Closes the socket, lets every pending operation end with its error and
    // the I/O thread run out of work, and waits for it.
    void shutdown() {
        // The socket belongs to the I/O thread, so it is closed there. The pending read then fails
        // and sets closed_, and resetting the work guard lets run() return once the remaining
        // handlers have finished. Those handlers hold shared pointers to this object, which owns
        // the context they are queued in, so draining them also breaks that cycle.
        asio::post(*io_, [self = shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(*self->ws_).socket().close(ec);
            self->work_.reset();
        });
        // Must not be reached from the I/O thread, which cannot join itself.
        if (thread_.joinable()) thread_.join();
    }

    // Call once, on an object already held by a shared_ptr, since read_next uses shared_from_this.
    // The first read is queued before the thread exists, so it needs no lock.
    void start() {
        // Keeps run() going after the read loop has ended, so that handlers posted later by close
        // or shutdown are still run.
        work_.emplace(asio::make_work_guard(*io_));
        read_next();
        thread_ = std::thread([io = io_.get()] {
            try {
                io->run();
            } catch (...) {
            }
        });
    }

    // A batch of one; send_commands returns one result per command, so front() exists.
    std::expected<Json, CdpError> send_command(std::string_view method, const Json& params,
                                               const std::optional<std::string>& session_id,
                                               std::chrono::milliseconds limit, const core::CancelToken& cancel) {
        std::vector<CdpCommand> one;
        one.push_back(CdpCommand{std::string(method), params, session_id, limit});
        return std::move(send_commands(one, cancel).front());
    }

    // Sends the commands back to back and collects the answers in whatever order they come; out[i]
    // belongs to commands[i]. A timeout, a closed connection or an error answer ends the whole
    // batch: answers already received stay, and the commands still open get that error.
    std::vector<std::expected<Json, CdpError>> send_commands(const std::vector<CdpCommand>& commands,
                                                             const core::CancelToken& cancel) {
        // Held until the batch ends, so another operation waits here; its own time limit starts
        // only after it has the lock.
        std::lock_guard op(op_mu_);
        std::vector<std::expected<Json, CdpError>> out(commands.size(), std::unexpected(CdpError::Protocol));
        std::vector<std::uint64_t> ids;
        std::vector<std::string> frames;
        {
            std::lock_guard g(mu_);
            // Refuses a batch that could wrap the id counter; nothing is sent and each result
            // stays Protocol. Otherwise ids are consecutive: with next_id_ at 1, three commands
            // take 1, 2 and 3, and the next batch starts at 4.
            if (std::numeric_limits<std::uint64_t>::max() - next_id_ <= commands.size()) return out;
            for (const auto& c : commands) {
                ids.push_back(next_id_);
                frames.push_back(cdp_command_text(next_id_++, c.method, c.params, c.session_id));
            }
        }
        // Taken before the frames are queued, so the time spent writing them counts against the
        // limits.
        const auto sent = std::chrono::steady_clock::now();
        auto fail_open = [&](std::vector<bool>& open, CdpError e) {
            for (std::size_t i = 0; i < open.size(); ++i)
                if (open[i]) out[i] = std::unexpected(e);
        };
        std::vector<bool> open(commands.size(), true);
        if (!send_texts(std::move(frames))) {
            fail_open(open, CdpError::Closed);
            return out;
        }
        std::size_t waiting = commands.size();
        while (waiting > 0) {
            auto deadline = std::chrono::steady_clock::time_point::max();
            // The nearest limit among the unanswered commands governs. With limits of 5 s and 2 s
            // the wait ends at 2 s, but if the second command is answered after 1 s, the next
            // round waits until 5 s.
            for (std::size_t i = 0; i < commands.size(); ++i)
                if (open[i]) deadline = std::min(deadline, sent + commands[i].limit);
            auto item = next_item(deadline, cancel);
            if (!item) {
                fail_open(open, item.error());
                return out;
            }
            Json& m = *item;
            if (!m.is_object()) continue;
            const auto got = message_id(m);
            // An id outside this batch, such as the late answer to a command that timed out,
            // matches nothing. It has no method either, so it falls through and is dropped.
            const auto at = got ? std::find(ids.begin(), ids.end(), *got) : ids.end();
            if (at != ids.end()) {
                const std::size_t i = static_cast<std::size_t>(at - ids.begin());
                // A repeated answer must not lower the waiting count twice or overwrite the first
                // result.
                if (!open[i]) continue;
                open[i] = false;
                --waiting;
                auto r = m.find("result");
                // An answer counts as success only with a result and no error member; an empty
                // result object is still a success.
                if (m.contains("error") || r == m.end()) {
                    out[i] = std::unexpected(CdpError::Protocol);
                    fail_open(open, CdpError::Protocol);
                    return out;
                }
                out[i] = std::move(*r);
                continue;
            }
            // Events read while waiting for answers would otherwise be lost to a later
            // wait_for_event, for instance a page load that finishes before the navigation command
            // is answered.
            if (has_string_method(m)) buffer_event(m);
        }
        return out;
    }

    // Looks first at the events kept by earlier operations, then reads new messages until the
    // method matches. Because buffer_event keeps page-load events alone, another event that an
    // earlier operation has already read is not found here.
    std::expected<Json, CdpError> wait_for_event(std::string_view method, std::chrono::milliseconds limit,
                                                 const core::CancelToken& cancel) {
        std::lock_guard op(op_mu_);
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            // The cast to string cannot fail, since buffer_event stores only messages with a
            // string method. Taking the event out means one load satisfies one wait.
            if ((*it)["method"].get_ref<const std::string&>() == method) {
                Json out = std::move(*it);
                events_.erase(it);
                return out;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto item = next_item(deadline, cancel);
            if (!item) return std::unexpected(item.error());
            const Json& m = *item;
            // Answers that arrive now belong to commands that have already given up, so they are
            // dropped.
            if (!m.is_object() || !has_string_method(m)) continue;
            if (m["method"].get_ref<const std::string&>() == method) return std::move(*item);
            buffer_event(m);
        }
    }

    // The Close frame goes out after the frames already queued.
    void close() {
        // Posted because closing_ and writing_ belong to the I/O thread. A second call does
        // nothing, and while a write is running write_next sends the Close frame once the queue is
        // empty.
        asio::post(*io_, [self = shared_from_this()] {
            if (self->closing_ || self->ended()) return;
            self->closing_ = true;
            if (!self->writing_) self->send_close();
        });
    }

private:
    struct Item {
        std::optional<Json> message;  // none: a frame that was not JSON
    };

    bool ended() {
        std::lock_guard g(mu_);
        return closed_;
    }

    void read_next() {
        // One read is outstanding at a time: the next starts only after on_read has emptied the
        // buffer. The captured pointer keeps this object alive until the handler has run.
        ws_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            std::lock_guard g(mu_);
            // The read loop stops here for good. Messages already in the inbox can still be taken,
            // because next_item reports Closed only when the inbox is empty.
            closed_ = true;
            cv_.notify_all();
            return;
        }
        Item item;
        {
            const auto data = buffer_.cdata();
            const char* begin = static_cast<const char*>(data.data());
            // Parsing happens outside the lock. A throw leaves the message unset, which next_item
            // turns into a Protocol error, so bad text does not stop the read loop.
            try {
                item.message = Json::parse(begin, begin + data.size());
            } catch (...) {
            }
        }
        buffer_.consume(buffer_.size());
        {
            std::lock_guard g(mu_);
            // Bounds memory when messages arrive while no operation is reading; the oldest goes
            // first.
            if (inbox_.size() >= kInboxLimit) inbox_.pop_front();
            inbox_.push_back(std::move(item));
            cv_.notify_all();
        }
        read_next();
    }

    // The next message in arrival order; a frame that was not JSON is a
    // protocol failure of the operation that reads it.
    std::expected<Json, CdpError> next_item(std::chrono::steady_clock::time_point deadline,
                                            const core::CancelToken& cancel) {
        std::unique_lock lk(mu_);
        const auto r = cancel.wait_until(lk, cv_, deadline, [&] { return !inbox_.empty() || closed_; });
        // Cancellation and an expired deadline both reach the caller as Timeout.
        if (r == core::WaitResult::Cancelled) return std::unexpected(CdpError::Timeout);
        if (r == core::WaitResult::TimedOut) return std::unexpected(CdpError::Timeout);
        if (inbox_.empty()) return std::unexpected(CdpError::Closed);
        Item item = std::move(inbox_.front());
        inbox_.pop_front();
        if (!item.message) return std::unexpected(CdpError::Protocol);
        return std::move(*item.message);
    }

    void buffer_event(const Json& event) {
        if (!is_page_load_event(event)) return;
        if (events_.size() >= kEventBuffer) events_.pop_front();
        events_.push_back(event);
    }

    // Queues the frames for the I/O thread, which writes them in order, one
    // write at a time; the caller goes on to wait for the answers. A failed
    // write ends the connection, which the waiting operation then sees.
    bool send_texts(std::vector<std::string> texts) {
        {
            std::lock_guard g(mu_);
            if (closed_) return false;
        }
        asio::post(*io_, [self = shared_from_this(), texts = std::move(texts)]() mutable {
            if (self->closing_) return self->end_writes();  // nothing follows a Close frame
            for (auto& t : texts) self->outbox_.push_back(std::move(t));
            // If a write is already running, its completion handler picks up the new frames;
            // starting a second one would overlap writes on the stream.
            if (!self->writing_) self->write_next();
        });
        return true;
    }

    void write_next() {
        if (outbox_.empty()) {
            writing_ = false;
            if (closing_) send_close();
            return;
        }
        writing_ = true;
        ws_->text(true);
        // The buffer only points at the front string, so that string must stay in the queue until
        // the handler runs. Appending to a deque leaves references to its elements valid, so new
        // frames can be queued meanwhile.
        ws_->async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->outbox_.pop_front();
            if (ec) {
                self->writing_ = false;
                return self->end_writes();
            }
            self->write_next();
        });
    }

    // Frames that cannot go out end the connection for its operations.
    void end_writes() {
        outbox_.clear();
        std::lock_guard g(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    void send_close() {
        ws_->async_close(websocket::close_reason(), [self = shared_from_this()](beast::error_code) {});
    }

    // ws_ refers to tls_ and io_. Members are destroyed in reverse order, so the stream goes
    // before the two it depends on.
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::ssl::context> tls_;
    std::unique_ptr<WsStream> ws_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    beast::flat_buffer buffer_;
    // I/O thread only.
    bool closing_ = false;
    bool writing_ = false;
    std::deque<std::string> outbox_;

    // Taken before mu_ when both are needed. The I/O thread never takes it, so reading goes on
    // while an operation waits.
    std::mutex op_mu_;  // one operation at a time
    // Guards inbox_, closed_ and next_id_, which callers and the I/O thread or successive
    // operations share; cv_ signals changes to the first two.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> inbox_;
    bool closed_ = false;
    std::uint64_t next_id_ = 1;
    std::deque<Json> events_;  // operations only (under op_mu_)
};

// The session's handle on the connection; dropping it releases the socket.
class CdpConnection final : public CdpTransport {
public:
    explicit CdpConnection(std::shared_ptr<CdpCore> core) : core_(std::move(core)) {}
    // Blocks until the I/O thread has ended, so no handler is left to touch the core afterwards.
    ~CdpConnection() override { core_->shutdown(); }
    std::expected<Json, CdpError> send_command(std::string_view method, const Json& params,
                                               const std::optional<std::string>& session_id,
                                               std::chrono::milliseconds limit, const core::CancelToken& cancel) override {
        return core_->send_command(method, params, session_id, limit, cancel);
    }
    std::vector<std::expected<Json, CdpError>> send_commands(const std::vector<CdpCommand>& commands,
                                                             const core::CancelToken& cancel) override {
        return core_->send_commands(commands, cancel);
    }
    std::expected<Json, CdpError> wait_for_event(std::string_view method, std::chrono::milliseconds limit,
                                                 const core::CancelToken& cancel) override {
        return core_->wait_for_event(method, limit, cancel);
    }
    void close() override { core_->close(); }

private:
    std::shared_ptr<CdpCore> core_;
};

// Runs the I/O context on this thread until `done` or the deadline.
bool run_until(asio::io_context& io, const bool& done, std::chrono::steady_clock::time_point deadline,
               const core::CancelToken& cancel) {
    io.restart();
    while (!done) {
        if (cancel.is_cancelled()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Slices of at most 50 ms let a cancellation be noticed while no handler is ready.
        // Handlers run on this same thread, so `done` can be a plain bool.
        io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
        // A context that runs out of work stops, and later run calls would return at once.
        // Restarting it also leaves it usable for the next step and for the thread that CdpCore
        // starts.
        if (io.stopped()) io.restart();
    }
    return true;
}

}  // namespace

// Returns a running transport or the reason there is none: Timeout when the limit passes or the
// call is cancelled, Connect for a refused URL or a failed step.
std::expected<std::shared_ptr<CdpTransport>, CdpError> connect_cdp(std::string_view url, std::string_view token,
                                                                   const CdpConnectOptions& options,
                                                                   const core::CancelToken& cancel) {
    if (!is_allowed_devtools_url(url, options.devtools_domain)) return std::unexpected(CdpError::Connect);
    auto parsed = core::parse_web_url(url);
    if (!parsed || url.size() >= 65535) return std::unexpected(CdpError::Connect);
    const std::string host = parsed->host;
    std::string target = parsed->path.empty() ? "/" : parsed->path;
    if (parsed->query) target += "?" + *parsed->query;

    std::string connect_host = host, connect_port = "443";
    for (const auto& [name, address] : options.connect_map) {
        if (ascii_lower(name) != ascii_lower(host)) continue;
        const auto colon = address.rfind(':');
        if (colon == std::string::npos) return std::unexpected(CdpError::Connect);
        connect_host = address.substr(0, colon);
        connect_port = address.substr(colon + 1);
    }

    auto io = std::make_unique<asio::io_context>();
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (!options.extra_ca_file.empty()) tls->load_verify_file(options.extra_ca_file, ec);
    tls->set_verify_mode(asio::ssl::verify_peer);
    auto ws = std::make_unique<WsStream>(*io, *tls);
    ws->read_message_max(kMaxMessage);
    ws->write_buffer_bytes(kIoBuffer);
    // Sends each command as a single frame instead of splitting it at the write buffer size.
    ws->auto_fragment(false);

    // One deadline for the four steps together: with a 10 s limit, 4 s spent resolving leave 6 s
    // for the rest.
    const auto deadline = std::chrono::steady_clock::now() + options.connect_limit;
    bool done = false;
    beast::error_code failure;
    // Runs one asynchronous operation to its end as if it were blocking. `start` must launch a
    // handler that sets `failure` and then `done`.
    auto step = [&](auto&& start) -> std::expected<void, CdpError> {
        done = false;
        failure = {};
        start();
        if (!run_until(*io, done, deadline, cancel)) {
            beast::error_code ignore;
            // The handlers refer to local variables of this function, so the socket is closed and
            // the context run for up to 200 ms to let aborted ones finish before those variables
            // go away.
            beast::get_lowest_layer(*ws).socket().close(ignore);
            io->restart();
            io->run_for(std::chrono::milliseconds(200));
            return std::unexpected(CdpError::Timeout);
        }
        if (failure) return std::unexpected(CdpError::Connect);
        return {};
    };

    tcp::resolver resolver(*io);
    tcp::resolver::results_type endpoints;
    if (auto r = step([&] {
            resolver.async_resolve(connect_host, connect_port, [&](beast::error_code e, tcp::resolver::results_type res) {
                failure = e;
                endpoints = std::move(res);
                done = true;
            });
        });
        !r)
        return std::unexpected(r.error());
    if (auto r = step([&] {
            beast::get_lowest_layer(*ws).async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
                failure = e;
                done = true;
            });
        });
        !r)
        return std::unexpected(r.error());
    // Commands are small frames sent back to back; none waits for the
    // previous one's acknowledgement.
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ec);
    // The server name and the verification callback must both be set before the handshake: the
    // name goes out in its first message, and the callback ties the certificate to this host as
    // well as to a known authority.
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), host.c_str()))
        return std::unexpected(CdpError::Connect);
    ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    if (auto r = step([&] {
            ws->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
                failure = e;
                done = true;
            });
        });
        !r)
        return std::unexpected(r.error());

    std::string authorization = "Bearer " + std::string(token);
    ws->set_option(websocket::stream_base::decorator([&authorization](websocket::request_type& req) {
        req.set(beast::http::field::authorization, authorization);
    }));
    websocket::response_type response;
    // Kept in a variable rather than returned at once, so the decorator is replaced and the token
    // text wiped on failure too.
    auto upgraded = step([&] {
        ws->async_handshake(response, host, target, [&](beast::error_code e) {
            failure = e;
            done = true;
        });
    });
    // The decorator keeps only a reference; the token's copy is wiped now.
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    OPENSSL_cleanse(authorization.data(), authorization.size());
    if (!upgraded) return std::unexpected(upgraded.error());
    if (response.result_int() != 101) return std::unexpected(CdpError::Connect);
    // From here on waiting is limited per operation, and an idle connection must not be ended by a
    // stream timer.
    beast::get_lowest_layer(*ws).expires_never();

    auto core = std::make_shared<CdpCore>(std::move(io), std::move(tls), std::move(ws));
    core->start();
    // The wrapper is the owner callers see; when its last reference goes, its destructor shuts the
    // core down.
    return std::shared_ptr<CdpTransport>(std::make_shared<CdpConnection>(std::move(core)));
}

}  // namespace qm::cloud_browser

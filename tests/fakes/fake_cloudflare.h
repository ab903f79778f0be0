// A loopback stand-in for Cloudflare's browser service: the REST API (the
// token check and the accounts it reaches, for the key check; creating and closing DevTools
// browser sessions with their guardrails recorded, the one-shot
// browser-run / browser-rendering actions with scripted answers), a wss
// relay on 127.0.0.1 that checks the token and forwards every frame to a
// headless Chromium started for the fake, and the httplib sites that
// Chromium reaches as site.test and other.test. A scripted wss peer
// (ScriptedWssPeer) answers DevTools connections by a script instead.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_ca.h"
#include "support/loopback_http_server.h"

namespace qm::testing {

namespace cf_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SslStream = beast::ssl_stream<tcp::socket>;

// A TLS listener on 127.0.0.1 whose connections each get a thread.
class TlsListener {
public:
    // Binds port 0, so the system picks a free port, which is read back for port(). The accept
    // thread starts in the constructor body, when the members declared after thread_ are already
    // initialised. serve runs on a connection's own thread after the TLS handshake, and the
    // connection ends when it returns.
    TlsListener(const TestCertificateAuthority& ca, std::function<void(SslStream&, asio::io_context&)> serve)
        : tls_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          serve_(std::move(serve)) {
        tls_.use_certificate_chain_file(ca.cert_file());
        tls_.use_private_key_file(ca.key_file(), asio::ssl::context::pem);
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { accept_loop(); });
    }
    // Ends accepting before it touches the workers: once the accept thread is joined, workers_,
    // fds_ and contexts_ can no longer grow. The workers are then unblocked and joined, so no
    // serve call is still running when the destructor returns. An owner can therefore reset the
    // listener first and destroy what serve uses afterwards.
    ~TlsListener() {
        stopping_ = true;
        beast::error_code ec;
        acceptor_.close(ec);
        // Wake a blocked accept.
        try {
            asio::io_context io;
            tcp::socket s(io);
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        } catch (...) {
        }
        if (thread_.joinable()) thread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard g(mu_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            // A worker may sit in io_context::run rather than in a blocking read, as
            // FakeCloudflare::relay does. Stopping the context makes run return.
            for (auto& c : contexts_) c->stop();
            workers.swap(workers_);
        }
        for (auto& w : workers)
            if (w.joinable()) w.join();
    }
    int port() const { return port_; }

private:
    void accept_loop() {
        while (!stopping_) {
            // One context per connection, so a handler can run it on its own thread and stopping
            // it affects no other connection.
            auto ctx = std::make_shared<asio::io_context>();
            auto socket = std::make_shared<tcp::socket>(*ctx);
            beast::error_code ec;
            acceptor_.accept(*socket, ec);
            // stopping_ is looked at again after accept, because the connection the destructor
            // makes to wake this thread is accepted like a real one and must not get a worker.
            if (ec || stopping_) return;
            // The stand-in answers at once; its writes wait for no ACK.
            socket->set_option(tcp::no_delay(true), ec);
            std::lock_guard g(mu_);
            fds_.push_back(socket->native_handle());
            contexts_.push_back(ctx);
            // The lambda holds ctx as well as the socket, since the stream built from the socket
            // must not outlive its context. The stream is a local and goes before the captures do.
            workers_.emplace_back([this, socket, ctx] {
                SslStream stream(std::move(*socket), tls_);
                try {
                    beast::error_code e;
                    stream.handshake(asio::ssl::stream_base::server, e);
                    // A failed handshake skips serve_. What serve_ throws is swallowed below,
                    // because an exception leaving a thread function would end the whole process.
                    if (!e) serve_(stream, *ctx);
                } catch (...) {
                }
                beast::error_code e;
                stream.next_layer().shutdown(tcp::socket::shutdown_both, e);
            });
        }
    }
    asio::io_context io_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    std::function<void(SslStream&, asio::io_context&)> serve_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::shared_ptr<asio::io_context>> contexts_;
    std::vector<std::thread> workers_;
};

// Returns the whole header value with its scheme, so callers compare it with "Bearer " plus the
// token. A request without the header gives an empty string.
inline std::string bearer_of(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::authorization);
    return it == req.end() ? std::string() : std::string(it->value());
}

}  // namespace cf_detail

// Headless Chromium for the fake, stopped by its PID.
class FakeChromium {
public:
    // Starts the browser and blocks until its DevTools port is known, for at most 30 seconds. A
    // failure does not throw here: port_ stays 0 and ok() returns false.
    explicit FakeChromium(std::string resolver_rules) {
        char tmpl[] = "/tmp/qm-chromium-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::vector<std::string> args = {"chromium",
                                         "--headless=new",
                                         "--remote-debugging-port=0",
                                         "--user-data-dir=" + dir_.string(),
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-gpu",
                                         "--disable-dev-shm-usage",
                                         "--disable-background-networking",
                                         "--host-resolver-rules=" + resolver_rules};
        // Chromium refuses to start as root with its sandbox on, which is the usual case in a
        // container.
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back("about:blank");
        // The child moves into its own process group, so the destructor can kill Chromium's helper
        // processes along with it by signalling the negative PID. If execvp fails, the child exits
        // with 127 and the parent waits out the deadline.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // With debugging port 0 Chromium picks a port itself and writes it to this file in the
            // profile directory, the port on the first line and the browser path on the second.
            // Both lines must be there, so a missing or half-written file is read again 50 ms
            // later.
            std::ifstream f(dir_ / "DevToolsActivePort");
            std::string port, path;
            if (f && std::getline(f, port) && std::getline(f, path) && !port.empty()) {
                port_ = std::stoi(port);
                path_ = path;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~FakeChromium() {
        // Only a real child is signalled. After a failed fork pid_ is -1, and kill(-1, SIGKILL)
        // would go to every process the user may signal.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            // Reaps the child so that no zombie stays behind, and puts its exit before the removal
            // of the profile directory it writes to.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // The error_code overload keeps a file that cannot be removed from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& path() const { return path_; }  // "/devtools/browser/<id>"

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string path_;
};

// One REST request as recorded by answer. query is rebuilt from the parsed parameters, and
// authorization is the full header value, empty if there was none.
struct CloudflareSeen {
    std::string method, path, query, body, authorization;
};
// One scripted answer. The defaults give an immediate 200 with JSON type and an empty body, so a
// test sets just what differs.
struct CloudflareReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
};

// Ties the parts together in the order a client meets them. A session POST to api_ starts Chromium
// and returns a wss address on kRelayHost; the client connects there through connect_map() and
// ca_file(); relay() checks the token and joins the connection to Chromium, whose host rules lead
// site.test and other.test to site_ and other_. A connection that reaches relay() before the first
// session POST is refused, because no Chromium runs yet.
class FakeCloudflare {
public:
    static constexpr const char* kDevtoolsDomain = "devtools.test";
    static constexpr const char* kRelayHost = "relay.devtools.test";

    // The certificate is issued for kRelayHost, the name clients connect to, so their host name
    // check can pass although the listener is on 127.0.0.1. The sites start first, and the relay
    // comes last because it needs ca_.
    explicit FakeCloudflare(std::string token = "cf-token") : token_(std::move(token)), ca_({kRelayHost}) {
        serve_sites();
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        api_->Get(".*", handler);
        api_->Post(".*", handler);
        api_->Delete(".*", handler);
        api_.start();
        relay_ = std::make_unique<cf_detail::TlsListener>(ca_, [this](cf_detail::SslStream& s, cf_detail::asio::io_context& io) { relay(s, io); });
    }
    // The order matters. stopping_ cuts short the keep-alive waits; resetting relay_ joins the
    // connection threads, after which no new freer can be added; then the freers are joined while
    // Chromium still runs to answer them. Chromium goes last, once the servers have been told to
    // stop.
    ~FakeCloudflare() {
        stopping_ = true;
        relay_.reset();
        {
            std::lock_guard g(freers_mu_);
            for (auto& t : freers_)
                if (t.joinable()) t.join();
        }
        api_.stop();
        site_.stop();
        other_.stop();
        std::lock_guard g(mu_);
        chromium_.reset();
    }

    std::string api_base() const { return api_.url(); }
    std::string connect_map() const { return std::string(kRelayHost) + "=127.0.0.1:" + std::to_string(relay_->port()); }
    std::string ca_file() const { return ca_.ca_file(); }
    const std::string& token() const { return token_; }
    // The one account the token reaches.
    const std::string& account() const { return account_; }

    // Scripted answers for a path (e.g. "/client/v4/accounts/<id>/browser-run/markdown"), whatever the
    // method; the last repeats. A scripted token check or account list replaces the built-in one.
    void reply(const std::string& path, std::vector<CloudflareReply> replies) {
        std::lock_guard g(mu_);
        replies_[path] = std::move(replies);
    }
    std::vector<CloudflareSeen> seen() {
        std::lock_guard g(mu_);
        return seen_;
    }
    // The method must match exactly, the path just has to contain path_part. The query is not
    // searched.
    std::size_t count(std::string_view method, std::string_view path_part) {
        std::lock_guard g(mu_);
        std::size_t n = 0;
        for (const auto& s : seen_)
            if (s.method == method && s.path.find(path_part) != std::string::npos) ++n;
        return n;
    }
    // Waits for `n` DELETEs of sessions.
    bool wait_deletes(std::size_t n, std::chrono::milliseconds bound) {
        // n is a total since construction, not a number of further DELETEs: if two have already
        // come, waiting for 2 returns true at once. Returns false when the bound passes first.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [&] { return deletes_ >= n; });
    }
    std::size_t deletes() {
        std::lock_guard g(mu_);
        return deletes_;
    }
    nlohmann::json last_guardrails() {
        std::lock_guard g(mu_);
        return guardrails_;
    }
    std::vector<std::string> relay_authorizations() {
        std::lock_guard g(mu_);
        return relay_auth_;
    }
    // Chromium's own browser endpoint ("ws://127.0.0.1:<port>/devtools/browser/<id>"), once a session exists.
    std::string browser_endpoint() {
        std::lock_guard g(mu_);
        // Also empty when Chromium was started but never reported a port.
        if (!chromium_ || !chromium_->ok()) return {};
        return "ws://127.0.0.1:" + std::to_string(chromium_->port()) + chromium_->path();
    }
    // How long a browser whose connection dropped without a DELETE is kept
    // before its pages are closed (the service's keep_alive).
    std::atomic<int> keep_alive_ms{30000};
    // Pages closed that way.
    int freed_targets() const { return freed_.load(); }
    // Open DevTools relays (a closed connection leaves).
    int open_relays() const { return open_relays_.load(); }
    int site_port() const { return site_.port(); }
    // The targets ("/s?q=…") the search page was asked for.
    std::vector<std::string> searches() {
        std::lock_guard g(mu_);
        return searches_;
    }
    // How long /slow waits before answering.
    std::atomic<int> slow_ms{3000};

private:
    void serve_sites() {
        site_->Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"(<!doctype html><html lang="zh"><head><meta charset="utf-8"><title>检索站</title></head><body>
<form id="search" action="/s" method="get"><input type="search" name="q" aria-label="搜索关键词"><input type="hidden" name="t" value="1"><button type="submit">搜索</button></form>
<a href="/p2">下一页</a>
<a href="/login">登录</a>
<form action="/post" method="post"><input type="text" name="x" aria-label="查询条件"><button type="submit">查询</button></form>
<form action="/ta" method="get"><textarea name="note"></textarea><button type="submit">检索</button></form>
<button type="button">刷新并查询</button>
<a href="/go-away">详情</a>
<a href="/file">附件详情</a>
<a href="http://other.test/">更多结果</a>
<a href="/slow">查看详情</a>
</body></html>)",
                            "text/html; charset=utf-8");
        });
        // Records req.target, which unlike req.path keeps the query as the browser sent it. The
        // form's hidden field is part of it: searching for abc gives "/s?q=abc&t=1".
        site_->Get("/s", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard g(mu_);
                searches_.push_back(req.target);
            }
            res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>结果</title></head><body><p>结果：" +
                                req.get_param_value("q") + "</p><a href=\"/\">上一页</a></body></html>",
                            "text/html; charset=utf-8");
        });
        site_->Get("/p2", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><html><body><a href=\"/\">上一页</a></body></html>", "text/html; charset=utf-8");
        });
        // Leaves site.test for another host by a redirect, so the link itself looks local and the
        // change of host shows only after the click. Port 80 is the port in the URL; Chromium's
        // host rules turn it into other_'s real one.
        site_->Get("/go-away", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://other.test:" + std::to_string(80) + "/");
            (void)this;
        });
        site_->Get("/file", [](const httplib::Request&, httplib::Response& res) {
            // The attachment header makes the browser start a download of these 1024 bytes instead
            // of showing a page.
            res.set_header("Content-Disposition", "attachment; filename=\"a.bin\"");
            res.set_content(std::string(1024, 'x'), "application/octet-stream");
        });
        site_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // slow_ms is read for each request, so a test can change it while the site runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
            res.set_content("<!doctype html><html><body><p>慢</p></body></html>", "text/html; charset=utf-8");
        });
        other_->Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><html><body><a href=\"/x\">下一页</a></body></html>", "text/html; charset=utf-8");
        });
        // Routes are registered before the servers start. rules() reads both ports later, when the
        // first session starts Chromium.
        site_.start();
        other_.start();
    }

    std::string rules() const {
        return "MAP site.test 127.0.0.1:" + std::to_string(site_.port()) + ", MAP other.test 127.0.0.1:" +
               std::to_string(other_.port());
    }

    // Handles all API requests. The request is recorded first, so refused ones show in seen() too.
    // Then come the built-in token check, account list and session calls, each of which steps
    // aside for a scripted path, and last the scripted reply. A path with neither gets the 404 set
    // up here.
    void answer(const httplib::Request& req, httplib::Response& res) {
        CloudflareReply r{404, R"({"success":false})"};
        const std::string auth = req.get_header_value("Authorization");
        {
            std::lock_guard g(mu_);
            std::string query;
            // The parameters are decoded and held in a map sorted by key, so "b=2&a=1" is recorded
            // as "a=1&b=2".
            for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
            seen_.push_back({req.method, req.path, query, req.body, auth});
        }
        // A scripted answer for the path stands in for every built-in one.
        const bool scripted = [&] {
            // Locked in a scope of its own: the branches below take mu_ again, and std::mutex must
            // not be locked twice by one thread.
            std::lock_guard g(mu_);
            auto it = replies_.find(req.path);
            return it != replies_.end() && !it->second.empty();
        }();
        if (!scripted && req.path == "/client/v4/user/tokens/verify") {
            const bool ok = auth == "Bearer " + token_;
            res.status = ok ? 200 : 401;
            res.set_content(ok ? R"({"success":true,"result":{"status":"active"}})" : R"({"success":false})", "application/json");
            return;
        }
        if (!scripted && req.path == "/client/v4/accounts") {
            const bool ok = auth == "Bearer " + token_;
            res.status = ok ? 200 : 401;
            res.set_content(ok ? nlohmann::json{{"success", true}, {"result", nlohmann::json::array({{{"id", account_}}})}}.dump()
                               : std::string(R"({"success":false})"),
                            "application/json");
            return;
        }
        // Found by substring, so any account id in the path is accepted and a DELETE with a
        // session id behind it matches as well.
        const bool session_path = req.path.find("/browser-rendering/devtools/browser") != std::string::npos;
        // Stands before the scripted reply, so even a scripted session answer needs the right
        // token. Other scripted paths answer whatever token came; a test checks that through
        // seen().
        if (session_path && auth != "Bearer " + token_) {
            res.status = 401;
            res.set_content(R"({"success":false,"errors":[{"message":"Authentication error"}]})", "application/json");
            return;
        }
        if (session_path && req.method == "POST" && !scripted) {
            std::lock_guard g(mu_);
            // Chromium starts with the first session and is shared by later ones. mu_ stays held
            // until it is up or its 30 seconds have passed, so calls that need mu_ wait that long.
            if (!chromium_) chromium_ = std::make_unique<FakeChromium>(rules());
            try {
                // A body without guardrails gives null here, since operator[] adds a missing key
                // with a null value. A body that is not JSON throws and ends up as null too, so
                // last_guardrails() reflects the latest session request and not an earlier one.
                guardrails_ = nlohmann::json::parse(req.body)["guardrails"];
            } catch (...) {
                guardrails_ = nullptr;
            }
            // Ids count up from "s1-fake" and appear both in sessionId and at the end of the wss
            // address.
            const std::string sid = "s" + std::to_string(++sessions_) + "-fake";
            res.set_content(nlohmann::json{{"sessionId", sid},
                                           {"webSocketDebuggerUrl", std::string("wss://") + kRelayHost + "/devtools/browser/" + sid}}
                                .dump(),
                            "application/json");
            return;
        }
        if (session_path && req.method == "DELETE" && !scripted) {
            std::lock_guard g(mu_);
            // Counted and announced under mu_, which wait_deletes() uses with cv_. relay() also
            // compares this count to tell a closed session from a dropped connection. Chromium
            // itself keeps running.
            ++deletes_;
            cv_.notify_all();
            res.set_content(R"({"success":true})", "application/json");
            return;
        }
        {
            std::lock_guard g(mu_);
            auto it = replies_.find(req.path);
            if (it != replies_.end() && !it->second.empty()) {
                // Copied before the erase, and the front goes only while another reply is left.
                // With A and B scripted, requests get A, B, B and so on.
                r = it->second.front();
                if (it->second.size() > 1) it->second.erase(it->second.begin());
            }
        }
        // Sleeps after mu_ is released, so other requests are answered during a scripted delay.
        if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
        res.status = r.status;
        for (const auto& [k, v] : r.headers) res.set_header(k, v);
        res.set_content(r.body, r.content_type);
    }

    // One DevTools connection: the token checked, then every frame passed to
    // Chromium's browser endpoint and back.
    void relay(cf_detail::SslStream& stream, cf_detail::asio::io_context& io) {
        namespace beast = cf_detail::beast;
        namespace http = cf_detail::http;
        namespace websocket = cf_detail::websocket;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        beast::error_code ec;
        // The upgrade request is read as plain HTTP first, so the token can be checked and refused
        // with a normal response. accept() below is then given this parsed request instead of
        // reading one.
        http::read(stream, buffer, req, ec);
        if (ec) return;
        const std::string auth = cf_detail::bearer_of(req);
        int port = 0;
        std::string path;
        {
            std::lock_guard g(mu_);
            // Recorded before the check, so relay_authorizations() lists refused connections as
            // well.
            relay_auth_.push_back(auth);
            if (chromium_ && chromium_->ok()) {
                port = chromium_->port();
                path = chromium_->path();
            }
        }
        // Port 0 means no Chromium is running; that gets the same 401 as a wrong token.
        if (auth != "Bearer " + token_ || port == 0) {
            http::response<http::string_body> res{http::status::unauthorized, req.version()};
            res.body() = "unauthorized";
            res.prepare_payload();
            http::write(stream, res, ec);
            return;
        }
        // Layers over the caller's stream by reference. TlsListener owns the stream and shuts it
        // down after relay() returns.
        websocket::stream<cf_detail::SslStream&> client(stream);
        // 64 << 20 is 67108864 bytes, 64 MiB. Beast's default limit of 16 MiB would break the
        // connection on a larger DevTools message, such as a big screenshot.
        client.read_message_max(64u << 20);
        client.accept(req, ec);
        if (ec) return;
        // Uses the same context as the client's socket, so the one io.run() below drives both
        // directions and the handlers need no lock between them.
        websocket::stream<cf_detail::tcp::socket> browser(io);
        browser.read_message_max(64u << 20);
        browser.next_layer().connect(
            cf_detail::tcp::endpoint(cf_detail::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        if (!ec) browser.next_layer().set_option(cf_detail::tcp::no_delay(true), ec);
        // The path from DevToolsActivePort is needed here, since Chromium accepts a browser-level
        // connection only at that address. An error in any of these steps skips the rest and drops
        // the client.
        if (!ec) browser.handshake("127.0.0.1:" + std::to_string(port), path, ec);
        if (ec) return;
        ++open_relays_;
        // Both directions on this connection's one I/O thread: each stream
        // has at most one read (its own direction) and one write (the other).
        auto stop = [&] {
            // Closing both sockets makes the other direction's pending operation fail too, so
            // io.run() runs out of work and returns. That failure calls stop again, which then has
            // nothing left to close.
            beast::error_code e;
            cf_detail::beast::get_lowest_layer(stream).close(e);
            browser.next_layer().close(e);
        };
        beast::flat_buffer up, down;
        // Pages opened over this connection, kept for closing them if it drops.
        std::vector<std::string> created;
        // Held as std::function so that the handlers can start the next round by name. The
        // handlers refer to these locals, which outlive them because relay() waits in io.run().
        std::function<void()> pump_up, pump_down;
        pump_up = [&] {
            client.async_read(up, [&](beast::error_code e, std::size_t) {
                if (e) return stop();
                // Carries the frame type over, so a binary message is not passed on as text.
                browser.text(client.got_text());
                browser.async_write(up.data(), [&](beast::error_code e2, std::size_t) {
                    if (e2) return stop();
                    // The sent message must leave the buffer before the next read, which appends
                    // to what is there. Reading again only after the write has finished keeps one
                    // message in flight per direction.
                    up.consume(up.size());
                    pump_up();
                });
            });
        };
        pump_down = [&] {
            browser.async_read(down, [&](beast::error_code e, std::size_t n) {
                if (e) return stop();
                // A reply to Target.createTarget is short, so large messages are passed on without
                // being copied or parsed. The two string searches are a cheap filter before the
                // parse: {"id":3,"result":{"targetId":"T1"}} adds T1, while an event that has
                // targetId under params and no result is skipped.
                if (n < 2048) {
                    const std::string text = beast::buffers_to_string(down.data());
                    if (text.find("\"targetId\"") != std::string::npos && text.find("\"result\"") != std::string::npos) {
                        try {
                            auto m = nlohmann::json::parse(text);
                            if (m["result"].contains("targetId")) created.push_back(m["result"]["targetId"]);
                        } catch (...) {
                        }
                    }
                }
                client.text(browser.got_text());
                client.async_write(down.data(), [&](beast::error_code e2, std::size_t) {
                    if (e2) return stop();
                    down.consume(down.size());
                    pump_down();
                });
            });
        };
        // Taken before the pumps start, so that a higher count after io.run() shows that a DELETE
        // came while this connection was open.
        const std::size_t deletes_before = [&] {
            std::lock_guard g(mu_);
            return deletes_;
        }();
        pump_up();
        pump_down();
        // Blocks for the life of the connection, until a pump calls stop or the listener's
        // destructor stops the context.
        io.run();
        // A connection that dropped without its session closed: the pages it
        // opened are closed once the keep-alive has passed.
        bool closed_by_client = false;
        {
            std::lock_guard g(mu_);
            closed_by_client = deletes_ > deletes_before;
        }
        if (!closed_by_client && !created.empty()) {
            std::lock_guard freers(freers_mu_);
            // created and port are copied, because the thread outlives relay() and its locals.
            freers_.emplace_back([this, created, port] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(keep_alive_ms.load());
                // Waits in 20 ms steps so that the destructor does not have to sit out the whole
                // keep-alive, 30 seconds by default.
                while (std::chrono::steady_clock::now() < until && !stopping_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (stopping_) return;
                try {
                    // Connects to Chromium directly with a context of its own, as the relay's
                    // streams are gone by now. The calls are blocking, so the context is never
                    // run.
                    cf_detail::asio::io_context io2;
                    cf_detail::websocket::stream<cf_detail::tcp::socket> ws(io2);
                    ws.next_layer().connect(cf_detail::tcp::endpoint(cf_detail::asio::ip::make_address("127.0.0.1"),
                                                                     static_cast<unsigned short>(port)));
                    std::string path;
                    {
                        // chromium_ is guarded by mu_, and the lock covers just the copy of the
                        // path, not the network calls.
                        std::lock_guard g(mu_);
                        if (chromium_) path = chromium_->path();
                    }
                    ws.handshake("127.0.0.1:" + std::to_string(port), path);
                    int id = 1;
                    for (const auto& t : created) {
                        ws.write(cf_detail::asio::buffer(
                            nlohmann::json{{"id", id++}, {"method", "Target.closeTarget"}, {"params", {{"targetId", t}}}}.dump()));
                        // Skips events, which have no id, until the reply comes. With one command
                        // outstanding at a time, the first message with an id belongs to it. An
                        // error reply ends the wait but does not count in freed_targets().
                        for (;;) {
                            cf_detail::beast::flat_buffer b;
                            ws.read(b);
                            auto m = nlohmann::json::parse(cf_detail::beast::buffers_to_string(b.data()));
                            if (m.contains("id")) {
                                if (m.contains("result")) ++freed_;
                                break;
                            }
                        }
                    }
                } catch (...) {
                }
            });
        }
        // Lowered after the freer is registered, so once open_relays() has dropped, the keep-alive
        // thread for that connection already exists.
        --open_relays_;
    }

    std::string token_;
    std::string account_ = "0123456789abcdef0123456789abcdef";
    TestCertificateAuthority ca_;
    LoopbackHttpServer<> api_, site_, other_;
    std::unique_ptr<cf_detail::TlsListener> relay_;
    // Guards chromium_, the scripted replies, the recorded lists, guardrails_ and the two plain
    // counters, which API, site, relay and test threads share. The atomics below are read without
    // it.
    std::mutex mu_;
    std::condition_variable cv_;
    std::unique_ptr<FakeChromium> chromium_;
    std::map<std::string, std::vector<CloudflareReply>> replies_;
    std::vector<CloudflareSeen> seen_;
    std::vector<std::string> relay_auth_;
    std::vector<std::string> searches_;
    nlohmann::json guardrails_;
    std::size_t deletes_ = 0;
    int sessions_ = 0;
    std::atomic<int> open_relays_{0};
    std::atomic<int> freed_{0};
    std::atomic<bool> stopping_{false};
    // Separate from mu_ because the destructor joins the freers while holding it, and a freer
    // takes mu_ to read Chromium's path. With one mutex for both, that join could deadlock.
    std::mutex freers_mu_;
    std::vector<std::thread> freers_;
};

// A DevTools peer that answers by a script: an upgrade refused with a
// status, a peer that never answers, or frames sent for each text received.
class ScriptedWssPeer {
public:
    // One step of a script. payload is sent for text, binary and ping and ignored for close, which
    // ends the conversation, so frames after it are not sent.
    struct Frame {
        enum Kind { text, binary, ping, close } kind = text;
        std::string payload;
    };
    // What a connection goes through: never_answer is looked at first and wins over
    // upgrade_status; any status but 101 refuses the upgrade; after an accepted one the greeting
    // goes out before anything is read. on_text may be left empty, and messages are then recorded
    // without a reply.
    struct Script {
        int upgrade_status = 101;
        bool never_answer = false;
        std::vector<Frame> greeting;
        std::function<std::vector<Frame>(const std::string&)> on_text;
    };

    explicit ScriptedWssPeer(Script script)
        : script_(std::move(script)), ca_({FakeCloudflare::kRelayHost}),
          listener_(std::make_unique<cf_detail::TlsListener>(ca_, [this](cf_detail::SslStream& s, cf_detail::asio::io_context&) { serve(s); })) {}
    ~ScriptedWssPeer() {
        // Set before the listener is reset, because the reset joins the serve threads and a
        // never_answer one leaves its loop on stop_ alone. The explicit reset is needed as well:
        // mu_ and the records are declared after listener_ and would otherwise be destroyed before
        // those threads end.
        stop_ = true;
        listener_.reset();
    }
    std::string connect_map() const {
        return std::string(FakeCloudflare::kRelayHost) + "=127.0.0.1:" + std::to_string(listener_->port());
    }
    std::string url() const { return std::string("wss://") + FakeCloudflare::kRelayHost + "/devtools/browser/x"; }
    std::string ca_file() const { return ca_.ca_file(); }
    std::vector<std::string> received() {
        std::lock_guard g(mu_);
        return received_;
    }
    // The header of the latest connection that sent a request; each new one overwrites it.
    std::string authorization() {
        std::lock_guard g(mu_);
        return authorization_;
    }

private:
    void serve(cf_detail::SslStream& stream) {
        namespace beast = cf_detail::beast;
        namespace http = cf_detail::http;
        namespace websocket = cf_detail::websocket;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(stream, buffer, req, ec);
        if (ec) return;
        {
            std::lock_guard g(mu_);
            // Stored before the script decides, so the header can be checked for refused and
            // unanswered connections too.
            authorization_ = cf_detail::bearer_of(req);
        }
        if (script_.never_answer) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // TLS is up and the request has been read, but no response is ever written, so the
            // client's own timeout has to end the wait.
            return;
        }
        if (script_.upgrade_status != 101) {
            http::response<http::string_body> res{static_cast<http::status>(script_.upgrade_status), req.version()};
            res.body() = "no";
            res.prepare_payload();
            http::write(stream, res, ec);
            return;
        }
        websocket::stream<cf_detail::SslStream&> ws(stream);
        ws.accept(req, ec);
        if (ec) return;
        // Sends frames in order and returns false once the conversation is over, after a close
        // frame or a failed write, so that serve() ends. A ping's result is not looked at; a
        // broken connection shows at the next write or read.
        auto send = [&](const std::vector<Frame>& frames) {
            for (const auto& f : frames) {
                beast::error_code e;
                if (f.kind == Frame::close) {
                    ws.close(websocket::close_code::normal, e);
                    return false;
                }
                if (f.kind == Frame::ping) {
                    ws.ping(websocket::ping_data(f.payload.c_str()), e);
                    continue;
                }
                ws.text(f.kind == Frame::text);
                ws.write(cf_detail::asio::buffer(f.payload), e);
                if (e) return false;
            }
            return true;
        };
        if (!send(script_.greeting)) return;
        beast::flat_buffer b;
        while (!stop_) {
            beast::error_code e;
            ws.read(b, e);
            if (e) return;
            // Binary messages take the same way, as the frame type is not examined.
            const std::string text = beast::buffers_to_string(b.data());
            b.consume(b.size());
            {
                // Recorded before on_text runs, so a test that has seen the reply also finds the
                // message in received(). The lock is released first, which lets on_text call
                // received() itself. on_text runs on the connection's thread.
                std::lock_guard g(mu_);
                received_.push_back(text);
            }
            if (script_.on_text && !send(script_.on_text(text))) return;
        }
    }

    Script script_;
    TestCertificateAuthority ca_;
    std::unique_ptr<cf_detail::TlsListener> listener_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> received_;
    std::string authorization_;
};

}  // namespace qm::testing

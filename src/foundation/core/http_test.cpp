#include "foundation/core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "closed_port_test_support.h"
#include "fs_test_support.h"
#include "loopback_http_server.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using qm::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// A latch that the fake servers' handlers wait on; opened at tear-down at
// the latest, so no handler outlives its test.
class Gate {
 public:
    void open() {
        std::lock_guard<std::mutex> g(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return open_; });
    }

 private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

using FakeServer = qm::testing::LoopbackHttpServer<>;

// Answers one connection with fixed bytes and closes it: for replies that no
// well-behaved server library would send.
class RawServer {
 public:
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) == 1) (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~RawServer() {
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

 private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Serves one connection at a time: it answers the first request of a
// connection (keeping the connection open) and reads the second one whole,
// then closes without answering, as a server does that drops an idle
// connection just as a request arrives. Requests on later connections are
// answered. It records the method of every request it read.
class DroppingServer {
 public:
    DroppingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DroppingServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }

 private:
    // One whole request from `c` into its method; false when the peer closed.
    bool read_request(int c, std::string& pending, std::string& method) {
        char buf[4096];
        std::size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (!readable(c)) return false;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        std::string head = pending.substr(0, head_end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (const auto at = head.find("content-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 15));
        while (pending.size() < head_end + 4 + length) {
            if (!readable(c)) return false;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        method = pending.substr(0, pending.find(' '));
        pending.erase(0, head_end + 4 + length);
        return true;
    }
    bool readable(int c) {
        pollfd p{c, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) == 1) return true;
        }
        return false;
    }
    void serve() {
        int connection = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connection;
            std::string pending, method;
            for (int n = 1; read_request(c, pending, method); ++n) {
                {
                    std::lock_guard<std::mutex> g(mu_);
                    seen_.push_back(method);
                }
                if (connection == 1 && n == 2) break;  // dropped unanswered
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

HttpClient client_of(HttpClientBuilder b) {
    auto c = b.build();
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// Sets environment variables for one test and restores them after.
// ------------------------------------------------------------------ local hosts

TEST(HttpLocalNetwork, HostTable) {
    for (const char* host : {"LOCALHOST", "localhost", "127.8.9.1", "10.255.0.1", "172.31.255.255",
                             "172.16.0.1", "192.168.1.20", "100.127.0.1", "100.64.0.1", "[::1]", "::1",
                             "fd12::1", "fc00::1"}) {
        EXPECT_TRUE(is_local_network_host(host)) << host;
    }
    for (const char* host : {"172.32.0.1", "172.15.255.255", "192.169.0.1", "100.128.0.1", "100.63.255.255",
                             "203.0.113.5", "0.0.0.0", "169.254.1.1", "fe80::1", "[fe80::1]", "::",
                             "printer.local", "box.lan", "localhost.", "my-localhost", ""}) {
        EXPECT_FALSE(is_local_network_host(host)) << host;
    }
}

TEST(HttpLocalNetwork, UrlHost) {
    EXPECT_TRUE(url_host_is_local_network("  http://192.168.0.10:8080/v1 \n"));
    EXPECT_TRUE(url_host_is_local_network("http://[::1]:11434/api"));
    EXPECT_TRUE(url_host_is_local_network("HTTP://LocalHost/"));
    // The URL parser normalises hosts before the rule sees them.
    EXPECT_TRUE(url_host_is_local_network("http://127.1/"));
    EXPECT_TRUE(url_host_is_local_network("http://0x7f.0.0.1/"));
    EXPECT_FALSE(url_host_is_local_network("not a url"));
    EXPECT_FALSE(url_host_is_local_network("192.168.0.10:8080"));
    EXPECT_FALSE(url_host_is_local_network("https://api.example.com/v1"));
    EXPECT_FALSE(url_host_is_local_network("mailto:someone@192.168.0.1"));
}

TEST(HttpUrlShape, WhatAddressChecksSee) {
    struct Case {
        std::string url;
        std::optional<UrlShape> shape;
    };
    const Case cases[] = {
        {" HTTPS://u:p@Api.Example.com:8443/v1 ", UrlShape{"https", "api.example.com", true, false, false, 8443, "/v1"}},
        {"http://:secret@h/", UrlShape{"http", "h", true, false, false, 80, "/"}},
        {"http://0xC0.0xA8.1.20:8893/", UrlShape{"http", "192.168.1.20", false, false, false, 8893, "/"}},
        {"http://[0:0::1]/?", UrlShape{"http", "[::1]", false, true, false, 80, "/"}},
        {"https://h/v1#", UrlShape{"https", "h", false, false, true, 443, "/v1"}},
        {"https://h:443", UrlShape{"https", "h", false, false, false, 443, "/"}},
        {"http://h:443/a?b/../c", UrlShape{"http", "h", false, true, false, 443, "/a"}},
        {"foo://h:7/x/../y", UrlShape{"foo", "h", false, false, false, 7, "/y"}},
        {"foo://h", UrlShape{"foo", "h", false, false, false, std::nullopt, ""}},
        {"mailto:someone@example.com", UrlShape{"mailto", "", false, false, false, std::nullopt, "someone@example.com"}},
        {"not a url", std::nullopt},
        {"http://[zz]:1", std::nullopt},
        {"http://h:99999/", std::nullopt},
        {"http:///", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_url_shape(c.url);
        ASSERT_EQ(got.has_value(), c.shape.has_value()) << c.url;
        if (!got) continue;
        EXPECT_EQ(got->scheme, c.shape->scheme) << c.url;
        EXPECT_EQ(got->host, c.shape->host) << c.url;
        EXPECT_EQ(got->has_userinfo, c.shape->has_userinfo) << c.url;
        EXPECT_EQ(got->has_query, c.shape->has_query) << c.url;
        EXPECT_EQ(got->has_fragment, c.shape->has_fragment) << c.url;
        EXPECT_EQ(got->port, c.shape->port) << c.url;
        EXPECT_EQ(got->path, c.shape->path) << c.url;
    }
}

// A check on the path must see the directory the server will serve, however
// the address spells its dot segments, slashes and line breaks.
TEST(HttpUrlShape, PathHasItsDotSegmentsResolved) {
    const struct {
        const char* url;
        const char* path;
    } cases[] = {
        {"https://h", "/"},
        {"https://h/a/b/../c", "/a/c"},
        {"https://h/a/./b/.", "/a/b/"},
        {"https://h/a/b/..", "/a/"},
        {"https://h/../../a", "/a"},
        {"https://h/..", "/"},
        {"https://h/a/%2E%2e/b", "/b"},
        {"https://h/a/.%2E/b", "/b"},
        {"https://h/a/%2e./b/%2e", "/b/"},
        {"https://h/a/%2e%2e%2fb", "/a/%2e%2e%2fb"},
        {"https://h/a/...b/..c", "/a/...b/..c"},
        {"https://h\\a\\..\\b", "/b"},
        {"https://h/a/.\t./b", "/b"},
        {"https://h/a/%2e\n%2e/b", "/b"},
        {"https://h/a//b/../c", "/a//c"},
        {"foo://h/a\\..\\b", "/a\\..\\b"},
    };
    for (const auto& c : cases) {
        const auto got = parse_url_shape(c.url);
        ASSERT_TRUE(got.has_value()) << c.url;
        EXPECT_EQ(got->path, c.path) << c.url;
    }
}

// ------------------------------------------------------------------ proxy rules

TEST(HttpUrlShape, ReferencesResolveAgainstTheirBase) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"../s?sn=1", "http://a.example.com/s?sn=1"},
        {"/x#f", "http://a.example.com/x#f"},
        {"//b.example.com/y", "http://b.example.com/y"},
        {"https://c.example.com", "https://c.example.com/"},
        {"next", "http://a.example.com/hop/next"},
    };
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(resolve_url_reference("http://a.example.com/hop/4", reference), expected) << reference;
    }
    EXPECT_EQ(resolve_url_reference("not a url", "/x"), std::nullopt);
}

TEST(HttpProxySetting, ValidationTexts) {
    const std::string invalid = "网络代理地址不是有效 URL;请照代理软件显示的端口填,例如 http://127.0.0.1:7890";
    const std::string scheme = "网络代理地址只支持 http:// 或 https:// 开头";
    const std::string credentials = "网络代理地址不得包含用户名或密码";
    const std::string query = "网络代理地址不得包含 query 或 fragment";
    struct Case {
        std::optional<std::string_view> text;
        std::string expected;  // empty: valid
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"   \t ", ""},
        {"http://127.0.0.1:7890", ""},
        {"  https://proxy.example.com:8443/  ", ""},
        {"http://[::1]:7890", ""},
        {"HTTP://127.0.0.1:7890", ""},
        {"socks5://127.0.0.1:1080", scheme},
        {"localhost:7890", scheme},  // parses with "localhost" as the scheme
        {"ftp://127.0.0.1:21", scheme},
        {"127.0.0.1:7890", invalid},
        {"代理", invalid},
        {"http://", invalid},
        {"http://:7890", invalid},
        {"http://127.0.0.1:99999", invalid},
        {"http://127.0.0.1:78x0", invalid},
        {"http://user:secret@127.0.0.1:7890", credentials},
        {"http://user@127.0.0.1:7890", credentials},
        {"http://:secret@127.0.0.1:7890", credentials},
        {"http://127.0.0.1:7890/?a=1", query},
        {"http://127.0.0.1:7890?", query},
        {"http://127.0.0.1:7890/#top", query},
    };
    for (const auto& c : cases) {
        auto r = validate_network_proxy_url(c.text);
        const std::string shown(c.text.value_or("<absent>"));
        if (c.expected.empty()) {
            EXPECT_TRUE(r.has_value()) << shown << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r.has_value()) << shown;
            EXPECT_EQ(r.error().text(), c.expected) << shown;
        }
    }
}

TEST(HttpProxySetting, BuildersChooseTheProxy) {
    // Unusable settings leave the client's own proxy discovery in place.
    for (std::optional<std::string_view> bad :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"  "},
          std::optional<std::string_view>{"socks5://127.0.0.1:1080"},
          std::optional<std::string_view>{"http://user@127.0.0.1:7890"},
          std::optional<std::string_view>{"http://127.0.0.1:7890/?x=1"}}) {
        const auto b = http_client_builder_with_proxy(bad);
        EXPECT_EQ(b.options().proxy_mode, ProxyMode::System) << bad.value_or("<absent>");
        EXPECT_EQ(b.options().connect_timeout, 5000ms);
        EXPECT_FALSE(network_proxy_is_usable(bad));
    }
    const auto b = http_client_builder_with_proxy("  http://127.0.0.1:7890 \n");
    EXPECT_EQ(b.options().proxy_mode, ProxyMode::Explicit);
    EXPECT_EQ(b.options().proxy_url, "http://127.0.0.1:7890");
    EXPECT_TRUE(network_proxy_is_usable(" http://127.0.0.1:7890 "));

    EXPECT_EQ(http_client_builder_for_url("http://192.168.1.5:8000/v1").options().proxy_mode, ProxyMode::Off);
    EXPECT_EQ(http_client_builder_for_url("https://api.example.com").options().proxy_mode, ProxyMode::System);
    EXPECT_EQ(http_client_builder_for_url("garbage").options().proxy_mode, ProxyMode::System);
    EXPECT_FALSE(http_client_builder_for_url("http://10.0.0.2/").options().connect_timeout.has_value());
}

// ------------------------------------------------------------------ diagnostics

ErrorChainLink text_link(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }
ErrorChainLink io_link(IoError io) {
    auto text = io.text();
    return {std::move(text), std::move(io), std::nullopt};
}
ErrorChainLink http_link(std::string text, HttpErrorFlags f) { return {std::move(text), std::nullopt, f}; }

TEST(HttpDiagnostics, ClassificationRules) {
    const HttpErrorFlags none;
    HttpErrorFlags connect;
    connect.connect = true;
    HttpErrorFlags request;
    request.request = true;
    HttpErrorFlags body;
    body.body = true;
    struct Case {
        const char* name;
        ErrorChain chain;
        std::string_view kind;
    };
    const Case cases[] = {
        {"timed-out io alone", {text_link("wrapper"), io_link(IoError::custom(IoErrorKind::TimedOut, "x"))}, "timeout"},
        {"refused by text alone", {text_link("wrapper"), text_link("Connection refused")}, "other"},
        {"refused by io kind", {text_link("w"), io_link(IoError::from_errno(ECONNREFUSED))}, "connect"},
        {"refused by flag", {http_link("w", connect), text_link("Connection refused")}, "connect"},
        {"proxy only in the url", {http_link("error sending request for url (http://h/proxy/tls)", request)}, "request"},
        {"timed out text", {text_link("w"), text_link("Operation Timed Out")}, "timeout"},
        {"dns before tls", {text_link("w"), text_link("dns error"), text_link("tls")}, "dns"},
        {"lookup", {text_link("w"), text_link("failed to lookup address information: x")}, "dns"},
        {"certificate", {http_link("w", connect), text_link("invalid peer certificate")}, "tls"},
        {"tunnel before connect", {http_link("w", connect), text_link("unsuccessful tunnel")}, "proxy"},
        {"reset text", {text_link("w"), text_link("Connection reset by peer")}, "connection_reset"},
        {"eof io", {http_link("w", body), io_link(IoError::custom(IoErrorKind::UnexpectedEof, "eof"))},
         "connection_reset"},
        {"body flag", {http_link("w", body)}, "body"},
        {"no flags", {text_link("w")}, "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_error_kind(c.chain), c.kind) << c.name;

    // The flags of the first client error in the chain are the ones read.
    ErrorChain wrapped{text_link("读取失败"), http_link("w", body), http_link("w", request)};
    EXPECT_EQ(http_error_kind(wrapped), "body");
    EXPECT_EQ(classify_network_error_text(wrapped, none), "other");
}

TEST(HttpDiagnostics, DescribeLine) {
    ErrorChain lone{text_link("boom")};
    EXPECT_EQ(describe_http_error(lone), "kind=other io=none os=none chain=1");
    EXPECT_EQ(describe_http_error(lone, 1500ms), "kind=other io=none os=none chain=1 elapsed_ms=1500");
    EXPECT_EQ(describe_http_error(lone, 1999999us), "kind=other io=none os=none chain=1 elapsed_ms=1999");

    ErrorChain eof{text_link("w"), io_link(IoError::custom(IoErrorKind::UnexpectedEof, "eof"))};
    EXPECT_EQ(describe_http_error(eof), "kind=connection_reset io=UnexpectedEof os=none chain=2");
}

TEST(HttpDiagnostics, StatusErrors) {
    HttpResponse r;
    r.url = "http://user:pw@127.0.0.1:9/a?b=1";
    r.status = 404;
    auto e = error_for_status(r);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), "HTTP status client error (404 Not Found) for url (http://127.0.0.1:9/a?b=1)");
    EXPECT_EQ(http_error_kind(e.error()), "status");
    r.status = 503;
    EXPECT_EQ(error_for_status(r).error().message(),
              "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:9/a?b=1)");
    r.status = 302;
    EXPECT_TRUE(error_for_status(r).has_value());
}

// ------------------------------------------------------------------ requests

class HttpClientTest : public ::testing::Test {
 protected:
    ~HttpClientTest() override {
        gate_.open();
        a_.stop();
        b_.stop();
    }
    Gate gate_;
    FakeServer a_;
    FakeServer b_;
};

TEST_F(HttpClientTest, SendsRequestAndReadsResponse) {
    std::string seen_body, seen_type, seen_agent, seen_custom, seen_default;
    a_->Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        seen_type = req.get_header_value("Content-Type");
        seen_agent = req.get_header_value("User-Agent");
        seen_custom = req.get_header_value("X-Custom");
        seen_default = req.get_header_value("X-Default");
        res.status = 201;
        res.set_header("Set-Cookie", "a=1");
        res.set_header("Set-Cookie", "b=2");
        res.set_header("X-Reply", "  spaced  ");
        res.set_content(std::string("hello\0world", 11), "application/octet-stream");
    });
    a_.start();
    auto client = client_of(http_client_builder_for_url(a_.url("/"))
                                .user_agent("QuillMark/0.5.43 test")
                                .default_header("X-Default", "d")
                                .default_header("X-Custom", "overridden"));
    auto req = HttpRequest::make("POST", a_.url("/echo"), "{\"k\":1}").header("X-Custom", "c");
    auto r = client.send(req, CancelToken::never());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, std::string("hello\0world", 11));
    EXPECT_EQ(r->url, a_.url("/echo"));
    EXPECT_EQ(r->header("x-reply"), "spaced");
    EXPECT_EQ(r->header("content-type"), "application/octet-stream");
    auto [lo, hi] = r->headers.equal_range("set-cookie");
    std::vector<std::string> cookies;
    for (auto it = lo; it != hi; ++it) cookies.push_back(it->second);
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(seen_body, "{\"k\":1}");
    EXPECT_EQ(seen_type, "");  // a raw body is not labelled as a form
    EXPECT_EQ(seen_agent, "QuillMark/0.5.43 test");
    EXPECT_EQ(seen_custom, "c");
    EXPECT_EQ(seen_default, "d");
}

// A streamed body goes out with its declared length, whatever the method;
// a source that fails or ends early fails the request instead of sending a
// short body; a redirect of a streamed request is returned, not followed.
TEST_F(HttpClientTest, StreamedBodiesCarryTheirLength) {
    std::vector<std::pair<std::string, std::string>> seen;  // method, body
    std::string length, chunked, type;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        seen.emplace_back(req.method, req.body);
        length = req.get_header_value("Content-Length");
        chunked = req.get_header_value("Transfer-Encoding");
        type = req.get_header_value("Content-Type");
        res.set_content("ok", "text/plain");
    };
    a_->Post("/up", record);
    a_->Put("/up", record);
    a_->Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/up", 307); });
    a_.start();
    auto source_of = [](std::string data, std::uint64_t declared, bool fail_midway = false) {
        auto s = std::make_shared<HttpBodySource>();
        s->length = declared;
        auto pos = std::make_shared<std::size_t>(0);
        s->read = [data, pos, fail_midway](char* buf, std::size_t n) -> std::optional<std::size_t> {
            if (fail_midway && *pos > 0) return std::nullopt;
            const std::size_t k = std::min({n, data.size() - *pos, std::size_t(3)});
            std::memcpy(buf, data.data() + *pos, k);
            *pos += k;
            return k;
        };
        return s;
    };
    auto client = client_of(HttpClientBuilder{});
    for (const char* method : {"POST", "PUT"}) {
        auto req = HttpRequest::make(method, a_.url("/up"));
        req.body_source = source_of("streamed body", 13);
        auto r = client.send(req, CancelToken::never());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{method, "streamed body"}));
        EXPECT_EQ(length, "13");
        EXPECT_EQ(chunked, "");
        EXPECT_EQ(type, "");
    }
    const std::size_t before = seen.size();
    for (auto bad : {source_of("short", 13), source_of("streamed body", 13, true)}) {
        auto req = HttpRequest::make("POST", a_.url("/up"));
        req.body_source = bad;
        auto r = client.send(req, CancelToken::never());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HttpErrorKind::Request);
        EXPECT_NE(r.error().text().find("failed to read the request body"), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(seen.size(), before);
    auto moved = HttpRequest::make("POST", a_.url("/moved"));
    moved.body_source = source_of("x", 1);
    auto r = client.send(moved, CancelToken::never());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 307);
}

TEST_F(HttpClientTest, PinnedNamesReachTheirAddress) {
    a_->Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("Host"), "text/plain");
    });
    a_.start();
    auto client = client_of(HttpClientBuilder{}.no_proxy().resolve("files.example.test", a_.port(), "127.0.0.1"));
    auto r = client.send(HttpRequest::get("http://files.example.test:" + std::to_string(a_.port()) + "/hello"),
                         CancelToken::never());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, "files.example.test:" + std::to_string(a_.port()));
}

// A request is never sent over a connection an earlier one used, also when
// the requests follow one another on one thread, one failed on the way, or
// one is sent from inside another's body callback.
TEST_F(HttpClientTest, EveryRequestOnOneThreadHasItsOwnConnection) {
    std::mutex mu;
    std::vector<int> ports;
    a_->Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(mu);
        ports.push_back(req.remote_port);
        res.set_content(std::to_string(ports.size()), "text/plain");
    });
    a_.start();
    auto client = client_of(http_client_builder_for_url(a_.url("/")));
    for (int i = 0; i < 2; ++i) {
        auto r = client.send(HttpRequest::get(a_.url("/n")), CancelToken::never());
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    {
        RawServer closing("");
        auto r = client.send(HttpRequest::get("http://127.0.0.1:" + std::to_string(closing.port()) + "/"),
                             CancelToken::never());
        ASSERT_FALSE(r.has_value());
    }
    std::optional<std::expected<HttpResponse, HttpError>> inner;
    auto outer = HttpRequest::get(a_.url("/n"));
    outer.on_body_chunk = [&](std::string_view, const HttpHeaders&) {
        if (!inner) inner = client.send(HttpRequest::get(a_.url("/n")), CancelToken::never());
    };
    auto r = client.send(outer, CancelToken::never());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(inner && inner->has_value());
    EXPECT_EQ(r->body, "3");
    EXPECT_EQ((*inner)->body, "4");
    auto last = client.send(HttpRequest::get(a_.url("/n")), CancelToken::never());
    ASSERT_TRUE(last.has_value()) << last.error().text();
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size());
}

TEST_F(HttpClientTest, AKeptConnectionCarriesTheNextRequestsToItsServer) {
    std::mutex mu;
    std::vector<int> ports_a, ports_b;
    const auto record = [&](std::vector<int>& ports) {
        return [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu);
            ports.push_back(req.remote_port);
            res.set_content(req.body, "text/plain");
        };
    };
    a_->Post("/n", record(ports_a));
    b_->Post("/n", record(ports_b));
    a_.start();
    b_.start();
    auto client = client_of(http_client_builder_for_url(a_.url("/")));
    HttpKeptConnection kept;
    for (const std::string body : {"1", "2", "3"}) {
        auto r = client.send(HttpRequest::make("POST", a_.url("/n"), body), CancelToken::never(), kept);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->body, body);
    }
    EXPECT_EQ(kept.reused(), 2u);
    // Another server gets a connection of its own, which is then kept.
    auto other = client.send(HttpRequest::make("POST", b_.url("/n"), "b"), CancelToken::never(), kept);
    ASSERT_TRUE(other.has_value()) << other.error().text();
    EXPECT_EQ(kept.reused(), 2u);
    // Without the kept connection, a request still has a connection of its own.
    auto alone = client.send(HttpRequest::make("POST", a_.url("/n"), "4"), CancelToken::never());
    ASSERT_TRUE(alone.has_value()) << alone.error().text();
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(ports_a.size(), 4u);
    EXPECT_EQ(std::set<int>(ports_a.begin(), ports_a.begin() + 3).size(), 1u) << "the first three on one connection";
    EXPECT_NE(ports_a[3], ports_a[0]);
    EXPECT_EQ(ports_b.size(), 1u);
}

TEST(HttpKeptConnection, ARequestTheServerMayHaveIsNeverSentTwice) {
    struct Case {
        std::string method;
        bool answered;                   // the second request gets its answer
        std::vector<std::string> seen;   // what the server read, in order
    };
    const std::vector<Case> cases = {
        // The server read the POST before it dropped the connection: not sent again.
        {"POST", false, {"POST", "POST"}},
        // A GET may go again, once, on a fresh connection.
        {"GET", true, {"GET", "GET", "GET"}},
    };
    for (const Case& c : cases) {
        DroppingServer server;
        auto client = client_of(http_client_builder_for_url(server.url()));
        HttpKeptConnection kept;
        auto first = client.send(HttpRequest::make(c.method, server.url(), c.method == "POST" ? "a" : ""),
                                 CancelToken::never(), kept);
        ASSERT_TRUE(first.has_value()) << c.method << ": " << first.error().text();
        auto second = client.send(HttpRequest::make(c.method, server.url(), c.method == "POST" ? "b" : ""),
                                  CancelToken::never(), kept);
        EXPECT_EQ(second.has_value(), c.answered) << c.method;
        if (!second) {
            EXPECT_EQ(second.error().kind, HttpErrorKind::Request) << second.error().text();
        }
        EXPECT_EQ(server.seen(), c.seen) << c.method;
    }
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentAreBuilderErrors) {
    auto client = client_of(HttpClientBuilder{});
    struct Case {
        HttpRequest req;
        std::string text;
    };
    const Case cases[] = {
        {HttpRequest::get("not a url"), "builder error: relative URL without a base"},
        {HttpRequest::get("ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x): URL scheme is not allowed"},
        {HttpRequest::get("http://127.0.0.1:1/").header("Bad Name", "v"), "builder error: invalid HTTP header name"},
        {HttpRequest::get("http://127.0.0.1:1/").header("X", "a\r\nInjected: 1"),
         "builder error: failed to parse header value"},
        {HttpRequest::make("GE T", "http://127.0.0.1:1/"), "builder error: invalid HTTP method"},
    };
    for (const auto& c : cases) {
        auto r = client.send(c.req, CancelToken::never());
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(http_error_kind(r.error()), "builder");
    }
    EXPECT_FALSE(HttpClientBuilder{}.default_header("X", "a\nb").build().has_value());
}

TEST_F(HttpClientTest, ConnectRefusedIsAConnectError) {
    const qm::testing::ClosedPort closed;
    const int port = closed.port();
    auto client = client_of(http_client_builder_for_url("http://127.0.0.1/"));
    auto r = client.send(HttpRequest::get("http://user:pw@127.0.0.1:" + std::to_string(port) + "/x"), CancelToken::never());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_connect());
    EXPECT_TRUE(r.error().flags().request);
    EXPECT_EQ(r.error().text(), "error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                                    "/x): client error (Connect): tcp connect error: Connection refused (os error 111)");
    EXPECT_EQ(describe_http_error(r.error(), 12ms),
              "kind=connect io=ConnectionRefused os=111 chain=4 elapsed_ms=12");
}

TEST_F(HttpClientTest, TotalDeadlineEndsASlowExchange) {
    a_->Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        gate_.wait();
        res.set_content("late", "text/plain");
    });
    a_->Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("first", 5);
            gate_.wait();
            sink.done();
            return true;
        });
    });
    a_.start();
    auto client = client_of(HttpClientBuilder{}.timeout(200ms));
    for (const char* path : {"/silent", "/stalls"}) {
        const auto t0 = Clock::now();
        auto r = client.send(HttpRequest::get(a_.url(path)), CancelToken::never());
        const auto took = Clock::now() - t0;
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_TRUE(r.error().is_timeout()) << path;
        EXPECT_FALSE(r.error().is_connect()) << path;
        EXPECT_EQ(http_error_kind(r.error()), "timeout") << path;
        EXPECT_GE(took, 190ms) << path;
        EXPECT_LT(took, 2s) << path;
    }
    // A request's own deadline replaces the client's.
    auto quick = HttpRequest::get(a_.url("/silent"));
    quick.timeout = 50ms;
    auto r = client.send(quick, CancelToken::never());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_timeout());
}

TEST_F(HttpClientTest, ReadTimeoutEndsAStalledBody) {
    a_->Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("first", 5);
            gate_.wait();
            sink.done();
            return true;
        });
    });
    a_.start();
    auto client = client_of(HttpClientBuilder{}.read_timeout(150ms));
    const auto t0 = Clock::now();
    auto r = client.send(HttpRequest::get(a_.url("/stalls")), CancelToken::never());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_timeout());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
    EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(HttpClientTest, CancelStopsASlowResponseAtOnce) {
    std::promise<void> first_sent;
    a_->Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("first", 5);
            first_sent.set_value();
            gate_.wait();
            sink.done();
            return true;
        });
    });
    a_.start();
    auto client = client_of(HttpClientBuilder{});
    CancelToken token;
    auto pending = std::async(std::launch::async, [&] { return client.send(HttpRequest::get(a_.url("/stalls")), token); });
    ASSERT_EQ(first_sent.get_future().wait_for(5s), std::future_status::ready);
    const auto t0 = Clock::now();
    token.cancel();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, 500ms);
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().text(), "请求已取消");

    // An already cancelled token sends nothing.
    auto again = client.send(HttpRequest::get(a_.url("/stalls")), token);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is_cancelled());
}

TEST_F(HttpClientTest, ResponseCapStopsReceivingAndClosesTheConnection) {
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kTotal = 256 * 1024 * 1024;
    std::mutex mu;
    std::condition_variable cv;
    bool stream_ended = false;
    std::size_t streamed = 0;
    a_->Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [&, chunk = std::string(kChunk, 'x')](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= kTotal || !sink.write(chunk.data(), chunk.size())) return false;
                std::lock_guard<std::mutex> g(mu);
                streamed = offset + chunk.size();
                return true;
            },
            [&](bool) {
                std::lock_guard<std::mutex> g(mu);
                stream_ended = true;
                cv.notify_all();
            });
    });
    a_->Get("/declared", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(300 * 1024, 'y'), "text/plain");
    });
    a_.start();
    auto client = client_of(HttpClientBuilder{}.max_response_bytes(200 * 1024));
    for (const char* path : {"/stream", "/declared"}) {
        auto r = client.send(HttpRequest::get(a_.url(path)), CancelToken::never());
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().kind, HttpErrorKind::Body) << path;
        EXPECT_EQ(r.error().text(), "request or response body error: 响应内容过大：超过 204800 字节上限，已停止接收")
            << path;
        EXPECT_EQ(http_error_kind(r.error()), "body") << path;
    }
    // The server sees the connection go away long before its stream ends.
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return stream_ended; }));
    EXPECT_LT(streamed, kTotal / 4);

    // A HEAD answer declares a length it does not send: not over the cap.
    auto head = client.send(HttpRequest::make("HEAD", a_.url("/declared")), CancelToken::never());
    ASSERT_TRUE(head.has_value()) << head.error().text();
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());

    auto fits = client_of(HttpClientBuilder{}.max_response_bytes(300 * 1024)).send(HttpRequest::get(a_.url("/declared")),
                                                                                 CancelToken::never());
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->body.size(), 300u * 1024);
}

TEST_F(HttpClientTest, RedirectPolicies) {
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
        const auto auth = req.has_header("Authorization") ? req.get_header_value("Authorization") : "none";
        const auto cookie = req.has_header("Cookie") ? req.get_header_value("Cookie") : "none";
        res.set_content(req.method + " auth=" + auth + " cookie=" + cookie + " body=" + req.body, "text/plain");
    };
    std::atomic<int> loop_hits{0};
    a_->Get("/echo", echo);
    a_->Post("/echo", echo);
    b_->Get("/echo", echo);
    a_->Get("/to-b", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b_.url("/echo")); });
    a_->Get("/to-a", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    a_->Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
    a_->Post("/temporary", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    a_->Get(R"(/loop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        ++loop_hits;
        res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    a_->Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    a_.start();
    b_.start();

    const std::vector<std::pair<std::string, std::string>> secrets = {{"Authorization", "Bearer s3cret"},
                                                                      {"Cookie", "sid=1"}};
    struct Case {
        const char* name;
        RedirectPolicy policy;
        std::string method, path, body;
        int status;
        std::string reply;      // the final body
        std::string final_url;  // empty: the requested URL
    };
    const Case cases[] = {
        {"cross-origin drops credentials", {}, "GET", "/to-b", "", 200, "GET auth=none cookie=none body=",
         b_.url("/echo")},
        {"same origin keeps them", {}, "GET", "/to-a", "", 200, "GET auth=Bearer s3cret cookie=sid=1 body=",
         a_.url("/echo")},
        {"none returns the redirect", RedirectPolicy::none(), "GET", "/to-b", "", 302, "", ""},
        {"same-origin policy stops at another origin", RedirectPolicy::same_origin(), "GET", "/to-b", "", 302, "",
         ""},
        {"same-origin policy follows its own", RedirectPolicy::same_origin(), "GET", "/to-a", "", 200,
         "GET auth=Bearer s3cret cookie=sid=1 body=", a_.url("/echo")},
        {"303 turns into GET", {}, "POST", "/see-other", "payload", 200,
         "GET auth=Bearer s3cret cookie=sid=1 body=", a_.url("/echo")},
        {"307 keeps method and body", {}, "POST", "/temporary", "payload", 200,
         "POST auth=Bearer s3cret cookie=sid=1 body=payload", a_.url("/echo")},
    };
    for (const auto& c : cases) {
        auto client = client_of(HttpClientBuilder{}.redirect(c.policy));
        auto req = HttpRequest::make(c.method, a_.url(c.path), c.body);
        req.headers = secrets;
        auto r = client.send(req, CancelToken::never());
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(r->body, c.reply) << c.name;
        } else {
            EXPECT_EQ(r->header("location"), b_.url("/echo")) << c.name;
        }
        EXPECT_EQ(r->url, c.final_url.empty() ? a_.url(c.path) : c.final_url) << c.name;
    }

    auto limited = client_of(HttpClientBuilder{}.redirect(RedirectPolicy::limited(3)));
    auto r = limited.send(HttpRequest::get(a_.url("/loop/0")), CancelToken::never());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Redirect);
    EXPECT_EQ(r.error().text(), "error following redirect for url (" + a_.url("/loop/3") + "): too many redirects");
    EXPECT_EQ(loop_hits.load(), 4);

    auto to_file = limited.send(HttpRequest::get(a_.url("/to-file")), CancelToken::never());
    ASSERT_FALSE(to_file.has_value());
    EXPECT_EQ(to_file.error().kind, HttpErrorKind::Redirect);
}

// Failures that need a misbehaving peer, and the kind each one is logged as.
TEST(HttpFailureKinds, MisbehavingPeers) {
    struct Case {
        const char* name;
        std::string scheme;
        std::string reply;
        std::string_view kind;
        HttpErrorKind error_kind;
    };
    const Case cases[] = {
        {"plain text to a TLS client", "https", "HTTP/1.1 400 Bad Request\r\n\r\n", "tls", HttpErrorKind::Request},
        {"closed without a reply", "http", "", "connection_reset", HttpErrorKind::Request},
        {"body cut short", "http", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", "connection_reset",
         HttpErrorKind::Body},
        {"garbage reply", "http", "NOT HTTP AT ALL\r\n\r\n", "request", HttpErrorKind::Request},
    };
    for (const auto& c : cases) {
        RawServer server(c.reply);
        auto client = client_of(HttpClientBuilder{}.timeout(5s));
        auto r = client.send(HttpRequest::get(c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/"),
                             CancelToken::never());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(http_error_kind(r.error()), c.kind) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.error().kind, c.error_kind) << c.name;
    }
}

// ------------------------------------------------------------------ proxies

class HttpProxyTest : public HttpClientTest {
 protected:
    void SetUp() override {
        proxy_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            lines_.push_back(req.method + " " + req.target);
            if (req.method == "CONNECT") {
                res.status = 403;
            } else {
                res.set_content("via proxy", "text/plain");
            }
            return httplib::Server::HandlerResponse::Handled;
        });
        proxy_.start();
    }
    ~HttpProxyTest() override { proxy_.stop(); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }

    FakeServer proxy_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(HttpProxyTest, SettingProxyCarriesEveryRequestDespiteNoProxy) {
    // A bypass list in the environment must not take requests off the proxy
    // the user configured. The target is a closed local port, so a request
    // that skipped the proxy fails instead of reaching anything.
    ScopedEnv no_proxy_upper{"NO_PROXY", "*"};
    ScopedEnv no_proxy_lower{"no_proxy", "*"};
    const qm::testing::ClosedPort closed;
    const std::string target = "http://localhost:" + std::to_string(closed.port()) + "/probe?x=1";
    auto client = client_of(http_client_builder_with_proxy("  " + proxy_url() + "  "));
    auto r = client.send(HttpRequest::get(target), CancelToken::never());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, "via proxy");
    EXPECT_EQ(lines(), std::vector<std::string>{"GET " + target});
}

TEST_F(HttpProxyTest, RefusedTunnelIsAProxyError) {
    const qm::testing::ClosedPort closed;
    auto client = client_of(http_client_builder_with_proxy(proxy_url()));
    auto r = client.send(HttpRequest::get("https://localhost:" + std::to_string(closed.port()) + "/"), CancelToken::never());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(http_error_kind(r.error()), "proxy") << r.error().text();
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("CONNECT localhost:")) << lines()[0];
}

TEST_F(HttpProxyTest, EnvironmentProxyUnlessTheHostIsLocal) {
    a_->Get("/direct", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    a_.start();
    ScopedEnv env{"http_proxy", proxy_url()};

    // A local target goes direct even though the environment names a proxy.
    auto local = client_of(http_client_builder_for_url(a_.url("/direct"))).send(HttpRequest::get(a_.url("/direct")),
                                                                               CancelToken::never());
    ASSERT_TRUE(local.has_value()) << local.error().text();
    EXPECT_EQ(local->body, "direct");
    EXPECT_TRUE(lines().empty());

    // Any other host follows the environment (0.0.0.0 is not local by the
    // rule, and needs no name lookup).
    const qm::testing::ClosedPort closed;
    const std::string other = "http://0.0.0.0:" + std::to_string(closed.port()) + "/p";
    auto proxied = client_of(http_client_builder_for_url(other)).send(HttpRequest::get(other), CancelToken::never());
    ASSERT_TRUE(proxied.has_value()) << proxied.error().text();
    EXPECT_EQ(proxied->body, "via proxy");
    EXPECT_EQ(lines(), std::vector<std::string>{"GET " + other});
}

}  // namespace
}  // namespace qm::core

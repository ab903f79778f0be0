/*
 * Exercises the transport at three levels. The reply parser and the limits are called directly,
 * with times passed in where the clock matters. Single requests go through serve_team_connection
 * over a socket pair with a made-up peer address, which needs no listener. Whole servers run on
 * loopback and are reached with post_to_team_node; as loopback is not a LAN source, a test that
 * needs an accepted request passes a source_address function to TeamServer::start.
 */
#include "channels/team/team_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::collaboration::team {
namespace {

using namespace std::chrono_literals;

// Each row is a raw reply with the status and body, or the error text, that it must give. An
// unreadable status is not an error: those rows expect status 0 and the body as sent.
TEST(TeamNodeClient, ReplyParsing) {
    struct Case {
        std::string bytes;
        int status;  // -1: refused
        std::string body_or_error;
    };
    // Exactly the body limit, which must pass; the row with one byte more must fail. That row is
    // 2,097,172 bytes in all, well under the total limit, so it is the body check that refuses it.
    const std::string big_body(kMaxTeamReplyBody, 'b');
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200, ""},
        {"HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n{\"error\":\"x\"}", 403, "{\"error\":\"x\"}"},
        {"HTTP/1.1\r\n\r\nbody", 0, "body"},
        {"HTTP/1.1 abc\r\n\r\n", 0, ""},
        {"HTTP/1.1 70000 Big\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\n\r\n" + big_body, 200, big_body},
        {"HTTP/1.1 200 OK\r\n\r\n" + big_body + "b", -1, "团队节点响应过大"},
        {"HTTP/1.1 200 OK\r\n", -1, "团队节点响应格式无效"},
        {"", -1, "团队节点响应格式无效"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(65'537, 'h') + "\r\n\r\n", -1, "团队节点响应头过大"},
    };
    for (const auto& c : cases) {
        auto r = parse_team_node_reply(c.bytes);
        if (c.status < 0) {
            // Only the first 40 bytes are printed, since some rows are megabytes long.
            ASSERT_FALSE(r) << c.bytes.substr(0, 40);
            EXPECT_EQ(r.error(), c.body_or_error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 40);
            EXPECT_EQ(r->body, c.body_or_error);
        }
    }
}

// Serves one connection of a socket pair as if it came from `peer_ip`.
std::string serve(const std::string& request, const std::string& peer_ip, TeamServerLimits& limits,
                  const TeamRoutes& routes) {
    // sv[0] plays the client. sv[1] belongs to serve_team_connection, which closes it, so only
    // sv[0] is closed here.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Writes on its own thread because a large request does not fit the socket buffer, and send
    // would block with nobody reading. The shutdown at the end shows the server the end of input:
    // a body that is too short is then seen as incomplete, and the drain after the reply ends at
    // once.
    std::thread writer([&] {
        std::string_view left = request;
        while (!left.empty()) {
            const ssize_t n = ::send(sv[0], left.data(), left.size(), MSG_NOSIGNAL);
            // The server may refuse and close before it has taken everything, so a failed send is
            // not a test failure.
            if (n <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(sv[0], SHUT_WR);
    });
    // Runs on the test's thread and returns after the reply is written and the descriptor closed.
    // The fixed port shows up in the peer text that handlers get.
    serve_team_connection(sv[1], peer_ip, 40000, limits, routes);
    writer.join();
    std::string reply;
    char buf[4096];
    // The server's end is closed by now, so this reads what was buffered and then stops.
    for (ssize_t n; (n = ::recv(sv[0], buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(sv[0]);
    return reply;
}

// extra_headers follow a correct Content-Length, which is how the rows below produce a duplicate
// one. Each extra line must bring its own CRLF, because the blank line comes right after.
std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
}

TEST(TeamNodeServer, RequestsAndRefusals) {
    // rotate is left unset on purpose: its path must then answer like an unknown one.
    TeamRoutes routes;
    std::string seen_peer;
    routes.join = [&](const std::string& peer, const std::string& body) {
        seen_peer = peer;
        return TeamRouteOutcome::ok("{\"echo\":" + body + "}");
    };
    routes.sync = [](const std::string&, const std::string&) {
        return TeamRouteOutcome::fail(403, "团队通道拒绝重放或过期序号");
    };
    // One request from one peer address, with the exact status line and body expected back.
    struct Case {
        std::string request;
        std::string peer;
        std::string status_line;
        std::string body;
    };
    const Case cases[] = {
        {post("/v1/team/join", "1"), "10.77.0.2", "HTTP/1.1 200 OK", "{\"echo\":1}"},
        {post("/v1/team/sync", "{}"), "192.168.3.4", "HTTP/1.1 403 Forbidden",
         R"({"error":"团队通道拒绝重放或过期序号"})"},
        {post("/v1/team/join", "1"), "127.0.0.1", "HTTP/1.1 403 Forbidden", R"({"error":"拒绝非局域网来源"})"},
        {post("/v1/team/join", "1"), "8.8.8.8", "HTTP/1.1 403 Forbidden", R"({"error":"拒绝非局域网来源"})"},
        {post("/v1/team/join", "1"), "fe80::1", "HTTP/1.1 403 Forbidden", R"({"error":"拒绝非局域网来源"})"},
        {post("/v1/team/other", "1"), "10.77.0.2", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
        {post("/v1/team/JOIN", "1"), "10.77.0.2", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
        // A route nobody serves here is unknown too.
        {post("/v1/team/rotate", "1"), "10.77.0.2", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
        {post("/v1/team/join", "1", "Transfer-Encoding: chunked\r\n"), "10.77.0.2", "HTTP/1.1 400 Bad Request",
         R"({"error":"不支持 Transfer-Encoding"})"},
        {post("/v1/team/join", "1", "content-length: 1\r\n"), "10.77.0.2", "HTTP/1.1 400 Bad Request",
         R"({"error":"重复的 Content-Length"})"},
        {post("/v1/team/join", "1", "Content-Length: x\r\n"), "10.77.0.2", "HTTP/1.1 400 Bad Request",
         R"({"error":"Content-Length 无效"})"},
        {"POST /v1/team/join HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "10.77.0.2", "HTTP/1.1 400 Bad Request",
         R"({"error":"团队通道消息过大"})"},
        {"POST /v1/team/join HTTP/1.1\r\n\r\n", "10.77.0.2", "HTTP/1.1 400 Bad Request",
         R"({"error":"缺少 Content-Length"})"},
        {"GET /v1/team/join HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "10.77.0.2", "HTTP/1.1 400 Bad Request",
         R"({"error":"只支持 POST"})"},
        {"POST /v1/team/join HTTP/1.1\r\nContent-Length: 5\r\n\r\n12", "10.77.0.2", "HTTP/1.1 400 Bad Request",
         R"({"error":"HTTP 正文不完整"})"},
        // A head past 65,536 bytes whose end arrives with the chunk that crosses the limit.
        {post("/v1/team/join", "1", "X-Pad: " + std::string(70'000, 'h') + "\r\n"), "10.77.0.2",
         "HTTP/1.1 400 Bad Request", R"({"error":"HTTP 请求头过大"})"},
    };
    for (const auto& c : cases) {
        TeamServerLimits limits;
        const std::string reply = serve(c.request, c.peer, limits, routes);
        // Only the status line and the body are compared; the headers between them are left open.
        EXPECT_TRUE(reply.starts_with(c.status_line + "\r\n")) << c.request << "\n" << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.request << "\n" << reply;
    }
    // Only the first row gets as far as the join handler, so this is the peer text of that
    // request, with the port that serve passes.
    EXPECT_EQ(seen_peer, "10.77.0.2:40000");
    // A body of exactly the limit is read whole.
    TeamServerLimits limits;
    // 1,048,576 bytes. The row above that declares 1,048,577 sends no body at all, so it must be
    // refused on the declared length alone.
    const std::string body(kMaxTeamRequestBody, '7');
    // Answers with the size instead of an echo, which keeps the comparison short and still shows
    // that no byte was lost.
    routes.join = [](const std::string&, const std::string& b) { return TeamRouteOutcome::ok(std::to_string(b.size())); };
    EXPECT_TRUE(serve(post("/v1/team/join", body), "10.0.0.9", limits, routes).ends_with("\r\n\r\n1048576"));
}

TEST(TeamNodeServer, RateLimitPerAddressOverSixtySeconds) {
    TeamServerLimits limits;
    // admit_request takes the time as an argument, so a minute passes here without any sleeping.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    // Fills the quota with admissions at t0 to t0 + 19 s.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(limits.admit_request("10.0.0.1", t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(limits.admit_request("10.0.0.1", t0 + 30s));
    // Another address has its own count.
    EXPECT_TRUE(limits.admit_request("10.0.0.2", t0 + 30s));
    // Refusals do not extend the window: the first admission leaves it at 60 s.
    EXPECT_FALSE(limits.admit_request("10.0.0.1", t0 + 60s));
    // At 61 s the cutoff is t0 + 1 s, so only the admission at t0 has left and one place is free.
    // At 60 s the cutoff was t0 itself, which still counted.
    EXPECT_TRUE(limits.admit_request("10.0.0.1", t0 + 61s));
    // The free place has just been taken: the admissions at 1 to 19 s and the new one make 20
    // again.
    EXPECT_FALSE(limits.admit_request("10.0.0.1", t0 + 61s));

    TeamRoutes routes;
    routes.join = [](const std::string&, const std::string&) { return TeamRouteOutcome::ok("{}"); };
    TeamServerLimits served;
    // The same limit through the real request path and the real clock: all 20 must succeed before
    // the next one is refused.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(serve(post("/v1/team/join", "1"), "10.1.1.1", served, routes).starts_with("HTTP/1.1 200"));
    const std::string refused = serve(post("/v1/team/join", "1"), "10.1.1.1", served, routes);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 Too Many Requests")) << refused;
    EXPECT_TRUE(refused.ends_with(R"({"error":"rate limited"})"));
}

TEST(TeamNodeServer, AdmissionLimits) {
    TeamServerLimits limits;
    // These admissions are taken without a descriptor, so there is no connection to cut, and a
    // full limit has to show as a plain refusal.
    std::vector<TeamServerLimits::Admission> held;
    for (unsigned i = 0; i < TeamServerLimits::kPerAddress; ++i) {
        auto a = limits.try_admit("10.0.0.1");
        ASSERT_TRUE(a);
        held.push_back(std::move(*a));
    }
    EXPECT_FALSE(limits.try_admit("10.0.0.1"));
    held.pop_back();
    // The admission is a temporary that is dropped at the end of the statement, so the next line
    // finds the place free again.
    EXPECT_TRUE(limits.try_admit("10.0.0.1"));  // released again at once
    ASSERT_TRUE(limits.try_admit("10.0.0.1"));
    // 32 slots over all addresses.
    for (int i = 0; static_cast<int>(held.size()) < TeamServerLimits::kSlots; ++i) {
        auto a = limits.try_admit("10.0.1." + std::to_string(i / 8));
        ASSERT_TRUE(a);
        held.push_back(std::move(*a));
    }
    // This address holds nothing yet, so only the total of 32 can refuse it.
    EXPECT_FALSE(limits.try_admit("10.0.9.9"));
    held.clear();
    EXPECT_TRUE(limits.try_admit("10.0.9.9"));
}

// In host byte order, as TeamServer::start takes it; socket addresses built from it need htonl.
constexpr std::uint32_t kLoopback = 0x7f000001;

TEST(TeamNodeServer, LoopbackRequestsAreRefusedEndToEnd) {
    TeamRoutes routes;
    routes.join = [](const std::string&, const std::string&) { return TeamRouteOutcome::ok("{}"); };
    auto server = TeamServer::start(kLoopback, 0, std::make_shared<TeamServerLimits>(), routes);
    ASSERT_TRUE(server) << server.error();
    auto reply = post_to_team_node(5s, (*server)->address(), "/v1/team/join", "{}");
    // The refusal arrives as a reply with status 403, not as a client error.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, R"({"error":"拒绝非局域网来源"})");
}

// Twelve addresses with eight idle connections each fill every slot; a
// teammate's request still gets in, each newcomer cutting the connection
// that has waited longest without a request.
TEST(TeamNodeServer, IdleConnectionsDoNotCrowdOutARequest) {
    TeamRoutes routes;
    routes.sync = [](const std::string&, const std::string&) { return TeamRouteOutcome::ok("{}"); };
    // The accept thread reads this map through source_of while the test fills it, hence the mutex;
    // shared ownership keeps both alive for as long as the server holds the function.
    auto sources = std::make_shared<std::map<std::uint16_t, std::string>>();
    auto mu = std::make_shared<std::mutex>();
    // Loopback is all a test can connect from: the flood's ports stand for
    // the hostile addresses, everything else for a teammate.
    auto source_of = [sources, mu](const std::string&, std::uint16_t port) {
        std::lock_guard lock(*mu);
        auto it = sources->find(port);
        return it == sources->end() ? std::string("10.77.0.9") : it->second;
    };
    auto server = TeamServer::start(kLoopback, 0, std::make_shared<TeamServerLimits>(), routes, source_of);
    ASSERT_TRUE(server) << server.error();
    std::vector<int> idle;
    {
        std::lock_guard lock(*mu);
        for (int i = 0; i < 12 * static_cast<int>(TeamServerLimits::kPerAddress); ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(kLoopback);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            socklen_t len = sizeof sa;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            (*sources)[ntohs(sa.sin_port)] = "10.66.0." + std::to_string(i % 12 + 1);
            idle.push_back(fd);
        }
    }
    for (int fd : idle) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((*server)->port());
        sa.sin_addr.s_addr = htonl(kLoopback);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    auto reply = post_to_team_node(5s, (*server)->address(), "/v1/team/sync", "{}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200) << reply->body;
    // The oldest were cut without an answer.
    for (std::size_t i = 0; i + TeamServerLimits::kSlots < idle.size(); ++i) {
        // With 96 idle sockets and 32 slots, at least those at index 0 to 63 must have been cut. A
        // recv of 0 means the connection ended without a single byte of reply.
        char c = 0;
        EXPECT_EQ(::recv(idle[i], &c, 1, 0), 0) << i;
    }
    for (int fd : idle) ::close(fd);
}

TEST(TeamNodeServer, RebindsTheRecordedPortWhenFree) {
    auto limits = std::make_shared<TeamServerLimits>();
    // No request is sent in this test, so empty routes will do.
    auto first = TeamServer::start(kLoopback, 0, limits, {});
    ASSERT_TRUE(first);
    const std::uint16_t port = (*first)->port();
    ASSERT_NE(port, 0);
    // Taken: another port.
    auto second = TeamServer::start(kLoopback, port, limits, {});
    ASSERT_TRUE(second);
    // The first server still listens on that port, so the bind fails and start falls back to one
    // the system picks.
    EXPECT_NE((*second)->port(), port);
    // Resets the unique_ptr inside the expected, which destroys the server: its loop is joined and
    // its listener closed, so the port is free.
    first->reset();
    auto again = TeamServer::start(kLoopback, port, limits, {});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->port(), port);
}

TEST(TeamNodeClient, ConnectionFailuresAndSilentPeers) {
    // A listener that never answers: the caller's limit ends the exchange.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nothing ever accepts, yet the system completes the handshakes by itself, so connecting and
    // sending succeed and the wait for a reply is what times out. The backlog has room for the
    // four exchanges that follow.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    auto silent = post_to_team_node(200ms, address, "/v1/team/sync", "{}");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "连接团队节点超时");
    // A request bounded by a deadline in between two milliseconds gives up
    // at the deadline, never a fraction of a millisecond before it.
    for (const auto offset : {100'100us, 100'500us, 100'900us}) {
        // With just under 100.5 ms left, rounding down would allow 100 ms and end early;
        // team_time_left gives 101.
        const auto deadline = std::chrono::steady_clock::now() + offset;
        auto bounded = post_to_team_node(team_time_left(deadline, 2s), address, "/v1/team/sync", "{}");
        ASSERT_FALSE(bounded);
        EXPECT_GE(std::chrono::steady_clock::now(), deadline) << offset.count();
    }
    // Both ends of the clamp: a deadline in the past gives zero instead of a negative time, and a
    // distant one gives the maximum passed in.
    EXPECT_EQ(team_time_left(std::chrono::steady_clock::now() - 1ms, 2s), 0ms);
    EXPECT_EQ(team_time_left(std::chrono::steady_clock::now() + 1h, 2s), 2s);
    ::close(fd);
    // Nothing listens there any more.
    auto refused = post_to_team_node(5s, address, "/v1/team/sync", "{}");
    ASSERT_FALSE(refused);
    // Only the start is compared, because the rest is the system's own error text.
    EXPECT_TRUE(refused.error().starts_with("连接团队节点失败：")) << refused.error();
}

}  // namespace
}  // namespace qm::collaboration::team

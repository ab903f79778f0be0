/*
 * Tests a local bridge in which a client sends one JSON request line over a Unix socket and reads
 * one reply line. The wire tests work on plain strings and paths. The client tests write a token
 * file, put a listening socket on the expected path, mostly through FakeHost's thread, and then
 * make a real call, so token reading, connecting, sending and the mapping of replies to results or
 * failures run together. A host must be listening before the call and joined before its record is
 * read. The closing test feeds the line reader through a socket pair.
 */
#include "channels/mcp_server/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"

namespace qm::mcp_server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using K = BridgeCallError::Kind;

TEST(BridgeWireFormat, SocketAndTokenLiveInTheRunFolder) {
    const auto a = base::build_v5_paths("/home/u/.local/share/QuillMark 5/data", base::AppVariant::Stable);
    const auto dev = base::build_v5_paths("/home/u/.local/share/QuillMark Dev/data", base::AppVariant::Dev);
    const std::string name = format_mcp_bridge_socket_name(a);
    // The name is a 17-character prefix, 12 characters that depend on the layout and the 5 of
    // ".sock", 34 in all for the stable variant.
    ASSERT_EQ(name.size(), std::string("quillmark-stable-").size() + 12 + 5);
    EXPECT_TRUE(name.starts_with("quillmark-stable-") && name.ends_with(".sock")) << name;
    EXPECT_EQ(name, format_mcp_bridge_socket_name(a));
    EXPECT_TRUE(format_mcp_bridge_socket_name(dev).starts_with("quillmark-dev-"));
    // The offsets skip the two prefixes, 17 and 14 characters long, so the middle parts themselves
    // must differ and not just the variant names.
    EXPECT_NE(name.substr(17, 12), format_mcp_bridge_socket_name(dev).substr(14, 12));
    EXPECT_EQ(mcp_bridge_token_path(a), a.v5_dir / "run" / "mcp-bridge.token");
    EXPECT_EQ(mcp_bridge_socket_path(a).parent_path(), a.v5_dir / "run");
}

TEST(BridgeWireFormat, RequestsInBothFormsAndTheirRefusals) {
    // "b" stays ahead of "a": members are written in the order they were inserted, not sorted.
    EXPECT_EQ(encode_bridge_request({1, "t", "ping", Json{{"b", 1}, {"a", 2}}}),
              R"({"v":1,"token":"t","op":"ping","args":{"b":1,"a":2}})");
    struct Case {
        std::string line;
        bool parses;
    };
    // An object may have its members in any order and carry unknown ones, but a repeated "op" is
    // refused rather than letting one of the two win. The array form goes by position and may
    // leave out the arguments. The version has to be a non-negative whole number, and text after
    // the closing brace spoils the line.
    const std::vector<Case> cases = {
        {R"({"v":1,"token":"t","op":"ping"})", true},
        {R"( {"op":"ping","token":"t","v":1,"args":{"x":1},"extra":true} )", true},
        {R"([1,"t","ping",{"x":1}])", true},
        {R"([1,"t","ping"])", true},
        {R"({"token":"t","op":"ping"})", false},
        {R"({"v":1,"op":"ping"})", false},
        {R"({"v":1,"token":"t","op":"ping","op":"usage_ping"})", false},
        {R"({"v":"1","token":"t","op":"ping"})", false},
        {R"({"v":-1,"token":"t","op":"ping"})", false},
        {R"({"v":1.5,"token":"t","op":"ping"})", false},
        {R"({"v":1,"token":5,"op":"ping"})", false},
        {R"({"v":1,"token":"t","op":"ping"} x)", false},
        {R"("ping")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bridge_request(c.line).has_value(), c.parses) << c.line;
    // Version 2 parses as well: the parser reports the number and does not judge whether that
    // version is supported.
    auto parsed = parse_bridge_request(R"([2,"tok","analyze_case",{"case_id":"c"}])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->v, 2u);
    EXPECT_EQ(parsed->token, "tok");
    EXPECT_EQ(parsed->args, (Json{{"case_id", "c"}}));
    // Missing arguments become a JSON null, not an empty object.
    EXPECT_EQ(parse_bridge_request(R"({"v":1,"token":"t","op":"ping"})")->args, Json(nullptr));
}

TEST(BridgeWireFormat, ResponsesCarryOnlyWhatIsPresent) {
    // Empty optionals leave their key out altogether; no null is written in their place.
    EXPECT_EQ(encode_bridge_response({true, Json{{"pong", true}}, {}, {}}), R"({"ok":true,"result":{"pong":true}})");
    EXPECT_EQ(encode_bridge_response({false, {}, "unauthorized", "校验失败"}),
              R"({"ok":false,"code":"unauthorized","error":"校验失败"})");
    EXPECT_FALSE(parse_bridge_response(R"({"result":1})"));
    EXPECT_FALSE(parse_bridge_response(R"({"ok":"yes"})"));
    // Only "ok" is required, and it must be a boolean. Unknown members are skipped, and the absent
    // fields stay empty so that the caller can fill in its own defaults.
    auto bare = parse_bridge_response(R"({"ok":false,"other":1})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->code || bare->error || bare->result);
}

// A stand-in for the program's end: answers one connection with `reply`
// (the request line it read is kept).
class FakeHost {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns. With `answer` false the host reads the request but sends nothing
    // and keeps the connection open.
    FakeHost(const fs::path& socket_path, std::string reply, bool answer = true) {
        fs::create_directories(socket_path.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Bound from inside the folder, so a long path works as well.
        const int dir = ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // The kernel resolves this short path through the open folder descriptor, so its length
        // does not depend on how deep the folder lies. The descriptor is needed only until bind
        // has created the socket file.
        const std::string via = "/proc/self/fd/" + std::to_string(dir) + "/" + socket_path.filename().string();
        std::memcpy(address.sun_path, via.c_str(), via.size() + 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ::close(dir);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this, reply = std::move(reply), answer] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // The 30 seconds only bound a broken run; a normal request arrives at once.
            auto line = read_bridge_line(c, std::chrono::steady_clock::now() + std::chrono::seconds(30));
            if (line) received = *line;
            if (answer) {
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            } else {
                // This wait ends when the client closes its end. Closing here first would look
                // like a host that hung up, which is a different failure from a timeout.
                char b;
                (void)::recv(c, &b, 1, 0);  // until the client gives up
            }
            ::close(c);
        });
    }
    // Joins before closing the listening descriptor, because the thread may still be using it in
    // accept. The join waits for a client, so a test has to make a call while its host lives.
    ~FakeHost() {
        join();
        ::close(fd_);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Written by the host's thread, without a lock; read it only after join().
    std::string received;

private:
    int fd_ = -1;
    std::thread thread_;
};

class BridgeClient : public ::testing::Test {
protected:
    // Must stay above `paths`, whose initialiser uses it: members are initialised in the order of
    // their declaration.
    qm::testing::TempDir dir;
    base::V5Paths paths = db::testing::fresh_layout(dir);
    void token(const std::string& text) { qm::testing::write_file(mcp_bridge_token_path(paths), text); }
    // Builds a new caller for each call, so a token or path changed in between is picked up.
    std::expected<Json, BridgeCallError> call(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return make_app_bridge_caller(paths)("analyze_case", Json{{"case_id", "c"}}, timeout);
    }
};

// Three stages give the same kind: no token file, a token that is blank once trimmed, and a usable
// token with no socket to connect to.
TEST_F(BridgeClient, NoTokenOrNoSocketMeansNotRunning) {
    auto none = call();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, K::NotRunning);
    token(" \n ");
    EXPECT_EQ(call().error().kind, K::NotRunning);
    token("stale-token");
    EXPECT_EQ(call().error().kind, K::NotRunning);
}

// A program that ended leaves its socket file behind: nobody listens there,
// and the call says so at once instead of trying again and again.
TEST_F(BridgeClient, AStaleSocketOfAClosedProgramIsNotRunningAtOnce) {
    token("stale-token");
    const fs::path socket_path = mcp_bridge_socket_path(paths);
    fs::create_directories(socket_path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int dir = ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string via = "/proc/self/fd/" + std::to_string(dir) + "/" + socket_path.filename().string();
    std::memcpy(address.sun_path, via.c_str(), via.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // Listening and then closing leaves a socket file that refuses connections, which is another
    // case than a missing file.
    ASSERT_EQ(::listen(fd, 4), 0);
    ::close(fd);
    ::close(dir);
    // Confirms that closing the descriptor left the file in place; otherwise the test would only
    // repeat the case of a missing socket.
    ASSERT_TRUE(fs::exists(socket_path));
    const auto started = std::chrono::steady_clock::now();
    auto got = call();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, K::NotRunning);
    // Trying again would take the whole two seconds of the connect.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(BridgeClient, AnswersBecomeResultsOrTheirFailures) {
    struct Case {
        std::string reply;
        std::optional<Json> result;
        K kind = K::NotRunning;
        std::string code, message;
    };
    // A reply without "result" yields null, and a bare refusal gets the code "internal" and a
    // default text. For "unauthorized" the kind alone tells the story: code and message stay empty
    // although the reply had both. A complete JSON object without its line feed counts as a lost
    // connection, just like no bytes at all.
    const std::vector<Case> cases = {
        {"{\"ok\":true,\"result\":{\"status\":\"queued\"}}\n", Json{{"status", "queued"}}},
        {"{\"ok\":true}\n", Json(nullptr)},
        {"{\"ok\":false}\n", std::nullopt, K::Remote, "internal", "卷宗台没有给出原因"},
        {"{\"ok\":false,\"code\":\"analysis_in_progress\",\"error\":\"正在分析\"}\n", std::nullopt, K::Remote,
         "analysis_in_progress", "正在分析"},
        {"{\"ok\":false,\"code\":\"unauthorized\",\"error\":\"x\"}\n", std::nullopt, K::Unauthorized},
        {"{\"ok\":true}", std::nullopt, K::Protocol, "", "卷宗台在回应前断开了连接"},
        {"", std::nullopt, K::Protocol, "", "卷宗台在回应前断开了连接"},
        {"not json\n", std::nullopt, K::Protocol, "", "卷宗台的回执不是合法的 JSON 报文"},
    };
    token("  0123abcd  \n");
    for (const auto& c : cases) {
        std::string received;
        std::expected<Json, BridgeCallError> got = std::unexpected(BridgeCallError{});
        {
            // The inner scope joins the host and closes its socket before the next row begins.
            FakeHost host(mcp_bridge_socket_path(paths), c.reply);
            got = call();
        }
        // Closing a Unix socket does not delete its file, and bind fails on a path that exists, so
        // each row has to clear it for the next.
        fs::remove(mcp_bridge_socket_path(paths));
        if (c.result) {
            ASSERT_TRUE(got) << c.reply << " " << got.error().debug_form();
            EXPECT_EQ(*got, *c.result);
            continue;
        }
        ASSERT_FALSE(got) << c.reply;
        EXPECT_EQ(got.error().kind, c.kind) << c.reply;
        EXPECT_EQ(got.error().code, c.code) << c.reply;
        EXPECT_EQ(got.error().message, c.message) << c.reply;
    }
}

TEST_F(BridgeClient, SendsOneRequestLineWithTheTrimmedToken) {
    token("\ttok-1 \n");
    std::string received;
    {
        FakeHost host(mcp_bridge_socket_path(paths), "{\"ok\":true,\"result\":1}\n");
        EXPECT_EQ(*call(), Json(1));
        // The join makes the thread's write to `received` visible here and has to come before the
        // host is destroyed.
        host.join();
        received = host.received;
    }
    // The expected text has no line feed, since the reader strips it, and the token has lost its
    // tab, space and line feed.
    EXPECT_EQ(received, R"({"v":1,"token":"tok-1","op":"analyze_case","args":{"case_id":"c"}})");
}

TEST_F(BridgeClient, NoAnswerWithinTheWaitIsATimeout) {
    token("tok");
    // The host accepts and stays silent. When the call gives up after 100 ms its connection
    // closes, which also releases the host's thread for the join at the end of the test.
    FakeHost host(mcp_bridge_socket_path(paths), "", false);
    auto got = call(std::chrono::milliseconds(100));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, K::Timeout);
}

TEST_F(BridgeClient, ASocketPathPastTheAddressLimitIsReached) {
    qm::testing::TempDir deep;
    // Each step adds 19 bytes, a slash and six characters of three UTF-8 bytes, until the root
    // alone has at least 150. Linux has 108 bytes for a socket address path.
    fs::path root = deep.path();
    while (root.native().size() < 150) root /= "长长的目录名";
    // Replaces the fixture's layout, so token(), the host and call() all move to the deep folder.
    paths = base::build_v5_paths(root / "data", base::AppVariant::Stable);
    ASSERT_GT(mcp_bridge_socket_path(paths).native().size(), sizeof(sockaddr_un::sun_path));
    token("tok");
    FakeHost host(mcp_bridge_socket_path(paths), "{\"ok\":true,\"result\":{\"pong\":true}}\n");
    auto got = call();
    ASSERT_TRUE(got) << got.error().debug_form();
    EXPECT_EQ(*got, (Json{{"pong", true}}));
}

TEST(BridgeLines, ALineIsLimitedAndMustEndInALineFeed) {
    struct Case {
        std::string bytes;
        std::optional<LineReadFailure> failure;
        std::size_t limit = 8;
    };
    // The limit of 8 does not count the line feed: nine bytes pass when the ninth is the line
    // feed. Nine bytes without one are TooLong, not Incomplete, so the length is judged even
    // though the line never ended.
    const std::vector<Case> cases = {
        {"12345678\n", std::nullopt},
        {"123456789\n", LineReadFailure::TooLong},
        {"1234", LineReadFailure::Incomplete},
        {"", LineReadFailure::Incomplete},
        {"123456789", LineReadFailure::TooLong},
    };
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // These few bytes fit the socket buffer, so one thread can write first and read later.
        // Shutting down the writing side then gives the reader an end of stream; without it,
        // "1234" would wait for the 30-second deadline.
        ASSERT_EQ(::send(pair[0], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(pair[0], SHUT_WR);
        auto line = read_bridge_line(pair[1], std::chrono::steady_clock::now() + std::chrono::seconds(30), c.limit);
        if (c.failure) {
            ASSERT_FALSE(line) << c.bytes;
            EXPECT_EQ(line.error(), *c.failure) << c.bytes;
        } else {
            ASSERT_TRUE(line) << c.bytes;
            EXPECT_EQ(*line, "12345678");
        }
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
}  // namespace qm::mcp_server

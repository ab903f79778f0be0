/*
 * Exercises the request reader over local socket pairs and compares the answer template with
 * literal text. Tables of raw requests give the expected path and body or the exact refusal;
 * separate tests cover the head limit, the largest body and the two time limits. Where a request
 * may not fit the socket buffer, or must arrive at set moments, a thread writes it while the test
 * reads; elsewhere it is queued before the read starts. The time-limit test relies on real
 * waiting, so its margins matter.
 */
#include "channels/lan/http_framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qm::collaboration::lan {
namespace {

// Feeds `wire` to the reader through a socket pair, then closes the writing end.
std::expected<InboundRequest, RequestReadError> read_from(const std::string& wire) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Written from a second thread because a wire larger than the socket buffer, such as the 16
    // MiB body below, blocks send until the reader takes some of it.
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < wire.size()) {
            const ssize_t n = ::send(fds[1], wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
            // A refused request closes the reading end with bytes still unsent; send then fails
            // and the writer ends.
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    RequestLimits limits;
    limits.too_large_text = "设备同步消息过大";
    auto r = read_one_request(fds[0], limits);
    ::close(fds[0]);  // the writer may still be blocked on a refused request
    // Joined before fds[1] is closed, as the thread still uses that descriptor and refers to wire.
    writer.join();
    ::close(fds[1]);
    return r;
}

TEST(HttpFraming, RequestsReadAndRefused) {
    struct Case {
        std::string wire;
        std::string path_or_error;
        std::string body;
        bool ok;
    };
    // The reader runs with its default, non-strict limits here, so a malformed length is reported
    // as a missing one, and a bad first length is not replaced by a good second. The length
    // 16777217 is one past the default body limit and is refused though no body follows. The wire
    // ending in "Content-Length: 1" has no blank line, so it fails as closed early before its
    // length is looked at.
    const Case cases[] = {
        {"POST /v2/device/sync HTTP/1.1\r\nCONTENT-LENGTH: 12\r\n\r\nhello world!", "/v2/device/sync", "hello world!", true},
        {"POST /p HTTP/1.1\r\nContent-Length: +3\r\n\r\nabcdef", "/p", "abc", true},
        {"POST /p HTTP/1.1\r\nX: y\r\nno colon line\r\nContent-Length: 0\r\n\r\n", "/p", "", true},
        // The request line splits at any Unicode white space.
        {"POST\u3000/v1/team/join\u00a0HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/v1/team/join", "", true},
        {" \tPOST \t /p\r\nContent-Length: 0\r\n\r\n", "/p", "", true},
        {"POST\r\nContent-Length: 0\r\n\r\n", "", "", true},
        {"POST\u3000\r\nContent-Length: 0\r\n\r\n", "", "", true},
        {"POST\u200b /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "只支持 POST", "", false},
        {"\u3000\r\nContent-Length: 0\r\n\r\n", "只支持 POST", "", false},
        {"GET /p HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "只支持 POST", "", false},
        {"post /p HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "只支持 POST", "", false},
        {"\r\n\r\n", "只支持 POST", "", false},
        {"POST /p HTTP/1.1\r\nContent-Length: -12\r\n\r\n", "缺少 Content-Length", "", false},
        {"POST /p HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "缺少 Content-Length", "", false},
        {"POST /p HTTP/1.1\r\nContent-Length: +\r\n\r\n", "缺少 Content-Length", "", false},
        {"POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "缺少 Content-Length", "", false},
        {"POST /p HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 2\r\n\r\n{}", "缺少 Content-Length", "", false},
        {"POST /p HTTP/1.1\r\nHost: a\r\n\r\n", "缺少 Content-Length", "", false},
        {"POST /p HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", "设备同步消息过大", "", false},
        {"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "HTTP 正文不完整", "", false},
        {"POST /p HTTP/1.1\r\nContent-Length: 1", "连接提前关闭", "", false},
        {"POST /p HTTP/1.1\r\n" + std::string(70'000, 'h'), "HTTP 请求头过大", "", false},
    };
    for (const Case& c : cases) {
        auto r = read_from(c.wire);
        const std::string label = c.wire.substr(0, 60);
        if (c.ok) {
            // ASSERT rather than EXPECT: reading the value of a failed result, or the error of a
            // good one, is not allowed, so the test stops here.
            ASSERT_TRUE(r) << label << " " << r.error().message;
            EXPECT_EQ(r->path, c.path_or_error) << label;
            EXPECT_EQ(r->body, c.body) << label;
        } else {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().message, c.path_or_error) << label;
        }
    }
}

// The head limit of the two readers: by default a head whose end arrives in
// the read that crosses 65,536 bytes is still taken; measured after every
// read, any buffer past the limit is refused. The whole request is queued
// before reading, so every read takes a full chunk.
TEST(HttpFraming, HeadLimitWithAndWithoutMeasuringEveryRead) {
    // The text around the padding takes 48 bytes, so a pad of 70,000 makes a request of 70,048.
    const auto request = [](std::size_t pad) {
        return "POST /p HTTP/1.1\r\nX-Pad: " + std::string(pad, 'h') + "\r\nContent-Length: 0\r\n\r\n";
    };
    const auto read = [](const std::string& wire, bool every_read) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Asks for a 1 MiB send buffer because the whole request is sent before anything reads; a
        // blocking send that did not fit would never return.
        int size = 1 << 20;
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        EXPECT_EQ(::send(fds[1], wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
        ::shutdown(fds[1], SHUT_WR);
        RequestLimits limits;
        limits.head_limit_every_read = every_read;
        auto r = read_one_request(fds[0], limits);
        ::close(fds[0]);
        ::close(fds[1]);
        return r ? std::string("ok ") + r->path : r.error().message;
    };
    // Eight full reads give 65,536 bytes, which is not yet past the limit. For the 70,000 pad the
    // ninth brings the buffer to 70,048 with the end of the head in it, so only measuring after
    // every read refuses it. For 80,000 the ninth gives 73,728 bytes and still no end, so it is
    // refused even by default.
    const struct {
        std::size_t pad;
        bool every_read;
        std::string answer;
    } cases[] = {
        {65'000, false, "ok /p"},             // the head ends before the limit
        {70'000, false, "ok /p"},             // it ends in the read that crosses the limit
        {65'000, true, "ok /p"},
        {70'000, true, "HTTP 请求头过大"},    // a 70,000-byte head
        {80'000, false, "HTTP 请求头过大"},   // no end in the first 65,536 + 8,192 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(read(request(c.pad), c.every_read), c.answer) << c.pad << " " << c.every_read;
}

// The body is exactly the default limit of 16,777,216 bytes, which is still allowed; at up to
// 8,192 bytes a read it takes at least 2,048 reads.
TEST(HttpFraming, LargestBodyIsRead) {
    const std::string body(16'777'216, 'z');
    auto r = read_from("POST /p HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" + body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.size(), body.size());
}

TEST(HttpFraming, AnswersUseTheFixedTemplate) {
    // Content-Length counts bytes, not characters: the three characters take 9 bytes in UTF-8.
    EXPECT_EQ(format_response(200, "三个字"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\nConnection: close\r\n\r\n三个字");
    EXPECT_EQ(format_response(500, "{}").substr(0, 20), "HTTP/1.1 500 Error\r\n");
    EXPECT_EQ(format_response(429, "{}").substr(0, 32), "HTTP/1.1 429 Too Many Requests\r\n");
    EXPECT_EQ(error_body("rate limited"), R"({"error":"rate limited"})");
}

TEST(HttpFraming, TheBodyHasATimeLimitOfItsOwnAfterTheHead) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    // The head comes halfway through its limit and the body after the head's
    // limit has passed, yet within its own.
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const auto start = Clock::now();
        RequestLimits limits;
        // The head arrives at 800 ms, within its 1600, and starts the body's own 1600, which run
        // until about 2400. The body comes at 2000, past the first limit and before the second, so
        // each step has roughly 400 ms or more to spare.
        limits.deadline = start + 1600ms;
        limits.body_time_limit = 1600ms;
        std::thread writer([&] {
            std::this_thread::sleep_until(start + 800ms);
            (void)::send(fds[1], head.data(), head.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_until(start + 2000ms);
            (void)::send(fds[1], "body", 4, MSG_NOSIGNAL);
        });
        auto r = read_one_request(fds[0], limits);
        writer.join();
        ::close(fds[0]);
        ::close(fds[1]);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "body");
    }
    // A body that never comes ends the read when its own limit passes.
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(::send(fds[1], head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        RequestLimits limits;
        limits.deadline = Clock::now() + 60s;
        limits.body_time_limit = 200ms;
        // The writing end stays open during the read, so the missing four bytes show up as a
        // passed deadline and not as an incomplete body.
        auto r = read_one_request(fds[0], limits);
        ::close(fds[0]);
        ::close(fds[1]);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kReadDeadlineText);
        EXPECT_TRUE(r.error().deadline_passed);
    }
}

// Only a passed deadline is marked as one, whatever the text of the refusal.
TEST(HttpFraming, OnlyAPassedDeadlineIsMarked) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // With close_after the writing end is shut, so the reader could meet the end of the stream;
    // deadline_gone puts the deadline a second in the past, which fails the read before the queued
    // bytes are touched.
    const struct {
        const char* name;
        std::string wire;
        bool close_after;
        bool deadline_gone;
        std::string message;
        bool deadline_passed;
    } cases[] = {
        {"deadline gone before the head", "POST /p HTTP/1.1\r\n", false, true, std::string(kReadDeadlineText), true},
        {"closed early", "POST /p", true, false, "连接提前关闭", false},
        {"not a POST", "GET /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false, "只支持 POST", false},
        // A refusal worded like the deadline is still no deadline.
        {"too large, worded like the deadline", "POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\n", true, false,
         std::string(kReadDeadlineText), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(::send(fds[1], c.wire.data(), c.wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.wire.size()));
        if (c.close_after) ::shutdown(fds[1], SHUT_WR);
        RequestLimits limits;
        // A limit of 8 makes the announced 9 bytes too long, and the refusal text is set equal to
        // the deadline's, so only the flag can tell the two apart.
        limits.max_body_bytes = 8;
        limits.too_large_text = std::string(kReadDeadlineText);
        limits.deadline = c.deadline_gone ? Clock::now() - 1s : Clock::now() + 60s;
        auto r = read_one_request(fds[0], limits);
        ::close(fds[0]);
        ::close(fds[1]);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().deadline_passed, c.deadline_passed);
    }
}

}  // namespace
}  // namespace qm::collaboration::lan

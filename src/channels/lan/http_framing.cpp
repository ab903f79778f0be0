/*
 * Reads one HTTP request from a connected socket, writes one answer back and, on the client side,
 * posts JSON and sorts failures into a few kinds. Every byte taken from the socket comes through
 * read_chunk, which also watches the deadline; read_one_request collects the head, parses it, then
 * completes the body. Answers go out through write_response, which sends the text format_response
 * builds. The functions share no state, and none of them closes the descriptor it is given.
 */
#include "channels/lan/http_framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/core/words.h"

namespace qm::collaboration::lan {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Takes decimal digits with at most one leading plus: "+3" gives 3, while "", "+", "-12" and
// "12abc" give none.
std::optional<std::uint64_t> parse_length(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap. With n at 1844674407370955161 a
        // last digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound by one and is
        // refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// One read of at most a chunk: bytes read, 0 at end of stream, or an error.
std::expected<std::size_t, RequestReadError> read_chunk(int fd, char* out, const RequestLimits& limits) {
    for (;;) {
        // The time left is worked out anew on every pass, so an interrupted wait does not extend
        // the deadline. Without a deadline recv is called directly and, on a blocking socket,
        // waits as long as the peer stays silent.
        if (limits.deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - Clock::now());
            if (left.count() <= 0) return std::unexpected(RequestReadError(std::string(kReadDeadlineText), true));
            pollfd p{fd, POLLIN, 0};
            // The cast above drops fractions of a millisecond, so one is added: 1.9 ms left
            // becomes 1 and waits 2 instead of waking early. The cap of 60,000 keeps the value
            // within int; a longer wait goes round the loop again.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
            if (r == 0) continue;
        }
        const ssize_t n = ::recv(fd, out, kReadChunkBytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
        return static_cast<std::size_t>(n);
    }
}

}  // namespace

std::expected<InboundRequest, RequestReadError> read_one_request(int fd, const RequestLimits& limits) {
    std::string buf;
    buf.reserve(kReadChunkBytes);
    char chunk[kReadChunkBytes];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        auto n = read_chunk(fd, chunk, limits);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected("连接提前关闭");
        buf.append(chunk, *n);
        if (limits.head_limit_every_read && buf.size() > kMaxHeaderBytes) return std::unexpected("HTTP 请求头过大");
        // The terminator is four bytes long. The whole buffer is searched each time, so one split
        // between two reads is still found.
        if (buf.size() > 3) head_end = buf.find("\r\n\r\n");
        if (head_end == std::string::npos && buf.size() > kMaxHeaderBytes) return std::unexpected("HTTP 请求头过大");
    }
    const std::string_view head(buf.data(), head_end);
    InboundRequest out;
    std::optional<std::uint64_t> length;
    bool length_seen = false;
    std::size_t pos = 0;
    bool first = true;
    // The bound includes head.size(), so an empty head still yields one empty line and is refused
    // as not being a POST.
    while (pos <= head.size()) {
        std::size_t nl = head.find('\n', pos);
        if (nl == std::string_view::npos) nl = head.size();
        std::string_view line = head.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        if (first) {
            first = false;
            // Read as UTF-8 (invalid bytes replaced) and split at any
            // Unicode white space: the words come back joined by one space.
            const std::string words = core::collapse_unicode_whitespace(line);
            const std::string_view request_line = words;
            const auto sp = request_line.find(' ');
            // With no space sp is npos and substr takes the whole line: a bare "POST" passes and
            // leaves the path empty. The comparison is case-sensitive.
            if (request_line.substr(0, sp) != "POST") return std::unexpected("只支持 POST");
            if (sp != std::string_view::npos) {
                const std::string_view rest = request_line.substr(sp + 1);
                out.path = std::string(rest.substr(0, rest.find(' ')));
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = core::trim(line.substr(0, colon), core::is_ascii_whitespace);
        if (limits.strict_headers && iequals(name, "transfer-encoding"))
            return std::unexpected("不支持 Transfer-Encoding");
        if (!iequals(name, "content-length")) continue;
        // Outside strict mode a malformed first length still counts as seen: "x" followed by "2"
        // ends as a missing length, not as 2.
        if (length_seen && !limits.strict_headers) continue;
        auto value = parse_length(core::trim(line.substr(colon + 1), core::is_ascii_whitespace));
        if (limits.strict_headers) {
            if (!value) return std::unexpected("Content-Length 无效");
            if (length_seen) return std::unexpected("重复的 Content-Length");
        }
        length_seen = true;
        length = value;
    }
    if (!length) return std::unexpected("缺少 Content-Length");
    if (*length > limits.max_body_bytes) return std::unexpected(limits.too_large_text);
    // The reads that completed the head may have brought some or all of the body along; the 4
    // steps over the terminator.
    out.body = buf.substr(head_end + 4);
    RequestLimits body_limits = limits;
    // This clock starts only now, after the head. Without a body limit the copied deadline goes on
    // bounding the whole request.
    if (limits.body_time_limit) body_limits.deadline = Clock::now() + *limits.body_time_limit;
    while (out.body.size() < *length) {
        auto n = read_chunk(fd, chunk, body_limits);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected("HTTP 正文不完整");
        out.body.append(chunk, *n);
    }
    // A read may bring bytes beyond the announced length; they are dropped, so "abcdef" with
    // length 3 becomes "abc".
    out.body.resize(static_cast<std::size_t>(*length));
    return out;
}

std::string_view response_reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 429: return "Too Many Requests";
        default: return "Error";
    }
}

std::string format_response(int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(response_reason(status)) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    out.append(body);
    return out;
}

std::expected<void, std::string> write_response(int fd, int status, std::string_view body,
                                                std::chrono::steady_clock::time_point deadline) {
    const std::string text = format_response(status, body);
    std::size_t sent = 0;
    while (sent < text.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected("响应写入超时");
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error
        // instead of a SIGPIPE, which by default ends the process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

std::string error_body(std::string_view text) {
    core::Json j = core::Json::object();
    j["error"] = std::string(text);
    return core::to_json_text(j);
}

std::expected<PostResult, PostError> post_json(std::string_view url, std::string_view json,
                                               std::chrono::milliseconds connect_timeout,
                                               std::chrono::milliseconds total_timeout, std::uint64_t max_answer_bytes) {
    auto builder = core::http_client_builder_for_url(url);
    builder.connect_timeout(connect_timeout).timeout(total_timeout);
    if (max_answer_bytes > 0) builder.max_response_bytes(max_answer_bytes);
    auto client = builder.build();
    if (!client) return std::unexpected(PostError{PostFailure::Other, client.error().text()});
    core::HttpRequest request = core::HttpRequest::make("POST", std::string(url), std::string(json));
    request.header("Content-Type", "application/json");
    // Nothing cancels this token, so the timeouts set above are what bounds the exchange.
    core::CancelToken never;
    auto response = client->send(request, never);
    if (!response) {
        const core::HttpError& e = response.error();
        PostError out{PostFailure::Other, e.text()};
        // The order decides where several tests hold: an oversized answer is TooLarge whatever its
        // kind, a timeout of kind Body is BodyRead, and a refused connection is told apart before
        // the general connect failures.
        if (e.too_large) {
            out.kind = PostFailure::TooLarge;
        } else if (e.kind == core::HttpErrorKind::Body) {
            out.kind = PostFailure::BodyRead;
        } else if (e.is_timeout()) {
            out.kind = PostFailure::Timeout;
        } else if (e.io && e.io->is(core::IoErrorKind::ConnectionRefused)) {
            out.kind = PostFailure::Refused;
        } else if (e.is_connect() || e.kind == core::HttpErrorKind::Request) {
            out.kind = PostFailure::Unreachable;
        }
        return std::unexpected(std::move(out));
    }
    // The status is passed on unjudged; the caller decides which ones mean success.
    return PostResult{response->status, std::move(response->body)};
}

}  // namespace qm::collaboration::lan

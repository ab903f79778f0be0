// One HTTP/1.1 request per connection over plain TCP: the server reads one
// POST with a Content-Length body with a small bounded reader and answers
// with a fixed header template, then closes; the client posts one JSON
// document and reads one JSON answer. No keep-alive, no chunked transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::collaboration::lan {

inline constexpr std::size_t kReadChunkBytes = 8192;
inline constexpr std::size_t kMaxHeaderBytes = 65'536;

struct InboundRequest {
    std::string path;  // second word of the request line; empty when missing
    std::string body;  // exactly Content-Length bytes
};

struct RequestLimits {
    std::uint64_t max_body_bytes = 16'777'216;
    std::string too_large_text;  // the refusal of a longer body
    // The whole read must finish by then; none: no deadline.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // When set, the body has a time limit of its own from the moment the
    // head was read, and `deadline` bounds the head alone.
    std::optional<std::chrono::steady_clock::duration> body_time_limit;
    // Refuse a Transfer-Encoding header ("不支持 Transfer-Encoding") and a
    // second Content-Length ("重复的 Content-Length"); a malformed length is
    // "Content-Length 无效". Without it the first Content-Length counts.
    bool strict_headers = false;
    // When set, the buffer is measured against the head limit after every
    // read, before the end of the head is looked for, so a head that ends in
    // the read crossing the limit is refused too. Without it only a buffer
    // past the limit with no end of head in it is.
    bool head_limit_every_read = false;
};

// Why a request could not be read: the text for the peer or the log, and
// whether it was the read's deadline that passed (kReadDeadlineText).
struct RequestReadError {
    std::string message;
    bool deadline_passed = false;
    RequestReadError(std::string text, bool deadline = false) : message(std::move(text)), deadline_passed(deadline) {}
    RequestReadError(const char* text) : message(text) {}
};

// Reads one request from a connected socket.
inline constexpr std::string_view kReadDeadlineText = "HTTP 请求读取超时";
std::expected<InboundRequest, RequestReadError> read_one_request(int fd, const RequestLimits& limits);

// "OK", "Bad Request", "Forbidden", "Not Found", "Conflict", "Too Many
// Requests", anything else "Error".
std::string_view response_reason(int status);
// The whole answer text with its fixed headers.
std::string format_response(int status, std::string_view body);
// Writes the answer completely, giving up at the deadline.
std::expected<void, std::string> write_response(int fd, int status, std::string_view body,
                                                std::chrono::steady_clock::time_point deadline);

// {"error": text}
std::string error_body(std::string_view text);

struct PostResult {
    int status = 0;
    std::string body;
};
// BodyRead: the answer's head arrived and reading its body failed.
enum class PostFailure { Timeout, Refused, Unreachable, TooLarge, BodyRead, Other };
struct PostError {
    PostFailure kind = PostFailure::Other;
    std::string client_text;  // the HTTP client's own text
};
// POSTs `json` with the content type application/json. An answer body over
// `max_answer_bytes` (0: the HTTP client's own cap) is cut off as TooLarge.
std::expected<PostResult, PostError> post_json(std::string_view url, std::string_view json,
                                               std::chrono::milliseconds connect_timeout,
                                               std::chrono::milliseconds total_timeout,
                                               std::uint64_t max_answer_bytes = 0);

}  // namespace qm::collaboration::lan

// What the MCP client's files share and nothing else uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"

namespace qm::mcp_client::detail {

std::string replace_all(std::string text, std::string_view needle, std::string_view with);
// Every occurrence of the secret, and of the token after "Bearer ", replaced.
std::string redact_one(std::string text, const std::string& secret);
bool visible_ascii_or_tab(std::string_view v);
bool is_event_stream(const core::HttpHeaders& headers);
// A message as it goes to an MCP server: compact, with the members of every
// object, at any depth, in ascending key order (what callers pass in too).
std::string mcp_wire_text(const core::Json& message);

// Bytes in, text out: a multi-byte character cut by a chunk boundary is held
// back for the next chunk; invalid sequences become U+FFFD.
class Utf8StreamDecoder {
public:
    std::string feed(std::string_view bytes);
    std::string finish();

private:
    std::string pending_;
};

// Cancels its token when the deadline passes before it is destroyed.
class DeadlineWatch {
public:
    DeadlineWatch(std::chrono::milliseconds timeout, const core::CancelToken& parent);
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    const core::CancelToken& token() const { return token_; }
    bool passed() const;

private:
    core::CancelToken token_;
    std::chrono::steady_clock::time_point deadline_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool passed_ = false;
    std::thread thread_;
};

}  // namespace qm::mcp_client::detail

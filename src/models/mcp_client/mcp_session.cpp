// MCP sessions over streamable HTTP: the initialize handshake, tool calls,
// one exchange with its JSON or event-stream reply, and the shaping of
// every error text that leaves an exchange.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/base/redaction.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "models/mcp_client/mcp_client.h"
#include "models/mcp_client/mcp_internal.h"

namespace qm::mcp_client {

namespace detail {

// An empty needle would match at every position without end, so it returns the text as it came.
std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
    if (needle.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), with);
        // Goes on behind the inserted text, so a replacement that contains the needle is not
        // replaced again.
        pos += with.size();
    }
    return text;
}

// The full value goes first, then the bare token. With the secret "Bearer abc", both "Bearer abc"
// and a lone "abc" become [REDACTED].
std::string redact_one(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    text = replace_all(std::move(text), secret, "[REDACTED]");
    // The length test leaves out a value that is "Bearer " and nothing more, which has no token to
    // look for.
    if (secret.size() > 7 && secret.starts_with("Bearer ")) text = replace_all(std::move(text), secret.substr(7), "[REDACTED]");
    return text;
}

// Joins the new bytes to those held back, emits what is complete and keeps the rest. Text comes
// out in order, and at most three bytes wait between calls.
std::string Utf8StreamDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    // Hold back a multi-byte sequence that the next chunk may complete.
    std::size_t keep = 0;
    // Walks back from the end to the last lead byte. Three steps are enough, since a UTF-8
    // character has at most four bytes and an unfinished one at most three.
    for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
        const unsigned char c = static_cast<unsigned char>(pending_[pending_.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Held back only if the character needs more bytes than are there. For a chunk ending in
        // E4 BD, the lead E4 is found at back = 2 and needs 3, so both bytes wait. Bytes such as
        // C0 or F5 cannot start a valid character, so waiting would not help and they are
        // converted now.
        if (need > back && c >= 0xC2 && c <= 0xF4) keep = back;
        break;
    }
    std::string ready = core::to_valid_utf8_lossy(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return ready;
}

// For the end of the stream: no more bytes can complete what is held, so an unfinished character
// comes out as U+FFFD. The decoder is empty afterwards.
std::string Utf8StreamDecoder::finish() {
    std::string rest = core::to_valid_utf8_lossy(pending_);
    pending_.clear();
    return rest;
}

bool visible_ascii_or_tab(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

// Sorting makes equal messages give equal bytes, however the caller ordered the members.
std::string mcp_wire_text(const core::Json& message) { return core::to_json_text(core::with_sorted_keys(message)); }

// Compares a lower-cased copy by prefix, so "Text/Event-Stream; charset=utf-8" counts as a stream.
// A missing header, or one with control or non-ASCII bytes, means no stream.
bool is_event_stream(const core::HttpHeaders& headers) {
    auto it = headers.find("content-type");
    if (it == headers.end() || !visible_ascii_or_tab(it->second)) return false;
    std::string lower = it->second;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.starts_with("text/event-stream");
}

// The deadline is fixed before the thread starts, so the time needed to start it counts against
// the timeout. The token is a child of the parent, so a cancel by the caller reaches the same
// transfer. The thread starts in the body, when the members it uses are already constructed.
DeadlineWatch::DeadlineWatch(std::chrono::milliseconds timeout, const core::CancelToken& parent)
    : token_(parent.child()), deadline_(std::chrono::steady_clock::now() + timeout) {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lk(mu_);
        while (!done_) {
            // A wake-up without a timeout goes round the loop and checks done_ again, so a
            // spurious one neither cancels nor ends the watch.
            if (cv_.wait_until(lk, deadline_) == std::cv_status::timeout && !done_) {
                // Set before the cancel, so whoever sees the token cancelled by the deadline also
                // sees passed() return true. The lock is released first because cancel() may wake
                // code that calls passed(), which takes the same mutex.
                passed_ = true;
                lk.unlock();
                token_.cancel();
                return;
            }
        }
    });
}

// Ends the watch early and joins, so the thread cannot touch the members after they are gone. An
// exchange that finishes before its deadline does not wait for it.
DeadlineWatch::~DeadlineWatch() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Changed under the lock: otherwise the thread could test done_, miss the notification and
        // sleep until the deadline.
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool DeadlineWatch::passed() const {
    std::lock_guard<std::mutex> g(mu_);
    return passed_;
}

}  // namespace detail

// Takes the complete events off the front of the buffer and leaves the unfinished tail for the
// next call. From "data: a\ndata: b\n\ndata: c" it returns one event, "a\nb", and the buffer keeps
// "data: c". Callers must therefore append to the same buffer from chunk to chunk.
std::vector<std::string> split_sse_events(std::string& buffer) {
    std::vector<std::string> out;
    std::size_t sep;
    while ((sep = buffer.find("\n\n")) != std::string::npos) {
        const std::string event = buffer.substr(0, sep);
        buffer.erase(0, sep + 2);
        std::vector<std::string> values;
        std::size_t pos = 0;
        while (true) {
            const std::size_t nl = event.find('\n', pos);
            std::string line = event.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() >= 5 && line.starts_with("data:")) {
                std::string value = line.substr(5);
                // One space after the colon belongs to the format; further spaces are part of the
                // value and stay.
                if (!value.empty() && value.front() == ' ') value.erase(0, 1);
                values.push_back(std::move(value));
            }
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        // An event without data lines, such as a comment sent to keep the connection open, yields
        // nothing.
        if (values.empty()) continue;
        std::string joined;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) joined += '\n';
            joined += values[i];
        }
        out.push_back(std::move(joined));
    }
    return out;
}

// Treats the value of each extra header as a secret, whatever the header is called, because
// callers pass their credentials this way.
std::string redact_header_values(std::string_view text, const McpHeaders& headers) {
    std::string out(text);
    for (const auto& [name, value] : headers) out = detail::redact_one(std::move(out), value);
    return out;
}

// Expects text that is already redacted. The cap counts Unicode characters, not bytes, so it does
// not split one.
std::string cap_error_text(std::string_view text) { return base::sanitize_log_message(core::prefix_scalars(text, 2000)); }

// The variant tells three cases apart: McpNotMine, a string for an error reply, and Json for a
// result. Unlike match_one_shot_reply it insists on an id, since a session numbers its requests.
McpReplyMatch match_json_rpc_reply(const Json& message, std::optional<std::uint64_t> expected_id) {
    if (!message.is_object() || !expected_id) return McpNotMine{};
    auto id = message.find("id");
    if (id == message.end()) return McpNotMine{};
    // A negative id is turned away before the unsigned read below, where it would wrap to a large
    // positive number.
    const bool integer = id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0);
    if (!integer || id->get<std::uint64_t>() != *expected_id) return McpNotMine{};
    if (auto e = message.find("error"); e != message.end()) return std::string("MCP 返回错误: ") + core::to_json_text(*e);
    if (auto r = message.find("result"); r != message.end()) return Json(*r);
    // The id matches but there is neither error nor result; this counts as a success with a null
    // result, not as a foreign message.
    return Json(nullptr);
}

// One POST and its reply. Without an expected_id the message is a notification and no answer is
// read. With one, the reply comes either from the event stream, found in the callback, or from a
// JSON body parsed after the transfer.
std::expected<McpExchange, std::string> send_mcp_message(const McpHttpSession& session,
                                                         std::optional<std::uint64_t> expected_id, const Json& message,
                                                         const core::CancelToken& cancel) {
    // Texts that may quote the server or the transport pass through here, so header values are
    // gone before the error is returned.
    auto shape = [&](std::string_view text) { return cap_error_text(redact_header_values(text, session.extra_headers)); };
    auto req = core::HttpRequest::make("POST", session.endpoint_url, detail::mcp_wire_text(message));
    req.header("Content-Type", "application/json").header("Accept", "application/json, text/event-stream");
    // Both fields are empty during the initialize request and are filled from its answer, so later
    // messages carry them.
    if (session.negotiated_protocol_version) req.header("MCP-Protocol-Version", *session.negotiated_protocol_version);
    if (session.mcp_session_id) req.header("Mcp-Session-Id", *session.mcp_session_id);
    for (const auto& [name, value] : session.extra_headers) req.header(name, value);

    core::CancelToken transfer = cancel.child();
    bool stream = false, decided = false;
    std::string buffer;
    detail::Utf8StreamDecoder decoder;
    std::optional<McpReplyMatch> outcome;
    bool notified = false;
    // Runs while send is working and writes to the locals above by reference, so they must outlive
    // the send call.
    req.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders& headers) {
        if (outcome || notified) return;
        if (!expected_id) {
            notified = true;  // a notification's body is not read
            transfer.cancel();
            return;
        }
        if (!decided) {
            decided = true;
            stream = detail::is_event_stream(headers);
        }
        // A plain JSON body is not gathered here; it is read from response->body after the
        // transfer.
        if (!stream) return;
        buffer += decoder.feed(chunk);
        for (const std::string& data : split_sse_events(buffer)) {
            auto parsed = core::parse_json(data);
            if (!parsed) continue;
            McpReplyMatch m = match_json_rpc_reply(*parsed, expected_id);
            if (std::holds_alternative<McpNotMine>(m)) continue;
            outcome = std::move(m);
            transfer.cancel();  // events after the reply are not needed
            return;
        }
    };
    auto response = session.client.send(req, transfer);
    // These two cases come before the test of response, because the callback cancelled the
    // transfer itself and send may report that as an error.
    if (notified) return McpExchange{Json(nullptr), response ? response->headers : core::HttpHeaders{}};
    if (outcome) {
        if (auto* err = std::get_if<std::string>(&*outcome)) return std::unexpected(shape(*err));
        return McpExchange{std::get<Json>(std::move(*outcome)), response ? response->headers : core::HttpHeaders{}};
    }
    if (!response) {
        if (response.error().is_cancelled()) return std::unexpected(std::string("已取消"));
        // decided and stream show that the failure came after event-stream data had begun to
        // arrive, which gets a different text from a request that failed earlier.
        if (decided && stream) return std::unexpected(shape("读 SSE 流失败: " + response.error().text()));
        return std::unexpected(shape("HTTP 请求失败: " + response.error().text()));
    }
    if (response->status < 200 || response->status > 299) {
        const std::string body = core::to_valid_utf8_lossy(response->body);
        return std::unexpected(shape(fmt::format("HTTP {}: {}", core::status_with_reason(response->status),
                                                 std::string(core::prefix_scalars(body, 300)))));
    }
    if (!expected_id) return McpExchange{Json(nullptr), response->headers};
    // The callback would have set outcome had the reply come, so an event stream that gets this
    // far ended without it.
    if (detail::is_event_stream(response->headers)) return std::unexpected(shape("SSE 流已结束,仍未等到响应"));
    auto parsed = core::parse_json(response->body);
    if (!parsed) return std::unexpected(shape("解析 MCP 响应失败: " + parsed.error().text()));
    McpReplyMatch m = match_json_rpc_reply(*parsed, expected_id);
    // A JSON body holds the one answer to this request, so a foreign or missing id is an error
    // here, whereas in a stream such a message is skipped.
    if (std::holds_alternative<McpNotMine>(m))
        return std::unexpected(shape(fmt::format("MCP 响应 id 不匹配(期望 {})", *expected_id)));
    if (auto* err = std::get_if<std::string>(&m)) return std::unexpected(shape(*err));
    return McpExchange{std::get<Json>(std::move(m)), response->headers};
}

// Runs the exchange under a DeadlineWatch that covers all of it, from connecting to the last chunk
// read.
std::expected<McpExchange, std::string> send_mcp_message_with_timeout(const McpHttpSession& session,
                                                                      std::optional<std::uint64_t> expected_id,
                                                                      const Json& message,
                                                                      std::chrono::milliseconds timeout,
                                                                      const core::CancelToken& cancel) {
    detail::DeadlineWatch watch(timeout, cancel);
    auto result = send_mcp_message(session, expected_id, message, watch.token());
    // Asked before the result is used: a transfer cut by the deadline comes back as a plain
    // cancel, and only the watch can tell it from one by the caller. Once the deadline has passed,
    // the timeout is reported whatever the result was.
    if (watch.passed()) {
        // Cut to whole seconds, so 2500 ms is shown as 2s.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return std::unexpected(fmt::format("MCP HTTP 请求超时({}s)", secs));
    }
    return result;
}

// Connects, sends initialize, stores what the server answered and then sends the initialized
// notification. The order matters: the notification has to carry the session id and protocol
// version taken from the first reply.
std::expected<std::unique_ptr<McpHttpClient>, std::string> open_mcp_http_session(std::string_view endpoint_url,
                                                                                 McpHeaders extra_headers,
                                                                                 const McpTimeouts& timeouts,
                                                                                 const core::CancelToken& cancel) {
    const std::string url(core::trim_unicode_whitespace(endpoint_url));
    auto client = core::http_client_builder_for_url(url).connect_timeout(timeouts.connect).build();
    if (!client) return std::unexpected("构建 HTTP 客户端失败: " + client.error().text());
    auto session = std::make_unique<McpHttpSession>(McpHttpSession{std::move(extra_headers), url, std::nullopt,
                                                                    std::nullopt, std::move(*client)});
    const Json initialize = {
        {"id", 0},
        {"jsonrpc", "2.0"},
        {"method", "initialize"},
        {"params",
         {{"capabilities", Json::object()},
          {"clientInfo", {{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}}},
          {"protocolVersion", std::string(kMcpProtocolVersion)}}},
    };
    auto opened = send_mcp_message_with_timeout(*session, 0, initialize, timeouts.initialize, cancel);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto it = opened->headers.find("mcp-session-id"); it != opened->headers.end()) {
        bool ok = true;
        for (unsigned char c : it->second) ok = ok && (c == '\t' || (c >= 32 && c <= 126));
        // A session id that could not be sent back as a header value is dropped, and the session
        // goes on without one.
        if (ok) session->mcp_session_id = it->second;
    }
    // The server may answer with another protocol version than the one offered; its choice is what
    // later requests state. Without a string here that header is left out.
    if (opened->result.is_object())
        if (auto v = opened->result.find("protocolVersion"); v != opened->result.end() && v->is_string())
            session->negotiated_protocol_version = v->get<std::string>();
    const Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    // A failed notification is only logged: the handshake has its answer, so the session is still
    // handed out.
    if (auto sent = send_mcp_message_with_timeout(*session, std::nullopt, initialized, timeouts.initialize, cancel); !sent)
        base::log_operation_failure("mcp", "http_initialized_notification", sent.error());
    return std::make_unique<McpHttpClient>(std::move(session), timeouts);
}

// Takes a fresh id for each call, so a reply can be matched to its request. An answer in which the
// tool itself reports failure is still a success here; callers look into the result for that.
std::expected<Json, std::string> call_mcp_tool(McpHttpClient& client, std::string_view tool_name, const Json& arguments,
                                               const core::CancelToken& cancel) {
    const std::uint64_t id = client.take_request_id();
    const Json call = {{"id", id},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"arguments", arguments}, {"name", std::string(tool_name)}}}};
    auto sent = send_mcp_message_with_timeout(client.session(), id, call, client.timeouts().tool_call, cancel);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return std::move(sent->result);
}

// Trailing slashes are dropped so that a configured base ending in "/" does not give a double
// slash before "mcp". The query names the tools wanted.
std::string exa_keyless_endpoint(const settings::V5Settings* s) {
    std::string base = s ? settings::endpoint_or(*s, &settings::V5ServiceEndpoints::exa_base_url, kExaBuiltinBase)
                         : std::string(kExaBuiltinBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/mcp?tools=web_search_exa,web_fetch_exa,web_search_advanced_exa";
}

// Opens the session without extra headers, so no key is sent. The second member of the pair is
// "keyless" on success and on failure alike.
std::pair<std::expected<std::unique_ptr<McpHttpClient>, std::string>, std::string> open_exa_keyless_session(
    std::string_view endpoint_url, const McpTimeouts& timeouts) {
    auto opened = open_mcp_http_session(endpoint_url, {}, timeouts);
    if (!opened) return {std::unexpected("Exa 免费额度连接失败：" + opened.error()), "keyless"};
    return {std::move(opened), "keyless"};
}

}  // namespace qm::mcp_client

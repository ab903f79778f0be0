// One JSON-RPC request without a session, its reply bounded to 4 MiB, and
// its typed error.
#include <fmt/format.h>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "models/mcp_client/mcp_client.h"
#include "models/mcp_client/mcp_internal.h"

namespace qm::mcp_client {

// Only puts wording around what each alternative already holds; the messages were redacted and
// capped when call_mcp_once built the error. std::visit needs a call operator for each
// alternative, so a new error kind will not compile until it has its text here.
std::string McpCallError::text() const {
    struct V {
        std::string operator()(const HttpStatus& e) const { return fmt::format("HTTP {}: {}", e.status, e.body); }
        std::string operator()(const JsonRpcError& e) const {
            if (e.code) return fmt::format("MCP 返回错误 code={}: {}", *e.code, e.message);
            return "MCP 返回错误: " + e.message;
        }
        std::string operator()(const TransportError& e) const { return "HTTP 请求失败: " + e.message; }
        std::string operator()(const DeadlinePassed&) const { return "MCP HTTP 请求超时"; }
        std::string operator()(const BadReply& e) const { return "解析 MCP 响应失败: " + e.message; }
    };
    return std::visit(V{}, value);
}

// Redacts first and caps last. In the other order a secret lying across the cap would be cut,
// would no longer match, and its first part would stay in the text.
std::string redact_secret_values(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const std::string& s : secrets) out = detail::redact_one(std::move(out), s);
    return cap_error_text(out);
}

// Sorts one parsed message into Error, Result or NotMine. A default McpOneShotMatch is what the
// early returns hand back, so callers rely on its kind being NotMine.
McpOneShotMatch match_one_shot_reply(const Json& message, const std::vector<std::string>& secrets) {
    McpOneShotMatch m;
    if (!message.is_object()) return m;
    // A missing or null id is accepted, since one request is in flight and a server may fail to
    // read its id. An id that is present must be the integer 1 sent by call_mcp_once: "1" as a
    // string or 2 is not ours.
    if (auto id = message.find("id"); id != message.end() && !id->is_null()) {
        const bool one = (id->is_number_integer() || id->is_number_unsigned()) && id->get<std::int64_t>() == 1;
        if (!one) return m;
    }
    // Looked up before "result", so a message carrying both counts as an error.
    if (auto e = message.find("error"); e != message.end()) {
        m.kind = McpOneShotMatch::Kind::Error;
        if (e->is_object()) {
            // An unsigned code above INT64_MAX does not fit the field and leaves it empty, as does
            // a code that is not an integer.
            if (auto c = e->find("code"); c != e->end() && c->is_number_integer() &&
                                          (!c->is_number_unsigned() || c->get<std::uint64_t>() <= INT64_MAX))
                m.error.code = c->get<std::int64_t>();
            // Without a string message the whole error object becomes the text, so {"code":5}
            // gives code 5 and the message {"code":5}.
            if (auto msg = e->find("message"); msg != e->end() && msg->is_string())
                m.error.message = msg->get<std::string>();
            else
                m.error.message = core::to_json_text(*e);
        } else {
            m.error.message = core::to_json_text(*e);
        }
        m.error.message = redact_secret_values(m.error.message, secrets);
        return m;
    }
    if (auto r = message.find("result"); r != message.end()) {
        m.kind = McpOneShotMatch::Kind::Result;
        m.result = *r;
    }
    return m;
}

// Sends the request and reads the reply as it arrives. An event stream is searched chunk by chunk
// and dropped once the reply is found; a plain JSON body is collected and parsed after the
// transfer.
std::expected<Json, McpCallError> call_mcp_once(std::string_view endpoint_url, std::string_view method,
                                                const Json& params, const McpHeaders& extra_headers,
                                                const std::vector<std::string>& secrets,
                                                const core::CancelToken& cancel,
                                                std::optional<std::chrono::milliseconds> limit) {
    auto shape = [&](std::string_view text) { return redact_secret_values(text, secrets); };
    auto fail = [](auto variant) { return std::unexpected(McpCallError{std::move(variant)}); };
    const std::string url(core::trim_unicode_whitespace(endpoint_url));
    auto client = core::http_client_builder_for_url(url).connect_timeout(std::chrono::seconds(10)).build();
    if (!client) return fail(McpCallError::TransportError{shape(client.error().text())});
    const Json body = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
    auto req = core::HttpRequest::make("POST", url, detail::mcp_wire_text(body));
    req.header("Content-Type", "application/json").header("Accept", "application/json, text/event-stream");
    for (const auto& [name, value] : extra_headers) req.header(name, value);
    if (limit) req.timeout = *limit;

    // A child token lets the chunk callback end this transfer itself while the caller's cancel
    // still reaches it.
    core::CancelToken transfer = cancel.child();
    bool decided = false, stream = false, too_large = false;
    std::size_t received = 0;
    std::string json_body, buffer;
    detail::Utf8StreamDecoder decoder;
    std::optional<McpOneShotMatch> outcome;
    // Stops at the first event that answers the request. Events that are not JSON or belong to
    // another message are passed over, because a server may send notifications ahead of the reply.
    auto examine = [&](std::vector<std::string> events) {
        for (const std::string& data : events) {
            auto parsed = core::parse_json(data);
            if (!parsed) continue;
            McpOneShotMatch m = match_one_shot_reply(*parsed, secrets);
            if (m.kind == McpOneShotMatch::Kind::NotMine) continue;
            outcome = std::move(m);
            return true;
        }
        return false;
    };
    req.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders& headers) {
        // Chunks may still come after a cancel; they must neither replace the outcome nor grow the
        // buffers.
        if (outcome || too_large) return;
        if (!decided) {
            decided = true;
            stream = detail::is_event_stream(headers);
        }
        // Checked before the chunk is stored, so a body of exactly the limit passes and one byte
        // more fails. The chunk that crosses the limit is not searched for a reply.
        if (received + chunk.size() > kOneShotReplyLimit) {
            too_large = true;
            transfer.cancel();
            return;
        }
        received += chunk.size();
        if (!stream) {
            json_body.append(chunk);
            return;
        }
        buffer += decoder.feed(chunk);
        if (examine(split_sse_events(buffer))) transfer.cancel();
    };
    auto response = client->send(req, transfer);
    // The callback's own cancel can make send return an error, so too_large and outcome are looked
    // at before the response. They cannot both be set, as the callback returns early once either
    // is.
    if (too_large) return fail(McpCallError::BadReply{"响应过大"});
    auto finish = [&]() -> std::expected<Json, McpCallError> {
        if (outcome->kind == McpOneShotMatch::Kind::Error) return fail(outcome->error);
        return std::move(outcome->result);
    };
    // A reply found in the stream counts whatever the HTTP status was; a plain JSON body is read
    // only after the status check below.
    if (outcome) return finish();
    // Only a timeout under a caller's limit becomes DeadlinePassed; without a limit it is reported
    // as a TransportError.
    if (!response && limit && response.error().is_timeout()) return fail(McpCallError::DeadlinePassed{});
    if (!response) return fail(McpCallError::TransportError{shape(response.error().text())});
    if (response->status < 200 || response->status > 299) {
        const std::string text = core::to_valid_utf8_lossy(response->body);
        return fail(McpCallError::HttpStatus{static_cast<std::uint16_t>(response->status),
                                             shape(core::prefix_scalars(text, 300))});
    }
    if (detail::is_event_stream(response->headers)) {
        buffer += decoder.finish();
        // Closes the last event in case the server ended the stream without a blank line, so that
        // split_sse_events hands it out too.
        buffer += "\n\n";
        if (examine(split_sse_events(buffer))) return finish();
        return fail(McpCallError::BadReply{"SSE 流已结束，仍未等到响应"});
    }
    // A body that arrived without chunks (an empty one) is read as it is.
    if (!decided) json_body = response->body;
    auto parsed = core::parse_json(json_body);
    if (!parsed) return fail(McpCallError::BadReply{shape(parsed.error().text())});
    McpOneShotMatch m = match_one_shot_reply(*parsed, secrets);
    if (m.kind == McpOneShotMatch::Kind::NotMine) return fail(McpCallError::BadReply{"响应里没有 result / error"});
    outcome = std::move(m);
    return finish();
}

}  // namespace qm::mcp_client

/*
 * Drives the MCP client over HTTP against a fake server in the same process and checks both ends:
 * the result or error text a caller gets, and the requests the server recorded. A session is
 * opened by its handshake, then makes tool calls that are answered by handlers registered under
 * the tool's name; one-shot calls reach the same server without a handshake. The splitting,
 * matching and redaction helpers are also called directly, with no server. Many expectations are
 * literal text, so a change of wording, key order or client version has to be made here too.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/core/json.h"
#include "fakes/fake_mcp_server.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::mcp_client {
namespace {

using testing::FakeMcpServer;
using nlohmann::json;

// Short deadlines keep the failing cases fast; `connect` stays at its default of 10 s. The 1000 ms
// for a tool call also shows up as "(1s)" in the timeout text expected below, so the two change
// together.
McpTimeouts quick() {
    McpTimeouts t;
    t.initialize = std::chrono::milliseconds(3000);
    t.tool_call = std::chrono::milliseconds(1000);
    return t;
}

TEST(McpSession, OpensListsAndCallsTools) {
    FakeMcpServer server;
    server.on_tool("echo", [](const json& req, httplib::Response& res) {
        FakeMcpServer::json_reply(res, req["id"], {{"content", {{{"type", "text"}, {"text", req["params"]["arguments"]["q"]}}}}});
    });
    // The blanks around the URL are deliberate: the session must open although the endpoint is not
    // trimmed by the caller.
    auto client = open_mcp_http_session("  " + server.url() + " ", {{"Authorization", "Bearer tok"}}, quick());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->session().mcp_session_id.value_or(""), "sess-1");
    EXPECT_EQ((*client)->session().negotiated_protocol_version.value_or(""), "2025-03-26");

    auto first = call_mcp_tool(**client, "echo", {{"q", "合同"}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["content"][0]["text"], "合同");
    ASSERT_TRUE(call_mcp_tool(**client, "echo", {{"q", "2"}}));

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    // The handshake takes id 0, while the client's own counter starts at 1, so the two tool calls
    // below carry 1 and 2. The whole body is compared, which ties this literal to `kClientName`,
    // `kClientVersion` and `kMcpProtocolVersion`.
    EXPECT_EQ(seen[0].body,
              R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"QuillMark",)"
              R"("version":"0.5.43"},"protocolVersion":"2025-03-26"}})");
    // Session id and protocol version are learnt from the answer to this request, so it cannot
    // carry them yet. The notification that follows already must.
    EXPECT_FALSE(seen[0].has_session_id);
    EXPECT_FALSE(seen[0].has_protocol_version);
    EXPECT_EQ(seen[0].authorization, "Bearer tok");
    // A JSON-RPC notification has no id because no reply to it is awaited. It has to arrive before
    // the first tools/call.
    EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(seen[1].session_id, "sess-1");
    EXPECT_EQ(seen[1].protocol_version, "2025-03-26");
    EXPECT_EQ(json::parse(seen[2].body)["id"], 1);
    EXPECT_EQ(json::parse(seen[3].body)["id"], 2);
    EXPECT_EQ(seen[2].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"q":"合同"},"name":"echo"}})");

    // The listing goes one-shot: no session, no handshake.
    auto listed = call_mcp_once(server.url(), "tools/list", json::object(), {}, {});
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ((*listed)["tools"][0]["name"], "echo");
    // `seen` is a copy taken before the listing, so the record is read again. The listing's id is
    // 1 although the session has used 1 and 2: one-shot requests do not draw on the session's
    // counter.
    const auto after = server.seen();
    EXPECT_EQ(after.back().body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_FALSE(after.back().has_session_id);
}

// Callers build their arguments in whatever order suits them; what a server
// receives has the keys of every object ascending, at any depth.
TEST(McpSession, ArgumentsGoOutWithAscendingKeysAtEveryDepth) {
    FakeMcpServer server;
    server.on_tool("search", [](const json& req, httplib::Response& res) {
        FakeMcpServer::json_reply(res, req["id"], {{"content", json::array()}});
    });
    // Keys are out of order at three depths: "query" before "filters", "year" before "court", and
    // "z" before "a" in an object inside an array. Sorting the top level alone, or skipping
    // arrays, would fail the comparison.
    const core::Json arguments = {
        {"query", "借款合同"},
        {"filters", {{"year", 2024}, {"court", "北京"}, {"items", core::Json::array({{{"z", 1}, {"a", 2}}})}}},
        {"limit", 5}};
    const std::string sorted_arguments =
        R"({"filters":{"court":"北京","items":[{"a":2,"z":1}],"year":2024},"limit":5,"query":"借款合同"})";
    auto client = open_mcp_http_session(server.url(), {}, quick());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(call_mcp_tool(**client, "search", arguments));
    ASSERT_TRUE(call_mcp_once(server.url(), "tools/call", {{"name", "search"}, {"arguments", arguments}}, {}, {}));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    // One text serves both calls: the session's first tool call and the one-shot request each have
    // id 1. Entries 0 and 1 of the record are the handshake, so the calls are at 2 and 3.
    const std::string expected = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" +
                                 sorted_arguments + R"(,"name":"search"}})";
    EXPECT_EQ(seen[2].body, expected);
    EXPECT_EQ(seen[3].body, expected);
}

TEST(McpSession, AServerWithoutSessionOrVersionGetsNeitherHeader) {
    FakeMcpServer server;
    server.session_id.clear();
    server.send_protocol_version = false;
    server.on_tool("echo", [](const json& req, httplib::Response& res) { FakeMcpServer::json_reply(res, req["id"], 1); });
    auto client = open_mcp_http_session(server.url(), {}, quick());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(call_mcp_tool(**client, "echo", json::object()));
    // The loop covers the handshake as well as the tool call, so neither header may appear at any
    // stage.
    for (const auto& s : server.seen()) {
        EXPECT_FALSE(s.has_session_id);
        EXPECT_FALSE(s.has_protocol_version);
    }
}

TEST(McpSession, ConcurrentCallsNeverShareAnId) {
    FakeMcpServer server;
    // The request id is sent back as the result, which tells each thread the id its own call went
    // out with.
    server.on_tool("echo", [](const json& req, httplib::Response& res) { FakeMcpServer::json_reply(res, req["id"], req["id"]); });
    // Eight calls at once on a loaded machine: the deadline is not what is
    // tested here.
    McpTimeouts timeouts = quick();
    timeouts.tool_call = std::chrono::milliseconds(15000);
    auto client = open_mcp_http_session(server.url(), {}, timeouts);
    ASSERT_TRUE(client);
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::uint64_t> ids;
    std::vector<std::string> failures;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto r = call_mcp_tool(**client, "echo", json::object());
            // The lock is taken only after the call has returned. Holding it around the call would
            // run the eight one after another, and a clash of ids could no longer show.
            std::lock_guard<std::mutex> g(mu);
            if (r) {
                ids.push_back(r->get<std::uint64_t>());
            } else {
                failures.push_back(r.error());
            }
        });
    for (auto& t : threads) t.join();
    // Threads finish in any order, hence the sort. Eight draws from a counter that starts at 1
    // must give exactly 1 to 8; a shared id would appear twice and leave a gap. Failed calls also
    // leave gaps, so their texts are printed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8})) << ::testing::PrintToString(failures);
}

TEST(McpSession, EventStreamRepliesAndFailures) {
    FakeMcpServer server;
    // The client has to pass over a notification and an event that is not JSON before its reply
    // comes. That reply is spread over two data lines; they are joined by a newline, which falls
    // after a comma and is plain whitespace to the JSON parser.
    server.on_tool("stream", [](const json& req, httplib::Response& res) {
        FakeMcpServer::sse_reply(res, {R"(data: {"jsonrpc":"2.0","method":"notifications/progress"})", "data: not json",
                                       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + req["id"].dump() +
                                           ",\n" + R"(data: "result":{"ok":true}})"});
    });
    // The media type must be recognised whatever its case and with a parameter after it, and
    // "data:" must work without a following space.
    server.on_tool("mixed-case", [](const json& req, httplib::Response& res) {
        res.set_content("data:{\"jsonrpc\":\"2.0\",\"id\":" + req["id"].dump() + ",\"result\":7}\n\n",
                        "Text/Event-Stream; charset=utf-8");
    });
    // Without a blank line the event never completes, so a session call reports the end of the
    // stream instead of the result. One-shot calls differ: they accept such a tail, as case 6
    // further down shows.
    server.on_tool("no-blank-line", [](const json& req, httplib::Response& res) {
        res.set_content("data: {\"jsonrpc\":\"2.0\",\"id\":" + req["id"].dump() + ",\"result\":1}", "text/event-stream");
    });
    server.on_tool("fail", [](const json& req, httplib::Response& res) {
        res.set_content(json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"error", {{"code", -32602}, {"message", "bad"}}}}.dump(),
                        "application/json");
    });
    // `dump()` makes text of the number, so id 5 comes back as "5". Ids are matched as numbers,
    // and the string is refused.
    server.on_tool("string-id", [](const json& req, httplib::Response& res) {
        FakeMcpServer::json_reply(res, req["id"].dump(), 1);
    });
    // The token appears bare and as the full "Bearer" value, and both must be blanked. The 5000
    // extra bytes check that the error text is cut short.
    server.on_tool("denied", [](const json&, httplib::Response& res) {
        res.status = 401;
        res.set_content("token tok-secret-value is not valid; Bearer tok-secret-value" + std::string(5000, 'x'), "text/plain");
    });
    // Up to 300 waits of 10 ms make about 3 s, well past the 1 s deadline. Checking `stopping()`
    // ends the wait early when the server shuts down.
    server.on_tool("slow", [&server](const json& req, httplib::Response& res) {
        for (int i = 0; i < 300 && !server.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        FakeMcpServer::json_reply(res, req["id"], 1);
    });
    server.on_tool("dies", [](const json& req, httplib::Response& res) {
        const std::string partial = "data: {\"jsonrpc\":\"2.0\",\"id\":" + req["id"].dump();
        res.set_chunked_content_provider("text/event-stream", [partial](std::size_t offset, httplib::DataSink& sink) {
            // `offset` counts the bytes already sent: the first pass writes the partial event, and
            // the next sees a non-zero offset and returns false, which makes httplib drop the
            // connection.
            if (offset == 0) {
                sink.write(partial.data(), partial.size());
                return true;
            }
            return false;  // the server goes away in the middle of the reply
        });
    });
    auto client = open_mcp_http_session(server.url(), {{"Authorization", "Bearer tok-secret-value"}}, quick());
    ASSERT_TRUE(client) << client.error();

    auto streamed = call_mcp_tool(**client, "stream", json::object());
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(core::to_json_text(*streamed), R"({"ok":true})");
    EXPECT_EQ(call_mcp_tool(**client, "mixed-case", json::object()).value(), 7);
    EXPECT_EQ(call_mcp_tool(**client, "no-blank-line", json::object()).error(), "SSE 流已结束,仍未等到响应");
    EXPECT_EQ(call_mcp_tool(**client, "fail", json::object()).error(), R"(MCP 返回错误: {"code":-32602,"message":"bad"})");
    EXPECT_TRUE(call_mcp_tool(**client, "string-id", json::object()).error().starts_with("MCP 响应 id 不匹配(期望 "));
    EXPECT_TRUE(call_mcp_tool(**client, "unknown", json::object()).error().starts_with("MCP 返回错误: "));

    const std::string denied = call_mcp_tool(**client, "denied", json::object()).error();
    EXPECT_TRUE(denied.starts_with("HTTP 401 Unauthorized: token [REDACTED] is not valid; [REDACTED]")) << denied;
    EXPECT_EQ(denied.find("tok-secret-value"), std::string::npos);
    EXPECT_LT(denied.size(), 400u);

    EXPECT_EQ(call_mcp_tool(**client, "slow", json::object()).error(), "MCP HTTP 请求超时(1s)");
    // A dropped connection may surface as a read error or as a plain end of stream, so either text
    // passes.
    const std::string died = call_mcp_tool(**client, "dies", json::object()).error();
    EXPECT_TRUE(died.starts_with("读 SSE 流失败: ") || died == "SSE 流已结束,仍未等到响应") << died;
}

TEST(McpSession, OpeningFailures) {
    auto down = open_mcp_http_session("http://127.0.0.1:1/mcp", {}, quick());
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("HTTP 请求失败: ")) << down.error();
    FakeMcpServer server;
    // 202 is a success status, so the failure has to come from parsing the empty body, not from
    // the status check.
    server.answer_all([](const json&, httplib::Response& res) {
        res.status = 202;  // an empty body where a reply is awaited
    });
    auto empty = open_mcp_http_session(server.url(), {}, quick());
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("解析 MCP 响应失败: ")) << empty.error();
    auto exa = open_exa_keyless_session("http://127.0.0.1:1/mcp?tools=web_search_exa", quick());
    // The label in the second member is set even when opening fails. The first member then holds
    // the session's own error behind an Exa prefix.
    EXPECT_EQ(exa.second, "keyless");
    ASSERT_FALSE(exa.first);
    EXPECT_TRUE(exa.first.error().starts_with("Exa 免费额度连接失败：HTTP 请求失败: "));
}

TEST(McpPieces, EventSplitting) {
    // Data lines are joined by newlines and lose at most one leading space, so "data:  c" gives "
    // c". The second event has no data line: it is consumed but yields nothing. The unfinished
    // tail stays in the buffer for the next call.
    std::string buffer = "data: a\ndata:b\ndata:  c\n\nid: 3\nevent: x\n\ndata: tail";
    EXPECT_EQ(split_sse_events(buffer), (std::vector<std::string>{"a\nb\n c"}));
    EXPECT_EQ(buffer, "data: tail");
    // Only two newlines in a row end an event. "\r\n\r\n" therefore separates nothing, and "tail"
    // and "next" come out as one event. A "\r" goes only together with the "\n" after it, so the
    // one before the closing pair stays on "next".
    buffer += "\r\n\r\ndata: next\r\n\n";
    EXPECT_EQ(split_sse_events(buffer), (std::vector<std::string>{"tail\nnext\r"}));
    std::string crlf = "data: x\r\n\r\n";
    EXPECT_TRUE(split_sse_events(crlf).empty());
}

TEST(McpPieces, ReplyMatching) {
    auto match = [](std::string text, std::uint64_t id) { return match_json_rpc_reply(json::parse(text), id); };
    EXPECT_TRUE(std::holds_alternative<McpNotMine>(match(R"({"id":"1","result":1})", 1)));
    EXPECT_TRUE(std::holds_alternative<McpNotMine>(match(R"({"id":1.5,"result":1})", 1)));
    EXPECT_TRUE(std::holds_alternative<McpNotMine>(match(R"({"method":"x"})", 1)));
    // A matching id with neither result nor error counts as a result of null, not as a foreign
    // message.
    EXPECT_EQ(std::get<Json>(match(R"({"id":1})", 1)), nullptr);
    EXPECT_EQ(std::get<std::string>(match(R"({"id":1,"error":"boom"})", 1)), R"(MCP 返回错误: "boom")");
}

TEST(McpPieces, Redaction) {
    // The full header value has to be replaced before the bare token; the other way round, "Bearer
    // [REDACTED]" would be left in the text.
    EXPECT_EQ(redact_header_values("a Bearer k-123456 b k-123456", {{"Authorization", "Bearer k-123456"}, {"X", ""}}),
              "a [REDACTED] b [REDACTED]");
    EXPECT_EQ(redact_secret_values("key=abc", {"abc"}), "key=[REDACTED]");
    EXPECT_EQ(cap_error_text(std::string(2500, 'y')).size(), 2000u);
}

TEST(McpOnce, ErrorsAndLimits) {
    FakeMcpServer server;
    // The test thread sets these and the server's handler reads them on another thread, hence the
    // atomics.
    std::atomic<int> mode{0};
    std::atomic<std::size_t> size{0};
    server.answer_all([&](const json&, httplib::Response& res) {
        switch (mode.load()) {
            case 0: res.set_content(R"({"result":{"a":1}})", "application/json"); break;
            case 1: res.set_content(R"({"id":2,"result":1})", "application/json"); break;
            case 2: res.set_content(R"({"id":1,"error":{"code":-32602,"message":"参数错 svc-key-9"}})", "application/json"); break;
            case 3: res.set_content(R"({"id":1,"error":"plain"})", "application/json"); break;
            case 4: {
                // A JSON string padded to the exact size.
                const std::string head = R"({"id":1,"result":")";
                // The head is 18 bytes and the closing quote and brace are 2, so the filler is
                // `size` less 20 and the body is exactly `size` bytes long.
                res.set_content(head + std::string(size - head.size() - 2, 'z') + "\"}", "application/json");
                break;
            }
            case 5:
                res.status = 500;
                res.set_content("internal: svc-key-9", "text/plain");
                break;
            case 6: res.set_content("data: {\"id\":1,\"result\":\"sse\"}", "text/event-stream"); break;
            case 7: res.set_content("data: {\"method\":\"ping\"}\n\n", "text/event-stream"); break;
        }
    });
    const std::vector<std::string> secrets{"svc-key-9"};
    // The mode is stored before the request goes out, and the call blocks until it is answered, so
    // each reply belongs to the mode just set.
    auto once = [&](int m) {
        mode = m;
        return call_mcp_once(server.url(), "tools/call", json::object(), {{"X-Key", "svc-key-9"}}, secrets);
    };
    // One-shot matching accepts a reply with no id at all, but the next case shows that a
    // different id is not accepted.
    EXPECT_EQ(core::to_json_text(once(0).value()), R"({"a":1})");
    EXPECT_EQ(once(1).error().text(), "解析 MCP 响应失败: 响应里没有 result / error");
    EXPECT_EQ(once(2).error().text(), "MCP 返回错误 code=-32602: 参数错 [REDACTED]");
    EXPECT_EQ(once(3).error().text(), R"(MCP 返回错误: "plain")");
    // The limit is inclusive: 4194304 bytes pass and one byte more is refused.
    size = kOneShotReplyLimit;
    EXPECT_TRUE(once(4).has_value());
    size = kOneShotReplyLimit + 1;
    EXPECT_EQ(once(4).error().text(), "解析 MCP 响应失败: 响应过大");
    const auto status = once(5).error();
    EXPECT_EQ(status.text(), "HTTP 500: internal: [REDACTED]");
    EXPECT_EQ(once(6).value(), "sse");
    // This text has a full-width comma where the session's has an ASCII one. Both are compared
    // exactly, so they are not interchangeable.
    EXPECT_EQ(once(7).error().text(), "解析 MCP 响应失败: SSE 流已结束，仍未等到响应");
    EXPECT_EQ(McpCallError{McpCallError::DeadlinePassed{}}.text(), "MCP HTTP 请求超时");
    EXPECT_TRUE(call_mcp_once("http://127.0.0.1:1/", "tools/list", json::object(), {}, {})
                    .error()
                    .text()
                    .starts_with("HTTP 请求失败: "));
}

}  // namespace
}  // namespace qm::mcp_client

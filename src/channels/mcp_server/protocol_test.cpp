/*
 * Tests the message handling mostly from raw input line to exact output line, with a fake runner
 * in place of the real tools. line_for joins answer_mcp_line and mcp_response_line, so those cases
 * also cover parsing, batches and the closing newline. The initialize and tools/list tests call
 * their functions directly and look at the JSON instead of the text.
 */
#include "channels/mcp_server/protocol.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"
#include "channels/mcp_server/mcp_server.h"

namespace qm::mcp_server {
namespace {

using core::Json;

// A runner that knows one tool and records what it was asked.
struct FakeRunner {
    // Filled before the name is checked, so calls to unknown tools are recorded too.
    std::vector<std::pair<std::string, Json>> calls;
    McpToolRunner runner() {
        // The lambda holds a pointer to this object, so the FakeRunner must outlive the runner it
        // returns.
        return [this](std::string_view name, const Json& arguments) -> std::optional<McpToolOutput> {
            calls.emplace_back(std::string(name), arguments);
            if (name != "list_cases") return std::nullopt;
            return McpToolOutput{"答案", false};
        };
    }
};

// An empty string means that no response was produced; the expected lines in the table below end
// with a newline, so the two can't be confused.
std::string line_for(std::string_view input, FakeRunner& fake) {
    auto answer = answer_mcp_line(input, fake.runner());
    return answer ? mcp_response_line(*answer) : std::string();
}

TEST(McpRawLines, AnswerEachLineAsTheProtocolSays) {
    struct Case {
        std::string input, output;
    };
    // The output is compared byte for byte, key order included: the id {"b":1,"a":2} comes back as
    // {"a":2,"b":1}. Two JSON values on one line count as a parse error. In a batch each request
    // adds one element and a notification adds none, so ping, notification, ping gives an array of
    // two, and a batch of notifications alone gives no line at all. An empty batch is answered
    // with a single error object, not an array.
    const std::vector<Case> cases = {
        {"", ""},
        {"   \t\r\n", ""},
        {"{", R"({"error":{"code":-32700,"message":"无法解析 JSON（Parse error）"},"id":null,"jsonrpc":"2.0"})" "\n"},
        {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
         R"({"error":{"code":-32700,"message":"无法解析 JSON（Parse error）"},"id":null,"jsonrpc":"2.0"})" "\n"},
        {"[]", R"({"error":{"code":-32600,"message":"空的批量请求"},"id":null,"jsonrpc":"2.0"})" "\n"},
        {R"([{"id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"id":"b","method":"ping"}])",
         R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":"b","jsonrpc":"2.0","result":{}}])" "\n"},
        {R"([{"method":"notifications/initialized"}])", ""},
        {R"([[1],5])",
         R"([{"error":{"code":-32600,"message":"请求必须是 JSON 对象"},"id":null,"jsonrpc":"2.0"},)"
         R"({"error":{"code":-32600,"message":"请求必须是 JSON 对象"},"id":null,"jsonrpc":"2.0"}])" "\n"},
        {R"({"jsonrpc":"2.0","id":7})", ""},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_cases"}})", ""},
        {"{\"id\":{\"b\":1,\"a\":2},\"method\":\"ping\"}\r\n", R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{}})" "\n"},
        {R"({"id":null,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"不支持的方法：resources/list"},"id":null,"jsonrpc":"2.0"})" "\n"},
        {R"({"id":2,"method":"tools/call","params":{"name":"list_cases","arguments":[]}})",
         R"({"error":{"code":-32602,"message":"arguments 必须是对象"},"id":2,"jsonrpc":"2.0"})" "\n"},
        {R"({"id":3,"method":"tools/call","params":{"name":5}})",
         R"({"error":{"code":-32602,"message":"tools/call 缺少工具名 name"},"id":3,"jsonrpc":"2.0"})" "\n"},
        {R"({"id":4,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"tools/call 缺少工具名 name"},"id":4,"jsonrpc":"2.0"})" "\n"},
        {R"({"id":5,"method":"tools/call","params":{"name":"List_cases"}})",
         R"({"error":{"code":-32602,"message":"未知工具：List_cases"},"id":5,"jsonrpc":"2.0"})" "\n"},
        {R"({"id":6,"method":"tools/call","params":{"name":"list_cases","arguments":null}})",
         R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"答案","type":"text"}],"isError":false}})" "\n"},
    };
    for (const auto& c : cases) {
        // A new runner for each case keeps recorded calls from carrying over.
        FakeRunner fake;
        EXPECT_EQ(line_for(c.input, fake), c.output) << c.input;
    }
}

TEST(McpRawLines, ANotificationRunsNoToolAndNullArgumentsRunWithAnEmptyObject) {
    FakeRunner fake;
    line_for(R"({"method":"tools/call","params":{"name":"list_cases"}})", fake);
    EXPECT_TRUE(fake.calls.empty());
    line_for(R"({"id":1,"method":"tools/call","params":{"name":"list_cases","arguments":null}})", fake);
    // Stops the test here if nothing was recorded, since the next line reads element 0.
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].second, Json::object());
}

TEST(McpRawLines, InvalidUtf8InsideAStringBecomesTheReplacementCharacter) {
    FakeRunner fake;
    // The reader decodes lines lossily before they reach the loop.
    const std::string line = core::to_valid_utf8_lossy(std::string("{\"id\":\"a\xff\",\"method\":\"ping\"}"));
    // The single byte FF has become the three bytes EF BF BD, which is U+FFFD in UTF-8, and the id
    // is echoed in that form.
    EXPECT_EQ(line_for(line, fake), "{\"id\":\"a\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpInitialize, NegotiatesTheVersionAndNeverRefusesIt) {
    struct Case {
        Json params;
        std::string version;
    };
    // Two listed versions come back unchanged. The other four reach the default by different
    // routes: an unlisted string, a number where a string is expected, and params that are null or
    // an array.
    const std::vector<Case> cases = {
        {Json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
        {Json{{"protocolVersion", "2099-01-01"}}, "2025-11-25"},
        {Json{{"protocolVersion", 20250618}}, "2025-11-25"},
        {Json(nullptr), "2025-11-25"},
        {Json::array(), "2025-11-25"},
    };
    for (const auto& c : cases) {
        const Json result = mcp_initialize_result(c.params);
        EXPECT_EQ(result["protocolVersion"], c.version) << c.params.dump();
        // Compares the whole object, so announcing a further capability makes this fail.
        EXPECT_EQ(result["capabilities"], (Json{{"tools", Json{{"listChanged", false}}}}));
        EXPECT_EQ(result["serverInfo"]["name"], "quillmark");
        EXPECT_EQ(result["instructions"], std::string(kMcpServerInstructions));
    }
    EXPECT_TRUE(std::string(kMcpServerInstructions).starts_with("卷宗台的案件数据接口。先用 list_cases 找 case_id"));
}

TEST(McpToolsList, ListsTheCatalogWithoutPaging) {
    FakeRunner fake;
    // The cursor is there to show that params have no effect on this method: the full list comes
    // back in one response.
    auto answer = handle_mcp_message(Json{{"id", 1}, {"method", "tools/list"}, {"params", Json{{"cursor", "x"}}}},
                                     fake.runner());
    ASSERT_TRUE(answer);
    // Tied to the size of the catalog, so adding or removing a tool means changing this number.
    EXPECT_EQ((*answer)["result"]["tools"].size(), 14u);
    EXPECT_FALSE((*answer)["result"].contains("nextCursor"));
}

}  // namespace
}  // namespace qm::mcp_server

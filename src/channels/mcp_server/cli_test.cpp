/*
 * Checks how the values after the command-line switch become a tool name and a JSON object, which
 * message each refusal produces, and how the connect command is put together. The parser takes its
 * standard input as a function, so the tests supply that text themselves and no real input is
 * read. Refusals are passed from the parser to the message function, which ties the two together.
 */
#include <gtest/gtest.h>

#include "channels/mcp_server/mcp_server.h"

namespace qm::mcp_server {
namespace {

using core::Json;
using Kind = CliParseOutcome::Kind;

TEST(McpCallArguments, ParseTable) {
    struct Case {
        std::vector<std::string> values;
        std::string stdin_text;
        std::optional<Kind> outcome;  // nothing: parsed
        std::string tool;
        // Rows that name no arguments expect an empty object, not null.
        Json arguments = Json::object();
    };
    // The name is trimmed, and a blank second value or blank standard input counts as no
    // arguments. With " {\"case_id\":\"c\"} " on standard input the outer spaces are dropped
    // before parsing.
    const std::vector<Case> cases = {
        {{}, "", Kind::Usage},
        {{"   "}, "", Kind::Usage},
        {{"list_cases"}, "", std::nullopt, "list_cases"},
        {{" list_cases ", "  "}, "", std::nullopt, "list_cases"},
        {{"get_case_brief", "-"}, "", std::nullopt, "get_case_brief"},
        {{"get_case_brief", "-"}, " {\"case_id\":\"c\"} ", std::nullopt, "get_case_brief", Json{{"case_id", "c"}}},
        {{"list_cases", "{\"include_ended\":true}"}, "", std::nullopt, "list_cases", Json{{"include_ended", true}}},
        {{"list_cases", "[1,2]"}, "", Kind::NotObject},
        {{"get_case_brief", "{\"case_id\":"}, "", Kind::Json},
        {{"list_cases", "{}", "extra"}, "", Kind::TooMany},
        // A blank name is the usage outcome even when there are too many values.
        {{"   ", "{}", "extra"}, "", Kind::Usage},
    };
    for (const auto& c : cases) {
        // The reader runs only for the rows with "-"; in the others its text is ignored.
        auto parsed = parse_mcp_call_arguments(c.values, [&] { return std::expected<std::string, std::string>(c.stdin_text); });
        if (c.outcome) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind, *c.outcome);
            continue;
        }
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // touched on a parsed value.
        ASSERT_TRUE(parsed) << mcp_call_usage_message(parsed.error());
        EXPECT_EQ(parsed->tool, c.tool);
        EXPECT_EQ(parsed->arguments, c.arguments);
    }
}

TEST(McpCallArguments, Messages) {
    EXPECT_EQ(mcp_call_usage_message({Kind::Usage, {}}),
              "用法：<程序> --mcp-call <工具名> [<JSON 参数对象> | -]\n例：<程序> --mcp-call list_cases '{\"include_ended\":false}'");
    EXPECT_EQ(mcp_call_usage_message({Kind::TooMany, {}}),
              "参数太多。用法：<程序> --mcp-call <工具名> [<JSON 参数对象> | -]；JSON 含空格时请整体加引号");
    EXPECT_EQ(mcp_call_usage_message({Kind::NotObject, {}}), "参数必须是一个 JSON 对象，例如 {\"case_id\":\"…\"}");
    // An empty reader will do, as the second value is not "-". Only the start of the message is
    // compared, because the rest is the JSON parser's own wording.
    auto parsed = parse_mcp_call_arguments(std::vector<std::string>{"x", "{\"case_id\":"}, {});
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(mcp_call_usage_message(parsed.error()).starts_with("参数不是合法的 JSON：")) << parsed.error().detail;
    EXPECT_FALSE(parsed.error().detail.empty());
    // A failing reader ends the parse, and its text reaches the message unchanged.
    auto unreadable = parse_mcp_call_arguments(std::vector<std::string>{"x", "-"},
                                               [] { return std::expected<std::string, std::string>(std::unexpected("坏")); });
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(mcp_call_usage_message(unreadable.error()), "无法从标准输入读取参数：坏");
}

TEST(McpConnectInfo, NameAndQuotedCommand) {
    EXPECT_EQ(mcp_server_name(base::AppVariant::Stable), "quillmark");
    EXPECT_EQ(mcp_server_name(base::AppVariant::Dev), "quillmark-dev");
    // Without a variant the name is the stable one.
    EXPECT_EQ(mcp_server_name(std::nullopt), "quillmark");
    // A space needs only double quotes. A "$" would still be expanded inside them, so the next
    // path gets single quotes, and its own quote becomes '\'' : close, an escaped quote, open
    // again.
    EXPECT_EQ(mcp_connect_command("quillmark", "/opt/卷宗 台/quillmark"),
              "claude mcp add quillmark -- \"/opt/卷宗 台/quillmark\" --mcp");
    EXPECT_EQ(mcp_connect_command("quillmark-dev", "/opt/a$b/it's"),
              "claude mcp add quillmark-dev -- '/opt/a$b/it'\\''s' --mcp");
    // The long-path prefix is dropped before a drive letter but kept before UNC, where the rest
    // would no longer be a usable path.
    EXPECT_EQ(display_path("\\\\?\\C:\\x"), "C:\\x");
    EXPECT_EQ(display_path("\\\\?\\UNC\\srv\\x"), "\\\\?\\UNC\\srv\\x");
    auto info = get_mcp_connect_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->server_name, "quillmark");
    // The path is that of the running test program, so renaming that program breaks this line.
    EXPECT_TRUE(info->executable_path.ends_with("qm_mcp_server_test")) << info->executable_path;
    EXPECT_EQ(info->command, mcp_connect_command("quillmark", info->executable_path));
}

}  // namespace
}  // namespace qm::mcp_server

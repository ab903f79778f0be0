/*
 * Drives the default search and fetch tools through the host tool dispatcher, with loopback HTTP
 * servers playing the two remote services. Each server handler captures the test's local variables
 * by reference: it reads the scripted answer when a request arrives and writes back what the tool
 * sent. A test therefore assigns the answer first, then dispatches a call, then checks both the
 * outcome and the captured request.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_tools/dispatcher.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "loopback_http_server.h"
#include "agent/web_research/web_tools.h"

namespace qm::web_research {
namespace {

using agent_tools::dispatch_host_tool_call;
using core::Json;

// ---------------------------------------------------------------------------
// Default web tools, against loopback stand-ins of the two services

std::optional<std::vector<std::string>> public_address(const std::string&, uint16_t) {
    // One fixed public address for any host lets the target check pass without DNS.
    return std::vector<std::string>{"93.184.216.34"};
}

TEST(WebTools, SearchReadsTheEventStream) {
    qm::testing::LoopbackHttpServer<> exa;
    std::string last_body, answer;
    exa->Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
        last_body = req.body;
        // The tool picks the service's search through the query string and names its caller in a
        // header.
        EXPECT_EQ(req.get_param_value("tools"), "web_search_exa");
        EXPECT_EQ(req.get_header_value("x-exa-source"), "quillmark");
        res.set_content(answer, "text/event-stream");
    });
    exa.start();
    auto tool = default_web_search_tool(exa.url());
    host_tools::ToolSet set;
    set.push_back(std::move(tool));
    auto search = [&](Json args) { return dispatch_host_tool_call("id", "web_search", std::move(args), set, {}); };

    // Three entries in one text block, of which one survives: the first has no URL line and the
    // last has an ftp address.
    Json content = {{"result", {{"content", Json::array({Json{{"type", "text"},
                                                              {"text", "Title: 无链接\nText: x\nTitle: 民法典\nURL: "
                                                                       "https://flk.npc.gov.cn/a\nText: 第五百八十五条 "
                                                                       "违约金\nTitle: 旧站\nURL: ftp://old/x"}}})}}}};
    // The end marker and a line that is not JSON come before the payload, so the reader has to
    // skip both and keep going.
    answer = "event: message\r\ndata: [DONE]\r\ndata: not json\r\ndata: " + core::to_json_text(content) + "\r\n";
    // The padded query is trimmed, the site becomes a "site:" prefix in the outgoing query only,
    // and the string "3" is sent as the number 3.
    auto out = search(Json{{"query", "  违约金 调整 "}, {"site", "flk.npc.gov.cn"}, {"max_results", "3"}});
    ASSERT_TRUE(out.success) << out.content;
    auto result = *core::parse_json(out.content);
    EXPECT_EQ(result["query"], "违约金 调整");
    ASSERT_EQ(result["results"].size(), 1u);
    EXPECT_EQ(result["results"][0]["url"], "https://flk.npc.gov.cn/a");
    EXPECT_EQ(result["results"][0]["snippet"], "第五百八十五条 违约金");
    auto sent = *core::parse_json(last_body);
    EXPECT_EQ(sent["params"]["arguments"]["query"], "site:flk.npc.gov.cn 违约金 调整");
    EXPECT_EQ(sent["params"]["arguments"]["numResults"], 3);
    EXPECT_TRUE(out.content.starts_with("{\n  \"_note\""));

    // A stream with nothing but the end marker is an error, not an empty result list.
    answer = "data: [DONE]\n";
    EXPECT_EQ(search(Json{{"query", "违约金"}}).error_message, "内部错误:免配置 Exa MCP 返回空响应；可改用已配置的增强搜索");
    EXPECT_EQ(search(Json{{"query", "违约金"}, {"site", "localhost"}}).error_message,
              "参数错误:site 只接受公开域名，不要包含协议、端口或路径");
    // 4001 characters is one past the limit.
    EXPECT_EQ(search(Json{{"query", std::string(4001, 'q')}}).error_message, "参数错误:query 超过 4000 字符上限");
    // Blanks are trimmed before the required-field check, so this query counts as missing.
    EXPECT_EQ(search(Json{{"query", "   "}}).error_message, "参数错误:缺必填字段:query");
    answer = "data: {\"error\":{\"message\":\"quota\"}}\n";
    EXPECT_EQ(search(Json{{"query", "违约金"}}).error_message, "内部错误:免配置 Exa MCP 错误：quota");
}

TEST(WebTools, FetchGuardsTheTargetAndMapsReaderAnswers) {
    qm::testing::LoopbackHttpServer<> jina;
    int status = 200;
    std::string body, path;
    jina->Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        path = req.path;
        res.status = status;
        res.set_content(body, "text/markdown");
    });
    jina.start();
    host_tools::ToolSet set;
    set.push_back(default_web_fetch_tool(jina.url("/"), public_address));
    auto fetch = [&](Json args) { return dispatch_host_tool_call("id", "web_fetch", std::move(args), set, {}); };

    // The empty first title line is passed over for the second one.
    body = "Title:\nTitle: 判决公告\n\n" + std::string(1500, 'x');
    // A max_chars of 500 is raised to 1000, as the length check below shows, and the host is
    // lowercased.
    auto out = fetch(Json{{"url", "https://Example.com/news?id=1"}, {"max_chars", 500}});
    ASSERT_TRUE(out.success) << out.content;
    auto result = *core::parse_json(out.content);
    EXPECT_EQ(result["title"], "判决公告");
    EXPECT_EQ(result["url"], "https://example.com/news?id=1");
    EXPECT_EQ(result["truncated"], true);
    EXPECT_EQ(core::count_scalars(result["text"].get<std::string>()), 1000u);
    // The server library splits off the query string, so the path ends at "news".
    EXPECT_EQ(path, "/https://example.com/news");

    struct Case {
        int status;
        std::string code;
    };
    // A redirect from the reader is reported as a rejection rather than followed.
    for (const Case& c : std::vector<Case>{{302, "connector_provider_rejected"}, {503, "connector_transient_failure"},
                                           {429, "connector_rate_limited"}}) {
        status = c.status;
        auto failed = fetch(Json{{"url", "https://example.com/"}});
        EXPECT_EQ(failed.error_code, c.code) << c.status;
        EXPECT_NE(failed.error_message->find(std::to_string(c.status)), std::string::npos);
    }
    status = 200;
    // A 200 answer holding only whitespace is a failure too.
    body = "  \n";
    EXPECT_EQ(fetch(Json{{"url", "https://example.com/"}}).error_code, "connector_transient_failure");
    // The resolver would call any host public, so this refusal comes from the address written in
    // the URL.
    EXPECT_EQ(fetch(Json{{"url", "http://127.0.0.1/"}}).error_message,
              "参数错误:拒绝读取 localhost、内网、link-local 或保留地址");
    EXPECT_EQ(fetch(Json{{"url", "https://example.com/?token=1"}}).error_message,
              "参数错误:URL 含疑似访问令牌或签名参数；不得发送给第三方读取服务");
}

}  // namespace
}  // namespace qm::web_research

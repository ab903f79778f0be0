/*
 * Checks the research tools end to end and their response parsers in isolation. Most tool tests
 * start a loopback server that plays the remote services, build tools from a config pointing at
 * it, call them through the dispatcher, then compare both the answer and the requests the server
 * recorded. Recorded requests are drained with take() between steps, so a later check for "nothing
 * was sent" only holds if the earlier requests were taken first. Parser tests feed JSON directly,
 * and the vault test uses a temporary credential store.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "assembly/tool_sets/run_tool_sets.h"
#include "agent/agent_tools/dispatcher.h"
#include "agent/web_research/web_research.h"
#include "agent/web_research/web_tools.h"
#include "foundation/base/paths.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_store.h"
#include "foundation/credentials/credential_test_support.h"
#include "fs_test_support.h"
#include "loopback_http_server.h"
#include "foundation/settings/v5_settings.h"

namespace qm::web_research {
namespace {

using core::Json;

// Answers any host name with one fixed public address, so the example hosts pass the address guard
// without a real DNS lookup.
std::optional<std::vector<std::string>> public_address(const std::string&, uint16_t) {
    return std::vector<std::string>{"93.184.216.34"};
}

// One loopback stand-in for the Exa API, Exa's public MCP service and the
// Firecrawl API; every request is recorded.
struct Seen {
    // A header the request lacked is stored as an empty string, which is how the tests recognise a
    // call made without a key.
    std::string path, body, api_key, authorization;
};
class FakeResearch {
public:
    FakeResearch() {
        // Takes the mutex and releases it on return. The handlers lock the same non-recursive
        // mutex afterwards, so record must be called before their own lock, never under it.
        auto record = [this](const httplib::Request& req) {
            std::lock_guard g(mu);
            seen.push_back({req.path, req.body, req.get_header_value("x-api-key"), req.get_header_value("Authorization")});
        };
        // The four keyed or plain API paths share one canned status and body, set through reply();
        // which path was hit is told from the record.
        for (const char* path : {"/search", "/contents", "/v2/search", "/v2/scrape"}) {
            server->Post(path, [this, record](const httplib::Request& req, httplib::Response& res) {
                record(req);
                std::lock_guard g(mu);
                res.status = status;
                res.set_content(answer, "application/json");
            });
        }
        server->Post("/mcp", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // Parsing without exceptions turns a malformed body into a non-object, so the method
            // reads as empty and the request ends in the 202 branch below.
            const auto msg = Json::parse(req.body, nullptr, false);
            const std::string method = msg.is_object() ? msg.value("method", "") : "";
            // The client opens an MCP session before it calls a tool, so the handshake needs a
            // real answer that echoes the request id and supplies a session header.
            if (method == "initialize") {
                res.set_header("Mcp-Session-Id", "s1");
                res.set_content(Json{{"jsonrpc", "2.0"},
                                     {"id", msg["id"]},
                                     {"result", {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}}}}
                                    .dump(),
                                "application/json");
                return;
            }
            // Other messages, such as a notification after the handshake, carry no result and are
            // merely accepted.
            if (method != "tools/call") {
                res.status = 202;
                return;
            }
            std::lock_guard g(mu);
            // A whole result, once set, takes precedence over the plain text until it is reset.
            const Json result =
                mcp_result ? *mcp_result : Json{{"content", Json::array({Json{{"type", "text"}, {"text", mcp_text}}})}};
            res.set_content(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump(), "application/json");
        });
        // Started last, when all routes are registered.
        server.start();
    }
    // Points all three service addresses at this server. The Exa API address gets a trailing slash
    // on purpose: the tests expect the path "/search", so joining must not double it. The given
    // key answers for both providers, and nullopt means a successful lookup with no key.
    WebResearchConfig config(std::optional<std::string> key) {
        WebResearchConfig c;
        c.exa_api_base_url = server.url() + "/";
        c.exa_mcp_base_url = server.url();
        c.firecrawl_api_base_url = server.url();
        c.resolve_host = public_address;
        c.resolve_key = [key](ResearchProvider) -> web_research::ResearchKeyResult { return key; };
        return c;
    }
    std::vector<Seen> take() {
        std::lock_guard g(mu);
        auto out = std::move(seen);
        // A moved-from vector has no guaranteed content, so it is cleared explicitly before the
        // next request is recorded.
        seen.clear();
        return out;
    }
    // Stays in force for the following requests until replaced. It does not affect "/mcp", which
    // answers from mcp_text or mcp_result.
    void reply(int s, std::string body) {
        std::lock_guard g(mu);
        status = s;
        answer = std::move(body);
    }

    qm::testing::LoopbackHttpServer<> server;
    std::mutex mu;
    std::vector<Seen> seen;
    int status = 200;
    std::string answer;
    std::string mcp_text;
    std::optional<Json> mcp_result;  // the whole tool result, in place of the text
};

// Goes through the dispatcher rather than calling the tool directly, so failures show up as the
// prefixed text in error_message that the tests compare.
agent_tools::HostToolCallOutcome call(const host_tools::ToolSet& tools, std::string_view name, Json args) {
    return agent_tools::dispatch_host_tool_call("id", std::string(name), std::move(args), tools, {});
}

// Of the three results, the one without an address must be dropped and the one with a blank title
// kept. The number among the highlights must vanish while the string beside it stays.
const Json kExaAnswer = Json::parse(R"({
  "results": [
    {"url": "https://flk.npc.gov.cn/a", "title": "民法典", "publishedDate": "2020-05-28", "author": "全国人大",
     "text": "第五百八十五条", "highlights": ["违约金", 3]},
    {"title": "no url"},
    {"url": "https://b.example.com/", "title": "  "}
  ],
  "costDollars": {"total": 0.005}
})");

// Follows each argument into the request body, then checks how the answer is rendered, then checks
// that refused queries send nothing.
TEST(ResearchTools, ExaSearchSendsWhatTheArgumentsSay) {
    FakeResearch fake;
    auto tools = web_research_tools(fake.config("exa-key-1"), true, false);
    ASSERT_EQ(tools.size(), 2u);
    fake.reply(200, kExaAnswer.dump());

    Json twelve = Json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back("d" + std::to_string(i) + ".cn");
    // The expected list is the first ten of the twelve, in their order.
    Json ten = twelve;
    ten.erase(ten.begin() + 10, ten.end());
    struct Case {
        Json args;
        Json domains;
        int num;
        std::string type;
    };
    // Covers the lenient reading of arguments: counts of 0 and 25 are pulled to 1 and 10, the
    // string "3" counts as 3, a lone string instead of a domain array means no filter, and a blank
    // search type falls back to "auto".
    const std::vector<Case> cases = {
        {Json{{"query", " 违约金 "}, {"include_domains", twelve}}, ten, 5, "auto"},
        {Json{{"query", "q1"}, {"include_domains", Json::array({1, 2})}, {"max_results", 0}}, Json::array(), 1, "auto"},
        {Json{{"query", "q2"}, {"include_domains", "a.cn"}, {"max_results", 25}}, Json::array(), 10, "auto"},
        {Json{{"query", "q3"}, {"include_domains", Json::array({"mp.weixin.qq.com", 7})}, {"max_results", "3"},
              {"search_type", "deep"}},
         Json::array({"mp.weixin.qq.com"}), 3, "deep"},
        {Json{{"query", "q4"}, {"search_type", "  "}}, Json::array(), 5, "auto"},
    };
    for (const auto& c : cases) {
        auto out = call(tools, "exa_search", c.args);
        ASSERT_TRUE(out.success) << out.content;
        auto seen = fake.take();
        // Exactly one request per call: take() emptied the record in the previous round, so a
        // hidden retry would show here.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, "/search");
        EXPECT_EQ(seen[0].api_key, "exa-key-1");
        auto body = Json::parse(seen[0].body);
        EXPECT_EQ(body["includeDomains"], c.domains) << c.args;
        EXPECT_EQ(body["numResults"], c.num) << c.args;
        EXPECT_EQ(body["type"], c.type) << c.args;
        EXPECT_EQ(body["contents"], Json::parse(R"({"highlights":{"maxCharacters":2000}})"));
    }
    // The answer keeps its member order and is pretty-printed.
    auto out = call(tools, "exa_search", Json{{"query", "违约金"}});
    // The raw text is compared because parsing it would lose the indentation under test.
    EXPECT_TRUE(out.content.starts_with("{\n  \"provider\": \"exa\",\n  \"results\": [")) << out.content;
    auto answer = Json::parse(out.content);
    ASSERT_EQ(answer["results"].size(), 2u);
    EXPECT_EQ(answer["results"][0]["highlights"], Json::array({"违约金"}));
    EXPECT_EQ(answer["results"][1]["title"], "  ") << "a title text is kept even when blank";
    EXPECT_TRUE(answer["results"][1]["published_date"].is_null());
    EXPECT_EQ(answer["cost_dollars"], 0.005);
    // Drops the request of the call above; otherwise the check that the refusals sent nothing
    // would fail.
    fake.take();

    // Refusals that never reach the service.
    const std::vector<std::pair<Json, std::string>> refused = {
        {Json{{"query", "q"}, {"search_type", "fast"}}, "内部错误:Exa 搜索模式无效"},
        {Json{{"query", "   "}}, "参数错误:缺必填字段:query"},
        {Json{{"query", std::string(501, 'a')}}, "内部错误:检索词超过 500 字符限制，请先匿名化并缩短"},
        {Json{{"query", "张三 110101199003071234 借款"}}, "内部错误:检索词疑似包含身份信息、文件路径或凭据，请先匿名化"},
    };
    // The prefixes show where each refusal arises. A blank query fails in the tool's own argument
    // check, while the unknown mode, the 501 characters and the identity number are refused behind
    // it and come back as internal errors.
    for (const auto& [args, text] : refused) EXPECT_EQ(call(tools, "exa_search", args).error_message, text) << args;
    EXPECT_TRUE(fake.take().empty());
}

// Tests the query check directly, by error code, with pairs just inside and outside each rule.
TEST(ResearchTools, QueryGuard) {
    // 500 characters pass. An 18-character identity number ending in X is caught, but a run of 19
    // digits is not. A mobile number starting 138 is caught and one starting 128 is not, and
    // "/home" counts as a path at the start of the text but not inside "a/home/b".
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  民法典 违约金  ", std::nullopt},
        {std::string(500, 'a'), std::nullopt},
        {"11010119900307123X", "sensitive_query"},
        {"1101011990030712345", std::nullopt},  // 19 digits: no identity number
        {"电话 13812345678", "sensitive_query"},
        {"编号 12812345678", std::nullopt},
        {"/home/lawyer/case", "sensitive_query"},
        {"见 C:\\cases", "sensitive_query"},
        {"a/home/b", std::nullopt},
        {"sk-abcdef123", "sensitive_query"},
        {"api_key=abc", std::nullopt},
        {"Bearerabcdefg", "sensitive_query"},
        {" \t ", "invalid_query"},
    };
    for (const auto& [query, code] : cases) {
        auto got = validate_research_query(query);
        if (code) {
            ASSERT_FALSE(got) << query;
            EXPECT_EQ(got.error().code, *code) << query;
        } else {
            EXPECT_TRUE(got) << query;
        }
    }
    // On success the check returns the trimmed query, not the caller's text.
    EXPECT_EQ(*validate_research_query("  民法典 "), "民法典");
}

// Maps HTTP statuses and malformed bodies to the exact user texts, then covers both accepted
// answer shapes and a failing key lookup.
TEST(ResearchTools, ServiceFailuresBecomeTheirTexts) {
    FakeResearch fake;
    struct Case {
        int status;
        std::string body;
        bool keyed;
        std::string text;
    };
    // The same status can read differently by route: 429 with a key asks to retry later, while
    // without one it speaks of the daily free limit. The spaces in the large body run 10 bytes
    // past 2 MiB, so the size limit answers before JSON parsing matters.
    const std::vector<Case> cases = {
        {401, "{}", true, "Firecrawl 凭据无效或无权访问，请到设置中重新验证"},
        {403, "{}", false,
         "Firecrawl 免费额度在当前网络被官方风控拦截（HTTP 403）；请到设置 → 外部服务中配置一个免费 API Key，或改用 "
         "web_search / web_fetch"},
        {402, "{}", true, "Firecrawl 额度不足，请充值或改用其他检索工具"},
        {422, "{}", true, "Firecrawl 无法处理目标网页或请求参数（HTTP 422），请改用其他来源"},
        {429, "{}", true, "Firecrawl 请求过于频繁，请稍后重试或改用其他工具"},
        {429, "{}", false, "Firecrawl 免费额度已达当日限速，请稍后重试或到设置中配置 API Key"},
        {503, "{}", true, "Firecrawl 服务暂时不可用（HTTP 503）"},
        {404, "{}", true, "Firecrawl 请求失败（HTTP 404）"},
        {200, "not json", true, "Firecrawl 响应格式无效"},
        {200, std::string(2 * 1024 * 1024 + 10, ' '), true, "Firecrawl 响应超过 2 MiB 安全限制"},
        {200, R"({"data":{}})", true, "Firecrawl 响应缺少 data.web 搜索结果"},
        {200, R"({"data":{"web":[{"title":"x"}]}})", true, "Firecrawl 没有返回可用搜索结果"},
    };
    for (const auto& c : cases) {
        // The key is fixed in the config the tools copy, so each case needs newly built tools.
        auto tools = web_research_tools(fake.config(c.keyed ? std::optional<std::string>("fc-secret") : std::nullopt),
                                        false, true);
        fake.reply(c.status, c.body);
        auto out = call(tools, "firecrawl_search", Json{{"query", "违约金"}});
        EXPECT_EQ(out.error_message, "内部错误:" + c.text) << c.status;
        // The key must not show up in what the model gets to read.
        EXPECT_EQ(out.content.find("fc-secret"), std::string::npos);
        auto seen = fake.take();
        ASSERT_EQ(seen.size(), 1u);
        // Without a key the header must be missing altogether; an empty bearer value would fail
        // this check.
        EXPECT_EQ(seen[0].authorization, c.keyed ? "Bearer fc-secret" : "");
    }
    // A search that works: the list under data.web, or at the top.
    auto tools = web_research_tools(fake.config(std::nullopt), false, true);
    for (const char* body : {R"({"data":{"web":[{"url":"https://a.cn/","title":"A","description":"摘要"}]}})",
                             R"({"web":[{"url":"https://a.cn/","title":"A","description":"摘要"}]})"}) {
        fake.reply(200, body);
        // A count of 0 is sent as limit 1, as the request body below shows.
        auto out = call(tools, "firecrawl_search", Json{{"query", "违约金"}, {"max_results", 0}});
        ASSERT_TRUE(out.success) << out.content;
        auto answer = Json::parse(out.content);
        EXPECT_EQ(answer["provider"], "firecrawl");
        // Search hits carry no page text: the description is their one highlight.
        EXPECT_EQ(answer["results"][0]["text"], "");
        EXPECT_EQ(answer["results"][0]["highlights"], Json::array({"摘要"}));
        auto sent = Json::parse(fake.take().at(0).body);
        // The whole body is compared, so an added or missing member fails the test as well as a
        // changed value.
        EXPECT_EQ(sent, Json::parse(R"({"query":"违约金","limit":1,"sources":["web"],"country":"CN","ignoreInvalidURLs":true})"));
    }
    // A key that cannot be read ends the call with its text.
    auto config = fake.config(std::nullopt);
    // Returns an error rather than an empty key. The tool must stop on it and not fall back to the
    // keyless route, which the empty record below confirms.
    config.resolve_key = [](ResearchProvider) -> web_research::ResearchKeyResult {
        return std::unexpected(ResearchKeyFailure{ResearchProvider::firecrawl, "坏了"});
    };
    auto broken = web_research_tools(config, false, true);
    EXPECT_EQ(call(broken, "firecrawl_search", Json{{"query", "q"}}).error_message,
              "内部错误:firecrawl API Key 状态读取失败：坏了");
    EXPECT_TRUE(fake.take().empty());
}

// Checks that private targets and bad proxy values are refused before a request leaves, then how a
// scraped page is cut, titled and attributed.
TEST(ResearchTools, ScrapeAndContentsGuardTheirTargets) {
    FakeResearch fake;
    auto tools = web_research_tools(fake.config("k"), true, true);
    // Two prefixes are expected: the address guard words its refusal as an argument error, and the
    // tool wraps that message as an internal one.
    const std::string loopback = "内部错误:参数错误:拒绝读取 localhost、内网、link-local 或保留地址";
    EXPECT_EQ(call(tools, "exa_contents", Json{{"url", "http://127.0.0.1/x"}}).error_message, loopback);
    EXPECT_EQ(call(tools, "firecrawl_scrape", Json{{"url", "http://127.0.0.1/x"}}).error_message, loopback);
    // A wrong case, a leading space and an unknown word are all refused, since the proxy value is
    // neither trimmed nor lowercased.
    for (const char* proxy : {"Auto", " auto", "stealth"}) {
        EXPECT_EQ(call(tools, "firecrawl_scrape", Json{{"url", "https://a.cn/"}, {"proxy", proxy}}).error_message,
                  "参数错误:proxy 只支持 auto、basic、enhanced");
    }
    EXPECT_TRUE(fake.take().empty());

    // One character past the 60000 kept, the smallest page that must be reported as truncated.
    const std::string long_page(60001, 'x');
    fake.reply(200, Json{{"data", {{"markdown", long_page}, {"metadata", {{"ogSiteName", "公众号"}}}}}}.dump());
    struct Case {
        std::string url, proxy, used;
    };
    // The host match ignores case but is exact otherwise: the mixed-case article host turns
    // "basic" into "enhanced", while a subdomain of it keeps "basic". An empty proxy here means
    // the argument is left out, which gives "auto".
    const std::vector<Case> cases = {
        {"https://MP.Weixin.QQ.com/s/abc", "basic", "enhanced"},
        {"https://sub.mp.weixin.qq.com/s/abc", "basic", "basic"},
        {"https://a.cn/p", "", "auto"},
    };
    for (const auto& c : cases) {
        Json args = {{"url", c.url}};
        if (!c.proxy.empty()) args["proxy"] = c.proxy;
        auto out = call(tools, "firecrawl_scrape", args);
        ASSERT_TRUE(out.success) << out.content;
        auto answer = Json::parse(out.content);
        EXPECT_EQ(answer["proxy"], c.used) << c.url;
        EXPECT_EQ(answer["truncated"], true);
        // Counts Unicode scalars, not bytes.
        EXPECT_EQ(core::count_scalars(answer["document"]["text"].get<std::string>()), 60000u);
        // The metadata has no title, so the placeholder appears, and the site name stands in for
        // the absent author.
        EXPECT_EQ(answer["document"]["title"], "未命名网页");
        EXPECT_EQ(answer["document"]["author"], "公众号");
        auto sent = Json::parse(fake.take().at(0).body);
        EXPECT_EQ(sent["proxy"], c.used);
        EXPECT_EQ(sent["onlyMainContent"], true);
        // The extra wait is sent with the enhanced proxy only.
        EXPECT_EQ(sent.contains("waitFor"), c.used == "enhanced") << c.url;
    }
    // A page of nothing but blanks is an error, not an empty document.
    fake.reply(200, R"({"data":{"markdown":"  "}})");
    EXPECT_EQ(call(tools, "firecrawl_scrape", Json{{"url", "https://a.cn/"}}).error_message,
              "内部错误:Firecrawl 没有返回网页正文");
    fake.reply(200, kExaAnswer.dump());
    auto out = call(tools, "exa_contents", Json{{"url", "https://flk.npc.gov.cn/a"}});
    ASSERT_TRUE(out.success) << out.content;
    auto sent = Json::parse(fake.take().back().body);
    // The keyed reading asks for the text with the same limit of 60000 that the scrape result is
    // cut to.
    EXPECT_EQ(sent, Json::parse(R"({"urls":["https://flk.npc.gov.cn/a"],"text":{"maxCharacters":60000}})"));
}

// Follows a search and a page reading through the MCP route, from the arguments sent to the parsed
// answer, and ends with a refusal seen by both tools.
TEST(ResearchTools, WithoutKeysExaGoesThroughItsPublicMcpTools) {
    FakeResearch fake;
    auto tools = web_research_tools(fake.config(std::nullopt), true, false);
    // The first address has blanks around it that must be trimmed, and the second result has no
    // address and must be dropped, leaving one.
    fake.mcp_text = R"({"results":[{"url":" https://flk.npc.gov.cn/a ","title":"民法典","publishedDate":"2020-05-28",
                       "text":"第一行\n第二行","highlights":["不留"]},{"title":"无链接"}]})";
    // Asks for a mode and a count the keyless route does not pass on: "deep" is sent as "auto" and
    // 30 as 10.
    auto out = call(tools, "exa_search", Json{{"query", "违约金"}, {"search_type", "deep"}, {"max_results", 30}});
    ASSERT_TRUE(out.success) << out.content;
    auto answer = Json::parse(out.content);
    ASSERT_EQ(answer["results"].size(), 1u);
    EXPECT_EQ(answer["results"][0]["url"], "https://flk.npc.gov.cn/a");
    EXPECT_EQ(answer["results"][0]["text"], "第一行\n第二行");
    EXPECT_EQ(answer["results"][0]["published_date"], "2020-05-28");
    EXPECT_EQ(answer["results"][0]["highlights"], Json::array()) << "keyless results carry no highlights";
    EXPECT_TRUE(answer["cost_dollars"].is_null());
    auto seen = fake.take();
    Json sent;
    // One tool call produces several messages because of the handshake. Each must go to "/mcp"
    // without a key, but only the "tools/call" message holds the arguments checked below.
    for (const auto& s : seen) {
        auto msg = Json::parse(s.body);
        if (msg.value("method", "") == "tools/call") sent = msg["params"];
        EXPECT_EQ(s.path, "/mcp");
        EXPECT_EQ(s.api_key, "");
    }
    EXPECT_EQ(sent["name"], "web_search_advanced_exa");
    EXPECT_EQ(sent["arguments"]["type"], "auto");
    EXPECT_EQ(sent["arguments"]["numResults"], 10);

    // A page reads as "# title" and "URL: address" lines, then its text.
    fake.mcp_text = "# 中华人民共和国民法典\r\nURL: https://flk.npc.gov.cn/a\n第五百八十五条 当事人可以约定……\n第二段";
    out = call(tools, "exa_contents", Json{{"url", "https://flk.npc.gov.cn/a"}});
    ASSERT_TRUE(out.success) << out.content;
    answer = Json::parse(out.content);
    ASSERT_EQ(answer["results"].size(), 1u);
    EXPECT_EQ(answer["results"][0]["title"], "中华人民共和国民法典");
    EXPECT_EQ(answer["results"][0]["url"], "https://flk.npc.gov.cn/a");
    EXPECT_EQ(answer["results"][0]["text"], "第五百八十五条 当事人可以约定……\n第二段");
    for (const auto& s : fake.take()) {
        auto msg = Json::parse(s.body);
        if (msg.value("method", "") == "tools/call") sent = msg["params"];
    }
    EXPECT_EQ(sent["name"], "web_fetch_exa");
    // The reading limit matches that of the keyed route.
    EXPECT_EQ(sent["arguments"]["maxCharacters"], 60000);
    EXPECT_EQ(sent["arguments"]["urls"], Json::array({"https://flk.npc.gov.cn/a"}));

    // A refusal that names a crawl tag is an unreadable page for a reading,
    // and the service's own words for a search.
    fake.mcp_result = Json{{"isError", true},
                           {"content", Json::array({Json{{"type", "text"}, {"text", "crawl failed: CRAWL_HTTP_403."}}})}};
    EXPECT_EQ(call(tools, "exa_contents", Json{{"url", "https://flk.npc.gov.cn/a"}}).error_message,
              "内部错误:目标网页打不开（403），没有可读正文");
    EXPECT_EQ(call(tools, "exa_search", Json{{"query", "违约金"}}).error_message,
              "内部错误:crawl failed: CRAWL_HTTP_403.");
}

// Feeds tool results straight to the two keyless parsers and pins the error code and text for each
// way they can fail, then the header rules for pages.
TEST(ResearchTools, ExaKeylessVocabulary) {
    auto text_result = [](std::string text) {
        return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
    };
    // Builds a refusal whose message can sit in the structured part, in the text content, in both
    // or in neither, so that the order in which the parser consults them can be tested.
    auto refusal = [](std::optional<std::string> message, std::optional<std::string> text) {
        Json r = Json{{"isError", true}, {"content", Json::array()}};
        if (message) r["structuredContent"] = Json{{"message", *message}};
        if (text) r["content"].push_back(Json{{"type", "text"}, {"text", *text}});
        return r;
    };
    struct Case {
        Json result;
        bool fetch;
        std::string code, message;
    };
    // The fallback wording for a refusal that brings no text of its own.
    const std::string tired = "Exa 免费额度暂不可用，可能已达当日限速，请稍后重试或配置 API Key";
    // Tags count for a reading only, and only in capitals: "crawl_http_403" comes through as plain
    // words. For a search the structured message wins over the tagged text. An isError that is the
    // string "true" is not taken as a refusal, so the empty content is reported instead.
    const std::vector<Case> cases = {
        {refusal(std::nullopt, std::nullopt), true, "keyless_unavailable", tired},
        {refusal(std::nullopt, std::nullopt), false, "keyless_unavailable", tired},
        {refusal("已限速", "CRAWL_NOT_FOUND"), false, "keyless_unavailable", "已限速"},
        // The first text without a tag gives way to the second's.
        {refusal("读取失败 CRAWL_", "tag CRAWL_NOT_FOUND"), true, "exa_unprocessable",
         "目标网页打不开（404，页面不存在），没有可读正文"},
        {refusal("CRAWL_TIMEOUT", std::nullopt), true, "exa_unprocessable", "目标网页打不开，没有可读正文"},
        {refusal("crawl_http_403", std::nullopt), true, "keyless_unavailable", "crawl_http_403"},
        {Json{{"isError", "true"}, {"content", Json::array()}}, true, "invalid_response", "Exa 免费额度返回内容为空"},
        {Json::object(), false, "invalid_response", "Exa 免费额度返回内容为空"},
        {text_result("Title: x"), false, "invalid_response", "Exa 免费额度搜索响应格式无效"},
        {text_result("{}"), false, "invalid_response", "Exa 免费额度响应缺少 results"},
        {text_result(R"({"results":[{"url":" "}]})"), false, "empty_results",
         "Exa 免费额度没有返回可用结果，请改写关键词或配置 API Key"},
        {text_result("# 标题\nURL: https://a.cn/\n \n"), true, "empty_content", "Exa 免费额度没有返回网页正文"},
    };
    for (const auto& c : cases) {
        // The fetch flag picks the parser, since one input can mean different things to a reading
        // and to a search.
        auto r = c.fetch ? parse_exa_keyless_fetch_text(c.result) : parse_exa_keyless_search_text(c.result);
        ASSERT_FALSE(r) << c.result.dump();
        EXPECT_EQ(r.error().code, c.code) << c.result.dump();
        EXPECT_EQ(r.error().message, c.message) << c.result.dump();
    }
    // Four lines: the header, an empty line and the text keep the line break.
    auto page = parse_exa_keyless_fetch_text(text_result("# 标题\nURL: https://a.cn/p\n\n正文"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->results.at(0).title, "标题");
    EXPECT_EQ(page->results.at(0).url, "https://a.cn/p");
    EXPECT_EQ(page->results.at(0).text, "\n正文");
    // The keyless route reports no cost, which must stay absent rather than become zero.
    EXPECT_FALSE(page->cost_dollars);
    // Without a header everything is the body.
    page = parse_exa_keyless_fetch_text(text_result("正文\n# 不是标题"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->results.at(0).title, "未命名网页");
    EXPECT_EQ(page->results.at(0).url, "");
    EXPECT_EQ(page->results.at(0).text, "正文\n# 不是标题");
    // A later header line of the same kind wins; an empty title is none.
    page = parse_exa_keyless_fetch_text(text_result("URL: https://a.cn/1\n# \nURL: https://a.cn/2\n正文"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->results.at(0).url, "https://a.cn/2");
    EXPECT_EQ(page->results.at(0).title, "未命名网页");
}

// Covers the wording for unreadable pages, then how per-page statuses weigh against the results,
// then the same failure through the tool.
TEST(ResearchTools, ExaContentsStatusesAndUnreadablePages) {
    // A page's status can come as a number or inside a tag, and both give the same text for 404. A
    // tag must end in exactly three digits: "451" is used, while "4510" and "4x1" fall back to the
    // text without a number.
    EXPECT_EQ(unreadable_page_message(std::nullopt, "CRAWL_NOT_FOUND"), "目标网页打不开（404，页面不存在），没有可读正文");
    EXPECT_EQ(unreadable_page_message(404, std::nullopt), "目标网页打不开（404，页面不存在），没有可读正文");
    EXPECT_EQ(unreadable_page_message(503, std::nullopt), "目标网页打不开（503），没有可读正文");
    EXPECT_EQ(unreadable_page_message(std::nullopt, "CRAWL_HTTP_451"), "目标网页打不开（451），没有可读正文");
    EXPECT_EQ(unreadable_page_message(std::nullopt, "CRAWL_HTTP_4510"), "目标网页打不开，没有可读正文");
    EXPECT_EQ(unreadable_page_message(std::nullopt, "CRAWL_HTTP_4x1"), "目标网页打不开，没有可读正文");
    EXPECT_EQ(unreadable_page_message(std::nullopt, std::nullopt), "目标网页打不开，没有可读正文");

    const Json page = Json{{"url", "https://a.cn/"}, {"text", "正文"}};
    // Blanks and a line break only, which counts as no text when statuses are present.
    const Json blank = Json{{"url", "https://a.cn/"}, {"text", " \n"}};
    struct Case {
        Json answer;
        std::string code, message;  // code "" for a result
    };
    // An error status outranks a readable result beside it, so the first case fails although it
    // has a page. With only successes, a missing or blank text is "empty_content". An empty status
    // list acts like none at all: the search rules apply and give "empty_results", and those rules
    // accept a blank text.
    const std::vector<Case> cases = {
        {Json{{"results", Json::array({page})},
              {"statuses", Json::array({Json{{"status", "success"}},
                                        Json{{"status", "error"}, {"error", Json{{"tag", "CRAWL_NOT_FOUND"}}}}})}},
         "exa_unprocessable", "目标网页打不开（404，页面不存在），没有可读正文"},
        {Json{{"results", Json::array()},
              {"statuses", Json::array({Json{{"status", "error"}, {"error", Json{{"httpStatusCode", 503}}}}})}},
         "exa_unprocessable", "目标网页打不开（503），没有可读正文"},
        {Json{{"results", Json::array()},
              {"statuses", Json::array({Json{{"status", "error"}, {"error", Json{{"tag", "CRAWL_LIVECRAWL_TIMEOUT"}}}}})}},
         "exa_unprocessable", "目标网页打不开，没有可读正文"},
        {Json{{"results", Json::array()}, {"statuses", Json::array({Json{{"status", "success"}}})}}, "empty_content",
         "Exa 没有返回网页正文"},
        {Json{{"results", Json::array({blank})}, {"statuses", Json::array({Json{{"status", "success"}}})}},
         "empty_content", "Exa 没有返回网页正文"},
        {Json{{"statuses", Json::array({Json{{"status", "success"}}})}}, "invalid_response", "Exa 响应缺少 results"},
        // Without statuses the answer is read like a search's.
        {Json{{"results", Json::array({blank})}}, "", ""},
        {Json{{"results", Json::array()}, {"statuses", Json::array()}}, "empty_results",
         "Exa 没有返回可用结果，请改写关键词或换用其他搜索工具"},
        {Json{{"results", Json::array({page})}, {"statuses", Json::array({Json{{"status", "success"}}})}}, "", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_exa_contents_response(c.answer);
        // An empty code marks a case that must succeed, and there is no error to inspect then.
        if (c.code.empty()) {
            EXPECT_TRUE(r) << c.answer.dump();
            continue;
        }
        ASSERT_FALSE(r) << c.answer.dump();
        EXPECT_EQ(r.error().code, c.code) << c.answer.dump();
        EXPECT_EQ(r.error().message, c.message) << c.answer.dump();
    }
    // Through the tool: the page Exa could not read is no answer.
    FakeResearch fake;
    auto tools = web_research_tools(fake.config("k"), true, false);
    // Sent with HTTP 200: the failure is visible only in the per-page status, so checking the
    // response status alone would miss it.
    fake.reply(200, Json{{"results", Json::array()},
                         {"statuses", Json::array({Json{{"status", "error"}, {"error", Json{{"tag", "CRAWL_NOT_FOUND"}}}}})}}
                        .dump());
    EXPECT_EQ(call(tools, "exa_contents", Json{{"url", "https://a.cn/gone"}}).error_message,
              "内部错误:目标网页打不开（404，页面不存在），没有可读正文");
}

// Checks that a scraped error page is refused, how address, date and author are chosen from the
// metadata, and what a bare answer without metadata gives.
TEST(ResearchTools, FirecrawlScrapeOfAnErrorPageIsNoPage) {
    struct Case {
        Json metadata;
        std::string code, message;  // code "" for a page
    };
    // A numeric status of 400 or more, here 403, 404 and 500, refuses the page; 399, a negative
    // number and the string "404" do not. The error text is trimmed and put in brackets, but a
    // blank one or a number is left out.
    const std::vector<Case> cases = {
        {Json{{"statusCode", 404}, {"error", "  "}}, "firecrawl_unprocessable", "目标网页返回 404，没有可读正文"},
        {Json{{"statusCode", 403}, {"error", " Forbidden "}}, "firecrawl_unprocessable",
         "目标网页返回 403（Forbidden），没有可读正文"},
        {Json{{"statusCode", 500}, {"error", 7}}, "firecrawl_unprocessable", "目标网页返回 500，没有可读正文"},
        {Json{{"statusCode", 399}}, "", ""},
        {Json{{"statusCode", -404}}, "", ""},
        {Json{{"statusCode", "404"}}, "", ""},
    };
    for (const auto& c : cases) {
        // The markdown is readable text in each case, so only the metadata can make the
        // difference.
        auto r = parse_firecrawl_scrape_response(Json{{"data", {{"markdown", "404 Not Found"}, {"metadata", c.metadata}}}},
                                                 "auto");
        if (c.code.empty()) {
            EXPECT_TRUE(r) << c.metadata.dump();
            continue;
        }
        ASSERT_FALSE(r) << c.metadata.dump();
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // The address, date and author: a member that is there decides.
    struct Fallback {
        Json metadata;
        std::string url;
        std::optional<std::string> date, author;
    };
    // The fallback goes by presence, not by type. A sourceURL of 5 blocks the valid url behind it
    // and leaves the address empty, and a publishedTime of 1 likewise hides the publishedDate.
    // Only when the first member is absent is the second one read.
    const std::vector<Fallback> fallbacks = {
        {Json{{"sourceURL", 5}, {"url", "https://a.cn/u"}}, "", std::nullopt, std::nullopt},
        {Json{{"url", "https://a.cn/u"}, {"publishedDate", "2024-01-01"}, {"ogSiteName", "站点"}}, "https://a.cn/u",
         "2024-01-01", "站点"},
        {Json{{"sourceURL", "https://a.cn/s"}, {"publishedTime", 1}, {"publishedDate", "2024-01-01"}, {"author", 2},
              {"ogSiteName", "站点"}},
         "https://a.cn/s", std::nullopt, std::nullopt},
        {Json{{"publishedTime", "2024-02-02"}, {"author", "作者"}, {"title", ""}}, "", "2024-02-02", "作者"},
    };
    for (const auto& f : fallbacks) {
        auto r = parse_firecrawl_scrape_response(Json{{"data", {{"markdown", "正文"}, {"metadata", f.metadata}}}}, "basic");
        ASSERT_TRUE(r) << f.metadata.dump();
        EXPECT_EQ(r->document.url, f.url) << f.metadata.dump();
        EXPECT_EQ(r->document.published_date, f.date) << f.metadata.dump();
        EXPECT_EQ(r->document.author, f.author) << f.metadata.dump();
        EXPECT_EQ(r->proxy, "basic");
    }
    // Without the "data" wrapper the top-level object is read as the page, and the missing
    // metadata gives the placeholder title and an empty address.
    auto untitled = parse_firecrawl_scrape_response(Json{{"markdown", "正文"}}, "auto");
    ASSERT_TRUE(untitled);
    EXPECT_EQ(untitled->document.title, "未命名网页");
    EXPECT_EQ(untitled->document.url, "");

    // Through the tool, a 404 page no longer reaches the agent as the page.
    FakeResearch fake;
    auto tools = web_research_tools(fake.config("k"), false, true);
    // The service itself reports success and supplies markdown, so the status in the metadata is
    // the only sign that this is an error page.
    fake.reply(200, R"({"success":true,"data":{"markdown":"# 404 页面不存在","metadata":{"statusCode":404}}})");
    auto out = call(tools, "firecrawl_scrape", Json{{"url", "https://a.cn/gone"}});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error_message, "内部错误:目标网页返回 404，没有可读正文");
}

// Runs key lookup against a real broker on a test store: no key, a saved key, no broker and an
// expired key.
TEST(ResearchTools, KeysComeFromTheVault) {
    qm::testing::TempDir home;
    // Set before the paths and the store are created, so that both come up under the temporary
    // directory. The two guards live until the end of the test.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    base::V5Paths paths;
    std::optional<credentials::OpenedCredentialStore> store;
    credentials::testing::open_stable_test_store(paths, store, nullptr);
    ASSERT_TRUE(store.has_value());
    auto broker = std::make_shared<credentials::CredentialBroker>(store->metadata, store->vault);
    auto resolve = research_key_resolver(broker);
    // An empty vault is a success without a key, so the outer result holds a value and the inner
    // one does not.
    auto none = resolve(ResearchProvider::exa);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    credentials::BrokerSaveRequest r;
    r.owner_scope = credentials::CredentialOwnerScope::global();
    // The lookup builds this id as "research." plus the lowercase provider name; under another id
    // the key would not be found.
    r.provider_or_connector_id = "research.exa";
    const std::string key = "exa-live-key";
    r.secret = credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    ASSERT_TRUE(broker->save_new_verified_credential(std::move(r)).has_value());
    // The resolver was made before the key was saved, so finding it now shows that nothing is
    // cached between calls.
    auto found = resolve(ResearchProvider::exa);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, std::optional<std::string>("exa-live-key"));
    // Saving one provider's key must not make the other look configured.
    EXPECT_FALSE(resolve(ResearchProvider::firecrawl)->has_value());
    // With no broker the lookup fails, in contrast to the empty vault above, and the text names
    // the provider that was asked for.
    EXPECT_EQ(research_key_resolver(nullptr)(ResearchProvider::firecrawl).error().text(),
              "内部错误:firecrawl API Key 状态读取失败：凭据库不可用");

    // The connectors offer a service's tools only with its usable key; a
    // key past its expiry counts as none.
    EXPECT_EQ(offered_research_connector_tools(broker.get()),
              (std::vector<std::string>{"exa_search", "exa_contents", "exa_find_similar"}));
    EXPECT_TRUE(offered_research_connector_tools(nullptr).empty());
    credentials::BrokerSaveRequest f;
    f.owner_scope = credentials::CredentialOwnerScope::global();
    f.provider_or_connector_id = "research.firecrawl";
    // One hour ahead: still usable for the check on the real clock, and already past for the later
    // clock below.
    f.expires_at = core::system_clock_instance().now() + std::chrono::hours(1);
    const std::string fkey = "fc-live-key";
    f.secret = credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(fkey.data()), fkey.size()));
    ASSERT_TRUE(broker->save_new_verified_credential(std::move(f)).has_value());
    // Three Exa names plus two Firecrawl names.
    EXPECT_EQ(offered_research_connector_tools(broker.get()).size(), 5u);
    // Two hours ahead, so one hour past the expiry. Passing a clock in avoids waiting for real
    // time to run out.
    core::ManualClock later(core::system_clock_instance().now() + std::chrono::hours(2));
    EXPECT_FALSE(resolve_research_api_key(broker.get(), ResearchProvider::firecrawl, later)->has_value());
}

// Checks which tools are reported missing or mounted for each availability, and how endpoint
// settings reach the config.
TEST(ResearchTools, AvailabilityDecidesWhatIsMounted) {
    EXPECT_EQ(unavailable_web_research_tools(false, false),
              (std::vector<std::string>{"exa_search", "exa_contents", "exa_find_similar", "firecrawl_search",
                                        "firecrawl_scrape"}));
    EXPECT_EQ(unavailable_web_research_tools(true, false),
              (std::vector<std::string>{"firecrawl_search", "firecrawl_scrape"}));
    EXPECT_TRUE(unavailable_web_research_tools(true, true).empty());
    // An empty config is enough here, because the tools are built and described but not called.
    auto tools = web_research_tools({}, false, true);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]->name(), "firecrawl_search");
    EXPECT_FALSE(tools[1]->mutates());
    // The text comes from the catalog, so this also shows that the tool's name matched an entry;
    // without a match the description would be empty.
    EXPECT_TRUE(tools[1]->description().starts_with("用 Firecrawl 抓取一个公开网页正文。"));
    auto names = tool_sets::unavailable_catalog_tool_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "exa_search"), 0);

    settings::V5Settings s;
    // No endpoints are set yet, so this covers the default for settings that exist but lack that
    // part.
    EXPECT_EQ(web_research_config(&s, nullptr).firecrawl_api_base_url, kDefaultFirecrawlApiBaseUrl);
    s.service_endpoints.emplace();
    // The blanks around the address must be trimmed while the trailing slash stays.
    s.service_endpoints->firecrawl_base_url = " https://fc.example.com/ ";
    s.service_endpoints->exa_base_url = "https://exa-mcp.example.com";
    const auto config = web_research_config(&s, nullptr);
    EXPECT_EQ(config.firecrawl_api_base_url, "https://fc.example.com/");
    EXPECT_EQ(config.exa_mcp_base_url, "https://exa-mcp.example.com");
    // The custom Exa endpoint moves the MCP address only, and keyed calls keep the default API
    // address.
    EXPECT_EQ(config.exa_api_base_url, kDefaultExaApiBaseUrl);
    EXPECT_EQ(web_research_config(nullptr, nullptr).exa_mcp_base_url, kDefaultExaMcpBaseUrl);
}

// Pins the whole description, since it is what tells the model when to prefer another tool.
TEST(ResearchTools, ExaContentsTellsTheModelWhenToUseIt) {
    auto tools = web_research_tools({}, true, false);
    const auto* contents = host_tools::find_tool_by_name(tools, "exa_contents");
    ASSERT_NE(contents, nullptr);
    // Compared in full, including the CRLF line ends, so changing the catalog text or converting
    // its line ends means updating this string too.
    EXPECT_EQ(contents->description(),
              "用 Exa 读取一个已知公开 URL 的正文与元数据。通用读取首选 `web_fetch`；本工具仅在用户点名或任务确需 Exa "
              "增强能力时使用，不因其他服务失败自动切换。\r\n\r\n"
              "未配置 Exa API Key 时，沿用该服务现有的官方托管 MCP keyless 通道，受服务商额度、限流和可用性影响。"
              "失败时原样说明并给出下一步，不自动改用 web_fetch 或 Firecrawl，不用摘要冒充正文。配置入口为「设置 → "
              "外部服务 → Exa 网络搜索」。\r\n");
}

}  // namespace
}  // namespace qm::web_research

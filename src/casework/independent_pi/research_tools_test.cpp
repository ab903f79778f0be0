/*
 * Tests the research tools end to end against a local HTTP server that plays the services. A test
 * sets the canned answer, makes a call, then takes the recorded requests to check what was sent,
 * or that nothing was. Handlers run on server threads, so the recorded requests, the answer and
 * the hold flag are shared under one mutex. The last tests go through the registered arms and the
 * dispatcher, including a cancellation while a request is held open.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "casework/independent_pi/research_tools.h"
#include "loopback_http_server.h"

namespace qm::independent_pi {
namespace {

using core::Json;
using web_research::ResearchProvider;

// For plain API routes the body is the raw request body. For MCP calls it is only the `params`
// object, the path carries the `tools` query value, and both header fields stay empty.
struct Seen {
    std::string path, body, api_key, authorization;
};

// One loopback stand-in for the Exa API, Exa's public MCP service and the
// Firecrawl API; every request is recorded.
class FakeServices {
public:
    FakeServices() {
        for (const char* path : {"/search", "/contents", "/v2/search", "/v2/scrape"}) {
            server->Post(path, [this](const httplib::Request& req, httplib::Response& res) {
                // A unique_lock is needed because the wait below releases the mutex while a
                // request is held. Otherwise let_go, take and wait_for_request would block on it.
                std::unique_lock g(mu);
                seen.push_back({req.path, req.body, req.get_header_value("x-api-key"),
                                req.get_header_value("Authorization")});
                // The request is recorded and announced before the hold, so a test can know it
                // arrived while it is still unanswered.
                arrived.notify_all();
                // Returns at once unless hold is set. The limit keeps a test that never releases
                // its request from hanging forever.
                released.wait_for(g, std::chrono::seconds(60), [this] { return !hold; });
                // Status and answer are read after the wait, so a held request gets whatever reply
                // is current when it is released.
                res.status = status;
                res.set_content(answer, "application/json");
            });
        }
        server->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            // Parsing without exceptions gives a discarded value for bad JSON; that is not an
            // object, so the method becomes empty and the message ends in the 202 branch.
            const auto msg = Json::parse(req.body, nullptr, false);
            const std::string method = msg.is_object() ? msg.value("method", "") : "";
            if (method == "initialize") {
                res.set_header("Mcp-Session-Id", "s1");
                res.set_content(Json{{"jsonrpc", "2.0"},
                                     {"id", msg["id"]},
                                     {"result", {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}}}}
                                    .dump(),
                                "application/json");
                return;
            }
            // Handshake messages are answered but not recorded, so one keyless search appears as
            // exactly one entry in `seen`.
            if (method != "tools/call") {
                res.status = 202;
                return;
            }
            std::lock_guard g(mu);
            seen.push_back({req.path + "?" + req.get_param_value("tools"), msg["params"].dump(), "", ""});
            // The canned answer travels as the text of an MCP content item, so the same JSON can
            // serve the keyed and the keyless route.
            const Json result{{"content", Json::array({Json{{"type", "text"}, {"text", answer}}})}};
            res.set_content(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump(), "application/json");
        });
        // Starts after the routes are in place, so no request can meet a server without its
        // handlers.
        server.start();
    }
    // `key` for both services; `key_reads` counts the reads.
    web_research::WebResearchConfig config(std::optional<std::string> key) {
        web_research::WebResearchConfig c;
        c.exa_api_base_url = server.url();
        c.exa_mcp_base_url = server.url();
        c.firecrawl_api_base_url = server.url();
        // Stands in for DNS, so no real lookup is needed: one harmless-looking host name resolves
        // to a private address, and the others to a public one.
        c.resolve_host = [](const std::string& host, uint16_t) -> std::optional<std::vector<std::string>> {
            if (host == "intranet.example.com") return std::vector<std::string>{"192.168.3.7"};
            return std::vector<std::string>{"93.184.216.34"};
        };
        c.resolve_key = [this, key](ResearchProvider) -> web_research::ResearchKeyResult {
            ++key_reads;
            return key;
        };
        return c;
    }
    // The server stops (and its handlers end) before the members they read go.
    ~FakeServices() {
        // Held handlers are released first; otherwise stopping the server could have to wait for
        // their time limit.
        let_go();
        server.stop();
    }
    // Requests wait at the service until `let_go`.
    void hold_requests() {
        std::lock_guard g(mu);
        hold = true;
    }
    void let_go() {
        {
            // The inner scope ends the lock before the notification, so woken handlers do not
            // immediately block on the mutex.
            std::lock_guard g(mu);
            hold = false;
        }
        released.notify_all();
    }
    bool wait_for_request() {
        std::unique_lock g(mu);
        // The predicate also covers a request that arrived before the wait began. False means that
        // nothing came within 20 seconds.
        return arrived.wait_for(g, std::chrono::seconds(20), [this] { return !seen.empty(); });
    }
    std::vector<Seen> take() {
        std::lock_guard g(mu);
        // Taking also empties the record, so the next check counts only requests made since this
        // one.
        return std::exchange(seen, {});
    }
    // The reply stays in force until replaced, so a loop can make several calls after setting it
    // once.
    void reply(int s, std::string body) {
        std::lock_guard g(mu);
        status = s;
        answer = std::move(body);
    }

    qm::testing::LoopbackHttpServer<> server;
    std::mutex mu;
    std::condition_variable arrived, released;
    bool hold = false;
    std::vector<Seen> seen;
    int status = 200;
    std::string answer;
    int key_reads = 0;
};

// Calls the tool directly with a token that never fires, bypassing the arms and the dispatcher.
IndependentToolOutcome call(std::string_view tool, const Json& args, const web_research::WebResearchConfig& config) {
    return run_independent_research_tool(tool, args, config, core::CancelToken::never());
}

const std::string kExaAnswer = R"({"results":[{"url":"https://flk.npc.gov.cn/a","title":"民法典","text":"第五百八十五条",
  "highlights":["违约金"]}],"costDollars":{"total":0.005}})";

TEST(IndependentResearchTools, ExaSearchWithAndWithoutAKey) {
    FakeServices fake;
    fake.reply(200, kExaAnswer);
    const auto keyed = fake.config("exa-key-1");
    // The number wanted: 0 → 1, 50 → 10, a string or a fraction → the default.
    const std::vector<std::pair<Json, int>> counts = {
        {0, 1}, {50, 10}, {"7", 5}, {2.5, 5}, {-3, 5}, {7, 7}};
    for (const auto& [given, sent] : counts) {
        // The blanks around the query are deliberate; the body compared below must hold it
        // trimmed.
        auto out = call("exa_search", Json{{"query", " 违约金 "}, {"max_results", given}}, keyed);
        ASSERT_FALSE(out.is_error) << out.text;
        auto seen = fake.take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, "/search");
        EXPECT_EQ(seen[0].api_key, "exa-key-1");
        // The whole body is compared, so an added or lost field fails the test as surely as a
        // wrong count.
        EXPECT_EQ(Json::parse(seen[0].body),
                  Json({{"query", "违约金"},
                        {"type", "auto"},
                        {"numResults", sent},
                        {"includeDomains", Json::array()},
                        {"contents", {{"highlights", {{"maxCharacters", 2000}}}}}}))
            << given;
        // Comparing the raw prefix pins the two-space indentation and the field order, which a
        // comparison of parsed JSON would miss.
        EXPECT_TRUE(out.text.starts_with("{\n  \"provider\": \"exa\",\n  \"results\": [")) << out.text;
        EXPECT_EQ(Json::parse(out.text)["cost_dollars"], 0.005);
    }

    // Without a key the same search goes through the public MCP tool.
    auto out = call("exa_search", Json{{"query", "违约金"}, {"max_results", 3}}, fake.config(std::nullopt));
    ASSERT_FALSE(out.is_error) << out.text;
    auto seen = fake.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/mcp?web_search_exa,web_fetch_exa,web_search_advanced_exa");
    const auto params = Json::parse(seen[0].body);
    EXPECT_EQ(params["name"], "web_search_advanced_exa");
    const Json& sent = params["arguments"];
    // The size check excludes extra arguments; the four lookups after it then cover the complete
    // set.
    EXPECT_EQ(sent.size(), 4u) << sent;
    EXPECT_EQ(sent["query"], "违约金");
    EXPECT_EQ(sent["numResults"], 3);
    EXPECT_EQ(sent["type"], "auto");
    EXPECT_EQ(sent["includeDomains"], Json::array());
    EXPECT_EQ(Json::parse(out.text)["provider"], "exa");

    // Refusals that never reach the service; a query of exactly 500 passes.
    const std::vector<std::pair<Json, std::string>> refused = {
        {Json{{"query", "   "}}, "exa_search 失败：query 必填"},
        {Json{{"query", 12}}, "exa_search 失败：query 必填"},
        {Json{{"query", std::string(501, 'a')}}, "exa_search 失败：检索词超过 500 字符限制，请先匿名化并缩短"},
        {Json{{"query", "张三 110101199003071234 借款"}},
         "exa_search 失败：检索词疑似包含身份信息、文件路径或凭据，请先匿名化"},
    };
    for (const auto& [args, text] : refused) {
        auto r = call("exa_search", args, keyed);
        EXPECT_TRUE(r.is_error);
        EXPECT_EQ(r.text, text) << args;
    }
    // The server would have answered successfully, so the empty record shows that the refusals
    // came from the client side.
    EXPECT_TRUE(fake.take().empty());
    EXPECT_FALSE(call("exa_search", Json{{"query", std::string(500, 'a')}}, keyed).is_error);
}

TEST(IndependentResearchTools, PageReadersRefuseBadAndPrivateAddressesBeforeSending) {
    FakeServices fake;
    auto config = fake.config("k");
    // The second entry differs from an accepted address only in letter case, which pins the
    // case-sensitive prefix test.
    for (const char* url : {"ftp://example.com/a", "HTTP://example.com/a", "example.com"}) {
        auto out = call("exa_contents", Json{{"url", url}}, config);
        EXPECT_EQ(out.text, "exa_contents 失败：url 只接受 http(s) 地址") << url;
        EXPECT_TRUE(out.is_error);
    }
    EXPECT_EQ(fake.key_reads, 0) << "the scheme is checked before the key is read";
    EXPECT_EQ(call("firecrawl_scrape", Json{{"url", " "}}, config).text, "firecrawl_scrape 失败：url 必填");

    // Aims at the fake server's own route, so a request that slipped past the address guard would
    // be recorded and fail the check after the loops.
    const std::string loopback = fake.server.url() + "/contents";
    for (const char* tool : {"exa_contents", "firecrawl_scrape"}) {
        // The two addresses exercise different parts of the guard: the first is visibly local,
        // while the second looks public and is exposed only by resolving its name.
        for (const std::string& url : {loopback, std::string("https://intranet.example.com/x")}) {
            auto out = call(tool, Json{{"url", url}}, config);
            EXPECT_TRUE(out.is_error);
            EXPECT_TRUE(out.text.starts_with(std::string(tool) + " 失败：")) << out.text;
            EXPECT_NE(out.text.find("拒绝读取"), std::string::npos) << out.text;
        }
    }
    EXPECT_TRUE(fake.take().empty()) << "nothing is sent to a private address";

    // A public page: exactly one address with the text limit.
    fake.reply(200, R"({"results":[{"url":"https://example.com/a","title":"A","text":"正文"}]})");
    auto out = call("exa_contents", Json{{"url", "https://example.com/a"}}, config);
    ASSERT_FALSE(out.is_error) << out.text;
    auto seen = fake.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Json::parse(seen[0].body),
              Json({{"urls", Json::array({"https://example.com/a"})}, {"text", {{"maxCharacters", 60000}}}}));
    // The reply above has no cost entry, and the rendered answer shows that as null instead of
    // leaving the field out.
    EXPECT_TRUE(Json::parse(out.text)["cost_dollars"].is_null());
}

TEST(IndependentResearchTools, FirecrawlSearchAndScrape) {
    FakeServices fake;
    fake.reply(200, R"({"data":{"web":[{"url":"https://a.cn/1","title":"一","description":"摘要"}]}})");
    // Runs once with and once without a key. Both must send the same body to the same route,
    // differing only in the Authorization header.
    for (const std::optional<std::string>& key : {std::optional<std::string>("fc-1"), std::optional<std::string>()}) {
        auto out = call("firecrawl_search", Json{{"query", "违约金"}, {"max_results", 0}}, fake.config(key));
        ASSERT_FALSE(out.is_error) << out.text;
        auto seen = fake.take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, "/v2/search");
        EXPECT_EQ(seen[0].authorization, key ? "Bearer " + *key : "");
        // The requested 0 is sent as a limit of 1, so the Firecrawl client applies the same lower
        // bound as the Exa one.
        EXPECT_EQ(Json::parse(seen[0].body), Json({{"query", "违约金"},
                                                   {"limit", 1},
                                                   {"sources", Json::array({"web"})},
                                                   {"country", "CN"},
                                                   {"ignoreInvalidURLs", true}}));
        EXPECT_EQ(Json::parse(out.text)["provider"], "firecrawl");
    }

    fake.reply(200, R"({"data":{"markdown":"# 标题\n正文","metadata":{"title":"标题","sourceURL":"https://a.cn/1"}}})");
    // The extra `proxy` argument must have no effect: the body checked below still says "auto".
    auto out = call("firecrawl_scrape", Json{{"url", "https://a.cn/1"}, {"proxy", "enhanced"}}, fake.config("fc-1"));
    ASSERT_FALSE(out.is_error) << out.text;
    auto seen = fake.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v2/scrape");
    EXPECT_EQ(Json::parse(seen[0].body), Json({{"url", "https://a.cn/1"},
                                               {"formats", Json::array({"markdown"})},
                                               {"proxy", "auto"},
                                               {"onlyMainContent", true},
                                               {"location", {{"country", "CN"}, {"languages", Json::array({"zh-CN"})}}}}));
    const auto answer = Json::parse(out.text);
    EXPECT_EQ(answer["provider"], "firecrawl");
    // A scraped page comes back in the same results array that searches use, with its Markdown in
    // the `text` field.
    ASSERT_EQ(answer["results"].size(), 1u);
    EXPECT_EQ(answer["results"][0]["text"], "# 标题\n正文");

    // The service's failure text, under the tool's own name; no other
    // provider stands in.
    fake.reply(402, "{}");
    // A 402 becomes a message about the used-up quota. The single recorded request below then
    // shows that the call was not repeated.
    EXPECT_EQ(call("firecrawl_search", Json{{"query", "违约金"}}, fake.config("fc-1")).text,
              "firecrawl_search 失败：Firecrawl 额度不足，请充值或改用其他检索工具");
    EXPECT_EQ(fake.take().size(), 1u);

    // A key that cannot be read: the vault's reason follows whole, even one
    // worded like the sentence around it.
    const struct {
        std::string reason;
        std::string shown;
    } unreadable[] = {
        {"凭据库不可用", "API Key 状态读取失败：凭据库不可用"},
        {"旧库状态读取失败：锁定", "API Key 状态读取失败：旧库状态读取失败：锁定"},
        {"exa API Key 状态读取失败：x", "API Key 状态读取失败：exa API Key 状态读取失败：x"},
    };
    for (const auto& c : unreadable) {
        auto broken = fake.config(std::nullopt);
        // Replaces the resolver with one that fails. That differs from the nullopt passed just
        // above, which alone would mean a successful read without a key and allow a keyless
        // request.
        broken.resolve_key = [reason = c.reason](ResearchProvider p) -> web_research::ResearchKeyResult {
            return std::unexpected(web_research::ResearchKeyFailure{p, reason});
        };
        EXPECT_EQ(call("firecrawl_search", Json{{"query", "违约金"}}, broken).text,
                  "firecrawl_search 失败：Firecrawl " + c.shown);
        EXPECT_EQ(call("exa_search", Json{{"query", "违约金"}}, broken).text, "exa_search 失败：Exa " + c.shown);
    }
    // A failed key read must not fall back to keyless use, which would have left a request in the
    // record.
    EXPECT_TRUE(fake.take().empty());
}

TEST(IndependentResearchTools, TheFourJoinTheArmsAndAreDispatchedByExactName) {
    FakeServices fake;
    IndependentToolArms arms;
    // The source captures `fake` by reference, which holds because `fake` is declared before
    // `arms` and so is destroyed after it.
    register_research_tool_arms(arms, [&] { return fake.config("k"); });
    const auto names = arms.names();
    for (const char* name : {"exa_search", "exa_contents", "firecrawl_search", "firecrawl_scrape"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    IndependentToolContext context;
    // The address is refused by the guard, so the error proves that the dispatcher reached the
    // right arm without anything having to listen there.
    auto out = dispatch_independent_host_tool(arms, "exa_contents", Json{{"url", "http://127.0.0.1:9/"}}, context);
    EXPECT_TRUE(out.is_error);
    EXPECT_TRUE(out.text.starts_with("exa_contents 失败：")) << out.text;
    // A single capital letter makes the name unknown, and the answer is the unknown-tool text, not
    // the failure text of a tool that ran.
    out = dispatch_independent_host_tool(arms, "Exa_search", Json{{"query", "q"}}, context);
    EXPECT_EQ(out.text, unknown_independent_tool_text("Exa_search"));
    EXPECT_TRUE(fake.take().empty());
}

// A stop reaches the call's request: the arm answers while the service is
// still holding it, not when the service lets go.
TEST(IndependentResearchTools, AStopEndsACallTheServiceIsHolding) {
    FakeServices fake;
    fake.reply(200, kExaAnswer);
    // Set before the call starts, so the request cannot be answered before the stop.
    fake.hold_requests();
    IndependentToolArms arms;
    register_research_tool_arms(arms, [&] { return fake.config("k"); });
    core::CancelToken stop;
    IndependentToolContext context;
    // The context's copy must share its state with `stop`, since the cancellation below is made on
    // the original.
    context.cancel = stop;
    // The call needs its own thread because it blocks on the held request while this thread issues
    // the stop.
    auto out = std::async(std::launch::async, [&] {
        return dispatch_independent_host_tool(arms, "exa_search", Json{{"query", "违约金"}}, context);
    });
    // Waiting for the arrival ensures that the stop hits a request in flight; a stop issued
    // earlier could end the call before anything was sent.
    ASSERT_TRUE(fake.wait_for_request());
    stop.cancel();
    // The 20 seconds are shorter than the server's 60-second hold, so an answer in time can only
    // come from the cancellation and not from the hold running out.
    const bool answered = out.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before the result is checked and collected, so that if the stop had no effect,
    // get() would not sit out the rest of the hold.
    fake.let_go();
    EXPECT_TRUE(answered);
    const auto outcome = out.get();
    EXPECT_TRUE(outcome.is_error);
    EXPECT_TRUE(outcome.text.starts_with("exa_search 失败：")) << outcome.text;
}

}  // namespace
}  // namespace qm::independent_pi

/*
 * Drives the web research tools from a model's call down to the HTTP request, with a loopback
 * server answering for both services. The fixture registers the connectors and puts both families
 * on a standalone run's road. A test then saves keys, assembles the tools, scripts replies by path
 * and calls a tool by name. Afterwards it compares the model's result, the request the server saw
 * and the rows in the run's database. The remaining tests call the adapter, the outcome shaping
 * and the Firecrawl answer parser directly, with no road between. Keys must be saved before
 * assembly, because a service without a key offers no tools.
 */
#include "tools/connector_road/network_research_family.h"

#include "agent/agent_run/guards.h"
#include "agent/agent_tools/dispatcher.h"

#include "tools/connector_road/assembly.h"
#include "tools/connector_road/road_test_support.h"
#include "models/connectors/network_research.h"
#include "foundation/credentials/credential_store.h"
#include "fakes/fake_web_research.h"

namespace qm::connector_road {
namespace {

using testing::RoadTest;
using qm::testing::FakeWebResearch;

std::optional<std::vector<std::string>> public_address(const std::string&, uint16_t) {
    return std::vector<std::string>{"93.184.216.34"};
}

// The two keys differ, so a request that carried the other service's key would fail its check. The
// Exa key is also searched for in results and error texts, where it must not appear.
constexpr const char* kExaKey = "exa-road-key-0123456789";
constexpr const char* kFirecrawlKey = "fc-road-key-0123456789";

const char* kExaAnswer = R"({"results":[{"url":"https://a.cn/1","title":"违约金调整","text":"正文","highlights":["要点"],
"publishedDate":"2025-01-02","author":"某律所"}],"costDollars":{"total":0.005}})";

// A standalone run whose road has the legal-data, Exa and Firecrawl
// families, the two services answered by the loopback stand-in.
class NetworkRoadTest : public RoadTest {
protected:
    // The base set-up runs first, since the family map filled at the end belongs to it. The
    // legal-data connector is registered beside the two research ones so that a run without
    // research keys still has tools to offer, such as search_laws.
    void SetUp() override {
        RoadTest::SetUp();
        auto reg = std::make_shared<connectors::ConnectorRegistry>();
        ASSERT_TRUE(connectors::register_connector_manifest(*reg, yuandian::yuandian_connector_manifest(), true));
        ASSERT_TRUE(connectors::register_connector_manifest(*reg, connectors::exa_connector_manifest(), true));
        ASSERT_TRUE(connectors::register_connector_manifest(*reg, connectors::firecrawl_connector_manifest(), true));
        research_registry = reg;
        // The addresses are read from the server each time a family asks for its configuration,
        // not once here. The lambda holds a bare pointer to the fixture, so no family may ask
        // after the fixture is gone.
        auto config = [this] {
            web_research::WebResearchConfig c;
            c.exa_api_base_url = web.url();
            c.firecrawl_api_base_url = web.url();
            c.resolve_host = public_address;
            return c;
        };
        exa = std::make_shared<NetworkResearchFamily>(std::string(connectors::kExaConnectorId), reg, config);
        firecrawl = std::make_shared<NetworkResearchFamily>(std::string(connectors::kFirecrawlConnectorId), reg, config);
        (*families)[std::string(connectors::kExaConnectorId)] = exa;
        (*families)[std::string(connectors::kFirecrawlConnectorId)] = firecrawl;
    }

    std::shared_ptr<ConnectorRoadHost> road_host() { return road_host_over(research_registry, true); }

    // Saves a key at global scope and returns its metadata, whose handle and revision a lease must
    // name. A failed save is recorded without stopping the test, and empty metadata is returned.
    // Tools assembled before the save do not include the service's own, so assemble them
    // afterwards.
    credentials::CredentialMetadata save_key(const std::string& provider, const std::string& key) {
        credentials::BrokerSaveRequest r;
        r.owner_scope = credentials::CredentialOwnerScope::global();
        r.provider_or_connector_id = provider;
        r.secret = credentials::testing::secret_of(key);
        auto saved = broker->save_new_verified_credential(std::move(r));
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
        return saved.value_or(credentials::CredentialMetadata{});
    }

    // The run's tool of that name.
    ToolResult<ToolOutput> call(const host_tools::ToolSet& tools, std::string_view name, const Json& args) {
        // Finds the tool by exact name and calls it directly, without the dispatcher. An absent
        // name records a test failure besides returning an error; with the error alone, a test
        // that expects a failed call could mistake a missing tool for it.
        host_tools::ToolCallContext ctx;
        for (const auto& t : tools)
            if (t->name() == name) return t->call(args, ctx);
        ADD_FAILURE() << "no tool " << name;
        return std::unexpected(internal("no tool"));
    }
    // Keeps the order of the tool set, because the tests compare the end of the list and not just
    // its members.
    static std::vector<std::string> names(const host_tools::ToolSet& tools) {
        std::vector<std::string> out;
        for (const auto& t : tools) out.push_back(t->name());
        return out;
    }

    // One server plays both services and tells them apart by path: Exa's search is /search,
    // Firecrawl's is /v2/search. Taking the seen requests also empties the list, so each check
    // counts only what was sent since the last take.
    FakeWebResearch web;
    std::shared_ptr<const connectors::ConnectorRegistry> research_registry;
    // Kept with their concrete type, beside the entries in the family map, so a test can look into
    // a family's result store after a call.
    std::shared_ptr<NetworkResearchFamily> exa, firecrawl;
};

// Exact, case-sensitive comparison of whole names.
bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Assembles the tools three times, with no key, with Exa's and with both, and follows one search
// through request, result and ledger in between. Each saved key needs a new assembly to show its
// tools.
TEST_F(NetworkRoadTest, AServicesToolsAreOfferedOnlyWithItsUsableKeyAndRunThroughTheLedger) {
    auto none = names(assemble_workbench_connector_tools(road_host(), run).tools);
    for (const char* t : {"exa_search", "exa_contents", "exa_find_similar", "firecrawl_search", "firecrawl_scrape"})
        EXPECT_FALSE(has(none, t)) << t;
    EXPECT_TRUE(has(none, "search_laws"));

    save_key("research.exa", kExaKey);
    auto with_exa = assemble_workbench_connector_tools(road_host(), run);
    auto offered = names(with_exa.tools);
    // Stops the test on a short list, before the end minus three is computed; on fewer than three
    // names that iterator would lie outside the vector. With 17 names and Exa's three last, at
    // least 14 others come before them.
    ASSERT_GE(offered.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(offered.end() - 3, offered.end()),
              (std::vector<std::string>{"exa_search", "exa_contents", "exa_find_similar"}));
    EXPECT_FALSE(has(offered, "firecrawl_search"));

    web.reply("/search", {{200, kExaAnswer}});
    // Only the query is given, so the type "auto" and the five results found in the request body
    // further down are the tool's own defaults.
    auto out = call(with_exa.tools, "exa_search", Json{{"query", "违约金 调整"}});
    ASSERT_TRUE(out) << out.error().text();
    const Json record = Json::parse(out->content);
    EXPECT_EQ(record["provider"], "exa");
    EXPECT_EQ(record["cost_dollars"], 0.005);
    ASSERT_EQ(record["results"].size(), 1u);
    EXPECT_EQ(record["results"][0]["author"], "某律所");
    // Compact, every object's keys in byte order.
    EXPECT_EQ(out->content, core::canonical_json_text(record));
    // The key belongs in the request's api_key alone. The same key is looked for in both places:
    // absent from the text the model reads, present in what the server received.
    EXPECT_EQ(out->content.find(kExaKey), std::string::npos);
    auto seen = web.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].api_key, kExaKey);
    const Json sent = Json::parse(seen[0].body);
    EXPECT_EQ(sent["type"], "auto");
    EXPECT_EQ(sent["numResults"], 5);

    EXPECT_EQ(invocation_states(), "succeeded");
    // The inner query sorts the events by rowid before they are joined, so the check covers their
    // sequence as well as their presence: authorization, start, then the stored end state.
    EXPECT_EQ(scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM connector_audit_events "
                     "ORDER BY rowid)"),
              "authorized,started,terminal_persisted");
    EXPECT_EQ(scalar("SELECT connector_id FROM connector_invocations"), "builtin.exa");
    // The dollar cost of the answer reaches the model's record but is not booked as discrete
    // credits, so no such cost row may exist after the call.
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_cost_records WHERE metering_kind = 'discrete_credit'"), 0);
    // The answer was taken: the store keeps nothing for the invocation.
    EXPECT_EQ(exa->results().size(), 0u);

    // With a Firecrawl key too, all five, Exa's before Firecrawl's.
    save_key("research.firecrawl", kFirecrawlKey);
    auto both = names(assemble_workbench_connector_tools(road_host(), run).tools);
    EXPECT_EQ(std::vector<std::string>(both.end() - 5, both.end()),
              (std::vector<std::string>{"exa_search", "exa_contents", "exa_find_similar", "firecrawl_search",
                                        "firecrawl_scrape"}));
}

TEST_F(NetworkRoadTest, FirecrawlAnswersAreReadOnceAndTheWeChatArticleRuleHolds) {
    save_key("research.exa", kExaKey);
    save_key("research.firecrawl", kFirecrawlKey);
    auto tools = assemble_workbench_connector_tools(road_host(), run).tools;

    // Three irregular fields in one hit. The 600-character description becomes a highlight cut to
    // 500, the number 7 given as title is replaced by the untitled-page text, and the missing page
    // text becomes an empty string. None of them makes the call fail.
    const std::string long_description(600, 'x');
    web.reply("/v2/search", {{200, Json{{"data", Json{{"web", Json::array({Json{{"url", "https://b.cn/"},
                                                                                 {"title", 7},
                                                                                 {"description", long_description}}})}}}}
                                           .dump()}});
    auto found = call(tools, "firecrawl_search", Json{{"query", "执行异议"}, {"max_results", 3}});
    ASSERT_TRUE(found) << found.error().text();
    const Json hits = Json::parse(found->content);
    EXPECT_EQ(hits["provider"], "firecrawl");
    // Firecrawl's answer names no cost, and the record says null rather than 0, so an unknown cost
    // cannot be read as a free call.
    EXPECT_TRUE(hits["cost_dollars"].is_null());
    EXPECT_EQ(hits["results"][0]["title"], "未命名网页");
    EXPECT_EQ(hits["results"][0]["text"], "");
    EXPECT_EQ(hits["results"][0]["highlights"][0].get<std::string>().size(), 500u);
    auto seen = web.take();
    ASSERT_EQ(seen.size(), 1u);
    // Firecrawl takes its key as a bearer token in the authorization header, while Exa's arrives
    // in the api_key field checked in the previous test.
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kFirecrawlKey);
    EXPECT_EQ(Json::parse(seen[0].body)["limit"], 3);

    // An article of the WeChat host always goes through the enhanced proxy.
    const std::string article = "https://" + std::string(connectors::kWeChatArticleHost) + "/s/abc";
    web.reply("/v2/scrape", {{200, R"({"data":{"markdown":"# 文章\n正文","metadata":{"title":"公众号文章"}}})"}});
    // The argument asks for the basic proxy, so finding "enhanced" in both the result and the sent
    // body proves that the host rule overrides the caller's choice and that the record reports
    // what was really used.
    auto scraped = call(tools, "firecrawl_scrape", Json{{"url", article}, {"proxy", "basic"}});
    ASSERT_TRUE(scraped) << scraped.error().text();
    EXPECT_EQ(Json::parse(scraped->content)["proxy"], "enhanced");
    seen = web.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Json::parse(seen[0].body)["proxy"], "enhanced");

    // The flag restricts an Exa search to the article host alone.
    web.reply("/search", {{200, kExaAnswer}});
    // The caller's a.com must be gone from the request: the flag replaces the given domains and
    // does not add to them.
    ASSERT_TRUE(call(tools, "exa_search",
                     Json{{"query", "公众号 违约金"}, {"include_domains", Json::array({"a.com"})},
                          {"wechat_article_research", true}}));
    seen = web.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Json::parse(seen[0].body)["includeDomains"], Json::array({std::string(connectors::kWeChatArticleHost)}));

    // Similar pages: five asked for by default, highlights of 2000 characters.
    web.reply("/findSimilar", {{200, kExaAnswer}});
    ASSERT_TRUE(call(tools, "exa_find_similar", Json{{"url", "https://a.cn/1"}}));
    seen = web.take();
    ASSERT_EQ(seen.size(), 1u);
    // Compares the whole body, so an extra field sent by default would fail here as surely as a
    // missing one.
    EXPECT_EQ(Json::parse(seen[0].body),
              Json::parse(R"({"url":"https://a.cn/1","numResults":5,"contents":{"highlights":{"maxCharacters":2000}}})"));
    // One state for each of the four calls of this test, in a single run: Firecrawl search and
    // scrape, then Exa search and similar pages.
    EXPECT_EQ(invocation_states(), "succeeded,succeeded,succeeded,succeeded");
}

// Sends each failure through the whole road and checks three things: the code the model gets, that
// neither the key nor the provider's message leaks into the text, and whether a request went out.
// Exa's calls keep being sent after several failures, since the road itself does not count them;
// the run's loop does that.
TEST_F(NetworkRoadTest, FailuresEndAsTheirCodesWithoutTheProvidersText) {
    save_key("research.exa", kExaKey);
    save_key("research.firecrawl", kFirecrawlKey);
    auto tools = assemble_workbench_connector_tools(road_host(), run).tools;
    struct Case {
        const char* tool;
        const char* path;
        int status;
        std::string body;
        Json args;
        const char* code;  // the model's failure code
        // False for arguments the connector refuses before any request. The expected number of
        // requests is derived from it, 1 or 0.
        bool sent;
    };
    const std::string other_host_flag = R"({"url":"https://a.cn/x","wechat_article_research":true})";
    // The service answers 200 here, yet the page it fetched was a 404. The inner status decides,
    // so the call fails as an unprocessable page instead of handing the error page to the model as
    // content.
    const std::string gone_page = R"({"data":{"markdown":"# 404","metadata":{"statusCode":404}}})";
    // An empty result list alone would look like a search without hits. The error status of the
    // requested URL turns it into an unprocessable page.
    const std::string gone_contents =
        R"({"results":[],"statuses":[{"id":"https://a.cn/x","status":"error","error":{"tag":"CRAWL_NOT_FOUND"}}]})";
    // An empty data.web list means no results, whereas data without a web list is a malformed
    // answer and counts as rejected by the provider. The last three rows are refused for their
    // arguments: a private address, the article flag on a URL of another host, and a query holding
    // an identity number.
    const Case cases[] = {
        {"exa_search", "/search", 401, "{}", Json{{"query", "q"}}, "connector_authentication_failed", true},
        {"exa_search", "/search", 429, "{}", Json{{"query", "q"}}, "connector_rate_limited", true},
        {"exa_search", "/search", 402, "{}", Json{{"query", "q"}}, "connector_quota_exhausted", true},
        {"exa_search", "/search", 503, "{}", Json{{"query", "q"}}, "connector_transient_failure", true},
        {"exa_search", "/search", 200, "not json", Json{{"query", "q"}}, "connector_provider_rejected", true},
        {"firecrawl_search", "/v2/search", 200, R"({"data":{"web":[]}})", Json{{"query", "q"}},
         "connector_no_results", true},
        {"firecrawl_search", "/v2/search", 200, R"({"data":{"results":[]}})", Json{{"query", "q"}},
         "connector_provider_rejected", true},
        {"firecrawl_scrape", "/v2/scrape", 200, gone_page, Json{{"url", "https://a.cn/x"}},
         "connector_page_unprocessable", true},
        {"exa_contents", "/contents", 200, gone_contents, Json{{"url", "https://a.cn/x"}},
         "connector_page_unprocessable", true},
        {"exa_find_similar", "/findSimilar", 200, kExaAnswer, Json{{"url", "http://10.0.0.8/page"}},
         "invalid_arguments", false},
        {"firecrawl_scrape", "/v2/scrape", 200, "{}", Json::parse(other_host_flag), "invalid_arguments", false},
        {"exa_search", "/search", 200, kExaAnswer, Json{{"query", "身份证号 110101199003074518"}}, "invalid_arguments",
         false},
    };
    for (const auto& c : cases) {
        // A reply is scripted even for calls that must send nothing. If such a call did go out, it
        // would be answered normally and then caught by the request count.
        web.reply(c.path, {{c.status, c.body}});
        auto out = call(tools, c.tool, c.args);
        ASSERT_FALSE(out) << c.tool << " " << c.status;
        EXPECT_EQ(out.error().code(), c.code) << c.tool << " " << c.status;
        const std::string text = out.error().text();
        if (std::string_view(c.code) == "invalid_arguments")
            EXPECT_EQ(text, "参数错误:联网检索参数不符合工具约束，请修改参数后重试。");
        EXPECT_EQ(text.find(kExaKey), std::string::npos);
        EXPECT_EQ(text.find("HTTP"), std::string::npos) << "the provider's message stays out: " << text;
        EXPECT_EQ(web.take().size(), c.sent ? 1u : 0u) << c.tool << " " << c.status;
    }
    // A schema violation is refused before the invocation is authorized.
    auto bad = call(tools, "exa_search", Json{{"query", ""}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("参数错误:")) << bad.error().text();
    EXPECT_EQ(web.count(), 0u);
    // The refused calls of the table end as failed too, so any other state would mean an
    // invocation left open or wrongly completed, including one opened for the empty query.
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_invocations WHERE state <> 'failed'"), 0);
}

TEST(WebResearchOutcome, TheFailureMapAndTheOutcomeKinds) {
    struct Row {
        const char* upstream;
        const char* code;
        const char* text;
    };
    // Texts are compared in full because the model reads them word for word. "Network_No_Results"
    // differs from the first row only in case and falls through to the unknown state, as does a
    // code the map has no entry for, here the write capability one.
    const Row rows[] = {
        {"network_no_results", "connector_no_results", "这次没有搜到可用结果；可以换个关键词再搜，或换别的来源。"},
        {"network_rate_limited", "connector_rate_limited", "联网服务本次请求过于频繁，可稍后重试一次或换其他来源。"},
        {"network_quota_exhausted", "connector_quota_exhausted",
         "联网服务额度不足，已停止重复调用；可改用其他来源或补充服务额度后重试。"},
        {"network_service_unavailable", "connector_transient_failure",
         "联网服务本次请求失败（状态异常），可稍后重试一次或换其他来源。"},
        {"network_authentication_failed", "connector_authentication_failed",
         "联网服务凭据不可用，已停止重复调用；请检查设置或改用其他来源。"},
        {"network_provider_rejected", "connector_provider_rejected",
         "联网服务本轮返回异常，已停止重复调用；可换其他来源或稍后重试。"},
        {"network_response_invalid", "connector_provider_rejected",
         "联网服务本轮返回异常，已停止重复调用；可换其他来源或稍后重试。"},
        {"network_exa_unprocessable", "connector_page_unprocessable", "这个页面打不开或服务商处理不了，可以换一篇或换来源。"},
        {"network_firecrawl_unprocessable", "connector_page_unprocessable",
         "这个页面打不开或服务商处理不了，可以换一篇或换来源。"},
        {"network_provider_unprocessable", "connector_page_unprocessable",
         "这个页面打不开或服务商处理不了，可以换一篇或换来源。"},
        {"network_credential_metadata_unavailable", "connector_host_unavailable",
         "联网服务本机凭据状态暂时不可用，请稍后重试或改用其他来源。"},
        {"network_invalid_arguments", "invalid_arguments", "参数错误:联网检索参数不符合工具约束，请修改参数后重试。"},
        {"Network_No_Results", "connector_service_state_unknown",
         "联网服务本轮状态异常，已停止重复调用，可换其他来源或稍后重试。"},
        {"network_write_capability_forbidden", "connector_service_state_unknown",
         "联网服务本轮状态异常，已停止重复调用，可换其他来源或稍后重试。"},
    };
    for (const auto& r : rows) {
        const auto e = map_web_research_failure(r.upstream);
        EXPECT_EQ(e.code(), r.code) << r.upstream;
        EXPECT_EQ(e.text(), r.text) << r.upstream;
    }

    using K = PipelineOutcome::Kind;
    // Builds an outcome that ran to its end. The record and the result inside it must both be
    // created before the status is written, as neither exists in a fresh outcome.
    auto executed = [](connector_calls::ExecutionStatus status, std::optional<std::string> code) {
        PipelineOutcome o;
        o.kind = K::executed;
        o.record.emplace();
        o.record->result.emplace();
        o.record->result->status = status;
        o.record->result->error_code = std::move(code);
        return o;
    };
    auto code_of = [](const ToolResult<ToolOutput>& r) { return r ? std::string("ok") : r.error().code(); };
    // A failure without an upstream code is a transient one.
    EXPECT_EQ(code_of(shape_web_research_outcome(executed(connector_calls::ExecutionStatus::failed, std::nullopt), {})),
              "connector_transient_failure");
    // A partial execution is treated as a failure: its code goes through the same map, and no
    // partial answer is handed on.
    EXPECT_EQ(code_of(shape_web_research_outcome(
                  executed(connector_calls::ExecutionStatus::partial, "network_rate_limited"), {})),
              "connector_rate_limited");
    // The quoted "{}" is a stored answer and is returned untouched. The bare {} in the next check
    // is an empty optional, meaning that no answer was stored, and a success without its text
    // becomes an internal error.
    auto ok = shape_web_research_outcome(executed(connector_calls::ExecutionStatus::succeeded, std::nullopt), "{}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->content, "{}");
    EXPECT_EQ(shape_web_research_outcome(executed(connector_calls::ExecutionStatus::succeeded, std::nullopt), {})
                  .error()
                  .text(),
              "内部错误:Connector 成功但缺少结果正文");
    PipelineOutcome other;
    other.kind = K::duplicate;
    auto dup = shape_web_research_outcome(other, {});
    EXPECT_EQ(dup.error().code(), "connector_duplicate_invocation");
    EXPECT_EQ(dup.error().text(), "联网服务本轮调用已结束，已停止重复调用；可换其他来源或稍后重试。");
    other.kind = K::state_unknown;
    EXPECT_EQ(code_of(shape_web_research_outcome(other, {})), "connector_service_state_unknown");
    // The gateway's reason for refusing does not reach the model, which learns only that the
    // connector's state is unknown.
    other.kind = K::refused;
    other.refusal = "grant_expired";
    EXPECT_EQ(code_of(shape_web_research_outcome(other, {})), "connector_service_state_unknown");
    // The one outcome here that ran nothing and still counts as a successful tool result: its
    // content tells the model to ask the user. The refusal text left from the step before has no
    // effect on it.
    other.kind = K::authorization_required;
    auto ask = shape_web_research_outcome(other, {});
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->content, R"({"action":"ask_user","status":"authorization_required"})");
}

// The tools are assembled while the store is still readable, since otherwise Firecrawl's would not
// be offered. The failure therefore happens at the call, when the key's metadata is looked up
// again.
TEST_F(NetworkRoadTest, AnUnreadableCredentialStoreIsTheHostsTemporaryState) {
    save_key("research.firecrawl", kFirecrawlKey);
    auto tools = assemble_workbench_connector_tools(road_host(), run).tools;
    // The credential store can no longer be read.
    auto again = credentials::open_credential_store(paths, clock.get());
    ASSERT_TRUE(again) << again.error().text();
    {
        // Drops the table through a second opening of the same store. The inner block gives the
        // connection back to its pool before the tool is called.
        auto conn = again->metadata->pool().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->get().exec("DROP TABLE credential_metadata"));
    }
    auto out = call(tools, "firecrawl_search", Json{{"query", "执行异议"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "connector_host_unavailable");
    EXPECT_EQ(out.error().text(), "联网服务本机凭据状态暂时不可用，请稍后重试或改用其他来源。");
    EXPECT_EQ(web.count(), 0u);
    // The call fails before an invocation is recorded, so the ledger has no row at all, unlike a
    // provider failure, which leaves one in state failed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_invocations"), 0);
}

// The road's answers as a run's loop reads them: its web-source record
// stops Exa after the third failure, and the next Exa call sends nothing.
TEST_F(NetworkRoadTest, ThreeFailuresOfExaInARunStopItBeforeAFourthRequest) {
    save_key("research.exa", kExaKey);
    auto tools = assemble_workbench_connector_tools(road_host(), run).tools;
    agent_run::WebSourceStops stops;
    // Two replies serve three requests, because the last one repeats: first an empty result, then
    // 503 twice. This gives the code for no results followed by two transient failures, and all
    // three count towards the stop.
    web.reply("/search", {{200, R"({"results":[]})"}, {503, "{}"}});
    struct Step {
        const char* tool;
        Json args;
    };
    // The fourth step uses another Exa tool, which shows that failures are counted for the source
    // as a whole and not for each tool.
    const Step steps[] = {
        {"exa_search", Json{{"query", "违约金 调整"}}},
        {"exa_search", Json{{"query", "定金 罚则"}}},
        {"exa_search", Json{{"query", "合同 解除"}}},
        {"exa_contents", Json{{"url", "https://a.cn/1"}}},
    };
    std::vector<std::string> codes;
    std::optional<std::string> refusal;
    for (const auto& step : steps) {
        // Asked before every dispatch. With three failures recorded, the fourth round gets the
        // refusal text and leaves the loop, so neither a fourth code nor a fourth request can
        // appear.
        if (auto stopped = stops.stopped_source_text(step.tool)) {
            refusal = stopped;
            break;
        }
        auto out = agent_tools::dispatch_host_tool_call("call", step.tool, step.args, tools, {});
        ASSERT_FALSE(out.success) << out.content;
        const std::string code = out.error_code.value_or("");
        codes.push_back(code);
        (void)stops.record_source_failure(step.tool, step.args, code,
                                          agent_run::failure_reason_text(code, out.error_message));
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"connector_no_results", "connector_transient_failure",
                                               "connector_transient_failure"}));
    EXPECT_EQ(refusal, std::optional<std::string>("该联网来源本轮多次失败，已停止；请改用其他来源或基于已有材料收尾。"));
    EXPECT_EQ(web.take().size(), 3u) << "no fourth request";
    EXPECT_EQ(invocation_states(), "failed,failed,failed");
}

// The adapter alone: a write capability, the argument rules, the lease and
// the result store keyed by invocation.
TEST_F(NetworkRoadTest, TheAdapterChecksItsCapabilityArgumentsAndLeaseInThatOrder) {
    const auto meta = save_key("research.exa", kExaKey);
    web_research::WebResearchConfig config;
    config.exa_api_base_url = web.url();
    config.resolve_host = public_address;
    NetworkResultStore store("network_result_store_poisoned");
    // Issues a lease tied to one credential revision, one invocation and a deadline, and returns
    // it with its binding because the adapter takes both. Each invocation id needs its own lease.
    auto lease_for = [&](const std::string& invocation) {
        credentials::SecretLeaseBinding b;
        b.provider_or_connector_id = "research.exa";
        b.deadline = clock->steady_now() + credentials::kDefaultLeaseLifetime;
        b.handle = meta.handle.text();
        b.revision = meta.revision;
        b.invocation_id = invocation;
        b.consumer = credentials::LeaseConsumer::connector;
        auto lease = broker->issue_secret_lease(b);
        EXPECT_TRUE(lease);
        return std::make_pair(std::move(*lease), b);
    };
    // Folds the three kinds of outcome into one comparable string. For a success it keeps the
    // first 8 characters of the data reference, exactly the length of "network.", as the rest is a
    // new UUID each time.
    auto code = [](const connectors::AdapterOutcome& o) -> std::string {
        if (auto* e = std::get_if<connectors::AdapterExecutionError>(&o)) return "error:" + e->code;
        if (auto* f = std::get_if<connectors::AdapterFailure>(&o))
            return "failed:" + f->code + (f->retryable ? ":retry" : "");
        return "ok:" + std::get<connectors::AdapterSuccess>(o).data_ref.substr(0, 8);
    };
    const auto& never = core::CancelToken::never();
    const std::string inv1 = core::new_uuid_v4(), inv2 = core::new_uuid_v4(), inv3 = core::new_uuid_v4();
    // Three calls without a lease show the order of the checks. With the write capability, that
    // refusal wins over the missing lease; with an array as arguments, the argument error wins;
    // only the valid call gets as far as asking for the lease.
    const NetworkResearchCall search{"exa_search", Json{{"query", "违约金"}}, inv1};
    EXPECT_EQ(code(execute_network_research_tool(store, config, search, true, nullptr, std::nullopt, never)),
              "error:network_write_capability_forbidden");
    EXPECT_EQ(code(execute_network_research_tool(store, config, {"exa_search", Json::array(), inv1}, false, nullptr,
                                                 std::nullopt, never)),
              "failed:network_invalid_arguments");
    EXPECT_EQ(code(execute_network_research_tool(store, config, search, false, nullptr, std::nullopt, never)),
              "error:network_secret_lease_required");

    web.reply("/search", {{200, kExaAnswer}});
    auto [lease, binding] = lease_for(inv1);
    auto first = execute_network_research_tool(store, config, search, false, &lease, binding, never);
    EXPECT_EQ(code(first), "ok:network.");
    // 8 characters of prefix and 36 of UUID make 44.
    EXPECT_EQ(std::get<connectors::AdapterSuccess>(first).data_ref.size(), 44u);
    // The same lease again is refused, nothing sent.
    EXPECT_EQ(code(execute_network_research_tool(store, config, search, false, &lease, binding, never)),
              "error:network_secret_lease_invalid");
    // A single request for two calls: the second stopped at the spent lease. It also stored
    // nothing, which the count of two answers after the next invocation confirms.
    EXPECT_EQ(web.take().size(), 1u);
    // Another invocation's answer is kept beside the first; each take removes its own.
    auto [lease2, binding2] = lease_for(inv2);
    EXPECT_EQ(code(execute_network_research_tool(store, config, {"exa_search", Json{{"query", "定金"}}, inv2}, false,
                                                 &lease2, binding2, never)),
              "ok:network.");
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(store.take(inv1).value().has_value());
    // The outer value is the store's own success, the inner one the answer. A second take is no
    // error; it simply finds nothing.
    EXPECT_FALSE(store.take(inv1).value().has_value());
    EXPECT_TRUE(store.take(inv2).value().has_value());
    // A tool the connectors do not have.
    auto [lease3, binding3] = lease_for(inv3);
    // A valid lease is supplied so that a missing one cannot be the cause. The unknown tool comes
    // back as a failure with a code, not as an execution error like the lease and capability
    // refusals.
    EXPECT_EQ(code(execute_network_research_tool(store, config, {"exa_answer", Json::object(), inv3}, false, &lease3,
                                                 binding3, never)),
              "failed:network_tool_unsupported");

    // The translation of the clients' codes.
    EXPECT_EQ(network_failure_code("keyless_blocked").code, "network_provider_rejected");
    EXPECT_EQ(network_failure_code("http").code, "network_provider_rejected");
    EXPECT_TRUE(network_failure_code("rate_limited").rate_limited);
    EXPECT_EQ(network_failure_code("exa_unprocessable").code, "network_exa_unprocessable");
}

TEST(FirecrawlSearchAnswer, ItsShapesAndItsFirstTenEntries) {
    const Json hit = Json{{"url", "https://a.cn/"}, {"title", "A"}};
    // Ten entries without a URL fill the part of the list that is read, so the usable eleventh is
    // not reached and the answer counts as empty.
    Json eleven = Json::array();
    for (int i = 0; i < 10; ++i) eleven.push_back(Json{{"title", "no url"}});
    eleven.push_back(hit);
    struct Case {
        Json answer;
        const char* code;  // "" for a result
    };
    // Hits are accepted in four places: under data.web, under web, as the data array, or as a bare
    // array. An empty list in a known place gives "empty_results"; an object without such a list
    // gives "invalid_response".
    const Case cases[] = {
        {Json{{"data", Json{{"web", Json::array({hit})}}}}, ""},
        {Json{{"web", Json::array({hit})}}, ""},
        {Json{{"data", Json::array({hit})}}, ""},
        {Json::array({hit}), ""},
        {Json{{"data", Json{{"web", Json::array()}}}}, "empty_results"},
        {Json{{"data", Json{{"results", Json::array()}}}}, "invalid_response"},
        {Json{{"data", Json::object()}}, "invalid_response"},
        {eleven, "empty_results"},
    };
    for (const auto& c : cases) {
        auto r = web_research::parse_firecrawl_search_response(c.answer);
        if (*c.code == '\0') {
            ASSERT_TRUE(r) << c.answer.dump();
            EXPECT_EQ(r->results.at(0).url, "https://a.cn/");
        } else {
            ASSERT_FALSE(r) << c.answer.dump();
            EXPECT_EQ(r.error().code, c.code) << c.answer.dump();
        }
    }
}

}  // namespace
}  // namespace qm::connector_road

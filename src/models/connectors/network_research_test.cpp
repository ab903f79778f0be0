/*
 * Checks the two web research connectors from both ends: the manifests as they come out of the
 * real built-in registry, and the rewriting of call arguments. The first test registers everything
 * and reads the manifests back, so it also shows that they pass validation. The second runs a
 * table of calls through normalize_network_research_arguments and compares the whole result, so an
 * unexpected change to any other argument fails too.
 */
#include <gtest/gtest.h>

#include "models/connectors/network_research.h"
#include "models/connectors/registry.h"
#include "models/connectors/tool_schema.h"

namespace qm::connectors {
namespace {

TEST(NetworkResearchConnectors, ManifestsAreRegistered) {
    auto registration = register_builtin_connectors();
    // The streamed error() is evaluated only when the assertion fails, so it is not read from a
    // successful result.
    ASSERT_TRUE(registration) << registration.error();
    // The tools are listed in manifest order, since the ids are later compared as a sequence.
    struct Expect {
        std::string_view connector, slot;
        std::vector<std::string> tools;
    };
    for (const auto& e : std::initializer_list<Expect>{
             {kExaConnectorId, "research.exa", {"exa_search", "exa_contents", "exa_find_similar"}},
             {kFirecrawlConnectorId, "research.firecrawl", {"firecrawl_search", "firecrawl_scrape"}},
         }) {
        auto found = find_connector(*registration->registry, e.connector);
        ASSERT_TRUE(found) << e.connector;
        const ConnectorManifest& m = **found;
        ASSERT_EQ(m.credential_requirements.size(), 1u);
        EXPECT_EQ(m.credential_requirements[0].slot_id, e.slot);
        EXPECT_EQ(m.credential_requirements[0].secret_kind, "api_key");
        EXPECT_FALSE(m.health_check_tool.has_value());
        std::vector<std::string> ids;
        for (const auto& t : m.tools) {
            ids.push_back(t.tool_id.str());
            // The whole value is compared, so an added effect fails here just as a missing one
            // does.
            EXPECT_EQ(t.effects, 0x0204) << t.tool_id.str();
            EXPECT_FALSE(t.interactive_automation);
            ASSERT_TRUE(t.cost_model.has_value());
            EXPECT_EQ(t.input_schema["additionalProperties"], false);
        }
        EXPECT_EQ(ids, e.tools);
    }
    const auto exa = exa_connector_manifest();
    // Index 0 is exa_search, the first tool pushed. The expected text spells the host out, which
    // pins the value that the manifest joins in from kWeChatArticleHost.
    EXPECT_EQ(exa.tools[0].input_schema["properties"]["wechat_article_research"]["description"],
              "Host 合同标记；为 true 时强制仅检索 mp.weixin.qq.com");
}

TEST(NetworkResearchConnectors, TheArgumentContract) {
    using core::Json;
    const std::string article = "https://mp.weixin.qq.com/s/abc";
    struct Case {
        const char* name;
        const char* tool;
        Json args;
        // An empty optional marks a refusal, which keeps it apart from a call that is accepted
        // unchanged.
        std::optional<Json> out;  // none: refused with `code`
        std::string code;
    };
    // The scrape cases separate two rules: an article URL gets the enhanced proxy even without the
    // flag, while the flag on any other URL is an error. The upper-case host matches, yet the URL
    // itself is returned in its original case. In firecrawl_search the flag has no effect and is
    // passed through.
    const Case cases[] = {
        {"array", "exa_search", Json::array(), std::nullopt, "network_input_invalid"},
        {"string", "exa_contents", Json("x"), std::nullopt, "network_input_invalid"},
        {"url not text", "firecrawl_scrape", Json{{"url", 5}}, std::nullopt, "network_input_invalid"},
        {"no url", "firecrawl_scrape", Json::object(), std::nullopt, "network_input_invalid"},
        {"article forces enhanced", "firecrawl_scrape", Json{{"url", article}, {"proxy", "basic"}},
         Json{{"url", article}, {"proxy", "enhanced"}}, ""},
        {"upper-case host", "firecrawl_scrape", Json{{"url", "https://MP.WEIXIN.QQ.COM/s/1"}},
         Json{{"url", "https://MP.WEIXIN.QQ.COM/s/1"}, {"proxy", "enhanced"}}, ""},
        {"sub-domain", "firecrawl_scrape", Json{{"url", "https://a.mp.weixin.qq.com/s"}, {"proxy", "basic"}},
         Json{{"url", "https://a.mp.weixin.qq.com/s"}, {"proxy", "basic"}}, ""},
        {"flag on another host", "firecrawl_scrape", Json{{"url", "https://a.cn/"}, {"wechat_article_research", true}},
         std::nullopt, "wechat_article_host_required"},
        {"flag on no url", "firecrawl_scrape", Json{{"url", "not a url"}, {"wechat_article_research", true}},
         std::nullopt, "wechat_article_host_required"},
        {"flag off", "firecrawl_scrape", Json{{"url", "https://a.cn/"}, {"wechat_article_research", false}},
         Json{{"url", "https://a.cn/"}, {"wechat_article_research", false}}, ""},
        {"search restricted", "exa_search",
         Json{{"query", "q"}, {"include_domains", Json::array({"a.cn"})}, {"wechat_article_research", true}},
         Json{{"query", "q"}, {"include_domains", Json::array({"mp.weixin.qq.com"})}, {"wechat_article_research", true}},
         ""},
        {"flag as text", "exa_search", Json{{"query", "q"}, {"wechat_article_research", "true"}},
         Json{{"query", "q"}, {"wechat_article_research", "true"}}, ""},
        {"flag elsewhere", "firecrawl_search", Json{{"query", "q"}, {"wechat_article_research", true}},
         Json{{"query", "q"}, {"wechat_article_research", true}}, ""},
    };
    for (const auto& c : cases) {
        const auto got = normalize_network_research_arguments(c.tool, c.args);
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << c.name << got.error();
            EXPECT_EQ(*got, *c.out) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.code) << c.name;
        }
    }
    // The trailing dot makes the host one character longer than the article host, so the two are
    // not equal.
    EXPECT_FALSE(is_wechat_article_url("https://mp.weixin.qq.com./s"));
    EXPECT_TRUE(is_wechat_article_url("http://mp.weixin.qq.com:8080/s?x=1"));
}

}  // namespace
}  // namespace qm::connectors

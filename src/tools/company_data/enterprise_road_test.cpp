/*
 * Runs the enterprise tools from the assembled tool list down to the fake services and checks
 * three things: which source answered, what each service received, and which states the invocation
 * ledger holds. The fixture builds the road host with a legal-data key but no company-data key; a
 * test adds one when it needs that source. Time comes from the fixture's clock, which the
 * freshness test moves forward by hand.
 */
#include "tools/company_data/enterprise_road.h"

#include <gtest/gtest.h>

#include "tools/connector_road/road_test_support.h"
#include "fakes/fake_qcc.h"

namespace qm::company_data {
namespace {

using qm::testing::FakeQcc;
namespace road = connector_road;

// The two enterprise tools of a workbench run as the program assembles
// them: the road host with the company-data route installed, the real
// invocation ledger, real key slots, the legal-data family against its
// loopback service and the company-data fake.
class EnterpriseRoadTest : public road::testing::RoadTest {
protected:
    // The base set-up must come first, as it provides the registry, families and services copied
    // here. The host is complete before install_enterprise_route runs, because the route captures
    // those pointers at that moment.
    void SetUp() override {
        RoadTest::SetUp();
        add_key("yd-key");
        road_host = std::make_shared<road::ConnectorRoadHost>();
        road_host->registry = registry;
        road_host->legal_data = family;
        road_host->families = families;
        road_host->services = services;
        EnterpriseRoadOptions options;
        options.endpoint = [this] { return qcc.endpoint(); };
        install_enterprise_route(*road_host, std::move(options));
        tools = road::assemble_workbench_connector_tools(road_host, run);
    }

    // Keys are saved under "connector.qcc", while the ledger rows read by states_of carry
    // "builtin.qcc". A failed ASSERT leaves only this helper; the calling test goes on.
    void add_qcc_key(std::string_view key) {
        credentials::ConnectorKeySave save;
        save.provider_or_connector_id = "connector.qcc";
        save.secret = credentials::testing::secret_of(key);
        save.mark_valid = true;
        auto saved = credentials::save_connector_key_into_slot(*broker, database(), std::move(save));
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    // Uses EXPECT and returns a null value on failure, since ASSERT can't be used in a function
    // that returns something. Content that is not JSON comes back as a JSON string, so a failing
    // test can still print it.
    Json enterprise(std::string_view tool, std::string_view args) {
        auto* t = host_tools::find_tool_by_name(tools.tools, tool);
        EXPECT_NE(t, nullptr) << tool;
        if (!t) return Json();
        auto out = t->call(core::parse_json(args).value(), host_tools::ToolCallContext{});
        EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
        if (!out) return Json();
        auto parsed = core::parse_json(out->content);
        return parsed ? *parsed : Json(out->content);
    }

    // Gives the states in insertion order joined by commas, so two invocations would read like
    // "failed,succeeded". group_concat over no rows is NULL; COALESCE turns that into "", which
    // the tests read as never called.
    std::string states_of(std::string_view connector) {
        return scalar("SELECT COALESCE(group_concat(state, ','), '') FROM (SELECT state FROM connector_invocations "
                      "WHERE run_id = '" + run_id + "' AND connector_id = '" + std::string(connector) +
                      "' ORDER BY rowid)");
    }

    std::shared_ptr<road::ConnectorRoadHost> road_host;
    road::AssembledConnectorTools tools;
    FakeQcc qcc;
};

TEST_F(EnterpriseRoadTest, CompanyDataAnswersThroughOneLedgeredInvocation) {
    add_qcc_key("qcc-road-key");
    const Json answer = enterprise("enterprise_search", R"({"name":"甲公司"})");
    EXPECT_EQ(answer["source"], "qcc");
    EXPECT_EQ(answer["data"]["企业名称"], "甲公司");
    EXPECT_EQ(qcc.tool_calls(), 1u);
    EXPECT_EQ(qcc.seen()[0].authorization, "Bearer qcc-road-key");
    // A single state with no comma shows that exactly one invocation was recorded, matching the
    // one tool call the fake counted.
    EXPECT_EQ(states_of("builtin.qcc"), "succeeded");
    EXPECT_EQ(states_of("builtin.yuandian"), "");
}

// The 402 is recorded as a failed company-data invocation, and the legal-data call gets a ledger
// row of its own. The answer must name the reason, because the user is then charged by the other
// service.
TEST_F(EnterpriseRoadTest, UsedUpCreditsFallBackToLegalDataWithTheReason) {
    add_qcc_key("qcc-spent");
    qcc.on_key("qcc-spent", FakeQcc::http_status(402));
    const Json answer = enterprise("enterprise_search", R"({"name":"甲公司"})");
    EXPECT_EQ(answer["source"], "yuandian") << answer.dump();
    EXPECT_EQ(answer["fallback_reason"], "credits_exhausted");
    EXPECT_EQ(answer["fallback_notice"], "企查查今日积分已用完，本次改用元典（按元典积分计费）");
    EXPECT_EQ(states_of("builtin.qcc"), "failed");
    EXPECT_EQ(states_of("builtin.yuandian"), "succeeded");
}

TEST_F(EnterpriseRoadTest, FallbackOffAnswersWithTheGuidance) {
    add_qcc_key("qcc-gone");
    qcc.on_key("qcc-gone", FakeQcc::http_status(402));
    // Changed after SetUp has installed the route, and still effective because the settings are
    // read on each call.
    settings.migrated->tools.enterprise_fallback_to_yuandian = false;
    const Json answer = enterprise("enterprise_dataset", R"({"dataset":"change_info","tyshxydm":"91310000MA1FL4XX3X"})");
    EXPECT_EQ(answer["status"], "unavailable") << answer.dump();
    EXPECT_EQ(answer["fallback_reason"], "credits_exhausted");
    EXPECT_TRUE(answer["guidance"].get<std::string>().starts_with("设置里已关闭「企查查不可用时改用元典」"));
    // With the switch off, legal data must not even be tried, so it has no ledger row.
    EXPECT_EQ(states_of("builtin.yuandian"), "");
}

TEST_F(EnterpriseRoadTest, NoCompanyDataKeyGoesToLegalDataAsNotReady) {
    const Json answer = enterprise("enterprise_search", R"({"name":"甲公司"})");
    EXPECT_EQ(answer["source"], "yuandian") << answer.dump();
    // A missing key is not a failure of the company-data service, so the answer carries no
    // fallback reason, and no request or ledger row exists for that service.
    EXPECT_FALSE(answer.contains("fallback_reason"));
    EXPECT_TRUE(qcc.seen().empty());
    EXPECT_EQ(states_of("builtin.qcc"), "");
    EXPECT_EQ(states_of("builtin.yuandian"), "succeeded");
}

// The query holds only an "id", which the expected reason code ties to legal data, for a dataset
// that only company data offers. Neither source can serve it, so the call ends before any
// invocation.
TEST_F(EnterpriseRoadTest, CompanyDataOnlyDatasetWithLegalDataIdOnly) {
    add_qcc_key("qcc-unused");
    const Json answer = enterprise("enterprise_dataset", R"({"dataset":"shareholders","id":"E-77"})");
    EXPECT_EQ(answer["reason_code"], "qcc_only_yuandian_id_only");
    EXPECT_TRUE(qcc.seen().empty());
    // Both state lists are joined around a bar, so "|" alone means that both are empty.
    EXPECT_EQ(states_of("builtin.qcc") + "|" + states_of("builtin.yuandian"), "|");
}

// A legal-data answer the knowledge base keeps counts as the cache's answer
// while it is fresh: the route takes the legal-data road (which serves it
// for free) before it spends a company-data call; an expired one does not.
TEST_F(EnterpriseRoadTest, AKeptLegalDataAnswerWithinItsFreshnessSparesTheCompanyDataCall) {
    const std::filesystem::path kb = home.path() / "kb";
    std::filesystem::create_directories(kb);
    // A new process over the same knowledge base: nothing held in memory.
    auto reopen = [&] {
        road::LegalDataFamilyOptions options;
        options.registry = registry;
        options.transport = [this]() { return yuandian::make_yuandian_transport(fake.url(), std::nullopt); };
        options.kb_root = [kb]() -> std::optional<std::filesystem::path> { return kb; };
        // The new family starts with nothing in memory and shares only the folder on disk with the
        // old one. It also replaces the old entry in the families map, so the cache check and the
        // legal-data call use the same object.
        family = std::make_shared<road::LegalDataFamily>(options);
        (*families)[std::string(yuandian::kYuandianConnectorId)] = family;
        open_run();
        // The earlier host's route still holds the old family, so the host, route and tools are
        // all built again.
        road_host = std::make_shared<road::ConnectorRoadHost>();
        road_host->registry = registry;
        road_host->legal_data = family;
        road_host->families = families;
        road_host->services = services;
        EnterpriseRoadOptions route;
        route.endpoint = [this] { return qcc.endpoint(); };
        install_enterprise_route(*road_host, std::move(route));
        tools = road::assemble_workbench_connector_tools(road_host, run);
    };
    reopen();
    // Without a company-data key the answer comes from the legal-data service.
    const Json first = enterprise("enterprise_search", R"({"name":"甲公司"})");
    ASSERT_EQ(first["source"], "yuandian") << first.dump();
    // The baseline for what follows: an unchanged count later proves that no further legal-data
    // request went out.
    const std::size_t sent = fake.seen().size();
    ASSERT_GT(sent, 0u);

    // Added only now, so the first answer had to come from legal data. From here on a company-data
    // call is possible, which makes the zero count below meaningful.
    add_qcc_key("qcc-later");
    // After 30 days the kept answer is still fresh, and the cache hit shows that it was served
    // from the knowledge base.
    clock->advance(std::chrono::hours(24 * 30));
    reopen();
    const Json kept = enterprise("enterprise_search", R"({"name":"甲公司"})");
    EXPECT_EQ(kept["source"], "yuandian") << kept.dump();
    EXPECT_EQ(kept["_quillmark_execution_summary"]["cache_hit_count"], 1) << kept.dump();
    EXPECT_EQ(qcc.tool_calls(), 0u);
    EXPECT_EQ(fake.seen().size(), sent);

    // 32 days on the kept answer has expired: the company-data service answers.
    clock->advance(std::chrono::hours(24 * 2));
    reopen();
    const Json fresh = enterprise("enterprise_search", R"({"name":"甲公司"})");
    // The use on day 30 did not renew the answer's age: two days later it counts as 32 days old,
    // not 2, and company data is asked.
    EXPECT_EQ(fresh["source"], "qcc") << fresh.dump();
    EXPECT_EQ(qcc.tool_calls(), 1u);
    EXPECT_EQ(fake.seen().size(), sent);
}

}  // namespace
}  // namespace qm::company_data

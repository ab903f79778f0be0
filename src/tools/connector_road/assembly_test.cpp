/*
 * Tests how the connector tools are put together for a run and what their calls cost in the
 * month's ledger. Each case asks the assembly functions for tools or capabilities, calls them
 * against the fixture's fake service, and compares the ledger's month total with the prices of the
 * requests that service saw. The run's scope decides the outcome: a standalone run gets the
 * fallback port, a case run gets none, and the judge reference capabilities demand a case. Totals
 * are taken before and after the calls, so only the difference matters.
 */
#include "tools/connector_road/assembly.h"

#include "tools/connector_road/road_test_support.h"
#include "foundation/db/credits_ledger.h"

namespace qm::connector_road {
namespace {

using testing::RoadTest;

class AssemblyTest : public RoadTest {
protected:
    std::shared_ptr<ConnectorRoadHost> road_host() { return road_host_over(registry, false); }
    // A month without a row counts as 0. A failed read marks the test as failed but still returns
    // 0, so the empty result is never dereferenced.
    std::int64_t month_total() {
        auto m = db::read_credits_month(database(), db::current_year_month(*clock));
        EXPECT_TRUE(m);
        return m && *m ? (*m)->credits_used : 0;
    }
};

TEST_F(AssemblyTest, AMonthsChargedCreditsTellABrokenLedgerFromAnUnreadableOne) {
    const std::string month = db::current_year_month(*clock);
    {
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->get().execute("PRAGMA ignore_check_constraints = ON"));
        ASSERT_TRUE(conn->get().execute(
            "INSERT INTO yuandian_credits_monthly (year_month, credits_used, updated_at) VALUES (?, -5, 'x')", month));
        ASSERT_TRUE(conn->get().execute("PRAGMA ignore_check_constraints = OFF"));
    }
    auto broken = month_charged_credits(database(), month);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, kCreditsLedgerNegative);
    EXPECT_EQ(broken.error().message, "元典 Connector 本机账本损坏");
    {
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        // With the table renamed the read itself fails, which must give the other error code and a
        // message that names the table.
        ASSERT_TRUE(conn->get().execute("ALTER TABLE yuandian_credits_monthly RENAME TO negative"));
    }
    auto unreadable = month_charged_credits(database(), month);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code, kCreditsLedgerUnreadable);
    EXPECT_NE(unreadable.error().message.find("yuandian_credits_monthly"), std::string::npos) << unreadable.error().message;
}

TEST_F(AssemblyTest, AStandaloneRunGetsTheLegalDataToolsAndTheLawToolsFallbackPort) {
    auto assembled = assemble_workbench_connector_tools(road_host(), run);
    std::vector<std::string> names;
    for (const auto& t : assembled.tools) names.push_back(t->name());
    // The vector comparison fixes the order as well as the names. Other tests rely on it when they
    // take tools[0] as search_laws.
    EXPECT_EQ(names, (std::vector<std::string>{"search_laws", "get_law_article", "search_regulations",
                                               "get_regulation_detail", "law_vector_search", "search_cases_normal",
                                               "search_cases_authority", "get_case_detail", "case_vector_search",
                                               "enterprise_search", "enterprise_dataset", "search_securities_laws",
                                               "search_securities_disclosures", "verify_legal_citations"}));
    EXPECT_TRUE(assembled.fallback);

    // Same run with only the scope changed: a case scope alone removes the fallback port.
    RunBinding in_case = *run;
    in_case.scope = connector_calls::CaseScope{space, workspace, "case-1"};
    EXPECT_FALSE(assemble_workbench_connector_tools(road_host(), in_case).fallback);
    // Without a run the tools are there, and refuse.
    auto unbound = assemble_workbench_connector_tools(road_host(), std::nullopt);
    ASSERT_FALSE(unbound.tools.empty());
    host_tools::ToolCallContext ctx;
    EXPECT_FALSE(unbound.tools[0]->call(Json{{"keyword", "x"}}, ctx));
}

TEST_F(AssemblyTest, TheLawToolsFallbackAndASearchCountOnceInTheMonthTotal) {
    add_key("yd-key-month-01");
    const std::int64_t before = month_total();
    auto assembled = assemble_workbench_connector_tools(road_host(), run);
    ASSERT_TRUE(assembled.fallback);
    // Pins the date the fallback works with. The hook outlives this test unless it is cleared,
    // hence the nullptr right after the call.
    law_db_tools::set_fallback_today_for_testing([] { return std::string("2026-03-10"); });
    law_db_tools::YuandianFallbackHandle handle(assembled.fallback, nullptr);
    host_tools::ToolCallContext ctx;
    Json result = Json::object();
    const auto credits = law_db_tools::yuandian_articles_fallback(result, handle, ctx, "中华人民共和国民法典",
                                                                  {"第五百七十七条"}, std::nullopt, true);
    law_db_tools::set_fallback_today_for_testing(nullptr);
    ASSERT_TRUE(result.contains("yuandian")) << result.dump();
    // Either detail path may serve the article, so the two counts are added.
    EXPECT_GE(fake.count("/rh_ft_detail") + fake.count("/rh_fg_detail"), 1u);

    auto search = assembled.tools[0]->call(Json{{"keyword", "违约金"}}, ctx);
    ASSERT_TRUE(search) << search.error().text();
    // Charged: what the service reported for each call, once.
    std::int64_t charged = 0;
    // The expected charge is rebuilt from the requests the fake service saw, independently of the
    // ledger. A fallback call booked twice would push the month total above this sum.
    for (const auto& s : fake.seen()) charged += static_cast<std::int64_t>(qm::testing::FakeYuandian::price_of(s.path));
    EXPECT_EQ(month_total() - before, charged);
    // The fallback reports its own credits, and the single search adds 5.
    EXPECT_EQ(static_cast<std::int64_t>(credits) + 5, charged);
}

TEST_F(AssemblyTest, TheJudgeReferenceCapabilitiesAreTheRunsCaseSearchAndDetailOnTheRoad) {
    // The scope is checked for a standalone run and for no run alike. The null host below shows
    // the other error, which needs a case scope to be reached.
    EXPECT_EQ(judge_reference_capabilities(road_host(), run, state).error(), "judge reference requires case scope");
    EXPECT_EQ(judge_reference_capabilities(road_host(), std::nullopt, state).error(), "judge reference requires case scope");
    RunBinding in_case = *run;
    in_case.scope = connector_calls::CaseScope{space, workspace, "case-1"};
    EXPECT_EQ(judge_reference_capabilities(nullptr, in_case, state).error(), "judge reference capability is not registered");
    auto caps = judge_reference_capabilities(road_host(), in_case, state);
    ASSERT_TRUE(caps) << caps.error();
    EXPECT_EQ(caps->search->name(), "search_cases_normal");
    EXPECT_EQ(caps->detail->name(), "get_case_detail");

    add_key("yd-key-judge-01");
    const std::int64_t before = month_total();
    host_tools::ToolCallContext ctx;
    ctx.case_id = "case-1";
    const Json args{{"qw", "王某"}, {"search_mode", "and"}, {"jbdw", Json::array({"北京市海淀区人民法院"})},
                    {"ay", Json::array({"民间借贷纠纷"})}, {"ja_start", "2021-03-10"}, {"ja_end", "2026-03-10"}, {"top_k", 50}};
    auto first = caps->search->call(args, ctx);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->credits_used, 5u);
    EXPECT_TRUE(first->credits_recorded);
    // The same search again is answered from memory and costs nothing.
    auto again = caps->search->call(args, ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->credits_used, 0u);
    EXPECT_EQ(fake.count("/rh_ptal_search"), 1u);
    // The first search costs 5 and the repeat 0, so the month moves by 5 although two calls were
    // made.
    EXPECT_EQ(month_total() - before, 5);
}

}  // namespace
}  // namespace qm::connector_road

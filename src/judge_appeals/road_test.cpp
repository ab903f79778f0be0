// The tracing tool on the real connector road against the loopback legal-data
// service: paid calls counted once in the month, a repeated estimate free.
#include "connector_road/road_test_support.h"
#include "db/credits_ledger.h"
#include "judge_appeals/judge_appeals.h"

namespace qm::judge_appeals {
namespace {

// Both tests compare differences in the ledger's month total, so credits booked before the call
// under test do not affect the result.
class JudgeAppealsRoad : public connector_road::testing::RoadTest {
protected:
    // A failed read records a test failure and yields 0, while a month with no entry yet is simply
    // 0. The month is taken from the fixture's clock.
    std::int64_t month_total() {
        auto m = db::read_credits_month(database(), db::current_year_month(*clock));
        EXPECT_TRUE(m);
        return m && *m ? (*m)->credits_used : 0;
    }
};

TEST_F(JudgeAppealsRoad, ARepeatedEstimateSpendsNothingAndTheMonthGrowsByWhatWasCharged) {
    add_key("yd-key-trace-01");
    // The case scope is set on a copy of the run binding, with the same case id that the call
    // context carries below.
    connector_road::RunBinding in_case = *run;
    in_case.scope = connector_calls::CaseScope{space, workspace, "case-1"};
    auto tools = judge_reference_tool_set(in_case, road_host_over(registry, false));
    ASSERT_EQ(tools.size(), 1u);
    host_tools::ToolCallContext ctx;
    ctx.case_id = "case-1";
    const Json args{{"judge_name", "王某"}, {"trial_court", "北京市海淀区人民法院"}, {"cause", "民间借贷纠纷"},
                    {"appellate_court", "北京市第一中级人民法院"}, {"mode", "estimate"}};
    const std::int64_t before = month_total();
    auto first = tools[0]->call(args, ctx);
    ASSERT_TRUE(first) << first.error().text();
    const Json estimate = Json::parse(first->content);
    EXPECT_EQ(estimate["status"], "estimate");
    // The expected charge is summed from the price of each request the fake service saw, so the
    // test fixes no number of calls. The check for more than 0 keeps the later equalities from
    // passing on an estimate that asked for nothing.
    std::int64_t charged = 0;
    for (const auto& s : fake.seen()) charged += static_cast<std::int64_t>(qm::testing::FakeYuandian::price_of(s.path));
    EXPECT_GT(charged, 0);
    EXPECT_EQ(estimate["credits_spent_on_estimate"], charged);
    EXPECT_EQ(month_total() - before, charged);

    // An unchanged request count shows that the repeat did not reach the service at all, which a
    // zero charge alone would not prove.
    const std::size_t requests = fake.seen().size();
    auto again = tools[0]->call(args, ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(Json::parse(again->content)["credits_spent_on_estimate"], 0);
    EXPECT_EQ(fake.seen().size(), requests);
    EXPECT_EQ(month_total() - before, charged);
}

TEST_F(JudgeAppealsRoad, ARerunAfterARunSpendsNothing) {
    add_key("yd-key-trace-02");
    connector_road::RunBinding in_case = *run;
    in_case.scope = connector_calls::CaseScope{space, workspace, "case-1"};
    auto tools = judge_reference_tool_set(in_case, road_host_over(registry, false));
    ASSERT_EQ(tools.size(), 1u);
    host_tools::ToolCallContext ctx;
    ctx.case_id = "case-1";
    const Json args{{"judge_name", "王某"}, {"trial_court", "北京市海淀区人民法院"}, {"cause", "民间借贷纠纷"},
                    {"appellate_court", "北京市第一中级人民法院"}, {"mode", "run"}, {"budget_credits", 200}};
    const std::int64_t before = month_total();
    auto first = tools[0]->call(args, ctx);
    ASSERT_TRUE(first) << first.error().text();
    const Json report = Json::parse(first->content);
    // Checked before the nested amount is read; on failure the whole answer is printed.
    ASSERT_TRUE(report.contains("credits")) << first->content;
    const std::int64_t spent = report["credits"]["spent"];
    EXPECT_GT(spent, 0);
    EXPECT_EQ(month_total() - before, spent);
    // The same arguments go in again, still in run mode, so the second report must show 0 spent
    // and the month must stay at the first run's amount.
    auto again = tools[0]->call(args, ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(Json::parse(again->content)["credits"]["spent"], 0);
    EXPECT_EQ(month_total() - before, spent);
}

}  // namespace
}  // namespace qm::judge_appeals

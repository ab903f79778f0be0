// The tracing tool on the real connector road against the loopback legal-data
// service: paid calls counted once in the month, a repeated call free.
#include "tools/connector_road/road_test_support.h"
#include "foundation/db/credits_ledger.h"
#include "enforcement/judge_appeals/judge_appeals.h"

namespace qm::judge_appeals {
namespace {

// Each test compares three accounts of the same spending: the figure in the tool's answer, the
// prices of the requests the fake received, and the growth of the month's ledger. A repeated call
// must leave the last two unchanged and report zero.
class JudgeAppealsRoad : public connector_road::testing::RoadTest {
protected:
    std::int64_t month_total() {
        // A failed read fails the test and then counts as 0, while a month with no record yet is a
        // plain 0. The tests take a baseline first, so credits already in the ledger do not
        // matter.
        auto m = db::read_credits_month(database(), db::current_year_month(*clock));
        EXPECT_TRUE(m);
        return m && *m ? (*m)->credits_used : 0;
    }
    // What the fake has charged for every request it was sent.
    std::int64_t charged_by_fake() {
        std::int64_t charged = 0;
        // This sums the whole request log, not a difference, so it equals one call's charge only
        // while that call is the sole sender.
        for (const auto& s : fake.seen()) charged += static_cast<std::int64_t>(qm::testing::FakeYuandian::price_of(s.path));
        return charged;
    }
    // The tool of a run in case-1 under the given key, and the call's context.
    std::unique_ptr<host_tools::HostTool> tool_in_case(const std::string& key) {
        add_key(key);
        connector_road::RunBinding in_case = *run;
        in_case.scope = connector_calls::CaseScope{space, workspace, "case-1"};
        auto tools = judge_reference_tool_set(in_case, road_host_over(registry, false));
        EXPECT_EQ(tools.size(), 1u);
        ctx.case_id = "case-1";
        // An empty set gives a null pointer, which the ASSERT_TRUE in each test turns into a stop
        // before the first call.
        return tools.empty() ? nullptr : std::move(tools[0]);
    }
    static Json args_of(const char* mode) {
        Json args{{"judge_name", "王某"}, {"trial_court", "北京市海淀区人民法院"}, {"cause", "民间借贷纠纷"},
                  {"appellate_court", "北京市第一中级人民法院"}, {"mode", mode}};
        if (std::string_view(mode) == "run") args["budget_credits"] = 200;
        return args;
    }
    host_tools::ToolCallContext ctx;
};

TEST_F(JudgeAppealsRoad, ARepeatedEstimateSpendsNothingAndTheMonthGrowsByWhatWasCharged) {
    auto tool = tool_in_case("yd-key-trace-01");
    ASSERT_TRUE(tool);
    const Json args = args_of("estimate");
    const std::int64_t before = month_total();
    auto first = tool->call(args, ctx);
    ASSERT_TRUE(first) << first.error().text();
    const Json estimate = Json::parse(first->content);
    EXPECT_EQ(estimate["status"], "estimate");
    const std::int64_t charged = charged_by_fake();
    EXPECT_GT(charged, 0);
    EXPECT_EQ(estimate["credits_spent_on_estimate"], charged);
    EXPECT_EQ(month_total() - before, charged);

    // The request count is taken between the two calls. An equal count afterwards shows that the
    // second answer needed no request at all.
    const std::size_t requests = fake.seen().size();
    auto again = tool->call(args, ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(Json::parse(again->content)["credits_spent_on_estimate"], 0);
    EXPECT_EQ(fake.seen().size(), requests);
    // The baseline is still the one from before the first call, so a second booking would show up
    // here as twice the charge.
    EXPECT_EQ(month_total() - before, charged);
}

TEST_F(JudgeAppealsRoad, ARerunAfterARunSpendsNothing) {
    auto tool = tool_in_case("yd-key-trace-02");
    ASSERT_TRUE(tool);
    const Json args = args_of("run");
    const std::int64_t before = month_total();
    auto first = tool->call(args, ctx);
    ASSERT_TRUE(first) << first.error().text();
    const Json report = Json::parse(first->content);
    // This has to be an ASSERT, because indexing a const JSON object by a missing key is undefined
    // and the next line does just that.
    ASSERT_TRUE(report.contains("credits")) << first->content;
    const std::int64_t spent = report["credits"]["spent"];
    EXPECT_GT(spent, 0);
    EXPECT_EQ(spent, charged_by_fake());
    EXPECT_EQ(month_total() - before, spent);
    const std::size_t requests = fake.seen().size();
    auto again = tool->call(args, ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(Json::parse(again->content)["credits"]["spent"], 0);
    EXPECT_EQ(fake.seen().size(), requests);
    EXPECT_EQ(month_total() - before, spent);
}

}  // namespace
}  // namespace qm::judge_appeals

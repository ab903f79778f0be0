// The lawyer's search through the run's legal-data capability on the road
// against the loopback legal-data service: each paid search is settled once
// on the month's counter, and the same search again is answered from memory
// for nothing.
#include <gtest/gtest.h>

#include "tools/connector_road/road_test_support.h"
#include "enforcement/opposing_lawyer/lawyer_power.h"
#include "enforcement/opposing_lawyer/scout_tool.h"

namespace qm::opposing_lawyer {
namespace {

// Drives the lawyer search twice through a gateway bound to one case, with a fake provider that
// records the requests it receives. Each run is judged from three sides: the records returned, the
// number of requests that reached the fake, and the growth of the month's charged credits. The
// first run's records then go into the scoring.
class RoadSearch : public connector_road::testing::RoadTest {};

TEST_F(RoadSearch, APaidSearchIsSettledOnceAndTheSameSearchAgainIsFree) {
    add_key("key-1");
    Json rows = Json::array();
    for (int i = 0; i < 3; ++i)
        rows.push_back(Json{{"id", "doc-" + std::to_string(i)}, {"spcx", "一审"}, {"ay", "买卖合同纠纷"},
                            {"cprq", "2025-05-0" + std::to_string(i + 1)}});
    fake.set_data("/rh_ptal_search", rows);
    // The binding is copied, so the case scope is set for this gateway and the fixture's own run
    // stays as it was.
    connector_road::RunBinding in_case = *run;
    in_case.scope = connector_calls::CaseScope{space, workspace, "case-1"};
    auto gateway = judge_appeals::judge_reference_gateway(road_host_over(registry, true), in_case)();
    ASSERT_TRUE(gateway) << gateway.error();
    host_tools::ToolCallContext context;
    const LawyerSearchCall search = [&](const Json& args) {
        return judge_appeals::call_judge_reference_capability(gateway->search, args, context);
    };
    auto month = [&] {
        auto m = connector_road::month_charged_credits(database(), "2026-03");
        EXPECT_TRUE(m) << (m ? "" : m.error().text());
        return m.value_or(0);
    };
    // The charge is checked as a difference from this reading, so credits already on the month's
    // counter do not matter.
    const std::uint64_t before = month();
    const CivilDate today{std::chrono::year(2026), std::chrono::month(3), std::chrono::day(10)};
    const LawyerIdentity who{"王律师", "某某律师事务所", {}, {}};

    auto first = search_lawyer_cases(search, who, today);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->records.size(), 3u);
    EXPECT_EQ(first->total, 3u);
    EXPECT_EQ(first->credits_used, 5u);
    // This must stop the test on failure, because the next lines read the last request seen.
    ASSERT_EQ(fake.count("/rh_ptal_search"), 1u);
    EXPECT_EQ(fake.seen().back().json["lawyer"], "王律师");
    EXPECT_EQ(fake.seen().back().json["lawfirm"], "某某律师事务所");
    EXPECT_EQ(month() - before, 5u);

    auto again = search_lawyer_cases(search, who, today);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->records, first->records);
    EXPECT_EQ(again->credits_used, 0u);
    EXPECT_EQ(fake.count("/rh_ptal_search"), 1u);
    EXPECT_EQ(month() - before, 5u);

    const auto profile = score_lawyer_power(first->records, 3, 3, {}, today);
    ASSERT_TRUE(profile);
    // The rows are dated 2025-05-01 to 2025-05-03, so the first and last year are both 2025
    // although today is in 2026.
    EXPECT_EQ(profile->years, (std::pair{2025, 2025}));
}

}  // namespace
}  // namespace qm::opposing_lawyer

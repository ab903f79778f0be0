/*
 * Tests the balance, statistics and status functions against the fixture's ledger and fake
 * service. Searches made through the fixture write the invocation and cost records, and the
 * functions under test then read them back. The order of steps within each test matters, because
 * every balance refresh stores a snapshot that the next one is compared with.
 */
#include "tools/connector_road/commands.h"

#include "tools/connector_road/road_test_support.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::connector_road {
namespace {

using testing::RoadTest;

class RoadCommandsTest : public RoadTest {
protected:
    // Does the same as the production probe but points at the fake service's endpoint. A missing
    // count balance becomes 0 here too.
    BalanceProbe probe() {
        return [this](std::string_view key) -> std::expected<std::pair<std::int64_t, std::int64_t>, std::string> {
            auto b = mcp_client::probe_yuandian_key(key, mcp_client::KeyRecoveryOptions{fake.url("/mcp/law/stream"), {}});
            if (!b) return std::unexpected(b.error());
            return std::pair<std::int64_t, std::int64_t>{b->first, b->second.value_or(0)};
        };
    }
};

TEST_F(RoadCommandsTest, BalanceMatchesWhatTheLedgerRecordedAndAFailedRefreshShowsTheSnapshot) {
    EXPECT_EQ(yuandian_balance(database(), *broker, space, false, probe(), *clock).value(), Json(nullptr));
    EXPECT_EQ(yuandian_balance(database(), *broker, space, true, probe(), *clock).error(), "尚未配置元典 API key");
    add_key("yd-key-balance-1");
    // The first snapshot of a key has nothing to be compared with, so its status is baseline.
    const Json baseline = yuandian_balance(database(), *broker, space, true, probe(), *clock).value();
    EXPECT_EQ(baseline["point_balance"], 1000);
    EXPECT_EQ(baseline["comparison_status"], "baseline");

    // Two paid searches of 5 credits each.
    ASSERT_TRUE(call("search_laws", {{"keyword", "甲"}}));
    ASSERT_TRUE(call("search_laws", {{"keyword", "乙"}}));
    // Gives the second snapshot a later fetch time than the first.
    clock->advance(std::chrono::seconds(5));
    // The service went from 1000 to 990 and the ledger gained 2 × 5 credits, so both differences
    // are 10 and the status is matched.
    const Json matched = yuandian_balance(database(), *broker, space, true, probe(), *clock).value();
    EXPECT_EQ(matched["point_balance"], 990);
    EXPECT_EQ(matched["official_spent_since_previous"], 10);
    EXPECT_EQ(matched["local_recorded_since_previous"], 10);
    EXPECT_EQ(matched["comparison_status"], "matched");

    // From here on the probe fails, so the 990 below can come only from the stored snapshot.
    fake.fail_balance(true);
    const Json shown = yuandian_balance(database(), *broker, space, true, probe(), *clock).value();
    EXPECT_EQ(shown["cached"], true);
    EXPECT_EQ(shown["point_balance"], 990);
    EXPECT_TRUE(shown["refresh_error"].is_string());

    // Without a refresh the slot list reads the same snapshot and never calls the probe.
    const Json slots = yuandian_slot_balances(database(), *broker, space, false, probe(), *clock).value();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0]["point_balance"], 990);
    EXPECT_EQ(slots[0]["cached"], true);
}

TEST_F(RoadCommandsTest, LocalFirstStatisticsAndRuntimeStatusReadTheLedger) {
    const std::string month = core::format_rfc3339(clock->now()).substr(0, 7);
    // Before a search is made there is no cost record to count, so the answer is null rather than
    // a set of zeros.
    EXPECT_EQ(local_first_retrieval_stats(database(), space, month).value(), Json(nullptr));
    EXPECT_EQ(connector_runtime_status(database()).value()[0]["runtime_state"], "never_executed");
    add_key("yd-key-stats-01");
    ASSERT_TRUE(call("search_laws", {{"keyword", "丙"}}));
    ASSERT_TRUE(call("search_laws", {{"keyword", "丙"}}));  // from memory
    const Json stats = local_first_retrieval_stats(database(), space, month).value();
    EXPECT_EQ(stats["external_calls"], 1);
    EXPECT_EQ(stats["local_hits"], 1);
    // The repeated keyword cost 0 credits, and the saving is the 5 that the same tool would have
    // charged outside.
    EXPECT_EQ(stats["estimated_credits_saved"], 5);
    const Json status = connector_runtime_status(database()).value();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["connector_id"], "builtin.yuandian");
    EXPECT_EQ(status[0]["capability_count"], 16);
    EXPECT_EQ(status[0]["runtime_state"], "succeeded");
    EXPECT_EQ(status[0]["health_state"], "healthy");
}

}  // namespace
}  // namespace qm::connector_road

/*
 * Checks the credits guard at three levels: the pure decision, the monthly ledger rows that feed
 * it, and the overview summed from cost records. The ledger tests write through the after-call
 * hook, read the row back, then ask the before-call hook, so the order of calls within a test
 * matters. They share one business database and stay apart by using different months. The overview
 * tests instead build a small database of their own, fill it record by record and load it with
 * different current months.
 */
#include "foundation/db/credits_ledger.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::db {
namespace {

// The whole text for a cost of 10 against a limit of 100 with 95 used, which leaves 5. Both the
// pure decision and the ledger-backed guard must produce it exactly, so a change of wording has to
// be made here too.
const std::string kRefusal100 =
    "本月元典积分余额不足以执行本工具(剩余 5,预计最多 10 分,月度上限 100)。请先用本地 KB 工具(search_local_kb / "
    "read_kb_file)；如需调整月度上限，到「设置 → 外部服务 → 元典积分」改。";

TEST(CreditsGuardDecision, RefusesOnlyAPaidToolBeyondTheRemainder) {
    struct Case {
        const char* tool;
        uint64_t cost;
        std::optional<uint32_t> limit;
        int64_t used;
        bool refused;
    };
    // A paid call is refused when its cost is greater than what is left: with 95 of 100 used, 10
    // is refused and 5 still passes. The UINT64_MAX row catches a cost converted to a signed
    // number, where it would become -1 and seem affordable.
    const Case cases[] = {
        {"search_cases", 0, 100, 500, false},     // not a paid tool
        {"get_law_article", 50, 10, 10, false},   // exempt despite its cost
        {"search_cases", 1000, std::nullopt, 0, false},  // no limit set
        {"search_cases", 10, 100, 95, true},
        {"search_cases", 5, 100, 95, false},      // exactly the remainder
        {"search_cases", 1, 100, 120, true},      // over the limit already
        {"search_cases", 101, 100, 0, true},      // the estimate alone exceeds it
        {"search_cases", UINT64_MAX, 100, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(credits_guard_decision(c.tool, c.cost, c.limit, c.used).has_value(), c.refused)
            << c.tool << " " << c.cost << " " << c.used;
    }
    EXPECT_EQ(credits_guard_decision("search_cases", 10, 100, 95), kRefusal100);
    // 120 used of 100 would leave -20; the message must show the remainder as 0.
    const auto over = credits_guard_decision("search_cases", 3, 100, 120);
    ASSERT_TRUE(over);
    EXPECT_NE(over->find("(剩余 0,预计最多 3 分,月度上限 100)"), std::string::npos) << *over;
}

TEST(CreditsMonthKey, IsTheLocalYearAndMonth) {
    // This instant is in the middle of November 2023, so the key is 2023-11 in every time zone and
    // no month boundary can upset the test.
    const core::ManualClock clock(core::SystemTime{std::chrono::seconds{1'700'000'000}});
    const std::string key = current_year_month(clock);
    ASSERT_EQ(key.size(), 7u);
    EXPECT_EQ(key[4], '-');
    EXPECT_EQ(key, core::format_local_date(clock.now()).substr(0, 7));
}

class CreditsLedger : public ::testing::Test {
protected:
    // Rows written here outlast a single test, because the database is shared.
    static V5Database& db() { return testing::shared_business_database(); }
    // Each test counts in a month of its own.
    const std::string month_ = "19" + std::to_string(10 + counter_++) + "-01";
    // Static because gtest builds a new fixture object for each test: a plain member would restart
    // at 0 and give every test 1910-01. The tests get 1910-01, 1911-01 and so on.
    static inline int counter_ = 0;
    core::ManualClock clock_;
};

TEST_F(CreditsLedger, SuccessfulCallsCountUpTheMonthRow) {
    credits_guard_after_tool_call(db(), month_, true, 0, false, clock_);  // neither paid nor a hit
    credits_guard_after_tool_call(db(), month_, false, 30, false, clock_);  // failed
    // Calls that count nothing must not create a row, not even one of zeros.
    EXPECT_EQ(read_credits_month(db(), month_).value(), std::nullopt);

    credits_guard_after_tool_call(db(), month_, true, 30, false, clock_);
    auto row = read_credits_month(db(), month_).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->credits_used, 30);
    EXPECT_EQ(row->api_calls, 1);
    EXPECT_EQ(row->kb_hits, 0);
    EXPECT_TRUE(core::parse_rfc3339(row->updated_at)) << row->updated_at;

    // The 7 credits passed with the hit are dropped: the row ends at 30 + 65 = 95 credits from two
    // paid calls.
    credits_guard_after_tool_call(db(), month_, true, 7, true, clock_);  // a hit counts only as a hit
    credits_guard_after_tool_call(db(), month_, true, 65, false, clock_);
    row = read_credits_month(db(), month_).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->credits_used, 95);
    EXPECT_EQ(row->api_calls, 2);
    EXPECT_EQ(row->kb_hits, 1);

    // The guard now reads the 95 written above, so 5 of 100 are left: a cost of 10 is refused and
    // 5 fits exactly.
    EXPECT_EQ(credits_guard_before_tool_call(db(), month_, "search_cases", 10, 100), kRefusal100);
    EXPECT_EQ(credits_guard_before_tool_call(db(), month_, "search_cases", 5, 100), std::nullopt);
    // Another month has its own account.
    EXPECT_EQ(credits_guard_before_tool_call(db(), "1800-01", "search_cases", 10, 100), std::nullopt);
}

// The overview reads four tables owned by the agent runtime; their columns
// used here are all it needs, so a small database without the rest of the
// schema (and its foreign keys) shows the sums.
class CreditsOverview : public ::testing::Test {
protected:
    // Run r1 belongs to the space that the tests load and r2 to another, so the choice of run
    // decides whether a record is in scope.
    void SetUp() override {
        auto pool = testing::open_test_pool(dir_.path() / "overview.db");
        ASSERT_TRUE(pool) << pool.error().text();
        db_.emplace(std::move(*pool));
        ASSERT_TRUE(db_->acquire().value()->exec(
            "CREATE TABLE agent_sessions (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL);"
            "CREATE TABLE agent_runs (id TEXT PRIMARY KEY, session_id TEXT NOT NULL);"
            "CREATE TABLE connector_invocations (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, connector_id TEXT NOT "
            "NULL, state TEXT NOT NULL);"
            "CREATE TABLE connector_cost_records (id TEXT PRIMARY KEY, connector_invocation_id TEXT NOT NULL, "
            "metering_kind TEXT NOT NULL, actual_units INTEGER, recorded_at TEXT NOT NULL);"
            "INSERT INTO agent_sessions VALUES ('s1', 'space'), ('s2', 'other');"
            "INSERT INTO agent_runs VALUES ('r1', 's1'), ('r2', 's2');"));
    }
    // Adds one invocation and its cost record under fresh ids, so repeated calls never collide.
    // Absent units are stored as NULL, which differs from 0.
    void record(const char* run, const char* connector, const char* state, const char* kind,
                std::optional<int64_t> units, const char* at) {
        const std::string inv = core::new_uuid_v4();
        auto conn = db_->acquire().value();
        ASSERT_TRUE(conn->execute("INSERT INTO connector_invocations VALUES (?, ?, ?, ?)", inv, std::string(run),
                                  std::string(connector), std::string(state)));
        ASSERT_TRUE(conn->execute("INSERT INTO connector_cost_records VALUES (?, ?, ?, ?, ?)", core::new_uuid_v4(), inv,
                                  std::string(kind), units, std::string(at)));
    }
    // A failed load marks the test as failed but returns an empty overview, so the caller's checks
    // still run without touching a missing value.
    YuandianCreditsOverview load(const char* month) {
        auto o = load_yuandian_credits_overview(*db_, "space", month);
        EXPECT_TRUE(o) << o.error().text();
        return o ? *o : YuandianCreditsOverview{};
    }

    // Declared before db_ so that it is destroyed after it: the database closes while its
    // directory object still exists.
    testing::TempDir dir_;
    std::optional<V5Database> db_;
};

TEST_F(CreditsOverview, NoRecordsGiveZerosForTheCurrentMonth) {
    const YuandianCreditsOverview o = load("2026-05");
    EXPECT_EQ(o.current.year_month, "2026-05");
    EXPECT_EQ(o.current.credits_used + o.current.api_calls + o.current.kb_hits, 0);
    EXPECT_EQ(o.current.updated_at, "");
    EXPECT_FALSE(o.prev_month);
    EXPECT_EQ(o.total_credits + o.total_api_calls + o.total_kb_hits, 0);
    EXPECT_FALSE(o.ledger_has_records);
}

TEST_F(CreditsOverview, SumsSettledCreditRecordsPerMonth) {
    const char* y = "builtin.yuandian";
    record("r1", y, "succeeded", "discrete_credit", 10, "2026-01-05T10:00:00+08:00");
    // Zero units on a succeeded call make it a knowledge-base hit instead of a paid call.
    record("r1", y, "succeeded", "discrete_credit", 0, "2026-01-06T10:00:00+08:00");  // a hit
    record("r1", y, "succeeded", "discrete_credit", 20, "2026-03-02T10:00:00+08:00");
    record("r1", y, "succeeded", "discrete_credit", 5, "2026-03-09T10:00:00+08:00");
    record("r1", y, "failed", "discrete_credit", 40, "2026-03-20T10:00:00+08:00");  // counted in no sum
    record("r1", y, "succeeded", "discrete_credit", 9, "2026-06-01T10:00:00+08:00");  // after May
    // Left out of every sum:
    record("r1", y, "succeeded", "discrete_credit", std::nullopt, "2026-03-25T00:00:00+08:00");
    record("r1", y, "succeeded", "usage_estimate", 50, "2026-03-26T00:00:00+08:00");
    record("r1", "other.connector", "succeeded", "discrete_credit", 70, "2026-03-27T00:00:00+08:00");
    record("r2", y, "succeeded", "discrete_credit", 80, "2026-03-28T00:00:00+08:00");  // another data space

    const YuandianCreditsOverview may = load("2026-05");
    EXPECT_EQ(may.current.year_month, "2026-05");
    EXPECT_EQ(may.current.api_calls, 0);
    ASSERT_TRUE(may.prev_month);  // the latest earlier month with records, not April
    EXPECT_EQ(may.prev_month->year_month, "2026-03");
    EXPECT_EQ(may.prev_month->credits_used, 25);
    EXPECT_EQ(may.prev_month->api_calls, 2);
    EXPECT_EQ(may.prev_month->kb_hits, 0);
    // The failed record of 20 March adds no credits or call, yet it still sets the latest time.
    // The later records left out of the sums do not.
    EXPECT_EQ(may.prev_month->updated_at, "2026-03-20T10:00:00+08:00");
    // Totals cover the months after the current one too: 10 + 20 + 5 + 9 = 44 credits in four paid
    // calls, with June included.
    EXPECT_EQ(may.total_credits, 44);
    EXPECT_EQ(may.total_api_calls, 4);
    EXPECT_EQ(may.total_kb_hits, 1);
    EXPECT_TRUE(may.ledger_has_records);

    // The same records seen from January: March and June are later, so neither may appear as the
    // previous month.
    const YuandianCreditsOverview jan = load("2026-01");
    EXPECT_EQ(jan.current.credits_used, 10);
    EXPECT_EQ(jan.current.api_calls, 1);
    EXPECT_EQ(jan.current.kb_hits, 1);
    EXPECT_EQ(jan.current.updated_at, "2026-01-06T10:00:00+08:00");
    EXPECT_FALSE(jan.prev_month);
}

TEST_F(CreditsOverview, AnyYuandianRecordOfTheSpaceMarksTheLedgerUsed) {
    // Neither the state, the kind nor the missing units qualify for the sums, so February does not
    // become the previous month, but the record still sets the flag.
    record("r1", "builtin.yuandian", "unknown", "free", std::nullopt, "2026-02-01T00:00:00Z");
    const YuandianCreditsOverview o = load("2026-05");
    EXPECT_TRUE(o.ledger_has_records);
    EXPECT_EQ(o.total_api_calls + o.total_kb_hits, 0);
    EXPECT_FALSE(o.prev_month);
}

}  // namespace
}  // namespace qm::db

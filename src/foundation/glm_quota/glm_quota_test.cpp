/*
 * Checks the balance rows against a shared test database and the paired queries against a local
 * HTTP server. The snapshot tests go through the fixture's write and read helpers, with a manual
 * clock deciding which date is today. The query test sets up one good and one failing endpoint and
 * checks that each result arrives in its own field, whatever happened to the other.
 */
#include "foundation/glm_quota/glm_quota.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "foundation/core/http.h"
#include "foundation/db/business_db_test_support.h"
#include "loopback_http_server.h"

namespace qm::glm_quota {
namespace {

// The database outlives each test, so isolation comes from the glm-ds data space: its rows are
// cleared before every test and the helpers use no other.
class GlmSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // OR IGNORE lets later tests find the data space already there, while the DELETE below
        // gives each of them an empty start.
        db::testing::exec_on(db(), "INSERT OR IGNORE INTO data_spaces VALUES ('glm-ds', 'personal', '2026-01-01')");
        db::testing::exec_on(db(), "DELETE FROM glm_balance_snapshots WHERE data_space_id = 'glm-ds'");
    }
    static db::V5Database& db() { return db::testing::shared_business_database(); }
    // The outer result must hold a value, as a database error is a test failure; the inner
    // optional is what tests look at, empty when there is no row.
    std::optional<GlmBalanceSnapshot> read() {
        auto conn = db().acquire();
        EXPECT_TRUE(conn.has_value());
        auto snap = read_glm_balance_snapshot(**conn, "glm-ds", clock);
        EXPECT_TRUE(snap.has_value()) << snap.error().text();
        return *snap;
    }
    // Splits the total into 1.5 granted and the rest topped up, so the two parts add up to the
    // total. The fetch time is the same for each write.
    void write(std::string_view date, double total) {
        auto conn = db().acquire();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(write_glm_balance_snapshot(**conn, "glm-ds", date, total, 1.5, total - 1.5, "2026-03-02T10:00:00+08:00"));
    }
    // Must stay declared before today and yesterday, whose initialisers read it; members are
    // initialised in declaration order.
    core::ManualClock clock{core::from_unix_seconds(1'772'420'400)};  // 2026-03-02, midday UTC
    std::string today = core::format_local_date(clock.now());
    std::string yesterday = core::format_local_date(clock.now() - std::chrono::hours(24));
};

TEST_F(GlmSnapshotTest, NoRowMeansNoSnapshot) { EXPECT_FALSE(read().has_value()); }

// Start 100 and total 90 give 10 used. After the write of 120 the start is still 100, so the
// difference of -20 is reported as 0.
TEST_F(GlmSnapshotTest, TheFirstFetchOfADayFixesItsStart) {
    write(today, 100);
    write(today, 90);
    auto snap = read();
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->is_today);
    EXPECT_DOUBLE_EQ(snap->day_start_balance, 100);
    EXPECT_DOUBLE_EQ(snap->total_balance, 90);
    EXPECT_EQ(snap->today_used, 10.0);
    write(today, 120);  // a top-up during the day
    EXPECT_EQ(read()->today_used, 0.0);
}

// The row is still returned with its balances, but today_used stays empty rather than 0, so
// "unknown" and "nothing used" remain distinct.
TEST_F(GlmSnapshotTest, AnOlderRowHasNoFigureForToday) {
    write(yesterday, 80);
    auto snap = read();
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->is_today);
    EXPECT_EQ(snap->today_used, std::nullopt);
    EXPECT_DOUBLE_EQ(snap->total_balance, 80);
    EXPECT_DOUBLE_EQ(snap->granted_balance, 1.5);
}

TEST(GlmQueriesTest, BothQueriesReachTheCallerWhateverTheOtherDid) {
    qm::testing::LoopbackHttpServer<> http;
    httplib::Server& server = *http;
    // These expectations run inside the server's handler, and check the three headers that each
    // query sends.
    server.Get("/api/monitor/usage/quota/limit", [](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(req.get_header_value("Authorization"), "Bearer glm-key");
        EXPECT_EQ(req.get_header_value("Cache-Control"), "no-cache");
        EXPECT_EQ(req.get_header_value("Accept"), "application/json");
        res.set_content(R"({"limits":[]})", "application/json");
    });
    server.Get("/api/biz/account/query-customer-account-report", [](const httplib::Request&, httplib::Response& res) {
        // A 401 is an answer from the server, so it must arrive as GlmQueryStatus with its body
        // and not as a transport error.
        res.status = 401;
        res.set_content("denied", "text/plain");
    });
    const int port = http.port();
    http.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto client = core::http_client_builder_with_proxy(std::nullopt).timeout(std::chrono::seconds(5)).build();
    ASSERT_TRUE(client);

    // The two addresses are both string views: the quota one comes first, and swapping them would
    // still compile.
    auto both = fetch_glm_account_and_quota(*client, "glm-key", base + "/api/monitor/usage/quota/limit",
                                            base + "/api/biz/account/query-customer-account-report");
    ASSERT_TRUE(std::holds_alternative<GlmQueryOk>(both.quota));
    EXPECT_EQ(std::get<GlmQueryOk>(both.quota).body, R"({"limits":[]})");
    ASSERT_TRUE(std::holds_alternative<GlmQueryStatus>(both.account));
    EXPECT_EQ(std::get<GlmQueryStatus>(both.account).status, 401);
    EXPECT_EQ(std::get<GlmQueryStatus>(both.account).body, "denied");

    // The account host unreachable: its transport failure and the quota both arrive.
    both = fetch_glm_account_and_quota(*client, "glm-key", base + "/api/monitor/usage/quota/limit",
                                       "http://127.0.0.1:9/api/biz/account/query-customer-account-report");
    // No response exists here, so the error text is all the caller gets; it must not be empty.
    EXPECT_TRUE(std::holds_alternative<GlmQueryTransport>(both.account));
    EXPECT_FALSE(std::get<GlmQueryTransport>(both.account).error.empty());
    EXPECT_TRUE(std::holds_alternative<GlmQueryOk>(both.quota));
    http.stop();
}

}  // namespace
}  // namespace qm::glm_quota

/*
 * Checks the matching of radar awards in two ways: by calling it directly on seeded awards, and by
 * running the bid_radar_refresh command with the hook installed as its after_run step. The second
 * test serves one award page from a local HTTP server, so the path runs from fetching the page
 * through completing the stored award to the recorded hit. Both tests read the hits back with
 * load_execution_award_hits.
 */
#include "enforcement/execution_leads/radar_award_clues.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "enforcement/bid_radar/commands.h"
#include "enforcement/bid_radar/run.h"
#include "enforcement/bid_radar/run_state.h"
#include "foundation/commands/command_table.h"
#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/lead_test_support.h"

namespace qm::execution_leads {
namespace {

class RadarAwardClues : public testing::LeadFixture {
protected:
    // Sets no details_checked_at and no credit code, so awards added here are selected by
    // first_seen alone and can match by name only.
    void add_award(const std::string& id, const std::string& winner, const std::string& first_seen) {
        seed("INSERT INTO bid_awards (id, source_id, source_url, title, package_no, winner_name, first_seen_at, "
             "last_seen_at) VALUES (" + s(id) + ", 'ggzy', " + s("https://example.test/" + id) + ", '中标公告', '1', " +
             s(winner) + ", " + s(first_seen) + ", " + s(first_seen) + ")");
    }
};

TEST_F(RadarAwardClues, AwardsOfTheRunBecomeRadarHitsOnce) {
    add_debtor("某某建设工程有限公司", "legal_person");
    // The same instant as the run start, written in another offset.
    add_award("new", "某某建设工程有限公司", "2025-03-10T09:00:00+08:00");
    // One second before the run start: 08:59:59+08:00 is 00:59:59 in UTC, against a start of
    // 01:00:00.
    add_award("before", "某某建设工程有限公司", "2025-03-10T08:59:59+08:00");
    // Late enough for the run, but won by a company that is not a debtor of the case.
    add_award("other", "别的公司有限公司", "2025-03-10T10:00:00+08:00");
    auto first = match_radar_award_clues(*db_, "2025-03-10T01:00:00+00:00");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->new_hits, 1);
    auto hits = load_execution_award_hits(*db_, space_, case_);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].award_id, "new");
    EXPECT_EQ((*hits)[0].source, "radar");
    EXPECT_EQ((*hits)[0].match_basis, "name");
    // The same start selects the same award again, and the hit already stored must not count as
    // new.
    auto again = match_radar_award_clues(*db_, "2025-03-10T01:00:00+00:00");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->new_hits, 0);
}

// A refresh whose award pass completes a stored award from its page: the
// program's own post-run step makes it a hit of the case whose debtor won.
TEST_F(RadarAwardClues, ARefreshEndsWithTheRadarHitOfTheCase) {
    httplib::Server page;
    page.Get("/award-1.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body><table><tr><th>中标供应商名称</th><th>中标金额（万元）</th></tr>"
                        "<tr><td>某某建设工程有限公司</td><td>120</td></tr></table></body></html>",
                        "text/html; charset=utf-8");
    });
    // Binding before the thread starts makes the port known for the URL seeded below. The wait
    // loop then holds the refresh back until the server is running.
    const int port = page.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { page.listen_after_bind(); });
    while (!page.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    add_debtor("某某建设工程有限公司", "legal_person");
    // Stored by an earlier run, its winner still unread.
    seed("INSERT INTO bid_awards (id, source_id, source_url, title, package_no, first_seen_at, last_seen_at) "
         "VALUES ('a1', 'ggzy', " + s("http://127.0.0.1:" + std::to_string(port) + "/award-1.html") +
         ", '中标公告', '1', '2025-01-01T00:00:00+08:00', '2025-01-01T00:00:00+08:00')");

    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    bid_radar::register_bid_radar_commands(table);
    commands::ManagedState state;
    state.manage(db_);
    state.manage(std::make_shared<bid_radar::BidRadarRunLock>());
    state.manage(std::make_shared<bid_radar::BidRadarRunState>());
    auto setup = std::make_shared<bid_radar::BidRadarRunSetup>();
    setup->options.pacer_scale = 0;
    // Every list is a closed port: the run gets to its wrap-up at once.
    for (const auto& source : bid_radar::bid_radar_sources()) setup->site_roots[std::string(source.id)] = "http://127.0.0.1:1";
    setup->site_roots["cebpub-connect"] = "http://127.0.0.1:1";
    // Must be set before the command is called, because the hit expected below comes from this
    // step alone.
    setup->after_run = radar_award_clue_hook(*db_);
    state.manage(setup);
    auto answer = commands::call_command(
        table, state, commands::CommandRequest{"bid_radar_refresh", commands::CommandPayload::json(core::Json::object()), {}});
    // The server is stopped and joined before the first ASSERT after the call. A failing ASSERT
    // returns from the test, and destroying a thread that is still joinable would terminate the
    // process.
    page.stop();
    serving.join();
    ASSERT_TRUE(answer.ok()) << (answer.error() ? answer.error()->text() : "");

    auto hits = load_execution_award_hits(*db_, space_, case_);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    // The award was first seen in January 2025, long before this run, so it can pass the time
    // filter only through the details_checked_at that the refresh writes.
    EXPECT_EQ((*hits)[0].award_id, "a1");
    EXPECT_EQ((*hits)[0].source, "radar");
    // With all lists unreachable, the stored award's page is the only detail page left to fetch.
    EXPECT_EQ((*answer.json())["detailPagesFetched"], 1);
}

}  // namespace
}  // namespace qm::execution_leads

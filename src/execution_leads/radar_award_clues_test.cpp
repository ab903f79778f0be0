/*
 * Seeds award rows around a run's start time and checks which of them match_radar_award_clues
 * turns into hits, reading the result back through load_execution_award_hits. Only the award won
 * by the debtor and first seen no earlier than the start counts, and a second pass over the same
 * rows adds nothing.
 */
#include "execution_leads/radar_award_clues.h"

#include <gtest/gtest.h>

#include "execution_leads/award_hits.h"
#include "execution_leads/lead_test_support.h"

namespace qm::execution_leads {
namespace {

class RadarAwardClues : public testing::LeadFixture {
protected:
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
    // One second before the start, 00:59:59 in UTC. The comparison has to be by instant: as text,
    // 08:59:59 would sort after 01:00:00 and count as new.
    add_award("before", "某某建设工程有限公司", "2025-03-10T08:59:59+08:00");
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
    auto again = match_radar_award_clues(*db_, "2025-03-10T01:00:00+00:00");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->new_hits, 0);
}

}  // namespace
}  // namespace qm::execution_leads

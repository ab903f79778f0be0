/*
 * Checks the exact JSON of progress records and outcomes, the choice between skipping and fetching
 * by region, and the storing of awards in a test database. The JSON checks compare whole dumped
 * strings, so a renamed, added or reordered key fails them. The storing test puts a tender notice
 * in first, so that the award has something to link to.
 */
#include "enforcement/bid_radar/run_records.h"

#include <gtest/gtest.h>

#include "enforcement/bid_radar/store.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::bid_radar {
namespace {

TEST(RunRecords, ProgressPayloads) {
    // The counts, failure and elapsed time are absent here: they appear in the JSON once the
    // finished record has set them.
    EXPECT_EQ(progress_to_json(progress_round_started("r", 9)).dump(),
              R"({"runId":"r","sourceId":"","sourceName":"","index":0,"total":9,"stage":"round_started"})");
    SourceOutcome o;
    o.scanned = 3;
    o.inserted = 1;
    // Two failures go in and only 第一条 comes out; keyword_matched is left unset and is still
    // written as 0.
    o.failures = {"第一条", "第二条"};
    EXPECT_EQ(progress_to_json(progress_source_finished("r", "ggzy", "全国公共资源交易平台", 6, 9, o, 1500)).dump(),
              R"({"runId":"r","sourceId":"ggzy","sourceName":"全国公共资源交易平台","index":6,"total":9,)"
              R"("stage":"finished","scanned":3,"keywordMatched":0,"inserted":1,"updated":0,"failure":"第一条",)"
              R"("elapsedMs":1500})");
    EXPECT_EQ(progress_to_json(progress_wrapup_started("r", "detail"))["sourceName"], "detail");
    EXPECT_EQ(progress_to_json(progress_round_finished("r", 9))["stage"], "round_finished");
}

TEST(RunRecords, SkippedAndFailedSources) {
    BidRadarSettings s;
    s.regions = {"北京市"};
    const auto skipped = region_skip_outcome("zcy-sh", "上海市", s);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(outcome_to_json(*skipped).dump(),
              R"({"sourceId":"zcy-sh","scanned":0,"regionMatched":0,"keywordMatched":0,"inserted":0,"updated":0,)"
              R"("skippedAlreadySeen":0,"failures":[],"rateLimited":false,"awardsInserted":0,"awardsScanned":0,)"
              R"("notes":["未订阅该地区，已跳过"]})");
    s.regions = {"上海市"};
    EXPECT_FALSE(region_skip_outcome("zcy-sh", "上海市", s));
    // An empty region list restricts nothing: the source skipped under 北京市 is now fetched.
    s.regions.clear();
    EXPECT_FALSE(region_skip_outcome("zcy-sh", "上海市", s));
    const auto failed = failed_source_outcome("ccgp", "未找到 Chrome 或 Edge，本轮跳过");
    EXPECT_EQ(failed.failures, std::vector<std::string>{"未找到 Chrome 或 Edge，本轮跳过"});
    EXPECT_EQ(failed.scanned, 0u);
}

TEST(RunRecords, AwardsAreStoredOnceAndLinked) {
    auto& database = db::testing::shared_business_database();
    BidNoticeDraft notice;
    notice.id = "ggzy:n";
    notice.source_id = "ggzy";
    notice.source_url = "https://x/n";
    notice.title = "某项目招标公告";
    notice.published_at = notice.first_seen_at = notice.last_seen_at = "2025-03-01T00:00:00+08:00";
    notice.raw_hash = "h";
    SourceOutcome o;
    store_notice_drafts(database, {notice}, o);
    // The result notice is a copy of the tender with its own address and title; both titles begin
    // with 某项目.
    BidNoticeDraft result = notice;
    result.source_url = "https://x/r";
    result.title = "某项目中标公告";
    const auto award = award_from_notice(result, AwardPart{}, std::nullopt);
    store_award_drafts(database, {award}, o);
    EXPECT_EQ(o.awards_inserted, 1u);
    // Storing the same award again finds it present, so the count stays at 1 instead of rising to
    // 2.
    store_award_drafts(database, {award}, o);
    EXPECT_EQ(o.awards_inserted, 1u);
    EXPECT_TRUE(o.failures.empty());
    auto conn = database.acquire();
    auto s = conn.value()->prepare("SELECT notice_id FROM bid_awards");
    ASSERT_TRUE(s->step().value());
    // The award row now carries the id of the tender notice, which shows that the link was made.
    EXPECT_EQ(s->column_text(0), "ggzy:n");
    SourceOutcome none;
    // An empty list returns before the database is used and leaves the outcome untouched.
    store_award_drafts(database, {}, none);
    EXPECT_TRUE(none.failures.empty());
}

}  // namespace
}  // namespace qm::bid_radar

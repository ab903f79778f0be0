/*
 * Checks the hit storage against a real database with one enforcement case per test. The helpers
 * insert notices straight into bid_awards and record hits through the function under test, so a
 * test controls the times that decide the list order. Covered are the precedence of the first
 * record, the cut of award dates, the list limit with its unseen count, ties in time, the debtor
 * summary and the failure texts.
 */
#include "enforcement/execution_leads/award_hits.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::execution_leads {
namespace {

// Gives each test a new enforcement case, whose id the helpers below pass on together with the
// fixture's data space.
class AwardHits : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        case_ = add_case(core::new_uuid_v4(), "执行案", case_domain::CaseClassification::enforcement);
    }
    // The date goes into the statement as raw SQL, so a caller brings its own quotes or writes
    // NULL. The other values are fixed, and the title and URL follow from the id.
    void add_award(const std::string& id, const std::string& award_date_sql = "'2025-06-01'") {
        exec("INSERT INTO bid_awards (id, source_id, source_url, title, package_no, purchaser_name, winner_name, "
             "award_amount_cents, award_date, first_seen_at, last_seen_at) VALUES (" + s(id) + ", 'ccgp', " +
             s("https://example.test/" + id) + ", " + s("中标公告" + id) + ", '1', '某局', '某公司', 12300, " +
             award_date_sql + ", 'x', 'x')");
    }
    std::expected<bool, std::string> record(const std::string& key, const std::string& award,
                                            const std::string& source, const std::string& at,
                                            AwardMatchBasis basis = AwardMatchBasis::name) {
        return record_execution_award_hit(*db_, NewAwardHit{space_, case_, key, "某公司", award, basis, source, at});
    }
    std::vector<ExecutionAwardHit> list() {
        auto hits = load_execution_award_hits(*db_, space_, case_);
        // The message is evaluated only when the check fails, so error() is not read on a good
        // result. A failed load then goes on with an empty list.
        EXPECT_TRUE(hits) << hits.error();
        return hits.value_or(std::vector<ExecutionAwardHit>{});
    }
    std::string case_;
};

TEST_F(AwardHits, FirstRecordOfACaseDebtorAndNoticeWins) {
    add_award("a1");
    EXPECT_EQ(record("debtor-1", "a1", "radar", "2026-01-01T00:00:00Z", AwardMatchBasis::credit_code), true);
    // The repeat differs in source, time and basis; the checks below show that none of the three
    // replaced the stored values.
    EXPECT_EQ(record("debtor-1", "a1", "lookup", "2026-02-01T00:00:00Z"), false);
    EXPECT_EQ(record("debtor-2", "a1", "lookup", "2026-02-01T00:00:00Z"), true);
    const auto hits = list();
    ASSERT_EQ(hits.size(), 2u);
    // debtor-2 was first seen in February and debtor-1 in January, so debtor-2 leads.
    EXPECT_EQ(hits[0].identity_key, "debtor-2");
    EXPECT_EQ(hits[1].source, "radar");
    EXPECT_EQ(hits[1].match_basis, "credit_code");
    EXPECT_EQ(hits[1].first_seen_at, "2026-01-01T00:00:00Z");
    // The whole text is compared, so the order of the keys is fixed here too. The id is random and
    // has to be spliced in.
    EXPECT_EQ(execution_award_hit_json(hits[1]).dump(),
              R"({"id":")" + hits[1].id + R"(","identityKey":"debtor-1","debtorName":"某公司","awardId":"a1",)"
              R"("title":"中标公告a1","sourceUrl":"https://example.test/a1","purchaserName":"某局",)"
              R"("winnerName":"某公司","awardDate":"2025-06-01","awardAmountCents":12300,"matchBasis":"credit_code",)"
              R"("source":"radar","firstSeenAt":"2026-01-01T00:00:00Z","seen":false})");
}

TEST_F(AwardHits, AwardDatesAreCutToTheDay) {
    // The last text is no date and has more than ten characters; its first ten end with 下, which
    // shows that the cut counts characters and not bytes.
    const struct {
        const char* stored;
        std::optional<std::string> shown;
    } cases[] = {{"'2025-06-01 10:30:00'", "2025-06-01"}, {"''", std::nullopt}, {"NULL", std::nullopt},
                 {"'2025年6月1日下午三点'", "2025年6月1日下"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "d" + std::to_string(n);
        add_award(id, c.stored);
        // Each record is one day later than the one before: January 1 for the first case, January
        // 4 for the fourth.
        ASSERT_EQ(record("debtor", id, "radar", "2026-01-0" + std::to_string(n + 1) + "T00:00:00Z"), true);
        ++n;
    }
    const auto hits = list();
    ASSERT_EQ(hits.size(), 4u);
    // The newest comes first, so the list runs against the table: hits[3] belongs to cases[0].
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(hits[3 - i].award_date, cases[i].shown) << cases[i].stored;
}

TEST_F(AwardHits, ListsTheNewestHundredWithLiveNoticesAndCountsUnseenAmongThem) {
    for (int i = 0; i < 120; ++i) {
        // Starting at 1000 keeps the ids at four digits, from n1000 to n1119. The times are one
        // second apart, so i = 119 gives 00:01:59.
        const std::string id = "n" + std::to_string(1000 + i);
        add_award(id);
        char at[32];
        std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
        ASSERT_EQ(record("debtor", id, "radar", at), true);
    }
    // The notice of the newest hit is cleaned out by the radar: the hit stays
    // stored but is not shown.
    exec("DELETE FROM bid_awards WHERE id = 'n1119'");
    auto hits = list();
    // Of 120 hits 119 still have a notice, and the newest 100 of those run from n1118 down to
    // n1019.
    ASSERT_EQ(hits.size(), 100u);
    EXPECT_EQ(hits.front().award_id, "n1118");
    EXPECT_EQ(hits.back().award_id, "n1019");
    EXPECT_EQ(execution_award_hit_list_json(hits)["unseen"], 100);
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM execution_award_hits"), 120);

    // Marking does not join the notices, so the hidden hit of n1119 is marked as well and the
    // count is 120, not 100.
    EXPECT_EQ(mark_execution_award_hits_seen(*db_, space_, case_), 120);
    const auto first_seen = db::testing::scalar_text_on(*db_, "SELECT min(seen_at) FROM execution_award_hits");
    EXPECT_EQ(mark_execution_award_hits_seen(*db_, space_, case_), 0);
    // The earliest read time is unchanged, so the second call did not stamp the rows again.
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT min(seen_at) FROM execution_award_hits"), first_seen);
    hits = list();
    EXPECT_EQ(execution_award_hit_list_json(hits)["unseen"], 0);
    // A hit found again stays read.
    EXPECT_EQ(record("debtor", "n1050", "lookup", "2026-03-01T00:00:00Z"), false);
    EXPECT_EQ(execution_award_hit_list_json(list())["unseen"], 0);
}

TEST_F(AwardHits, EqualTimesAreOrderedByIdAndCoverageSumsPerDebtor) {
    add_award("a1");
    add_award("a2");
    ASSERT_EQ(record("debtor", "a1", "radar", "2026-01-01T00:00:00Z"), true);
    ASSERT_EQ(record("debtor", "a2", "radar", "2026-01-01T00:00:00Z"), true);
    const auto hits = list();
    ASSERT_EQ(hits.size(), 2u);
    // The ids are random, so the test compares them with each other and does not expect a certain
    // award first.
    EXPECT_LT(hits[0].id, hits[1].id);
    auto conn = db_->acquire();
    ASSERT_TRUE(conn);
    auto summary = summarize_debtor_award_hits(conn->get(), space_, case_, "debtor");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->count, 2);
    // Neither hit has been read, so the newest time falls back to the first-seen time.
    EXPECT_EQ(summary->newest_at, std::optional<std::string>("2026-01-01T00:00:00Z"));
    summary = summarize_debtor_award_hits(conn->get(), space_, case_, "nobody");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->count, 0);
    EXPECT_EQ(summary->newest_at, std::nullopt);
}

TEST_F(AwardHits, FailuresAnswerTheirFixedTexts) {
    // Without the table the statements themselves fail, which leads each of the three functions to
    // its fixed text.
    exec("DROP TABLE execution_award_hits");
    EXPECT_EQ(record("debtor", "a1", "radar", "2026-01-01T00:00:00Z"), std::unexpected(std::string("保存中标命中失败")));
    EXPECT_EQ(load_execution_award_hits(*db_, space_, case_).error(), "读取中标命中失败");
    EXPECT_EQ(mark_execution_award_hits_seen(*db_, space_, case_).error(), "更新中标命中状态失败");
}

}  // namespace
}  // namespace qm::execution_leads

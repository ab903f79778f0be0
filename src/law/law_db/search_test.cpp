/*
 * Runs the keyword search against real SQLite files and checks which level answered (phrase,
 * substring or character pairs) as well as the hits. Tests that need data open either the sample
 * database or a file made for the test, while the hit filter and the SQL condition builder are
 * checked on values built in memory. The refusals covered are a query that is too short, a scan
 * slot already held and a read deadline that runs out. After the last two the same handle is
 * queried again, to show that it still answers.
 */
#include "law/law_db/search.h"

#include "law/law_db/law_db_test_support.h"
#include "law/law_db/reader.h"

namespace qm::law_db {
namespace {

using testing::LawDbTest;
using testing::open_or_die;

TEST_F(LawDbTest, ThePhraseFindsTheCurrentArticleAndCountsTheRepealedOne) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    LawSearchOptions options;
    options.count_hidden = true;
    auto found = search_capped(*db, "迟延履行约定违约金", options, std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->level, "fts");
    ASSERT_EQ(found->hits.size(), 1u);
    EXPECT_EQ(found->hits[0].law_name, "中华人民共和国民法典");
    EXPECT_EQ(found->hits[0].article_number, "第五百八十五条");
    EXPECT_EQ(found->hits[0].status, "effective");
    EXPECT_TRUE(found->hits[0].score.has_value());
    // 合同法第一百一十四条 says the same and was repealed.
    EXPECT_EQ(found->hidden_non_current, 1u);

    // Within 合同法 only the repealed text matches: nothing shown, one hidden.
    options.law_name = "合同法";
    // `count_hidden` is still on from the first search. The level speaks for the shown hits alone,
    // so it is "none" although one hidden article is counted.
    auto old = search_capped(*db, "违约金", options, std::nullopt);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->level, "none");
    EXPECT_TRUE(old->hits.empty());
    EXPECT_EQ(old->hidden_non_current, 1u);

    // One character but three bytes in UTF-8: the minimum of 2 is counted in characters.
    EXPECT_EQ(search_capped(*db, "法", options, std::nullopt).error().message(),
              "检索词至少 2 个字（建议用法规名、条号或 3 字以上的短语）");
}

TEST_F(LawDbTest, PercentAndUnderscoreAreLiteralInTheScan) {
    const std::string path = sample_copy();
    // The new row borrows its version and law from article 1. The FTS5 'rebuild' command then
    // regenerates the index from its content table, so the index covers the new row too.
    exec_on(path,
            "INSERT INTO law_articles (version_id, law_name, law_type_label, article_number, article_number_num, "
            "article_suffix, content, article, status) SELECT version_id, law_name, law_type_label, '第九十九条', 99, '', "
            "'利率上浮按5%_计算。', law_name || '第九十九条', 'effective' FROM law_articles WHERE id = 1; "
            "INSERT INTO law_articles_fts (law_articles_fts) VALUES ('rebuild')");
    auto db = open_or_die(path);
    ASSERT_TRUE(db);
    // Two characters make no phrase, so the substring scan answers. Taken as wildcards they would
    // match any non-empty text; the single hit shows that they are literal.
    auto found = keyword_search(*db, "%_", LawSearchOptions{}, 50);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->level, "like");
    ASSERT_EQ(found->hits.size(), 1u);
    EXPECT_EQ(found->hits[0].article_number, "第九十九条");
    // Without the C++ escapes, a\%_ becomes %a\\\%\_%. The backslash has to be doubled as well, or
    // it would escape the character after it.
    EXPECT_EQ(like_contains_pattern("a\\%_"), "%a\\\\\\%\\_%");
}

TEST_F(LawDbTest, FragmentsFindAnArticleThatHasThePairsApart) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    // Not a phrase of any article, but 醉酒驾驶 and 机动车 both stand in 第一百三十三条之一.
    auto found = search_capped(*db, "醉酒驾驶机动车追逐", LawSearchOptions{}, std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->level, "fragment");
    ASSERT_FALSE(found->hits.empty());
    // Number and suffix are separate fields, so 第一百三十三条之一 is checked in two parts.
    EXPECT_EQ(found->hits[0].article_number, "第一百三十三条");
    EXPECT_EQ(found->hits[0].article_suffix, "之一");
    auto plan = fragment_plan("合同 解除");
    ASSERT_TRUE(plan);
    // The blank is dropped before pairing, so 同解 bridges the gap: four characters give three
    // overlapping pairs, of which two must match.
    EXPECT_EQ(plan->pairs, (std::vector<std::string>{"合同", "同解", "解除"}));
    EXPECT_EQ(plan->required, 2u);
    EXPECT_EQ(plan->anchors, (std::vector<std::string>{"合同", "同解"}));
}

TEST(LawHits, OneHitPerArticleAndTheFilterOfCompactHits) {
    auto hit = [](std::string number, std::string status, std::optional<std::string> type = "法律") {
        SearchHit h;
        h.law_name = "某法";
        h.article_number = std::move(number);
        h.status = std::move(status);
        h.law_type = std::move(type);
        h.content = "正文";
        return h;
    };
    // Five hits for two articles. The effective 第一条 wins over the repealed and pending ones and
    // keeps its own place behind 第二条, not the place of the first 第一条.
    auto kept = dedupe_search_hits({hit("第一条", "repealed"), hit("第二条", "effective"), hit("第一条", "pending"),
                                    hit("第一条", "effective"), hit("第一条", "effective")});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].article_number, "第二条");
    EXPECT_EQ(kept[1].status, "effective");
    EXPECT_TRUE(filter_search_hit_excerpt(hit("第一条", "pending"), {}, true).has_value());
    EXPECT_FALSE(filter_search_hit_excerpt(hit("第一条", "repealed"), {}, true).has_value());
    EXPECT_TRUE(filter_search_hit_excerpt(hit("第一条", "effective", std::nullopt), {LawTypeFilter::other}, false));
    EXPECT_TRUE(filter_search_hit_excerpt(hit("第一条", "effective"), {LawTypeFilter::law}, false));
    EXPECT_FALSE(filter_search_hit_excerpt(hit("第一条", "effective", "司法解释"), {LawTypeFilter::law}, false));
    const auto types = law_type_condition({LawTypeFilter::other, LawTypeFilter::law, LawTypeFilter::law}, "a.law_type_label");
    ASSERT_TRUE(types);
    // The repeated `law` is bound once, and `other` needs no bind. COALESCE lets rows without a
    // label count as other: NULL NOT IN (...) is NULL in SQL and would drop them.
    EXPECT_EQ(types->sql, "a.law_type_label IN (?) OR COALESCE(a.law_type_label, '') NOT IN ('法律', '行政法规', '司法解释', '地方性法规')");
    EXPECT_EQ(types->binds.size(), 1u);
}

TEST_F(LawDbTest, ASecondScanOnOneHandleIsTurnedAwayWhileTheFirstHoldsTheSlot) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    ScanSlotHolder first;
    // Taking the slot by hand puts a scan "under way" without a second thread.
    ASSERT_TRUE(acquire_full_scan_slot(first, db->scan_slot(), *db->deadline(), std::chrono::milliseconds(50)));
    // Two characters have no phrase: the search must scan.
    auto second = keyword_search(*db, "违约", LawSearchOptions{}, 50);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "已有一条全文扫描检索在进行，请稍后再试");
    ScanSlotHolder mentions;
    // The mention search competes for the same slot, so a fresh holder of its own does not help
    // it.
    auto blocked = find_articles_mentioning(*db, {"民事诉讼法第一百二十二条"}, "司法解释", "x", 20, mentions);
    EXPECT_EQ(blocked.error().kind, LawDbError::Kind::FullScanBusy);
    // `first` lives until the test ends, so without this call the last search would be refused
    // too.
    first.release();
    auto after = keyword_search(*db, "违约", LawSearchOptions{}, 50);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->level, "like");
}

TEST_F(LawDbTest, AShortDeadlineCutsALongScanAndTheNextQueryAnswers) {
    const std::string path = generated_law("big.db", "中华人民共和国测试法", 60000, "一般事务");
    LawDbOptions options;
    options.read_deadline = std::chrono::milliseconds(1);
    // Without the index every miss is a scan of all 60,000 texts.
    auto db = open_or_die(path, false, options);
    ASSERT_TRUE(db);
    auto cut = search_capped(*db, "没有这样一句话", LawSearchOptions{}, std::nullopt);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "查询超时");
    // Runs on the same handle under the same 1 ms setting, so it passes only if the cut query left
    // no expired deadline behind.
    auto next = guarded_read(*db, [&] { return law_exists(*db, "中华人民共和国测试法"); });
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_TRUE(*next);
}

}  // namespace
}  // namespace qm::law_db

/*
 * Runs the lookups and the citation check against the sample law file and pins both the version
 * chosen and the Chinese note that explains it. Each test opens the database itself and stops if
 * that fails, since the handle is dereferenced straight afterwards. The cases lean on a few laws
 * in different states: a repealed contract law, a company law with a 2018 and a 2024 text, and a
 * civil code with gaps in its numbering. The expected counts and dates therefore depend on the
 * sample data, and changing that data means changing them too.
 */
#include "law/law_db/lookups.h"

#include "law/law_db/law_db_test_support.h"

namespace qm::law_db {
namespace {

using testing::LawDbTest;
using testing::open_or_die;

TEST_F(LawDbTest, AnArticleOnlyInARepealedVersionIsNotFoundWithTheReason) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    // The whole law is repealed here, so the note gives the repeal date and the replacing law, and
    // points to `include_history`.
    auto gone = get_article(*db, "合同法", 114, "", false);
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    EXPECT_FALSE(gone->found);
    EXPECT_EQ(gone->note, "该法规已于 2021-01-01 废止，依据：《中华人民共和国民法典》，不得作为现行依据引用（要看旧版条文请设 include_history=true）");
    auto history = get_article(*db, "合同法", 114, "", true);
    ASSERT_TRUE(history->found);
    EXPECT_EQ(history->article->status, "repealed");
    // With history switched on the article is found, and the lookup passes the record's own
    // warning on as its note, so the reader still learns that it is repealed.
    EXPECT_EQ(history->note, history->article->warning);

    // 第二十条 of the company law exists only in the 2018 text; the law is still in force.
    auto moved = get_article(*db, "公司法", 20, "", false);
    EXPECT_FALSE(moved->found);
    EXPECT_TRUE(moved->note->starts_with("该条文只存在于已于 2024-07-01 被新版取代的旧版本"));
    auto current = get_article(*db, "民法典", 585, "", false);
    ASSERT_TRUE(current->found);
    EXPECT_EQ(current->article->law_name, "中华人民共和国民法典");
    EXPECT_FALSE(current->note.has_value());
    // A number that is in no version gets a different note from one that survives only in old
    // text, so the two kinds of miss can be told apart.
    auto missing = get_article(*db, "民法典", 9999, "", false);
    EXPECT_FALSE(missing->found);
    EXPECT_TRUE(missing->note->starts_with("库内未找到该法条（法名或条号可能不准确"));
}

TEST_F(LawDbTest, RangesListsAndDatesChooseTheVersions) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    // Nine numbers are requested. Four found plus five missing accounts for each of them.
    auto range = get_law_articles_with_timeout(*db, "民法典", ArticleRange{577, 585}, std::nullopt, false);
    ASSERT_TRUE(range.has_value()) << range.error().message();
    EXPECT_EQ(range->law_name, "中华人民共和国民法典");
    EXPECT_EQ(range->articles.size(), 4u);
    EXPECT_EQ(range->missing_numbers, (std::vector<std::int64_t>{579, 580, 581, 582, 583}));
    EXPECT_TRUE(range->note->starts_with("missing_numbers 是区间内现行版本里没有取到条文的条号"));

    // Both 19 and 20 are missing from the current text, but the note singles out 20, because only
    // that one is stored in an older version. Article 21 is not reported missing.
    auto old_only = get_articles(*db, "公司法", ArticleRange{19, 21}, std::nullopt, false);
    EXPECT_EQ(old_only->missing_numbers, (std::vector<std::int64_t>{19, 20}));
    EXPECT_NE(old_only->note->find("其中第 20 条只存在于已废止或被新版取代的旧版本"), std::string::npos);

    // The repeated 第三条 checks that a list request keeps duplicates and answers each in its own
    // place; 第九条 checks that a miss keeps its place too.
    const std::vector<RequestedArticle> twice = {{"", "第三条", 3}, {"", "第三条", 3}, {"", "第九条", 9}};
    auto listed = get_articles(*db, "公司法", twice, std::string("2020-01-01"), false);
    ASSERT_EQ(listed->articles.size(), 3u);
    for (int i : {0, 1}) {
        ASSERT_TRUE(listed->articles[i].lookup.found);
        EXPECT_EQ(listed->articles[i].lookup.article->effective_date, "2018-10-26");
    }
    EXPECT_EQ(listed->articles[2].lookup.note, "库内未找到该条");
    // The date lies after both versions took effect, so the newer one wins and the 2018 text moves
    // to `other_versions`, which was asked for here.
    auto later = get_articles(*db, "公司法", std::vector<RequestedArticle>{{"", "第三条", 3}}, std::string("2025-01-01"), true);
    ASSERT_TRUE(later->articles[0].lookup.found);
    EXPECT_EQ(later->articles[0].lookup.article->effective_date, "2024-07-01");
    EXPECT_EQ(later->articles[0].lookup.other_versions.size(), 1u);
    EXPECT_TRUE(later->articles[0].lookup.note->starts_with("按 as_of_date 选出施行日不晚于该日的最近版本（施行日 2024-07-01）"));
    // The date precedes the earliest stored version. The note states that earliest date, which
    // separates this case from an article that is not in the file.
    auto early = get_articles(*db, "公司法", std::vector<RequestedArticle>{{"", "第三条", 3}}, std::string("2000-01-01"), false);
    EXPECT_EQ(early->articles[0].lookup.note, "所给日期 2000-01-01 早于库内该条最早的施行日 2018-10-26，没有施行日不晚于该日的版本。");
}

TEST_F(LawDbTest, CitedArticlesAreCheckedAgainstTheFile) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    // One text for each outcome tested. "82" has a number but no law name, so it ends as
    // parse_failed rather than not_found. The results are checked in the order of the texts.
    auto report = verify_citation_texts(*db, {"《劳动合同法》第八十二条", "《合同法》第一百一十四条", "民法典第九百九十九条", "82",
                                              "《公司法》第三条"});
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_EQ(report->total, 5u);
    EXPECT_EQ(report->exists_count, 2u);
    EXPECT_EQ(report->problem_count, 3u);
    const auto& r = report->results;
    EXPECT_EQ(r[0].verdict, "exists");
    EXPECT_EQ(r[0].law_name, "中华人民共和国劳动合同法");
    EXPECT_EQ(r[0].note, "库内存在该条文（现行有效）；引用前请核对正文是否与库内原文一致");
    EXPECT_EQ(r[1].verdict, "repealed");
    EXPECT_EQ(r[1].status, "repealed");
    EXPECT_EQ(r[1].article_number, "第一百一十四条");
    EXPECT_EQ(r[2].verdict, "not_found");
    EXPECT_EQ(r[3].verdict, "parse_failed");
    EXPECT_EQ(r[4].verdict, "exists");
    EXPECT_FALSE(r[4].has_multiple_versions);  // the 2018 text is not current
    // The batch limits: an empty list is refused, and 31 texts is the first size over the maximum
    // of 30.
    EXPECT_EQ(verify_citation_texts(*db, {}).error().message(), "citations 不能为空");
    EXPECT_EQ(verify_citation_texts(*db, std::vector<std::string>(31, "民法典第一条")).error().message(), "一次最多核验 30 条引文");
}

TEST_F(LawDbTest, IdentitiesNeighboursAndCounts) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    EXPECT_EQ(article_count(*db, "中华人民共和国民法典").value(), 9);
    // Articles of a repealed law are still counted, and an unknown law gives 0 rather than an
    // error.
    EXPECT_EQ(article_count(*db, "中华人民共和国合同法").value(), 2);
    EXPECT_EQ(article_count(*db, "不存在法").value(), 0);
    // 500 falls in the gap between 14 and 577, which shows that the lower article is taken. The
    // call with 0 covers the case where nothing lies below.
    auto near = nearest_article(*db, "中华人民共和国民法典", 500, "");
    ASSERT_TRUE(near.has_value() && near->has_value());
    EXPECT_EQ((*near)->article_number, "第十四条");
    auto first = nearest_article(*db, "中华人民共和国民法典", 0, "");
    EXPECT_EQ((*first)->article_number, "第一条");
    auto hit = get_by_identity(*db, "中华人民共和国民法典", 585, "", "2021-01-01");
    ASSERT_TRUE(hit.has_value() && hit->has_value());
    EXPECT_EQ((*hit)->status, "effective");
    // The right article under a wrong date is an empty result, not a failed read.
    EXPECT_FALSE(get_by_identity(*db, "中华人民共和国民法典", 585, "", "2020-01-01")->has_value());

    // A suffixed article at the end of the stored text: the base article comes before it and
    // nothing follows.
    auto view = get_article_view(*db, "刑法", 133, "之一", std::nullopt);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    ASSERT_TRUE(view->found);
    EXPECT_EQ(view->previous->article_number, "第一百三十三条");
    EXPECT_FALSE(view->next.has_value());
    auto old = get_article_view(*db, "公司法", 3, "", std::string("2018-10-26"));
    EXPECT_EQ(old->article->effective_date, "2018-10-26");
    EXPECT_EQ(old->other_versions.size(), 1u);
    EXPECT_TRUE(old->note.has_value());
    EXPECT_EQ(old->next->article_number, "第二十条");  // neighbours from the 2018 text
}

}  // namespace
}  // namespace qm::law_db

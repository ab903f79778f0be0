/*
 * Runs the law reader against a sample database and checks outlines, article pages, the search
 * within one law, mentions in other texts, name look-up and validity flags. Tests that need other
 * rows build their own file with sample_copy and exec_on, or with generated_law, before they open
 * it. The expected numbers are tied to the sample's rows, such as the 9 articles of 民法典 and the
 * two versions of 公司法. Outline, page and search share one zero-based position on a version's
 * article list. The flag tests at the end go through a LawReaderSource, one local and one that
 * fails on each data call.
 */
#include "law/law_db/reader.h"

#include "law/law_db/law_db_test_support.h"
#include "foundation/base/log_test_support.h"

namespace qm::law_db {
namespace {

using core::Json;
using testing::LawDbTest;
using testing::open_or_die;

TEST_F(LawDbTest, TheOutlineOfAShortNameIsTheFullLawWithOneNodePerChapter) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    // The blanks around the short name belong to the test: the look-up has to trim them before it
    // can resolve the name to the full title expected below.
    auto outline = law_outline(*db, " 民法典 ", std::nullopt, LawOutlineFocus{"第五百八十五条", ""});
    ASSERT_TRUE(outline.has_value()) << outline.error();
    EXPECT_EQ((*outline)["lawName"], "中华人民共和国民法典");
    EXPECT_EQ((*outline)["effectiveDate"], "2021-01-01");
    EXPECT_EQ((*outline)["status"], "effective");
    EXPECT_EQ((*outline)["total"], 9);
    const Json& nodes = (*outline)["nodes"];
    // Start and count of a node are positions on the whole list. The last node begins at 5 and
    // holds 4 articles, so it ends at 9, which is the total.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]["chapter"], "第一编 总则 第一章 基本规定");
    EXPECT_TRUE(nodes[0]["section"].is_null());
    EXPECT_EQ(nodes[1]["section"], "第一节 民事权利能力和民事行为能力");
    EXPECT_EQ(nodes[1]["startIndex"], 3);
    EXPECT_EQ(nodes[2]["chapter"], "第三编 合同 第一分编 通则 第八章 违约责任");
    EXPECT_EQ(nodes[2]["startIndex"], 5);
    EXPECT_EQ(nodes[2]["count"], 4);
    EXPECT_EQ(nodes[2]["firstLabel"], "第五百七十七条");
    // 第五百八十五条 is the last of 9 articles, so its zero-based position is 8, within the third node's
    // range of 5 to 8.
    EXPECT_EQ((*outline)["focusIndex"], 8);

    // A focus that matches no article is not an error. The key is left out altogether, so a caller
    // has to test for its presence before reading it.
    auto unfocused = law_outline(*db, "民法典", std::nullopt, LawOutlineFocus{"附则", ""});
    EXPECT_FALSE(unfocused->contains("focusIndex"));
    // The focus may also be a bare Arabic number with the suffix in its own field. Both parts
    // count, since 133 and 133 之一 are separate articles with separate positions.
    auto drunk = law_outline(*db, "刑法", std::nullopt, LawOutlineFocus{"133", "之一"});
    EXPECT_EQ((*drunk)["focusIndex"], 2);
    EXPECT_EQ(law_outline(*db, "不存在法", std::nullopt, std::nullopt).error(), "库内没有找到《不存在法》这部法规。");
}

TEST_F(LawDbTest, VersionsAreListedNewestFirstAndAnOldDateReadsTheOldText) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    auto current = law_outline(*db, "公司法", std::nullopt, std::nullopt);
    ASSERT_TRUE(current.has_value()) << current.error();
    // The list of versions stays complete whichever version is being read. Comparing whole arrays
    // also pins the order, which a check of single entries would miss.
    EXPECT_EQ((*current)["versions"],
              Json::parse(R"([{"effectiveDate":"2024-07-01","status":"effective"},{"effectiveDate":"2018-10-26","status":"repealed"}])"));
    EXPECT_EQ((*current)["effectiveDate"], "2024-07-01");
    auto old = law_outline(*db, "中华人民共和国公司法", std::string(" 2018-10-26 "), std::nullopt);
    EXPECT_EQ((*old)["effectiveDate"], "2018-10-26");
    EXPECT_EQ((*old)["status"], "repealed");
    // A date that no version carries falls back to the current version instead of failing, so
    // effectiveDate in the answer is the only sign of which text was read.
    auto unknown_date = law_outline(*db, "公司法", std::string("2000-01-01"), std::nullopt);
    EXPECT_EQ((*unknown_date)["effectiveDate"], "2024-07-01");

    auto page_2018 = law_article_page(*db, "公司法", std::string("2018-10-26"), 0, std::nullopt);
    ASSERT_TRUE(page_2018.has_value()) << page_2018.error();
    const Json& items = (*page_2018)["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["label"], "第一条");
    EXPECT_EQ(items[0]["flag"], "amended");  // 2024's 第一条 takes effect later
    EXPECT_EQ(items[2]["label"], "第二十条");
    EXPECT_EQ(items[2]["flag"], "repealed");  // no later 第二十条
    // The identity names the version that was read, not the current one.
    EXPECT_EQ(items[0]["identity"]["effective_date"], "2018-10-26");
    // Finding the old wording proves that the content comes from the old version too, which labels
    // and dates alone could not show.
    EXPECT_NE(items[1]["content"].get<std::string>().find("认缴的出资额"), std::string::npos);

    // Without a date the page reads the version in force, and none of its articles may then be
    // flagged as amended or repealed.
    auto page_2023 = law_article_page(*db, "公司法", std::nullopt, 0, std::nullopt);
    for (const auto& item : (*page_2023)["items"]) EXPECT_EQ(item["flag"], "current") << item["label"];
}

TEST_F(LawDbTest, PagesAreBoundedByTheReaderList) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    // The first two fields are the request, the last two the position and number of items that
    // must come back.
    struct Case {
        std::uint64_t start;
        std::optional<std::uint64_t> limit;
        std::uint64_t start_index;
        size_t items;
    };
    // With 9 articles, no limit returns them all and a limit of 0 is raised to 1. Start 7 with
    // limit 80 leaves 9 - 7 = 2 items. Start 9 is a valid empty page at the end, and start 40 is
    // pulled back to 9, so it gives the same empty page and no error.
    for (const auto& c : std::vector<Case>{{0, std::nullopt, 0, 9}, {0, 0, 0, 1}, {7, 80, 7, 2}, {9, 5, 9, 0}, {40, 5, 9, 0}}) {
        auto page = law_article_page(*db, "民法典", std::nullopt, c.start, c.limit);
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_EQ((*page)["total"], 9);
        EXPECT_EQ((*page)["startIndex"], c.start_index) << c.start;
        EXPECT_EQ((*page)["items"].size(), c.items) << c.start;
    }
}

TEST_F(LawDbTest, TheSearchWithinALawPlacesHitsOnTheReaderList) {
    const std::string path = sample_copy();
    // The new article copies version, chapter and date from row 9, so it joins the same version of
    // the law and follows 第五百八十五条 on the list. Its text holds a literal %_ for the pattern checks
    // below.
    exec_on(path,
            "INSERT INTO law_articles (version_id, law_name, law_type_label, article_number, article_number_num, "
            "article_suffix, chapter, content, article, effective_date, status) SELECT version_id, law_name, "
            "law_type_label, '第五百八十六条', 586, '', chapter, '定金数额按5%_计算。', law_name || '第五百八十六条', "
            "effective_date, 'effective' FROM law_articles WHERE id = 9");
    auto db = open_or_die(path);
    ASSERT_TRUE(db);
    auto hits = law_within_search(*db, "民法典", std::nullopt, "违约金", std::nullopt);
    ASSERT_TRUE(hits.has_value()) << hits.error();
    ASSERT_EQ((*hits)["items"].size(), 1u);
    // The hit's index is its place on the reader's list, the same 8 that the outline gives as
    // focusIndex for this article, not its rank among the hits.
    EXPECT_EQ((*hits)["items"][0]["index"], 8);
    EXPECT_EQ((*hits)["items"][0]["label"], "第五百八十五条");
    EXPECT_FALSE((*hits)["truncated"]);
    // Percent sign and underscore are wildcards in SQL LIKE. Taken as such, this term would match
    // articles without those characters; taken literally, it finds just the inserted one, at 9,
    // after the original positions 0 to 8.
    auto literal = law_within_search(*db, "民法典", std::nullopt, "%_", std::nullopt);
    ASSERT_EQ((*literal)["items"].size(), 1u);
    EXPECT_EQ((*literal)["items"][0]["index"], 9);
    // A lone underscore is the stricter check, because as a wildcard it would match every text
    // that is not empty.
    EXPECT_TRUE((*law_within_search(*db, "民法典", std::nullopt, "_", std::nullopt))["items"].size() == 1);
    // A blank term gives an empty result, neither an error nor the whole law.
    EXPECT_TRUE((*law_within_search(*db, "民法典", std::nullopt, "   ", std::nullopt))["items"].empty());
    // The old version's own words, read on the old version's list.
    auto old = law_within_search(*db, "公司法", std::string("2018-10-26"), "认缴", std::nullopt);
    // Position 1 of the 2018 list is the article whose text the version test above checks for the
    // same words.
    ASSERT_EQ((*old)["items"].size(), 1u);
    EXPECT_EQ((*old)["items"][0]["index"], 1);
}

TEST_F(LawDbTest, ASearchWithinThatFetchedFiveHundredRowsSaysItWasCut) {
    // 600 articles with the term: more than any page.
    const std::string many = generated_law("many.db", "中华人民共和国测试法", 600, "合同相对方");
    auto db = open_or_die(many);
    ASSERT_TRUE(db);
    // The limit of 50 is far below the 600 matching articles, so the result must be filled exactly
    // to the limit and marked as cut.
    auto found = guarded_read(*db, [&] { return search_within_law(*db, "中华人民共和国测试法", "合同相对方", std::nullopt, 50); });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->hits.size(), 50u);
    EXPECT_TRUE(found->truncated);
    // 520 rows that are 13 versions each of 40 articles: the merge leaves 40
    // hits, under the limit, yet the fetch stopped at 500 rows.
    const std::string versions = sample_copy("versions.db");
    // One transaction around all the inserts spares SQLite a separate commit for each of the 520
    // rows.
    std::string sql = "BEGIN;";
    for (int i = 0; i < 520; ++i) {
        // The number runs from 1 to 40 and starts again, so 520 / 40 = 13 rows share each label.
        // Their contents differ by i, which keeps the rows distinct while their identity is the
        // same.
        const int n = i % 40 + 1;
        sql += "INSERT INTO law_articles (version_id, law_name, article_number, article_number_num, article_suffix, "
               "content, status) VALUES (NULL, '版本测试法', '第" +
               std::to_string(n) + "条', " + std::to_string(n) + ", '', '合同相对方之" + std::to_string(i) + "', 'effective');";
    }
    exec_on(versions, sql + "COMMIT;");
    auto vdb = open_or_die(versions);
    auto merged = guarded_read(*vdb, [&] { return search_within_law(*vdb, "版本测试法", "合同相对方", std::nullopt, 50); });
    ASSERT_TRUE(merged.has_value());
    // The bound is not an equality because the 20 rows beyond the fetch could be enough to hold
    // all 13 of one article, which would leave 39 hits. Truncation therefore has to be judged by
    // the rows fetched and not by the hits left after merging.
    EXPECT_LE(merged->hits.size(), 40u);
    EXPECT_TRUE(merged->truncated);
}

TEST_F(LawDbTest, TheInterpretationThatCitesAnArticleIsItsMentionAndTheLawIsNot) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    auto view = law_mentions(*db, {"中华人民共和国民事诉讼法", "第一百二十二条", "", std::string("2024-01-01")}, std::nullopt);
    ASSERT_TRUE(view.has_value()) << view.error();
    const Json& items = (*view)["interpretations"]["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["law_name"], "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释");
    EXPECT_EQ(items[0]["article_number"], "第二百零八条");
    EXPECT_EQ(items[0]["law_type"], "司法解释");
    // The excerpt has to show the citation itself, so it is cut around the matched words and not
    // simply taken from the start of the article.
    EXPECT_NE(items[0]["excerpt"].get<std::string>().find("民事诉讼法第一百二十二条"), std::string::npos);
    EXPECT_FALSE((*view)["interpretations"]["truncated"]);
    const Json& terms = (*view)["kbTerms"];
    // The terms vary the name, the book-title marks and the numerals. Positions 0 and 4 use
    // Chinese numerals with the full and the short name, position 11 the Arabic form without
    // marks, so the order is part of the contract.
    ASSERT_EQ(terms.size(), 12u);
    EXPECT_EQ(terms[0], "《中华人民共和国民事诉讼法》第一百二十二条");
    EXPECT_EQ(terms[4], "《民诉法》第一百二十二条");
    EXPECT_EQ(terms[11], "民诉法第122条");
    // The excluded law is never among its own mentions.
    ScanSlotHolder holder;
    auto own = find_articles_mentioning(*db, {"民事诉讼法第一百二十二条"}, "司法解释",
                                        "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释", 20, holder);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->hits.empty());
    // Names and labels made of blanks count as empty. The article error needs number and suffix
    // both blank, as they are in the second call.
    EXPECT_EQ(law_mentions(*db, {"  ", "第一条", "", std::nullopt}, std::nullopt).error(), "法规名不能为空。");
    EXPECT_EQ(law_mentions(*db, {"民法典", " ", " ", std::nullopt}, std::nullopt).error(), "条号不能为空。");
    // A label without a number has no Arabic form, so only two names, each with and without
    // book-title marks, remain: 2 x 2 = 4 patterns.
    EXPECT_EQ(mention_patterns("《中华人民共和国刑法》", "附则"),
              (std::vector<std::string>{"《中华人民共和国刑法》附则", "中华人民共和国刑法附则", "《刑法》附则", "刑法附则"}));
}

TEST_F(LawDbTest, MentionsBeyondTheLimitAreCut) {
    const std::string path = sample_copy();
    // This adds a second article to the interpretation that cites the same provision, this time
    // with book-title marks, so that exactly two mentions exist.
    exec_on(path,
            "INSERT INTO law_articles (version_id, law_name, law_type_label, article_number, article_number_num, "
            "article_suffix, content, article, status) SELECT version_id, law_name, law_type_label, '第二百一十条', 210, "
            "'', '依照《民事诉讼法》第一百二十二条审查起诉。', law_name || '第二百一十条', 'effective' FROM law_articles "
            "WHERE article_number = '第二百零八条'");
    auto db = open_or_die(path);
    ASSERT_TRUE(db);
    const LawArticleIdentityInput identity{"中华人民共和国民事诉讼法", "第一百二十二条", "", std::nullopt};
    auto two = law_mentions(*db, identity, 2);
    EXPECT_EQ((*two)["interpretations"]["items"].size(), 2u);
    // A result that exactly fills the limit is not cut. Only the next call, with one mention left
    // over, may set the flag.
    EXPECT_FALSE((*two)["interpretations"]["truncated"]);
    auto one = law_mentions(*db, identity, 1);
    EXPECT_EQ((*one)["interpretations"]["items"].size(), 1u);
    EXPECT_TRUE((*one)["interpretations"]["truncated"]);
}

TEST_F(LawDbTest, CandidatesAndIdentitiesOfTheSample) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    auto candidates = law_name_candidates(*db, "合同法");
    ASSERT_TRUE(candidates.has_value());
    ASSERT_FALSE(candidates->empty());
    EXPECT_EQ(candidates->front().law_name, "中华人民共和国合同法");
    EXPECT_EQ(candidates->front().status, "repealed");
    // The number is passed already parsed, with an empty suffix. Both versions contain the article
    // and the newest comes first.
    auto ids = article_identities(*db, "中华人民共和国公司法", 3, "");
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ(ids->front().effective_date, "2024-07-01");
    EXPECT_EQ(resolve_reader_law_name(*db, "民诉法解释").value(), "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释");
}

// A label that names no article is refused on its own, not read as an
// article without versions; the other labels of the batch still answer.
TEST_F(LawDbTest, AnUnparsableLabelIsRefusedAndTheBatchGoesOn) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    LocalLawReader reader(*db);
    // The bad label stands between two good ones, so an answer that stopped there or dropped it
    // would change the size or shift the third entry. The last label also carries blanks that must
    // be trimmed.
    auto answers = reader.article_identities("中华人民共和国公司法", {"第三条", "第零条", " 第三条 "});
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->size(), 3u);
    ASSERT_TRUE((*answers)[0]);
    EXPECT_EQ((*answers)[0]->size(), 2u);
    ASSERT_FALSE((*answers)[1]);
    EXPECT_EQ((*answers)[1].error().kind, LawDbError::Kind::InvalidInput);
    EXPECT_EQ((*answers)[1].error().message(), "条号无法解析（例：第八十二条）");
    ASSERT_TRUE((*answers)[2]);
    EXPECT_EQ((*answers)[2]->size(), 2u);

    // Its flag is its stored status; its neighbour is still read by its versions.
    const std::vector<ArticleFlagInput> items = {{"第三条", "effective", "2020-01-01"}, {"第零条", "repealed", std::nullopt}};
    // The first item is stored as effective but comes back amended, which shows that its versions
    // were consulted. The refused label can only fall back to its stored word.
    EXPECT_EQ(fetch_article_flags(reader, "中华人民共和国公司法", items), (std::vector<std::string>{"amended", "repealed"}));
}

// A NAS source whose version look-up fails the whole batch with one error.
class FailingNasSource final : public LawReaderSource {
public:
    // The one error is kept by value and copied into each answer, so a source can be asked
    // repeatedly with the same outcome.
    explicit FailingNasSource(LawDbError e) : error_(std::move(e)) {}
    std::expected<bool, LawDbError> law_exists(std::string_view) override { return std::unexpected(error_); }
    std::expected<std::vector<LawNameCandidate>, LawDbError> law_name_candidates(std::string_view) override {
        return std::unexpected(error_);
    }
    std::expected<std::vector<LawVersionEntry>, LawDbError> law_version_list(std::string_view) override {
        return std::unexpected(error_);
    }
    std::expected<std::vector<LawArticleIndexEntry>, LawDbError> law_version_index(
        std::string_view, const std::optional<std::string>&) override {
        return std::unexpected(error_);
    }
    std::expected<std::vector<ArticleContent>, LawDbError> article_contents(const std::vector<std::int64_t>&) override {
        return std::unexpected(error_);
    }
    std::expected<std::vector<ArticleIdentitiesAnswer>, LawDbError> article_identities(
        std::string_view, const std::vector<std::string>&) override {
        return std::unexpected(error_);
    }
    std::expected<WithinResult, LawDbError> search_within_version(std::string_view, const std::optional<std::string>&,
                                                                  std::string_view, std::uint64_t) override {
        return std::unexpected(error_);
    }
    std::expected<MentionOutcome, LawDbError> articles_mentioning(const std::vector<std::string>&, std::string_view,
                                                                  std::string_view, std::uint64_t) override {
        return std::unexpected(error_);
    }
    // The log line expected below names the NAS, so this source has to report itself as one.
    bool is_nas() const override { return true; }

private:
    LawDbError error_;
};

// An unanswered NAS request is logged as a time-out by its mark, not by
// what its sentence says.
TEST(ArticleFlags, AnUnansweredNasLookUpIsATimeOutByItsMark) {
    const auto unreachable = [](std::string message, bool timed_out) {
        LawDbError e = LawDbError::coded("unreachable", std::move(message));
        e.timed_out = timed_out;
        return e;
    };
    // The third row repeats the first row's message with the mark off, so only the mark can
    // explain the different result. The last two rows use ready-made errors, where the test sets
    // no mark itself.
    const struct {
        const char* what;
        LawDbError error;
        const char* logged;
    } cases[] = {
        {"marked timed out", unreachable("NAS 法条服务连不上：请求超时（x）", true), "timeout"},
        {"marked, in other words", unreachable("NAS 法条服务连不上：x", true), "timeout"},
        {"the words without the mark", unreachable("NAS 法条服务连不上：请求超时（x）", false), "local"},
        {"a query time-out", LawDbError::query_timeout(), "timeout"},
        {"a failed query", LawDbError::query_failed("x"), "local"},
    };
    const std::vector<ArticleFlagInput> items = {{"第三条", "effective", "2020-01-01"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FailingNasSource source(c.error);
        // The mark is taken anew for each case and before the call, so that the single line
        // expected below belongs to this case.
        const base::testing::LogMark mark;
        // When the whole look-up fails, the item becomes unverified. Its stored status is not used
        // as a fallback, unlike for a single refused label.
        EXPECT_EQ(fetch_article_flags(source, "中华人民共和国公司法", items), (std::vector<std::string>{"unverified"}));
        const auto lines = mark.lines_with("[research-quick] 取条文版本失败（NAS）：");
        ASSERT_EQ(lines.size(), 1u);
        // Including the full-width colon makes the check cover the whole last field and not just
        // its ending.
        EXPECT_TRUE(lines[0].ends_with(std::string("：") + c.logged)) << lines[0];
    }
}

}  // namespace
}  // namespace qm::law_db

/*
 * Runs the search box and the article view against an open copy of the sample library, and the
 * local case lookup against small Markdown files written for the purpose. LawQuickTest holds one
 * open source for a test; LocalCasesTest needs no source, just a knowledge base folder. The
 * expected notices and article labels are compared as full text in most places, so rewording a
 * message or changing the sample's articles shows up here.
 */
#include <gtest/gtest.h>

#include "law/law_db/law_db_test_support.h"
#include "tools/law_db_tools/law_quick.h"
#include "tools/law_db_tools/local_cases.h"

namespace qm::law_db_tools {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The source sits in an optional because it can be built only after the base fixture has prepared
// the sample copy.
class LawQuickTest : public law_db::testing::LawDbTest {
protected:
    void SetUp() override {
        LawDbTest::SetUp();
        auto db = law_db::open_law_db(sample_copy());
        ASSERT_TRUE(db.has_value());
        source.emplace(law_source::LawSource{std::move(*db)});
    }
    void TearDown() override {
        // SetUp may stop at its assertion before the source exists, hence the check. Closing comes
        // before the base TearDown, so the library is no longer held open when the base fixture
        // finishes.
        if (source) law_source::close_law_source(std::move(*source));
        LawDbTest::TearDown();
    }
    // A failed lookup is recorded with its message and yields a null Json, so the caller's own
    // checks fail instead of dereferencing an error.
    Json quick(std::string_view q) {
        auto r = quick_law_lookup(*source, q, {});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        return r ? *r : Json();
    }
    std::optional<law_source::LawSource> source;
};

TEST_F(LawQuickTest, ACitationAnswersTheArticleItself) {
    const Json r = quick("民法典第585条");
    ASSERT_EQ(r["kind"], "direct") << r.dump();
    EXPECT_EQ(r["view"]["law_name"], "中华人民共和国民法典");
    EXPECT_EQ(r["view"]["article_number"], "第五百八十五条");
    EXPECT_TRUE(r["view"]["found"].get<bool>());
}

// The first query is an ideographic space plus a plain one, which must count as empty input. The
// third names a law the library has but an article it lacks, and so also carries a nearest
// article.
TEST_F(LawQuickTest, NoticesOfTheSearchBox) {
    struct Case {
        std::string query, notice;
    } cases[] = {
        {"\u3000 ", "请输入法规名、条号或关键词。"},
        {"第585条", "只写了条号，没写法规名。请加上法规名，例如「民法典第585条」。"},
        {"民法典第9999条", "《中华人民共和国民法典》共 9 条，没有「第9999条」。"},
        {"某某", "「某某」不足 3 个字，法条库检索至少需要 3 个字；可补上法规名或更长的关键词。"},
    };
    for (const auto& c : cases) {
        const Json r = quick(c.query);
        EXPECT_EQ(r["kind"], "notice") << c.query << r.dump();
        EXPECT_EQ(r["notice"], c.notice) << c.query;
    }
    EXPECT_FALSE(quick("民法典第9999条")["nearest"].is_null());
}

// The second citation carries no law name of its own and is still answered under the first one's.
// A full hit leaves the notice null, while a miss keeps the same kind with an empty list and a
// notice.
TEST_F(LawQuickTest, AListOfArticlesAndALiteralMiss) {
    const Json r = quick("民法典第577条、第584条");
    ASSERT_EQ(r["kind"], "literal") << r.dump();
    ASSERT_EQ(r["literal"].size(), 2u);
    EXPECT_EQ(r["literal"][1]["article_number"], "第五百八十四条");
    EXPECT_EQ(r["notice"], nullptr);

    const Json miss = quick("完全不会出现的词语组合");
    EXPECT_EQ(miss["kind"], "literal");
    EXPECT_TRUE(miss["literal"].empty());
    EXPECT_EQ(miss["notice"], "字面没有命中。可换一种说法，或改用「按意思检索」；库内查不到不等于没有规定。");
}

TEST_F(LawQuickTest, TheRepealedContractLawIsNamedWhenTheLibraryLacksIt) {
    const std::string copy = sample_copy("without.db");
    exec_on(copy, "DELETE FROM law_articles WHERE law_name = '中华人民共和国合同法'");
    // Articles, versions and the law itself all have to go, or the name could still be matched
    // from a remaining table.
    for (const char* table : {"law_versions", "laws"}) {
        auto c = db::Connection::open(copy, db::OpenMode{.read_only = false, .create = false});
        ASSERT_TRUE(c.has_value());
        (void)c->exec(std::string("DELETE FROM ") + table + " WHERE law_name = '中华人民共和国合同法'");
    }
    auto db = law_db::open_law_db(copy);
    ASSERT_TRUE(db.has_value());
    law_source::LawSource without{std::move(*db)};
    auto r = quick_law_lookup(without, "合同法第52条", {});
    // Closed before the assertions, since a failing ASSERT returns at once and would skip it.
    law_source::close_law_source(std::move(without));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["kind"], "notice");
    EXPECT_TRUE((*r)["notice"].get<std::string>().starts_with("《中华人民共和国合同法》已于 2021 年 1 月 1 日《民法典》施行时废止"))
        << r->dump();
}

// Neighbours follow the stored articles, not arithmetic: from 584 the previous one is 578. A step
// is trimmed, blank means no step, and case matters. Stepping back from the first article stays on
// it.
TEST_F(LawQuickTest, TheViewStepsToItsNeighbours) {
    law_db::LawArticleIdentityInput id{"中华人民共和国民法典", "584", "", std::nullopt};
    auto next = law_article_view(*source, id, " next ");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ((*next)["article_number"], "第五百八十五条");
    auto prev = law_article_view(*source, id, "prev");
    EXPECT_EQ((*prev)["article_number"], "第五百七十八条");
    auto same = law_article_view(*source, id, "  ");
    EXPECT_EQ((*same)["article_number"], "第五百八十四条");
    auto bad = law_article_view(*source, id, "Next");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "step 只能是 prev 或 next（收到「Next」）");
    law_db::LawArticleIdentityInput first{"中华人民共和国民法典", "1", "", std::nullopt};
    EXPECT_EQ((*law_article_view(*source, first, "prev"))["article_number"], "第一条");
    // An absent article is a successful answer with found false that echoes the number and date as
    // asked.
    law_db::LawArticleIdentityInput absent{"中华人民共和国民法典", "9999", "", "2021-01-01"};
    auto missing = law_article_view(*source, absent, std::nullopt);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE((*missing)["found"].get<bool>());
    EXPECT_EQ((*missing)["article_number"], "9999");
    EXPECT_EQ((*missing)["effective_date"], "2021-01-01");
    EXPECT_EQ(law_article_status(*source, absent).found, false);
    EXPECT_TRUE(law_article_status(*source, id).usable_as_current_authority);
}

class LocalCasesTest : public law_db::testing::LawDbTest {
protected:
    void SetUp() override {
        LawDbTest::SetUp();
        root = fs::path(std::getenv("HOME")) / "kb";
        fs::create_directories(root / "raw/yuandian-cache");
    }
    // The query_type line is what makes the lookup accept the file; without it the file is
    // skipped.
    void write_case(const std::string& name, const std::string& title, const std::string& below) {
        write_text(root / "raw/yuandian-cache" / name,
                   "---\nquery_type: rh_case_details\n---\n# " + title + "\n" + below);
    }
    fs::path root;
};

TEST_F(LocalCasesTest, CaseNumbersAreFoundInTheirNormalForm) {
    write_case("案例-1.md", "某某公司与某某买卖合同纠纷", "案号：(2023)京01民终123号\n\n本院认为……\n");
    // Twelve filler lines push the number to the thirteenth line below the title, one past the
    // twelve that are scanned, so the second case must not be found.
    std::string far;
    for (int i = 0; i < 12; ++i) far += "第" + std::to_string(i) + "行\n";
    write_case("案例-2.md", "另一案", far + "(2024)京01民终9号\n正文\n");
    const std::vector<std::pair<std::string, std::string>> asked = {
        {"（2023）京01民终 123号", "(2023)京01民终123号"}, {"(2024)京01民终9号", "(2024)京01民终9号"}};
    EXPECT_EQ(find_local_cases(root, asked), std::vector<std::string>{"（2023）京01民终 123号"});

    const Json one = read_local_case(root, "(2023)京01民终123号", "（2023）京01民终 123号");
    EXPECT_EQ(one["bodyKind"], "full");
    EXPECT_EQ(one["title"], "某某公司与某某买卖合同纠纷");

    // Same number, different body: the lookup must refuse to choose. Identical bodies would have
    // counted as one record.
    write_case("案例-3.md", "又一份", "案号:(2023)京01民终123号\n不同的正文\n");
    const Json two = read_local_case(root, "(2023)京01民终123号", "(2023)京01民终123号");
    EXPECT_EQ(two["bodyKind"], "none");
    EXPECT_EQ(two["notice"], "本机有 2 份不同的取回记录，无法确定是哪一份");

    const Json none = read_local_case(root, "(2020)京01民终1号", "(2020)京01民终1号");
    EXPECT_EQ(none["title"], "(2020)京01民终1号");
    EXPECT_FALSE(none.contains("notice"));
}

}  // namespace
}  // namespace qm::law_db_tools

/*
 * Pins the rules of the query parsers and the law name helpers by comparing results for literal
 * text. Accepted and refused spellings stand side by side, so a test shows where a rule ends as
 * well as what it allows. The tests share no state and open no database, so their order does not
 * matter. Labels and several error texts are compared in full, so a change of wording breaks a
 * test just as a change of behaviour does.
 */
#include "law/law_db/parsers.h"

#include <gtest/gtest.h>

#include "law/law_db/law_names.h"

namespace qm::law_db {
namespace {

TEST(LawParsers, QueryTextAndDates) {
    EXPECT_EQ(validate_law_query_text("  民法典  ", "法规名").value(), "民法典");
    std::string long_text;
    // At three bytes a character this makes 900 bytes, so the limit must count characters. The
    // same text plus one character is 301 and is refused.
    for (int i = 0; i < 300; ++i) long_text += "法";
    EXPECT_TRUE(validate_law_query_text(long_text, "检索词").has_value());
    EXPECT_EQ(validate_law_query_text(long_text + "法", "检索词").error().message(), "检索词过长（最多 300 字）");
    EXPECT_EQ(validate_law_query_text(std::string("民法\0典", 9), "法规名").error().message(), "法规名含非法字符");
    EXPECT_EQ(validate_law_query_text(" \u3000", "条号").error().message(), "条号不能为空");
    EXPECT_EQ(validate_as_of_date(" 2019-05-01 ").value(), "2019-05-01");
    // One broken rule per string: unpadded month and day, wrong separator, a day February lacks, a
    // thirteenth month.
    for (const char* bad : {"2019-5-1", "2019/05/01", "2019-02-30", "2019-13-01"}) {
        EXPECT_FALSE(validate_as_of_date(bad).has_value()) << bad;
    }
    EXPECT_TRUE(is_real_ymd_date("2024-02-29"));
    EXPECT_EQ(pick_allowed_value({"fts", "like"}, "检索层", "FTS").error(), "未知的检索层：FTS");
}

TEST(LawParsers, ArticleNumbersAndReferences) {
    struct Case {
        const char* text;
        std::int64_t number;
    };
    // Digits without a unit replace one another, so 一〇一 ends as 1. Units only add: 三十万 is 30 +
    // 10000 = 10030. Twenty nines stop at the largest 64-bit value instead of wrapping.
    for (const auto& c : std::vector<Case>{{"", 0},
                                           {"82", 82},
                                           {"第82条", 0},
                                           {"八十二", 82},
                                           {"十", 10},
                                           {"两百", 200},
                                           {"一〇一", 1},
                                           {"一百零五", 105},
                                           {"一千二百三十四", 1234},
                                           {"三十万", 10030},
                                           {"99999999999999999999", 9223372036854775807}}) {
        EXPECT_EQ(parse_article_number(c.text), c.number) << c.text;
    }
    auto ref = parse_article_ref("第八十二条之一");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->number, 82);
    EXPECT_EQ(ref->suffix, "之一");
    EXPECT_EQ(parse_article_ref("第八十二条abc")->suffix, "");
    EXPECT_EQ(parse_article_ref("第 82 条")->number, 82);
    // Zero means "no article", so a well-formed 第零条 is refused just like a label without a
    // numeral.
    EXPECT_FALSE(parse_article_ref("第零条"));
    EXPECT_FALSE(parse_article_ref("条"));
    EXPECT_TRUE(is_bare_article_number("第三条第二款第（一）项"));
    EXPECT_TRUE(is_bare_article_number("82条之一"));
    EXPECT_FALSE(is_bare_article_number("民法典第三条"));
    EXPECT_FALSE(is_bare_article_number("82"));
}

TEST(LawParsers, QueriesOfOneLawAndSeveralArticles) {
    // Flattens a query to its labels. A refused query gives an empty list, and a cut one gains an
    // extra "truncated" element.
    auto labels = [](std::string_view text) {
        std::vector<std::string> out;
        if (auto q = parse_law_article_query(text)) {
            for (const auto& a : q->articles) out.push_back(a.article_label);
            if (q->truncated) out.push_back("truncated");
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(labels("民法典第一条、第三条"), (V{"第一条", "第三条"}));
    EXPECT_EQ(labels("民法典第1至3条"), (V{"第1条", "第2条", "第3条"}));
    // The range names fifteen articles; ten are kept, and the marker makes eleven.
    EXPECT_EQ(labels("民法典第一条至第十五条").size(), 11u);
    EXPECT_EQ(labels("刑法3条、5条"), (V{"第3条", "第5条"}));
    EXPECT_EQ(labels("第1至3至5条"), V{});
    // Refused in turn: a single article, a falling range, a range starting at a suffixed article,
    // a repeat that leaves one distinct article, an unfinished second item, and no law name.
    for (const char* none : {"民法典第一条", "民法典第3条至第1条", "民法典第1条之一至第3条", "民法典第一、一条",
                             "民法典第一条、第二", "第一条、第二条"}) {
        EXPECT_EQ(labels(none), V{}) << none;
    }
    EXPECT_EQ(parse_law_article_query("民法典第一条、第三条")->law_name, "民法典");
}

TEST(LawParsers, CitationTexts) {
    auto cited = extract_law_citations("《民法典》第五百七十七条");
    ASSERT_EQ(cited.size(), 1u);
    EXPECT_EQ(cited[0].law_name, "民法典");
    EXPECT_EQ(cited[0].number, 577);
    auto two = extract_law_citations("《民法典》第一、二条");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].article_label, "第二条");
    for (const char* t : {"民法典577", "民法典第577"}) {
        auto c = extract_law_citations(t);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].law_name, "民法典") << t;
        EXPECT_EQ(c[0].article_label, "第577条") << t;
    }
    EXPECT_EQ(extract_law_citations("没有条文").front().number, 0);
    // Repeats are kept here, whereas parse_law_article_query counts distinct articles.
    EXPECT_EQ(extract_law_citations("《民法典》第一条、第一条").size(), 2u);
}

TEST(LawNames, ShortFormsAndTheCanonicalForm) {
    EXPECT_EQ(law_short_form_table().size(), 63u);
    for (const char* t : {"民诉法", "《民诉法》", " 民诉法 ", "民 诉 法"}) {
        EXPECT_EQ(expand_law_name_abbreviation(t).value_or(""), "民事诉讼法") << t;
    }
    EXPECT_EQ(expand_law_name_abbreviation("建工解释（一）").value_or(""),
              "最高人民法院关于审理建设工程施工合同纠纷案件适用法律问题的解释（一）");
    // Only listed forms expand: neither a changed ending nor a shortened form is matched loosely.
    EXPECT_FALSE(expand_law_name_abbreviation("建工解释1"));
    EXPECT_FALSE(expand_law_name_abbreviation("民诉"));
    EXPECT_EQ(canonical_law_name("民诉法解释"), "最高人民法院关于适用中华人民共和国民事诉讼法的解释");
    EXPECT_EQ(canonical_law_name("《民法典》"), "民法典");
    EXPECT_EQ(strip_prc_prefix("中华人民共和国民法典").value_or(""), "民法典");
    EXPECT_FALSE(strip_prc_prefix("中华人民共和国"));
    // Order matters: mention_patterns searches with the first short form alone.
    EXPECT_EQ(law_name_short_forms("最高人民法院关于适用《中华人民共和国民事诉讼法》的解释"),
              (std::vector<std::string>{"民诉法解释", "民诉解释", "民事诉讼法解释"}));
    EXPECT_EQ(law_name_short_forms("中华人民共和国民事诉讼法"), (std::vector<std::string>{"民诉法"}));
    EXPECT_TRUE(law_name_short_forms("北京市物业管理条例").empty());
}

}  // namespace
}  // namespace qm::law_db

namespace qm::law_db {
namespace {

TEST(LawCitationQueryParser, OneCitationPerText) {
    struct Case {
        std::string_view text;
        std::string_view law, label, suffix, clause;
        std::int64_t number;
    };
    // Arabic numbers come back as 第585条 however they were typed, while Chinese numerals stay as
    // written. The suffix is part of the label and also stands alone; the clause is kept apart.
    const Case cases[] = {
        {"民法典第585条", "民法典", "第585条", "", "", 585},
        {"民法典585", "民法典", "第585条", "", "", 585},
        {" 民法典 第 585 条 ", "民法典", "第585条", "", "", 585},
        {"民法典第五百八十五条之一第二款第三项", "民法典", "第五百八十五条之一", "之一", "第二款第三项", 585},
        {"民法典第五百八十五条第（二）款", "民法典", "第五百八十五条", "", "第（二）款", 585},
        {"中华人民共和国民法典第585条", "中华人民共和国民法典", "第585条", "", "", 585},
        {"刑法修正案（十一）第一条", "刑法修正案（十一）", "第一条", "", "", 1},
    };
    for (const auto& c : cases) {
        auto q = parse_law_citation_query(c.text);
        ASSERT_TRUE(q.has_value()) << c.text;
        EXPECT_EQ(q->law_name, c.law) << c.text;
        EXPECT_EQ(q->article_label, c.label) << c.text;
        EXPECT_EQ(q->article_suffix, c.suffix) << c.text;
        EXPECT_EQ(q->clause, c.clause) << c.text;
        EXPECT_EQ(q->number, c.number) << c.text;
    }
    for (std::string_view refused : {"第585条", "585条", "民法典第0条", "民法典第零条", "民法典第585条、第586条",
                                     "民法典第585条规定", "民法典第一条之一二三四", "", "民法典"})
        EXPECT_FALSE(parse_law_citation_query(refused).has_value()) << refused;
}

}  // namespace
}  // namespace qm::law_db

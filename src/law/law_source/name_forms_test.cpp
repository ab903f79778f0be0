/*
 * Runs the name functions on fixed Chinese examples and compares whole results, so the tables
 * double as a precise statement of the accepted spellings. The normal form comes first because the
 * later tests on variant matching and the alias table pass names already in that form. Inputs are
 * literals and no state is shared, so the tests can run in any order.
 */
#include "law/law_source/name_forms.h"

#include <gtest/gtest.h>

namespace qm::law_source {
namespace {

TEST(LawNameForms, NormalFormTable) {
    // Pairs of written name and normal form. A bare number gets brackets after a document word
    // such as 解释 or 规定, so 刑法修正案十一 stays as it is. Numbers outside 1 to 99 and malformed numerals
    // such as 一二 are left untouched.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"《中华人民共和国民事诉讼法》", "民事诉讼法"},
        {"民事诉讼法 (2021 修正)", "民事诉讼法(2021修正)"},
        {"最高院关于适用《中华人民共和国民法典》有关担保制度的司法解释", "最高人民法院关于适用民法典有关担保制度的解释"},
        {"建工解释一", "建工解释(一)"},
        {"建工解释1", "建工解释(一)"},
        {"建工解释（1）", "建工解释(一)"},
        {"建工解释［一］", "建工解释(一)"},
        {"劳动争议解释12", "劳动争议解释(十二)"},
        {"劳动争议解释01", "劳动争议解释(一)"},
        {"民法典（2020）", "民法典(2020)"},
        {"刑法修正案十一", "刑法修正案十一"},
        {"刑法修正案（十一）", "刑法修正案(十一)"},
        {"某某规定（3）", "某某规定(三)"},
        {"规定(2)", "规定(二)"},
        {"规定2", "规定(二)"},
        {"解释", "解释"},
        {"一二三", "一二三"},
        {"解释十一", "解释(十一)"},
        {"解释一二", "解释一二"},
        {"解释100", "解释100"},
        {"解释(100)", "解释(100)"},
        {"最高法院", "最高人民法院"},
        {"最高法", "最高人民法院"},
        {"最高人民法院", "最高人民法院"},
        {" \u3000\t", ""},
        {"《》", ""},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(normalize_law_name(input), expected) << input;
    // Two names with empty normal forms do not count as the same law, otherwise two blank names
    // would match each other.
    EXPECT_FALSE(same_law_name("", ""));
    EXPECT_FALSE(same_law_name("《》", "《》"));
    EXPECT_TRUE(same_law_name("中华人民共和国民法典", "《民法典》"));
}

TEST(LawNameForms, OrdinalsAndDocumentWords) {
    // A value of 0 marks text that must be refused; it cannot clash with a real ordinal, since
    // those start at 1.
    const std::pair<std::string_view, int> ordinals[] = {
        {"+7", 7}, {"十", 10}, {"二十", 20}, {"十二", 12}, {"一十", 10}, {"一十一", 11}, {"九十九", 99}, {"01", 1},
        {"-7", 0}, {"零", 0},  {"一二", 0},  {"十十", 0},  {"0", 0},    {"100", 0},   {"2020", 0},  {"", 0}, {"+", 0},
    };
    for (auto [text, value] : ordinals) {
        auto got = parse_law_ordinal(text);
        EXPECT_EQ(got.ok, value != 0) << text;
        if (value) EXPECT_EQ(got.value, static_cast<unsigned>(value)) << text;
    }
    // The trial suffix is skipped first, so the bracket that counts here is (二).
    EXPECT_EQ(trailing_law_ordinal("某解释(二)(试行)").value, 2u);
    EXPECT_FALSE(trailing_law_ordinal("某解释").ok);
    EXPECT_EQ(law_document_word("某某办法(试行)"), "办法");
    EXPECT_EQ(law_document_word("某解释(三)"), "解释");
    EXPECT_EQ(law_document_word("民法典"), std::nullopt);
}

TEST(LawNameForms, TitleMarksYearsAndBaseTitle) {
    EXPECT_EQ(strip_book_title_marks("  《民法典》 "), "民法典");
    // The first 《 closes before the end, so the outer marks are not a pair and stripping them
    // would leave 甲》《乙.
    EXPECT_EQ(strip_book_title_marks("《甲》《乙》"), "《甲》《乙》");
    EXPECT_EQ(strip_book_title_marks("《关于《甲》的解释》"), "关于《甲》的解释");
    EXPECT_EQ(strip_book_title_marks("《未闭合"), "《未闭合");
    // The four-digit window slides: 1202 is no year, the next window 2020 is.
    EXPECT_EQ(extract_year("120201"), 2020u);
    EXPECT_EQ(extract_year("第1234号"), std::nullopt);
    // The ordinal bracket belongs to the title and stays, full-width as written, while the bracket
    // with the document number goes.
    EXPECT_EQ(law_base_title("最高人民法院关于审理劳动争议案件适用法律问题的解释（一）（法释〔2020〕26号）"),
              "最高人民法院关于审理劳动争议案件适用法律问题的解释（一）");
    EXPECT_EQ(law_base_title("民法典2020年版"), "民法典");
    EXPECT_EQ(law_base_title("某某办法（试行）（2021年修正）"), "某某办法（试行）");
    EXPECT_EQ(law_base_title("某法（修订）法释〔2020〕25号"), "某法");
    EXPECT_TRUE(law_name_has_issuance_marker("法释〔2020〕25号"));
    EXPECT_TRUE(law_name_has_issuance_marker("某规定2019"));
    EXPECT_FALSE(law_name_has_issuance_marker("民法典"));
}

TEST(LawNameForms, QueryVariants) {
    EXPECT_TRUE(law_name_query_variants("民法典").empty());
    EXPECT_EQ(law_name_query_variants("《民法典》"), (std::vector<std::string>{"《中华人民共和国民法典》"}));
    // The first variant spells out the court and shortens 司法解释; the second also adds the country
    // name inside the marks.
    EXPECT_EQ(law_name_query_variants("最高院关于适用《民事诉讼法》的司法解释"),
              (std::vector<std::string>{"最高人民法院关于适用《民事诉讼法》的解释",
                                        "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释"}));
    EXPECT_EQ(law_name_query_variants("建工解释 一"), (std::vector<std::string>{"建工解释（一）"}));
}

TEST(LawNameForms, VariantMatch) {
    EXPECT_EQ(law_name_variant_match("关于审理劳动争议案件适用法律问题的解释(一)",
                                     "最高人民法院关于审理劳动争议案件适用法律问题的解释(一)"),
              NameVariantMatch::equivalent);
    // Starting with the written name is not enough: an amendment is a different law from 刑法.
    EXPECT_EQ(law_name_variant_match("刑法", "刑法修正案(十一)"), NameVariantMatch::unrelated);
    // A missing ordinal is decoration, but two different ordinals, as in (一) against (二), make the
    // names unrelated.
    EXPECT_EQ(law_name_variant_match("某解释", "某解释(一)"), NameVariantMatch::decorated);
    EXPECT_EQ(law_name_variant_match("某办法", "某办法(试行)"), NameVariantMatch::decorated);
    EXPECT_EQ(law_name_variant_match("某解释(一)", "某解释(二)"), NameVariantMatch::unrelated);
    EXPECT_EQ(law_name_variant_match("某规定", "某解释"), NameVariantMatch::unrelated);
    EXPECT_EQ(law_name_variant_match("法", "刑法"), NameVariantMatch::unrelated);
}

TEST(LawNameForms, AliasTable) {
    auto table = parse_law_alias_table(
        "# 简称 => 库内规范全称 ## 备注 / 依据\r\n"
        "民诉法 => 中华人民共和国民事诉讼法 ## 通行简称\r\n"
        "- **公司法解释三** => 《最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（三）》 ## 文种是「规定」\n"
        "担保解释 => 最高人民法院关于适用《中华人民共和国民法典》有关担保制度的解释\n"
        "担保 => 最高人民法院关于适用《中华人民共和国民法典》有关担保制度的解释\n"
        "建工解释 => 某某解释（一）\n"
        "没有箭头的行\n"
        "民诉法 => `中华人民共和国民事诉讼法（后写）`\n");
    // Three keys survive from eight lines. The heading and the line without an arrow are no
    // entries, 担保 lacks the document word of its full name, 建工解释 lacks the ordinal (一), and the
    // second 民诉法 row overwrites the first in place.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].key, "民诉法");
    EXPECT_EQ(table[0].full_name, "中华人民共和国民事诉讼法（后写）");
    // 司法解释 reads as 解释 even inside 公司法解释; lookups take the same form.
    EXPECT_EQ(table[1].key, "公解释(三)");
    EXPECT_EQ(lookup_law_alias(table, normalize_law_name("公司法解释3")), table[1].full_name);
    EXPECT_EQ(table[1].full_name, "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（三）");
    EXPECT_EQ(lookup_law_alias(table, "担保解释"), table[2].full_name);
    EXPECT_EQ(lookup_law_alias(table, "担保"), std::nullopt);
}

}  // namespace
}  // namespace qm::law_source

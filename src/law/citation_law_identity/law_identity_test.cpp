/*
 * Checks how written law titles, article numbers and whole citations reduce to comparable
 * identities, and how a citation is then matched with candidate records. The cases climb in that
 * order: title keys, numerals, parsed citations, name and number pairs, then resolution. Each
 * later step leans on the earlier ones, so a changed title key can show up as a failure in
 * resolution too. Refusals are tested as closely as successes, because an unclear citation must
 * give no result rather than a guess.
 */
#include <gtest/gtest.h>

#include "law/citation_law_identity/citation_law_identity.h"

namespace qm::citation_law_identity {
namespace {

// Near pairs fix the limits of each rule: 公司法_a1b2c3 loses its six-digit hex tail while 公司法_2023
// keeps its shorter one, and 的解释 is shortened while 的若干规定 is not. In A（B（C）D）E the B is lost,
// since opening the inner bracket restarts the note.
TEST(LawKeyTest, TitlesWrittenManyWays) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2024-03-01-[国法]中华人民共和国民法典（2020年）.md", "民法典"},
        {"《中华人民共和国刑法修正案（十一）》", "刑法"},
        {"最高人民法院关于适用《中华人民共和国民事诉讼法》的解释", "民事诉讼法解释"},
        {"最高人民法院关于适用《中华人民共和国民事诉讼法》的若干规定", "最高人民法院关于适用民事诉讼法的若干规定"},
        {"民诉法", "民事诉讼法"},
        {"民诉法司法解释", "民诉法司法解释"},
        {"法规-1a2b3c_公司法", "公司法"},
        {"法规-公司法", "法规-公司法"},
        {"公司法_a1b2c3", "公司法"},
        {"公司法_2023", "公司法_2023"},
        {"[元典法规][元典法规] 劳动合同法 全文", "劳动合同法"},
        {"价格法（试行）", "价格法(试行)"},
        {"价格法（2015年修订）", "价格法"},
        {"A（B（C）D）E", "A(C)(D)E"},
        {"   ", ""},
        {"2024-03-01-", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_law_key(c.in), c.out) << c.in;
}

// 零 reads as 0 and not as none, so callers have to refuse zero themselves. 4294967295 is the
// largest value that fits and one more gives none, as do mixed forms such as 5百.
TEST(LawIdentityTest, ArticleNumbersInEveryForm) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"第585条", 585u}, {"585", 585u}, {"五百八十五", 585u}, {"第 585 条", 585u}, {"第五百八十五条", 585u},
        {"十", 10u}, {"十二", 12u}, {"一百零五", 105u}, {"一〇二", 102u}, {"百", 100u}, {"两千", 2000u},
        {"零", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"5百", std::nullopt},
        {"一万", std::nullopt}, {"第甲条", std::nullopt}, {"第条", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_article_number_value(text), want) << text;
}

TEST(LawIdentityTest, CitationsReduceToOneIdentity) {
    const auto full = parse_law_article_citation("《中华人民共和国民法典》第五百八十五条");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (LawArticleIdentity{"民法典", std::nullopt, 585}));
    EXPECT_EQ(parse_law_article_citation("民法典第585条"), full);

    // The version is part of the identity, so the 2023 revision and the unversioned 公司法 are
    // unequal here, though resolution may still weigh them against each other.
    const auto versioned = parse_law_article_citation("《公司法（2023年修订）》第1条");
    ASSERT_TRUE(versioned);
    EXPECT_EQ(versioned->version, "2023修订");
    EXPECT_NE(versioned, parse_law_article_citation("《公司法》第1条"));

    // In order, these fail for two different versions, an amendment, text after the 条, a list of
    // articles, a missing law name and article zero.
    for (const char* none : {"《公司法》（2018年修正）（2023年修订）第1条", "《刑法修正案（十一）》第1条",
                             "《民法典》第585条第一款", "民法典第585条、第586条", "第585条", "《民法典》第零条"})
        EXPECT_FALSE(parse_law_article_citation(none)) << none;

    EXPECT_EQ(law_version_key("（2023年修订）"), "2023修订");
    EXPECT_EQ(law_version_key("2020"), "2020");
    EXPECT_EQ(law_version_key(" 年 "), std::nullopt);
    EXPECT_EQ(strip_parenthesized_text("条例（试行）"), "条例(试行)");
    EXPECT_EQ(compact_law_name("《中华人民共和国 公司法（2023年修订）》"), "公司法");
}

// The refused pairs cover article 0, article 10000, a name of 121 characters and a name that is
// itself an article number.
TEST(LawIdentityTest, PairsOutsideTheRangeAreUnidentifiable) {
    EXPECT_EQ(identify_law_article_pair("民法典", 585).value(), (LawArticleIdentity{"民法典", std::nullopt, 585}));
    std::string long_name;
    for (int i = 0; i < 121; ++i) long_name += "法";
    for (const auto& [name, article] : {std::pair<std::string, std::uint32_t>{"民法典", 0}, {"民法典", 10000},
                                        {long_name, 1}, {"第三条", 1}}) {
        const auto r = identify_law_article_pair(name, article);
        ASSERT_FALSE(r) << name << article;
        EXPECT_EQ(r.error(), "法条身份无法识别");
    }
}

TEST(LawIdentityTest, ResolutionAgainstCandidates) {
    using C = LawCitationCandidate;
    EXPECT_FALSE(resolve_law_citation("民法典第585条", {}));

    // Both records reduce to 民法典 article 585, but their regulation ids R1 and R2 differ, so
    // neither may be picked.
    const std::vector<C> two_ids = {{"民法典", "585", std::nullopt, "R1", false},
                                    {"中华人民共和国民法典", "第五百八十五条", std::nullopt, "R2", false}};
    EXPECT_FALSE(resolve_law_citation("民法典第585条", two_ids));

    // A blank id counts as no id and so does not clash with a missing one. The 合同法 record is
    // passed over, and one non-current match is enough to mark the whole result non-current.
    const std::vector<C> no_ids = {{"民法典", "585", std::nullopt, std::nullopt, false},
                                   {"中华人民共和国民法典", "第五百八十五条", std::nullopt, " ", true},
                                   {"合同法", "585", std::nullopt, std::nullopt, false}};
    const auto both = resolve_law_citation("《民法典》第585条", no_ids);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->matched, (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(both->non_current);
    EXPECT_EQ(both->version, std::nullopt);

    // A versioned citation skips a record of another version; a record that
    // contradicts itself voids the resolution.
    EXPECT_FALSE(resolve_law_citation("《公司法（2023年修订）》第1条", {{"公司法", "1", "2018年修正", std::nullopt, false}}));
    const auto kept = resolve_law_citation("《公司法（2023年修订）》第1条",
                                           {{"公司法", "1", "2018年修正", std::nullopt, false},
                                            {"公司法", "1", "2023年修订", std::nullopt, false}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->matched, (std::vector<std::size_t>{1}));
    EXPECT_EQ(kept->version, "2023修订");
    // The candidate's own name says 2023 while its version field says 2018, and this clash gives
    // no result instead of a skipped record.
    EXPECT_FALSE(resolve_law_citation("《公司法（2023年修订）》第1条",
                                      {{"公司法（2023年修订）", "1", "2018年修正", std::nullopt, false}}));

    // A short interpretation citation must not pick one of two interpretations.
    const std::vector<C> interpretations = {
        {"民事诉讼法解释", "90", std::nullopt, std::nullopt, false},
        {"最高人民法院关于适用《中华人民共和国民事诉讼法》的解释", "90", std::nullopt, std::nullopt, false},
        {"最高人民法院关于适用《中华人民共和国民事诉讼法》审判监督程序若干问题的解释", "90", std::nullopt,
         std::nullopt, false}};
    // The first two names share the key 民事诉讼法解释 and resolve together. The third is a separate
    // interpretation on trial supervision, and its presence alone makes the short citation
    // ambiguous.
    EXPECT_FALSE(resolve_law_citation("民诉法解释第90条", interpretations));
    EXPECT_TRUE(resolve_law_citation("民诉法解释第90条", {interpretations[0], interpretations[1]}));
}

}  // namespace
}  // namespace qm::citation_law_identity

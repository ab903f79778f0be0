/*
 * Checks the citation re-check end to end over the sample library, then the ways a source can fail
 * to open, then the excerpt on its own. The lookups read the result map by the name as cited and
 * inspect which alternative each answer holds. The cool-down case puts a counting listener on the
 * port of a stopped service, to show that no connection is attempted.
 */
#include "law/law_source/citation_recheck.h"

#include "law/law_source/law_source_test_support.h"
#include "law/law_source/outcomes.h"

namespace qm::law_source {
namespace {

using testing::CountingListener;

class CitationRecheckTest : public testing::LawSourceTest {};

TEST_F(CitationRecheckTest, LabelsOverTheSampleLibrary) {
    const LawSourceChoice choice = LocalChoice{sample_copy()};
    const LawAliasTable aliases =
        parse_law_alias_table("民诉法 => 中华人民共和国民事诉讼法\n旧合同法 => 中华人民共和国合同法\n");
    // Eight citations leave six keys: article 0 is skipped and the second 民诉法 122 falls on the key
    // of the first. The rest cover an article in force, one no longer in force, a missing article,
    // a missing law, a renamed law and a name to confirm.
    auto answer = recheck_cited_articles({{"民法典", 585},
                                          {"合同法", 114},
                                          {"民法典", 9999},
                                          {"某某不存在的管理法", 1},
                                          {"民法典", 0},
                                          {"民诉法", 122},
                                          {"民诉法", 122},
                                          {"旧合同法", 107}},
                                         choice, aliases);
    ASSERT_TRUE(std::holds_alternative<RecheckLookedUp>(answer));
    const auto& checks = std::get<RecheckLookedUp>(answer).checks;
    EXPECT_EQ(checks.size(), 6u);  // article 0 is not asked; the repeat keeps one entry

    const auto& current = std::get<CheckCurrent>(checks.at({"民法典", 585}));
    EXPECT_EQ(current.law_name, "中华人民共和国民法典");
    EXPECT_EQ(current.data_cutoff, "2024-07-01");
    EXPECT_TRUE(current.excerpt.starts_with("节选：当事人可以约定")) << current.excerpt;
    // 民法典 resolves without a recorded written name although the official name is longer; 民诉法 below
    // goes through the alias table and does keep the cited one.
    EXPECT_EQ(current.cited_name, std::nullopt);

    const auto& old = checks.at({"合同法", 114});
    ASSERT_TRUE(std::holds_alternative<CheckNotCurrent>(old)) << old.index();
    EXPECT_EQ(std::get<CheckNotCurrent>(old).law_name, "中华人民共和国合同法");

    EXPECT_TRUE(std::holds_alternative<CheckArticleMissing>(checks.at({"民法典", 9999})));
    EXPECT_TRUE(std::holds_alternative<CheckLawMissing>(checks.at({"某某不存在的管理法", 1})));
    const auto& confirm = std::get<CheckNameToConfirm>(checks.at({"旧合同法", 107}));
    // The number is the position of not_current in the reason enum, counted from zero.
    EXPECT_EQ(confirm.reason, 2);  // not_current
    EXPECT_EQ(confirm.candidates, std::vector<std::string>{"中华人民共和国合同法"});
    const auto& renamed = std::get<CheckCurrent>(checks.at({"民诉法", 122}));
    EXPECT_EQ(renamed.law_name, "中华人民共和国民事诉讼法");
    EXPECT_EQ(renamed.cited_name, "民诉法");
}

TEST_F(CitationRecheckTest, NotLookedUpLabelsAndNoRequestInTheCoolDown) {
    const LawAliasTable none;
    struct Case {
        LawSourceChoice choice;
        std::string label;
    };
    // Not configured and switched off share one label, while a missing file and a bad address each
    // have their own.
    for (const auto& c : std::vector<Case>{{NotConfiguredChoice{}, "未回查：未配置法条来源"},
                                           {OffChoice{}, "未回查：未配置法条来源"},
                                           {LocalChoice{(base_ / "missing.db").string()}, "未回查：本机法条库打不开"},
                                           {BadAddressChoice{"地址无效"}, "未回查：来源连不上"}}) {
        auto answer = recheck_cited_articles({{"民法典", 585}}, c.choice, none);
        ASSERT_TRUE(std::holds_alternative<RecheckNotLookedUp>(answer)) << c.label;
        EXPECT_EQ(std::get<RecheckNotLookedUp>(answer).label, c.label);
    }

    start_service(sample_copy("served.db"), testing::kServiceToken);
    // The port is read while the service still runs, then handed to the listener, which can bind
    // it only after the stop.
    const std::uint16_t port = service->port();
    stop_service();
    CountingListener listener(port);
    ASSERT_TRUE(listener.bound());
    auto address = parse_nas_address("http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(address.has_value());
    // Three recorded failures start the cool-down without any real connection, so the count
    // checked below belongs to the re-check alone.
    for (int i = 0; i < 3; ++i) record_nas_unreachable(address->base_url);
    auto cooling = recheck_cited_articles({{"民法典", 585}}, NasChoice{*address}, none);
    EXPECT_EQ(std::get<RecheckNotLookedUp>(cooling).label, "未回查：来源连不上");
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(CitationRecheckTest, AnEmptyListStillOpensAndCloses) {
    // An empty list gives a looked-up result with no entries, which differs from the label
    // returned when the source can't be opened.
    auto answer = recheck_cited_articles({}, LocalChoice{sample_copy()}, {});
    ASSERT_TRUE(std::holds_alternative<RecheckLookedUp>(answer));
    EXPECT_TRUE(std::get<RecheckLookedUp>(answer).checks.empty());
}

TEST(BasisExcerpt, WhiteSpaceAndTheSixtyCharacterCut) {
    std::string chars60;
    for (int i = 0; i < 60; ++i) chars60 += "法";
    EXPECT_EQ(basis_excerpt("  甲词\n\t乙词  "), "节选：甲词 乙词");
    EXPECT_EQ(basis_excerpt(""), "节选：");
    // Exactly 60 characters stay whole; the 61st in the next check brings the cut and the
    // ellipsis.
    EXPECT_EQ(basis_excerpt(chars60), "节选：" + chars60);
    EXPECT_EQ(basis_excerpt(chars60 + "条"), "节选：" + chars60 + "……");
    // The ideographic space U+3000 collapses like an ASCII one, so the split works on Unicode
    // white space and not on single bytes.
    EXPECT_EQ(basis_excerpt("a\u3000b"), "节选：a b");
    EXPECT_EQ(article_label(82), "第八十二条");
}

}  // namespace
}  // namespace qm::law_source

/*
 * Pins down which written citations are recognised and which are passed over. Most checks turn
 * each mention into its label and compare whole lists, so order, duplicates and suffixes are
 * tested together. The limit, the numeral splitter and the removal of revision remarks have checks
 * of their own.
 */
#include "tools/kb_curate/kb_mentions.h"

#include <gtest/gtest.h>

namespace qm::kb_curate {
namespace {

// The default limit lies well above what the cases produce, so it does not affect them.
std::vector<std::string> labels(std::string_view text, std::size_t limit = 60) {
    std::vector<std::string> out;
    for (const auto& m : find_law_mentions(text, limit)) out.push_back(law_mention_label(m));
    return out;
}

TEST(LawMentions, WrittenForms) {
    using V = std::vector<std::string>;
    // Each pair holds a text and the labels expected from it. An empty list means the form must be
    // ignored, as with a range or with words between title and article.
    const std::vector<std::pair<std::string, V>> cases = {
        {"《民法典》第五百七十七条、第五百八十四条", {"《民法典》第五百七十七条", "《民法典》第五百八十四条"}},
        {"《民法典》第一百四十三条、一百四十四条", {"《民法典》第一百四十三条"}},
        {"《公司法》第二十一、二十二条", {"《公司法》第二十一条", "《公司法》第二十二条"}},
        {"《刑法》第一百三十三条之一第一款", {"《刑法》第一百三十三条之一"}},
        {"《民法典》第577条", {"《民法典》第577条"}},
        {"《民法典》\u3000第十条", {"《民法典》第十条"}},
        {"《民法典》\n第十条", {}},
        {"《民法典》第十条，\n第十一条", {"《民法典》第十条", "《民法典》第十一条"}},
        {"《民法典》第三、第五条", {}},
        {"《民法典》规定的第十条", {}},
        {"《民法典》第十条。又见《民法典》第十条与《民法典》第十条之一", {"《民法典》第十条", "《民法典》第十条之一"}},
        {"《民法典》第十至十五条", {}},
        {"《 民法典 》第十条第二款第三项和第十一条", {"《民法典》第十条", "《民法典》第十一条"}},
        {"《民法典》第三、四条之一", {"《民法典》第三条之一", "《民法典》第四条之一"}},
        {"《  》第十条", {}},
        {"《民法\n典》第十条", {}},
        {"《民法典》", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(labels(text), want) << text;

    // The two lengths sit on either side of the 80-character bound on titles.
    const std::string long_title(81, 'a'), ok_title(80, 'a');
    EXPECT_TRUE(labels("《" + long_title + "》第一条").empty());
    EXPECT_EQ(labels("《" + ok_title + "》第一条").size(), 1u);
}

TEST(LawMentions, LimitStopsTheScan) {
    std::string text;
    // The 70 articles are distinct, so the limit and not the removal of repeats brings the count
    // to 60.
    for (int i = 1; i <= 70; ++i) text += "《民法典》第" + std::to_string(i) + "条；";
    const auto found = find_law_mentions(text, 60);
    ASSERT_EQ(found.size(), 60u);
    EXPECT_EQ(found.back().article_number, "第60条");
    EXPECT_FALSE(found.front().effective_date.has_value());
}

TEST(LawMentions, NumeralSplitAndRevisionRemarks) {
    auto s = split_article_numeral("五百条之一");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, "五百");
    EXPECT_EQ(s->second, "条之一");
    EXPECT_FALSE(split_article_numeral("条"));

    EXPECT_EQ(strip_revision_remarks("中华人民共和国公司法（2023修订）"), "中华人民共和国公司法");
    EXPECT_EQ(strip_revision_remarks("中华人民共和国公司法(2018年修正)"), "中华人民共和国公司法");
    // The closing （一） is part of the name and must survive, and so must the inner title.
    EXPECT_EQ(strip_revision_remarks("最高人民法院关于适用《公司法》若干问题的规定（一）"),
              "最高人民法院关于适用《公司法》若干问题的规定（一）");
    // An unclosed bracket is left alone even though it holds a year and a revision word.
    EXPECT_EQ(strip_revision_remarks("某法（2020修正"), "某法（2020修正");
}

}  // namespace
}  // namespace qm::kb_curate

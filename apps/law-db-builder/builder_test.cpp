/*
 * Checks parse_statute_text alone, on in-memory strings: one text that parses, and several that
 * must fail with an exact message.
 */
#include "law_db_builder.h"

#include <gtest/gtest.h>

namespace qm::law_builder {
namespace {

// The header gives no status, so the default is checked too. The item line （一） must join the first
// article, while the section heading after it must not, and applies only to the second article.
TEST(LawDbBuilder, AStatuteTextBecomesItsHeadingsAndArticles) {
    auto v = parse_statute_text(
        "法规名称：中华人民共和国刑法\n类型：法律\n施行日期：2024-03-01\n\n第二编 分则\n第二章 危害公共安全罪\n"
        "第一百三十三条之一 在道路上驾驶机动车，有下列情形之一的，处拘役，并处罚金：\n（一）追逐竞驶，情节恶劣的；\n"
        "第一节 小节\n第一百三十四条 在生产、作业中违反有关安全管理的规定……\n");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->status, "现行有效");
    ASSERT_EQ(v->articles.size(), 2u);
    EXPECT_EQ(v->articles[0].number, "第一百三十三条");
    EXPECT_EQ(v->articles[0].number_num, 133);
    EXPECT_EQ(v->articles[0].suffix, "之一");
    EXPECT_EQ(v->articles[0].chapter, "第二编 分则 第二章 危害公共安全罪");
    EXPECT_EQ(v->articles[0].content, "在道路上驾驶机动车，有下列情形之一的，处拘役，并处罚金：\n（一）追逐竞驶，情节恶劣的；");
    EXPECT_EQ(v->articles[1].section, "第一节 小节");
}

TEST(LawDbBuilder, TextsItCannotReadAreRefusedWithTheirPlace) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {"类型：法律\n\n第一条 正文", "文件头缺少「法规名称」"},
             {"法规名称：某法\n施行日期：2019-02-30\n\n第一条 正文", "日期「2019-02-30」不是 YYYY-MM-DD"},
             {"法规名称：某法\n状态：失效\n\n第一条 正文", "状态「失效」应为 现行有效、已修订、已废止 或 尚未施行"},
             {"法规名称：某法\n颁布机关：全国人大\n\n第一条 正文", "第 2 行的文件头「颁布机关」不认识"},
             {"法规名称：某法\n\n序言没有条号", "第 3 行不在任何条文之下"},
         }) {
        auto v = parse_statute_text(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), c.error);
    }
}

}  // namespace
}  // namespace qm::law_builder

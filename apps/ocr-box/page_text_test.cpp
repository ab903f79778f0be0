#include "page_text.h"

#include <gtest/gtest.h>

namespace qm::ocr_box {
namespace {

TEST(ChinesePunctuation, MarksWithinChineseTextBecomeFullWidth) {
    struct Case {
        const char* read;
        const char* answered;
    };
    const std::vector<Case> cases = {
        {"甲方(出借人):陈晓东,身份证号码:110105198203154512", "甲方（出借人）：陈晓东，身份证号码：110105198203154512"},
        {"借款金额为人民币500,000.00元 (大写: 伍拾万元整) ,借款期限",
         "借款金额为人民币500,000.00元（大写：伍拾万元整），借款期限"},
        {"请问具体是什么情况?", "请问具体是什么情况？"},
        {"收到,谢谢! 需要带身份证吗?", "收到，谢谢！需要带身份证吗？"},
        {"逾期金额每日万分之五;逾期超过30日的", "逾期金额每日万分之五；逾期超过30日的"},
        {"自双方签字之日起生效.", "自双方签字之日起生效。"},
        {"生效.本合同一式两份", "生效。本合同一式两份"},
        // A bracket Tesseract read as an angle bracket, closed by a round one.
        {"二倍工资差额〈最长11个月) 。", "二倍工资差额（最长11个月）。"},
        {"二倍工资差额《最长11个月)", "二倍工资差额（最长11个月）"},
        // Titles keep their marks.
        {"依照《中华人民共和国民法典》第五百七十七条", "依照《中华人民共和国民法典》第五百七十七条"},
        {"《合同法(试行)》", "《合同法（试行）》"},
        // A case number: the year in brackets before Chinese text.
        {"(2022)京0105民初1234号", "（2022）京0105民初1234号"},
        // A bracket closed on the next line of the same paragraph.
        {"(大写:伍拾\n万元整)", "（大写：伍拾\n万元整）"},
        // Marks between Latin letters and digits stay.
        {"14:30 下午", "14:30 下午"},
        {"年利率为8.5%,按月付息", "年利率为8.5%，按月付息"},
        {"第3.2条", "第3.2条"},
        {"每平方米2.80元", "每平方米2.80元"},
        {"Co., Ltd. (a) see (1)", "Co., Ltd. (a) see (1)"},
        {"Email: office@example.cn", "Email: office@example.cn"},
        {"36,000", "36,000"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.read), c.answered) << c.read;
}

TEST(ChinesePunctuation, LinesAndParagraphsKeepTheirBreaks) {
    EXPECT_EQ(clean_page_text("问:你与被告是什么关系?\n答:我们是大学同学.\n\n(一)"),
              "问：你与被告是什么关系？\n答：我们是大学同学。\n\n（一）");
    // A bracket left open at a paragraph's end is judged on its own.
    EXPECT_EQ(clean_page_text("附件(一\n\n) see"), "附件（一\n\n) see");
    EXPECT_EQ(clean_page_text(""), "");
}

TEST(CurrencySign, TheYuanSignReadAsYIsRestoredBeforeAnAmount) {
    struct Case {
        std::string read, answered;
    };
    const std::vector<Case> cases = {
        {"人民币贰拾万元整（Y200000.00）", "人民币贰拾万元整（¥200000.00）"},
        {"金额：Y 1,500.00元", "金额：¥1,500.00元"},
        {"Y300\n", "¥300\n"},
        {"型号 Y2K 设备", "型号 Y2K 设备"},
        {"Model Y300 car", "Model Y300 car"},
        {"YES 100", "YES 100"},
        {"编号Y12AB", "编号Y12AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.read), c.answered) << c.read;
}

TEST(DoubtfulLines, LinesBelowTheThresholdAreMarkedWhereTheyStand) {
    std::string page = "借条\n今借到张三人民币于拾万元整（Y200000.00）\n\n借款人：李四\n借款人：李四\n";
    const int marked = mark_doubtful_lines(page,
                                           {{"借条\n", 95},
                                            {"今借到张三人民币于拾万元整（Y200000.00）\n", 61},
                                            {"借款人：李四\n", 92},
                                            {"借款人：李四\n", 40},
                                            {"   \n", 0},
                                            {"不在页面里的行", 10}},
                                           80);
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(page, "借条\n【待核对】今借到张三人民币于拾万元整（Y200000.00）\n\n借款人：李四\n【待核对】借款人：李四\n");
    std::string clean = "一切清楚\n";
    EXPECT_EQ(mark_doubtful_lines(clean, {{"一切清楚\n", 80}}, 80), 0);
    EXPECT_EQ(clean, "一切清楚\n");
}

}  // namespace
}  // namespace qm::ocr_box

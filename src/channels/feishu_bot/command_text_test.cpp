/*
 * Checks the command words, the to-do sentences and the date readers of command_text with fixed
 * dates for today, so the results do not depend on the clock. Pairs of cases that differ in a
 * single character or day show on which side of a rule each one falls.
 */
#include "channels/feishu_bot/command_text.h"

#include <gtest/gtest.h>

namespace qm::feishu_bot {
namespace {

using std::chrono::year_month_day;
// The three dates stand after, before and on 29 September, the day used in the sentences below, to
// cover each way the missing year is filled in.
constexpr year_month_day kDec17{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(17)};
constexpr year_month_day kSep1{std::chrono::year(2026), std::chrono::month(9), std::chrono::day(1)};
constexpr year_month_day kSep29{std::chrono::year(2026), std::chrono::month(9), std::chrono::day(29)};

TEST(CommandText, RecognisesTheFixedCommandWords) {
    struct Case {
        const char* text;
        bool help;
        bool command;
    };
    // The near misses matter most: a space before the mark, a capital letter, a missing space
    // after the prefix, or a reference without its underscore is enough to make the text no
    // command.
    const Case cases[] = {
        {"帮助", true, true},          {"帮助。", true, true},        {"帮助！！", true, true},
        {"帮助 ！", false, false},     {"Help", false, false},        {"?", true, true},
        {"？", true, true},            {" /help ", true, true},       {"列出案件 。", false, true},
        {"/案件", false, true},        {"待办", false, true},         {"工作区 全部", false, true},
        {"列出工作区", false, true},   {"搜索案件 张三", false, true}, {"搜索案件张三", false, false},
        {"完成待办 rbr_", false, true}, {"完成待办 rbr", false, false}, {"完成待办 编号1", false, false},
        {"新增待办 张三案 | 开庭", false, true}, {"新增待办 张三案 开庭", false, false},
        {"今天天气怎么样", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_help_request(c.text), c.help) << c.text;
        EXPECT_EQ(is_bot_command(c.text, kDec17), c.command) << c.text;
    }
    EXPECT_EQ(normalize_command_text("列出案件 。"), "列出案件 ");
    EXPECT_EQ(normalize_command_text("帮助 ！"), "帮助 ");
    // Normalising twice is what lets the list command through despite the space left by the first
    // pass.
    EXPECT_TRUE(is_list_cases_request(normalize_command_text("列出案件 。")));
}

TEST(CommandText, ToDoSentencesGiveCaseTitleAndDate) {
    using P = ParsedTodoPhrase;
    // On 17 December this year's 29 September is past, so the date moves to 2027.
    EXPECT_EQ(parse_todo_phrase("给张三案新增待办，9月29日开庭", kDec17), (P{"张三", "9月29日开庭", "2027-09-29"}));
    EXPECT_EQ(parse_todo_phrase("给张三案新增待办，9月29日开庭", kSep1)->due_date, "2026-09-29");
    EXPECT_EQ(parse_todo_phrase("给张三案新增待办，9月29日开庭", kSep29)->due_date, "2026-09-29");
    // The title starts after "提醒我", and "明天" before it is not a month-and-day date, so none is
    // set.
    EXPECT_EQ(parse_todo_phrase("请帮我在张三案件添加一条待办：明天提醒我交材料", kDec17),
              (P{"张三", "交材料", std::nullopt}));
    // These fail for different reasons, among them an empty title, no case before the verb, a
    // question word, and "一下" in the title.
    for (const char* none : {"给张三案新增两个待办", "新增待办的规则是什么", "张三案有没有新增待办？",
                             "给张三案新增待办，怎么设置提醒", "新增待办 张三案 开庭", "给张三案新增待办，了",
                             "给张三案新增待办，处理一下"})
        EXPECT_FALSE(parse_todo_phrase(none, kDec17)) << none;
    std::string hundred_one;
    for (int i = 0; i < 101; ++i) hundred_one += "张";
    EXPECT_FALSE(parse_todo_phrase("给" + hundred_one + "案新增待办，开庭", kDec17));
    // substr(3) drops the three bytes of one "张", which leaves exactly the 100 characters allowed.
    EXPECT_TRUE(parse_todo_phrase("给" + hundred_one.substr(3) + "案新增待办，开庭", kDec17));
    std::string title(500, 'a');
    EXPECT_TRUE(parse_todo_phrase("给张三案新增待办，" + title, kDec17));
    EXPECT_FALSE(parse_todo_phrase("给张三案新增待办，" + title + "a", kDec17));
    EXPECT_TRUE(is_todo_write_request("给张三案新增待办，9月29日开庭", kDec17));
}

TEST(CommandText, MonthAndDayDates) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"2025年9月1日", "2025-09-01"}, {"9月1日", "2027-09-01"},  {"2月29日", std::nullopt},
        {"9月 5日", std::nullopt},      {"13月1日", std::nullopt}, {"9月", std::nullopt},
        {"9月5号", std::nullopt},       {"月5日", std::nullopt},   {"12月+17日", "2026-12-17"},
        {"2028年2月29日", "2028-02-29"}, {"年9月1日", "2027-09-01"}, {"2025年，9月1日", "2025-09-01"},
    };
    // Read on 17 December 2026: "12月+17日" is today and stays in 2026, while "9月1日" becomes 2027.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_month_day_date(text, kDec17), want) << text;
}

}  // namespace
}  // namespace qm::feishu_bot

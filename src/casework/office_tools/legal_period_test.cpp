/*
 * Exercises legal_period_deadline from JSON request to finished text, so parsing, date arithmetic
 * and wording are checked together. The first test reads single report lines for a table of dates,
 * the second pins a full report and the coverage lines, and the third matches refusals word for
 * word. The expected texts are literal, so a change of wording or of the holiday table can call
 * for a change here.
 */
#include "casework/office_tools/legal_period.h"

#include <gtest/gtest.h>

namespace qm::office_tools {
namespace {

// Matches only at the start of a line, so the same words inside a later sentence do not count. The
// last line has no newline: find returns npos, min turns that into the report's size, and the next
// step moves past the end and stops the loop.
std::string line_of(const std::string& report, std::string_view prefix) {
    for (std::size_t at = 0; at < report.size();) {
        const std::size_t end = std::min(report.find('\n', at), report.size());
        const std::string line = report.substr(at, end - at);
        if (line.starts_with(prefix)) return line;
        at = end + 1;
    }
    return "<none>";
}

TEST(LegalPeriod, DeadlinesMoveOffHolidaysAndWeekendsButNotOffMakeUpWorkingDays) {
    struct Case {
        core::Json args;
        std::string deadline, before, reason;
    };
    // The rows reach all four wordings of the reason line. The one from 2025-01-28 starts on a
    // holiday without effect, since only the end date is classified; a null exclude_start_day acts
    // as if absent.
    const std::vector<Case> cases = {
        {{{"start_date", "2025-09-30"}, {"unit", "day"}, {"length", 1}},
         "届满日：2025-10-09（周四）",
         "顺延前日期：2025-10-01（周三）",
         "顺延原因：顺延前日期落在法定节假日（国庆节、中秋节），顺延到之后第一个工作日（民法典第 203 条）"},
        {{{"start_date", "2025-10-10"}, {"unit", "day"}, {"length", 1}},
         "届满日：2025-10-11（周六）（调休上班日）",
         "顺延前日期：2025-10-11（周六）",
         "顺延原因：不顺延：该日虽是周六，但为国务院办公厅通知规定的调休上班日，按工作日计（民法典第 203 条）"},
        {{{"start_date", "2024-01-31"}, {"unit", " Month "}, {"length", 1}},
         "届满日：2024-02-29（周四）",
         "顺延前日期：2024-02-29（周四）",
         "顺延原因：无（顺延前日期即届满日）"},
        {{{"start_date", "2026-03-02"}, {"unit", "day"}, {"length", 10}, {"exclude_start_day", false}},
         "届满日：2026-03-11（周三）",
         "顺延前日期：2026-03-11（周三）",
         "顺延原因：无（顺延前日期即届满日）"},
        {{{"start_date", "2026-03-07"}, {"unit", "day"}, {"length", 1}, {"weekend_as_holiday", false}},
         "届满日：2026-03-08（周日）",
         "顺延前日期：2026-03-08（周日）",
         "顺延原因：无（顺延前日期即届满日）"},
        {{{"start_date", "2022-12-30"}, {"unit", "day"}, {"length", 1}, {"exclude_start_day", nullptr}},
         "届满日：2023-01-02（周一）",
         "顺延前日期：2022-12-31（周六）",
         "顺延原因：顺延前日期是周六（按双休日视为休假日），顺延到之后第一个工作日（民法典第 203 条）"},
        {{{"start_date", "2025-01-28"}, {"unit", "year"}, {"length", 1}},
         "届满日：2026-01-28（周三）",
         "顺延前日期：2026-01-28（周三）",
         "顺延原因：无（顺延前日期即届满日）"},
        // The Spring Festival of 2026 runs from 02-15 to 02-23; the day after is a Tuesday.
        {{{"start_date", "2026-01-15"}, {"unit", "month"}, {"length", 1}},
         "届满日：2026-02-24（周二）",
         "顺延前日期：2026-02-15（周日）",
         "顺延原因：顺延前日期落在法定节假日（春节），顺延到之后第一个工作日（民法典第 203 条）"},
    };
    for (const auto& c : cases) {
        const auto done = legal_period_deadline(c.args);
        // An error outcome has none of the lines read below, so the test stops here and prints the
        // request with its message.
        ASSERT_FALSE(done.is_error) << c.args.dump() << done.text;
        EXPECT_EQ(line_of(done.text, "届满日："), c.deadline) << c.args.dump();
        EXPECT_EQ(line_of(done.text, "顺延前日期："), c.before) << c.args.dump();
        EXPECT_EQ(line_of(done.text, "顺延原因："), c.reason) << c.args.dump();
        // Also pins the blank line before the closing sentence and that no newline follows it.
        EXPECT_TRUE(done.text.ends_with("\n\n本工具只做日期推算；由法院指定的期限以法院文书为准。")) << done.text;
    }
}

TEST(LegalPeriod, TheReportNamesItsRulesAndTheYearsItCovers) {
    const auto month = legal_period_deadline({{"start_date", "2024-01-31"}, {"unit", "month"}, {"length", 1}});
    // Compared whole, so the order of the sections and the blank lines between them count too.
    EXPECT_EQ(month.text,
              "【法定期间计算】\n起算事件发生日：2024-01-31（周三）\n期间长度：1 个月\n届满日：2024-02-29（周四）\n"
              "顺延前日期：2024-02-29（周四）\n顺延原因：无（顺延前日期即届满日）\n\n【采用的口径】\n"
              "- 起算：开始当日不计入，自下一日起算（民法典第 201 条）\n"
              "- 计数：到期月的对应日为期间最后一日，没有对应日的取该月末日（民法典第 202 条）\n"
              "- 双休日：届满日是周六 / 周日按休假日顺延（weekend_as_holiday=true，默认口径）；国务院通知规定的调休上班日按工作日、不顺延\n\n"
              "【节假日数据覆盖】\n- 2024 年：该年节假日安排未内置，未按法定节假日顺延，需人工核对；仅按双休日顺延。\n\n"
              "本工具只做日期推算；由法院指定的期限以法院文书为准。");
    // 2025-12-31 plus 1 month is 2026-01-31, less one day for the counted start is 2026-01-30, a
    // Friday. Nothing is moved, and the report covers 2026 but not the start year.
    const auto across = legal_period_deadline({{"start_date", "2025-12-31"},
                                               {"unit", "month"},
                                               {"length", 1},
                                               {"exclude_start_day", false},
                                               {"weekend_as_holiday", false}});
    EXPECT_EQ(line_of(across.text, "- 计数："),
              "- 计数：到期月的对应日为期间最后一日，没有对应日的取该月末日（民法典第 202 条）；开始当日计入时，在对应日基础上再减一日");
    EXPECT_EQ(line_of(across.text, "- 起算："), "- 起算：开始当日计入（exclude_start_day=false；与民法典第 201 条的默认口径不同，请确认适用）");
    EXPECT_EQ(line_of(across.text, "- 双休日："),
              "- 双休日：未把周六 / 周日当休假日（weekend_as_holiday=false），只按法定节假日顺延；调休上班日按工作日");
    EXPECT_EQ(line_of(across.text, "- 2026 年"), "- 2026 年：已内置，依据国务院办公厅通知 国办发明电〔2025〕7号（2025-11-04 发布）");
    // With weekends off, Saturday 2022-12-31 stands, and the coverage line must say that neither
    // rule was applied.
    const auto uncovered = legal_period_deadline({{"start_date", "2022-12-30"}, {"unit", "day"}, {"length", 1}, {"weekend_as_holiday", false}});
    EXPECT_EQ(line_of(uncovered.text, "- 2022 年"), "- 2022 年：该年节假日安排未内置，未按法定节假日顺延，需人工核对；也未按双休日顺延。");
    // With weekends on, the same start moves from 2022-12-31 to 2023-01-02, so both years need a
    // coverage line.
    const auto two_years = legal_period_deadline({{"start_date", "2022-12-30"}, {"unit", "day"}, {"length", 1}});
    EXPECT_NE(two_years.text.find("- 2022 年：该年节假日安排未内置"), std::string::npos);
    EXPECT_NE(two_years.text.find("\n- 2023 年：该年节假日安排未内置"), std::string::npos);
}

TEST(LegalPeriod, BadArgumentsAreRefusedWithTheirOwnSentence) {
    struct Case {
        core::Json args;
        std::string text;
    };
    // Valid on its own, so a refusal of an altered copy comes from the one member that was changed
    // or removed.
    const core::Json ok = {{"start_date", "2025-03-03"}, {"unit", "day"}, {"length", 5}};
    const auto with = [&](const char* key, core::Json value) {
        core::Json a = ok;
        a[key] = std::move(value);
        return a;
    };
    const auto without = [&](const char* key) {
        core::Json a = ok;
        a.erase(key);
        return a;
    };
    // The first row is not an object and gets the start_date sentence. 15.0 is refused although
    // whole, because its JSON type is a float.
    const std::vector<Case> cases = {
        {"x", "start_date 必填，格式 YYYY-MM-DD"},
        {without("start_date"), "start_date 必填，格式 YYYY-MM-DD"},
        {with("start_date", " "), "start_date 必填，格式 YYYY-MM-DD"},
        {with("start_date", "2025-2-3"), "start_date「2025-2-3」格式应为 YYYY-MM-DD"},
        {with("start_date", "2025-02-30"), "start_date「2025-02-30」不是有效日期"},
        {with("start_date", "1948-12-31"), "start_date 的年份应在 1949–2100 之间"},
        {without("unit"), "unit 必填：day / month / year"},
        {with("unit", 3), "unit 必填：day / month / year"},
        {with("unit", "weeks"), "unit 只能是 day / month / year，收到「weeks」"},
        {with("unit", ""), "unit 只能是 day / month / year，收到「」"},
        {without("length"), "length 必填，且必须是正整数"},
        {with("length", 15.0), "length 必须是正整数"},
        {with("length", "15"), "length 必须是正整数"},
        {with("length", 0), "length 必须是正整数"},
        {with("length", -3), "length 必须是正整数"},
        {with("length", 36501), "length 过大：按日计最多 36500"},
        {with("exclude_start_day", "no"), "exclude_start_day 必须是 true 或 false"},
        {with("weekend_as_holiday", 1), "weekend_as_holiday 必须是 true 或 false"},
    };
    for (const auto& c : cases) {
        const auto done = legal_period_deadline(c.args);
        EXPECT_TRUE(done.is_error) << c.args.dump();
        EXPECT_EQ(done.text, "legal_period_deadline 失败：" + c.text) << c.args.dump();
    }
    // The cap depends on the unit: 1201 is too much in months but would pass as days.
    core::Json months = ok;
    months["unit"] = "month";
    months["length"] = 1201;
    EXPECT_EQ(legal_period_deadline(months).text, "legal_period_deadline 失败：length 过大：按个月计最多 1200");
    // The cap itself is allowed; 36500 days passes where 36501 above does not.
    EXPECT_FALSE(legal_period_deadline(with("length", 36500)).is_error);
}

}  // namespace
}  // namespace qm::office_tools

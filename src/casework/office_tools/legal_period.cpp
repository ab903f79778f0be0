/*
 * Turns a JSON request for a legal time limit into a Chinese text report giving the last day,
 * whether it was moved and by which rules. legal_period_deadline runs three steps: parse, compute,
 * render; a failure in either of the first two becomes an error outcome with its own sentence.
 * Computing and rendering both ask classify_calendar_day, so the reason printed matches the reason
 * the date moved. The only shared state is a constant table of holiday years; a year not in it
 * falls back on the weekend rule alone, which the report says.
 */
#include "casework/office_tools/legal_period.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "foundation/core/utf8.h"
#include "models/host_tools/tool_arm.h"

namespace qm::office_tools {

namespace ch = std::chrono;

namespace {

constexpr int kFirstYear = 1949, kLastYear = 2100;
// Bounds the walk in compute_legal_period_deadline, so a long run of non-working days ends in an
// error. It also keeps the walk within two calendar years, which the coverage section of the
// report relies on.
constexpr int kMaxExtensionDays = 61;

constexpr ch::month_day md(unsigned m, unsigned d) { return ch::month{m} / ch::day{d}; }

// Built on first use and never changed, so the pointers given out by lookup_statutory_holiday stay
// valid. A period includes its first and last day and carries no year of its own, so one running
// over New Year would have to be split between two entries.
const std::array<StatutoryHolidayYear, 2>& holiday_table() {
    static const std::array<StatutoryHolidayYear, 2> table = {{
        {2025,
         "国办发明电〔2024〕12号",
         "2024-11-12",
         {{"元旦", md(1, 1), md(1, 1)},
          {"春节", md(1, 28), md(2, 4)},
          {"清明节", md(4, 4), md(4, 6)},
          {"劳动节", md(5, 1), md(5, 5)},
          {"端午节", md(5, 31), md(6, 2)},
          {"国庆节、中秋节", md(10, 1), md(10, 8)}},
         {md(1, 26), md(2, 8), md(4, 27), md(9, 28), md(10, 11)}},
        {2026,
         "国办发明电〔2025〕7号",
         "2025-11-04",
         {{"元旦", md(1, 1), md(1, 3)},
          {"春节", md(2, 15), md(2, 23)},
          {"清明节", md(4, 4), md(4, 6)},
          {"劳动节", md(5, 1), md(5, 5)},
          {"端午节", md(6, 19), md(6, 21)},
          {"中秋节", md(9, 25), md(9, 27)},
          {"国庆节", md(10, 1), md(10, 7)}},
         {md(1, 4), md(2, 14), md(2, 28), md(5, 9), md(9, 20), md(10, 10)}},
    }};
    return table;
}

std::string_view unit_name(PeriodUnit u) {
    switch (u) {
        case PeriodUnit::day: return "日";
        case PeriodUnit::month: return "个月";
        case PeriodUnit::year: return "年";
    }
    return "日";
}

bool is_weekend(ch::year_month_day date) {
    const ch::weekday wd{ch::sys_days(date)};
    return wd == ch::Saturday || wd == ch::Sunday;
}

bool is_adjusted_working_day(ch::year_month_day date) {
    const auto* year = lookup_statutory_holiday(static_cast<int>(date.year()));
    if (!year) return false;
    const ch::month_day day = date.month() / date.day();
    return std::ranges::find(year->adjusted_working_days, day) != year->adjusted_working_days.end();
}

std::string_view weekday_name(ch::year_month_day date) {
    static constexpr std::array<std::string_view, 7> names = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
    // iso_encoding runs from 1 for Monday to 7 for Sunday, hence the minus one.
    return names[ch::weekday{ch::sys_days(date)}.iso_encoding() - 1];
}

// The shape "YYYY-MM-DD": ten ASCII characters, digits but for the dashes.
bool has_date_shape(std::string_view s) {
    if (s.size() != 10) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
}

std::expected<bool, std::string> read_flag(const core::Json& args, std::string_view key) {
    const auto it = args.find(std::string(key));
    // Absent and null both mean the default, which is true for the two flags read here; numbers
    // and strings are refused, not converted.
    if (it == args.end() || it->is_null()) return true;
    if (!it->is_boolean()) return std::unexpected(fmt::format("{} 必须是 true 或 false", key));
    return it->get<bool>();
}

// Keeps the day of the month, or takes the month's last day when the target month is shorter:
// 2024-01-31 plus 1 month gives min(31, 29), so 2024-02-29. Adding to a year_month carries over
// the year end.
ch::year_month_day add_months(ch::year_month_day date, int months) {
    const ch::year_month ym = ch::year_month{date.year(), date.month()} + ch::months{months};
    const ch::day last = (ym / ch::last).day();
    return ym / std::min(date.day(), last);
}

}  // namespace

const StatutoryHolidayYear* lookup_statutory_holiday(int year) {
    for (const auto& entry : holiday_table())
        if (entry.year == year) return &entry;
    return nullptr;
}

// The order of the checks decides. A listed holiday comes first; then a make-up working day is
// accepted before the weekend test can catch it, which keeps Saturday 2025-10-11 a working day. A
// non-working result with an empty name means a weekend, and the report tells its two reasons
// apart by that.
CalendarDay classify_calendar_day(ch::year_month_day date, bool weekend_as_holiday) {
    if (const auto* year = lookup_statutory_holiday(static_cast<int>(date.year()))) {
        const ch::month_day day = date.month() / date.day();
        for (const auto& h : year->holidays)
            if (!(day < h.first) && !(h.last < day)) return {false, std::string(h.name)};
        if (is_adjusted_working_day(date)) return {true, {}};
    }
    if (weekend_as_holiday && is_weekend(date)) return {false, {}};
    return {true, {}};
}

std::string format_date_with_weekday(ch::year_month_day date) {
    return fmt::format("{:04}-{:02}-{:02}（{}）", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), weekday_name(date));
}

std::expected<LegalPeriodArguments, std::string> parse_legal_period_arguments(const core::Json& args) {
    // A non-object gives end() and is refused as a missing start_date, so the lookups further down
    // can rely on an object.
    const auto start = args.is_object() ? args.find("start_date") : args.end();
    if (start == args.end() || !start->is_string() || core::is_blank(start->get_ref<const std::string&>()))
        return std::unexpected(std::string("start_date 必填，格式 YYYY-MM-DD"));
    const std::string text(core::trim_unicode_whitespace(start->get_ref<const std::string&>()));
    // The shape makes the fixed offsets 0, 5 and 8 valid and keeps stoi from throwing on text
    // without digits.
    if (!has_date_shape(text)) return std::unexpected(fmt::format("start_date「{}」格式应为 YYYY-MM-DD", text));
    LegalPeriodArguments out;
    out.start = ch::year{std::stoi(text.substr(0, 4))} / ch::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))} /
                ch::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))};
    // The right shape is not yet a real date: 2025-02-30 passes has_date_shape and is caught here.
    if (!out.start.ok()) return std::unexpected(fmt::format("start_date「{}」不是有效日期", text));
    const int year = static_cast<int>(out.start.year());
    if (year < kFirstYear || year > kLastYear)
        return std::unexpected(fmt::format("start_date 的年份应在 {}–{} 之间", kFirstYear, kLastYear));

    const auto unit = args.find("unit");
    if (unit == args.end() || !unit->is_string()) return std::unexpected(std::string("unit 必填：day / month / year"));
    const std::string u = core::ascii_lower(core::trim_unicode_whitespace(unit->get_ref<const std::string&>()));
    if (u == "day") out.unit = PeriodUnit::day;
    else if (u == "month") out.unit = PeriodUnit::month;
    else if (u == "year") out.unit = PeriodUnit::year;
    else return std::unexpected(fmt::format("unit 只能是 day / month / year，收到「{}」", u));

    const auto length = args.find("length");
    if (length == args.end()) return std::unexpected(std::string("length 必填，且必须是正整数"));
    // The unsigned form is tested first, so a value too large for int64 still counts as positive
    // and then meets the upper limit below. A float such as 15.0 is neither form and is refused.
    const bool positive = (length->is_number_unsigned() && length->get<std::uint64_t>() > 0) ||
                          (length->is_number_integer() && length->get<std::int64_t>() > 0);
    if (!positive) return std::unexpected(std::string("length 必须是正整数"));
    // Each cap is about a hundred years in its unit. With a start year of at most 2100, the result
    // stays well inside the range of chrono::year.
    const int max = out.unit == PeriodUnit::day ? 36500 : out.unit == PeriodUnit::month ? 1200 : 100;
    if (length->get<std::uint64_t>() > static_cast<std::uint64_t>(max))
        return std::unexpected(fmt::format("length 过大：按{}计最多 {}", unit_name(out.unit), max));
    out.length = static_cast<int>(length->get<std::uint64_t>());

    auto exclude = read_flag(args, "exclude_start_day");
    if (!exclude) return std::unexpected(exclude.error());
    auto weekend = read_flag(args, "weekend_as_holiday");
    if (!weekend) return std::unexpected(weekend.error());
    out.exclude_start_day = *exclude;
    out.weekend_as_holiday = *weekend;
    return out;
}

// Expects a valid start and a positive length, as the parser leaves them. The result keeps the
// date before extension beside the final one; the two are equal when nothing was moved.
std::expected<LegalPeriodResult, std::string> compute_legal_period_deadline(const LegalPeriodArguments& args) {
    ch::year_month_day pre = args.unit == PeriodUnit::day
                                 ? ch::year_month_day{ch::sys_days(args.start) + ch::days{args.length}}
                                 : add_months(args.start, args.unit == PeriodUnit::month ? args.length : 12 * args.length);
    // Counting the start day ends the period one day sooner: 2026-03-02 plus 10 days is 03-12,
    // less one is 03-11. For months and years the day comes off after add_months.
    if (!args.exclude_start_day) pre = ch::sys_days(pre) - ch::days{1};
    if (!pre.ok()) return std::unexpected(std::string("计算结果超出可表示的日期范围"));
    // Starting at 0 lets a date that is already a working day stand. 2026-02-15 lies in a holiday
    // running to 02-23, so the walk stops at i = 9, on 02-24.
    for (int i = 0; i <= kMaxExtensionDays; ++i) {
        const ch::year_month_day day{ch::sys_days(pre) + ch::days{i}};
        if (!day.ok()) return std::unexpected(std::string("计算结果超出可表示的日期范围"));
        if (classify_calendar_day(day, args.weekend_as_holiday).working) return LegalPeriodResult{pre, day};
    }
    return std::unexpected(std::string("顺延超过 60 日仍未找到工作日，请人工核对"));
}

std::string render_legal_period_report(const LegalPeriodArguments& args, const LegalPeriodResult& result) {
    std::vector<std::string> lines;
    lines.push_back("【法定期间计算】");
    lines.push_back("起算事件发生日：" + format_date_with_weekday(args.start));
    lines.push_back(fmt::format("期间长度：{} {}", args.length, unit_name(args.unit)));
    const bool deadline_adjusted = is_weekend(result.deadline) && is_adjusted_working_day(result.deadline);
    lines.push_back("届满日：" + format_date_with_weekday(result.deadline) + (deadline_adjusted ? "（调休上班日）" : ""));
    lines.push_back("顺延前日期：" + format_date_with_weekday(result.before_extension));
    // The reason is worked out again from the earlier date, so args must be the same ones that
    // produced result, or the reason will not fit the dates.
    const CalendarDay before = classify_calendar_day(result.before_extension, args.weekend_as_holiday);
    if (!before.working && !before.holiday.empty())
        lines.push_back(fmt::format("顺延原因：顺延前日期落在法定节假日（{}），顺延到之后第一个工作日（民法典第 203 条）", before.holiday));
    else if (!before.working)
        lines.push_back(fmt::format("顺延原因：顺延前日期是{}（按双休日视为休假日），顺延到之后第一个工作日（民法典第 203 条）",
                                    weekday_name(result.before_extension)));
    else if (is_weekend(result.before_extension) && is_adjusted_working_day(result.before_extension))
        lines.push_back(fmt::format("顺延原因：不顺延：该日虽是{}，但为国务院办公厅通知规定的调休上班日，按工作日计（民法典第 203 条）",
                                    weekday_name(result.before_extension)));
    else
        lines.push_back("顺延原因：无（顺延前日期即届满日）");
    lines.push_back("");
    lines.push_back("【采用的口径】");
    lines.push_back(args.exclude_start_day
                        ? "- 起算：开始当日不计入，自下一日起算（民法典第 201 条）"
                        : "- 起算：开始当日计入（exclude_start_day=false；与民法典第 201 条的默认口径不同，请确认适用）");
    if (args.unit == PeriodUnit::day)
        lines.push_back("- 计数：按自然日数满，不是工作日");
    else
        lines.push_back(std::string("- 计数：到期月的对应日为期间最后一日，没有对应日的取该月末日（民法典第 202 条）") +
                        (args.exclude_start_day ? "" : "；开始当日计入时，在对应日基础上再减一日"));
    lines.push_back(args.weekend_as_holiday
                        ? "- 双休日：届满日是周六 / 周日按休假日顺延（weekend_as_holiday=true，默认口径）；国务院通知规定的调休上班日按工作日、不顺延"
                        : "- 双休日：未把周六 / 周日当休假日（weekend_as_holiday=false），只按法定节假日顺延；调休上班日按工作日");
    lines.push_back("");
    lines.push_back("【节假日数据覆盖】");
    // These two dates name each year the walk can have touched. sort has to come before unique,
    // which drops only neighbouring duplicates.
    std::vector<int> years = {static_cast<int>(result.before_extension.year()), static_cast<int>(result.deadline.year())};
    std::ranges::sort(years);
    years.erase(std::unique(years.begin(), years.end()), years.end());
    for (int year : years) {
        if (const auto* entry = lookup_statutory_holiday(year))
            lines.push_back(fmt::format("- {} 年：已内置，依据国务院办公厅通知 {}（{} 发布）", year, entry->notice, entry->published));
        else
            lines.push_back(fmt::format("- {} 年：该年节假日安排未内置，未按法定节假日顺延，需人工核对；{}", year,
                                        args.weekend_as_holiday ? "仅按双休日顺延。" : "也未按双休日顺延。"));
    }
    lines.push_back("");
    lines.push_back("本工具只做日期推算；由法院指定的期限以法院文书为准。");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

independent_pi::IndependentToolOutcome legal_period_deadline(const core::Json& args) {
    const auto fail = [](std::string_view text) {
        return independent_pi::IndependentToolOutcome{independent_pi::tool_failure_text("legal_period_deadline", text), true};
    };
    auto parsed = parse_legal_period_arguments(args);
    if (!parsed) return fail(parsed.error());
    auto result = compute_legal_period_deadline(*parsed);
    if (!result) return fail(result.error());
    return {render_legal_period_report(*parsed, *result), false};
}

}  // namespace qm::office_tools

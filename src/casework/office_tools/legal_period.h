// When a statutory period ends: counted from a starting day by days,
// months or years, and moved to the next working day when it ends on a
// public holiday or (by default) a weekend, by the holiday arrangements of
// the years the program carries. A report for the agent; nothing is
// written.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"

namespace qm::office_tools {

enum class PeriodUnit { day, month, year };

struct LegalPeriodArguments {
    std::chrono::year_month_day start;
    PeriodUnit unit = PeriodUnit::day;
    int length = 0;
    bool exclude_start_day = true;
    bool weekend_as_holiday = true;
};

struct HolidayPeriod {
    std::string_view name;
    std::chrono::month_day first, last;
};
struct StatutoryHolidayYear {
    int year;
    std::string_view notice, published;
    std::vector<HolidayPeriod> holidays;
    std::vector<std::chrono::month_day> adjusted_working_days;
};
// The arrangements of a covered year, or none.
const StatutoryHolidayYear* lookup_statutory_holiday(int year);

struct CalendarDay {
    bool working = true;
    std::string holiday;  // the period's name; empty for a weekend day
};
CalendarDay classify_calendar_day(std::chrono::year_month_day date, bool weekend_as_holiday);

// "2025-10-09（周四）".
std::string format_date_with_weekday(std::chrono::year_month_day date);

std::expected<LegalPeriodArguments, std::string> parse_legal_period_arguments(const core::Json& args);

struct LegalPeriodResult {
    std::chrono::year_month_day before_extension, deadline;
};
std::expected<LegalPeriodResult, std::string> compute_legal_period_deadline(const LegalPeriodArguments& args);
std::string render_legal_period_report(const LegalPeriodArguments& args, const LegalPeriodResult& result);

independent_pi::IndependentToolOutcome legal_period_deadline(const core::Json& args);

}  // namespace qm::office_tools

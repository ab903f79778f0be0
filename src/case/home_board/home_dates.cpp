/*
 * Converts between date keys (YYYY-MM-DD), day counts, instants and local clock times for the home
 * board. Day arithmetic goes through date_key_days, which also serves as the validity check, and
 * zone conversion goes through today_in_zone or core::to_zone. Bad input comes back as an empty
 * optional, or as InvalidTime for a typed reminder time, so callers choose what to do with the
 * row.
 */
#include "case/home_board/home_dates.h"

#include <date/date.h>

#include "foundation/core/utf8.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::home_board {

namespace {

// Zero padding keeps the text order of four-digit years the same as the calendar order, which
// sorting by key depends on.
std::string key_of(int y, unsigned m, unsigned d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
    return buf;
}

}  // namespace

// The shape is strict, so 2025-3-5 is refused by its length and the digits can be read without
// further checks. The calendar test then refuses days such as 2025-02-30. The result counts from
// 1970-01-01, so 1970-01-02 gives 1.
std::optional<int64_t> date_key_days(std::string_view key) {
    if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + (key[i] - '0');
        return v;
    };
    const date::year_month_day ymd{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(5, 2))},
                                   date::day{static_cast<unsigned>(num(8, 2))}};
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days{ymd}.time_since_epoch().count();
}

std::string date_key_of_days(int64_t days) {
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    return key_of(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The result is first minus second, positive when first is later: 2025-03-10 and 2025-03-01 give
// 9.
std::optional<int64_t> days_between(std::string_view first, std::string_view second) {
    const auto a = date_key_days(first);
    const auto b = date_key_days(second);
    if (!a || !b) return std::nullopt;
    return *a - *b;
}

std::optional<std::string> today_in_zone(core::SystemTime now, std::string_view zone) {
    const auto local = core::to_zone(now, zone);
    if (!local) return std::nullopt;
    return local->date_text();
}

std::string today_in_application_zone(core::SystemTime now) {
    // The application zone ships with every tzdata; fall back to UTC+8 should it not.
    if (auto t = today_in_zone(now, kApplicationTimeZone)) return *t;
    return core::to_utc_civil(now + std::chrono::hours(8)).date_text();
}

std::optional<std::string> instant_local_date(std::string_view instant, std::string_view zone) {
    const auto t = core::parse_rfc3339(instant);
    if (!t) return std::nullopt;
    return today_in_zone(*t, zone);
}

std::optional<std::string> parse_local_datetime_text(std::string_view text, std::optional<std::string_view> zone) {
    // A date key or a naive local date-time: its own date, no zone applied.
    if (const auto d = timeline_promotion::parse_date_lenient(text)) return d->text();
    const auto parsed = core::parse_rfc3339_detailed(text);
    if (!parsed) return std::nullopt;
    // With a zone the instant is moved into it, and an unknown zone gives nothing. Without one the
    // offset is added back to UTC: 2025-03-20T23:30:00-05:00 is 04:30 on the 21st in UTC, and
    // taking off five hours returns the 20th as written.
    if (zone) return today_in_zone(parsed->utc, *zone);
    // No zone: the date as written, before its offset.
    return core::to_utc_civil(parsed->utc + std::chrono::seconds(parsed->offset_seconds)).date_text();
}

std::optional<std::string> local_clock_time(std::string_view instant, std::string_view zone) {
    const auto t = core::parse_rfc3339(instant);
    if (!t) return std::nullopt;
    const auto local = core::to_zone(*t, zone);
    if (!local) return std::nullopt;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u:%02u", local->hour, local->minute);
    return std::string(buf);
}

// There are three outcomes: no text or blank text means no time, a good time comes back trimmed,
// and anything else is an error. Thus " 09:30 " gives 09:30, while 9:30 fails on its length and
// 24:00 on its hour.
std::expected<std::optional<std::string>, InvalidTime> normalize_manual_reminder_time(
    std::optional<std::string_view> text) {
    if (!text) return std::optional<std::string>{};
    const std::string_view t = core::trim_unicode_whitespace(*text);
    if (t.empty()) return std::optional<std::string>{};
    if (t.size() != 5 || t[2] != ':') return std::unexpected(InvalidTime{});
    for (size_t i : {0u, 1u, 3u, 4u})
        if (t[i] < '0' || t[i] > '9') return std::unexpected(InvalidTime{});
    const int h = (t[0] - '0') * 10 + (t[1] - '0');
    const int m = (t[3] - '0') * 10 + (t[4] - '0');
    if (h > 23 || m > 59) return std::unexpected(InvalidTime{});
    return std::optional<std::string>(std::string(t));
}

}  // namespace qm::home_board

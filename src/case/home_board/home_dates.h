// Calendar days of the home page: date keys ("%Y-%m-%d"), clock times
// ("%H:%M"), stored date and date-time texts read as local dates, today in a
// zone and whole-day differences. Zone names are IANA names, matched exactly
// (link names such as "PRC" included). Pure; nothing here touches the database.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"

namespace qm::home_board {

// The zone of "today" wherever a record names none of its own.
inline constexpr std::string_view kApplicationTimeZone = "Asia/Shanghai";

// A date key, a naive "%Y-%m-%d %H:%M[:%S]" (its own date) or an RFC 3339
// instant (its date in `zone`, or as written when no zone is given). No
// trimming; none for anything else or a zone that names none.
std::optional<std::string> parse_local_datetime_text(std::string_view text,
                                                     std::optional<std::string_view> zone = std::nullopt);

// "%H:%M" of an RFC 3339 instant in `zone`.
std::optional<std::string> local_clock_time(std::string_view instant, std::string_view zone);

// A manual entry's time of day: none when absent or blank, else exactly
// "%H:%M" (five bytes once trimmed).
struct InvalidTime {};
std::expected<std::optional<std::string>, InvalidTime> normalize_manual_reminder_time(
    std::optional<std::string_view> text);

// The local date key of `now` in `zone`; none for a zone that names none.
std::optional<std::string> today_in_zone(core::SystemTime now, std::string_view zone);
std::string today_in_application_zone(core::SystemTime now);

// Days since 1970-01-01 of a strict "%Y-%m-%d" key.
std::optional<int64_t> date_key_days(std::string_view key);
// The date key of a day number.
std::string date_key_of_days(int64_t days);
// first − second in whole days; none when either is not a date key.
std::optional<int64_t> days_between(std::string_view first, std::string_view second);

// The instant's date key in `zone` (RFC 3339 text); none when unreadable.
std::optional<std::string> instant_local_date(std::string_view instant, std::string_view zone);

}  // namespace qm::home_board

// Clocks and time texts: RFC 3339 in UTC for stored times, local wall-clock
// texts for logs and caches, and zone conversion by IANA name.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::core {

using SystemTime = std::chrono::system_clock::time_point;  // nanosecond ticks
using SteadyTime = std::chrono::steady_clock::time_point;

// Where behaviour depends on the time, the code takes a Clock so that tests
// can set and advance it instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
    virtual SteadyTime steady_now() const = 0;
};

// The real clocks. Never destroyed; safe from any thread.
const Clock& system_clock_instance();

// A clock that moves only when told to. `advance` moves both the wall and
// the steady time; `set_now` moves only the wall time (as a clock change
// would). Safe from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime{std::chrono::seconds{1'700'000'000}});
    SystemTime now() const override;
    SteadyTime steady_now() const override;
    void set_now(SystemTime t);
    void advance(std::chrono::nanoseconds d);

private:
    mutable std::mutex mu_;
    SystemTime wall_;
    SteadyTime steady_;
};

// How many fraction digits an RFC 3339 text carries. `Auto` writes none,
// 3, 6 or 9: the fewest that render the instant exactly.
enum class Rfc3339Digits { Auto, Seconds, Millis, Micros, Nanos };

// UTC text "2025-03-01T08:30:00.042+00:00", or with `use_z` "...042Z".
// Digits beyond the chosen precision are cut off, not rounded.
std::string format_rfc3339(SystemTime t, Rfc3339Digits digits = Rfc3339Digits::Auto,
                           bool use_z = false);
// The same instant written in a fixed offset (seconds east of UTC); an
// offset of zero is written "+00:00".
std::string format_rfc3339_offset(SystemTime t, int offset_seconds,
                                  Rfc3339Digits digits = Rfc3339Digits::Auto);
// The same instant in the computer's local time zone (TZ respected).
std::string format_rfc3339_local(SystemTime t, Rfc3339Digits digits = Rfc3339Digits::Auto);

// The current UTC time, "+00:00" offset, automatic fraction digits.
std::string now_rfc3339(const Clock& clock = system_clock_instance());
// The current local time with the computer's offset, in the same form
// (never "Z": "2026-01-02T11:04:05+08:00").
std::string now_local_rfc3339(const Clock& clock = system_clock_instance());
// The current UTC time with exactly three fraction digits and "Z"
// (2026-01-02T03:04:05.678Z).
std::string now_rfc3339_millis_z(const Clock& clock = system_clock_instance());

struct Rfc3339Time {
    SystemTime utc;
    int offset_seconds = 0;  // the offset written in the text
};

// Reads an RFC 3339 date-time: "YYYY-MM-DD", "T" / "t" / " ", "hh:mm:ss",
// an optional fraction of any length, then "Z" / "z" or "+hh:mm" / "-hh:mm".
// A leap second (:60) counts as the first second of the next minute.
// Failures carry a short English message ("premature end of input",
// "input contains invalid characters", "input is out of range", "trailing
// input").
std::expected<Rfc3339Time, TextError> parse_rfc3339_detailed(std::string_view text);
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Local wall-clock texts (TZ respected).
// "%Y-%m-%d %H:%M:%S%.3f", 23 characters: 2025-03-01 14:05:09.042.
std::string format_log_timestamp(SystemTime t);
// "%Y-%m-%d %H:%M:%S": 2025-03-01 14:05:09.
std::string format_local_seconds(SystemTime t);
// "%Y-%m-%d" of the local date.
std::string format_local_date(SystemTime t);

// A civil date and time in some zone, with that zone's offset at the instant.
struct CivilDateTime {
    int year = 1970;
    unsigned month = 1;   // 1..12
    unsigned day = 1;     // 1..31
    unsigned hour = 0;    // 0..23
    unsigned minute = 0;  // 0..59
    unsigned second = 0;  // 0..59
    uint32_t nanosecond = 0;
    int offset_seconds = 0;  // east of UTC

    std::string date_text() const;      // "%Y-%m-%d"
    std::string seconds_text() const;   // "%Y-%m-%d %H:%M:%S"
    std::string rfc3339(Rfc3339Digits digits = Rfc3339Digits::Auto) const;
};

CivilDateTime to_utc_civil(SystemTime t);
CivilDateTime to_local(SystemTime t);
// The instant in an IANA zone ("Asia/Shanghai"); nothing for an unknown name.
std::optional<CivilDateTime> to_zone(SystemTime t, std::string_view zone_name);
bool is_known_time_zone(std::string_view zone_name);

// The instant of a local (TZ) wall-clock time; for a time that occurs twice
// the earlier, nothing for a time that a clock change skips or a bad field.
std::optional<SystemTime> from_local(int year, unsigned month, unsigned day, unsigned hour = 0,
                                     unsigned minute = 0, unsigned second = 0);
// The instant of a wall-clock time in an IANA zone ("Asia/Shanghai");
// nothing for an unknown zone, a bad field, or a time that the zone's clock
// changes skip or repeat (only a time that happens exactly once maps).
std::optional<SystemTime> from_zone_local(std::string_view zone_name, int year, unsigned month, unsigned day,
                                          unsigned hour = 0, unsigned minute = 0, unsigned second = 0);
// Local midnight of the day of `t`; nothing when that midnight does not exist.
std::optional<SystemTime> start_of_local_day(SystemTime t);

// Unix time, floored (a time before 1970 gives a negative count).
int64_t unix_seconds(SystemTime t);
int64_t unix_millis(SystemTime t);
SystemTime from_unix_millis(int64_t ms);
SystemTime from_unix_seconds(int64_t s);

}  // namespace qm::core

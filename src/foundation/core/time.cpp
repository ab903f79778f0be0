/*
 * Converts instants to civil fields and texts, and reads them back. Formatting splits an instant
 * into floored seconds and nanoseconds, then finds the fields by calendar arithmetic for UTC,
 * fixed offsets and named zones, or through the C library for local time. The RFC 3339 forms all
 * end in one writer, so their digits and offsets follow the same rules. Parsing runs a cursor over
 * the text, checks the ranges and subtracts the offset. The way back from a wall-clock time
 * differs by source: the local version picks the earlier of two matches, the named-zone version
 * refuses both.
 */
#include "foundation/core/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <fmt/format.h>

namespace qm::core {
namespace {

using namespace std::chrono;

class SystemClock final : public Clock {
public:
    SystemTime now() const override { return system_clock::now(); }
    SteadyTime steady_now() const override { return steady_clock::now(); }
};

struct SplitTime {
    int64_t seconds;   // floored
    uint32_t nanos;    // 0..999'999'999
};

// Splits so that the nanoseconds always count forward from the second. One nanosecond before 1970
// becomes seconds -1 and nanos 999'999'999.
SplitTime split(SystemTime t) {
    // A duration_cast would round toward zero and leave a negative remainder before 1970, which
    // would wrap in the unsigned field.
    const auto s = floor<seconds>(t);
    return {s.time_since_epoch().count(),
            static_cast<uint32_t>(duration_cast<nanoseconds>(t - s).count())};
}

// Expects seconds that the caller has already shifted by the offset; `offset` itself is only
// recorded in the result.
CivilDateTime civil_from_seconds(int64_t local_seconds, uint32_t nanos, int offset) {
    const date::sys_seconds ls{seconds{local_seconds}};
    // Flooring keeps the time of day non-negative: second -1 falls on day -1 with 86'399 seconds
    // left, which is 1969-12-31 23:59:59.
    const auto day = floor<date::days>(ls);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<seconds> hms{ls - day};
    CivilDateTime c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.hour = static_cast<unsigned>(hms.hours().count());
    c.minute = static_cast<unsigned>(hms.minutes().count());
    c.second = static_cast<unsigned>(hms.seconds().count());
    c.nanosecond = nanos;
    c.offset_seconds = offset;
    return c;
}

// Auto picks the shortest group of three digits that loses nothing: 42'000'000 gives ".042",
// 123'456'000 gives ".123456", and 100'000'000 gives ".100" rather than ".1".
void append_fraction(std::string& out, uint32_t nanos, Rfc3339Digits digits) {
    if (digits == Rfc3339Digits::Auto) {
        // Zero has to be tested first, since it also divides by a million and would otherwise
        // print ".000".
        if (nanos == 0) digits = Rfc3339Digits::Seconds;
        else if (nanos % 1'000'000 == 0) digits = Rfc3339Digits::Millis;
        else if (nanos % 1'000 == 0) digits = Rfc3339Digits::Micros;
        else digits = Rfc3339Digits::Nanos;
    }
    switch (digits) {
        case Rfc3339Digits::Seconds:
        case Rfc3339Digits::Auto: break;
        // Integer division cuts the rest off, so 999'999'999 prints as ".999" and never carries
        // into the seconds.
        case Rfc3339Digits::Millis: fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000); break;
        case Rfc3339Digits::Micros: fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000); break;
        case Rfc3339Digits::Nanos: fmt::format_to(std::back_inserter(out), ".{:09}", nanos); break;
    }
}

// `use_z` matters only at offset zero; any other offset is written in numbers whatever the flag
// says.
std::string rfc3339_of(const CivilDateTime& c, Rfc3339Digits digits, bool use_z) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                  c.hour, c.minute, c.second);
    append_fraction(out, c.nanosecond, digits);
    if (use_z && c.offset_seconds == 0) {
        out += 'Z';
    } else {
        // The sign is taken off before dividing, so hours and minutes are both non-negative:
        // -12'600 gives a = 12'600, then 3 hours and 210 % 60 = 30 minutes, written "-03:30".
        const int off = c.offset_seconds;
        const int a = off < 0 ? -off : off;
        // RFC 3339 offsets have minutes only; historic zones with seconds
        // offsets lose them, as other writers do.
        fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600,
                       (a / 60) % 60);
    }
    return out;
}

struct tm local_tm(int64_t secs) {
    // tzset so that a change of TZ during the process is seen; localtime_r
    // alone reads it only once.
    ::tzset();
    const time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    ::localtime_r(&tt, &tm);
    return tm;
}

// A small cursor with the parser's failure kinds.
struct Cursor {
    std::string_view s;
    size_t i = 0;
    const char* err = nullptr;

    // Keeps the first failure and returns false, so that calls can be chained with && and the
    // message read afterwards.
    bool fail(const char* e) {
        if (!err) err = e;
        return false;
    }
    // Reads exactly `n` digits, with no sign or blanks. Callers ask for 2 or 4, which cannot
    // overflow an int. On failure `i` stays at the offending position.
    bool digits(size_t n, int& out) {
        out = 0;
        for (size_t k = 0; k < n; ++k) {
            if (i >= s.size()) return fail("premature end of input");
            const char c = s[i];
            if (c < '0' || c > '9') return fail("input contains invalid characters");
            out = out * 10 + (c - '0');
            ++i;
        }
        return true;
    }
    bool lit(char want) {
        if (i >= s.size()) return fail("premature end of input");
        if (s[i] != want) return fail("input contains invalid characters");
        ++i;
        return true;
    }
};

constexpr const char* kOutOfRange = "input is out of range";

}  // namespace

const Clock& system_clock_instance() {
    // As the object is leaked, code that runs during static destruction can still use it. The
    // language makes the first initialisation safe between threads.
    static const SystemClock* clock = new SystemClock;  // never destroyed
    return *clock;
}

// Steady readings start from the same fixed point whatever `start` is, so only differences between
// them mean anything.
ManualClock::ManualClock(SystemTime start) : wall_(start), steady_(SteadyTime{seconds{1'000'000}}) {}

SystemTime ManualClock::now() const {
    std::lock_guard lock(mu_);
    return wall_;
}

SteadyTime ManualClock::steady_now() const {
    std::lock_guard lock(mu_);
    return steady_;
}

void ManualClock::set_now(SystemTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
}

// Both times move under one lock, but `now()` and `steady_now()` lock separately, so another
// thread's advance may fall between the two calls. A negative `d` would move the steady time back
// too.
void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += d;
    steady_ += d;
}

std::string format_rfc3339(SystemTime t, Rfc3339Digits digits, bool use_z) {
    return rfc3339_of(to_utc_civil(t), digits, use_z);
}

std::string format_rfc3339_offset(SystemTime t, int offset_seconds, Rfc3339Digits digits) {
    const auto sp = split(t);
    // The shift comes before the split into fields, so the date rolls over with the hour. Offsets
    // are whole seconds and leave the nanoseconds alone.
    return rfc3339_of(civil_from_seconds(sp.seconds + offset_seconds, sp.nanos, offset_seconds),
                      digits, false);
}

std::string format_rfc3339_local(SystemTime t, Rfc3339Digits digits) {
    return rfc3339_of(to_local(t), digits, false);
}

std::string now_rfc3339(const Clock& clock) { return format_rfc3339(clock.now()); }

std::string now_local_rfc3339(const Clock& clock) { return format_rfc3339_local(clock.now()); }

std::string now_rfc3339_millis_z(const Clock& clock) {
    return format_rfc3339(clock.now(), Rfc3339Digits::Millis, true);
}

// Date and time fields are range-checked only after the whole text has been read, so "2025-13-01"
// on its own reports a premature end, not a bad month.
std::expected<Rfc3339Time, TextError> parse_rfc3339_detailed(std::string_view text) {
    Cursor c{text};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!(c.digits(4, y) && c.lit('-') && c.digits(2, mo) && c.lit('-') && c.digits(2, d))) {
        return std::unexpected(TextError{c.err});
    }
    if (c.i >= text.size()) return std::unexpected(TextError{"premature end of input"});
    if (const char sep = text[c.i]; sep == 'T' || sep == 't' || sep == ' ') {
        ++c.i;
    } else {
        return std::unexpected(TextError{"input contains invalid characters"});
    }
    if (!(c.digits(2, h) && c.lit(':') && c.digits(2, mi) && c.lit(':') && c.digits(2, s))) {
        return std::unexpected(TextError{c.err});
    }
    uint32_t nanos = 0;
    if (c.i < text.size() && text[c.i] == '.') {
        ++c.i;
        size_t n = 0;
        // Weight of the next fraction digit in nanoseconds. For ".042" the digits add 0, then 4 x
        // 10'000'000, then 2 x 1'000'000, giving 42'000'000.
        uint32_t scale = 100'000'000;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
            // Digits after the ninth are still consumed but add nothing, so long fractions are cut
            // and not rounded.
            if (n < 9) {
                nanos += static_cast<uint32_t>(text[c.i] - '0') * scale;
                scale /= 10;
            }
            ++n;
            ++c.i;
        }
        if (n == 0) {
            return std::unexpected(TextError{c.i >= text.size() ? "premature end of input"
                                                                : "input contains invalid characters"});
        }
    }
    // The offset is mandatory: without it the text would not name one instant.
    if (c.i >= text.size()) return std::unexpected(TextError{"premature end of input"});
    int offset = 0;
    const char z = text[c.i];
    if (z == 'Z' || z == 'z') {
        ++c.i;
    } else if (z == '+' || z == '-') {
        ++c.i;
        int oh = 0, om = 0;
        if (!(c.digits(2, oh) && c.lit(':') && c.digits(2, om))) {
            return std::unexpected(TextError{c.err});
        }
        if (oh > 23 || om > 59) return std::unexpected(TextError{kOutOfRange});
        // The sign covers hours and minutes together: "-03:30" gives -(10'800 + 1'800) = -12'600.
        offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
    } else {
        return std::unexpected(TextError{"input contains invalid characters"});
    }
    if (c.i != text.size()) return std::unexpected(TextError{"trailing input"});

    // Second 60 is accepted in any minute. The upper limit of the day depends on the month and is
    // left to `ok()` below, which refuses 2025-02-29.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) {
        return std::unexpected(TextError{kOutOfRange});
    }
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                   date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::unexpected(TextError{kOutOfRange});
    // A leap second counts as the first second of the next minute.
    const int64_t local_secs = date::sys_days{ymd}.time_since_epoch().count() * 86400LL +
                               h * 3600LL + mi * 60LL + s;
    // Zones east of UTC are ahead of it, so their positive offset is subtracted: 14:05:09+08:00
    // becomes 06:05:09.
    const int64_t utc_secs = local_secs - offset;
    // The clock's nanosecond ticks cover roughly the years 1678 to 2261.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    // Must come before the conversion to ticks, which would overflow for a year such as 9999. The
    // second held back in the limit leaves room for the fraction added below.
    if (utc_secs > kLimit || utc_secs < -kLimit) return std::unexpected(TextError{kOutOfRange});
    return Rfc3339Time{SystemTime{seconds{utc_secs} + nanoseconds{nanos}}, offset};
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    auto r = parse_rfc3339_detailed(text);
    if (!r) return std::nullopt;
    return r->utc;
}

std::string format_log_timestamp(SystemTime t) {
    const auto sp = split(t);
    const struct tm tm = local_tm(sp.seconds);
    // struct tm counts years from 1900 and months from 0, hence the two corrections.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sp.nanos / 1'000'000);
}

std::string format_local_seconds(SystemTime t) { return to_local(t).seconds_text(); }
std::string format_local_date(SystemTime t) { return to_local(t).date_text(); }

std::string CivilDateTime::date_text() const {
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string CivilDateTime::seconds_text() const {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute,
                       second);
}

std::string CivilDateTime::rfc3339(Rfc3339Digits digits) const {
    return rfc3339_of(*this, digits, false);
}

CivilDateTime to_utc_civil(SystemTime t) {
    const auto sp = split(t);
    return civil_from_seconds(sp.seconds, sp.nanos, 0);
}

CivilDateTime to_local(SystemTime t) {
    const auto sp = split(t);
    const struct tm tm = local_tm(sp.seconds);
    CivilDateTime c;
    c.year = tm.tm_year + 1900;
    c.month = static_cast<unsigned>(tm.tm_mon + 1);
    c.day = static_cast<unsigned>(tm.tm_mday);
    c.hour = static_cast<unsigned>(tm.tm_hour);
    c.minute = static_cast<unsigned>(tm.tm_min);
    c.second = static_cast<unsigned>(tm.tm_sec);
    c.nanosecond = sp.nanos;
    // The offset in force at this very instant, summer time included, in seconds east of UTC.
    c.offset_seconds = static_cast<int>(tm.tm_gmtoff);
    return c;
}

namespace {
// Turns the library's exception for an unknown name into null. The zone belongs to the library's
// database, so callers must not free it.
const date::time_zone* find_zone(std::string_view name) {
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;  // unknown name, or no zone database on the machine
    }
}
}  // namespace

std::optional<CivilDateTime> to_zone(SystemTime t, std::string_view zone_name) {
    const date::time_zone* zone = find_zone(zone_name);
    if (!zone) return std::nullopt;
    const auto sp = split(t);
    int offset = 0;
    try {
        // A zone's offset changes over the year, so it is looked up for this instant: New York
        // gives -5 hours in January and -4 in July.
        const auto info = zone->get_info(date::sys_seconds{seconds{sp.seconds}});
        offset = static_cast<int>(info.offset.count());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return civil_from_seconds(sp.seconds + offset, sp.nanos, offset);
}

bool is_known_time_zone(std::string_view zone_name) { return find_zone(zone_name) != nullptr; }

std::optional<SystemTime> from_zone_local(std::string_view zone_name, int year, unsigned month, unsigned day,
                                          unsigned hour, unsigned minute, unsigned second) {
    const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
    // Unlike the parser, this refuses second 60.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const date::time_zone* zone = find_zone(zone_name);
    if (!zone) return std::nullopt;
    const date::local_seconds local =
        date::local_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
    try {
        const date::local_info info = zone->get_info(local);
        // A skipped time matches no offset and a repeated one matches two; both end here, so the
        // offset used below is the only candidate.
        if (info.result != date::local_info::unique) return std::nullopt;
        // Taking the offset off the local count leaves the UTC count: midnight in Shanghai at
        // +08:00 is 16:00 UTC the day before.
        return SystemTime{(local - info.first.offset).time_since_epoch()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<SystemTime> from_local(int year, unsigned month, unsigned day, unsigned hour,
                                     unsigned minute, unsigned second) {
    const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    ::tzset();
    std::optional<time_t> best;
    // Try both readings of the daylight-saving flag and keep the ones that
    // come back as the same wall-clock time: none for a skipped time, two
    // for a repeated one.
    for (int isdst : {-1, 0, 1}) {
        // mktime rewrites the struct it is given, so each pass starts from fresh fields.
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = static_cast<int>(month) - 1;
        tm.tm_mday = static_cast<int>(day);
        tm.tm_hour = static_cast<int>(hour);
        tm.tm_min = static_cast<int>(minute);
        tm.tm_sec = static_cast<int>(second);
        // -1 lets the C library decide about summer time, while 0 and 1 force a reading; it takes
        // both to reach the two instants of a repeated hour.
        tm.tm_isdst = isdst;
        errno = 0;
        const time_t r = ::mktime(&tm);
        // -1 is also the valid result for one second before 1970, so errno, cleared above, has to
        // tell the two apart.
        if (r == static_cast<time_t>(-1) && errno == EOVERFLOW) continue;
        struct tm back {};
        if (!::localtime_r(&r, &back)) continue;
        // mktime moves a skipped time such as 02:30 to a neighbouring hour instead of failing.
        // Comparing each field after the way back exposes that.
        if (back.tm_year == year - 1900 && back.tm_mon == static_cast<int>(month) - 1 &&
            back.tm_mday == static_cast<int>(day) && back.tm_hour == static_cast<int>(hour) &&
            back.tm_min == static_cast<int>(minute) && back.tm_sec == static_cast<int>(second)) {
            // In New York, 2025-11-02 01:30 matches both 1762061400 and 1762065000, an hour apart;
            // the smaller is kept whichever pass finds it.
            if (!best || r < *best) best = r;
        }
    }
    if (!best) return std::nullopt;
    return SystemTime{seconds{static_cast<int64_t>(*best)}};
}

std::optional<SystemTime> start_of_local_day(SystemTime t) {
    const CivilDateTime c = to_local(t);
    // The hour, minute and second default to zero, and a midnight that occurs twice gives the
    // earlier one.
    return from_local(c.year, c.month, c.day);
}

int64_t unix_seconds(SystemTime t) { return floor<seconds>(t.time_since_epoch()).count(); }
int64_t unix_millis(SystemTime t) { return floor<milliseconds>(t.time_since_epoch()).count(); }
// Scaled up to nanosecond ticks, so `ms` has to stay within about 9.2 million million either side
// of zero to avoid overflow.
SystemTime from_unix_millis(int64_t ms) { return SystemTime{milliseconds{ms}}; }
SystemTime from_unix_seconds(int64_t s) { return SystemTime{seconds{s}}; }

}  // namespace qm::core

/*
 * Checks the time texts, the parser, the zone conversions and the clocks, mostly through tables
 * that pair an instant with its fixed expected text or count. Instants are built from Unix seconds
 * plus nanoseconds, so the expectations do not lean on the code under test. Cases that depend on
 * the local zone run in a fixture that changes TZ and puts it back afterwards. The named-zone
 * cases need a time zone database on the machine.
 */
#include "foundation/core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qm::core {
namespace {

using namespace std::chrono;

// The two parts are simply added, so `nanos` may be negative: at(0, -1) is a nanosecond before
// 1970, and at(-2, 500'000'000) is 1.5 seconds before it.
SystemTime at(int64_t unix_secs, int64_t nanos = 0) {
    return SystemTime{seconds{unix_secs} + nanoseconds{nanos}};
}

// Runs a test in a given local time zone and restores the previous one.
class LocalZone : public ::testing::Test {
protected:
    // Changes the environment of the whole process, so tests using it must not run beside other
    // threads that read TZ.
    void use_zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void SetUp() override {
        const char* old = std::getenv("TZ");
        had_tz_ = old != nullptr;
        // Copied into a string because a later setenv may invalidate the pointer that getenv
        // returned.
        if (old) old_tz_ = old;
    }
    void TearDown() override {
        if (had_tz_) ::setenv("TZ", old_tz_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Tells an unset TZ from an empty one, which TearDown must restore differently.
    bool had_tz_ = false;
    std::string old_tz_;
};

constexpr int64_t k2025_03_01T06_05_09 = 1740809109;  // UTC

TEST(Rfc3339, FormatChoosesFractionDigitsAndOffset) {
    struct Case {
        SystemTime t;
        Rfc3339Digits digits;
        bool use_z;
        const char* expected;
    };
    // The Auto rows step through 0, 3, 6 and 9 digits. The row with 100'000'000 ns shows that
    // zeros inside a group of three are kept, and the Nanos row that a fixed precision pads with
    // zeros.
    const Case cases[] = {
        {at(k2025_03_01T06_05_09), Rfc3339Digits::Auto, false, "2025-03-01T06:05:09+00:00"},
        {at(k2025_03_01T06_05_09, 42'000'000), Rfc3339Digits::Auto, false, "2025-03-01T06:05:09.042+00:00"},
        {at(k2025_03_01T06_05_09, 123'456'000), Rfc3339Digits::Auto, false, "2025-03-01T06:05:09.123456+00:00"},
        {at(k2025_03_01T06_05_09, 1), Rfc3339Digits::Auto, false, "2025-03-01T06:05:09.000000001+00:00"},
        {at(k2025_03_01T06_05_09, 100'000'000), Rfc3339Digits::Auto, false, "2025-03-01T06:05:09.100+00:00"},
        // A fixed precision cuts, it does not round up into the next second.
        {at(k2025_03_01T06_05_09, 999'999'999), Rfc3339Digits::Millis, true, "2025-03-01T06:05:09.999Z"},
        {at(k2025_03_01T06_05_09), Rfc3339Digits::Millis, true, "2025-03-01T06:05:09.000Z"},
        {at(k2025_03_01T06_05_09, 5'000), Rfc3339Digits::Seconds, true, "2025-03-01T06:05:09Z"},
        {at(k2025_03_01T06_05_09, 5'000), Rfc3339Digits::Nanos, false, "2025-03-01T06:05:09.000005000+00:00"},
        // Before 1970 the fraction still counts forward within the second.
        {at(0, -1), Rfc3339Digits::Auto, true, "1969-12-31T23:59:59.999999999Z"},
        {at(951782400), Rfc3339Digits::Auto, false, "2000-02-29T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.t, c.digits, c.use_z), c.expected);
    }
    EXPECT_EQ(format_rfc3339_offset(at(k2025_03_01T06_05_09), 8 * 3600), "2025-03-01T14:05:09+08:00");
    // The sign must apply to hours and minutes alike: 06:05:09 less 3:30 is 02:35:09.
    EXPECT_EQ(format_rfc3339_offset(at(k2025_03_01T06_05_09), -(3 * 3600 + 30 * 60)),
              "2025-03-01T02:35:09-03:30");
}

TEST(Rfc3339, NowUsesTheGivenClock) {
    ManualClock clock(at(k2025_03_01T06_05_09, 42'000'000));
    // Both calls read the same frozen instant; they differ only in how the zero offset is written.
    EXPECT_EQ(now_rfc3339(clock), "2025-03-01T06:05:09.042+00:00");
    EXPECT_EQ(now_rfc3339_millis_z(clock), "2025-03-01T06:05:09.042Z");
    // The real clock has nanosecond ticks and always gives a readable text.
    EXPECT_TRUE(parse_rfc3339(now_rfc3339()).has_value());
}

TEST(Rfc3339, ParseAcceptsOffsetsSeparatorsAndLongFractions) {
    struct Case {
        const char* text;
        SystemTime utc;
        int offset;
    };
    // In the 23:30 row, 17:24:51 is added to 06:05:09 to reach 23:30:00, and the 8 hours of offset
    // then come off. The row with 13 fraction digits keeps nine, and the leap second lands on
    // 2017-01-01 00:00:00 UTC.
    const Case cases[] = {
        {"2025-03-01T06:05:09+00:00", at(k2025_03_01T06_05_09), 0},
        {"2025-03-01T06:05:09Z", at(k2025_03_01T06_05_09), 0},
        {"2025-03-01t06:05:09z", at(k2025_03_01T06_05_09), 0},
        {"2025-03-01 06:05:09Z", at(k2025_03_01T06_05_09), 0},
        {"2025-03-01T14:05:09.042+08:00", at(k2025_03_01T06_05_09, 42'000'000), 8 * 3600},
        {"2025-03-01T02:35:09-03:30", at(k2025_03_01T06_05_09), -(3 * 3600 + 30 * 60)},
        {"2025-03-01T06:05:09.1234567891234Z", at(k2025_03_01T06_05_09, 123'456'789), 0},
        {"2025-03-01T23:30:00+08:00", at(k2025_03_01T06_05_09 + 17 * 3600 + 24 * 60 + 51 - 8 * 3600), 8 * 3600},
        {"1969-12-31T23:59:59.5Z", at(-1, 500'000'000), 0},
        {"2016-12-31T23:59:60Z", at(1483228800), 0},  // leap second
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339_detailed(c.text);
        // Stops the test before the result is dereferenced. The message after << is evaluated only
        // on failure, when `error()` is valid.
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
        EXPECT_EQ(r->utc, c.utc) << c.text;
        // The offset is reported as written in the text, even though `utc` has already been
        // corrected by it.
        EXPECT_EQ(r->offset_seconds, c.offset) << c.text;
    }
}

TEST(Rfc3339, ParseRefusesWithAReason) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The message shows where reading stopped. "+08" ends where a colon is due and counts as
    // premature, while "+0800" has a digit there and counts as invalid. "trailing input" needs a
    // complete offset first, so " UTC" is an invalid character instead.
    const Case cases[] = {
        {"", "premature end of input"},
        {"2025-03-01", "premature end of input"},
        {"2025-03-01T06:05:09", "premature end of input"},
        {"2025-03-01T06:05:09.", "premature end of input"},
        {"2025-03-01T06:05:09+08", "premature end of input"},
        {"2025-03-01X06:05:09Z", "input contains invalid characters"},
        {"2025-3-01T06:05:09Z", "input contains invalid characters"},
        {"2025-03-01T06:05:09.Z", "input contains invalid characters"},
        {"2025-03-01T06:05:09+0800", "input contains invalid characters"},
        {"2025-03-01T06:05:09 UTC", "input contains invalid characters"},
        {" 2025-03-01T06:05:09Z", "input contains invalid characters"},
        {"2025-03-01T06:05:09Z ", "trailing input"},
        {"2025-02-29T00:00:00Z", "input is out of range"},
        {"2025-13-01T00:00:00Z", "input is out of range"},
        {"2025-03-01T24:00:00Z", "input is out of range"},
        {"2025-03-01T00:60:00Z", "input is out of range"},
        {"2025-03-01T00:00:00+24:00", "input is out of range"},
        {"9999-12-31T00:00:00Z", "input is out of range"},  // beyond the clock's range
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339_detailed(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.message) << c.text;
        // The short form drops the reason but must refuse the same texts.
        EXPECT_FALSE(parse_rfc3339(c.text).has_value());
    }
}

TEST(Rfc3339, FormatThenParseGivesTheSameInstant) {
    // Under Auto these values are written with 0, 9, 6, 3 and 9 digits in turn, so each width
    // makes the round trip without loss.
    for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1'000}, int64_t{42'000'000}, int64_t{999'999'999}}) {
        // -86'401 is 23:59:59 on 1969-12-30, which checks flooring before 1970; the last value is
        // the start of 2100.
        for (int64_t s : {int64_t{-86'401}, int64_t{0}, k2025_03_01T06_05_09, int64_t{4'102'444'800}}) {
            const SystemTime t = at(s, ns);
            // An empty optional never equals an instant, so a text that fails to parse fails this
            // check too.
            EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
            EXPECT_EQ(parse_rfc3339(format_rfc3339_offset(t, -7 * 3600)), t);
        }
    }
}

TEST_F(LocalZone, LocalTextsFollowTz) {
    // Just short of 43 ms, so a formatter that rounded would show .043 instead of .042.
    const SystemTime t = at(k2025_03_01T06_05_09, 42'999'999);
    use_zone("Asia/Shanghai");
    EXPECT_EQ(format_log_timestamp(t), "2025-03-01 14:05:09.042");
    EXPECT_EQ(format_log_timestamp(t).size(), 23u);
    EXPECT_EQ(format_local_seconds(t), "2025-03-01 14:05:09");
    // Ten hours later it is 16:05:09 UTC, which is already 00:05:09 on the next day in Shanghai.
    EXPECT_EQ(format_local_date(at(k2025_03_01T06_05_09 + 10 * 3600)), "2025-03-02");
    EXPECT_EQ(format_rfc3339_local(t, Rfc3339Digits::Millis), "2025-03-01T14:05:09.042+08:00");
    const ManualClock clock(at(k2025_03_01T06_05_09, 42'000'000));
    EXPECT_EQ(now_local_rfc3339(clock), "2025-03-01T14:05:09.042+08:00");
    use_zone("America/New_York");  // changed while running: seen at once
    EXPECT_EQ(format_log_timestamp(t), "2025-03-01 01:05:09.042");
    EXPECT_EQ(to_local(t).offset_seconds, -5 * 3600);
    use_zone("UTC");
    EXPECT_EQ(now_local_rfc3339(clock), "2025-03-01T06:05:09.042+00:00") << "never the letter Z";
    // A millisecond before 1970 must show as .999 of the previous second, not as a negative
    // fraction.
    EXPECT_EQ(format_log_timestamp(at(0, -1'000'000)), "1969-12-31 23:59:59.999");
}

TEST(Zones, ToZoneByName) {
    struct Case {
        SystemTime t;
        const char* zone;
        const char* text;
    };
    // New York appears in July and in January because its offset differs between them. The January
    // instant also falls in the previous year there, and Kolkata covers an offset that is not a
    // whole number of hours.
    const Case cases[] = {
        {at(k2025_03_01T06_05_09), "Asia/Shanghai", "2025-03-01T14:05:09+08:00"},
        {at(k2025_03_01T06_05_09), "UTC", "2025-03-01T06:05:09+00:00"},
        {at(1751342400), "America/New_York", "2025-07-01T00:00:00-04:00"},  // summer time
        {at(1735689600), "America/New_York", "2024-12-31T19:00:00-05:00"},
        {at(1735689600), "Asia/Kolkata", "2025-01-01T05:30:00+05:30"},
    };
    for (const auto& c : cases) {
        auto z = to_zone(c.t, c.zone);
        ASSERT_TRUE(z.has_value()) << c.zone;
        EXPECT_EQ(z->rfc3339(), c.text) << c.zone;
    }
    EXPECT_FALSE(to_zone(at(0), "Mars/Olympus").has_value());
    EXPECT_FALSE(to_zone(at(0), "").has_value());
    EXPECT_TRUE(is_known_time_zone("Asia/Shanghai"));
    // Names must match exactly: lower case and a trailing blank are both enough to miss.
    EXPECT_FALSE(is_known_time_zone("asia/shanghai "));
}

TEST(Zones, FromZoneLocalMapsOnlyATimeThatHappensOnce) {
    struct Case {
        const char* zone;
        int y;
        unsigned m, d, h, mi;
        const char* utc;  // nullptr: nothing
    };
    // The 1988 rows surround one clock change. On 11 September 00:00 happens once and still maps
    // with +09:00, 01:30 happens twice and gives nothing, and by midnight of the 12th the offset
    // is +08:00.
    const Case cases[] = {
        {"Asia/Shanghai", 2026, 11, 26, 0, 0, "2026-11-25T16:00:00+00:00"},
        {"Asia/Shanghai", 1988, 7, 1, 0, 0, "1988-06-30T15:00:00+00:00"},   // summer time, +09:00
        {"Asia/Shanghai", 1988, 9, 11, 0, 0, "1988-09-10T15:00:00+00:00"},  // the night summer time ends
        {"Asia/Shanghai", 1988, 9, 12, 0, 0, "1988-09-11T16:00:00+00:00"},
        {"Asia/Shanghai", 1940, 6, 1, 0, 0, nullptr},    // clocks went from 00:00 to 01:00
        {"Asia/Shanghai", 1988, 4, 17, 2, 30, nullptr},  // skipped hour
        {"Asia/Shanghai", 1988, 9, 11, 1, 30, nullptr},  // repeated hour
        {"America/New_York", 2025, 11, 2, 1, 30, nullptr},
        {"America/New_York", 2025, 7, 1, 0, 0, "2025-07-01T04:00:00+00:00"},
        {"Asia/Shanghai", 2025, 2, 29, 0, 0, nullptr},
        {"Asia/Shanghai", 2025, 1, 1, 24, 0, nullptr},
        {"Mars/Olympus", 2025, 1, 1, 0, 0, nullptr},
        {"", 2025, 1, 1, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto t = from_zone_local(c.zone, c.y, c.m, c.d, c.h, c.mi);
        const std::string label = std::string(c.zone) + " " + std::to_string(c.y) + "-" + std::to_string(c.m) + "-" +
                                  std::to_string(c.d) + " " + std::to_string(c.h) + ":" + std::to_string(c.mi);
        // Rows without a text expect no instant; `continue` keeps their null pointer out of the
        // comparison below.
        if (!c.utc) {
            EXPECT_FALSE(t.has_value()) << label;
            continue;
        }
        ASSERT_TRUE(t.has_value()) << label;
        // The instant is written back in UTC, which makes a wrong offset visible as a wrong hour.
        EXPECT_EQ(format_rfc3339(*t, Rfc3339Digits::Seconds), c.utc) << label;
    }
}

TEST_F(LocalZone, FromLocalHandlesClockChanges) {
    use_zone("America/New_York");
    // A repeated hour gives the earlier instant (still summer time).
    EXPECT_EQ(from_local(2025, 11, 2, 1, 30), at(1762061400));
    // A skipped hour gives nothing.
    EXPECT_FALSE(from_local(2025, 3, 9, 2, 30).has_value());
    // mktime on its own would roll 29 February over to 1 March, and hour 24 into the next day;
    // both must be refused.
    EXPECT_FALSE(from_local(2025, 2, 29).has_value());
    EXPECT_FALSE(from_local(2025, 1, 1, 24).has_value());
    // The instant is 01:00 summer time in New York, so the day began exactly 3600 seconds earlier.
    EXPECT_EQ(start_of_local_day(at(1751342400 + 3600)), at(1751342400));

    // São Paulo once started summer time at midnight: that day has no 00:00.
    use_zone("America/Sao_Paulo");
    EXPECT_FALSE(from_local(2018, 11, 4).has_value());
    // The instant itself is an ordinary one, 18:00 local time on 4 November 2018. The result is
    // empty only because that day's midnight was skipped.
    EXPECT_FALSE(start_of_local_day(at(1541343600 + 3600 * 5)).has_value());
    // Two days after the change midnight exists again, so the refusal belongs to that one day and
    // not to the zone.
    EXPECT_TRUE(start_of_local_day(at(1541343600 + 86400 * 2)).has_value());
}

TEST(Clocks, ManualClockMovesOnlyWhenTold) {
    ManualClock c(at(100));
    // Where the steady clock starts is of no interest here, so the checks use only the distance
    // from this first reading.
    const SteadyTime s0 = c.steady_now();
    EXPECT_EQ(c.now(), at(100));
    c.advance(milliseconds{1500});
    EXPECT_EQ(c.now(), at(101, 500'000'000));
    EXPECT_EQ(c.steady_now() - s0, milliseconds{1500});
    c.set_now(at(50));  // the wall clock may go back; the steady one never does
    EXPECT_EQ(c.now(), at(50));
    EXPECT_EQ(c.steady_now() - s0, milliseconds{1500});

    const Clock& real = system_clock_instance();
    // Comparing addresses shows that repeated calls hand out one and the same object.
    EXPECT_EQ(&real, &system_clock_instance());
    const SteadyTime a = real.steady_now();
    const SteadyTime b = real.steady_now();
    // Two quick readings may be equal, so the check asks only that time does not run backwards.
    EXPECT_LE(a, b);
}

TEST(UnixTime, CountsAreFloored) {
    struct Case {
        SystemTime t;
        int64_t secs;
        int64_t millis;
    };
    // The negative rows tell flooring from truncation: a nanosecond before 1970 counts as -1 in
    // both units, where truncation would give 0. At -1.5 s the seconds floor to -2 while the
    // milliseconds are exactly -1500.
    const Case cases[] = {
        {at(0), 0, 0},
        {at(1, 999'999'999), 1, 1999},
        {at(0, -1), -1, -1},
        {at(-2, 500'000'000), -2, -1500},
        {at(k2025_03_01T06_05_09, 42'000'000), k2025_03_01T06_05_09, k2025_03_01T06_05_09 * 1000 + 42},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unix_seconds(c.t), c.secs);
        EXPECT_EQ(unix_millis(c.t), c.millis);
    }
    // Millisecond counts convert back exactly, also below zero: -1500 ms is -2 s plus half a
    // second.
    EXPECT_EQ(from_unix_millis(-1500), at(-2, 500'000'000));
    EXPECT_EQ(from_unix_seconds(k2025_03_01T06_05_09), at(k2025_03_01T06_05_09));
}

}  // namespace
}  // namespace qm::core

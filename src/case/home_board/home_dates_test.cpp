/*
 * Pins the calendar-day helpers with fixed texts and one fixed instant, so no case reads the
 * clock. A table pairs stored texts and zones with the expected key; reminder times and day counts
 * are checked one by one, with malformed input beside the good.
 */
#include "case/home_board/home_dates.h"

#include <gtest/gtest.h>

namespace qm::home_board {
namespace {

using Opt = std::optional<std::string>;

TEST(HomeDates, StoredTextsBecomeLocalDates) {
    struct Case {
        std::string text;
        std::optional<std::string> zone;
        Opt want;
    };
    // 16:30Z plus eight hours is 00:30 the next day, so one instant gives 2025-03-01 in
    // Asia/Shanghai and 2025-02-28 with no zone.
    const Case cases[] = {
        {"2025-03-01", std::nullopt, "2025-03-01"},
        {"2025-03-01", "Asia/Shanghai", "2025-03-01"},
        {"2025-03-01 23:30", "Asia/Shanghai", "2025-03-01"},
        {"2025-03-01 23:30:00", "America/New_York", "2025-03-01"},
        {"2025-02-28T16:30:00Z", "Asia/Shanghai", "2025-03-01"},
        {"2025-02-28T16:30:00Z", std::nullopt, "2025-02-28"},
        {"2025-03-01T00:30:00+08:00", std::nullopt, "2025-03-01"},
        {"2025-02-28T16:30:00Z", "PRC", "2025-03-01"},  // a link name resolves like its zone
        {"2025-02-28T16:30:00Z", "Mars/Base", std::nullopt},
        {"2025-02-28T16:30:00Z", "asia/shanghai", std::nullopt},
        {"2025-03-01 ", std::nullopt, std::nullopt},
        {"2025/03/01", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto zone = c.zone ? std::optional<std::string_view>(*c.zone) : std::nullopt;
        EXPECT_EQ(parse_local_datetime_text(c.text, zone), c.want) << c.text << " in " << c.zone.value_or("-");
    }
    EXPECT_EQ(local_clock_time("2025-03-01T01:05:00Z", "Asia/Shanghai"), Opt("09:05"));
    EXPECT_EQ(local_clock_time("2025-03-01T01:05:00Z", "Nowhere/City"), std::nullopt);
}

TEST(HomeDates, ManualReminderTimes) {
    EXPECT_EQ(*normalize_manual_reminder_time(" 08:05 "), Opt("08:05"));
    // U+3000 is the ideographic space, so trimming has to reach beyond ASCII blanks.
    EXPECT_EQ(*normalize_manual_reminder_time("\u300009:30\u3000"), Opt("09:30"));
    EXPECT_EQ(*normalize_manual_reminder_time(""), std::nullopt);
    EXPECT_EQ(*normalize_manual_reminder_time(std::nullopt), std::nullopt);
    // These are errors, unlike blank input, which succeeds with an empty optional.
    for (const char* bad : {"8:05", "08:05:00", "24:00", "12:60", "ab:cd"})
        EXPECT_FALSE(normalize_manual_reminder_time(bad)) << bad;
}

TEST(HomeDates, TodayAndDayCounts) {
    const auto t = core::parse_rfc3339("2025-03-09T16:30:00Z").value();
    EXPECT_EQ(today_in_application_zone(t), "2025-03-10");
    EXPECT_EQ(today_in_zone(t, "UTC"), Opt("2025-03-09"));
    // 21 days left in March, 30 in April and 9 in May make 60.
    EXPECT_EQ(days_between("2025-05-09", "2025-03-10"), 60);
    EXPECT_EQ(days_between("2025-03-09", "2025-03-10"), -1);
    EXPECT_EQ(days_between("2025-02-30", "2025-03-10"), std::nullopt);
}

}  // namespace
}  // namespace qm::home_board

/*
 * Pins down how timeline rows written in Chinese court language become hearing and preservation
 * records, from single dates and clock times up to finished JSON payloads. The tests are tables: a
 * local struct pairs an input with its expected results, a loop runs the function under test, and
 * the input is printed on failure. Early tables check the text readers in isolation; later ones
 * chain classification, time parsing and payload building in the order a promotion uses them. The
 * tests share two small helpers and no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "case/timeline_promotion/row_rules_text.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Builds a row with the fixed id row-1, which the diagnostics test expects to find in its output
// lines. Fields left out are absent, not empty, and the two differ in the printed diagnostics.
TimelinePromotionRow row(optional<string> event, optional<string> date = nullopt, optional<string> note = nullopt,
                         optional<string> expires_at = nullopt) {
    return TimelinePromotionRow{"row-1", std::move(event), std::move(date), std::move(note), std::move(expires_at)};
}

// Reduces a date to optional text, so one comparison covers both "no date" and a wrong date, and a
// failure prints something readable.
optional<string> date_text(const optional<CalendarDate>& d) {
    if (!d) return nullopt;
    return d->text();
}

// ---------------------------------------------------------------------------
// Dates and clock times

TEST(WrittenDates, ReadTheFormsCourtPapersUse) {
    // The rows separate the two written forms: with 年 the month and day may have one digit, while
    // the dash form has to be zero-padded. Leading white space is accepted, but a leading word
    // such as 于 is not, because the parser reads at the given position and does not search.
    struct Case {
        string text;
        optional<string> date;
        size_t end;  // characters consumed, when read
    } const cases[] = {
        {"2024年3月5日", "2024-03-05", 9},
        {"2024年03月05日开庭", "2024-03-05", 11},
        {"2024年12月1日", "2024-12-01", 10},
        {"2024年12月1", "2024-12-01", 9},  // 日 is optional
        {"  2024-03-05 09:30", "2024-03-05", 12},
        {"2024年2月30日", nullopt, 0},  // no such day
        {"2024年13月1日", nullopt, 0},
        {"2024年3月", nullopt, 0},       // no day
        {"2024年 3月5日", nullopt, 0},   // no space inside
        {"2024-3-5", nullopt, 0},       // the dash form is zero-padded
        {"２０２４年３月５日", nullopt, 0},  // only ASCII digits are digits
        {"24年3月5日", nullopt, 0},
        {"于2024年3月5日", nullopt, 0},  // must start the text
    };
    // The end index shows where a caller would go on reading. For 2024年03月05日开庭 it is 11, right
    // before 开庭, and it counts characters, not bytes.
    for (const auto& c : cases) {
        const auto found = detail::parse_date_at(detail::to_chars(c.text), 0);
        EXPECT_EQ(found ? optional<string>(found->first.text()) : nullopt, c.date) << c.text;
        // The position is compared only when a date was both found and expected; a mismatch
        // between the two has already failed on the line above.
        if (found && c.date) {
            EXPECT_EQ(found->second, c.end) << c.text;
        }
    }
}

TEST(ClockTimes, FreeTextGivesTheFirstTimeWithDaytimeWordsApplied) {
    // Covers both passes of the search. 9点60分 gives nothing because the minute refuses the phrase
    // and no later digit begins another one, and the case number gives nothing because none of its
    // digit runs is followed by a colon, 点 or 时.
    struct Case {
        string text;
        optional<string> time;
    } const cases[] = {
        {"14:30", "14:30"},
        {"14：30", "14:30"},  // full-width colon
        {"14:3", nullopt},
        {"14:305", nullopt},
        {"25:00", "05:00"},  // the phrase is found from its second digit
        {"24:00", "00:00"},
        {"24点", "00:00"},
        {"下午3点", "15:00"},
        {"下午 3点", "15:00"},
        {"上午，9:30", "09:30"},
        {"下午12点", "12:00"},
        {"晚上8点半", "20:30"},
        {"凌晨2点", "02:00"},
        {"上午10点15分", "10:15"},
        {"9点钟", "09:00"},
        {"9时05分到庭", "09:05"},
        {"9点整", "09:00"},
        {"9点60分", nullopt},
        {"请于下午到庭，3:30开始", "15:30"},  // any 下午 before a colon time
        {"晚上 3:30", "03:30"},              // the colon pass knows only 下午
        {"案号（2024）京0105民初123号", nullopt},
        {"", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_clock_time(c.text), c.time) << c.text;
    // Absent text is a separate case from the empty string in the table, and both give no time.
    EXPECT_EQ(extract_clock_time(nullopt), nullopt);
}

TEST(ClockTimes, LabelledTimesCarryNoDate) {
    // What stands between label and time decides the result. A colon, white space, 为 or 是 is
    // skipped, as in 到庭时间是 上午9点半, but a date or any other word breaks the link. The last row has a
    // time without a label, which extract_clock_time would accept.
    struct Case {
        string text;
        optional<string> time;
    } const cases[] = {
        {"开庭时间：下午3点", "15:00"},
        {"开庭时间为下午2点，地点：本院第三法庭", "14:00"},
        {"应到时间：9:30", "09:30"},
        {"到庭时间是 上午9点半", "09:30"},
        {"庭审时间 14：00", "14:00"},
        {"开庭时间：2024年3月5日下午3点", nullopt},  // the date is read elsewhere
        {"开庭时间另行通知", nullopt},
        {"请于下午3点到庭", nullopt},  // no label
    };
    for (const auto& c : cases) EXPECT_EQ(labelled_time(c.text), c.time) << c.text;
}

TEST(ClockTimes, SummonsAppearanceDateAndTime) {
    // The date has to follow 应到时间, but the time may stand further on. After 2024年3月5日 the third
    // row continues with a comma and 下午2点30分, which is found by free search and shifted to 14:30.
    // In the fourth row neither the rest nor the whole text holds a time, so only the date is
    // returned.
    struct Case {
        string detail;
        optional<string> date;
        optional<string> time;
    } const cases[] = {
        {"应到时间2024年3月5日上午9点 应到处所第一法庭", "2024-03-05", "09:00"},
        {"传票 案由：买卖合同纠纷 应到时间 2024年3月5日 14:30", "2024-03-05", "14:30"},
        {"应到时间2024年3月5日，下午2点30分到庭", "2024-03-05", "14:30"},
        {"请准时到庭。应到时间2024年3月5日", "2024-03-05", nullopt},
        {"应到时间：2024年3月5日上午9点", nullopt, nullopt},  // only white space may follow the label
        {"开庭时间2024年3月5日", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        const auto got = appearance_date_time(c.detail);
        EXPECT_EQ(got ? optional<string>(got->date.text()) : nullopt, c.date) << c.detail;
        // The time is checked only for rows that gave a result; whether there should be one was
        // settled by the date comparison.
        if (got) {
            EXPECT_EQ(got->time, c.time) << c.detail;
        }
    }
}

TEST(StrictDates, WholeTextFormats) {
    // One text goes through three readers, whose answers differ on purpose. 2024-03-05 has a date
    // but no time part, 2024-03-05 00:00:00 has a time part that does not count as a clock time,
    // and 2024-03-05 9:30 开庭 is refused by all three because of the trailing word.
    struct Case {
        string text;
        optional<string> lenient;
        bool with_time;
        bool clock;  // has_clock_time
    } const cases[] = {
        {"2024-03-05", "2024-03-05", false, false},
        {"2024-3-5", "2024-03-05", false, false},
        {"2024-03-05 09:30", "2024-03-05", true, true},
        {"2024-03-05 09:30:15", "2024-03-05", true, true},
        {"2024-03-05 00:00:00", "2024-03-05", true, false},
        {"2024-03-05T09:30", nullopt, false, false},
        {"2024-03-05 24:00", nullopt, false, false},
        {"2024-02-30", nullopt, false, false},
        {"2024年3月5日", nullopt, false, false},
        {"2024-03-05 9:30 开庭", nullopt, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(date_text(parse_date_lenient(c.text)), c.lenient) << c.text;
        EXPECT_EQ(parse_date_time_text(c.text).has_value(), c.with_time) << c.text;
        EXPECT_EQ(has_clock_time(c.text), c.clock) << c.text;
    }
    EXPECT_TRUE(has_clock_time("  2024-03-05 14:00\u3000"));  // trimmed first
}

TEST(StrictDates, DatesBetweenMarkers) {
    // The same sentence holds two dates, and the marker pair alone picks one: 自 with 起 gives the
    // start, 至 with 止 the end.
    EXPECT_EQ(date_text(find_date_between("冻结期限自2024年3月5日起至2025年3月4日止", "自", "起")), "2024-03-05");
    EXPECT_EQ(date_text(find_date_between("冻结期限自2024年3月5日起至2025年3月4日止", "至", "止")), "2025-03-04");
    // The first 自 is followed by 即日 and not by a date, so the search has to go on to the second
    // one.
    EXPECT_EQ(date_text(find_date_between("自即日起，自 2024-03-05 起", "自", "起")), "2024-03-05");
    // A date after the opening marker is not enough: 开始 stands where 起 is required.
    EXPECT_EQ(find_date_between("自2024年3月5日开始", "自", "起"), nullopt);
}

// ---------------------------------------------------------------------------
// Cleaning, places and titles

TEST(EventTexts, AddressClausesBookTitlesAndFileNamesAreRemoved) {
    // Both functions receive the raw input, so a row shows what each one removes alone. In the
    // first row 住所地址 is protected and stays, while 开庭地址 loses its clause together with the full
    // stop. In the fifth, the comma ends the unclosed title and is itself kept.
    struct Case {
        string in;
        string stripped;  // strip_address_clauses
        string cleaned;   // clean_event_text of the input
    } const cases[] = {
        {"原告住所地址：某市某路1号，开庭地址：某区某路2号。", "原告住所地址：某市某路1号，开庭",
         "原告住所地址：某市某路1号，开庭地址：某区某路2号。"},
        {"依《民事起诉状》载明开庭", "依《民事起诉状》载明开庭", "依载明开庭"},
        {"见起诉状.pdf，第三法庭", "见起诉状.pdf，第三法庭", "第三法庭"},
        {"第三法庭，附件：传票扫描.JPG", "第三法庭，附件：传票扫描.JPG", "第三法庭，"},
        {"《未闭合，第三法庭", "《未闭合，第三法庭", "，第三法庭"},
        {"第一》法庭", "第一》法庭", "第一》法庭"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_address_clauses(c.in), c.stripped) << c.in;
        EXPECT_EQ(clean_event_text(c.in), c.cleaned) << c.in;
    }
    // An address value longer than 60 characters is not an address clause.
    const string long_value = "地址：" + string(61, 'a') + "，第三法庭";
    // The value has 61 characters, one more than the limit, so the text must come back unchanged.
    EXPECT_EQ(strip_address_clauses(long_value), long_value);
    // With no terminator the clause reaches the end of the text, and nothing is left.
    EXPECT_EQ(strip_address_clauses("地址：某区某路2号"), "");
    // The leading comma and the closing full stop go together with the spaces next to them, while
    // the tab inside becomes a single space.
    EXPECT_EQ(collapse_whitespace("，  本院\t第三法庭 。"), "本院 第三法庭");
}

TEST(EventTexts, VenuesCourtroomsAndTitles) {
    // The three results come from the same note but keep different parts. 上午9:30 本院第五法庭 has no
    // time label, so the title keeps the time while the courtroom drops it. In 见《开庭传票》.pdf the
    // title goes first, the remaining 见.pdf is dropped as a file name, and the heading stays bare.
    struct Case {
        optional<string> note;
        string title;
        optional<string> venue;
        optional<string> courtroom;
    } const cases[] = {
        {"开庭时间为下午2点，地点：本院第三法庭", "开庭（地点：本院第三法庭）", nullopt, "地点：本院第三法庭"},
        {"某区人民法院诉讼服务中心三楼", "开庭（某区人民法院诉讼服务中心三楼）", "某区人民法院诉讼服务中心三楼", nullopt},
        {"第三法庭", "开庭（第三法庭）", nullopt, "第三法庭"},
        {"请携带身份证原件", "开庭：请携带身份证原件", nullopt, nullopt},
        {"应到时间2024年3月5日上午9点 应到处所第一法庭", "开庭（应到时间2024年3月5日上午9点 应到处所第一法庭）", nullopt,
         "应到处所第一法庭"},
        {"开庭时间：下午3点", "开庭", nullopt, nullopt},
        {"见《开庭传票》.pdf", "开庭", nullopt, nullopt},
        {"上午9:30 本院第五法庭，地址：某市某路88号。", "开庭（上午9:30 本院第五法庭）", nullopt, "本院第五法庭"},
        {nullopt, "开庭", nullopt, nullopt},
        {"\u3000", "开庭", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        // The view points into the case table, which outlives the loop body. An absent note stays
        // absent and does not turn into an empty text.
        const auto note = c.note ? optional<std::string_view>(*c.note) : nullopt;
        const string label = c.note.value_or("<none>");
        EXPECT_EQ(hearing_title("开庭", note), c.title) << label;
        EXPECT_EQ(hearing_venue(note), c.venue) << label;
        EXPECT_EQ(hearing_courtroom(note), c.courtroom) << label;
    }
}

// ---------------------------------------------------------------------------
// Stored times

TEST(ScheduleTimes, LocalShanghaiTimesBecomeUtcInstants) {
    // Shanghai is eight hours ahead of UTC, so 07:15:09 falls on the previous UTC day at 23:15:09.
    // In September 1986 the earlier of the two instants uses a nine-hour offset, which takes 01:30
    // back to 16:30 on the 13th.
    struct Case {
        string text;
        string precision;
        string value;  // startsAtUtc, localDate or originalTimeText
    } const cases[] = {
        {"2024-03-05 09:30", "date_time", "2024-03-05T01:30:00Z"},
        {"2024-03-05 07:15:09", "date_time", "2024-03-04T23:15:09Z"},
        {"2024-03-05", "date_only", "2024-03-05"},
        {"2024-3-5", "date_only", "2024-03-05"},
        // China kept summer time in 1986: 02:30 on 4 May did not exist, and
        // 01:30 on 14 September came twice (the earlier one is taken).
        {"1986-05-04 02:30", "date_only", "1986-05-04"},
        {"1986-09-14 01:30", "date_time", "1986-09-13T16:30:00Z"},
        {"下周三上午", "unknown", "下周三上午"},
    };
    for (const auto& c : cases) {
        // The variant holds exactly one alternative, so only one of the following branches fills
        // value and zone.
        const ScheduleTemporal t = temporal_from_time_text(c.text);
        EXPECT_EQ(case_domain::temporal_precision_name(t), c.precision) << c.text;
        string value, zone;
        if (const auto* dt = std::get_if<ScheduleDateTime>(&t)) value = dt->starts_at_utc, zone = dt->timezone;
        if (const auto* d = std::get_if<ScheduleDateOnly>(&t)) value = d->local_date, zone = d->timezone;
        // No zone is read from this alternative; the constant is set so that the common zone check
        // below passes for these rows too.
        if (const auto* u = std::get_if<ScheduleUnknown>(&t)) value = u->original_time_text, zone = "Asia/Shanghai";
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(zone, "Asia/Shanghai") << c.text;
    }
    // On valid text both entry points must agree. They differ only in failure, where this one
    // returns an error and the other an unknown time.
    EXPECT_EQ(build_schedule_temporal("2024-03-05 09:30").value(), temporal_from_time_text("2024-03-05 09:30"));
    EXPECT_EQ(build_schedule_temporal("待定").error(), "invalid time text: 待定");
}

TEST(ScheduleTimes, TemporalJson) {
    // The texts are compared as strings, so the order of the keys matters. The unknown form
    // carries neither a zone nor a converted date.
    EXPECT_EQ(schedule_temporal_json(temporal_from_time_text("2024-03-05 09:30")),
              R"({"temporalPrecision":"date_time","startsAtUtc":"2024-03-05T01:30:00Z","timezone":"Asia/Shanghai"})");
    EXPECT_EQ(schedule_temporal_json(temporal_from_time_text("2024-03-05")),
              R"({"temporalPrecision":"date_only","localDate":"2024-03-05","timezone":"Asia/Shanghai"})");
    EXPECT_EQ(schedule_temporal_json(temporal_from_time_text("待定")),
              R"({"temporalPrecision":"unknown","originalTimeText":"待定"})");
}

TEST(ScheduleTimes, StoredSlotsAreReadBackInTheirZone) {
    // Reading back is done in the stored zone, so one instant can give different slots: 01:30 UTC
    // is 09:30 in Shanghai and 02:30 in Berlin, which is one hour ahead in early March. An unknown
    // zone name, a malformed instant, a temporal that is not an object and broken JSON all give no
    // slot and raise no error.
    struct Case {
        string payload;
        optional<HearingSlot> slot;
    } const cases[] = {
        {R"({"eventKind":"hearing","temporal":{"temporalPrecision":"date_time","startsAtUtc":"2024-03-04T16:30:00Z","timezone":"Asia/Shanghai"}})",
         HearingSlot{"2024-03-05", "00:30"}},
        {R"({"temporal":{"temporalPrecision":"date_time","startsAtUtc":"2024-03-05T01:30:00Z"}})",
         HearingSlot{"2024-03-05", "09:30"}},  // no zone: Asia/Shanghai
        {R"({"temporal":{"temporalPrecision":"date_time","startsAtUtc":"2024-03-05T01:30:00Z","timezone":"Europe/Berlin"}})",
         HearingSlot{"2024-03-05", "02:30"}},
        {R"({"temporal":{"temporalPrecision":"date_only","localDate":"2024-03-05","timezone":"Asia/Shanghai"}})",
         HearingSlot{"2024-03-05", nullopt}},
        {R"({"temporal":{"temporalPrecision":"unknown","originalTimeText":"下周"}})", nullopt},
        {R"({"temporal":{"temporalPrecision":"date_time","startsAtUtc":"2024-03-05T01:30:00Z","timezone":"Mars/Olympus"}})",
         nullopt},
        {R"({"temporal":{"temporalPrecision":"date_time","startsAtUtc":"昨天"}})", nullopt},
        {R"({"temporal":"2024-03-05"})", nullopt},
        {"{not json", nullopt},
        {"", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hearing_slot_from_payload(c.payload), c.slot) << c.payload;

    using V = optional<std::string_view>;
    // The same rules for values that arrive as separate fields. A date_time row holding only a
    // local date gives nothing, although a date is at hand, because the precision alone decides
    // which field is read. An absent precision gives nothing even when both fields are filled.
    struct VersionCase {
        V precision, starts, local, zone;
        optional<HearingSlot> slot;
    } const versions[] = {
        {"date_only", nullopt, "2024-05-06", "Asia/Shanghai", HearingSlot{"2024-05-06", nullopt}},
        {"date_time", "2024-05-06T01:30:00Z", nullopt, nullopt, HearingSlot{"2024-05-06", "09:30"}},
        {"date_time", "2024-05-06T01:30:00+00:00", nullopt, "Asia/Shanghai", HearingSlot{"2024-05-06", "09:30"}},
        {"date_time", nullopt, "2024-05-06", "Asia/Shanghai", nullopt},
        {"date_only", nullopt, nullopt, "Asia/Shanghai", nullopt},
        {"unknown", nullopt, nullopt, nullopt, nullopt},
        {nullopt, "2024-05-06T01:30:00Z", "2024-05-06", nullopt, nullopt},
    };
    // The views refer to string literals, so they stay valid for the whole test.
    for (const auto& v : versions)
        EXPECT_EQ(hearing_slot_from_version(v.precision, v.starts, v.local, v.zone), v.slot)
            << v.precision.value_or("NULL");
}

// ---------------------------------------------------------------------------
// Classification

TEST(RowClassification, HearingsPreservationsAndOtherRows) {
    using K = TimelineRowKind;
    // Many neighbouring rows differ in one input, which shows what tips the decision. 开庭公告 is a
    // hearing only with a clock time in the date, 收到开庭传票 only with a labelled time in the note,
    // and 查封被告名下房产 is a preservation only once an expiry date is given. Change the rules with
    // these pairs in view, since widening one word list can flip the row next to it.
    struct Case {
        string event;
        optional<string> date;
        optional<string> note;
        optional<string> expires_at;
        K kind;
    } const cases[] = {
        {"第一次开庭", "2024-05-06", nullopt, nullopt, K::hearing},
        {"庭审", "2024-05-06 09:30", "本院第三法庭", nullopt, K::hearing},
        {"不开庭审理", "2024-05-06", nullopt, nullopt, K::other},
        {"开庭延期", "2024-05-06", nullopt, nullopt, K::other},
        {"开庭前提交证据截止", "2024-05-06", nullopt, nullopt, K::other},
        {"开庭公告", "2024-05-06", nullopt, nullopt, K::other},
        {"开庭公告", "2024-05-06 09:30", nullopt, nullopt, K::hearing},  // a clock time names the hearing
        {"收到开庭传票", "2024-04-20", nullopt, nullopt, K::other},      // a summons received, not the hearing
        {"收到开庭传票", "2024-04-20", "开庭时间：上午9点30分", nullopt, K::hearing},
        {"传票载明开庭时间", "2024-05-06", nullopt, nullopt, K::hearing},
        {"开庭通知", "2024-03-05", "开庭时间：下午2点", nullopt, K::hearing},
        {"开庭通知", "2024-03-05", "请按时到庭", nullopt, K::other},
        {"法院签发传票通知", "2024-04-20", "应到时间2024年5月6日上午9点30分 应到处所第三法庭", nullopt, K::hearing},
        {"法院签发传票通知", "2024-04-20", "请准时到庭", nullopt, K::other},
        {"冻结被告银行存款", "2024-03-05", "期限一年", nullopt, K::preservation},
        {"查封被告名下房产", "2024-03-05", nullopt, "2027-03-04", K::preservation},
        {"查封被告名下房产", "2024-03-05", nullopt, nullopt, K::other},  // no time frame stated
        {"扣押被告车辆", "2024-03-05", "扣押期限自2024年3月5日至2026年3月4日止", nullopt, K::preservation},
        {"财产保全", "2024-03-05", "冻结被告账户资金，期限未载明期限", nullopt, K::preservation},  // 期限 remains
        {"解除冻结", "2024-03-05", "期限一年", nullopt, K::other},
        {"申请财产保全", "2024-03-01", "冻结被告账户，期限一年", nullopt, K::other},
        {"冻结期限届满", "2025-03-04", "冻结被告账户", nullopt, K::other},
        {"保全裁定送达通知", "2024-03-10", "自2024年3月5日起冻结被告名下银行存款，期限一年", nullopt, K::preservation},
        {"保全裁定送达通知", "2024-03-10", "冻结被告名下银行存款，期限一年", nullopt, K::other},
        {"签订买卖合同", "2023-01-10", "总价款100万元", nullopt, K::other},
        {"", "2024-05-06", nullopt, nullopt, K::other},
        {"\u3000 ", "2024-05-06", nullopt, nullopt, K::other},
    };
    for (const auto& c : cases) {
        const auto r = row(c.event, c.date, c.note, c.expires_at);
        // The event is trimmed for the first argument while the row keeps the raw text. The row
        // made of white space alone therefore arrives as an empty event. Comparing names and not
        // enumerators makes a failure readable.
        EXPECT_EQ(to_string(classify_timeline_row(core::trim(c.event), r)), to_string(c.kind))
            << c.event << " / " << c.note.value_or("");
    }
}

// ---------------------------------------------------------------------------
// Hearing dates, candidates and keys

TEST(HearingRows, DateAndOriginalTimeText) {
    // An 应到时间 date in the note replaces the row's own date: 2024-06-01 gives way to 2024-03-05. A
    // loose time in the note is treated differently from a labelled one. 上午9点30分到庭 does not enter
    // the original time text, yet the candidate still gets 09:30, which is why the slot time has
    // its own column.
    struct Case {
        string event;
        optional<string> date;
        optional<string> note;
        optional<HearingTime> time;
        optional<string> slot_time;  // of the candidate built from it
    } const cases[] = {
        {"开庭通知", "2024-03-05", "开庭时间：下午2点", HearingTime{"2024-03-05", "2024-03-05 14:00"}, "14:00"},
        {"开庭通知", "2024-03-05", "请按时到庭", nullopt, nullopt},
        {"庭审安排", "2024-03-05 09:30:00", nullopt, HearingTime{"2024-03-05", "2024-03-05 09:30:00"}, "09:30"},
        {"开庭", "2024-06-01", "应到时间2024年3月5日上午9点", HearingTime{"2024-03-05", "2024-03-05 09:00"}, "09:00"},
        {"开庭", nullopt, "应到时间2024年3月5日", HearingTime{"2024-03-05", "2024-03-05"}, nullopt},
        {"开庭", " 2024-03-05 ", "上午9点30分到庭", HearingTime{"2024-03-05", "2024-03-05"}, "09:30"},
        {"开庭", "2024年3月5日", nullopt, nullopt, nullopt},
        {"开庭", nullopt, nullopt, nullopt, nullopt},
        {"开庭公告", "2024-03-05 14:30", nullopt, HearingTime{"2024-03-05", "2024-03-05 14:30"}, "14:30"},
    };
    for (const auto& c : cases) {
        const auto r = row(c.event, c.date, c.note);
        const auto time = parse_hearing_time(c.event, r);
        EXPECT_EQ(time, c.time) << c.event << " / " << c.date.value_or("") << " / " << c.note.value_or("");
        // The step-by-step way and the direct call on the row must give the same candidate, and
        // both must give none when no hearing time can be read.
        if (time) {
            const HearingCandidate candidate = build_timeline_candidate(*time, r);
            EXPECT_EQ(candidate.local_date, c.time->local_date);
            EXPECT_EQ(candidate.local_time, c.slot_time) << c.event;
            EXPECT_EQ(hearing_candidate_from_row(r), candidate) << c.event;
        } else {
            EXPECT_EQ(hearing_candidate_from_row(r), nullopt) << c.event;
        }
    }
    // A row without an event gives no candidate, even though its date holds a full time.
    EXPECT_EQ(hearing_candidate_from_row(row(nullopt, "2024-03-05 09:30")), nullopt);
}

TEST(HearingRows, OriginalTimeTextIsCompletedFromTheNote) {
    // The last two rows are unchanged for different reasons. 2024-03-05 14:00 already parses as a
    // date and time, so the note is not consulted. 2024-03-05 09:30 左右 does not parse, but it
    // contains the 09:30 that the note would add.
    struct Case {
        string text;
        optional<string> note;
        string completed;
    } const cases[] = {
        {"2024-03-05", "上午9点30分到庭", "2024-03-05 09:30"},
        {"2024-03-05", "请携带身份证", "2024-03-05"},
        {"2024-03-05", nullopt, "2024-03-05"},
        {"2024-03-05 14:00", "上午9点30分到庭", "2024-03-05 14:00"},  // already has a time
        {"2024-03-05 09:30 左右", "9:30", "2024-03-05 09:30 左右"},  // the time is already there
    };
    for (const auto& c : cases) {
        const auto note = c.note ? optional<std::string_view>(*c.note) : nullopt;
        EXPECT_EQ(complete_original_time_text(c.text, note), c.completed) << c.text;
    }
}

TEST(CandidateKeys, HashTheCanonicalText) {
    // The digests are written out so that a change to the hashed text shows up here. Keys computed
    // before such a change would no longer match those computed after it.
    EXPECT_EQ(timeline_candidate_key(HearingCandidate{"2024-05-06", "09:30"}),
              "timeline:hearing:07216660eb9eea608fc1357ff495034ca3cd9ccf7c1071c9937ab04a84c11887");
    EXPECT_EQ(timeline_candidate_key(HearingCandidate{"2024-05-06", nullopt}),
              "timeline:hearing:637602cdae29c38b7938d505286345f592470640e56cf71be3ca7d8f7def6755");
    EXPECT_EQ(timeline_candidate_key(PreservationCandidate{"2024-03-05", PreservationMeasureKind::freeze,
                                                           PreservationAssetKind::bank_account}),
              "timeline:preservation:5c2797bdc6df74fdde8a5f4510b2d704b79087ee9fff47fce0b597deb0e157b4");
}

TEST(CandidateKeys, SameHearingSlot) {
    // A hearing without a time matches any time on the same date. The relation does not chain:
    // 09:30 and 14:00 both match the untimed hearing but not each other, so it cannot be used to
    // form groups or as a lookup key.
    struct Case {
        TimelineCandidate a, b;
        bool same;
    } const cases[] = {
        {HearingCandidate{"2024-05-06", "09:30"}, HearingCandidate{"2024-05-06", nullopt}, true},
        {HearingCandidate{"2024-05-06", nullopt}, HearingCandidate{"2024-05-06", "14:00"}, true},
        {HearingCandidate{"2024-05-06", "09:30"}, HearingCandidate{"2024-05-06", "09:30"}, true},
        {HearingCandidate{"2024-05-06", "09:30"}, HearingCandidate{"2024-05-06", "14:00"}, false},
        {HearingCandidate{"2024-05-06", nullopt}, HearingCandidate{"2024-05-07", nullopt}, false},
        {HearingCandidate{"2024-03-05", nullopt},
         PreservationCandidate{"2024-03-05", PreservationMeasureKind::freeze, PreservationAssetKind::bank_account},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_hearing_slot(c.a, c.b), c.same);
        // Both orders are checked because the function must not depend on which candidate comes
        // first.
        EXPECT_EQ(same_hearing_slot(c.b, c.a), c.same);
    }
    // The keys of a timed and an untimed hearing differ although the slots match.
    EXPECT_NE(timeline_candidate_key(HearingCandidate{"2024-05-06", "09:30"}),
              timeline_candidate_key(HearingCandidate{"2024-05-06", nullopt}));
}

// ---------------------------------------------------------------------------
// Preservation dates, kinds and payloads

TEST(PreservationRows, StartAndEndDates) {
    // The start comes from the row's date or from the note. For the notice dated 2024-03-10 the
    // note's 自2024年3月5日起 gives the start, and without such a phrase the notice gets none, not its
    // own date. 截至2024年6月1日尚未解冻 gives no end: the date is there, but no 止 follows it.
    struct Case {
        string event;
        optional<string> date;
        optional<string> note;
        optional<string> expires_at;
        optional<string> start;
        optional<string> end;
    } const cases[] = {
        {"冻结被告银行存款", "2024-03-05", "期限一年", nullopt, "2024-03-05", nullopt},
        {"冻结被告银行存款", " 2024-03-05 10:00 ", nullopt, "2025-03-04", "2024-03-05", "2025-03-04"},
        {"查封被告房产", "2024-03-05", nullopt, "2027年3月4日", "2024-03-05", "2027-03-04"},
        {"查封被告房产", "2024-03-05", nullopt, "至2027年3月4日止", "2024-03-05", "2027-03-04"},
        {"保全裁定送达通知", "2024-03-10", "冻结期限自2024年3月5日起至2025年3月4日止", nullopt, "2024-03-05",
         "2025-03-04"},
        {"保全裁定送达通知", "2024-03-10", "冻结被告账户", nullopt, nullopt, nullopt},
        {"冻结被告账户", "2024-03-05", "截至2024年6月1日尚未解冻", nullopt, "2024-03-05", nullopt},
        {"冻结被告账户", "2024年3月5日", nullopt, "不详", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        const auto r = row(c.event, c.date, c.note, c.expires_at);
        // The start depends on the event text as well as the row, while the end is taken from the
        // row alone.
        EXPECT_EQ(preservation_start_date(c.event, r), c.start) << c.event << " / " << c.note.value_or("");
        EXPECT_EQ(preservation_end_date(r), c.end) << c.event << " / " << c.note.value_or("");
    }
}

TEST(PreservationRows, MeasureAndAssetKinds) {
    using A = PreservationAssetKind;
    using M = PreservationMeasureKind;
    // The flag guessed separates a kind backed by words or dates from a fallback. 查封被告财产 names no
    // asset and ends 667 days after the start, so vehicle is expected but marked as a guess; the
    // same end date with 冻结 gives bank_account, also as a guess.
    struct Case {
        string event;
        optional<string> note;
        optional<string> end;
        M measure;
        A asset;
        bool guessed;
    } const cases[] = {
        {"冻结被告银行存款", "期限一年", nullopt, M::freeze, A::bank_account, false},
        {"冻结被告银行存款", "期限一年", "2025-03-04", M::freeze, A::bank_account, false},
        // A three-year end date outweighs the bank words.
        {"冻结被告银行存款", "期限一年", "2027-03-10", M::freeze, A::other_property, false},
        {"查封被告名下房屋", nullopt, "2027-03-04", M::seal, A::real_estate, false},
        {"扣押被告车辆", nullopt, "2026-03-04", M::seize, A::vehicle, false},
        {"续封被告名下房产", "期限三年", nullopt, M::seal, A::real_estate, false},
        {"续冻被告资金", nullopt, nullopt, M::freeze, A::bank_account, false},
        {"查封被告机动车", "期限未载明期限", nullopt, M::seal, A::vehicle, false},
        {"查封被告财产", nullopt, "2026-01-01", M::seal, A::vehicle, true},
        {"冻结被告财产", nullopt, "2026-01-01", M::freeze, A::bank_account, true},
        {"财产保全", "保全被告股权", nullopt, M::other, A::bank_account, true},
        {"扣押并冻结", nullopt, nullopt, M::seize, A::vehicle, true},
    };
    for (const auto& c : cases) {
        const auto note = c.note ? optional<std::string_view>(*c.note) : nullopt;
        const auto end = c.end ? optional<std::string_view>(*c.end) : nullopt;
        // The measure has to be worked out first, because the asset inference takes it as an
        // argument and, for vague texts, its answer changes with it.
        const M measure = measure_kind_from_words(c.event, note);
        EXPECT_EQ(to_string(measure), to_string(c.measure)) << c.event;
        const InferredAssetKind kind = infer_asset_kind(c.event, note, "2024-03-05", end, measure);
        EXPECT_EQ(to_string(kind.kind), to_string(c.asset)) << c.event << " / " << c.end.value_or("");
        EXPECT_EQ(kind.guessed, c.guessed) << c.event;
        // The builder is given the row with the same end date as its expiry, and it must arrive at
        // the same measure and asset as the separate calls above.
        const auto candidate =
            build_timeline_candidate(c.event, "2024-03-05", row(c.event, "2024-03-05", c.note, c.end));
        EXPECT_EQ(candidate, (PreservationCandidate{"2024-03-05", c.measure, c.asset})) << c.event;
    }
}

TEST(PreservationRows, StatutoryTerms) {
    using A = PreservationAssetKind;
    // The last day is the one before the anniversary: two years from 2024-03-01 is 2026-03-01, so
    // the term ends on 2026-02-28. A start in 9999 gives no term because the end would leave the
    // four-digit years, and a date written with slashes gives none either.
    struct Case {
        A kind;
        string start;
        optional<string> expiry;
        int years;
    } const cases[] = {
        {A::bank_account, "2024-03-05", "2025-03-04", 1},
        {A::bank_account, "2024-02-29", "2025-02-27", 1},  // 2025-02-28 (last day), minus one
        {A::vehicle, "2024-03-01", "2026-02-28", 2},
        {A::real_estate, "2024-01-31", "2027-01-30", 3},
        {A::other_property, "2024-03-05", "2027-03-04", 3},
        {A::bank_account, "9999-06-01", nullopt, 0},
        {A::bank_account, "2024/03/05", nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto rule = case_domain::preservation_term(c.kind, c.start);
        EXPECT_EQ(rule ? optional<string>(rule->expires_on) : nullopt, c.expiry) << c.start;
        // Years and version exist only together with a term, so the 0 in rows without an expiry is
        // not compared.
        if (rule) {
            EXPECT_EQ(rule->duration_years, c.years);
            EXPECT_EQ(rule->rule_version, "prc_cpl_preservation_duration_v1");
        }
    }
    // The number may be a Chinese numeral, 两 or a digit. The word 期限 alone is not enough:
    // 期限届满前可申请续封 and 未载明期限 state no length and give nothing.
    struct TermCase {
        string text;
        optional<int> years;
    } const terms[] = {
        {"冻结期限一年", 1}, {"查封期限三年", 3}, {"期限两年", 2}, {"查封2年", 2}, {"续冻1年", 1},
        {"期限届满前可申请续封", nullopt}, {"查封，未载明期限", nullopt}, {"冻结", nullopt},
    };
    for (const auto& t : terms) EXPECT_EQ(preservation_term_years(t.text), t.years) << t.text;
}

TEST(PreservationRows, RenewalIsReportedOnlyWhenItHappened) {
    // Mentioning a renewal is not the same as having one. 续封申请已获准许 counts while 续封申请尚未获准 does not.
    // In the row with two sentences, the missing application in the first does not cancel the
    // continued freeze in the second.
    struct Case {
        string note;
        PreservationRenewalStatus status;
    } const cases[] = {
        {"法院已续冻被告账户", PreservationRenewalStatus::renewed},
        {"如需续封，应在届满前七日提出申请", PreservationRenewalStatus::not_renewed},
        {"申请续封尚未获准", PreservationRenewalStatus::not_renewed},
        {"续封申请已获准许", PreservationRenewalStatus::renewed},
        {"续封申请尚未获准", PreservationRenewalStatus::not_renewed},
        {"法院裁定不予续冻", PreservationRenewalStatus::not_renewed},
        {"原告未申请续封。2024年6月法院继续冻结被告账户", PreservationRenewalStatus::renewed},
        {"冻结被告账户，期限一年", PreservationRenewalStatus::not_renewed},
    };
    for (const auto& c : cases) {
        // Event, start and end are the same for the whole table, so a different status can come
        // only from the note.
        const auto p = build_preservation_payload("冻结被告银行账户", "2024-03-05", c.note, nullopt);
        ASSERT_TRUE(p.has_value()) << c.note;
        EXPECT_EQ(to_string(p->renewal_status), to_string(c.status)) << c.note;
    }
}

TEST(PreservationRows, PayloadTexts) {
    // A stated end date is remarked on only when it differs from the computed one: 2025-03-04 is
    // exactly one year less a day and adds nothing. With 2027-03-10 the asset counts as a
    // three-year kind, so the computed date is 2027-03-04 and both are shown. The guessed kinds
    // add a request to check, followed by the date of their shorter term. A blank note makes the
    // event the label.
    struct Case {
        string event;
        optional<string> note;
        optional<string> end;
        string label;
        string original_time_text;
    } const cases[] = {
        {"冻结被告银行存款", "期限一年", "2025-03-04", "期限一年", "2024-03-05 期限一年"},
        {"冻结被告银行存款", "期限一年", "2027-03-10", "期限一年",
         "2024-03-05 期限一年（材料载届满日 2027-03-10，按规则计算 2027-03-04）"},
        {"查封被告财产", nullopt, "2026-01-01", "查封被告财产",
         "2024-03-05（资产种类未能识别，按最短期限预警，请核对）（材料载届满日 2026-01-01，按规则计算 2026-03-04）"},
        {"冻结被告财产", nullopt, "2026-01-01", "冻结被告财产",
         "2024-03-05（资产种类未能识别，按最短期限预警，请核对）（材料载届满日 2026-01-01，按规则计算 2025-03-04）"},
        {"冻结被告银行存款", "\u3000 ", nullopt, "冻结被告银行存款", "2024-03-05"},
    };
    for (const auto& c : cases) {
        const auto note = c.note ? optional<std::string_view>(*c.note) : nullopt;
        const auto end = c.end ? optional<std::string_view>(*c.end) : nullopt;
        const auto p = build_preservation_payload(c.event, "2024-03-05", note, end);
        // The assertion stops the test at once, since the lines below read through the optional.
        ASSERT_TRUE(p.has_value()) << c.event;
        EXPECT_EQ(p->asset_label, c.label);
        EXPECT_EQ(p->original_time_text, c.original_time_text) << c.event << " / " << c.end.value_or("");
        EXPECT_EQ(p->started_on, "2024-03-05");
    }
    // A start that is not a date, or one whose term leaves the calendar, gives no payload.
    EXPECT_EQ(build_preservation_payload("冻结被告银行存款", "2024年3月5日", "期限一年", nullopt), nullopt);
    // The start itself is valid here, but one year later lies beyond 9999.
    EXPECT_EQ(build_preservation_payload("冻结被告银行存款", "9999-12-01", "期限一年", nullopt), nullopt);

    // The quotation marks in the note check that the JSON writer escapes them in both fields that
    // repeat the note.
    const auto p = build_preservation_payload("冻结被告银行存款", "2024-03-05", "冻结\"工行\"账户，期限一年", nullopt);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(preservation_payload_json(*p),
              R"({"assetKind":"bank_account","measureKind":"freeze","assetLabel":"冻结\"工行\"账户，期限一年",)"
              R"("startedOn":"2024-03-05","renewalStatus":"not_renewed","originalTimeText":"2024-03-05 冻结\"工行\"账户，期限一年"})");
}

// ---------------------------------------------------------------------------
// Schedule-event payload and diagnostics

// Whole rows as a case overview writes them, read the way a promotion reads
// them: kind, date, completed time text, stored time and the display texts.
TEST(HearingPayload, RowsFromCourtPapers) {
    // In the summons row the date comes from the note, 6 May, and not from the row, 22 April. Its
    // title keeps the whole note because a date follows 应到时间, so no labelled time is found. In the
    // last row 九点半 is written without ASCII digits, so it is not read as a time: the event stays
    // date-only and the words remain in the title and the venue.
    struct Case {
        TimelinePromotionRow r;
        string original_time_text;
        string starts_or_date;
        string title;
        optional<string> venue;
        optional<string> courtroom;
    } const cases[] = {
        {row("第一次开庭", "2024-05-06", "开庭时间为下午2点，地点：本院第三法庭"), "2024-05-06 14:00",
         "2024-05-06T06:00:00Z", "第一次开庭（地点：本院第三法庭）", nullopt, "地点：本院第三法庭"},
        {row("法院送达传票通知", "2024-04-22",
             "（2024）京0105民初1234号传票，应到时间2024年5月6日上午9点30分 应到处所第十二法庭"),
         "2024-05-06 09:30", "2024-05-06T01:30:00Z",
         "法院送达传票通知（（2024）京0105民初1234号传票，应到时间2024年5月6日上午9点30分 应到处所第十二法庭）", nullopt,
         "应到处所第十二法庭"},
        {row("庭审", " 2024-05-06 ", "请携带身份证原件及证据原件，地址：北京市朝阳区某路1号。"), "2024-05-06",
         "2024-05-06", "庭审：请携带身份证原件及证据原件", nullopt, nullopt},
        {row("开庭", "2024-05-06", "上午九点半 某区人民法院诉讼服务中心三楼"), "2024-05-06", "2024-05-06",
         "开庭（上午九点半 某区人民法院诉讼服务中心三楼）", "上午九点半 某区人民法院诉讼服务中心三楼", nullopt},
    };
    for (const auto& c : cases) {
        const string event(core::trim(*c.r.event));
        // The steps build on each other, so the test stops at the first one that fails: the kind
        // is settled before the time is parsed, and the completed time text feeds the stored time.
        ASSERT_EQ(classify_timeline_row(event, c.r), TimelineRowKind::hearing) << event;
        const auto time = parse_hearing_time(event, c.r);
        ASSERT_TRUE(time.has_value()) << event;
        const auto note = c.r.note ? optional<std::string_view>(*c.r.note) : nullopt;
        const string completed = complete_original_time_text(time->original_time_text, note);
        EXPECT_EQ(completed, c.original_time_text) << event;
        const auto temporal = build_schedule_temporal(completed);
        ASSERT_TRUE(temporal.has_value()) << event;
        const auto* dt = std::get_if<ScheduleDateTime>(&*temporal);
        const auto* d = std::get_if<ScheduleDateOnly>(&*temporal);
        // At most one pointer is set. An unknown time leaves both null and gives an empty string,
        // which matches no row.
        EXPECT_EQ(dt ? dt->starts_at_utc : d ? d->local_date : string(), c.starts_or_date)
            << event;
        EXPECT_EQ(hearing_title(event, note), c.title) << event;
        EXPECT_EQ(hearing_venue(note), c.venue) << event;
        EXPECT_EQ(hearing_courtroom(note), c.courtroom) << event;
    }
}

TEST(HearingPayload, CompactCamelCaseJson) {
    // The venue is left unset to show that it is written as null and not omitted. The test does
    // not set the event kind either, yet hearing is expected in the output.
    ScheduleEventPayload p;
    p.title = "开庭（本院第三法庭）";
    p.procedure_id = "system-procedure:case-1";
    p.temporal = build_schedule_temporal("2024-05-06 09:30").value();
    p.courtroom = "本院第三法庭";
    p.original_time_text = "2024-05-06 09:30";
    EXPECT_EQ(schedule_event_payload_json(p),
              R"({"eventKind":"hearing","title":"开庭（本院第三法庭）","procedureId":"system-procedure:case-1",)"
              R"("temporal":{"temporalPrecision":"date_time","startsAtUtc":"2024-05-06T01:30:00Z","timezone":"Asia/Shanghai"},)"
              R"("venue":null,"courtroom":"本院第三法庭","originalTimeText":"2024-05-06 09:30"})");
    // What is stored reads back as the same slot.
    EXPECT_EQ(hearing_slot_from_payload(schedule_event_payload_json(p)), (HearingSlot{"2024-05-06", "09:30"}));
}

TEST(Diagnostics, OnlyHearingLikeRowsAreReported) {
    // The report depends on hearing words in either the event or the note, whatever the row's date
    // looks like. An absent date is printed as a dash and an absent event as nothing. The event is
    // cut to 40 characters: 开庭 and 45 letters leave 38 letters, counted in characters and not
    // bytes.
    struct Case {
        TimelinePromotionRow r;
        optional<string> line;
    } const cases[] = {
        {row("开庭", nullopt), "[timeline_promote] case case-1 疑似庭期行未生成候选: row=row-1 date=- reason=invalid_date event=开庭"},
        {row("收到法院材料", "2024年5月6日", "传票载明应到时间另行通知"),
         "[timeline_promote] case case-1 疑似庭期行未生成候选: row=row-1 date=2024年5月6日 reason=invalid_date event=收到法院材料"},
        {row("签订合同", "2023-01-10", "见《出庭须知》"), nullopt},  // the word sits only in a book title
        {row("签订合同", "2023-01-10"), nullopt},
        {row(nullopt, "2024-05-06", "出庭"), "[timeline_promote] case case-1 疑似庭期行未生成候选: row=row-1 date=2024-05-06 reason=invalid_date event="},
        {row("开庭" + string(45, 'x')),
         "[timeline_promote] case case-1 疑似庭期行未生成候选: row=row-1 date=- reason=invalid_date event=开庭" +
             string(38, 'x')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unpromoted_hearing_row_line("case-1", "row-1", c.r, "invalid_date"), c.line)
            << c.r.event.value_or("<none>");
}

}  // namespace
}  // namespace qm::timeline_promotion

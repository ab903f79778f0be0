/*
 * Checks the home calendar from single timeline rows up to the finished JSON, and the reminder
 * feed and hearing backfill that draw on the same case data. The first two tests need no database:
 * they feed hand-built rows and nodes to the functions and look at the results. The fixture tests
 * seed cases, hearings, measures and timelines, then run a whole collection. Times are passed in
 * as fixed instants wherever the expected days depend on them, so the results don't move with the
 * clock.
 */
#include "case/home_board/home_calendar.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "case/home_board/hearing_backfill.h"
#include "case/home_board/home_board_test_support.h"
#include "desks/reminders/reminder_feed.h"

namespace qm::home_board {
namespace {

using core::Json;

// The value() call throws on text that does not parse, so a mistyped instant fails the test
// instead of running it at some other time.
core::SystemTime at(const char* rfc3339) { return core::parse_rfc3339(rfc3339).value(); }

// Fills the identity fields with fixed letters, as these tests look only at what the payload and
// the row state lead to.
TrustedTimelineRow timeline_row(std::string payload, std::string state = "ready") {
    TrustedTimelineRow r;
    r.case_id = "c";
    r.case_title = "t";
    r.row_state = std::move(state);
    r.logical_key = "k";
    r.row_id = "r";
    r.projection_id = "p";
    r.payload_json = std::move(payload);
    return r;
}

TEST(TrustedTimeline, RowsBecomeNodesOrWarnings) {
    // An event of spaces alone gives no node, just the warning.
    auto read = read_trusted_timeline_row(timeline_row(R"({"event":"  ","date":"2024-05-06"})"));
    EXPECT_FALSE(read.node);
    EXPECT_EQ(read.warnings, std::set<std::string>{"invalid_timeline_event"});
    // The date is cut down to its day, while date_text keeps the clock time as it was written.
    read = read_trusted_timeline_row(timeline_row(R"({"event":"开庭","date":"2024-05-06 09:30"})"));
    ASSERT_TRUE(read.node);
    EXPECT_EQ(read.node->date, std::optional<std::string>("2024-05-06"));
    EXPECT_EQ(read.node->date_text, std::optional<std::string>("2024-05-06 09:30"));
    // The Chinese date is not a date key, so date stays empty and a warning is added, yet the node
    // survives. The expiry text is kept as written, and the stale state adds its own warning
    // without dropping the row.
    read = read_trusted_timeline_row(
        timeline_row(R"({"event":"开庭","date":"2024年5月6日","expires_at":"2025年1月4日"})", "ready_stale"));
    ASSERT_TRUE(read.node);
    EXPECT_EQ(read.node->date, std::nullopt);
    EXPECT_EQ(read.node->expiry_text, std::optional<std::string>("2025年1月4日"));
    EXPECT_EQ(read.warnings, (std::set<std::string>{"invalid_timeline_date", "stale_timeline_report"}));
    // An override of JSON null clears the payload's date without a warning. A number is no date at
    // all and is reported as invalid.
    auto row = timeline_row(R"({"event":"开庭","date":"2024-05-06"})");
    row.date_override_json = "null";
    read = read_trusted_timeline_row(row);
    EXPECT_EQ(read.node->date_text, std::nullopt);
    row.date_override_json = "5";
    EXPECT_EQ(read_trusted_timeline_row(row).warnings, std::set<std::string>{"invalid_timeline_date"});
    // A missing date is not a fault of the row: the stale report is the one warning expected.
    EXPECT_EQ(read_trusted_timeline_row(timeline_row(R"({"event":"x"})", "report_stale")).warnings,
              std::set<std::string>{"stale_timeline_report"});
}

TEST(TrustedTimeline, NodesBecomeCalendarEvents) {
    auto node = [](std::string event, std::optional<std::string> date, std::optional<std::string> expiry) {
        TrustedTimelineNode n;
        n.case_id = "c";
        n.case_title = "t";
        n.logical_key = "k";
        n.event = std::move(event);
        n.date = std::move(date);
        n.expiry_date = std::move(expiry);
        return n;
    };
    // This instant is noon at UTC+8, well clear of midnight, so the 90-day window is counted from
    // 2025-03-01.
    const auto now = at("2025-03-01T04:00:00Z");
    // Five nodes go in and four come out. The hearing, the repayment and the judgment are relevant
    // by their words; the two plain periods sit on either side of the 90-day limit, and 举证期 is the
    // one dropped.
    auto events = timeline_node_calendar_events(
        {node("一审开庭", "2025-03-10", std::nullopt), node("答辩期", "2025-02-01", "2025-05-30"),
         node("举证期", "2025-02-01", "2025-05-31"), node("第二期还款", "2025-02-01", "2025-04-01"),
         node("判决", "2024-01-01", "2024-02-01")},
        now);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].title, "一审开庭");
    EXPECT_EQ(events[0].date, "2025-03-10");
    EXPECT_EQ(events[0].id, "timeline:c:k");
    EXPECT_EQ(events[1].title, "答辩期（届满）");  // 90 days ahead; 91 is left out
    // A repayment is listed on its expiry, 2025-04-01, but its title gets no suffix.
    EXPECT_EQ(events[2].title, "第二期还款");
    EXPECT_EQ(events[2].kind, HomeCalendarEventKind::repayment);
    EXPECT_EQ(events[3].date, "2024-02-01");  // relevant: listed however far in the past
}

class HomeCalendarFixture : public testing::HomeBoardFixture {};

TEST_F(HomeCalendarFixture, EverySourceInItsPlaceAndBadRowsAsCodes) {
    add_case("case-a", "甲案");
    add_case("case-b", "乙案");
    add_procedure("case-a", "proc-a");
    // This hearing is the record that case-a's timeline node of the same day has to give way to.
    add_hearing_version("case-a", "proc-a", "ev-a", 1, "2025-03-18");
    // The measure starts on 2024-04-01, and the calendar is expected to work out 2025-03-31 from
    // that start.
    add_measure("case-a", "pm-a", "2024-04-01", "2025-03-31");
    const std::string ds = s(space_);
    // The candidate starts at 01:00 UTC, which is 09:00 in Asia/Shanghai on the same day. That
    // puts it level with the 09:00 manual reminder, so the kind has to decide between them.
    const std::string candidate =
        R"({"eventKind":"hearing","title":"二审开庭","procedureId":"proc-a","temporal":{"temporalPrecision":"date_time","startsAtUtc":"2025-03-20T01:00:00Z","timezone":"Asia/Shanghai"},"originalTimeText":"2025年3月20日9时","venue":null,"courtroom":"第三法庭"})";
    // Good rows are mixed with two that must turn into codes: wi-2 has due text that is no date,
    // and mr-3 has a kind the calendar does not know.
    seed("INSERT INTO case_schedule_event_candidates (id, data_space_id, case_file_id, procedure_id, event_kind, "
         "payload_json, source_fact_assertion_id, source_revision, staging_id, review_state, created_at) VALUES "
         "('cand-1', " + ds + ", 'case-a', 'proc-a', 'hearing', " + s(candidate) + ", 'fa', 1, 'st', 'pending', 'x');"
         "INSERT INTO work_items (id, data_space_id, case_file_id, title, status, source_revision, created_at, "
         "updated_at, due_at_raw) VALUES ('wi-1', " + ds + ", 'case-a', '提交证据', 'open', 1, 'x', 'x', "
         "'2025-03-20 10:00'), ('wi-2', " + ds + ", 'case-a', '坏日期', 'open', 1, 'x', 'x', '下周');"
         "INSERT INTO manual_calendar_reminders (id, data_space_id, case_file_id, title, due_on, due_time, kind, "
         "note, status, created_at, updated_at) VALUES ('mr-1', " + ds + ", NULL, '交材料', '2025-03-20', '09:00', "
         "'reminder', '带原件', 'open', 'x', 'x'), ('mr-2', " + ds + ", 'case-b', '调解', '2025-03-19', NULL, "
         "'mediation', NULL, 'open', 'x', 'x'), ('mr-3', " + ds + ", NULL, '怪类型', '2025-03-19', NULL, 'party', "
         "NULL, 'open', 'x', 'x');");
    // The second entry falls on the day of case-a's hearing to show that repeats are judged case
    // by case. The blank third one supplies the timeline code.
    add_trusted_timeline("case-b", {{"t1", R"({"event":"立案受理","date":"2025-03-02"})"},
                                    {"t2", R"({"event":"一审开庭","date":"2025-03-18"})"},
                                    {"t3", R"({"event":"   "})"}});
    add_trusted_timeline("case-a", {{"t1", R"({"event":"一审开庭","date":"2025-03-18"})"}});

    auto calendar = collect_home_calendar_events(db_->pool(), space_, at("2025-03-10T04:00:00Z"));
    ASSERT_TRUE(calendar) << calendar.error().text();
    const Json j = home_calendar_projection_json(*calendar);
    EXPECT_EQ(j["state"], "partial");
    // The codes come from a set, so they are expected in alphabetical order and not in the order
    // the sources are read.
    EXPECT_EQ(j["reasonCodes"], Json({"invalid_manual_reminder_kind", "invalid_timeline_event", "invalid_work_item_date"}));
    std::vector<std::string> ids;
    for (const auto& e : j["items"]) ids.push_back(e["id"].get<std::string>());
    // case-a's timeline hearing repeats its confirmed hearing; case-b's does not.
    EXPECT_EQ(ids, (std::vector<std::string>{"timeline:case-b:t1", "schedule:ev-a", "timeline:case-b:t2",
                                             "manual-reminder:mr-2", "schedule-candidate:cand-1",
                                             "manual-reminder:mr-1", "work-item:wi-1", "preservation:pm-a"}));
    // Comparing the whole dump fixes the order of the keys too, and shows that caseId is written
    // as null while the hearing fields are absent.
    const Json& manual = j["items"][5];
    EXPECT_EQ(manual.dump(),
              R"({"id":"manual-reminder:mr-1","date":"2025-03-20","time":"09:00","title":"交材料","kind":"reminder",)"
              R"("caseId":null,"caseTitle":"个人事项","note":"带原件","manualReminderId":"mr-1"})");
    EXPECT_EQ(j["items"][4]["time"], "09:00");
    EXPECT_EQ(j["items"][4]["hearingCourtroom"], "第三法庭");
    EXPECT_EQ(j["items"][7]["date"], "2025-03-31");

    // A renewal completed in the feed leaves the calendar.
    ASSERT_TRUE(reminders::load_reminder_feed(*db_, space_, at("2025-03-10T04:00:00Z")));
    exec("UPDATE reminder_feed SET status = 'completed' WHERE source_kind = 'preservation_measure'");
    calendar = collect_home_calendar_events(db_->pool(), space_, at("2025-03-10T04:00:00Z"));
    ASSERT_TRUE(calendar);
    // The renewal was the last item before, so the work item moving to the end shows that it has
    // gone.
    EXPECT_EQ(calendar->items.back().id, "work-item:wi-1");
}

// Case-a has a recorded hearing, so its timeline hearing stays out of the feed even though the
// days differ. Case-b has no record and shows the earlier of its two timeline hearings, 2025-03-24
// and not 2025-03-26, along with the freeze on its expiry date.
TEST_F(HomeCalendarFixture, TimelineHearingsWaitInTheFeedUntilARecordCoversThem) {
    add_case("case-a", "甲案");
    add_case("case-b", "乙案");
    add_procedure("case-a", "proc-a");
    add_hearing_version("case-a", "proc-a", "ev-a", 1, "2025-03-18");
    add_trusted_timeline("case-a", {{"t1", R"({"event":"一审开庭","date":"2025-03-25"})"}});
    add_trusted_timeline("case-b", {{"t1", R"({"event":"一审开庭","date":"2025-03-26","note":"开庭地址：北京市某路1号"})"},
                                    {"t2", R"({"event":"二审开庭","date":"2025-03-24"})"},
                                    {"t3", R"({"event":"冻结银行存款","date":"2025-01-05","expires_at":"2025-04-20"})"}});
    auto feed = reminders::load_reminder_feed(*db_, space_, at("2025-03-10T04:00:00Z"));
    ASSERT_TRUE(feed) << feed.error().text();
    std::vector<std::string> got;
    for (const auto& i : feed->items) got.push_back(i.case_title + " " + i.source_kind + " " + i.title + " " + i.due_local_date);
    EXPECT_EQ(got, (std::vector<std::string>{"甲案 schedule_event 下一开庭 2025-03-18",
                                             "乙案 timeline_pending_hearing 下一开庭 · AI 识别 2025-03-24",
                                             "乙案 timeline_pending_preservation 保全到期 · AI 提取待核对 2025-04-20"}));
    EXPECT_FALSE(feed->items[1].completable);
}

TEST_F(HomeCalendarFixture, TheHearingBackfillRunsOncePerDataSpace) {
    add_case("case-b", "乙案");
    add_trusted_timeline("case-b", {{"t1", R"({"event":"一审开庭","date":"2025-03-26 09:30"})"},
                                    {"t2", R"({"event":"不开庭审理","date":"2025-03-27 09:30"})"}});
    // Counts the completion lines instead of looking for one, because the recent log can still
    // hold lines from earlier runs. The test compares with the count taken before.
    auto done_lines = [] {
        size_t n = 0;
        for (const auto& line : base::recent_log_lines())
            n += line.find("[hearing_backfill] 存量开庭补生成完成") != std::string::npos;
        return n;
    };
    const size_t before = done_lines();
    run_hearing_backfill(*db_, space_);
    EXPECT_EQ(done_lines(), before + 1);
    bool logged = false;
    // The space after the 1 keeps a count such as 10 or 12 from matching.
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.find("scanned_cases=1 ") != std::string::npos;
    EXPECT_TRUE(logged);
    // The second run for the same data space must add no completion line.
    run_hearing_backfill(*db_, space_);
    EXPECT_EQ(done_lines(), before + 1);
}

}  // namespace
}  // namespace qm::home_board

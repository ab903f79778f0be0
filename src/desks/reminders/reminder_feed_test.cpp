/*
 * Checks the reminder feed at two levels. The first tests call the pure helpers for day counting,
 * JSON output and hearing-place text with literal inputs. The later ones seed source tables
 * through a fixture, read the feed, and compare both the returned list and the stored rows, since
 * a read also reconciles the table. One test runs this same binary again as a child, which is
 * killed in the middle of a write, so part of the setup runs before any test is started.
 */
#include "desks/reminders/reminder_feed.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "foundation/db/db_test_support.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::reminders {
namespace {

using core::Json;

core::SystemTime at(const char* rfc3339) { return core::parse_rfc3339(rfc3339).value(); }

// Completability hangs on the pair, not on the kind alone: a preservation_renewal can be completed
// when it comes from a calendar entry or a recorded measure, but not when it is only pending on a
// timeline.
TEST(ReminderFeedModel, CompletableKindsAndSources) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"preservation_renewal", "timeline_pending_preservation", false},
        {"preservation_renewal", "manual_calendar", true},
        {"preservation_renewal", "preservation_measure", true},
        {"appeal_deadline", "appeal_deadline", true},
        {"hearing", "schedule_event", false},
        {"hearing", "schedule_event_candidate", false},
        {"execution_deadline", "execution_report", true},
        {"work_item", "work_item", false},
        {"custody_deadline", "criminal_custody_deadline", false},
    };
    // The pair is streamed into the message because all rows share one assertion line.
    for (const auto& [kind, source, want] : cases)
        EXPECT_EQ(reminder_feed_item_completable(kind, source), want) << kind << " " << source;
}

// The first call passes 2026-03-01 as the stored day but an instant that falls on 2 March locally.
// The expected 1 therefore shows that for date_time the instant decides, not the stored day.
TEST(ReminderFeedModel, DaysUntilDueInTheRowsZone) {
    // 16:30Z is the next day in Shanghai; at 23:00 local that is one day ahead.
    EXPECT_EQ(days_until_due("date_time", "2026-03-01T16:30:00Z", "2026-03-01", "Asia/Shanghai",
                             at("2026-03-01T15:00:00Z")),
              1);
    // For date_only the stored day counts: 15:00Z is still 1 March in Shanghai, so the difference
    // is 0.
    EXPECT_EQ(days_until_due("date_only", std::nullopt, "2026-03-01", "Asia/Shanghai", at("2026-03-01T15:00:00Z")), 0);
    // PRC is another tz database name for the same zone. A day already past gives a negative
    // count, which is how overdue rows stay distinguishable from unreadable ones.
    EXPECT_EQ(days_until_due("date_only", std::nullopt, "2026-02-28", "PRC", at("2026-03-01T04:00:00Z")), -1);
    // An unknown zone gives no count rather than falling back to some default zone.
    EXPECT_EQ(days_until_due("date_only", std::nullopt, "2026-03-01", "Mars/Olympus", at("2026-03-01T04:00:00Z")),
              std::nullopt);
    // Month and day must be padded to two digits; 2026-3-1 is refused, not normalized.
    EXPECT_EQ(days_until_due("date_only", std::nullopt, "2026-3-1", "Asia/Shanghai", at("2026-03-01T04:00:00Z")),
              std::nullopt);
    // Shanghai is eight hours ahead of UTC, so 09:30 becomes 01:30Z on the same day.
    EXPECT_EQ(manual_reminder_due_instant("2025-03-01", "09:30"), std::optional<std::string>("2025-03-01T01:30:00Z"));
    // This text has four characters, so the length check already refuses it before the separator
    // is looked at.
    EXPECT_EQ(manual_reminder_due_instant("2025-03-01", "9.30"), std::nullopt);
}

// Two kinds of absence are kept apart: caseId and dueAtUtc are written as null, while the hearing
// place and execution identity keys are left out altogether. The comparison is on dumped text, so
// key order is fixed by it too.
TEST(ReminderFeedModel, ItemJsonLeavesOutWhatIsAbsent) {
    ReminderFeedItem item;
    item.id = "r1";
    item.kind = "hearing";
    item.source_kind = "schedule_event";
    item.case_title = "个人事项";
    item.title = "下一开庭";
    item.due_local_date = "2026-03-02";
    item.timezone = "Asia/Shanghai";
    item.temporal_precision = "date_only";
    Json j = reminder_feed_item_json(item);
    EXPECT_EQ(j.dump(),
              R"({"id":"r1","kind":"hearing","sourceKind":"schedule_event","caseId":null,"caseTitle":"个人事项",)"
              R"("title":"下一开庭","dueLocalDate":"2026-03-02","dueAtUtc":null,"timezone":"Asia/Shanghai",)"
              R"("temporalPrecision":"date_only","daysUntil":0,"completable":false})");
    // Only the courtroom is given, so the later check can tell an absent court from an absent
    // place.
    item.hearing_place = home_board::HearingPlace{"第三法庭", std::nullopt, std::nullopt};
    item.execution_identity = ExecutionIdentity{"manual", "ev-1", std::nullopt};
    j = reminder_feed_item_json(item);
    // Inside an identity that is present, a missing document version is written as null and does
    // not drop its key.
    EXPECT_EQ(j["executionIdentity"].dump(), R"({"sourceKind":"manual","sourceRef":"ev-1","sourceDocumentVersion":null})");
    EXPECT_EQ(j["hearingCourtroom"], "第三法庭");
    EXPECT_FALSE(j.contains("hearingCourt"));
}

// Each call passes the court label, the venue and the courtroom in that order; what the first and
// last leave open is read out of the venue text.
TEST(HearingPlaceText, SplitsCourtroomCourtAndVenue) {
    const auto a = home_board::split_hearing_place(std::nullopt, std::nullopt, "XX市中级人民法院第三法庭");
    EXPECT_EQ(a.courtroom, std::optional<std::string>("第三法庭"));
    EXPECT_EQ(a.court, std::optional<std::string>("XX市中级人民法院"));
    // A court label that is given wins over the court named in the venue.
    EXPECT_EQ(home_board::split_hearing_place("朝阳法院", std::nullopt, "XX市中级人民法院第三法庭").court,
              std::optional<std::string>("朝阳法院"));
    // The text before the courtroom is part of a sentence here, not a bare court name, so the
    // courtroom is still taken but no court is reported.
    const auto b = home_board::split_hearing_place(std::nullopt, std::nullopt, "本院定于在XX区人民法院第一审判庭");
    EXPECT_EQ(b.courtroom, std::optional<std::string>("第一审判庭"));
    EXPECT_EQ(b.court, std::nullopt);
    // A generic 区法院 names no particular court and is not reported as one.
    EXPECT_EQ(home_board::split_hearing_place(std::nullopt, std::nullopt, "区法院第3号法庭").court, std::nullopt);
    EXPECT_EQ(home_board::split_hearing_place(std::nullopt, std::nullopt, "大法庭").courtroom, std::optional<std::string>("大法庭"));
    // A venue that only repeats the courtroom is dropped, so the same words are not shown twice.
    EXPECT_EQ(home_board::split_hearing_place(std::nullopt, "第三法庭", "第三法庭").venue, std::nullopt);
    // The length is in UTF-8 bytes, not characters: one full-width digit takes 3 bytes, and 十二
    // takes 6. A text with no leading numeral gives 0.
    EXPECT_EQ(home_board::numeral_prefix_len("３号"), 3u);
    EXPECT_EQ(home_board::numeral_prefix_len("十二法庭"), 6u);
    EXPECT_EQ(home_board::numeral_prefix_len("号"), 0u);
    // The venue equals the court label and is printed once; a courtroom of blanks adds no
    // separator or text.
    EXPECT_EQ(home_board::hearing_reminder_title("下一开庭", "朝阳法院", "朝阳法院", "  "), "下一开庭 · 朝阳法院");
    EXPECT_EQ(home_board::hearing_reminder_title("下一开庭", std::nullopt, std::nullopt, "第三法庭"), "下一开庭 · 第三法庭");
    // The address ends at the full-width comma, so the request that follows it is cut off.
    EXPECT_EQ(home_board::address_after_label("开庭地址：北京市朝阳区某路1号，请准时"), std::optional<std::string>("北京市朝阳区某路1号"));
    // An address for service is not where the hearing takes place, so this label yields nothing.
    EXPECT_EQ(home_board::address_after_label("送达地址：北京市朝阳区某路1号"), std::nullopt);
}

// ---- the feed against a database of its own ---------------------------------------

constexpr const char* kKillDbEnv = "QM_REMINDER_FEED_KILL_DB";
// Read only when the database variable is set, so whoever starts the child has to pass both.
constexpr const char* kKillSpaceEnv = "QM_REMINDER_FEED_KILL_SPACE";
// Noon on 10 March in Shanghai, so the UTC day and the local day agree and the day counts below
// can be read directly off the dates.
constexpr const char* kNow = "2025-03-10T04:00:00Z";

// In the child: one read of the feed that dies after its first write.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This lambda initializes a namespace-scope constant, so it runs before main and before any
    // test. Without the variable it returns at once and the normal run goes on.
    const char* path = std::getenv(kKillDbEnv);
    if (!path) return false;
    auto database = db::testing::open_test_pool(path);
    // Exit codes 3 and 4 separate a database that did not open from a read that came back alive;
    // neither looks like death by a signal.
    if (!database) std::_Exit(3);
    ReminderFeedHooks hooks;
    // SIGKILL cannot be caught, so no destructor runs and no rollback is issued. What remains in
    // the file is up to the database's own recovery.
    hooks.after_first_write = [] { ::raise(SIGKILL); };
    (void)load_reminder_feed(*database, std::getenv(kKillSpaceEnv), at(kNow), hooks);
    // Reached only if the read returned, for instance because nothing was written and the hook did
    // not fire.
    std::_Exit(4);
}();

// Seeds one reminder for each of four sources: a hearing, a preservation measure, an appeal
// deadline and a personal calendar entry. Tests that count items rely on exactly these four.
class ReminderFeedFixture : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        add_case("case-a", "张三诉某公司买卖合同纠纷");
        add_procedure("case-a", "proc-a");
        add_hearing_version("case-a", "proc-a", "ev-a", 1, "2025-03-20");
        add_measure("case-a", "pm-a", "2024-04-01", "2025-03-31");
        // The stored due_on of 1 March lies before receipt on 5 March, so a feed that showed the
        // stored day could not be mistaken for one that computes 20 March from the receipt.
        seed("INSERT INTO case_appeal_deadlines (id, data_space_id, case_file_id, received_on, due_on, timezone, "
             "status, recorded_by, created_at, updated_at) VALUES ('ad-a', " + s(space_) + ", 'case-a', "
             "'2025-03-05', '2025-03-01', 'Asia/Shanghai', 'open', 'user', 'x', 'x');"
             "INSERT INTO manual_calendar_reminders (id, data_space_id, case_file_id, title, due_on, due_time, kind, "
             "note, status, created_at, updated_at) VALUES ('mr-1', " + s(space_) + ", NULL, '交材料', "
             "'2025-03-12', '09:30', 'reminder', NULL, 'open', 'x', 'x')");
    }
    // A failed read is reported here and then yields an empty list, so the calling test goes on
    // with no items instead of dereferencing an error.
    ReminderFeedList read(const char* now = kNow) {
        auto list = load_reminder_feed(*db_, space_, at(now));
        EXPECT_TRUE(list) << list.error().text();
        return list ? *list : ReminderFeedList{};
    }
    // The pointer leads into the list that was passed. With a temporary, as in find(read(), ...),
    // it may be used only within the same full expression; tests that keep it hold the list in a
    // local.
    static const ReminderFeedItem* find(const ReminderFeedList& list, std::string_view source_kind) {
        for (const auto& i : list.items)
            if (i.source_kind == source_kind) return &i;
        return nullptr;
    }
    // Joins id, status, due day, completion reason and completion time with bars, with '-' for
    // null. One string comparison can then show that nothing else in the row moved.
    std::string row_state(std::string_view source_kind) {
        return db::testing::scalar_text_on(*db_, "SELECT id || '|' || status || '|' || due_local_date || '|' || "
                                                 "COALESCE(completed_reason, '-') || '|' || "
                                                 "COALESCE(completed_at, '-') FROM reminder_feed WHERE source_kind = '" +
                                                     std::string(source_kind) + "'")
            .value_or("none");
    }
    // Bumped by every commit of any other connection to the file.
    int64_t data_version(db::V5Database& watcher) {
        // The value is only meaningful when compared on the same connection, and commits made by
        // that connection itself do not change it. That is why the watcher is opened apart from
        // the pool under test.
        return db::testing::scalar_int_on(watcher, "PRAGMA data_version");
    }
};

TEST_F(ReminderFeedFixture, FirstReadInsertsAndAnUnchangedSecondReadWritesNothing) {
    const ReminderFeedList first = read();
    EXPECT_EQ(first.state, "ready");
    EXPECT_EQ(first.evaluated_at_utc, "2025-03-10T04:00:00+00:00");
    // By due date (ties by id); the appeal deadline is due fifteen days after
    // receipt, not on its stored day.
    std::vector<std::string> order;
    // Rows are compared as day plus source because their ids are not known in advance.
    for (const auto& i : first.items) order.push_back(i.due_local_date + " " + i.source_kind);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "2025-03-12 manual_calendar");
    // Two rows share 20 March and their order depends on their ids, so they are compared as a set;
    // the id order is checked separately.
    EXPECT_EQ(std::set<std::string>(order.begin() + 1, order.begin() + 3),
              (std::set<std::string>{"2025-03-20 appeal_deadline", "2025-03-20 schedule_event"}));
    EXPECT_EQ(order[3], "2025-03-31 preservation_measure");
    EXPECT_LT(first.items[1].id, first.items[2].id);
    const auto* manual = find(first, "manual_calendar");
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->kind, "manual_reminder");
    // 09:30 in Shanghai on 12 March.
    EXPECT_EQ(manual->due_at_utc, std::optional<std::string>("2025-03-12T01:30:00Z"));
    // The entry has no case, so this fixed label stands in for the case title.
    EXPECT_EQ(manual->case_title, "个人事项");
    EXPECT_EQ(manual->days_until, 2);
    // The suffix marks a measure without trace evidence.
    EXPECT_EQ(find(first, "preservation_measure")->title, "保全续封 · 工商银行账户 · 律师确认");
    EXPECT_TRUE(find(first, "preservation_measure")->completable);
    EXPECT_EQ(find(first, "schedule_event")->title, "下一开庭");
    EXPECT_FALSE(find(first, "schedule_event")->completable);
    EXPECT_TRUE(find(first, "appeal_deadline")->title.starts_with("上诉期"));

    auto watcher = db::testing::open_test_pool(db_path());
    ASSERT_TRUE(watcher);
    const int64_t before = data_version(*watcher);
    const std::string rows_before =
        db::testing::scalar_text_on(*db_, "SELECT group_concat(id || updated_at, ',') FROM reminder_feed").value_or("");
    // An hour later but on the same local day: the day counts must stay equal, while a needlessly
    // rewritten row would show a new updated_at.
    const ReminderFeedList second = read("2025-03-10T05:00:00Z");
    EXPECT_EQ(data_version(*watcher), before);
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT group_concat(id || updated_at, ',') FROM reminder_feed")
                  .value_or(""),
              rows_before);
    // Only the items are compared, since the evaluation time differs between the two reads.
    EXPECT_EQ(reminder_feed_list_json(second)["items"], reminder_feed_list_json(first)["items"]);
}

TEST_F(ReminderFeedFixture, AMovedHearingRevivesItsCompletedRowAndACancelledOneRetires) {
    read();
    // The id is the first 36 characters of the joined state; keeping it lets the test prove that
    // the same row is reused.
    const std::string id = row_state("schedule_event").substr(0, 36);
    // Set through SQL because a hearing reminder is refused by the completion call.
    exec("UPDATE reminder_feed SET status = 'completed', completed_reason = '已开完', completed_at = 'x' "
         "WHERE source_kind = 'schedule_event'");
    // With the hearing unchanged, the completed row is neither listed nor reopened.
    EXPECT_EQ(find(read(), "schedule_event"), nullptr);
    EXPECT_EQ(row_state("schedule_event"), id + "|completed|2025-03-20|已开完|x");

    add_hearing_version("case-a", "proc-a", "ev-a", 2, "2025-03-25");
    const ReminderFeedList moved = read();
    ASSERT_TRUE(find(moved, "schedule_event"));
    // The new date reopens the old row under its old id, and the completion reason and time are
    // cleared with it.
    EXPECT_EQ(find(moved, "schedule_event")->id, id);
    EXPECT_EQ(row_state("schedule_event"), id + "|active|2025-03-25|-|-");

    add_hearing_version("case-a", "proc-a", "ev-a", 3, "2025-03-25", "cancelled");
    EXPECT_EQ(find(read(), "schedule_event"), nullptr);
    // Retiring keeps the row and its last due day; it is not deleted.
    EXPECT_EQ(row_state("schedule_event"), id + "|retired|2025-03-25|-|-");
}

TEST_F(ReminderFeedFixture, CompletingAnAppealReminderCompletesItsDeadline) {
    const ReminderFeedList list = read();
    const auto* appeal = find(list, "appeal_deadline");
    const auto* hearing = find(list, "schedule_event");
    ASSERT_TRUE(appeal && hearing);
    // The refusal depends on the row's kind and source, and has a different text from that for an
    // unknown id.
    auto refused = complete_reminder_feed_item(*db_, space_, hearing->id, std::nullopt, at(kNow));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "该类提醒不支持一键办结");
    auto missing = complete_reminder_feed_item(*db_, space_, "no-such-row", std::nullopt, at(kNow));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "提醒不存在或已被清理");

    // Ordinary blanks plus an ideographic space count as no reason, so the row below shows '-' in
    // that place.
    ASSERT_TRUE(complete_reminder_feed_item(*db_, space_, appeal->id, std::string("  \u3000"), at(kNow)));
    // Completion reaches through to the source record, not just the feed row.
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT status FROM case_appeal_deadlines WHERE id = 'ad-a'"),
              std::optional<std::string>("completed"));
    const std::string completed = row_state("appeal_deadline");
    EXPECT_EQ(completed, appeal->id + "|completed|2025-03-20|-|2025-03-10T04:00:00+00:00");
    // A second click changes nothing.
    ASSERT_TRUE(complete_reminder_feed_item(*db_, space_, appeal->id, std::string("再点"), at("2025-03-11T04:00:00Z")));
    // The first reason and time stand, although the second call passed both a new reason and a
    // later time.
    EXPECT_EQ(row_state("appeal_deadline"), completed);
    // The appeal source no longer provides it: the row stays completed and is not listed.
    EXPECT_EQ(find(read(), "appeal_deadline"), nullptr);
    EXPECT_EQ(row_state("appeal_deadline"), completed);
}

TEST_F(ReminderFeedFixture, RecordedSourcesAndTheJudgeReferenceHint) {
    add_case("case-z", "已归档案");
    // The work item wi-1 points to a deadline that is only a candidate, wi-2 has no date from
    // either place, and mr-z belongs to a case that is archived at the end of the script.
    seed("INSERT INTO deadlines (id, data_space_id, case_file_id, procedure_id, title, status, due_at, timezone, "
         "source_revision, created_at) VALUES ('dl-1', " + s(space_) + ", 'case-a', 'proc-a', '举证期限', 'candidate', "
         "'2025-03-15', 'Asia/Shanghai', 1, 'x');"
         "INSERT INTO work_items (id, data_space_id, case_file_id, deadline_id, title, status, source_revision, "
         "created_at, updated_at, due_at_raw) VALUES ('wi-1', " + s(space_) + ", 'case-a', 'dl-1', '提交证据', 'open', "
         "1, 'x', 'x', '2025-03-14 10:00'), ('wi-2', " + s(space_) + ", 'case-a', NULL, '无期限', 'open', 1, 'x', "
         "'x', NULL);"
         "INSERT INTO manual_calendar_reminders (id, data_space_id, case_file_id, title, due_on, due_time, kind, "
         "note, status, created_at, updated_at) VALUES ('mr-z', " + s(space_) + ", 'case-z', '归档案事项', "
         "'2025-03-12', NULL, 'reminder', NULL, 'open', 'x', 'x');"
         "UPDATE case_files SET archived_at = 'x' WHERE id = 'case-z'");
    const ReminderFeedList list = read();
    // The deadline is not confirmed: the work item's own due text counts.
    const auto* work = find(list, "work_item");
    ASSERT_TRUE(work);
    EXPECT_EQ(work->due_local_date, "2025-03-14");
    EXPECT_EQ(work->title, "提交证据");
    size_t manual = 0;
    for (const auto& i : list.items) manual += i.source_kind == "manual_calendar";
    // The one left is the fixture's personal entry.
    EXPECT_EQ(manual, 1u);  // the archived case's entry is left out
    EXPECT_EQ(find(list, "appeal_deadline")->title, "上诉期 · 一审判决已送达，可生成承办法官裁判参考（会花元典积分）");

    seed("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
         "updated_at) VALUES ('ws-a', " + s(space_) + ", 'case', 'case-a', '工作台', 1, 'x', 'x');"
         "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, created_at, updated_at) VALUES "
         "('doc-ref', " + s(space_) + ", 'ws-a', '承办法官裁判参考（张法官）', 'x', 'x')");
    // The document's title is enough to withdraw the hint, and the next read carries the shorter
    // title into the list.
    EXPECT_EQ(find(read(), "appeal_deadline")->title, "上诉期");
    // An archived reference document no longer counts.
    seed("UPDATE workbench_documents SET archived_at = 'x' WHERE id = 'doc-ref'");
    EXPECT_EQ(find(read(), "appeal_deadline")->title, "上诉期 · 一审判决已送达，可生成承办法官裁判参考（会花元典积分）");
}

// The custody deadlines of a criminal case: a confirmed deadline bound to the
// subject's latest measure is listed until the measure is released, and a
// past one is not; nor is one whose subject was taken off the procedure, or
// whose procedure was undone.
TEST_F(ReminderFeedFixture, CustodyDeadlinesFollowTheSubjectsLatestMeasure) {
    // Every row becomes a case of its own with the same measure and deadline, varied in at most
    // one respect from the first row.
    struct Case {
        const char* due_at;
        const char* change;  // the latest change's resulting measure, or none
        const char* party;   // the subject's own latest status on the procedure, or none
        const char* procedure;  // the procedure's own latest status, or none
        bool listed;
    };
    const Case cases[] = {
        {"2025-03-20T02:00:00Z", nullptr, nullptr, nullptr, true},
        {"2025-03-20T02:00:00Z", "arrest", nullptr, nullptr, true},
        {"2025-03-20T02:00:00Z", "released", nullptr, nullptr, false},
        {"2025-03-01T02:00:00Z", nullptr, nullptr, nullptr, false},
        {"2025-03-20T02:00:00Z", nullptr, "active", nullptr, true},
        {"2025-03-20T02:00:00Z", nullptr, "retracted", nullptr, false},
        {"2025-03-20T02:00:00Z", nullptr, nullptr, "active", true},
        {"2025-03-20T02:00:00Z", nullptr, nullptr, "retracted", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The running number goes into each id, so the cases cannot share a party, procedure or
        // measure by accident.
        const std::string k = std::to_string(n++), id = "case-c" + k, ds = s(space_), cs = s(id), proc = s("proc-c" + k),
                          party = s("party-c" + k), measure = s("cm-c" + k), deadline = s("dl-c" + k);
        add_case(id, "刑事案件" + k, case_domain::CaseClassification::criminal);
        // The registry row is common to all cases, hence the insert that ignores a duplicate.
        std::string sql =
            "INSERT OR IGNORE INTO procedure_type_registry (id, domain, display_name, created_at) VALUES "
            "('criminal_trial_first', 'criminal', '刑事一审', 'x');"
            "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
            "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
            "created_operation_id, created_at, updated_at) VALUES (" + proc + ", " + ds + ", " + cs +
            ", 'criminal_trial_first', 'criminal', 1, 1, 'in_progress', 'firm_handled', 'confirmed', 'user', 0, "
            "'op', 'x', 'x');"
            "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
            "created_operation_id, created_at) VALUES (" + party + ", " + ds + ", " + cs +
            ", 'natural_person', '王五', 'op', 'x');"
            "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, legal_role, "
            "assertion_status, user_locked, created_operation_id, created_at) VALUES (" + s("pp-c" + k) + ", " + ds +
            ", " + cs + ", " + proc + ", " + party + ", '被告人', 'confirmed', 0, 'op', 'x');"
            "INSERT INTO criminal_custody_measures (id, data_space_id, case_file_id, subject_party_entity_id, "
            "procedure_id, measure_kind, assertion_status, fact_assertion_id, evidence_anchor_id, created_operation_id, "
            "source_revision, created_at) VALUES (" + measure + ", " + ds + ", " + cs + ", " + party + ", " + proc +
            ", 'detention', 'confirmed', 'fa', 'ea', 'op', 1, 'x');"
            "INSERT INTO deadlines (id, data_space_id, case_file_id, procedure_id, title, status, due_at, timezone, "
            "source_revision, created_at) VALUES (" + deadline + ", " + ds + ", " + cs + ", " + proc +
            ", '羁押期限届满', 'confirmed', " + s(c.due_at) + ", 'Asia/Shanghai', 1, 'x');"
            "INSERT INTO criminal_custody_deadlines (id, data_space_id, case_file_id, subject_party_entity_id, "
            "procedure_id, custody_measure_id, deadline_id, assertion_status, fact_assertion_id, evidence_anchor_id, "
            "operation_id, source_revision, created_at) VALUES (" + s("cd-c" + k) + ", " + ds + ", " + cs + ", " +
            party + ", " + proc + ", " + measure + ", " + deadline + ", 'confirmed', 'fa', 'ea', 'op', 1, 'x');";
        // Revision 2 is above the measure's revision 1. With no change row, the measure's own
        // kind, detention, is what counts.
        if (c.change)
            sql += "INSERT INTO criminal_custody_changes (id, data_space_id, case_file_id, subject_party_entity_id, "
                   "procedure_id, custody_measure_id, change_kind, previous_measure_kind, resulting_measure_kind, "
                   "assertion_status, fact_assertion_id, evidence_anchor_id, operation_id, source_revision, created_at) "
                   "VALUES (" + s("cc-c" + k) + ", " + ds + ", " + cs + ", " + party + ", " + proc + ", " + measure +
                   ", 'changed', 'detention', " + s(c.change) + ", 'confirmed', 'fa', 'ea', 'op', 2, 'x');";
        if (c.party)
            sql += "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, "
                   "state, operation_id, result_revision, created_at) VALUES (" + s("st-c" + k) + ", " + ds + ", " +
                   cs + ", 'procedure_party', " + s("pp-c" + k) + ", " + s(c.party) + ", 'op', 2, 'x');";
        if (c.procedure)
            sql += "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, "
                   "state, operation_id, result_revision, created_at) VALUES (" + s("sp-c" + k) + ", " + ds + ", " +
                   cs + ", 'procedure', " + proc + ", " + s(c.procedure) + ", 'op', 2, 'x');";
        seed(sql);
    }
    // One read serves all the cases, so an unlisted one also shows that its neighbours do not
    // bring it back.
    const auto list = read();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "case-c" + std::to_string(i);
        const auto it = std::find_if(list.items.begin(), list.items.end(), [&](const ReminderFeedItem& item) {
            return item.source_kind == "criminal_custody_deadline" && item.case_id == id;
        });
        EXPECT_EQ(it != list.items.end(), cases[i].listed) << id;
        if (it != list.items.end()) {
            EXPECT_EQ(it->title, "羁押期限届满");
            // 02:00Z is 10:00 in Shanghai, still the same day.
            EXPECT_EQ(it->due_local_date, "2025-03-20");
        }
    }
}

TEST_F(ReminderFeedFixture, AKillInsideTheReconciliationLeavesNothingHalfWritten) {
    // The child opens the fixture's own database file, so the rows it would write come from the
    // four seeded sources.
    ASSERT_TRUE(home_board::testing::rerun_killed("reminder-feed-kill",
                                                  {{kKillDbEnv, db_path()}, {kKillSpaceEnv, space_}}));
    auto reopened = db::testing::open_test_pool(db_path());
    ASSERT_TRUE(reopened);
    // The child died after its first write, so a count of 1 would mean that rows are committed one
    // by one.
    EXPECT_EQ(db::testing::scalar_int_on(*reopened, "SELECT count(*) FROM reminder_feed"), 0);
    auto list = load_reminder_feed(*reopened, space_, at(kNow));
    ASSERT_TRUE(list) << list.error().text();
    // The next ordinary read starts over and writes the full set, without any repair step.
    EXPECT_EQ(list->items.size(), 4u);
}

}  // namespace
}  // namespace qm::reminders

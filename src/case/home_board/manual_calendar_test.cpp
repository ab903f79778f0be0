/*
 * Runs the manual calendar commands by name through the command table and checks both their
 * answers and the rows they leave. The fixture copies a business database, makes sure it holds a
 * data space and a principal, sets a manual clock, puts database and clock into the managed state
 * and registers the commands. The tests then send JSON arguments through the fixture's call helper
 * and read the reminders table back with plain SQL. The state has to be filled before the first
 * call, because the commands get their database and clock from it.
 */
#include "case/home_board/manual_calendar.h"
#include "case/ticktick_sync/ticktick_sync.h"

#include <gtest/gtest.h>

#include "case/case_domain/case_files.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "casework/appeal_deadline/appeal_deadline.h"
#include "case/home_board/commands.h"
#include "test_scope.h"

namespace qm::home_board {
namespace {

using core::Json;

class ManualCalendarFixture : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, while the static queue is made once and serves all
    // the tables.
    ManualCalendarFixture() : table_(&queue()) {}
    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir_));
        ASSERT_TRUE(opened) << opened.error().text();
        db_ = std::make_shared<db::V5Database>(std::move(*opened));
        // Seeded when the copy has no data space, so that the lookup below finds a row to put in
        // space_.
        if (db::testing::scalar_int_on(*db_, "SELECT count(*) FROM data_spaces") == 0)
            db::testing::exec_on(*db_, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" +
                                           core::new_uuid_v4() + "', 'personal', '2026-01-01T00:00:00+00:00')");
        space_ = db::testing::scalar_text_on(*db_, "SELECT id FROM data_spaces").value_or("");
        // The principal row carries space_, so the data space has to be settled and read back
        // before this insert.
        if (db::testing::scalar_int_on(*db_, "SELECT count(*) FROM execution_principals") == 0)
            db::testing::exec_on(*db_, "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                       "created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space_ +
                                           "', 'local_user', '" + core::new_uuid_v4() +
                                           "', '2026-01-01T00:00:00+00:00')");
        principal_ = db::testing::scalar_text_on(*db_, "SELECT id FROM execution_principals").value_or("");
        // The quarter second is deliberate input for the timestamp check: .25 has to come back
        // from the database as .250 with a +00:00 offset.
        clock_->set_now(core::parse_rfc3339("2026-03-01T02:00:00.25Z").value());
        state_.manage(db_);
        // Stored as the base type core::Clock, since managed state is asked for by type; clock_
        // keeps the ManualClock type that set_now needs.
        state_.manage(std::shared_ptr<core::Clock>(clock_));
        register_home_board_commands(table_);
    }
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    // Going through call_command tests the decoding of arguments as well, which is where the
    // refusal of an unknown kind comes from.
    commands::CommandAnswer call(std::string name, Json args) {
        return commands::call_command(
            table_, state_, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    // The checks are EXPECT because gtest's ASSERT macros work only in functions that return void.
    std::string add_case(const std::string& id) {
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        EXPECT_TRUE(case_domain::create_case_file(txn->conn(), id, space_, principal_, "甲案",
                                                  case_domain::CaseClassification::civil_commercial));
        EXPECT_TRUE(txn->commit());
        return id;
    }
    std::string text(const std::string& sql) { return db::testing::scalar_text_on(*db_, sql).value_or("<null>"); }
    int64_t count(const std::string& sql) { return db::testing::scalar_int_on(*db_, sql); }

    // Declared first and so destroyed last: members go in reverse order, and the directory must
    // outlast the database inside it.
    qm::testing::TempDir dir_;
    std::shared_ptr<db::V5Database> db_;
    std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
    std::string space_, principal_;
    commands::CommandTable table_;
    commands::ManagedState state_;
};

TEST_F(ManualCalendarFixture, CreateChecksInOrderAndWritesNothingOnRefusal) {
    add_case("case-a");
    db::testing::exec_on(*db_, "UPDATE case_files SET archived_at = NULL WHERE id = 'case-a'");
    const std::string archived = add_case("case-old");
    // Archives case-old alone, which gives the refusal table a case that exists but may not be
    // linked.
    db::testing::exec_unguarded(*db_, "case_files",
                                "UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" +
                                    archived + "'");
    struct Case {
        Json input;
        const char* refusal;
    };
    // The first input is wrong twice, with a blank title and the date "bad", and must be refused
    // for its title, which proves that the title is checked before the date. The others have one
    // fault apiece: month 13, an hour without its leading zero, an archived case and an unknown
    // kind.
    const Case cases[] = {
        {{{"title", "  "}, {"date", "bad"}, {"kind", "reminder"}}, "手动事项标题不能为空"},
        {{{"title", "交材料"}, {"date", "2026-13-01"}, {"kind", "reminder"}}, "事项日期不是有效的 YYYY-MM-DD"},
        {{{"title", "交材料"}, {"date", "2026-03-05"}, {"time", "9:30"}, {"kind", "reminder"}},
         "事项时间不是有效的 HH:MM"},
        {{{"title", "交材料"}, {"date", "2026-03-05"}, {"kind", "reminder"}, {"caseId", archived}},
         "关联案件不存在或已归档"},
        {{{"title", "交材料"}, {"date", "2026-03-05"}, {"kind", "meeting"}},
         "invalid args `input` for command `create_manual_calendar_reminder_v5`: unknown variant `meeting`, "
         "expected one of `hearing`, `mediation`, `preservation_renewal`, `repayment`, `reminder`"},
    };
    for (const auto& c : cases) {
        const auto a = call("create_manual_calendar_reminder_v5", Json{{"input", c.input}});
        ASSERT_FALSE(a.ok()) << a.body();
        EXPECT_EQ(a.error()->text(), c.refusal);
    }
    EXPECT_EQ(count("SELECT count(*) FROM manual_calendar_reminders"), 0);

    // The counter is not part of the fixture and may already have moved, so the test compares a
    // difference and not a fixed number.
    const uint64_t passes = ticktick_sync::ticktick_reminder_sync_passes();
    // Padded title, date and time must be stored trimmed, while the blank case id and the empty
    // note must become NULL. The query below shows those two as 'personal' and 'none'.
    const auto made = call("create_manual_calendar_reminder_v5",
                           Json{{"input", {{"title", " 调解 "}, {"date", " 2026-03-05 "}, {"time", " 09:30 "},
                                           {"kind", "mediation"}, {"caseId", "  "}, {"note", ""}}}});
    ASSERT_TRUE(made.ok()) << made.body();
    const std::string id = made.json()->get<std::string>();
    EXPECT_EQ(ticktick_sync::ticktick_reminder_sync_passes(), passes + 1);
    // In SQL, joining NULL with || makes the whole text NULL, so the two nullable columns go
    // through coalesce first.
    EXPECT_EQ(text("SELECT title || '|' || due_on || '|' || due_time || '|' || kind || '|' || "
                   "coalesce(case_file_id, 'personal') || '|' || coalesce(note, 'none') || '|' || status || '|' || "
                   "created_at || '|' || updated_at FROM manual_calendar_reminders WHERE id = '" + id + "'"),
              "调解|2026-03-05|09:30|mediation|personal|none|open|2026-03-01T02:00:00.250+00:00|"
              "2026-03-01T02:00:00.250+00:00");
}

TEST_F(ManualCalendarFixture, CompleteAndDeleteOnlyOpenEntries) {
    auto make = [&] {
        const auto a = call("create_manual_calendar_reminder_v5",
                            Json{{"input", {{"title", "还款"}, {"date", "2026-03-05"}, {"kind", "repayment"}}}});
        EXPECT_TRUE(a.ok()) << a.body();
        return a.json()->get<std::string>();
    };
    // Two entries are needed because completing or deleting one closes it for good.
    const std::string first = make();
    const std::string second = make();
    EXPECT_TRUE(call("complete_manual_calendar_reminder_v5", Json{{"manualReminderId", first}}).ok());
    const auto again = call("complete_manual_calendar_reminder_v5", Json{{"manualReminderId", first}});
    EXPECT_EQ(again.error()->text(), "事项不存在或已处理");
    EXPECT_EQ(call("delete_manual_calendar_reminder_v5", Json{{"manualReminderId", first}}).error()->text(),
              "事项不存在或已处理");
    EXPECT_TRUE(call("delete_manual_calendar_reminder_v5", Json{{"manualReminderId", second}}).ok());
    // An unknown id gets the same text as a closed entry, so the answer does not tell the two
    // apart.
    EXPECT_EQ(call("delete_manual_calendar_reminder_v5", Json{{"manualReminderId", "nope"}}).error()->text(),
              "事项不存在或已处理");
    // A deleted entry keeps its row and only changes status. Sorting by status makes the joined
    // text independent of the random ids.
    EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM manual_calendar_reminders "
                   "ORDER BY status)"),
              "completed,deleted");
}

}  // namespace
}  // namespace qm::home_board

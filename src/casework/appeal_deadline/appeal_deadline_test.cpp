/*
 * Checks the appeal deadline from the plain date rule up to the agent's tool. Two tests need no
 * case data: one reads a row of constants by column name, the other runs the table of receipt and
 * due dates through the rule. The fixture tests use the registered commands and the tool on a case
 * database, with a clock they can set and a hub whose events they collect. The same table also
 * goes through the command, so both paths must give the same due dates.
 */
#include "casework/appeal_deadline/appeal_deadline.h"
#include "case/ticktick_sync/ticktick_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/commands/event_hub.h"
#include "case/case_records/case_records_test_support.h"

namespace qm::appeal_deadline {
namespace {

using core::Json;
using namespace std::chrono;

// Takes UTC, while the rule counts days at UTC+08:00: from hour 16 on, the rule already sees the
// next day.
core::SystemTime utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

// Dates go in and are compared as text, so a row covers parsing, the rule and formatting together.
// The coverage belongs to the date fifteen days on, before any move to a working day.
struct DueCase {
    const char* received;
    const char* due;
    std::string_view coverage;
};
// Receipt date, due date and calendar coverage.
const std::vector<DueCase> kDueTable = {
    {"2026-03-02", "2026-03-17", kCoverageOfficial2026},  // an ordinary working day
    {"2025-12-17", "2026-01-04", kCoverageOfficial2026},  // New Year, then a make-up Sunday
    {"2025-12-20", "2026-01-04", kCoverageOfficial2026},  // a make-up Sunday at once
    {"2026-01-31", "2026-02-24", kCoverageOfficial2026},  // the nine Spring Festival days
    {"2026-04-18", "2026-05-06", kCoverageOfficial2026},  // Labour Day
    {"2026-06-05", "2026-06-22", kCoverageOfficial2026},  // a holiday weekend
    {"2026-09-05", "2026-09-20", kCoverageOfficial2026},  // a make-up Sunday
    {"2026-09-20", "2026-10-08", kCoverageOfficial2026},  // National Day on weekdays
    {"2026-12-16", "2026-12-31", kCoverageOfficial2026},  // the last known day
    {"2026-12-17", "2027-01-01", kCoverageWeekendsOnly},  // no 2027 holidays are known
    {"2027-01-01", "2027-01-18", kCoverageWeekendsOnly},  // a weekend skipped
};

// Each field comes from the column of its name, wherever the query puts it;
// NULL is empty text, and a number, a blob or broken text names its column.
TEST(AppealDeadlineRow, ReadByColumnName) {
    // An in-memory database will do, as the query selects constants and needs no table.
    auto conn = db::Connection::open(":memory:", db::OpenMode{});
    ASSERT_TRUE(conn.has_value());
    // The due_on argument brings its own alias and trailing comma, so empty text removes the
    // column altogether. The columns stand in another order than in kOpenSql with a number among
    // them, so reading by position would fail.
    auto read = [&](const std::string& due_on) {
        auto st = conn->query("SELECT 'Asia/Shanghai' AS timezone, 7 AS extra, NULL AS case_title, " + due_on +
                              " 'r' AS received_on, 'c1' AS case_file_id, 'd1' AS id");
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(*st->step());
        return read_open_appeal_deadline_row(*st);
    };
    auto ok = read("'2026-02-01' AS due_on,");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->id, "d1");
    EXPECT_EQ(ok->case_file_id, "c1");
    EXPECT_EQ(ok->case_title, "");
    EXPECT_EQ(ok->received_on, "r");
    EXPECT_EQ(ok->due_on, "2026-02-01");
    EXPECT_EQ(ok->timezone, "Asia/Shanghai");
    // In turn: no such column, an integer, a blob, and text that is not valid UTF-8. None of them
    // may pass as empty text the way NULL does.
    for (const char* bad : {"", "20260201 AS due_on,", "x'00' AS due_on,", "CAST(x'ff' AS TEXT) AS due_on,"}) {
        auto r = read(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_NE(r.error().text().find("due_on"), std::string::npos) << bad << ": " << r.error().text();
    }
}

TEST(AppealDeadlineRule, DueDatesCoverageAndAcceptedTexts) {
    // For 2026-04-18, fifteen days on is 3 May, inside the run from 1 to 5 May, so the due date is
    // 6 May.
    for (const DueCase& c : kDueTable) {
        const auto received = parse_received_on(c.received);
        ASSERT_TRUE(received) << c.received;
        const AppealDueDate due = compute_appeal_due_date(*received);
        EXPECT_EQ(format_calendar_date(due.due_on), c.due) << c.received;
        EXPECT_EQ(due.calendar_coverage, c.coverage) << c.received;
    }
    // The white space includes the ideographic space U+3000, and one-digit months and days come
    // out padded to two.
    for (const char* same : {" 2026-03-02 ", "\u30002026-03-02\u3000", "2026-3-2", "\t2026-03-02\n"}) {
        const auto d = parse_received_on(same);
        ASSERT_TRUE(d) << same;
        EXPECT_EQ(format_calendar_date(*d), "2026-03-02") << same;
    }
    // The last four fail in number(): a five-digit year, a three-digit day, the empty year before
    // a leading dash, and a sign. 2026-02-30 and month 13 have the right shape and fail at ok().
    for (const char* bad : {"2026/03/02", "2026-03-02T00:00", "20260302", "", "2026-02-30", "2026-13-01",
                            "12026-01-01", "2026-03-002", "-2026-03-02", "2026-03-+2"}) {
        const auto d = parse_received_on(bad);
        ASSERT_FALSE(d) << bad;
        EXPECT_EQ(d.error().text(), "收文日期无效，请填写 YYYY-MM-DD") << bad;
    }
    // 23:30 UTC on 1 March is already 2 March in the appeal time zone.
    const auto now = utc(2026, 3, 1, 23, 30);
    EXPECT_TRUE(check_received_on("2026-03-02", now));
    EXPECT_EQ(check_received_on("2026-03-03", now).error().text(), "收文日期不能晚于今天");
    // With dashes this date would be refused as a future one; the format error wins because
    // parsing comes first.
    EXPECT_EQ(check_received_on("2026/03/03", now).error().kind, AppealDeadlineError::Kind::InvalidReceivedOn);
    EXPECT_EQ(AppealDeadlineError::from_db(db::DbError{db::DbError::Kind::Other, 0, "disk I/O error"}).text(),
              "上诉期读取失败：disk I/O error");
}

// Adds the appeal commands, a settable clock and a watched event hub to the shared case fixture.
// Tests drive the commands by name and look at the table directly where a view could hide what is
// stored.
class AppealDeadlineTest : public case_records::testing::CaseRecordsFixture {
protected:
    void SetUp() override {
        // The base has to be set up first, since table_ and state_ used below are its members.
        CaseRecordsFixture::SetUp();
        register_appeal_deadline_commands(table_);
        state_->manage(std::shared_ptr<core::Clock>(clock_));
        // hub_ is a member of the fixture, so the shared pointer gets a deleter that does nothing;
        // the default one would delete an object that was not made with new.
        state_->manage(std::shared_ptr<commands::EventHub>(&hub_, [](commands::EventHub*) {}));
        // Flattens an event to one line of name, kind, scope and case, the form event_of() builds.
        // A missing key becomes empty text.
        hub_.subscribe([this](const std::string& name, const Json& payload) {
            events_.push_back(name + " " + payload.value("kind", "") + " " + payload.value("scope", "") + " " +
                              payload.value("caseFileId", ""));
        });
    }
    std::string civil_case(const std::string& title) { return add_case(title); }
    Json record(const std::string& case_id, const std::string& received) {
        return ok("record_case_appeal_deadline_v5", Json{{"caseId", case_id}, {"receivedOn", received}});
    }
    // Reads the stored column past the commands, which matters for due_on because the view
    // recomputes it.
    std::string row_text(const std::string& column, const std::string& case_id) {
        return text("SELECT " + column + " FROM case_appeal_deadlines WHERE case_file_id = '" + case_id + "'");
    }
    int64_t rows(const std::string& case_id) {
        return count("SELECT count(*) FROM case_appeal_deadlines WHERE case_file_id = '" + case_id + "'");
    }
    std::string event_of(const std::string& case_id) {
        return "workbench-event case-data-changed reminders " + case_id;
    }
    // With state_ in the context the tool reports to hub_, where the fixture listens. case_id is
    // the run's case and may differ from the one the tool is bound to.
    host_tools::ToolCallContext context_of(std::optional<std::string> case_id) {
        host_tools::ToolCallContext ctx;
        ctx.database = db_;
        ctx.case_id = std::move(case_id);
        ctx.managed_state = state_.get();
        return ctx;
    }
    // Noon on 1 February 2027 at UTC+08:00, later than the last receipt date in kDueTable,
    // 2027-01-01, so no table row is refused as a future date.
    std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(utc(2027, 2, 1, 4));
    commands::EventHub hub_;
    std::vector<std::string> events_;
};

TEST_F(AppealDeadlineTest, TheTableThroughTheCommandOnASetClock) {
    for (const DueCase& c : kDueTable) {
        const std::string id = civil_case(std::string("上诉期 ") + c.received);
        // Clears events from before the recording, so the comparison below sees the recording's
        // own and nothing else.
        events_.clear();
        const uint64_t passes = ticktick_sync::ticktick_reminder_sync_passes();
        const Json view = record(id, c.received);
        EXPECT_EQ(view["receivedOn"], c.received);
        EXPECT_EQ(view["dueOn"], c.due) << c.received;
        EXPECT_EQ(view["calendarCoverage"], c.coverage) << c.received;
        EXPECT_EQ(view["caseId"], id);
        EXPECT_EQ(view["timezone"], "Asia/Shanghai");
        EXPECT_EQ(view["status"], "open");
        EXPECT_EQ(view["recordedBy"], "user");
        // Checked apart from the view: the view works its due date out again and would cover up a
        // wrong stored one.
        EXPECT_EQ(row_text("due_on", id), c.due);
        EXPECT_EQ(events_, std::vector<std::string>{event_of(id)});
        // The command sets off one reminder sync pass for a recording, whereas the tool sets off
        // none.
        EXPECT_EQ(ticktick_sync::ticktick_reminder_sync_passes(), passes + 1);
        std::vector<std::string> keys;
        for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "caseId", "receivedOn", "dueOn", "timezone", "status",
                                                  "recordedBy", "calendarCoverage"}));
        // Compared as dumped text, so the key order has to match as well as the values.
        EXPECT_EQ(ok("get_case_appeal_deadline_v5", Json{{"caseId", id}}).dump(), view.dump());
    }
}

TEST_F(AppealDeadlineTest, RecordingAgainKeepsTheRowAndReopensIt) {
    const std::string id = civil_case("甲诉乙买卖合同纠纷");
    // The id comes with white space around it, and the row must still be found under the plain id.
    const Json first = record(" " + id + "\u3000", "2026-03-02");
    const std::string created = row_text("created_at", id);
    // Set by hand, to see the next recording put the status back to 'open'.
    exec("UPDATE case_appeal_deadlines SET status = 'completed' WHERE case_file_id = '" + id + "'");
    // Without this step both recordings would carry the same time, and the check that updated_at
    // is later than created_at would fail.
    clock_->advance(hours{1});
    const Json second = record(id, "2026-04-18");
    EXPECT_EQ(rows(id), 1);
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["status"], "open");
    EXPECT_EQ(second["dueOn"], "2026-05-06");
    EXPECT_EQ(row_text("created_at", id), created);
    EXPECT_GT(row_text("updated_at", id), created);

    // Today (in Shanghai) is accepted, tomorrow refused and nothing changes.
    clock_->set_now(utc(2027, 3, 9, 20));  // 10 March, 04:00 in Shanghai
    EXPECT_EQ(record(id, "2027-03-10")["receivedOn"], "2027-03-10");
    // Both refusals below come from the date check, before a transaction is opened, so neither an
    // event nor a change to the row may follow.
    events_.clear();
    EXPECT_EQ(refusal("record_case_appeal_deadline_v5", Json{{"caseId", id}, {"receivedOn", "2027-03-11"}}),
              "收文日期不能晚于今天");
    EXPECT_EQ(refusal("record_case_appeal_deadline_v5", Json{{"caseId", id}, {"receivedOn", "2027/03/01"}}),
              "收文日期无效，请填写 YYYY-MM-DD");
    EXPECT_EQ(row_text("received_on", id), "2027-03-10");
    EXPECT_TRUE(events_.empty());
}

TEST_F(AppealDeadlineTest, WhichCasesTheRuleAppliesTo) {
    const std::string civil = civil_case("民事一审");
    EXPECT_TRUE(*case_supports_appeal_deadline(pool(), scope.data_space_id, civil));

    const std::string administrative = civil_case("行政案件");
    // Nothing else about the case changes, so the classification alone turns the answer to no.
    exec("UPDATE case_files SET primary_classification = 'administrative' WHERE id = '" + administrative + "'");
    EXPECT_FALSE(*case_supports_appeal_deadline(pool(), scope.data_space_id, administrative));
    EXPECT_EQ(refusal("record_case_appeal_deadline_v5", Json{{"caseId", administrative}, {"receivedOn", "2026-03-02"}}),
              "当前只支持民事一审判决书的十五日上诉期");

    // Recorded before it is archived, so that a row exists which the single read still returns and
    // the open list must leave out.
    const std::string archived = civil_case("已归档");
    record(archived, "2026-03-02");
    archive(archived);
    EXPECT_FALSE(*case_supports_appeal_deadline(pool(), scope.data_space_id, archived));
    events_.clear();
    // An archived, an unknown and a blank id share one refusal.
    for (const std::string& id : {archived, std::string("case-none"), std::string("  ")})
        EXPECT_EQ(refusal("record_case_appeal_deadline_v5", Json{{"caseId", id}, {"receivedOn", "2026-03-02"}}),
                  "案件不存在或已归档")
            << id;
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(rows(administrative), 0);
    // The read checks nothing of the case.
    EXPECT_EQ(ok("get_case_appeal_deadline_v5", Json{{"caseId", archived}})["receivedOn"], "2026-03-02");
    EXPECT_TRUE(ok("get_case_appeal_deadline_v5", Json{{"caseId", "case-none"}}).is_null());
    // The case id is right but the data space is not, and the query needs both to match.
    EXPECT_FALSE(*case_supports_appeal_deadline(pool(), "another-space", civil));

    auto conn = db_->acquire();
    ASSERT_TRUE(conn);
    auto open = list_open_appeal_deadlines(conn->get(), scope.data_space_id);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());  // the archived case's row takes no part
}

TEST_F(AppealDeadlineTest, ProceduresAndTheFocusDecide) {
    const std::string at = "2026-03-01T00:00:00+00:00";
    // The case's own creation operation carries the rows below.
    auto operation = [&](const std::string& c) {
        return text("SELECT id FROM domain_operations WHERE case_file_id = '" + c + "' ORDER BY result_revision LIMIT 1");
    };
    // The domain is fixed to 'civil', so the type decides whether a procedure fits the rule. No
    // status event is written, which the query counts as active.
    auto procedure = [&](const std::string& c, const std::string& op, const std::string& type, int seq) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
             "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
             "created_operation_id, created_at, updated_at) VALUES ('" + id + "', '" + scope.data_space_id + "', '" +
             c + "', '" + type + "', 'civil', " + std::to_string(seq) + ", 0, 'in_progress', 'firm_handled', "
             "'confirmed', 'manual', 0, '" + op + "', '" + at + "', '" + at + "')");
        return id;
    };
    // An empty procedure_id is stored as NULL, a focus on nothing. The revision settles which
    // event is latest, as they share one created_at.
    auto focus = [&](const std::string& c, const std::string& op, const std::string& procedure_id, int revision) {
        exec("INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, operation_id, "
             "result_revision, created_at) VALUES ('" + core::new_uuid_v4() + "', '" + scope.data_space_id + "', '" +
             c + "', " + (procedure_id.empty() ? std::string("NULL") : "'" + procedure_id + "'") + ", '" + op +
             "', " + std::to_string(revision) + ", '" + at + "')");
    };
    auto supported = [&](const std::string& c) { return *case_supports_appeal_deadline(pool(), scope.data_space_id, c); };

    const std::string first_only = civil_case("只有一审");
    const std::string op1 = operation(first_only);
    const std::string trial = procedure(first_only, op1, "trial_first", 1);
    EXPECT_TRUE(supported(first_only));
    // 'retracted' is now the latest state of the only procedure. Its row still exists, so the case
    // does not pass as one without procedures either.
    exec("INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, state, "
         "operation_id, result_revision, created_at) VALUES ('" + core::new_uuid_v4() + "', '" + scope.data_space_id +
         "', '" + first_only + "', 'procedure', '" + trial + "', 'retracted', '" + op1 + "', 1, '" + at + "')");
    EXPECT_FALSE(supported(first_only));
    EXPECT_EQ(refusal("record_case_appeal_deadline_v5", Json{{"caseId", first_only}, {"receivedOn", "2026-03-02"}}),
              "当前只支持民事一审判决书的十五日上诉期");

    // The focus on a second instance takes it away; a later focus on no
    // procedure leaves the second instance as the latest that names one.
    const std::string appealed = civil_case("已上诉");
    const std::string op2 = operation(appealed);
    procedure(appealed, op2, "trial_first", 1);
    const std::string second = procedure(appealed, op2, "trial_second", 2);
    // There is no focus event yet, so the active first instance is enough, whatever other
    // procedures exist.
    EXPECT_TRUE(supported(appealed));
    focus(appealed, op2, second, 1);
    EXPECT_FALSE(supported(appealed));
    // The NULL finds no partner in the query's join, so the event of revision 1 still decides.
    focus(appealed, op2, "", 2);
    EXPECT_FALSE(supported(appealed));
}

TEST_F(AppealDeadlineTest, TheToolRecordsForItsOwnCaseOnly) {
    const std::string a = civil_case("甲案"), b = civil_case("乙案");
    // A run without scope gets the tool as well; the end of this test calls it to see it refuse.
    auto unbound = appeal_deadline_tools_for_run(std::nullopt);
    ASSERT_EQ(unbound.size(), 1u);
    auto tools = appeal_deadline_tools_for_run(AppealDeadlineToolBinding{scope.data_space_id, a});
    ASSERT_EQ(tools.size(), 1u);
    host_tools::HostTool& tool = *tools[0];
    EXPECT_EQ(tool.name(), "record_appeal_deadline");
    EXPECT_TRUE(tool.mutates());
    EXPECT_EQ(tool.input_schema()["required"], Json::array({"receivedOn"}));
    EXPECT_EQ(tool.input_schema()["properties"]["receivedOn"]["minLength"], 10);
    EXPECT_EQ(tool.input_schema()["properties"]["receivedOn"]["maxLength"], 10);

    events_.clear();
    const uint64_t passes = ticktick_sync::ticktick_reminder_sync_passes();
    // The tool is built with default options, so it goes by the system clock and not by clock_;
    // the receipt date has to lie in the real past.
    const auto out = tool.call(Json{{"receivedOn", "2026-01-31"}}, context_of(a));
    ASSERT_TRUE(out) << out.error().text();
    // Exact text, key order included. 31 January plus fifteen days is 15 February, which the
    // holiday run moves to the 24th.
    EXPECT_EQ(out->content,
              R"({"calendarCoverage":"official_2026","dueOn":"2026-02-24","receivedOn":"2026-01-31","status":"recorded","timezone":"Asia/Shanghai"})");
    EXPECT_EQ(row_text("recorded_by", a), "assistant");
    EXPECT_EQ(events_, std::vector<std::string>{event_of(a)});
    EXPECT_EQ(ticktick_sync::ticktick_reminder_sync_passes(), passes);  // the tool starts no reminder pass

    // One call that must fail. context_case is the run's case, while the tool stays bound to a.
    // Just the start of the message is compared, because argument errors go on with a detail.
    struct Refusal {
        Json args;
        std::optional<std::string> context_case;
        host_tools::HostToolError::Kind kind;
        std::string message_start;
    };
    using K = host_tools::HostToolError::Kind;
    // The first two have good arguments and fail on the case. The next three fail on their
    // arguments, which are looked at first. The last gets as far as the date check, and its
    // refusal is Internal, not InvalidArguments.
    const std::vector<Refusal> refusals = {
        {Json{{"receivedOn", "2026-03-02"}}, b, K::Internal, "登记上诉期案件与当前 Host run 不一致"},
        {Json{{"receivedOn", "2026-03-02"}}, std::nullopt, K::Internal, "登记上诉期案件与当前 Host run 不一致"},
        {Json{{"receivedOn", "2026-03-02"}, {"caseId", b}}, a, K::InvalidArguments, "上诉期收文日参数无效："},
        {Json::object(), a, K::InvalidArguments, "上诉期收文日参数无效："},
        {Json{{"receivedOn", 20260302}}, a, K::InvalidArguments, "上诉期收文日参数无效："},
        {Json{{"receivedOn", "2099-01-01"}}, a, K::Internal, "收文日期不能晚于今天"},
    };
    events_.clear();
    for (const Refusal& r : refusals) {
        const auto refused = tool.call(r.args, context_of(r.context_case));
        ASSERT_FALSE(refused) << r.args.dump();
        EXPECT_EQ(refused.error().kind, r.kind) << r.args.dump();
        EXPECT_EQ(refused.error().message.rfind(r.message_start, 0), 0u) << refused.error().message;
    }
    // The context holds a case and a database, so the missing binding alone causes this refusal.
    const auto no_binding = unbound[0]->call(Json{{"receivedOn", "2026-03-02"}}, context_of(a));
    ASSERT_FALSE(no_binding);
    EXPECT_EQ(no_binding.error().message, "登记上诉期尚未绑定当前 Host run，拒绝执行");
    // Two of the refused calls named b, one in the context and one in the arguments, and neither
    // may leave a row; a keeps the date of the one successful call.
    EXPECT_EQ(rows(b), 0);
    EXPECT_EQ(row_text("received_on", a), "2026-01-31");
    EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace qm::appeal_deadline

/*
 * Tests execution deadlines at three levels: the text and reference helpers, the parser for the
 * report's Markdown sections, and the reminder feed with its completion command on a seeded
 * database. The fixture creates one enforcement case with a workspace and an empty report
 * document, and write_version then adds report versions the way a run would. Feed reads and
 * completions use one fixed time on 2025-03-10, and the due dates in the sample rows are chosen
 * around that day.
 */
#include "host_services/execution_deadlines.h"

#include <gtest/gtest.h>

#include "host_services/execution_report_sections.h"
#include "host_services/home_board_test_support.h"
#include "host_services/reminder_feed.h"

namespace qm::host_services {
namespace {

using core::Json;

// value() throws on a malformed literal, so a typing error fails the test instead of supplying a
// wrong time.
core::SystemTime at(const char* rfc3339) { return core::parse_rfc3339(rfc3339).value(); }

TEST(ExecutionDeadlineTexts, TitlesReferencesAndDates) {
    // The limit is 40 characters: 40 stay unchanged, while 41 become the first 40 plus an
    // ellipsis.
    const std::string forty(40, 'a');
    EXPECT_EQ(truncate_deadline_text(forty), forty);
    EXPECT_EQ(truncate_deadline_text(forty + "b"), forty + "…");
    // Containment alone must not make a match. Empty text matches nothing, and the two-character
    // text is too little to match the longer title that begins with it, while the six-character
    // one below does match.
    EXPECT_FALSE(deadline_texts_match("", "x"));
    EXPECT_FALSE(deadline_texts_match("查封", "查封房产"));
    EXPECT_TRUE(deadline_texts_match("申请强制执行", "申请强制执行立案"));
    // The document ID contains colons itself, so the reference can only be taken apart from its
    // right end. The padded text must give the hash of the trimmed text, which keeps the reference
    // stable when only the cell's spacing changes.
    const std::string ref = report_row_version_ref("doc:with:colons", "progress", 3, "  冻结账户 ", 7);
    EXPECT_EQ(ref, "doc:with:colons:progress:3:sha256-v1:" + core::sha256_hex("冻结账户") + ":version-v2:7");
    const auto parsed = parse_report_row_version_ref(ref);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->document_id, "doc:with:colons");
    EXPECT_EQ(parsed->section, "progress");
    EXPECT_EQ(parsed->index, 3u);
    EXPECT_EQ(parsed->version, 7);
    // The first reference has no version suffix, and the second has a version that is not a
    // number. Neither may parse.
    EXPECT_FALSE(parse_report_row_version_ref("doc:progress:3:sha256-v1:x"));
    EXPECT_FALSE(parse_report_row_version_ref("doc:progress:3:sha256-v1:x:version-v2:seven"));
    // Outer spaces and the time of day are dropped, while a date written with slashes is refused.
    EXPECT_EQ(parse_report_date(" 2024-03-05 09:30 "), std::optional<std::string>("2024-03-05"));
    EXPECT_EQ(parse_report_date("2024/03/05"), std::nullopt);
    // In the C++ literal the double backslash is one, so the cell holds an escaped pipe. It must
    // stay within the first cell and lose its backslash, giving two cells instead of three.
    const auto cells = split_report_table_row("| a \\| b | c |");
    ASSERT_TRUE(cells);
    EXPECT_EQ(*cells, (std::vector<std::string>{"a | b", "c"}));
}

// The header has seven columns with the due date in the sixth. The row constants below are
// appended directly to it, and each ends in a newline so that the table stays unbroken.
constexpr const char* kProgressHeader =
    "## 三、执行进程\n| 日期 | 环节 | 事项 | 结果/状态 | 下一动作 | 到期日 | 来源 |\n| --- | --- | --- | --- | --- | --- | --- |\n";
constexpr const char* kRowFreeze = "| 2025-03-01 | 查封冻结扣押 | 冻结被执行人银行账户 | 已冻结 | 续冻 | 2025-04-01 | 裁定书 |\n";
constexpr const char* kRowVehicle = "| 2025-03-02 | 财产调查 | 调查车辆登记 | 进行中 |  | 2025-04-10 | 查询回执 |\n";
// This row has no due date and so gives no deadline of its own. Placed first, it moves the rows
// below it down by one index.
constexpr const char* kRowFiling = "| 2025-02-20 | 执行立案 | 立案受理 | 已立案 |  |  | 受理通知书 |\n";
// Supplies one lead and two next steps. Only the first next step has a suggested deadline, so the
// section adds a single deadline to the feed.
constexpr const char* kRest =
    "\n## 四、财产线索\n| 被执行人 | 线索类型 | 线索内容 | 来源 | 来源日期 | 状态 | 可执行性 | 建议动作 |\n"
    "| --- | --- | --- | --- | --- | --- | --- | --- |\n| 某公司 | 银行存款 | 工行账户 | 查询 | 2025-03-01 | 已查控 | 高 | 续冻 |\n"
    "\n## 五、下一步\n| 事项 | 类型 | 建议期限 | 依据 |\n| --- | --- | --- | --- |\n"
    "| 申请续冻银行账户 | 期限提醒 | 2025-03-25 | 冻结期限届满前 |\n| 约谈被执行人 | 沟通 |  |  |\n";

TEST(ExecutionReportSections, TablesBecomeRows) {
    // The added second row has three defects at once: a segment outside the accepted names, month
    // 13 in the due date and an eighth cell. The parser is expected to keep the row, replace the
    // segment, drop the date and count each defect once.
    const auto parsed = parse_execution_report_sections(std::string("# 执行工作报告\n") + kProgressHeader + kRowFreeze +
                                                        "| 2025-03-02 | 评估 | 评估房产 | 进行中 |  | 2025-13-01 | x | 多余 |\n" +
                                                        kRest);
    ASSERT_EQ(parsed.progress.size(), 2u);
    EXPECT_EQ(parsed.progress[0].due_on, std::optional<std::string>("2025-04-01"));
    EXPECT_EQ(parsed.progress[1].segment, "其他");
    EXPECT_EQ(parsed.progress[1].due_on, std::nullopt);
    EXPECT_EQ(parsed.counts.at("progress_due_on_invalid"), 1u);
    EXPECT_EQ(parsed.counts.at("progress_extra_columns"), 1u);
    EXPECT_EQ(parsed.counts.at("progress_segment_normalized"), 1u);
    ASSERT_EQ(parsed.leads.size(), 1u);
    EXPECT_TRUE(parsed.has_source_date);
    ASSERT_EQ(parsed.next_steps.size(), 2u);
    EXPECT_EQ(parsed.next_steps[1].suggested_deadline, std::nullopt);
    // The comparison is on the dumped text, so the order of the keys matters as well as their
    // values.
    EXPECT_EQ(report_row_json(parsed.next_steps[0]).dump(),
              R"({"item":"申请续冻银行账户","kind":"期限提醒","suggestedDeadline":"2025-03-25","basis":"冻结期限届满前"})");
    // A section heading without a table and a section that is absent altogether must give
    // different errors.
    const auto missing = parse_execution_report_sections("## 三、执行进程\n没有表格\n");
    EXPECT_EQ(missing.section_errors.at("progress"), "表头不符：未找到表格");
    EXPECT_EQ(missing.section_errors.at("next_step"), "缺少「五、下一步」节");
}

class ExecutionDeadlineFixture : public testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        add_case("case-e", "某银行诉某公司执行案", case_domain::CaseClassification::enforcement);
        // The document starts at version 0 without a body, so a test has no report until it calls
        // write_version.
        seed("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('ws-e', " + s(space_) + ", 'case', 'case-e', '执行工作台', 1, 'x', 'x');"
             "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, created_at, "
             "updated_at) VALUES ('doc-e', " + s(space_) + ", 'ws-e', '执行工作报告', 0, 'x', 'x')");
    }
    // A run writes version `version` of the report: the body, its receipt and its section rows.
    void write_version(int version, const std::string& body) {
        // The version is also pasted into dates as the last digit of "2025-03-0", so only 1 to 9
        // give a valid day; version 2 is dated 2025-03-02.
        const std::string v = std::to_string(version), run = "run-" + v, session = "session-" + v;
        // The receipt repeats the document, version, run and session stored in the version row
        // below. Keep both in step when changing either.
        const Json receipt = {{"schema", "execution_report_receipt/v1"}, {"kind", "execution_report"},
                              {"caseFileId", "case-e"}, {"documentId", "doc-e"}, {"documentVersion", version},
                              {"runId", run}, {"sessionId", session}, {"sourceAppendixValid", 1},
                              {"correctionProjectionStatus", nullptr}};
        std::string sql =
            "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, source_run_id, "
            "source_session_id, created_at) VALUES ('doc-e', " + v + ", " + s(body) + ", " + s(principal_) + ", " +
            s(run) + ", " + s(session) + ", '2025-03-0" + v + "T00:00:00Z');"
            "UPDATE workbench_documents SET current_version = " + v + ", current_body = " + s(body) +
            ", updated_at = '2025-03-0" + v + "T00:00:00Z' WHERE id = 'doc-e';"
            "INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, "
            "detail_json, principal_id, occurred_at) VALUES (" + s(space_) +
            ", 'ws-e', 'document', 'doc-e', 'execution_report_receipt', " + s(receipt.dump()) + ", " + s(principal_) +
            ", 'x');";
        // The section rows come from the parser under test, so they agree with the body by
        // construction. A parser change therefore also changes what the feed tests see.
        const auto parsed = parse_execution_report_sections(body);
        // Generic because the three sections hold different row types. It only appends to the SQL
        // text, which is run once at the end. The ordinal counts from 0 within each section.
        auto rows = [&](const char* section, const auto& list) {
            for (size_t i = 0; i < list.size(); ++i)
                sql += "INSERT INTO execution_report_section_rows (id, data_space_id, case_file_id, document_id, "
                       "document_version, section, ordinal, payload_json, created_at) VALUES (" +
                       s(core::new_uuid_v4()) + ", " + s(space_) + ", 'case-e', 'doc-e', " + v + ", '" + section +
                       "', " + std::to_string(i) + ", " + s(report_row_json(list[i]).dump()) + ", 'x');";
        };
        rows("progress", parsed.progress);
        rows("lead", parsed.leads);
        rows("next_step", parsed.next_steps);
        seed(sql);
    }
    ReminderFeedList feed() {
        auto list = load_reminder_feed(*db_, space_, at("2025-03-10T04:00:00Z"));
        // ASSERT macros need a function that returns void, so a failure is recorded with EXPECT
        // and an empty list is returned for the test to go on with.
        EXPECT_TRUE(list) << list.error().text();
        return list ? *list : ReminderFeedList{};
    }
    // The pointer refers into the list passed in. Keep that list in a variable if the item is used
    // later; a temporary from feed() is good only within the same expression, as in the null
    // checks below.
    static const ReminderFeedItem* titled(const ReminderFeedList& list, std::string_view title) {
        for (const auto& i : list.items)
            if (i.title == title) return &i;
        return nullptr;
    }
};

// Completes a deadline of version 1, then writes a version 2 in which the same row has moved down,
// and checks that the deadline stays completed. The other deadlines must stay open.
TEST_F(ExecutionDeadlineFixture, ACompletedReportDeadlineSurvivesARowInsertedAbove) {
    write_version(1, std::string("# 执行工作报告\n") + kProgressHeader + kRowFreeze + kRowVehicle + kRest);
    const ReminderFeedList first = feed();
    std::vector<std::string> titles;
    for (const auto& i : first.items)
        if (i.kind == "execution_deadline") titles.push_back(i.due_local_date + " " + i.title);
    // The expected order is by due date across both sections, so the next step due on 2025-03-25
    // comes before the progress rows. The title prefix differs between next steps and progress
    // rows.
    EXPECT_EQ(titles, (std::vector<std::string>{"2025-03-25 执行事项 · 申请续冻银行账户",
                                                "2025-04-01 执行到期 · 冻结被执行人银行账户",
                                                "2025-04-10 执行到期 · 调查车辆登记"}));
    const auto* freeze = titled(first, "执行到期 · 冻结被执行人银行账户");
    ASSERT_TRUE(freeze && freeze->execution_identity);
    EXPECT_TRUE(freeze->completable);
    EXPECT_EQ(freeze->execution_identity->source_kind, "report_progress");
    EXPECT_EQ(freeze->execution_identity->source_document_version, std::optional<int64_t>(1));

    // The one-click command leaves execution deadlines to their own completion.
    auto refused = complete_reminder_feed_item(*db_, space_, freeze->id, std::nullopt, at("2025-03-10T04:00:00Z"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "该类提醒不支持一键办结");
    // The source kind is wrong on purpose while the other fields fit the reminder. The refusal
    // must therefore come from the kind alone, as the same input succeeds once it is corrected.
    CompleteExecutionDeadlineInput in{"case-e", freeze->id, "execution_report", freeze->execution_identity->source_ref,
                                      "2025-04-01", 1};
    auto wrong_kind = complete_execution_deadline(*db_, in, at("2025-03-10T04:00:00Z"));
    ASSERT_FALSE(wrong_kind);
    EXPECT_EQ(wrong_kind.error(), "期限来源已变化，请刷新并核对");
    in.source_kind = "report_progress";
    ASSERT_TRUE(complete_execution_deadline(*db_, in, at("2025-03-10T04:00:00Z")));
    // Repeating the same input must report a changed state, a different error from the changed
    // source expected after version 2.
    auto again = complete_execution_deadline(*db_, in, at("2025-03-10T04:00:00Z"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "期限状态已变化，请刷新并核对");
    EXPECT_EQ(titled(feed(), "执行到期 · 冻结被执行人银行账户"), nullptr);

    // Version 2 inserts a row above: the completion follows the row to its new reference.
    write_version(2, std::string("# 执行工作报告\n") + kProgressHeader + kRowFiling + kRowFreeze + kRowVehicle + kRest);
    // The input still carries version 1 and its old reference, so it must be refused as a changed
    // source even though the deadline itself was completed.
    auto stale = complete_execution_deadline(*db_, in, at("2025-03-10T04:00:00Z"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "期限来源已变化，请刷新并核对");
    const ReminderFeedList second = feed();
    EXPECT_EQ(titled(second, "执行到期 · 冻结被执行人银行账户"), nullptr);
    // The vehicle row was never completed, so it must still be listed, now tied to version 2.
    const auto* vehicle = titled(second, "执行到期 · 调查车辆登记");
    ASSERT_TRUE(vehicle && vehicle->execution_identity);
    EXPECT_EQ(vehicle->execution_identity->source_document_version, std::optional<int64_t>(2));
    // The filing row takes index 0 in version 2, which moves the freeze row from 0 to 1. The
    // completed status is looked up under the reference built from that new index and version.
    const std::string moved_ref = report_row_version_ref("doc-e", "progress", 1, "冻结被执行人银行账户", 2);
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT status FROM reminder_feed WHERE source_ref = '" + moved_ref + "'"),
              std::optional<std::string>("completed"));
    // One row in total shows that the stored reminder was re-keyed, not copied to a second row.
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM reminder_feed WHERE kind = 'execution_deadline' "
                                               "AND title = '执行到期 · 冻结被执行人银行账户'"),
              1);
}

TEST_F(ExecutionDeadlineFixture, ProgressEventsGiveManualDeadlines) {
    // Of the four events, pe-1 is due in ten days, pe-2 is superseded by pe-3, pe-3 has no due
    // date and pe-4 was due on 2025-02-07. That is 31 days before 2025-03-10, one day beyond the
    // 30-day cut.
    seed("INSERT INTO execution_progress_events (id, data_space_id, case_file_id, label, summary, due_on, source_kind, "
         "created_at) VALUES ('pe-1', " + s(space_) + ", 'case-e', '提交续封申请', 's', '2025-03-20', 'user', 'x'), "
         "('pe-2', " + s(space_) + ", 'case-e', '旧的', 's', '2025-03-21', 'user', 'x'), "
         "('pe-3', " + s(space_) + ", 'case-e', '更正', 's', NULL, 'user', 'x');"
         "UPDATE execution_progress_events SET supersedes_event_id = 'pe-2' WHERE id = 'pe-3';"
         "INSERT INTO execution_progress_events (id, data_space_id, case_file_id, label, summary, due_on, source_kind, "
         "created_at) VALUES ('pe-4', " + s(space_) + ", 'case-e', '逾期很久', 's', '2025-02-07', 'user', 'x')");
    // Without a case only pe-1 is left. With the case named below, the overdue pe-4 is expected as
    // well, which makes two.
    auto all = collect_execution_deadlines(*db_, space_, std::nullopt, "2025-03-10");
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].title, "执行到期 · 提交续封申请");
    EXPECT_EQ((*all)[0].deadline_origin, "manual");
    auto one_case = collect_execution_deadlines(*db_, space_, std::string("case-e"), "2025-03-10");
    ASSERT_TRUE(one_case);
    EXPECT_EQ(one_case->size(), 2u);  // no 30-day cut for one case
    const ReminderFeedList list = feed();
    const auto* event = titled(list, "执行到期 · 提交续封申请");
    ASSERT_TRUE(event && event->execution_identity);
    // A manual deadline is identified by its event ID, and its document version is an explicit
    // null because no report stands behind it.
    EXPECT_EQ(reminder_feed_item_json(*event)["executionIdentity"].dump(),
              R"({"sourceKind":"manual","sourceRef":"pe-1","sourceDocumentVersion":null})");
}

}  // namespace
}  // namespace qm::host_services

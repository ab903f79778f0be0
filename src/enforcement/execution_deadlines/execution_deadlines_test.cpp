/*
 * Checks how deadlines are read from a report's Markdown tables and from progress events, and how
 * a reminder or its completion outlives the report version it came from. The text and parser tests
 * need no database; the others share a fixture whose write_version stores a body, the rows parsed
 * from that body and an acceptance receipt. They then call collection, preservation or carry-over
 * directly on a pooled connection, or go through feed(), which also brings the stored reminders in
 * line with the current report. Order matters: a version must be written before feed() can make
 * reminders from it, and a hand-made reminder must use the reference of the version, section and
 * index it stands for. The tests with deadlines take 10 March 2025 as today.
 */
#include "enforcement/execution_deadlines/execution_deadlines.h"

#include <gtest/gtest.h>

#include "enforcement/execution_deadlines/execution_report_sections.h"
#include "case/home_board/home_board_test_support.h"
#include "desks/reminders/reminder_feed.h"
#include "desks/execution_deadline_sync/execution_deadline_sync.h"

namespace qm::execution_deadlines {
namespace {

using core::Json;

// A malformed literal makes value() throw, so a typing error fails the test instead of giving it
// some default time.
core::SystemTime at(const char* rfc3339) { return core::parse_rfc3339(rfc3339).value(); }

TEST(ExecutionDeadlineTexts, TitlesReferencesAndDates) {
    const std::string forty(40, 'a');
    EXPECT_EQ(truncate_deadline_text(forty), forty);
    // 41 characters are cut to 40 and the ellipsis is added after them, so a shortened text is 41
    // characters long in all.
    EXPECT_EQ(truncate_deadline_text(forty + "b"), forty + "…");
    EXPECT_FALSE(deadline_texts_match("", "x"));
    // In this pair and the next, one text is the beginning of the other. The two-character one is
    // refused and the six-character one accepted, so being contained is not enough for a match.
    EXPECT_FALSE(deadline_texts_match("查封", "查封房产"));
    EXPECT_TRUE(deadline_texts_match("申请强制执行", "申请强制执行立案"));
    // The document id has colons of its own, so a parser cannot simply split from the left. The
    // item is padded with spaces to show that the digest is taken over the trimmed text.
    const std::string ref = report_row_version_ref("doc:with:colons", "progress", 3, "  冻结账户 ", 7);
    EXPECT_EQ(ref, "doc:with:colons:progress:3:sha256-v1:" + core::sha256_hex("冻结账户") + ":version-v2:7");
    const auto parsed = parse_report_row_version_ref(ref);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->document_id, "doc:with:colons");
    EXPECT_EQ(parsed->section, "progress");
    EXPECT_EQ(parsed->index, 3u);
    EXPECT_EQ(parsed->version, 7);
    // Neither text is a version reference: this one ends after the digest part, and the next has a
    // word where the version number belongs.
    EXPECT_FALSE(parse_report_row_version_ref("doc:progress:3:sha256-v1:x"));
    EXPECT_FALSE(parse_report_row_version_ref("doc:progress:3:sha256-v1:x:version-v2:seven"));
    // Surrounding spaces and the time of day are dropped, leaving the calendar date; a date
    // written with slashes is refused, not converted.
    EXPECT_EQ(parse_report_date(" 2024-03-05 09:30 "), std::optional<std::string>("2024-03-05"));
    EXPECT_EQ(parse_report_date("2024/03/05"), std::nullopt);
    // An escaped pipe belongs to the cell's text and loses its backslash, so this line has two
    // cells and not three.
    const auto cells = split_report_table_row("| a \\| b | c |");
    ASSERT_TRUE(cells);
    EXPECT_EQ(*cells, (std::vector<std::string>{"a | b", "c"}));
}

// Progress rows must keep this order of seven columns: the item is the third cell and the due date
// the sixth. The tests build references from the item's text and the row's zero-based position in
// the table.
constexpr const char* kProgressHeader =
    "## 三、执行进程\n| 日期 | 环节 | 事项 | 结果/状态 | 下一动作 | 到期日 | 来源 |\n| --- | --- | --- | --- | --- | --- | --- |\n";
constexpr const char* kRowFreeze = "| 2025-03-01 | 查封冻结扣押 | 冻结被执行人银行账户 | 已冻结 | 续冻 | 2025-04-01 | 裁定书 |\n";
constexpr const char* kRowVehicle = "| 2025-03-02 | 财产调查 | 调查车辆登记 | 进行中 |  | 2025-04-10 | 查询回执 |\n";
// This row has no due date and so gives no deadline. Put above the others, it raises their index
// by one without changing their lines.
constexpr const char* kRowFiling = "| 2025-02-20 | 执行立案 | 立案受理 | 已立案 |  |  | 受理通知书 |\n";
// The leads section gives none of the deadlines expected below; it stands between the two tables
// that do, as a full report has it.
constexpr const char* kLeads =
    "\n## 四、财产线索\n| 被执行人 | 线索类型 | 线索内容 | 来源 | 来源日期 | 状态 | 可执行性 | 建议动作 |\n"
    "| --- | --- | --- | --- | --- | --- | --- | --- |\n| 某公司 | 银行存款 | 工行账户 | 查询 | 2025-03-01 | 已查控 | 高 | 续冻 |\n";
constexpr const char* kNextHeader = "\n## 五、下一步\n| 事项 | 类型 | 建议期限 | 依据 |\n| --- | --- | --- | --- |\n";
// This step gives a deadline, having both the reminder kind and a date. The meeting step below has
// neither.
constexpr const char* kStepRenew = "| 申请续冻银行账户 | 期限提醒 | 2025-03-25 | 冻结期限届满前 |\n";
constexpr const char* kStepMeet = "| 约谈被执行人 | 沟通 |  |  |\n";
const std::string kRest = std::string(kLeads) + kNextHeader + kStepRenew + kStepMeet;
// Text after a blank line below a table: the table is no longer strict, so
// the section is not confirmed, while its rows still read.
constexpr const char* kNote = "\n以上为摘要。\n";

// A report with these progress rows and next-step rows.
std::string report(const std::string& progress, const std::string& next = std::string(kStepRenew) + kStepMeet) {
    // Only the progress and next-step rows vary. An empty `progress` leaves a table with a header
    // and no rows, which is an empty section and not a missing one.
    return std::string("# 执行工作报告\n") + kProgressHeader + progress + kLeads + kNextHeader + next;
}

// Faults in single cells are counted and the row is kept, while a missing table or heading is
// reported as an error of the whole section.
TEST(ExecutionReportSections, TablesBecomeRows) {
    // The second row carries three faults at once: a segment that is not a known one, a due date
    // in month 13 and an eighth cell in a table of seven columns.
    const auto parsed = parse_execution_report_sections(std::string("# 执行工作报告\n") + kProgressHeader + kRowFreeze +
                                                        "| 2025-03-02 | 评估 | 评估房产 | 进行中 |  | 2025-13-01 | x | 多余 |\n" +
                                                        kRest);
    ASSERT_EQ(parsed.progress.size(), 2u);
    EXPECT_EQ(parsed.progress[0].due_on, std::optional<std::string>("2025-04-01"));
    // The unknown segment becomes the catch-all value, and the impossible date becomes no date, so
    // the row stays readable but can give no deadline.
    EXPECT_EQ(parsed.progress[1].segment, "其他");
    EXPECT_EQ(parsed.progress[1].due_on, std::nullopt);
    EXPECT_EQ(parsed.counts.at("progress_due_on_invalid"), 1u);
    EXPECT_EQ(parsed.counts.at("progress_extra_columns"), 1u);
    EXPECT_EQ(parsed.counts.at("progress_segment_normalized"), 1u);
    ASSERT_EQ(parsed.leads.size(), 1u);
    EXPECT_TRUE(parsed.has_source_date);
    ASSERT_EQ(parsed.next_steps.size(), 2u);
    EXPECT_EQ(parsed.next_steps[1].suggested_deadline, std::nullopt);
    // The whole text is compared, so the key names and their order are fixed here too.
    // write_version stores this same text as a row's payload.
    EXPECT_EQ(report_row_json(parsed.next_steps[0]).dump(),
              R"({"item":"申请续冻银行账户","kind":"期限提醒","suggestedDeadline":"2025-03-25","basis":"冻结期限届满前"})");
    // The progress heading is there without a table, while the next-step heading is absent
    // altogether; the two get different messages.
    const auto missing = parse_execution_report_sections("## 三、执行进程\n没有表格\n");
    EXPECT_EQ(missing.section_errors.at("progress"), "表头不符：未找到表格");
    EXPECT_EQ(missing.section_errors.at("next_step"), "缺少「五、下一步」节");
}

// Sets up one enforcement case with a workspace and an empty report document, and offers helpers
// that write report versions, receipts and reminders straight into the tables.
class ExecutionDeadlineFixture : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        // The case comes first, then the workspace that names it, then the document that names the
        // workspace.
        add_case("case-e", kCaseTitle, case_domain::CaseClassification::enforcement);
        seed("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('ws-e', " + s(space_) + ", 'case', 'case-e', '执行工作台', 1, 'x', 'x')");
        add_document("doc-e");
    }
    static constexpr const char* kCaseTitle = "某银行诉某公司执行案";

    void add_document(const std::string& id) {
        // A new document stands at version 0 with no version row, so the case has no current
        // report until write_version is called.
        seed("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, created_at, "
             "updated_at) VALUES (" + s(id) + ", " + s(space_) + ", 'ws-e', '执行工作报告', 0, 'x', 'x')");
    }
    // An acceptance receipt of a run-written version, with its correction status.
    void add_receipt(int version, const Json& correction_status, const std::string& document = "doc-e") {
        // Run and session ids are built by the same pattern as in write_version, so the receipt
        // names the very run and session stored with that version. Changing the pattern in one
        // place alone would part them.
        const std::string v = std::to_string(version);
        const Json receipt = {{"schema", "execution_report_receipt/v1"}, {"kind", "execution_report"},
                              {"caseFileId", "case-e"}, {"documentId", document}, {"documentVersion", version},
                              {"runId", "run-" + document + "-" + v}, {"sessionId", "session-" + document + "-" + v},
                              {"sourceAppendixValid", 1}, {"correctionProjectionStatus", correction_status}};
        seed("INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, "
             "detail_json, principal_id, occurred_at) VALUES (" + s(space_) + ", 'ws-e', 'document', " + s(document) +
             ", 'execution_report_receipt', " + s(receipt.dump()) + ", " + s(principal_) + ", 'x')");
    }
    // A run writes version `version` of the report: the body, its receipt and
    // its section rows; `day` of March 2025 orders it among the case's versions.
    void write_version(int version, const std::string& body, const std::string& document = "doc-e", int day = 0) {
        const std::string v = std::to_string(version), run = "run-" + document + "-" + v,
                          session = "session-" + document + "-" + v;
        char created[32];
        // Without `day` the version number is the day of the month, so version 2 is dated
        // 2025-03-02 and later versions sort later. With a second document, `day` has to be given
        // to place the versions of both in order.
        std::snprintf(created, sizeof created, "2025-03-%02dT00:00:00Z", day ? day : version);
        std::string sql =
            "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, source_run_id, "
            "source_session_id, created_at) VALUES (" + s(document) + ", " + v + ", " + s(body) + ", " +
            s(principal_) + ", " + s(run) + ", " + s(session) + ", " + s(created) + ");"
            "UPDATE workbench_documents SET current_version = " + v + ", current_body = " + s(body) +
            ", updated_at = " + s(created) + " WHERE id = " + s(document) + ";";
        // The stored rows are parsed from the same body that is stored, so the two agree by
        // construction. A test that needs them to differ has to alter the rows afterwards.
        const auto parsed = parse_execution_report_sections(body);
        auto rows = [&](const char* section, const auto& list) {
            // Ordinals start at 0 and have no gaps; they are the same index that a row's reference
            // carries.
            for (size_t i = 0; i < list.size(); ++i)
                sql += "INSERT INTO execution_report_section_rows (id, data_space_id, case_file_id, document_id, "
                       "document_version, section, ordinal, payload_json, created_at) VALUES (" +
                       s(core::new_uuid_v4()) + ", " + s(space_) + ", 'case-e', " + s(document) + ", " + v + ", '" +
                       section + "', " + std::to_string(i) + ", " + s(report_row_json(list[i]).dump()) + ", 'x');";
        };
        rows("progress", parsed.progress);
        rows("lead", parsed.leads);
        rows("next_step", parsed.next_steps);
        seed(sql);
        // A null correction status stands for a version accepted without a correction. Tests that
        // need another status replace or edit this receipt.
        add_receipt(version, nullptr, document);
    }
    // A feed row of a report deadline, as an earlier reconciliation left it.
    void add_reminder(const std::string& ref, const std::string& title, const std::string& due,
                      const std::string& status = "active") {
        seed("INSERT INTO reminder_feed (id, data_space_id, source_kind, source_ref, kind, case_file_id, case_title, "
             "title, due_local_date, due_at_utc, timezone, temporal_precision, status, created_at, updated_at) VALUES (" +
             s(core::new_uuid_v4()) + ", " + s(space_) + ", 'execution_report', " + s(ref) +
             ", 'execution_deadline', 'case-e', " + s(kCaseTitle) + ", " + s(title) + ", " + s(due) +
             ", NULL, 'Asia/Shanghai', 'date_only', " + s(status) + ", 'x', 'x')");
    }
    std::optional<std::string> status_of(const std::string& ref) {
        // The outer SELECT gives one row even when no reminder has the reference; its value is
        // then NULL and reads as nullopt. A plain query would return no row at all.
        return db::testing::scalar_text_on(*db_, "SELECT (SELECT status FROM reminder_feed WHERE source_ref = " + s(ref) + ")");
    }

    static std::string vref(std::string_view section, size_t index, std::string_view item, int64_t version) {
        return report_row_version_ref("doc-e", section, index, item, version);
    }
    // The candidate the collection makes for a report row.
    static ExecutionDeadlineCandidate report_candidate(std::string_view section, size_t index, const std::string& item,
                                                       const std::string& due, int64_t version) {
        // Title and reference treat the item differently: the title takes the shortened text, the
        // reference a digest of the full item. Two long items can therefore share a title and
        // still have different references.
        const bool progress = section == "progress";
        return ExecutionDeadlineCandidate{version, std::nullopt, "case-e", kCaseTitle, due,
                                          (progress ? "执行到期 · " : "执行事项 · ") + truncate_deadline_text(item),
                                          vref(section, index, item, version), "execution_report",
                                          progress ? "report_progress" : "report_next_step"};
    }
    // origin|reference|read from version|kept under version|due|title
    static std::string shown(const ExecutionDeadlineCandidate& c) {
        auto number = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
        return c.deadline_origin + "|" + c.source_ref + "|" + number(c.source_document_version) + "|" +
               number(c.preserved_under_version) + "|" + c.due_local_date + "|" + c.title;
    }
    // By default no current candidates are passed, so no reminder can be recognised as moved to a
    // new row, and the result shows what the walk through the versions finds by itself.
    std::vector<std::string> preserved(const std::vector<ExecutionDeadlineCandidate>& current = {}) {
        auto conn = db_->acquire();
        EXPECT_TRUE(conn);
        if (!conn) return {};
        auto got = collect_preserved_execution_deadlines(conn->get(), space_, "case-e", kCaseTitle, current);
        // The error is read only when the expectation fails, because the macro evaluates the
        // streamed part in its failing branch alone.
        EXPECT_TRUE(got) << got.error().text();
        std::vector<std::string> out;
        if (got)
            for (const auto& c : *got) out.push_back(shown(c));
        return out;
    }
    // The case's own candidates from the current report, as the reconciliation passes them.
    std::vector<ExecutionDeadlineCandidate> current_candidates() {
        // The collection also returns deadlines kept from earlier versions. Those have
        // preserved_under_version set and are filtered out below, since they must not count as
        // rows of the current report.
        auto all = collect_execution_deadlines(*db_, space_, std::string("case-e"), "2025-03-10");
        EXPECT_TRUE(all) << all.error().text();
        std::vector<ExecutionDeadlineCandidate> out;
        if (all)
            for (const auto& c : *all)
                if (!c.preserved_under_version) out.push_back(c);
        return out;
    }
    // Returns the old reference that was re-keyed. A nullopt means that nothing moved; an actual
    // error gives nullopt as well but has already failed the test.
    std::optional<std::string> carry(const ExecutionDeadlineCandidate& candidate) {
        auto conn = db_->acquire();
        EXPECT_TRUE(conn);
        if (!conn) return std::nullopt;
        auto moved = carry_over_completed_execution_deadline(conn->get(), space_, candidate);
        EXPECT_TRUE(moved) << moved.error().text();
        return moved ? *moved : std::nullopt;
    }
    reminders::ReminderFeedList feed() {
        // 04:00 UTC is noon in Shanghai, so the local date is 10 March 2025. The call is not a
        // mere read: it stores reminders for the current deadlines and carries completions over,
        // which is why some tests call feed() and drop the result.
        auto list = reminders::load_reminder_feed(*db_, space_, at("2025-03-10T04:00:00Z"));
        EXPECT_TRUE(list) << list.error().text();
        return list ? *list : reminders::ReminderFeedList{};
    }
    // The pointer leads into `list`, so the list must outlive it. On a temporary, as in
    // titled(feed(), ...), the result may only be compared with nullptr.
    static const reminders::ReminderFeedItem* titled(const reminders::ReminderFeedList& list, std::string_view title) {
        for (const auto& i : list.items)
            if (i.title == title) return &i;
        return nullptr;
    }
};

// Follows one deadline through its whole life: listed, refused for a wrong request, completed, and
// still completed after a new version has moved its row from index 0 to index 1.
TEST_F(ExecutionDeadlineFixture, ACompletedReportDeadlineSurvivesARowInsertedAbove) {
    write_version(1, std::string("# 执行工作报告\n") + kProgressHeader + kRowFreeze + kRowVehicle + kRest);
    const reminders::ReminderFeedList first = feed();
    std::vector<std::string> titles;
    for (const auto& i : first.items)
        if (i.kind == "execution_deadline") titles.push_back(i.due_local_date + " " + i.title);
    // The three dated rows are listed by due date. The meeting step has no date and is left out.
    EXPECT_EQ(titles, (std::vector<std::string>{"2025-03-25 执行事项 · 申请续冻银行账户",
                                                "2025-04-01 执行到期 · 冻结被执行人银行账户",
                                                "2025-04-10 执行到期 · 调查车辆登记"}));
    const auto* freeze = titled(first, "执行到期 · 冻结被执行人银行账户");
    ASSERT_TRUE(freeze && freeze->execution_identity);
    EXPECT_TRUE(freeze->completable);
    EXPECT_EQ(freeze->execution_identity->source_kind, "report_progress");
    EXPECT_EQ(freeze->execution_identity->source_document_version, std::optional<int64_t>(1));

    // The one-click command leaves execution deadlines to their own completion.
    auto refused = reminders::complete_reminder_feed_item(*db_, space_, freeze->id, std::nullopt, at("2025-03-10T04:00:00Z"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "该类提醒不支持一键办结");
    // The source kind here is the stored table's name for it, while completion expects the finer
    // origin shown in the feed, so the first attempt is refused. The last value, 1, is the report
    // version.
    CompleteExecutionDeadlineInput in{"case-e", freeze->id, "execution_report", freeze->execution_identity->source_ref,
                                      "2025-04-01", 1};
    auto wrong_kind = complete_execution_deadline(*db_, in, at("2025-03-10T04:00:00Z"));
    ASSERT_FALSE(wrong_kind);
    EXPECT_EQ(wrong_kind.error(), "期限来源已变化，请刷新并核对");
    in.source_kind = "report_progress";
    ASSERT_TRUE(complete_execution_deadline(*db_, in, at("2025-03-10T04:00:00Z")));
    // The same request succeeds only once: the source is still current, but the reminder's status
    // is no longer the one that can be completed.
    auto again = complete_execution_deadline(*db_, in, at("2025-03-10T04:00:00Z"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "期限状态已变化，请刷新并核对");
    EXPECT_EQ(titled(feed(), "执行到期 · 冻结被执行人银行账户"), nullptr);

    // Version 2 inserts a row above: the completion follows the row to its new reference.
    write_version(2, std::string("# 执行工作报告\n") + kProgressHeader + kRowFiling + kRowFreeze + kRowVehicle + kRest);
    // The request still names version 1, which is no longer the current report, so it is refused
    // for its source even before the feed has been loaded again.
    auto stale = complete_execution_deadline(*db_, in, at("2025-03-10T04:00:00Z"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "期限来源已变化，请刷新并核对");
    const reminders::ReminderFeedList second = feed();
    EXPECT_EQ(titled(second, "执行到期 · 冻结被执行人银行账户"), nullptr);
    const auto* vehicle = titled(second, "执行到期 · 调查车辆登记");
    ASSERT_TRUE(vehicle && vehicle->execution_identity);
    EXPECT_EQ(vehicle->execution_identity->source_document_version, std::optional<int64_t>(2));
    // Item and digest are the same as before; the index goes from 0 to 1 and the version from 1 to
    // 2.
    const std::string moved_ref = report_row_version_ref("doc-e", "progress", 1, "冻结被执行人银行账户", 2);
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT status FROM reminder_feed WHERE source_ref = '" + moved_ref + "'"),
              std::optional<std::string>("completed"));
    // One row shows that the completed reminder was re-keyed. A copy would leave two, and a fresh
    // active one would bring the deadline back.
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM reminder_feed WHERE kind = 'execution_deadline' "
                                               "AND title = '执行到期 · 冻结被执行人银行账户'"),
              1);
}

TEST_F(ExecutionDeadlineFixture, ProgressEventsGiveManualDeadlines) {
    // Of the four events, pe-2 is superseded by pe-3, which has no due date itself, so neither
    // gives a deadline. That leaves pe-1 and the overdue pe-4.
    seed("INSERT INTO execution_progress_events (id, data_space_id, case_file_id, label, summary, due_on, source_kind, "
         "created_at) VALUES ('pe-1', " + s(space_) + ", 'case-e', '提交续封申请', 's', '2025-03-20', 'user', 'x'), "
         "('pe-2', " + s(space_) + ", 'case-e', '旧的', 's', '2025-03-21', 'user', 'x'), "
         "('pe-3', " + s(space_) + ", 'case-e', '更正', 's', NULL, 'user', 'x');"
         "UPDATE execution_progress_events SET supersedes_event_id = 'pe-2' WHERE id = 'pe-3';"
         "INSERT INTO execution_progress_events (id, data_space_id, case_file_id, label, summary, due_on, source_kind, "
         "created_at) VALUES ('pe-4', " + s(space_) + ", 'case-e', '逾期很久', 's', '2025-02-07', 'user', 'x')");
    // Over all cases pe-4 is dropped: 7 February lies 31 days before 10 March 2025, one day beyond
    // the limit.
    auto all = collect_execution_deadlines(*db_, space_, std::nullopt, "2025-03-10");
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].title, "执行到期 · 提交续封申请");
    EXPECT_EQ((*all)[0].deadline_origin, "manual");
    auto one_case = collect_execution_deadlines(*db_, space_, std::string("case-e"), "2025-03-10");
    ASSERT_TRUE(one_case);
    EXPECT_EQ(one_case->size(), 2u);  // no 30-day cut for one case
    const reminders::ReminderFeedList list = feed();
    const auto* event = titled(list, "执行到期 · 提交续封申请");
    ASSERT_TRUE(event && event->execution_identity);
    // For a manual deadline the reference is the event's id, and the version is null because no
    // report stands behind it.
    EXPECT_EQ(reminders::reminder_feed_item_json(*event)["executionIdentity"].dump(),
              R"({"sourceKind":"manual","sourceRef":"pe-1","sourceDocumentVersion":null})");
}


// ---- reminders of earlier report versions -------------------------------------------

constexpr const char* kFreeze = "冻结被执行人银行账户";
// These texts must equal the item cells of the rows above character for character, since
// references are made from a digest of the item.
constexpr const char* kVehicle = "调查车辆登记";
constexpr const char* kRenew = "申请续冻银行账户";
constexpr const char* kFreezeTitle = "执行到期 · 冻结被执行人银行账户";
constexpr const char* kVehicleTitle = "执行到期 · 调查车辆登记";

// Varies only the item, due date and source. Two calls with the same arguments give identical
// lines, which is how the duplicate rows further down are made.
std::string row(const std::string& item, const std::string& due, const std::string& source = "裁定书") {
    return "| 2025-03-03 | 财产调查 | " + item + " | 进行中 |  | " + due + " | " + source + " |\n";
}

// With every other connection of the pool taken, one case's collection still
// reads its report rows on the connection it holds.
TEST_F(ExecutionDeadlineFixture, TheCollectionNeedsOnlyOneConnectionOfThePool) {
    write_version(1, report(kRowFreeze));
    std::vector<db::PooledConnection> held;
    // Stops one short of the limit: with a maximum of 8, seven connections are held here and one
    // is left. A collection that took a second connection while holding its first would find none.
    while (held.size() + 1 < db_->pool().options().max_connections) {
        auto conn = db_->acquire();
        ASSERT_TRUE(conn) << conn.error().text();
        held.push_back(std::move(*conn));
    }
    auto one_case = collect_execution_deadlines(*db_, space_, std::string("case-e"), "2025-03-10");
    ASSERT_TRUE(one_case) << one_case.error().text();
    std::vector<std::string> titles;
    for (const auto& c : *one_case) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"执行事项 · 申请续冻银行账户", "执行到期 · 冻结被执行人银行账户"}));
}

TEST_F(ExecutionDeadlineFixture, ConfirmedSectionsKeepNoRemindersOfEarlierVersions) {
    write_version(1, report(std::string(kRowFreeze) + kRowVehicle));
    // The result is not needed, only the reminders that loading the feed stores.
    feed();  // the reminders of version 1
    ASSERT_EQ(status_of(vref("progress", 0, kFreeze, 1)), std::optional<std::string>("active"));
    write_version(2, report(std::string(kRowFreeze) + kRowVehicle));
    // The reminders of version 1 are still stored, as the feed was not loaded again. They are not
    // kept because version 2's sections are confirmed and thus speak for themselves.
    EXPECT_TRUE(preserved().empty());
    // Unconfirmed again: the walk stops at version 2, the first that
    // qualifies, and no reminder was made from it.
    write_version(3, report(std::string(kRowFreeze) + kRowVehicle + kNote));
    EXPECT_TRUE(preserved().empty());
}

TEST_F(ExecutionDeadlineFixture, AnUnconfirmedSectionHandsBackTheDeadlineRemindersOfTheLastConfirmedVersion) {
    const std::string dated_meeting = "| 约谈被执行人 | 沟通 | 2025-03-28 |  |\n";
    // The meeting step now has a date but still not the reminder kind, and the filing row has no
    // due date. Neither is a deadline row, whatever reminders may be stored for them.
    write_version(1, report(std::string(kRowFreeze) + kRowFiling + kRowVehicle, std::string(kStepRenew) + dated_meeting));
    feed();
    // Rows that are no deadline rows, under their version references.
    add_reminder(vref("progress", 1, "立案受理", 1), "执行到期 · 立案受理", "2025-03-20");
    add_reminder(vref("next_step", 1, "约谈被执行人", 1), "执行事项 · 约谈被执行人", "2025-03-28");
    // A reminder whose date is no longer its row's.
    exec("UPDATE reminder_feed SET due_local_date = '2025-04-11' WHERE source_ref = '" +
         vref("progress", 2, kVehicle, 1) + "'");
    // Both sections of version 2 fail their strict check: the progress table
    // goes on after a blank line, a next-step reminder has no date.
    write_version(2, report(std::string(kRowFreeze) + kRowFiling + kRowVehicle + kNote,
                            std::string(kStepRenew) + dated_meeting + "| 申请评估房产 | 期限提醒 | 尽快 |  |\n"));
    // Only the freeze and the renewal are handed back, read from version 1 and kept under version
    // 2. The vehicle reminder is left out because its stored date, 11 April, differs from its
    // row's 10 April.
    EXPECT_EQ(preserved(), (std::vector<std::string>{
                               "report_progress|" + vref("progress", 0, kFreeze, 1) + "|1|2|2025-04-01|" + kFreezeTitle,
                               "report_next_step|" + vref("next_step", 0, kRenew, 1) +
                                   "|1|2|2025-03-25|执行事项 · 申请续冻银行账户"}));
}

TEST_F(ExecutionDeadlineFixture, LegacyRemindersArePreservedOnceWhenTheirTitleAndDateAgree) {
    std::string long_item;
    // Ten characters five times over make 50, above the limit of 40 for a title.
    for (int i = 0; i < 5; ++i) long_item += "甲乙丙丁戊己庚辛壬癸";
    // Each character takes three bytes in UTF-8, so four fifths of 150 bytes is 120 bytes, exactly
    // 40 characters; the cut does not split one.
    const std::string long_title = "执行到期 · " + long_item.substr(0, long_item.size() * 4 / 5) + "…";
    const std::string rows = std::string(kRowFreeze) + row(long_item, "2025-04-20") + kRowVehicle;
    write_version(1, report(rows));
    write_version(2, report(rows));
    write_version(3, report(rows + kNote));
    const std::string sha_long = report_row_sha256_ref("doc-e", "progress", 1, long_item);
    // The legacy references used here carry no version: this one has only the row's index, the
    // next an index and a digest. They are therefore checked against the row by title and due
    // date.
    add_reminder("doc-e:progress:0", kFreezeTitle, "2025-04-01");
    add_reminder(sha_long, long_title, "2025-04-20");
    add_reminder("doc-e:progress:2", kVehicleTitle, "2025-04-11");                                   // other date
    add_reminder(report_row_sha256_ref("doc-e", "progress", 2, kVehicle), "执行到期 · 车辆", "2025-04-10");  // other title
    add_reminder(vref("progress", 2, kVehicle, 2), kVehicleTitle, "2025-04-10");
    // The walk back from version 3 ends at version 2, the first that qualifies, so a reference
    // pinned to version 1 finds no row to vouch for it.
    add_reminder(vref("progress", 0, kFreeze, 1), kFreezeTitle, "2025-04-01");  // not the first qualifying version
    // Both earlier versions match the legacy reminders; each is kept once.
    EXPECT_EQ(preserved(), (std::vector<std::string>{
                               "report_progress|doc-e:progress:0|-|3|2025-04-01|" + std::string(kFreezeTitle),
                               "report_progress|" + sha_long + "|-|3|2025-04-20|" + long_title,
                               "report_progress|" + vref("progress", 2, kVehicle, 2) + "|2|3|2025-04-10|" +
                                   kVehicleTitle}));

    // In the feed the legacy reminder waits for the lawyer's check; the one
    // made from version 2 has moved to version 3's row and is not kept twice.
    const reminders::ReminderFeedList list = feed();
    const auto* legacy = titled(list, std::string("历史提醒 · 待核对，可能已删除 · ") + kFreezeTitle);
    ASSERT_TRUE(legacy);
    // A reminder held for checking can neither be completed nor gives the identity a completion
    // request would need.
    EXPECT_FALSE(legacy->completable);
    EXPECT_FALSE(legacy->execution_identity);
    EXPECT_EQ(titled(list, std::string("待核对 · ") + kVehicleTitle), nullptr);
    const auto* vehicle = titled(list, kVehicleTitle);
    ASSERT_TRUE(vehicle && vehicle->execution_identity);
    EXPECT_EQ(vehicle->execution_identity->source_document_version, std::optional<int64_t>(3));
}

TEST_F(ExecutionDeadlineFixture, AnEarlierVersionQualifiesOnlyWithAnAcceptableReceipt) {
    struct Case {
        std::vector<Json> receipts;
        bool qualifies;
    };
    // One acceptable receipt is enough, even next to a failed one; a failed receipt alone, or none
    // at all, disqualifies the version. Null, saved and partial are each accepted.
    const std::vector<Case> cases = {{{"failed"}, false},       {{}, false},
                                     {{"failed", nullptr}, true}, {{"saved"}, true},
                                     {{"partial"}, true},         {{nullptr}, true}};
    write_version(1, report(std::string(kRowFreeze) + kRowVehicle));
    write_version(2, report(std::string(kRowFreeze) + kRowVehicle + kNote));
    add_reminder(vref("progress", 0, kFreeze, 1), kFreezeTitle, "2025-04-01");
    for (const Case& c : cases) {
        // Only version 1's receipts are replaced. Version 2 keeps its own, since without an
        // accepted current report the result would be empty for another reason.
        seed("DELETE FROM workbench_audit_events WHERE json_extract(detail_json, '$.documentVersion') = 1");
        for (const Json& status : c.receipts) add_receipt(1, status);
        EXPECT_EQ(preserved().size(), c.qualifies ? 1u : 0u) << Json(c.receipts).dump();
    }
}

// A corrected version whose section is empty is the last word on it; an
// uncorrected empty one is passed over.
TEST_F(ExecutionDeadlineFixture, AnEmptyConfirmedSectionEndsTheWalkOnlyForACorrectedVersion) {
    write_version(1, report(std::string(kRowFreeze) + kRowVehicle));
    add_reminder(vref("progress", 0, kFreeze, 1), kFreezeTitle, "2025-04-01");
    // The table is well formed but has no rows, so the section is confirmed and empty.
    write_version(2, report(""));
    write_version(3, report(std::string(kRowFreeze) + kNote));
    // Version 2 has a null correction status, so the walk passes over it and reaches version 1,
    // whose freeze row matches the reminder.
    EXPECT_EQ(preserved(), std::vector<std::string>{"report_progress|" + vref("progress", 0, kFreeze, 1) +
                                                    "|1|3|2025-04-01|" + kFreezeTitle});
    // Only the receipt changes here. The empty section of a corrected version now counts as final,
    // and version 1 is not reached.
    seed("UPDATE workbench_audit_events SET detail_json = json_set(detail_json, '$.correctionProjectionStatus', "
         "'saved') WHERE json_extract(detail_json, '$.documentVersion') = 2");
    EXPECT_TRUE(preserved().empty());
}

TEST_F(ExecutionDeadlineFixture, AReminderWhoseRowMovedIsNotKeptButOneWhoseLineChangedIs) {
    write_version(1, report(std::string(kRowFreeze) + kRowVehicle));
    feed();
    // Version 2 inserts a row above; the vehicle row names another source.
    std::string vehicle_line = kRowVehicle;
    // Item and due date stay the same and only the source cell changes, so the vehicle deadline
    // looks alike in both versions although its table line differs.
    vehicle_line.replace(vehicle_line.find("查询回执"), std::string("查询回执").size(), "车管所回执");
    write_version(2, report(std::string(kRowFiling) + kRowFreeze + vehicle_line + kNote));
    const std::string kept_freeze = "report_progress|" + vref("progress", 0, kFreeze, 1) + "|1|2|2025-04-01|" + kFreezeTitle;
    const std::string kept_vehicle =
        "report_progress|" + vref("progress", 1, kVehicle, 1) + "|1|2|2025-04-10|" + kVehicleTitle;
    // Without the current candidates nothing can count as moved.
    EXPECT_EQ(preserved(), (std::vector<std::string>{kept_freeze, kept_vehicle}));
    // The freeze line is found unchanged at index 1 of version 2, so its reminder has moved and is
    // not kept. The vehicle line differs, so nothing proves that it is the same deadline.
    EXPECT_EQ(preserved(current_candidates()), std::vector<std::string>{kept_vehicle});

    std::vector<std::string> titles;
    for (const auto& i : feed().items)
        if (i.kind == "execution_deadline") titles.push_back(i.title);
    // The vehicle appears twice: once as version 2's own deadline and once as the earlier reminder
    // marked for checking. Both are shown, as the two could not be proved to be one.
    std::vector<std::string> expected = {"执行事项 · 申请续冻银行账户", kFreezeTitle, kVehicleTitle,
                                         std::string("待核对 · ") + kVehicleTitle};
    // Both lists are sorted because the test is about which titles appear, not about their order
    // on equal dates.
    std::sort(titles.begin(), titles.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(titles, expected);
}

// A deadline held back for the lawyer's check reads the same on the case's
// execution page as in the calendar, and is listed there without a reminder.
TEST_F(ExecutionDeadlineFixture, HeldDeadlinesAreWordedAlikeInTheWorkspaceAndTheCalendar) {
    // Each case writes its own versions and reminders through `seed`, then names the title
    // expected in both places and the report version behind it, if there is one.
    struct Held {
        const char* name;
        std::function<void()> seed;
        std::string title;
        std::optional<int64_t> version;
    };
    const std::vector<Held> held = {
        {"a row whose line changed in the new version",
         [&] {
             write_version(1, report(std::string(kRowFreeze) + kRowVehicle));
             feed();
             std::string vehicle_line = kRowVehicle;
             vehicle_line.replace(vehicle_line.find("查询回执"), std::string("查询回执").size(), "车管所回执");
             write_version(2, report(std::string(kRowFiling) + kRowFreeze + vehicle_line + kNote));
         },
         std::string("待核对 · ") + kVehicleTitle, 1},
        {"a reminder kept only from before report versions",
         [&] {
             const std::string rows = std::string(kRowFreeze) + kRowVehicle;
             write_version(1, report(rows));
             write_version(2, report(rows + kNote));
             add_reminder("doc-e:progress:0", kFreezeTitle, "2025-04-01");
         },
         std::string("历史提醒 · 待核对，可能已删除 · ") + kFreezeTitle, std::nullopt},
    };
    for (const Held& h : held) {
        // Clears what the previous case wrote but leaves the document itself in place. Its current
        // version goes back to 0 so that the next case can start again from version 1.
        seed("DELETE FROM reminder_feed; DELETE FROM workbench_audit_events; DELETE FROM execution_report_section_rows; "
             "DELETE FROM workbench_document_versions; UPDATE workbench_documents SET current_version = 0");
        h.seed();
        auto listed = execution_deadline_sync::load_execution_workspace_deadlines(*db_, space_, "case-e", "2025-03-10");
        ASSERT_TRUE(listed) << h.name << ": " << listed.error().text();
        std::vector<std::string> shown;
        // An empty feed id marks a deadline listed without a stored reminder of its own, which is
        // how the held ones are told from the rest.
        for (const auto& d : *listed)
            if (d.feed_id.empty()) {
                shown.push_back(d.title);
                EXPECT_EQ(d.source_document_version, h.version) << h.name;
            }
        EXPECT_EQ(shown, std::vector<std::string>{h.title}) << h.name;
        std::vector<std::string> in_calendar;
        for (const auto& i : feed().items)
            if (i.kind == "execution_deadline" && !i.completable) in_calendar.push_back(i.title);
        EXPECT_EQ(in_calendar, shown) << h.name;
        // The wording for checking is added when a deadline is shown and is not stored. A stored
        // title that carried it would no longer agree with the title made from its report row.
        EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT COUNT(*) FROM reminder_feed WHERE title LIKE '%待核对%'"), 0)
            << h.name;
    }
}

// ---- completions carried to a row's new reference -------------------------------------

TEST_F(ExecutionDeadlineFixture, ALegacyCompletionMovesOnlyWhenItsRowProvesTheSameDeadline) {
    std::string long_item;
    for (int i = 0; i < 5; ++i) long_item += "甲乙丙丁戊己庚辛壬癸";
    const std::string twice = row("查询不动产登记", "2025-04-15");
    // The indexes are freeze 0, the long item 1, the vehicle 2 and the duplicated search 3 and 4;
    // the cases below refer to them.
    write_version(1, report(std::string(kRowFreeze) + row(long_item, "2025-04-20") + kRowVehicle + twice + twice));
    const std::string long_title = "执行到期 · " + truncate_deadline_text(long_item);

    // Through the feed: the completed legacy row takes the version reference
    // and the deadline does not come back.
    add_reminder("doc-e:progress:0", kFreezeTitle, "2025-04-01", "completed");
    EXPECT_EQ(titled(feed(), kFreezeTitle), nullptr);
    EXPECT_EQ(status_of(vref("progress", 0, kFreeze, 1)), std::optional<std::string>("completed"));
    // The old reference is gone because the row itself was re-keyed, not copied.
    EXPECT_EQ(status_of("doc-e:progress:0"), std::nullopt);

    struct Case {
        const char* what;
        size_t index;
        std::string item, due, title, status;
        bool new_reference_taken;
        bool moves;
    };
    // The first case meets every condition, and each later one breaks a single condition. The long
    // item fails because its title shows only the first 40 characters, which cannot prove the full
    // text; the duplicated row fails because either of two rows could be meant.
    const std::vector<Case> cases = {
        {"proved", 0, kFreeze, "2025-04-01", kFreezeTitle, "completed", false, true},
        {"another title", 0, kFreeze, "2025-04-01", "执行到期 · 冻结账户", "completed", false, false},
        {"not completed", 0, kFreeze, "2025-04-01", kFreezeTitle, "active", false, false},
        {"item over 40 characters", 1, long_item, "2025-04-20", long_title, "completed", false, false},
        {"the same deadline twice", 3, "查询不动产登记", "2025-04-15", "执行到期 · 查询不动产登记", "completed", false,
         false},
        {"new reference already stored", 0, kFreeze, "2025-04-01", kFreezeTitle, "completed", true, false},
    };
    for (const Case& c : cases) {
        seed("DELETE FROM reminder_feed");
        const std::string legacy = "doc-e:progress:" + std::to_string(c.index);
        add_reminder(legacy, c.title, c.due, c.status);
        const auto candidate = report_candidate("progress", c.index, c.item, c.due, 1);
        // A retired row is enough to block the move: the new reference is already in use, whatever
        // the status of the row that holds it.
        if (c.new_reference_taken) add_reminder(candidate.source_ref, c.title, c.due, "retired");
        EXPECT_EQ(carry(candidate), c.moves ? std::optional<std::string>(legacy) : std::nullopt) << c.what;
        EXPECT_EQ(status_of(legacy), c.moves ? std::nullopt : std::optional<std::string>(c.status)) << c.what;
        EXPECT_EQ(carry(candidate), std::nullopt) << c.what;  // once there, nothing moves again
    }

    // Stored rows with a gap in their ordinals prove nothing.
    seed("DELETE FROM reminder_feed;"
         "DELETE FROM execution_report_section_rows WHERE section = 'progress' AND ordinal = 1");
    // Row 0 is untouched, but the stored ordinals now run 0, 2, 3, 4 while the body still has five
    // rows. Since an index can no longer be relied on, even the first row's completion stays where
    // it is.
    add_reminder("doc-e:progress:0", kFreezeTitle, "2025-04-01", "completed");
    EXPECT_EQ(carry(report_candidate("progress", 0, kFreeze, "2025-04-01", 1)), std::nullopt);
    EXPECT_EQ(status_of("doc-e:progress:0"), std::optional<std::string>("completed"));
}

// One step from version 1 to version 2. The two indexes say where the freeze row stands in each,
// and `carried` says whether its completion must follow.
struct CarryCase {
    const char* what;
    std::string before, after;  // the progress rows of versions 1 and 2
    size_t index_before, index_after;
    bool carried;
    // The two flags default to false, so a case names them only when it needs them.
    bool other_document_between = false;
    bool new_reference_taken = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description; otherwise
// a failure would show the raw bytes of the struct.
void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.what; }

// The fixture already derives from a test class, so the parameter is added through the separate
// interface, not through TestWithParam.
class ExecutionCarryOver : public ExecutionDeadlineFixture, public ::testing::WithParamInterface<CarryCase> {};

// Version 1's freeze deadline is completed; version 2 is written.
TEST_P(ExecutionCarryOver, ACompletionFollowsItsRowOnlyWhenTheNewVersionProvesIt) {
    const CarryCase& c = GetParam();
    write_version(1, report(c.before));
    const std::string old_ref = vref("progress", c.index_before, kFreeze, 1);
    add_reminder(old_ref, kFreezeTitle, "2025-04-01", "completed");
    if (c.other_document_between) {
        add_document("doc-f");
        // Dated 2 March, this version falls between doc-e's version 1 on 1 March and its version 2
        // on 3 March. The version just before the new one is then from another document.
        write_version(1, report(c.before), "doc-f", 2);
    }
    write_version(2, report(c.after), "doc-e", 3);
    // Only its reference is used here, to find where the completion should arrive; feed() makes
    // its own candidates from the stored report.
    const auto candidate = report_candidate("progress", c.index_after, kFreeze, "2025-04-01", 2);
    if (c.new_reference_taken) add_reminder(candidate.source_ref, kFreezeTitle, "2025-04-01", "retired");

    const reminders::ReminderFeedList list = feed();
    // A carried completion keeps the deadline out of the feed. If it is not carried, the deadline
    // returns as open, which is the cautious outcome when the row cannot be proved to be the same.
    EXPECT_EQ(titled(list, kFreezeTitle) == nullptr, c.carried);
    EXPECT_EQ(status_of(old_ref), c.carried ? std::nullopt : std::optional<std::string>("completed"));
    // When nothing is carried, the new reference is active, even in the case that stored it as
    // retired: loading the feed makes it active again.
    EXPECT_EQ(status_of(candidate.source_ref), std::optional<std::string>(c.carried ? "completed" : "active"));
}

// `from` must occur in the freeze row; otherwise find returns npos and replace throws
// std::out_of_range.
std::string freeze_with(const std::string& from, const std::string& to) {
    std::string line = kRowFreeze;
    line.replace(line.find(from), from.size(), to);
    return line;
}

// The first case is the one that carries, and the others each differ in one respect. An extra
// space in a cell is enough to refuse, because the whole table line is compared and not only its
// values. Tests are named by index because GoogleTest does not allow spaces in parameter names,
// which rules out the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutionCarryOver,
    ::testing::Values(
        CarryCase{"a row inserted above", std::string(kRowFreeze) + kRowVehicle,
                  std::string(kRowFiling) + kRowFreeze + kRowVehicle, 0, 1, true},
        CarryCase{"its status changed", std::string(kRowFreeze) + kRowVehicle,
                  freeze_with("已冻结", "已续冻") + kRowVehicle, 0, 0, false},
        CarryCase{"its source changed", std::string(kRowFreeze) + kRowVehicle,
                  freeze_with("裁定书", "续冻裁定书") + kRowVehicle, 0, 0, false},
        CarryCase{"its table line written otherwise", std::string(kRowFreeze) + kRowVehicle,
                  freeze_with("| 查封冻结扣押 |", "|  查封冻结扣押 |") + kRowVehicle, 0, 0, false},
        CarryCase{"twice in the new version", std::string(kRowFreeze) + kRowVehicle,
                  std::string(kRowFreeze) + kRowFreeze + kRowVehicle, 0, 0, false},
        CarryCase{"twice in the old version", std::string(kRowFreeze) + kRowFreeze,
                  std::string(kRowFiling) + kRowFreeze, 0, 1, false},
        CarryCase{"another report of the case written between", std::string(kRowFreeze) + kRowVehicle,
                  std::string(kRowFiling) + kRowFreeze + kRowVehicle, 0, 1, false, true},
        CarryCase{"the new reference already stored", std::string(kRowFreeze) + kRowVehicle,
                  std::string(kRowFiling) + kRowFreeze + kRowVehicle, 0, 1, false, false, true}),
    [](const ::testing::TestParamInfo<CarryCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace qm::execution_deadlines

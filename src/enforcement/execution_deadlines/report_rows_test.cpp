/*
 * Tests the path of an execution report from its Markdown tables to stored rows and to the
 * comparison of its leads with an earlier version. The first tests call the parser, the quality
 * check, the receipt reader and the comparison on strings built in memory. The `ReportRowStore`
 * tests work on a database: `write_version` records a version with its receipt, and `store` adds
 * the table rows, which loading finds only for the newest recorded version. The last test also
 * limits how many connections the comparison may take.
 */
#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "enforcement/execution_deadlines/execution_report_sections.h"
#include "enforcement/execution_deadlines/report_lead_delta.h"
#include "enforcement/execution_deadlines/report_quality.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::execution_deadlines {
namespace {

using core::Json;

// Each table head ends in a line break, so rows can be appended directly as long as each ends in
// its own.
constexpr const char* kProgress =
    "## 三、执行进程\n| 日期 | 环节 | 事项 | 结果/状态 | 下一动作 | 到期日 | 来源 |\n| --- | --- | --- | --- | --- | --- | --- |\n";
constexpr const char* kLeads8 =
    "## 四、财产线索\n| 被执行人 | 线索类型 | 线索内容 | 来源 | 来源日期 | 状态 | 可执行性 | 建议动作 |\n"
    "| --- | --- | --- | --- | --- | --- | --- | --- |\n";
// The same lead table without the 来源日期 column, for reports that cannot give a source date.
constexpr const char* kLeads7 =
    "## 四、财产线索\n| 被执行人 | 线索类型 | 线索内容 | 来源 | 状态 | 可执行性 | 建议动作 |\n"
    "| --- | --- | --- | --- | --- | --- | --- |\n";
constexpr const char* kNext = "## 五、下一步\n| 事项 | 类型 | 建议期限 | 依据 |\n| --- | --- | --- | --- |\n";

// Builds a whole report with all three headings, so a test sees only the effects of its own prose
// and lead rows. The progress and next-step tables stay empty.
std::string report(const std::string& prose, const std::string& lead_rows = "", const char* lead_head = kLeads8) {
    return std::string("# 执行工作报告\n") + prose + "\n" + kProgress + "\n" + lead_head + lead_rows + "\n" + kNext;
}

TEST(ExecutionReportTables, SectionDefectsAndNormalisedCells) {
    // A body without the headings yields one error per section and no rows or counts, rather than
    // a failed parse.
    const auto none = parse_execution_report_sections("# 执行工作报告\n正文\n");
    EXPECT_EQ(none.section_errors, (std::map<std::string, std::string>{{"progress", "缺少「三、执行进程」节"},
                                                                      {"lead", "缺少「四、财产线索」节"},
                                                                      {"next_step", "缺少「五、下一步」节"}}));
    EXPECT_TRUE(none.progress.empty() && none.leads.empty() && none.next_steps.empty() && none.counts.empty());

    // The 来源 column is missing from this head. The error quotes the head as found, and the row
    // under it is dropped although it fits that head.
    const auto six = parse_execution_report_sections(
        "## 三、执行进程\n| 日期 | 环节 | 事项 | 结果/状态 | 下一动作 | 到期日 |\n| --- | --- | --- | --- | --- | --- |\n"
        "| 2025-03-01 | 执行立案 | 立案 | 已立案 |  |  |\n");
    EXPECT_EQ(six.section_errors.at("progress"), "表头不符：| 日期 | 环节 | 事项 | 结果/状态 | 下一动作 | 到期日 |");
    EXPECT_TRUE(six.progress.empty());

    // Bad cells do not cost the row. The unknown segment 和解 becomes 其他, 2025-02-30 has the right
    // shape but is no real day, and 2025-3-1 lacks the zeros, so both dates are emptied. Each of
    // the three repairs is counted once.
    const auto cells = parse_execution_report_sections(
        std::string(kProgress) + "| 2025-02-30 | 和解 | 达成和解 |  |  | 2025-3-1 |  |\n"
                                 "| 2025-03-01 | 执行和解 | 签订协议 |  |  |  |  |\n");
    ASSERT_EQ(cells.progress.size(), 2u);
    EXPECT_EQ(cells.progress[0].segment, "其他");
    EXPECT_EQ(cells.progress[0].occurred_on, std::nullopt);
    EXPECT_EQ(cells.progress[0].due_on, std::nullopt);
    EXPECT_EQ(cells.progress[1].segment, "执行和解");
    EXPECT_EQ(cells.counts, (std::map<std::string, uint32_t>{{"progress_due_on_invalid", 1},
                                                             {"progress_occurred_on_invalid", 1},
                                                             {"progress_segment_normalized", 1}}));
}

// Parses the same body it checks, as the quality check expects, and flattens each issue to one
// string so that a failed comparison prints readably.
std::vector<std::string> issue_messages(const std::string& body) {
    std::vector<std::string> out;
    for (const auto& i : check_execution_report_quality(body, parse_execution_report_sections(body)))
        out.push_back(i.code + "/" + i.section + "/" + i.message);
    return out;
}

std::string phrase_issue(const std::string& phrase) {
    return "forbidden_phrase/body/出现「" + phrase + "」：写清查了什么、结果如何；未查或公开查不到的不能写成没有财产。";
}

TEST(ExecutionReportQuality, WordingThatSaysThereIsNothing) {
    // The cases come in near pairs. "不能说明被执行人无财产" is excused, but with a full stop after "不能" the
    // negation belongs to another clause and the phrase is reported. Likewise "执行不能部分" passes,
    // while in "执行不能的部分" the word 的 stands between and the phrase is reported. The last case
    // repeats "无财产" yet gets one issue for it, and its issues follow the phrase list, not the
    // text.
    const struct {
        const char* prose;
        std::vector<std::string> issues;
    } cases[] = {
        {"被执行人名下无财产。", {phrase_issue("无财产")}},
        {"需要查明被执行人有无财产。", {}},
        {"查询结果不能说明被执行人无财产。", {}},
        {"查询结果不能。被执行人无财产。", {phrase_issue("无财产")}},
        {"本案存在执行不能部分，申请人另行主张。", {}},
        {"保证人在补充赔偿范围内对执行不能负责。", {}},
        {"保证人对执行不能的部分负责。", {phrase_issue("执行不能")}},
        {"本案执行不能，建议终结本次执行程序。", {phrase_issue("执行不能")}},
        {"该笔借款系无财产担保的债权。目前无财产线索。", {}},
        {"名下无财产，查无资产，仍未发现财产；再次写无财产。",
         {phrase_issue("无财产"), phrase_issue("未发现财产"), phrase_issue("查无资产")}},
    };
    for (const auto& c : cases) EXPECT_EQ(issue_messages(report(c.prose)), c.issues) << c.prose;
}

// Row 1 is the placeholder and needs nothing, yet it counts, so the next row is reported as row 2.
// That row lacks a source and has a date without zeros, hence two issues. Row 4 has no date but is
// still 待核实, so none is asked for.
TEST(ExecutionReportQuality, LeadRowsNeedASourceAndCheckedOnesADate) {
    const std::string rows =
        "| 某公司 | 银行存款 | 暂无材料支持的财产线索 |  |  |  |  |  |\n"
        "| 某公司 | 银行存款 | 工行账户 |  | 2025-3-1 | 已查控 | 高 | 续冻 |\n"
        "| 某公司 | 车辆 | 一辆轿车 | 车管所回函 | 2025-03-01 | 已处置 | 高 |  |\n"
        "| 某公司 | 不动产 | 一套住房 | 不动产登记 |  | 待核实 | 中 |  |\n";
    EXPECT_EQ(issue_messages(report("", rows)),
              (std::vector<std::string>{
                  "lead_missing_source/lead/财产线索第 2 行缺少来源。",
                  "lead_missing_source_date/lead/财产线索第 2 行状态为已查控或已处置，来源日期须填写有效的 YYYY-MM-DD 日期。"}));
    // Without the source-date column nothing asks for a date.
    EXPECT_EQ(issue_messages(report("", "| 某公司 | 银行存款 | 工行账户 | 查询 | 已查控 | 高 | 续冻 |\n", kLeads7)),
              std::vector<std::string>{});
    // Comparing the dumped text also fixes the key order, not just the values.
    EXPECT_EQ(execution_report_issue_json({"lead_missing_source", "lead", "x"}).dump(),
              R"({"code":"lead_missing_source","section":"lead","message":"x"})");
}

// A receipt may be an object or an array read by position. Unknown keys are ignored, and an absent
// key reads the same as null. Wrong types, fractions, a repeated known key, a fourth array element
// and text after the first value are refused. A version of -1 is accepted but a limit of -1 is
// not, and 9223372036854775808 is one more than a signed 64-bit integer holds.
TEST(BaselineReceiptRecord, ReadsTheThreeKeysStrictly) {
    struct Case {
        const char* detail;
        std::optional<BaselineReceipt> expect;  // none: refused
    } cases[] = {
        {R"({"schema":"execution_report_receipt/v1","kind":1})", BaselineReceipt{}},
        {R"({"runId":[1,{}],"baselineDocumentId":"doc1","baselineDocumentVersion":-1,"baselineLeadLimit":20,"x":null})",
         BaselineReceipt{"doc1", -1, 20}},
        {R"({"baselineDocumentId":null,"baselineDocumentVersion":null})", BaselineReceipt{}},
        {R"(["doc2",3])", BaselineReceipt{"doc2", 3, std::nullopt}},
        {R"([])", BaselineReceipt{}},
        {R"(["doc2",3,4,5])", std::nullopt},
        {R"({"baselineLeadLimit":-1})", std::nullopt},
        {R"({"baselineLeadLimit":2.5})", std::nullopt},
        {R"({"baselineDocumentVersion":2.5})", std::nullopt},
        {R"({"baselineDocumentVersion":"3"})", std::nullopt},
        {R"({"baselineDocumentVersion":9223372036854775808})", std::nullopt},
        {R"({"baselineDocumentId":7})", std::nullopt},
        {R"({"baselineLeadLimit":1,"baselineLeadLimit":1})", std::nullopt},
        {R"({"baselineLeadLimit":1} {})", std::nullopt},
        {R"("doc1")", std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = baseline_receipt_from_json(c.detail);
        // An empty `expect` means the read must fail, which differs from an expected
        // `BaselineReceipt{}`, a good read with nothing set.
        if (c.expect) {
            ASSERT_TRUE(read) << c.detail << ": " << read.error().text();
            EXPECT_EQ(*read, *c.expect) << c.detail;
        } else {
            EXPECT_FALSE(read) << c.detail;
        }
    }
    // The repeated key is refused whether or not its values agree, and the error must name it.
    auto twice = baseline_receipt_from_json(R"({"baselineLeadLimit":1,"baselineLeadLimit":2})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().text().find("baselineLeadLimit"), std::string::npos);
}

TEST(PropertyChecklistLeads, OnlyTheDebtorsControlledLeadsOfTheItemsKind) {
    // Item codes are matched exactly: "c1" finds nothing, and C4 has no lead kind at all.
    EXPECT_EQ(checklist_lead_kind("C1"), "银行存款");
    EXPECT_EQ(checklist_lead_kind("C8"), "公积金与工资");
    EXPECT_FALSE(checklist_lead_kind("C4"));
    EXPECT_FALSE(checklist_lead_kind("c1"));
    // The content is the same in each case, so the results turn on the item, debtor, kind and
    // status alone.
    const auto row = [](std::optional<std::string> debtor, std::string kind, std::optional<std::string> status) {
        ReportLeadRow r;
        r.debtor = std::move(debtor);
        r.lead_kind = std::move(kind);
        r.content = "账户";
        r.status = std::move(status);
        return r;
    };
    // Only the first two rows count as controlled. The others each miss on one point: a status
    // that is excluded, absent or has a leading space, a kind with a trailing space, a debtor
    // absent or different, or an item of another kind or of none.
    struct Case {
        const char* item;
        ReportLeadRow row;
        bool controlled;
    } cases[] = {
        {"C1", row("甲公司", "银行存款", "已处置"), true},
        {"C1", row("甲公司", "银行存款", "已查控"), true},
        {"C1", row("甲公司", "银行存款", "已排除"), false},
        {"C1", row("甲公司", "银行存款", " 已查控"), false},
        {"C1", row("甲公司", "银行存款", std::nullopt), false},
        {"C1", row("甲公司", "银行存款 ", "已查控"), false},
        {"C1", row(std::nullopt, "银行存款", "已查控"), false},
        {"C1", row("乙公司", "银行存款", "已查控"), false},
        {"C2", row("甲公司", "银行存款", "已查控"), false},
        {"C4", row("甲公司", "证券", "已查控"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_controlled_lead_row("甲公司", checklist_lead_kind(c.item), c.row), c.controlled)
            << c.item << " " << c.row.lead_kind << " " << c.row.status.value_or("-");
}

// Four baseline leads meet six current ones. The bank account and the car match despite changed
// punctuation and differ in status and in source date. The house is unchanged, and the share of
// 乙公司 is reworded. The 丁公司 share is new, and so is the row without a debtor, because its content
// alone does not match 乙公司. All four baseline leads find a partner, so nothing is removed.
TEST(ExecutionLeadDeltaCompare, MatchesByDebtorAndContentWithoutPunctuation) {
    const std::string base_rows =
        "| 甲公司 | 银行存款 | 工商银行账户：6222 | 查询回执 | 2025-03-01 | 待核实 | 高 |  |\n"
        "| 甲公司 | 不动产 | 朝阳区住房一套 | 登记簿 |  | 待核实 | 中 |  |\n"
        "| 甲公司 | 车辆 | 京A12345 | 车管所 | 2025-03-02 | 已查控 | 中 |  |\n"
        "| 乙公司 | 股权 | 丙公司股权 | 企业信息 |  | 待核实 | 低 |  |\n"
        "| 甲公司 | 其他 | 暂无材料支持的财产线索 |  |  |  |  |  |\n";
    const std::string current_rows =
        "| 甲公司 | 银行存款 | 工商银行账户 6222 | 查询回执 | 2025-03-01 | 已查控 | 高 |  |\n"
        "| 甲公司 | 不动产 | 朝阳区住房一套 | 登记簿 | 2025-04-01 | 待核实 | 中 |  |\n"
        "| 甲公司 | 车辆 | 京A·12345 | 车管所 | 2025-03-09 | 已查控 | 中 |  |\n"
        "| 甲公司 | 股权 | 丁公司股权 | 企业信息 |  | 待核实 | 低 |  |\n"
        "| 乙公司 | 股权 | 丙公司股权份额 | 企业信息 |  | 待核实 | 低 |  |\n"
        "|  | 股权 | 丙公司股权 | 企业信息 |  | 待核实 | 低 |  |\n";
    const auto baseline = build_report_lead_baseline("doc", 1, "2025-03-01T00:00:00Z", report("", base_rows), 60);
    ASSERT_TRUE(baseline);
    // Five rows go in and four leads come out, since the placeholder is not a lead.
    EXPECT_EQ(baseline->leads.size(), 4u);
    const auto current = parse_execution_report_sections(report("", current_rows));
    const auto delta = compute_report_lead_delta(*baseline, current, current.leads);
    ASSERT_TRUE(delta);
    const Json j = report_lead_delta_json(*delta);
    EXPECT_EQ(j["unchangedCount"], 1);  // the source date added to the house is no change
    ASSERT_EQ(j["changed"].size(), 2u);
    // The content also differs here, by a colon against a space, but only the status is listed as
    // a change.
    EXPECT_EQ(j["changed"][0]["fields"].dump(), R"([{"field":"状态","from":"待核实","to":"已查控"}])");
    EXPECT_EQ(j["changed"][1]["fields"].dump(), R"([{"field":"来源日期","from":"2025-03-02","to":"2025-03-09"}])");
    ASSERT_EQ(j["reworded"].size(), 1u);
    EXPECT_EQ(j["reworded"][0]["after"]["content"], "丙公司股权份额");
    ASSERT_EQ(j["added"].size(), 2u);
    EXPECT_EQ(j["added"][0]["content"], "丁公司股权");
    EXPECT_TRUE(j["added"][1]["debtor"].is_null());
    EXPECT_TRUE(j["removed"].empty());
    // The order of the keys is part of the expected output, so they are collected in iteration
    // order.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"baselineVersion", "baselineSavedAt", "added", "changed", "reworded",
                                              "removed", "unchangedCount"}));

    // A limit keeps the first leads; a lead that matches only a cut one is new.
    const auto cut = build_report_lead_baseline("doc", 1, "t", report("", base_rows), 1);
    ASSERT_TRUE(cut);
    // Four real leads less the one kept leaves 3; the placeholder does not count as omitted.
    EXPECT_EQ(cut->omitted_count, 3u);
    EXPECT_EQ(report_lead_baseline_json(*cut)["leads"].size(), 1u);
    // Without a lead section there is nothing to compare. The result is none on either side, not a
    // delta that calls every baseline lead removed.
    const auto no_heading = parse_execution_report_sections("## 三、执行进程\n");
    EXPECT_FALSE(compute_report_lead_delta(*baseline, no_heading, {}));
    EXPECT_FALSE(build_report_lead_baseline("doc", 1, "t", "正文", 60));
}

// Sets up an enforcement case with one workspace and one document, 'doc', that has no version yet.
// Tests call `write_version` before they load anything.
class ReportRowStore : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        // The base set-up runs first, because the lines below use the space and the database it
        // provides.
        HomeBoardFixture::SetUp();
        case_ = add_case(core::new_uuid_v4(), "执行案", case_domain::CaseClassification::enforcement);
        seed("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('ws', " + s(space_) + ", 'case', " + s(case_) + ", '执行工作台', 1, 'x', 'x');"
             "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, created_at, "
             "updated_at) VALUES ('doc', " + s(space_) + ", 'ws', '执行工作报告', 0, 'x', 'x')");
    }
    // A run saves version `v`; its receipt names `baseline` (a JSON object
    // merged into the detail).
    void write_version(int v, const std::string& body, const Json& baseline = Json::object()) {
        // The number is pasted into the day of the timestamp, so `v` must stay a single digit from
        // 1 to 9.
        const std::string n = std::to_string(v);
        Json receipt = {{"schema", "execution_report_receipt/v1"}, {"kind", "execution_report"},
                        {"caseFileId", case_},        {"documentId", "doc"},
                        {"documentVersion", v},       {"runId", "run-" + n},
                        {"sessionId", "session-" + n}, {"sourceAppendixValid", 1}};
        // Merged last, so keys in `baseline` are added to the receipt or replace those above.
        receipt.update(baseline);
        // The version, the document's current pointer and the receipt are written together, so
        // that each version a test creates comes with the receipt that belongs to it.
        seed("INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, "
             "source_run_id, source_session_id, created_at) VALUES ('doc', " + n + ", " + s(body) + ", " +
             s(principal_) + ", 'run-" + n + "', 'session-" + n + "', '2025-03-0" + n + "T00:00:00Z');"
             "UPDATE workbench_documents SET current_version = " + n + ", current_body = " + s(body) +
             " WHERE id = 'doc';"
             "INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, "
             "detail_json, principal_id, occurred_at) VALUES (" + s(space_) + ", 'ws', 'document', 'doc', "
             "'execution_report_receipt', " + s(receipt.dump()) + ", " + s(principal_) + ", 'x')");
    }
    // What the commit of a version stores: its three tables' rows.
    std::vector<size_t> store(int v, const std::string& body) {
        const auto parsed = parse_execution_report_sections(body);
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        // The key holds views, not copies; the fixture's members and the literals outlive the
        // calls that use it.
        const ReportRowStoreKey key{space_, case_, "doc", v, "2025-03-01T00:00:00Z"};
        std::vector<size_t> counts;
        // 99 stands in for a failure, a count none of these tests expects, so an error shows up in
        // the comparison. The counts are in the order progress, lead, next step.
        counts.push_back(persist_execution_report_section_rows(txn->conn(), key, ReportSection::progress,
                                                               parsed.progress).value_or(99));
        counts.push_back(
            persist_execution_report_section_rows(txn->conn(), key, ReportSection::lead, parsed.leads).value_or(99));
        counts.push_back(persist_execution_report_section_rows(txn->conn(), key, ReportSection::next_step,
                                                               parsed.next_steps).value_or(99));
        EXPECT_TRUE(txn->commit());
        return counts;
    }
    std::string case_;
};

TEST_F(ReportRowStore, AVersionIsStoredOnceAndTheNewestIsReadBack) {
    const std::string body = report("", "| 某公司 | 银行存款 | 工行账户 | 查询 | 2025-03-01 | 已查控 | 高 | 续冻 |\n");
    write_version(1, body);
    EXPECT_EQ(store(1, body), (std::vector<size_t>{0, 1, 0}));
    // The same rows under the same version add nothing, and the repeat is a success with zero
    // counts, not an error.
    EXPECT_EQ(store(1, body), (std::vector<size_t>{0, 0, 0}));
    {
        // A payload too long for the table is passed over, not an error.
        ReportLeadRow huge;
        huge.content = std::string(5000, 'x');
        auto txn = db::begin_immediate_transaction(*db_);
        ASSERT_TRUE(txn);
        // The empty row goes first so that the long one falls at ordinal 1, which no stored lead
        // of this version holds. Its insert is therefore not turned away as a repeat.
        EXPECT_EQ(persist_execution_report_section_rows(txn->conn(), {space_, case_, "doc", 1, "t"},
                                                        ReportSection::lead,
                                                        std::vector<ReportLeadRow>{ReportLeadRow{}, huge}),
                  0u);
        ASSERT_TRUE(txn->commit());
    }
    auto snapshot = load_report_section_rows(*db_, space_, case_);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->document_version, 1);
    // The time is the one `store` passed, not the "t" of the two rows that were passed over.
    EXPECT_EQ(snapshot->created_at, "2025-03-01T00:00:00Z");
    ASSERT_EQ(snapshot->rows.leads.size(), 1u);
    EXPECT_EQ(snapshot->rows.leads[0].content, "工行账户");
    // A newer version without rows hides the older rows.
    write_version(2, body);
    EXPECT_FALSE(load_report_section_rows(*db_, space_, case_));
    // The stored rows never change.
    auto conn = db_->acquire();
    ASSERT_TRUE(conn);
    // The update is plain SQL that goes past the store functions, so the refusal must come from
    // the database. Version 1 still has its row, which gives the update something to touch.
    EXPECT_FALSE(conn->get().exec("UPDATE execution_report_section_rows SET ordinal = 5"));
}

TEST_F(ReportRowStore, TheDeltaFollowsTheBaselineTheReceiptNames) {
    // The baseline has two leads and the current report keeps only the bank account, with a new
    // status. A valid receipt therefore gives one changed lead and one removed, the car.
    write_version(1, report("", "| 某公司 | 银行存款 | 工行账户 | 查询 | 2025-03-01 | 待核实 | 高 |  |\n"
                                "| 某公司 | 车辆 | 一辆轿车 | 查询 |  | 待核实 | 高 |  |\n"));
    const std::string current = report("", "| 某公司 | 银行存款 | 工行账户 | 查询 | 2025-03-01 | 已查控 | 高 |  |\n");
    const auto leads = parse_execution_report_sections(current).leads;
    // Limits of 60, 61 and 0 probe both ends of what is accepted. The remaining cases name a
    // version that does not exist, no version, or no baseline at all.
    const struct {
        Json receipt;
        bool has_delta;
    } cases[] = {
        {{{"baselineDocumentId", "doc"}, {"baselineDocumentVersion", 1}, {"baselineLeadLimit", 60}}, true},
        {{{"baselineDocumentId", "doc"}, {"baselineDocumentVersion", 1}, {"baselineLeadLimit", 61}}, false},
        {{{"baselineDocumentId", "doc"}, {"baselineDocumentVersion", 1}, {"baselineLeadLimit", 0}}, false},
        {{{"baselineDocumentId", "doc"}, {"baselineDocumentVersion", 9}, {"baselineLeadLimit", 5}}, false},
        {{{"baselineDocumentId", "doc"}, {"baselineLeadLimit", 5}}, false},
        {Json::object(), false},
    };
    int version = 2;
    for (const auto& c : cases) {
        // Each case gets a version of its own, from 2 to 7, because a second receipt on the same
        // version could conflict with the first.
        write_version(version, current, c.receipt);
        auto delta = load_report_lead_delta(*db_, space_, case_, "doc", version, leads);
        // A receipt that cannot be used is not an error: the call succeeds and holds no delta.
        ASSERT_TRUE(delta) << delta.error();
        EXPECT_EQ(delta->has_value(), c.has_delta) << c.receipt.dump();
        if (c.has_delta) {
            const Json j = report_lead_delta_json(**delta);
            EXPECT_EQ(j["baselineVersion"], 1);
            EXPECT_EQ(j["baselineSavedAt"], "2025-03-01T00:00:00Z");
            EXPECT_EQ(j["changed"].size(), 1u);
            EXPECT_EQ(j["removed"][0]["content"], "一辆轿车");
        }
        ++version;
    }
    // Two receipts of one version that name different baselines give none.
    write_version(version, current, {{"baselineDocumentId", "doc"}, {"baselineDocumentVersion", 1},
                                     {"baselineLeadLimit", 60}});
    // Copies the receipt just written and changes only its limit to 5. That value is within the
    // accepted range, so it is the disagreement between the two receipts that leaves no delta.
    seed("INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, "
         "detail_json, principal_id, occurred_at) SELECT data_space_id, workspace_id, subject_kind, subject_id, "
         "action, json_set(detail_json, '$.baselineLeadLimit', 5), principal_id, occurred_at FROM "
         "workbench_audit_events WHERE json_extract(detail_json, '$.documentVersion') = " + std::to_string(version));
    auto conflicting = load_report_lead_delta(*db_, space_, case_, "doc", version, leads);
    ASSERT_TRUE(conflicting);
    EXPECT_FALSE(conflicting->has_value());
}

// The delta reads the receipt, the baseline and both bodies on the one
// connection it takes, so it is answered while the rest of the pool is busy.
TEST_F(ReportRowStore, TheDeltaNeedsOnlyOneConnectionOfThePool) {
    write_version(1, report("", "| 某公司 | 银行存款 | 工行账户 | 查询 | 2025-03-01 | 待核实 | 高 |  |\n"));
    const std::string current = report("", "| 某公司 | 银行存款 | 工行账户 | 查询 | 2025-03-01 | 已查控 | 高 |  |\n");
    write_version(2, current, {{"baselineDocumentId", "doc"}, {"baselineDocumentVersion", 1}, {"baselineLeadLimit", 60}});
    std::vector<db::PooledConnection> held;
    // Takes all connections but one: with a maximum of 4 it stops at 3. Moving them into `held`
    // keeps them out of the pool until the test ends.
    while (held.size() + 1 < db_->pool().options().max_connections) {
        auto conn = db_->acquire();
        ASSERT_TRUE(conn) << conn.error().text();
        held.push_back(std::move(*conn));
    }
    auto delta = load_report_lead_delta(*db_, space_, case_, "doc", 2, parse_execution_report_sections(current).leads);
    ASSERT_TRUE(delta) << delta.error();
    // An empty result would also count as a successful call, so the test insists on a delta and on
    // its one changed lead.
    ASSERT_TRUE(delta->has_value());
    EXPECT_EQ(report_lead_delta_json(**delta)["changed"].size(), 1u);
}

}  // namespace
}  // namespace qm::execution_deadlines

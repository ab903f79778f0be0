/*
 * Exercises the tools of the execution tabs against a SQLite case database and checks the answer
 * or the exact refusal text, the rows left behind and the outcome later derived for the run. The
 * usual path is to take a run, build a tool bound to it, call it with JSON arguments, then query
 * the tables. A save writes a document version and a receipt, and for a work report the board as
 * well; the outcome tests read these back as succeeded or partial. The correction tests start from
 * an already saved report, and there the reader must have covered the whole text before the save
 * is accepted. The last test kills a second process in the middle of a save to show that the
 * transaction leaves nothing.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "agent/agent_tools/tool_definitions.h"
#include "foundation/core/json_text.h"
#include "assembly/run_contract/run_contract_test_support.h"
#include "enforcement/execution_report/execution_report_test_support.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "runs/live_session/answer.h"
#include "runs/workbench_messages/run_outcome.h"

namespace qm::execution_report {
namespace {

using core::Json;
using testing::q;
using testing::work_report;
using Kind = ExecutionReportGenerationKind;

// GoogleTest builds a new fixture for each test, so every test starts with its own UUID and no run
// or document carries over. The helpers build tools on demand and reduce results to values that
// compare in one line.
struct ReportTools : ::testing::Test {
    testing::ExecutionCase c{core::new_uuid_v4()};

    // Builds a new tool on each call, bound to the given run. The empty last argument selects the
    // save_artifact mode, which stores a new report instead of correcting one. Passing another
    // input or kind changes what the report is checked against.
    std::unique_ptr<host_tools::HostTool> save_tool(const ExecutionRunBinding& run, Kind kind = Kind::execution_report,
                                                    Json input = testing::frozen_input()) {
        return execution_report_save_tool(c.scope(run), {std::move(input), kind}, std::nullopt);
    }
    // A refusal is passed on as the tool's own error, so a test can compare its text. On success
    // the content string is parsed, which also checks that the tool answered with valid JSON.
    host_tools::ToolResult<Json> call(const host_tools::HostTool& tool, const Json& args) {
        auto out = tool.call(args, c.context());
        if (!out) return std::unexpected(out.error());
        auto parsed = core::parse_json(out->content);
        EXPECT_TRUE(parsed);
        return *parsed;
    }
    // Gives "ok" for a success, so a call that was wrongly accepted shows up as a readable
    // mismatch against the expected refusal text.
    static std::string error_of(const host_tools::ToolResult<Json>& r) { return r ? "ok" : r.error().text(); }
    Json save_args(const std::string& body, const std::string& title = "执行工作报告") {
        return Json{{"title", title}, {"content_md", body}};
    }
    // Folds the derived outcome into "state|reason|message" with "-" for an absent part, so a
    // plain success reads "succeeded|-|-". If no outcome can be derived, the text starts with
    // "refused " and can't be mistaken for a state.
    std::string outcome(const ExecutionRunBinding& run, Kind kind = Kind::execution_report) {
        workbench_messages::ExecutionReportRunOutcomeInput in;
        in.case_file_id = c.case_id;
        in.workspace_id = c.workspace;
        in.session_id = run.session_id;
        in.run_id = run.run_id;
        in.kind = kind;
        auto o = workbench_messages::execution_report_run_outcome(*c.db, in);
        if (!o) return "refused " + o.error();
        return o->state + "|" + o->reason_code.value_or("-") + "|" + o->last_failure_message.value_or("-");
    }
    // Counts by source run, so versions written by other runs, such as the report a correction
    // starts from, don't disturb the result.
    int64_t versions_of(const ExecutionRunBinding& run) {
        return c.count("SELECT count(*) FROM workbench_document_versions WHERE source_run_id = " + q(run.run_id));
    }
    // Counts receipts over the whole database, whichever run wrote them.
    int64_t receipts() {
        return c.count("SELECT count(*) FROM workbench_audit_events WHERE action = 'execution_report_receipt'");
    }
};

TEST_F(ReportTools, AWorkReportIsStoredWithItsReceiptBoardAndRows) {
    const auto run = c.run("a");
    auto saved = call(*save_tool(run), save_args(work_report()));
    ASSERT_TRUE(saved) << error_of(saved);
    // The text is canonical JSON with sorted keys, so the whole answer can be compared as one
    // string and an extra or missing field fails the test.
    EXPECT_EQ(core::canonical_json_text(*saved),
              R"({"projectedSections":["board","progress","lead","next_step"],)"
              R"("receipt":"Host 已绑定文稿版本与来源附录；仅在运行成功终态后可作为执行报告输出。",)"
              R"("sectionErrors":{},"skippedRows":{},"status":"saved","title":"执行工作报告"})");
    const std::string document = c.text("SELECT id FROM workbench_documents WHERE title = '执行工作报告'");
    auto detail = workbench_messages::decode_execution_report_receipt_detail(c.text(
        "SELECT detail_json FROM workbench_audit_events WHERE action = 'execution_report_receipt'"));
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->document_id, document);
    EXPECT_EQ(detail->document_version, 1);
    EXPECT_EQ(detail->document_revision, 2);  // created at revision 1, one save
    // The order is part of the contract: the case overview's reference comes first, then the
    // materials'.
    EXPECT_EQ(detail->source_references, (std::vector<std::string>{"case-overview:ov-1", "execution-material:m-1"}));
    EXPECT_TRUE(detail->board_projection_expected);
    // No board tool was called in this test. The save itself read the cover section of the report
    // and projected the board from it.
    EXPECT_EQ(c.text("SELECT json_extract(payload_json, '$.enforcementCaseNumber') FROM execution_board_projections"),
              "（2025）京0105执123号");
    EXPECT_EQ(c.count("SELECT count(*) FROM execution_report_section_rows WHERE document_id = " + q(document)), 2);
    EXPECT_EQ(outcome(run), "succeeded|-|-");
}

TEST_F(ReportTools, AReportOutsideItsContractIsRefusedAndNothingIsWritten) {
    // Makes twelve distinct unknown references, x0 to x11. The case below puts the list in twice,
    // 24 lines in all, yet the refusal names x0 to x9 and then "等 2 条": repeats are counted once,
    // and 12 minus the 10 shown leaves 2.
    auto twelve = [] {
        std::string s;
        for (int i = 0; i < 12; ++i) s += "- execution-material:x" + std::to_string(i) + "\n";
        return s;
    }();
    struct Case {
        std::string name;
        Json args;
        Json input;
        std::string want;
    };
    const std::string p = "参数错误:执行报告不符合保存合同：";
    // Each row breaks one rule and keeps the rest valid where it can, so the expected text shows
    // which check answered. Contract breaches found in the report's structure carry the prefix p;
    // a malformed title or a tab in the text is refused earlier with a shorter message of its own.
    const std::vector<Case> cases = {
        {"wrong title", save_args(work_report(), "执行线索核验报告"), testing::frozen_input(),
         p + "标题必须为「执行工作报告」"},
        {"two headings", save_args([] {
             // Renames two fixed headings at once: the refusal must list both, not stop at the
             // first. find and size both count bytes, so each multi-byte heading is replaced
             // whole.
             std::string b = work_report();
             b.replace(b.find("二、执行依据与义务"), std::string("二、执行依据与义务").size(), "二、依据");
             b.replace(b.find("四、财产线索"), std::string("四、财产线索").size(), "四、线索");
             return b;
         }()),
         testing::frozen_input(), p + "缺少固定章节：二、执行依据与义务、四、财产线索"},
        {"no appendix", save_args([] {
             // Shortens the first occurrence of the appendix name, so the report still has a
             // closing section but not under the required heading.
             std::string b = work_report();
             b.replace(b.find("来源引用附录"), std::string("来源引用附录").size(), "来源");
             return b;
         }()),
         testing::frozen_input(), p + "缺少「来源引用附录」"},
        {"twelve unknown", save_args(work_report(testing::kCover, "- case-overview:ov-1\n" + twelve + twelve)),
         testing::frozen_input(),
         p + "附录含不在冻结输入里的引用：execution-material:x0、execution-material:x1、execution-material:x2、"
             "execution-material:x3、execution-material:x4、execution-material:x5、execution-material:x6、"
             "execution-material:x7、execution-material:x8、execution-material:x9等 2 条"},
        {"overview omitted", save_args(work_report(testing::kCover, "- execution-material:m-1\n")),
         testing::frozen_input(), p + "附录必须包含案件总览引用 case-overview:ov-1"},
        {"no references, no 尚缺", save_args(work_report(testing::kCover, "无\n")), Json::object(),
         p + "来源为空时附录须写明「尚缺」或「无可核验来源」"},
        {"tab", save_args(work_report() + "\t注\n"), testing::frozen_input(), "参数错误:content_md 不符合执行报告合同"},
        {"tab inside", save_args("a\tb"), testing::frozen_input(), "参数错误:content_md 不符合执行报告合同"},
        {"201 title", save_args(work_report(), std::string(201, 'x')), testing::frozen_input(),
         "参数错误:title 不符合执行报告合同"},
        {"blank title", save_args(work_report(), "   "), testing::frozen_input(), "参数错误:缺少有效 title"},
    };
    // All ten cases share one run on purpose. A run may save once, so if a refused call had used
    // that up, the valid save at the end of the test would fail.
    const auto run = c.run("a");
    for (const auto& k : cases) {
        auto saved = call(*save_tool(run, Kind::execution_report, k.input), k.args);
        EXPECT_EQ(error_of(saved), k.want) << k.name;
    }
    // These counts must come before the accepted save below, which does write a version and a
    // receipt.
    EXPECT_EQ(versions_of(run), 0);
    EXPECT_EQ(receipts(), 0);
    // With no frozen reference an appendix that says so is enough, and CR LF
    // line ends are kept.
    std::string crlf = work_report(testing::kCover, "无可核验来源\r\n");
    // The input is the same empty object as in the "no references" case. There the appendix said
    // only "无" and was refused; here it uses one of the two accepted phrases.
    auto saved = call(*save_tool(run, Kind::execution_report, Json::object()), save_args(crlf));
    EXPECT_TRUE(saved) << error_of(saved);
}

// Both saves use the same run but separate tool objects, so the limit can't rest on a flag inside
// one tool: it has to hold across tools built for the same run.
TEST_F(ReportTools, OneSavePerRunAndTheSecondWritesNothing) {
    const auto run = c.run("a");
    ASSERT_TRUE(call(*save_tool(run), save_args(work_report())));
    auto again = call(*save_tool(run), save_args(work_report()));
    EXPECT_EQ(error_of(again), "内部错误:本执行报告 run 已保存过文稿，拒绝多重回执");
    EXPECT_EQ(versions_of(run), 1);
    EXPECT_EQ(receipts(), 1);
}

// Covers three ways the binding can fail: the call comes from another case, the tool has no run,
// or the run it names doesn't exist. Each has its own text, and only the first is reported as an
// argument error.
TEST_F(ReportTools, ACaseOrRunThatIsNotTheToolsIsRefused) {
    const auto run = c.run("a");
    auto context = c.context();
    context.case_id = "case-2";
    // Calls the tool directly because the call helper always passes the fixture's own context, and
    // this test needs the altered one.
    auto other = save_tool(run)->call(save_args(work_report()), context);
    EXPECT_EQ(other.error().text(), "参数错误:执行工具与当前案件绑定不一致");
    // A tool can be built without a run, which is enough to describe it, but calling it is
    // refused.
    auto unbound = execution_report_save_tool(c.scope(std::nullopt), {testing::frozen_input(), Kind::execution_report},
                                              std::nullopt);
    EXPECT_EQ(error_of(call(*unbound, save_args(work_report()))), "内部错误:执行工具 surface 不可直接调用，缺少冻结 run binding");
    // "run-x" was never created, so the binding is well formed but points at no stored run.
    EXPECT_EQ(error_of(call(*save_tool({"run-x", "session-a"}), save_args(work_report()))),
              "内部错误:执行工具的 run/session/DataSpace binding 已失效");
}

TEST_F(ReportTools, WithoutACoverTheBoardIsOwedUntilTheAgentSubmitsIt) {
    const auto run = c.run("a");
    // The cover section is present but holds no field that can be parsed. The report is valid and
    // is saved; only its board can't be filled.
    auto saved = call(*save_tool(run), save_args(work_report("## 一、执行要素\n待查。\n")));
    ASSERT_TRUE(saved) << error_of(saved);
    EXPECT_EQ((*saved)["status"], "partial");
    EXPECT_EQ((*saved)["sectionErrors"]["board"], "执行要素节没有可解析的字段");
    // The run is partial, not failed: the receipt says a board is expected and none has been
    // projected yet.
    EXPECT_EQ(outcome(run), "partial|execution_board_projection_pending|" + std::string(workbench_messages::kBoardPendingText));

    // With no saved version given, the tool fills the board of the report that this same run
    // saved.
    auto board = execution_board_tool(c.scope(run), std::nullopt);
    // The spaces around the case number are deliberate; the stored value checked below has them
    // trimmed. zero_reason may be null because one cell is filled.
    const Json submission = Json{{"board", Json{{"执行案号", " （2025）执9号 "}}}, {"zero_reason", nullptr}};
    auto first = call(*board, submission);
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(core::canonical_json_text(*first), R"({"skipped":[],"status":"accepted","zeroReason":null})");
    // A second submission is answered as a success but must not overwrite. The stored number read
    // below is still the first one.
    auto second = call(*board, Json{{"board", Json{{"执行案号", "另一个"}}}});
    ASSERT_TRUE(second) << error_of(second);
    EXPECT_EQ((*second)["status"], "already_projected");
    EXPECT_EQ(c.text("SELECT json_extract(payload_json, '$.enforcementCaseNumber') FROM execution_board_projections"),
              "（2025）执9号");
    // The same run that was partial above now counts as succeeded. Its outcome is derived from
    // what is stored at the time of asking, so the later board completes it.
    EXPECT_EQ(outcome(run), "succeeded|-|-");
}

// A board left open by one run can be filled by another. The first run saves a report without a
// usable cover, and the refill run is given that document and version 1.
TEST_F(ReportTools, ARefillRunFillsTheBoardOfTheSavedReport) {
    const auto first = c.run("a");
    ASSERT_TRUE(call(*save_tool(first), save_args(work_report("## 一、执行要素\n待查。\n"))));
    const std::string document = c.text("SELECT id FROM workbench_documents WHERE title = '执行工作报告'");
    // The refill is a run of its own that saved nothing: the report it fills
    // is the one it was given.
    const auto refill = c.run("refill");
    host_tools::ToolSet set;
    // Both the report run and the refill are set. The refill decides the tool set: the board tool
    // is there and save_artifact is not, so this run can't store a second report.
    ExecutionTabTurn turn{"execution-report", std::nullopt, std::nullopt,
                          FrozenReportInput{testing::frozen_input(), Kind::execution_report}, std::nullopt,
                          SavedReportVersion{document, 1}};
    ASSERT_TRUE(execution_tab_tool_set(set, c.scope(refill), c.paths, turn));
    auto* board = host_tools::find_tool_by_name(set, "submit_execution_board_projection");
    ASSERT_TRUE(board);
    EXPECT_EQ(host_tools::find_tool_by_name(set, "save_artifact"), nullptr);
    // "备注" isn't a board key. Unknown keys are skipped, so the package is still accepted for the
    // sake of "执行法院".
    auto answered = call(*board, Json{{"board", Json{{"执行法院", "朝阳法院"}, {"备注", "x"}}}});
    ASSERT_TRUE(answered) << error_of(answered);
    EXPECT_EQ((*answered)["status"], "accepted");
    auto projected = execution_ledgers::load_execution_board_projection(*c.db, c.space, c.case_id);
    ASSERT_TRUE(projected);
    // The board must be tied to the first run's document, although a different run submitted it.
    EXPECT_EQ(projected->source_document_id, document);
    EXPECT_EQ(projected->board["enforcementAuthority"], "朝阳法院");
    // Asks about the first run, not the refill: the board supplied by the second run settles what
    // the first one still owed.
    EXPECT_EQ(outcome(first), "succeeded|-|-");
}

TEST_F(ReportTools, ABoardBeforeTheRunsSaveIsRefused) {
    const auto run = c.run("a");
    auto board = execution_board_tool(c.scope(run), std::nullopt);
    EXPECT_EQ(error_of(call(*board, Json{{"board", Json{{"执行案号", "甲"}}}})),
              "参数错误:必须先通过 save_artifact 保存执行工作报告，再提交执行看板 JSON");
    // Nothing has been saved here either, yet the answer is about zero_reason. The check for an
    // empty board therefore comes before the check for a saved report.
    EXPECT_EQ(error_of(call(*board, Json{{"board", Json::object()}})),
              "参数错误:执行看板 13 格全空时必须填写 zero_reason；没有可填事实时说明原因，有数据时请把 zero_reason 设为 null");
}

TEST_F(ReportTools, ALeadsReportHasNoBoardAndSucceeds) {
    const auto run = c.run("a");
    // A leads report has its own title and headings. The appendix cites only the case overview and
    // leaves out material m-1 of the frozen input, which is accepted: the overview is required,
    // the materials are not.
    const std::string body =
        "# 执行线索核验报告\n## 一、线索与执行摘要\n## 二、已确认执行事项与下一步行动\n## 三、保全、回款与余额核对\n"
        "## 四、初步执行路径（待核验）\n## 五、证据、来源与待补缺口\n## 来源引用附录\n- case-overview:ov-1\n";
    auto saved = call(*save_tool(run, Kind::execution_leads_report), save_args(body, "执行线索核验报告"));
    ASSERT_TRUE(saved) << error_of(saved);
    // The answer has no projectedSections, sectionErrors or skippedRows, since this kind projects
    // nothing.
    EXPECT_EQ(core::canonical_json_text(*saved),
              R"({"receipt":"Host 已绑定文稿版本与来源附录；仅在运行成功终态后可作为执行报告输出。",)"
              R"("status":"saved","title":"执行线索核验报告"})");
    // SQLite's json_extract returns a JSON false as the integer 0, hence the text "0".
    EXPECT_EQ(c.text("SELECT json_extract(detail_json, '$.boardProjectionExpected') FROM workbench_audit_events "
                     "WHERE action = 'execution_report_receipt'"),
              "0");
    EXPECT_EQ(outcome(run, Kind::execution_leads_report), "succeeded|-|-");
}

TEST_F(ReportTools, ARunThatSavedNothingDidNotProduceAReport) {
    const auto run = c.run("a");
    // This reason differs from the one for a missing board: here there is no receipt at all, while
    // a run that owes a board has one.
    EXPECT_EQ(outcome(run), "partial|execution_report_exit_gate_failed|本轮 AI 未产出报告");
}

TEST_F(ReportTools, TheNewestOfTwoReportDocumentsIsSavedAndTheOtherArchived) {
    const auto run = c.run("a");
    const std::string older = core::new_uuid_v4(), newer = core::new_uuid_v4();
    // Inserts the two documents straight into the table, because the tool wouldn't leave two live
    // reports with one title. Both have the same created_at, "a", and differ in updated_at, which
    // is what makes one of them the newer.
    for (const auto& [id, at] : {std::pair{older, "2025-01-01"}, std::pair{newer, "2025-02-01"}})
        c.exec("workbench_documents", "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, "
                                      "current_version, current_body, revision, created_at, updated_at) VALUES (" +
                                          q(id) + ", " + q(c.space) + ", " + q(c.workspace) +
                                          ", '执行工作报告', 0, '', 1, 'a', " + q(at) + ")");
    ASSERT_TRUE(call(*save_tool(run), save_args(work_report())));
    // The run made with the key "a" has the id "run-a". Its version must hang on the existing
    // newer document and not on a new one.
    EXPECT_EQ(c.text("SELECT document_id FROM workbench_document_versions WHERE source_run_id = 'run-a'"), newer);
    // The older document is archived, not deleted, so its row is still there to be counted.
    EXPECT_EQ(c.count("SELECT count(*) FROM workbench_documents WHERE id = " + q(older) + " AND archived_at IS NOT NULL"), 1);
}

// ---------------------------------------------------------------- correction

struct Correction : ReportTools {
    // Members of the derived fixture are initialised after those of the base, so the case this run
    // belongs to already exists.
    ExecutionRunBinding first = c.run("first");
    std::string document;
    int64_t revision = 0;

    // Saves the report that the corrections work on. The line "甲乙丙" is added at the end to give
    // the tests short text to find and replace. A fatal failure here makes GoogleTest skip the
    // test body.
    void SetUp() override {
        ASSERT_TRUE(call(*save_tool(first), save_args(work_report() + "甲乙丙\n")));
        document = c.text("SELECT id FROM workbench_documents WHERE title = '执行工作报告'");
        // Read from the row after the save, so the tests follow the stored revision. With a
        // document created at 1 and one save it is 2.
        revision = c.count("SELECT revision FROM workbench_documents WHERE id = " + q(document));
    }
    // Builds the tools of a correction turn. The frozen input holds only material m-2, not the
    // overview or m-1, so a test can tell references carried over from the report apart from those
    // the correction adds. report_run stays empty, since that would make it a report run.
    host_tools::ToolSet tools(const ExecutionRunBinding& run) {
        host_tools::ToolSet set;
        ExecutionTabTurn turn;
        turn.page_context = "execution-report";
        turn.target_document_id = document;
        turn.target_revision = revision;
        turn.correction = FrozenReportInput{Json{{"materials", Json::array({Json{{"sourceReference",
                                                                               "execution-material:m-2"}}})}},
                                            Kind::execution_report};
        EXPECT_TRUE(execution_tab_tool_set(set, c.scope(run), c.paths, turn));
        return set;
    }
    // The changes keep the order of the list, which matters because each one is applied to the
    // text the previous one left.
    Json changes(std::vector<std::pair<std::string, std::string>> list) {
        Json out = Json::array();
        for (auto& [f, r] : list) out.push_back(Json{{"find", f}, {"replace", r}});
        return Json{{"title", "执行工作报告"}, {"expected_revision", revision}, {"changes", out}};
    }
    // SQLite's length counts characters of a text value, not bytes, so the result for Chinese text
    // is much smaller than its byte size.
    int64_t total() { return c.count("SELECT length(current_body) FROM workbench_documents WHERE id = " + q(document)); }
};

TEST_F(Correction, AReportReadWholeInTwoWindowsTakesThreeChanges) {
    const auto run = c.run("fix");
    auto set = tools(run);
    auto* reader = host_tools::find_tool_by_name(set, "read_artifact");
    auto* save = host_tools::find_tool_by_name(set, "save_execution_report_correction");
    ASSERT_TRUE(reader && save);
    EXPECT_EQ(host_tools::find_tool_by_name(set, "save_artifact"), nullptr);
    // Halving may round down, but the second read starts exactly where the first one ends and
    // gives no length, so nothing is left out. With 101 characters the windows start at 0 and 50
    // and the second takes the remaining 51.
    const int64_t half = total() / 2;
    ASSERT_TRUE(call(*reader, Json{{"document_id", document}, {"offset", 0}, {"length", half}}));
    ASSERT_TRUE(call(*reader, Json{{"document_id", document}, {"offset", half}}));
    // The second change only matches after the first: "甲乙丙" becomes "子乙丙", then "子乙" gives "丑丙".
    // The third adds a line citing m-2, which is allowed because this run's frozen input contains
    // it.
    auto saved = call(*save, changes({{"甲", "子"}, {"子乙", "丑"}, {"判决书。", "调解书。\n见 execution-material:m-2"}}));
    ASSERT_TRUE(saved) << error_of(saved);
    EXPECT_EQ((*saved)["status"], "saved");
    EXPECT_EQ((*saved)["receipt"], "报告纠错及投影已保存。");
    const std::string body = c.text("SELECT current_body FROM workbench_documents WHERE id = " + q(document));
    EXPECT_NE(body.find("丑丙"), std::string::npos);
    EXPECT_NE(body.find("调解书。"), std::string::npos);
    // The references of the corrected report come first and the new one is appended. The filter on
    // runId is needed because the receipt of the first save is also in the table.
    EXPECT_EQ(c.text("SELECT json_extract(detail_json, '$.sourceReferences') FROM workbench_audit_events WHERE "
                     "json_extract(detail_json, '$.runId') = 'run-fix'"),
              R"(["case-overview:ov-1","execution-material:m-1","execution-material:m-2"])");
    EXPECT_EQ(c.text("SELECT json_extract(detail_json, '$.correctionProjectionStatus') FROM workbench_audit_events "
                     "WHERE json_extract(detail_json, '$.runId') = 'run-fix'"),
              "saved");
    // One board row dates from the first save and one from the correction: the correction adds a
    // projection and keeps the earlier one.
    EXPECT_EQ(c.count("SELECT count(*) FROM execution_board_projections WHERE document_id = " + q(document)), 2);
}

TEST_F(Correction, ReadsWithAGapOrChangesThatDoNotMatchOnceAreRefused) {
    const auto run = c.run("fix");
    auto set = tools(run);
    auto* reader = host_tools::find_tool_by_name(set, "read_artifact");
    auto* save = host_tools::find_tool_by_name(set, "save_execution_report_correction");
    // Reads characters 0 to 9, and the next read starts at 20. Characters 10 to 19 were never
    // seen, so the save is refused even though the end was reached.
    ASSERT_TRUE(call(*reader, Json{{"document_id", document}, {"offset", 0}, {"length", 10}}));
    ASSERT_TRUE(call(*reader, Json{{"document_id", document}, {"offset", 20}}));
    EXPECT_EQ(error_of(call(*save, changes({{"甲", "子"}}))),
              "参数错误:请先用 read_artifact 从头连续读完报告，带读取到的 revision 再保存");
    // One read from the start to the end closes the gap. The same save tool now gets past the
    // reading check, because reader and save share the state of what was read.
    ASSERT_TRUE(call(*reader, Json{{"document_id", document}, {"offset", 0}}));
    struct Case {
        Json args;
        std::string want;
    };
    // In the first case "甲乙丙" becomes "乙乙乙丙", where "乙乙" matches at two overlapping positions. In
    // the second, changes 2 and 3 both fail and only the first failure is named. The last four
    // send no changes at all, yet a wrong revision is reported first: the revision is checked
    // before the number of changes.
    const std::vector<Case> cases = {
        {changes({{"甲", "乙乙"}, {"乙乙", "丙"}}), "参数错误:第 2 处原文匹配多处；本次修改均未保存，请提供更多上下文"},
        {changes({{"甲", "子"}, {"丑", "寅"}, {"不存在", "卯"}}),
         "参数错误:第 2 处原文未精确匹配；本次修改均未保存，请重读报告后重试"},
        {changes({{"甲", "见 execution-material:zz\n"}}),
         "参数错误:执行报告不符合保存合同：附录含不在冻结输入里的引用：execution-material:zz"},
        {Json{{"title", "执行工作报告"}, {"expected_revision", 1}, {"changes", Json::array()}},
         "参数错误:纠错必须传入 read_artifact 返回的 expected_revision"},
        {Json{{"title", "执行工作报告"}, {"expected_revision", std::to_string(revision)}, {"changes", Json::array()}},
         "参数错误:纠错必须传入 read_artifact 返回的 expected_revision"},
        {Json{{"title", "执行工作报告"}, {"expected_revision", revision + 1}, {"changes", Json::array()}},
         "内部错误:报告自选择修改模式后已变化；本次未保存，请重新选择修改报告后再试。"},
        {Json{{"title", "执行工作报告"}, {"expected_revision", revision}, {"changes", Json::array()}},
         "参数错误:changes 必须包含 1 到 50 处修改"},
    };
    // Every case finds "甲" again although the earlier ones replaced it, because a refused call
    // discards all its changes, including those that did match.
    for (const auto& k : cases) EXPECT_EQ(error_of(call(*save, k.args)), k.want) << core::to_json_text(k.args);
    EXPECT_EQ(versions_of(run), 0);
}

// The turn after an unsaved correction tells the tool's refusals apart by
// their text alone; these are the texts the tool really gives.
TEST_F(Correction, TheTurnReadsEachRefusalsReasonFromItsText) {
    using F = live_session::CorrectionFailure;
    const auto run = c.run("fix");
    auto set = tools(run);
    auto* reader = host_tools::find_tool_by_name(set, "read_artifact");
    auto* save = host_tools::find_tool_by_name(set, "save_execution_report_correction");
    ASSERT_TRUE(call(*reader, Json{{"document_id", document}, {"offset", 0}, {"length", 10}}));
    // Only the first ten characters have been read, so the refusal is about reading and not about
    // the change, which would match.
    EXPECT_EQ(live_session::correction_failure_of(error_of(call(*save, changes({{"甲", "子"}})))), F::report_not_read);
    ASSERT_TRUE(call(*reader, Json{{"document_id", document}, {"offset", 0}}));
    // These calls come after a full read, so each gets as far as its own refusal. An empty list of
    // changes has no reason of its own and falls under other.
    const std::pair<Json, F> cases[] = {
        {changes({{"甲", "乙乙"}, {"乙乙", "丙"}}), F::text_ambiguous},
        {changes({{"不存在", "卯"}}), F::text_not_found},
        {Json{{"title", "执行工作报告"}, {"expected_revision", revision + 1}, {"changes", Json::array()}},
         F::report_changed},
        {Json{{"title", "执行工作报告"}, {"expected_revision", revision}, {"changes", Json::array()}}, F::other},
    };
    for (const auto& [args, want] : cases)
        EXPECT_EQ(live_session::correction_failure_of(error_of(call(*save, args))), want) << core::to_json_text(args);
}

// ------------------------------------------------------------ context tool

TEST_F(ReportTools, TheContextAnswersTheTabLiveOrTheRunsFrozenInput) {
    const auto run = c.run("a");
    Json view = Json{{"progressEvents", Json::array()}, {"workRecords", Json::array()}, {"repayments", Json::array()}};
    // Twenty events are more than the tool hands out: the answer below holds 12 of them.
    for (int i = 0; i < 20; ++i)
        view["progressEvents"].push_back(Json{{"id", "e" + std::to_string(i)}, {"label", "进展"}, {"summary", "摘要"},
                                              {"sourceKind", "manual"}, {"sourceReference", nullptr}});
    // A null deletedAt means the repayment still counts. r2 has a date there and must be missing
    // from the progress section, which leaves one.
    view["repayments"].push_back(Json{{"id", "r1"}, {"deletedAt", nullptr}});
    view["repayments"].push_back(Json{{"id", "r2"}, {"deletedAt", "2025-01-01"}});
    auto scope = c.scope(run);
    // The loader captures the view by reference, so a change made to it later in the test would be
    // visible to a tool that reads live.
    scope.load_view = [&view](const db::V5Database&, std::string_view, std::string_view) -> std::expected<Json, std::string> {
        return view;
    };
    auto leads = execution_workspace_context_tool(scope, "leads", std::nullopt);
    // The section must match the tool's own exactly: other letter case, a leading space and the
    // name of another tab are all refused.
    for (const char* wrong : {"Leads", " leads", "report"})
        EXPECT_EQ(error_of(call(*leads, Json{{"section", wrong}})), "参数错误:只能读取本轮当前执行标签对应的 section");
    auto live = call(*leads, Json{{"section", "leads"}});
    ASSERT_TRUE(live) << error_of(live);
    EXPECT_EQ((*live)["candidateEntries"].size(), 12u);
    // Progress events are offered only as candidates. None of them may turn up as a verified lead.
    EXPECT_EQ((*live)["verifiedIndependentLeads"], Json::array());
    auto progress = call(*execution_workspace_context_tool(scope, "progress", std::nullopt), Json{{"section", "progress"}});
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["repayments"].size(), 1u);

    // Given a frozen input, the tool answers from that and not from the loader. The input lists
    // materials before gaps, but the answer has its keys sorted.
    auto frozen = execution_workspace_context_tool(scope, "report", Json{{"materials", Json::array()}, {"gaps", "x"}});
    // Uses the tool directly to keep the raw content. The comparison below is then on the exact
    // text, which a parsed copy would hide.
    auto before = frozen->call(Json{{"section", "report"}}, c.context());
    // Changes the live view between two reads of the frozen tool. The second answer must be
    // identical to the first.
    view["repayments"].push_back(Json{{"id", "r3"}, {"deletedAt", nullptr}});
    auto after = frozen->call(Json{{"section", "report"}}, c.context());
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->content, after->content);
    EXPECT_EQ(after->content, R"({"reportInput":{"gaps":"x","materials":[]},"section":"report","sourceLabel":"Host frozen execution report input"})");
}

// ------------------------------------------------------------------ tool set

TEST_F(ReportTools, EachKindOfTurnGetsItsTools) {
    const auto run = c.run("a");
    // Joins the names in the order of the set, so the expected strings fix the order of the tools
    // as well as their presence.
    auto names = [](const host_tools::ToolSet& set) {
        std::string out;
        for (const auto& t : set) out += (out.empty() ? "" : ",") + t->name();
        return out;
    };
    // A prepared set of a case turn with a local knowledge base, research
    // and a skill set: the tab keeps what its page may use.
    auto prepared = [] {
        return run_contract::testing::named_tools({"list_case_docs", "ask_user", "list_artifacts", "read_artifact",
                                                   "save_local_kb_material", "write_kb_file", "save_company_report",
                                                   "search_local_kb", "exa_search", "read_legal_skill"});
    };
    struct Case {
        std::string name;
        ExecutionTabTurn turn;
        std::string want;
    };
    // The two inputs are equal and differ only in kind. The kind alone decides the allowed title
    // and whether a board tool is offered.
    const FrozenReportInput work{testing::frozen_input(), Kind::execution_report};
    const FrozenReportInput leads{testing::frozen_input(), Kind::execution_leads_report};
    // The turns are filled by position, so reordering the fields of ExecutionTabTurn would shift
    // their meaning here. An ordinary turn loses list_artifacts, read_artifact,
    // save_local_kb_material and save_company_report. A selected draft brings a read_artifact
    // back, bound to that draft, and a correction also loses ask_user.
    const std::vector<Case> cases = {
        {"work report", {"execution-report", std::nullopt, std::nullopt, work, std::nullopt, std::nullopt},
         "get_execution_workspace_context,list_case_docs,read_case_doc,find_in_document,save_artifact,"
         "submit_execution_board_projection"},
        {"leads report", {"execution-leads", std::nullopt, std::nullopt, leads, std::nullopt, std::nullopt},
         "get_execution_workspace_context,list_case_docs,read_case_doc,find_in_document,save_artifact"},
        {"refill", {"execution-report", std::nullopt, std::nullopt, work, std::nullopt, SavedReportVersion{"d", 1}},
         "get_execution_workspace_context,submit_execution_board_projection"},
        {"ordinary", {"execution-progress", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         "list_case_docs,ask_user,write_kb_file,search_local_kb,exa_search,read_legal_skill,"
         "get_execution_workspace_context"},
        {"selected draft", {"execution-report", std::string("d"), std::int64_t{2}, std::nullopt, std::nullopt, std::nullopt},
         "list_case_docs,ask_user,write_kb_file,search_local_kb,exa_search,read_legal_skill,"
         "get_execution_workspace_context,read_artifact"},
        {"correction", {"execution-report", std::string("d"), std::int64_t{2}, std::nullopt, work, std::nullopt},
         "list_case_docs,write_kb_file,search_local_kb,exa_search,read_legal_skill,"
         "get_execution_workspace_context,save_execution_report_correction,read_artifact"},
    };
    for (const auto& k : cases) {
        // The set is rewritten in place, so every case needs a fresh one.
        auto set = prepared();
        ASSERT_TRUE(execution_tab_tool_set(set, c.scope(run), c.paths, k.turn)) << k.name;
        EXPECT_EQ(names(set), k.want) << k.name;
    }
    auto set = prepared();
    EXPECT_EQ(execution_tab_tool_set(set, c.scope(run), c.paths, {"overview"}).error(), "执行标签 section 无效");
    // A refused page also empties the set: none of the ten prepared tools remains for a turn whose
    // tab isn't known.
    EXPECT_TRUE(set.empty());
}

// What the agent is told of each tool, and the arguments each schema lets
// through for the run it was built for.
TEST_F(ReportTools, EachToolsSchemaHoldsOnlyItsRunsSectionTitleAndDraft) {
    const auto run = c.run("a");
    const std::string draft = "11111111-1111-4111-8111-111111111111";
    // Starts from an empty set, so whatever a turn holds afterwards was put there by
    // execution_tab_tool_set.
    auto built = [&](ExecutionTabTurn turn) {
        host_tools::ToolSet set;
        EXPECT_TRUE(execution_tab_tool_set(set, c.scope(run), c.paths, turn)) << turn.page_context;
        return set;
    };
    const FrozenReportInput work{testing::frozen_input(), Kind::execution_report};
    const FrozenReportInput leads_report{testing::frozen_input(), Kind::execution_leads_report};
    auto leads = built({"execution-leads", std::nullopt, std::nullopt, leads_report, std::nullopt, std::nullopt});
    auto plain = built({"execution-report", std::nullopt, std::nullopt, work, std::nullopt, std::nullopt});
    // The page is the leads tab but the report being corrected is a work report. The title
    // accepted below is that of the work report: it follows the kind, not the tab.
    auto correction = built({"execution-leads", draft, std::int64_t{2}, std::nullopt, work, std::nullopt});
    EXPECT_TRUE(host_tools::find_tool_by_name(correction, "save_execution_report_correction")->mutates());
    EXPECT_EQ(host_tools::find_tool_by_name(correction, "save_artifact"), nullptr);
    EXPECT_EQ(host_tools::find_tool_by_name(plain, "read_artifact"), nullptr);

    EXPECT_EQ(host_tools::find_tool_by_name(plain, "submit_execution_board_projection")->description(),
              "在执行工作报告已被 Host 接受后提交执行看板 JSON。封面「一、执行要素」已投影时再次提交会返回 already_projected，"
              "不覆盖。board 只用 13 个固定中文 key；单格超长或类型错误会拒收整包并带行号；未知 key 跳过；13 格全空必须写 "
              "zero_reason。");
    EXPECT_EQ(host_tools::find_tool_by_name(plain, "get_execution_workspace_context")->description(),
              "读取本轮 Host 冻结的当前案件、当前执行标签 section 投影；只返回同案执行账本的稳定身份、来源标签与已验证字段，"
              "材料正文请用 read_case_doc 读取。");
    EXPECT_EQ(host_tools::find_tool_by_name(correction, "read_artifact")->description(),
              "仅读取 Host 已验证并在当前执行报告页选中的单一助手草稿；不能列出或读取其他文稿、材料识别稿。");
    // The condition picks out the tools built for this tab: the context reader, the two saves, the
    // board submission and the draft reader. Others, such as list_case_docs, aren't held to this
    // rule here.
    for (const auto* set : {&leads, &plain, &correction})
        for (const auto& t : *set)
            if (t->name().find("execution") != std::string::npos || t->name() == "save_artifact" ||
                t->name() == "read_artifact")
                EXPECT_EQ(t->input_schema()["additionalProperties"], false) << t->name();
    const Json reader = host_tools::find_tool_by_name(correction, "read_artifact")->input_schema();
    // One read covers at most 24000, so a longer report has to be read in several adjoining
    // windows before it can be corrected.
    EXPECT_EQ(reader["properties"]["length"]["maximum"], 24000);
    EXPECT_EQ(reader["properties"]["offset"]["minimum"], 0);
    const Json board = host_tools::find_tool_by_name(plain, "submit_execution_board_projection")->input_schema();
    // The schema asks only for board. That an empty board also needs a zero_reason is checked by
    // the tool when it is called, not by the schema.
    EXPECT_EQ(board["required"], Json::array({"board"}));
    EXPECT_EQ(board["properties"]["zero_reason"]["maxLength"], 500);

    struct Case {
        const host_tools::ToolSet* set;
        std::string tool;
        Json args;
        bool fits;
    };
    // An empty replacement is valid and deletes the text that was found.
    const Json change = Json::array({Json{{"find", "旧"}, {"replace", ""}}});
    // The schemas carry the values of their run: the section, the title, the draft's id and
    // revision 2 are fixed, so anything else fails before the tool runs. A correction can't slip
    // in a whole new text through content_md. A board cell may be null but not a number.
    const std::vector<Case> cases = {
        {&leads, "get_execution_workspace_context", Json{{"section", "leads"}}, true},
        {&leads, "get_execution_workspace_context", Json{{"section", "report"}}, false},
        {&leads, "save_artifact", Json{{"title", "执行线索核验报告"}, {"content_md", "正文"}}, true},
        {&leads, "save_artifact", Json{{"title", "执行工作报告"}, {"content_md", "正文"}}, false},
        {&correction, "save_execution_report_correction",
         Json{{"title", "执行工作报告"}, {"expected_revision", 2}, {"changes", change}}, true},
        {&correction, "save_execution_report_correction",
         Json{{"title", "执行工作报告"}, {"expected_revision", 1}, {"changes", change}}, false},
        {&correction, "save_execution_report_correction",
         Json{{"title", "执行工作报告"}, {"expected_revision", 2}, {"content_md", "x"}, {"changes", change}}, false},
        {&correction, "read_artifact", Json{{"document_id", draft}}, true},
        {&correction, "read_artifact", Json{{"document_id", "draft-2"}}, false},
        {&plain, "save_artifact", Json{{"title", "执行工作报告"}, {"content_md", "正文"}}, true},
        {&plain, "save_artifact", Json{{"title", "执行线索核验报告"}, {"content_md", "正文"}}, false},
        {&plain, "submit_execution_board_projection", Json{{"board", Json{{"申请执行人", nullptr}}}, {"zero_reason", nullptr}}, true},
        {&plain, "submit_execution_board_projection", Json{{"board", Json{{"申请执行人", 5}}}}, false},
    };
    for (const auto& k : cases) {
        auto* tool = host_tools::find_tool_by_name(*k.set, k.tool);
        ASSERT_TRUE(tool) << k.tool;
        const auto problem = agent_tools::check_arguments_against_schema(tool->input_schema(), k.args);
        EXPECT_EQ(!problem.has_value(), k.fits) << k.tool << " " << k.args.dump() << " " << problem.value_or("");
    }
}

// ------------------------------------------------------------------- kill -9

constexpr const char* kKillDbEnv = "QM_EXECUTION_REPORT_KILL_DB";

// In the child: the save of run "kill" dies just before its commit.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs while static objects are initialised, before main. In a normal test run the
    // variable isn't set and it returns at once; in the child it ends the process, so GoogleTest
    // never starts there.
    const char* path = std::getenv(kKillDbEnv);
    if (!path) return false;
    auto pool = db::testing::open_test_pool(path);
    if (!pool) std::_Exit(3);
    // The parent sets all four variables together, so these are present whenever the database path
    // is.
    const std::string space = std::getenv("QM_EXECUTION_REPORT_KILL_SPACE");
    const std::string workspace = std::getenv("QM_EXECUTION_REPORT_KILL_WORKSPACE");
    ExecutionToolScope scope;
    scope.database = std::make_shared<db::V5Database>(std::move(*pool));
    scope.data_space_id = space;
    scope.workspace_id = workspace;
    scope.case_file_id = std::getenv("QM_EXECUTION_REPORT_KILL_CASE");
    // These ids must be those of the run the parent created with the key "kill"; otherwise the
    // save would be refused before it reached the hook.
    scope.binding = ExecutionRunBinding{"run-kill", "session-kill"};
    // SIGKILL can't be caught, so no destructor and no rollback runs. The transaction is left open
    // with its writes made but not committed, as in a real crash.
    scope.before_receipt_commit = [] { ::raise(SIGKILL); };
    host_tools::ToolCallContext context;
    context.case_id = scope.case_file_id;
    auto tool = execution_report_save_tool(scope, {testing::frozen_input(), Kind::execution_report}, std::nullopt);
    auto saved = tool->call(Json{{"title", "执行工作报告"}, {"content_md", work_report()}}, context);
    // Reached only if the hook didn't kill the process. The code 4 says the save went through and
    // 5 that it was refused; both differ from death by signal.
    std::_Exit(saved ? 4 : 5);
}();

TEST_F(ReportTools, AKillInsideTheSaveLeavesNeitherVersionNorReceipt) {
    const auto killed = c.run("kill");
    // The child opens the database by its file path, which is asked from SQLite itself.
    const std::string path = c.text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    const pid_t pid = ::fork();
    // The child replaces itself with the same test binary instead of calling the tool right after
    // fork, since SQLite connections must not be used across a fork. Should it ever get as far as
    // main, the list flag would print the test names and not run the tests again.
    if (pid == 0) {
        ::setenv(kKillDbEnv, path.c_str(), 1);
        ::setenv("QM_EXECUTION_REPORT_KILL_SPACE", c.space.c_str(), 1);
        ::setenv("QM_EXECUTION_REPORT_KILL_WORKSPACE", c.workspace.c_str(), 1);
        ::setenv("QM_EXECUTION_REPORT_KILL_CASE", c.case_id.c_str(), 1);
        ::execl("/proc/self/exe", "execution-report-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        // Reached only if execl failed, with a code of its own so the status tells this from the
        // failures inside the hook.
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Without this check the test could pass for the wrong reason: a child that stopped before the
    // save would also leave no rows.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Opens the file anew, as a restarted program would, so that SQLite drops the unfinished
    // transaction before anything is read.
    auto restarted = db::testing::open_test_pool(path);
    ASSERT_TRUE(restarted);
    // The query helpers go through this member, so it is replaced before the counts are taken.
    c.db = std::make_shared<db::V5Database>(std::move(*restarted));
    EXPECT_EQ(versions_of(killed), 0);
    EXPECT_EQ(receipts(), 0);
    // The document row is created in the same transaction as the version and the receipt, so it
    // must be gone as well.
    EXPECT_EQ(c.count("SELECT count(*) FROM workbench_documents"), 0);
    // Compares the first 9 characters, the length of "succeeded". Any other outcome will do, since
    // what matters is that a killed save never counts as a success.
    EXPECT_NE(outcome(killed).substr(0, 9), "succeeded");
    // A later run must be able to save normally: the killed one left no lock and no half-written
    // report in its way. The single receipt is then the new run's.
    const auto next = c.run("next");
    auto saved = call(*save_tool(next), save_args(work_report()));
    EXPECT_TRUE(saved) << error_of(saved);
    EXPECT_EQ(receipts(), 1);
}

}  // namespace
}  // namespace qm::execution_report

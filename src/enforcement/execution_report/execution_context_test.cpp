// The execution pages' side of a turn over seeded rows: each gate's text in
// its order, what a turn on the report page carries on, the agent's
// projection, the references rule, and the fixed texts of governed actions.
#include "enforcement/execution_report/execution_context.h"

#include <gtest/gtest.h>

#include "enforcement/execution_ledgers/execution_test_rows.h"

namespace qm::execution_report {
namespace {

using execution_ledgers::testing::ExecutionRows;
using P = CaseDetailPageContext;
using K = ExecutionReportGenerationKind;

// The ids are UUID-shaped because the gate on editing_target_id has its own refusal for text that
// is no id: "doc-1" below is refused as an invalid identity, not as an unreadable draft.
const std::string kReport = "11111111-1111-4111-8111-111111111111";  // the saved report
const std::string kNewer = "22222222-2222-4222-8222-222222222222";   // a newer report of the same title
const std::string kDraft = "33333333-3333-4333-8333-333333333333";   // another assistant draft
const std::string kMaterial = "44444444-4444-4444-8444-444444444444";

// The saved report (version 2, changed at "2026-01-02"), trusted by its
// receipt, beside a draft and a material's recognised text.
void saved_report(ExecutionRows& s) {
    // "2026-01-02" is the document's change time, which correction() repeats by default. A case
    // that needs a stale click passes another time or version instead of reseeding.
    s.document(kReport, "执行工作报告", std::nullopt, "2026-01-02");
    s.version(kReport, 1, "第一版", "run-1", "2026-01-01");
    s.version(kReport, 2, "第二版", "run-2", "2026-01-02");
    // The receipt vouches for version 2, the latest one. Cases that need an untrusted report must
    // seed their own rows, since calling this function already brings in valid trust.
    s.receipt(kReport, 2, "1");
    s.document(kDraft, "代理意见");
    s.version(kDraft, 1, "草稿", std::nullopt, "2026-01-01");
    s.document(kMaterial, "判决书识别稿");
    // The link row ties the document to a source view of an analysis job, which makes it
    // recognised text of a material and not a draft written by the assistant.
    s.exec("material_workspace_documents",
           "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, document_id, "
           "source_sha256, created_at, updated_at) VALUES (" + execution_ledgers::testing::q(s.space) + ", 'job', 'sv', " +
               execution_ledgers::testing::q(kMaterial) + ", 'x', 'a', 'a')");
}

// The defaults describe the report exactly as saved_report() seeds it, so a plain correction() is
// a fresh click. Passing version 1 or the time "2026-01-01" makes the same click stale.
workbench_messages::ExecutionReportCorrectionTarget correction(std::string document = kReport, std::int64_t version = 2,
                                                              std::string updated_at = "2026-01-02") {
    // The fixed 3 equals the revision that the next test expects on the document it reads back.
    return {std::move(document), 3, version, std::move(updated_at)};
}

// Builds a turn that names a workspace and a case but leaves data_space_id unset, because that
// value comes from the seeded database. Callers must fill it in before preparing the context.
ExecutionTurn turn_on(std::optional<P> page) {
    ExecutionTurn t;
    t.workspace_id = "ws-1";
    t.case_id = "case-1";
    t.page_context = page;
    return t;
}

// Each row starts from a valid turn on the report page, spoils it, and expects one exact refusal.
// Some rows break two gates at once; the text they expect then fixes which gate answers first, so
// reordering the gates changes results here even if each check stays the same.
TEST(ExecutionReportContext, EachGateInItsOrder) {
    struct Row {
        std::string name;
        std::function<void(ExecutionTurn&)> turn;
        std::function<void(ExecutionRows&)> seed = saved_report;
        std::string refusal;
    };
    const std::vector<Row> rows = {
        {"a report kind off the execution pages", [](ExecutionTurn& t) {
             t.page_context = P::overview;
             t.report_kind = K::execution_report;
         }, saved_report, "执行报告缺少受控 execution page context"},
        {"the leads report on the report page", [](ExecutionTurn& t) { t.report_kind = K::execution_leads_report; },
         saved_report, "执行报告 kind 与 execution page context 不一致"},
        {"a report kind without the case", [](ExecutionTurn& t) {
             // A missing case also breaks the gate for execution pages, which has another text
             // (see the execution_progress row below). Expecting the report kind's text shows that
             // its gate answers first.
             t.report_kind = K::execution_report;
             t.case_id.reset();
         }, saved_report, "执行报告缺少同案 case identity"},
        {"a refill of a version that is gone", [](ExecutionTurn& t) {
             t.report_kind = K::execution_report;
             // Only versions 1 and 2 are seeded, so version 9 of an existing document cannot be
             // found.
             t.board_refill_source = ExecutionReportVersion{kReport, 9};
         }, saved_report, "待填的执行工作报告已不存在"},
        {"a correction on another page", [](ExecutionTurn& t) {
             // The saved report does exist here. A correction off the report page gets the same
             // text as a case without a report, so the message alone does not tell the two apart.
             t.page_context = P::execution_leads;
             t.correction = correction();
         }, saved_report, "本案还没有已保存的执行工作报告，请先分析执行案情。"},
        {"a correction together with a report kind", [](ExecutionTurn& t) {
             // Either field alone would be accepted on this page; the refusal comes from their
             // combination.
             t.report_kind = K::execution_report;
             t.correction = correction();
         }, saved_report, "本案还没有已保存的执行工作报告，请先分析执行案情。"},
        {"a correction without the case", [](ExecutionTurn& t) {
             // The correction itself is valid, yet the missing case is reported, so the case is
             // required before the saved report is looked for.
             t.correction = correction();
             t.case_id.reset();
         }, saved_report, "执行工作台缺少案件身份"},
        {"a correction with no saved report", [](ExecutionTurn& t) { t.correction = correction(); },
         [](ExecutionRows&) {}, "本案还没有已保存的执行工作报告，请先分析执行案情。"},
        {"a correction of a report since replaced by one of the same title",
         [](ExecutionTurn& t) { t.correction = correction(); },
         [](ExecutionRows& s) {
             // The newer document has the same title, a later version and a receipt of its own, so
             // it takes the place of the case's saved report. The click still names kReport and is
             // refused instead of being moved to the new document.
             saved_report(s);
             s.document(kNewer, "执行工作报告");
             s.version(kNewer, 1, "新报告", "run-3", "2026-01-03");
             s.receipt(kNewer, 1, "1");
         },
         "执行报告已更换，请重新点击修改报告。"},
        {"a saved report no report run vouches for", [](ExecutionTurn& t) { t.correction = correction(); },
         [](ExecutionRows& s) {
             // Seeds by hand instead of calling saved_report(), which would add a valid receipt.
             // This receipt names the right case and document but the kind of the leads report, so
             // it does not make the document a trusted execution report.
             s.document(kReport, "执行工作报告", std::nullopt, "2026-01-02");
             s.version(kReport, 2, "第二版", "run-2", "2026-01-02");
             s.receipt_detail(kReport, R"({"schema":"execution_report_receipt/v1","kind":"execution_leads_report",)"
                                       R"("caseFileId":"case-1","documentId":")" + kReport + "\"}");
         },
         "当前同名文稿缺少可信执行报告身份，无法安全修改；请先重新分析执行案情。"},
        {"an execution page without the case", [](ExecutionTurn& t) {
             // No report kind is set, so this reaches the page's own demand for a case, on a page
             // other than the report page.
             t.page_context = P::execution_progress;
             t.case_id.reset();
         }, saved_report, "执行工作台缺少案件身份"},
        {"a draft id that is not an id", [](ExecutionTurn& t) { t.editing_target_id = "doc-1"; }, saved_report,
         "当前编辑文稿身份无效"},
        {"a material's recognised text", [](ExecutionTurn& t) { t.editing_target_id = kMaterial; }, saved_report,
         "当前选中文稿不是本执行报告页可读取的活动助手草稿"},
        {"a draft of another workspace",
         [](ExecutionTurn& t) { t.editing_target_id = kDraft; },
         [](ExecutionRows& s) {
             // ws-2 belongs to the same case, which is not enough: the turn runs in ws-1, and a
             // draft must belong to the turn's workspace to be read.
             s.add_workspace("ws-2", s.case_id);
             s.document(kDraft, "代理意见", "ws-2");
         },
         "当前选中文稿不是本执行报告页可读取的活动助手草稿"},
        {"an archived draft", [](ExecutionTurn& t) { t.editing_target_id = kDraft; },
         [](ExecutionRows& s) {
             // The draft is the same one that the next test reads successfully; archiving it is
             // the only difference.
             saved_report(s);
             s.archive_document(kDraft);
         },
         "当前选中文稿不是本执行报告页可读取的活动助手草稿"},
        {"the report changed after the click (same version)",
         [](ExecutionTurn& t) { t.correction = correction(kReport, 2, "2026-01-01"); }, saved_report,
         "执行报告已发生修改，请重新点击修改报告。"},
        {"the report changed after the click (another version)",
         [](ExecutionTurn& t) { t.correction = correction(kReport, 1); }, saved_report,
         "执行报告已发生修改，请重新点击修改报告。"},
    };
    for (const auto& row : rows) {
        // A fresh set of rows for each case keeps one seed's documents and receipts from changing
        // the outcome of the next.
        ExecutionRows s;
        row.seed(s);
        ExecutionTurn t = turn_on(P::execution_report);
        t.data_space_id = s.space;
        row.turn(t);
        // Empty ports mean no host function can fail, so the refusals come from the gates and the
        // seeded rows alone.
        auto context = prepare_execution_report_context(s.db, t, {});
        // Must stop the test when a turn is accepted, because error() may not be read from a
        // result that holds a value.
        ASSERT_FALSE(context) << row.name;
        EXPECT_EQ(context.error(), row.refusal) << row.name;
    }
}

// Follows accepted turns through preparation and checks which parts of the context are filled. The
// page, the selected draft, the correction input, the frozen workspace and the refill body are set
// independently, so most steps also check that a part stays empty.
TEST(ExecutionReportContext, WhatATurnOnTheReportPageCarriesOn) {
    ExecutionRows s;
    saved_report(s);
    // Takes the turn by value and adds the data space of s. Leaving out the ports runs the step
    // without any host function.
    auto prepare = [&](ExecutionTurn t, const ExecutionWorkspacePorts& ports = {}) {
        t.data_space_id = s.space;
        return prepare_execution_report_context(s.db, t, ports);
    };

    // A correction of the saved report: trusted by its receipt, read for the
    // turn, and frozen with the case's workspace as the correction's input.
    std::vector<std::string> frozen_for;
    ExecutionWorkspacePorts ports;
    ports.load_context = [&](std::string_view, std::string_view workspace, std::string_view case_id)
        -> std::expected<core::Json, std::string> {
        // Records who the workspace was loaded for. Comparing the whole list later checks both the
        // ids and that preparing a correction loads it once.
        frozen_for.push_back(std::string(workspace) + "/" + std::string(case_id));
        return core::Json{{"section", "report"}};
    };
    ExecutionTurn t = turn_on(P::execution_report);
    t.correction = correction();
    auto c = prepare(t, ports);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->execution_page, P::execution_report);
    ASSERT_TRUE(c->document);
    EXPECT_EQ(c->document->id, kReport);
    EXPECT_EQ(c->document->title, "执行工作报告");
    EXPECT_EQ(c->document->revision, 3);
    ASSERT_TRUE(c->correction_input);
    // The input names the saved version, 2, so the correction is bound to one version and not just
    // to the document.
    EXPECT_EQ(c->correction_input->report, (ExecutionReportVersion{kReport, 2}));
    EXPECT_EQ(c->correction_input->workspace_context, (core::Json{{"section", "report"}}));
    EXPECT_EQ(frozen_for, std::vector<std::string>{"ws-1/case-1"});
    EXPECT_EQ(execution_correction_note(*c), kExecutionCorrectionNote);
    EXPECT_TRUE(kExecutionCorrectionNote.starts_with("\n本案已有已保存的执行工作报告。仅在用户要求纠错时，"));

    // The saved report selected without a correction may be corrected too;
    // a board alone (no receipt) is trust enough for a correction.
    t = turn_on(P::execution_report);
    // Selecting the trusted report is treated like a click on correct: the input is built although
    // t.correction is empty.
    t.editing_target_id = kReport;
    c = prepare(t);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->correction_input);
    // An absent port is no failure. The input still exists without a workspace, and the desk then
    // hands its tools an empty JSON object in place of the missing one.
    EXPECT_FALSE(c->correction_input->workspace_context);  // no workspace port yet
    {
        // Uses a separate database because s already holds a receipt, which would hide whether the
        // board alone is enough. The data space is set by hand here, as prepare() is tied to s.
        ExecutionRows b;
        b.document(kReport, "执行工作报告", std::nullopt, "2026-01-02");
        b.version(kReport, 2, "第二版", "run-2", "2026-01-02");
        b.projection("bp-2", kReport, 2, "{}", "2026-01-03");
        ExecutionTurn bt = turn_on(P::execution_report);
        bt.data_space_id = b.space;
        bt.correction = correction();
        auto trusted = prepare_execution_report_context(b.db, bt, {});
        ASSERT_TRUE(trusted) << trusted.error();
        EXPECT_TRUE(trusted->correction_input);
    }

    // Another draft is read for the turn but is not the report.
    t = turn_on(P::execution_report);
    t.editing_target_id = kDraft;
    c = prepare(t);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->document);
    EXPECT_EQ(c->document->title, "代理意见");
    // Without a correction input there is no note either, so the prompt does not speak of
    // correcting a report when another draft is selected.
    EXPECT_FALSE(c->correction_input);
    EXPECT_FALSE(execution_correction_note(*c));

    // A report run freezes the workspace; a refill carries the version's body.
    t = turn_on(P::execution_report);
    t.report_kind = K::execution_report;
    // Refills from version 1 while version 2 is the latest. The body expected below is "第一版", so
    // the named version is read and not the newest one.
    t.board_refill_source = ExecutionReportVersion{kReport, 1};
    c = prepare(t, ports);
    ASSERT_TRUE(c) << c.error();
    // A report run keeps the frozen workspace in the context itself, whereas a correction keeps it
    // inside correction_input.
    EXPECT_EQ(c->workspace_context, (core::Json{{"section", "report"}}));
    EXPECT_EQ(c->board_refill_body, "第一版");
    EXPECT_FALSE(c->document);

    // Off the report page the selected draft is not read, and off the
    // execution pages nothing is asked of the turn.
    t = turn_on(P::execution_progress);
    // The same kind of text is refused on the report page. Passing here shows that the id is not
    // even checked for its form on the other execution pages.
    t.editing_target_id = "not-an-id";
    c = prepare(t);
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->document);
    t = turn_on(P::overview);
    t.case_id.reset();
    t.editing_target_id = "not-an-id";
    c = prepare(t);
    ASSERT_TRUE(c) << c.error();
    // An empty execution_page is a successful result, and it is what the desk reads as a turn that
    // is not its own.
    EXPECT_FALSE(c->execution_page);

    // The workspace that cannot be frozen refuses the turn with the
    // detail masked.
    ExecutionWorkspacePorts failing;
    // The failing port puts a phone number in its message to show that host errors are masked
    // before they reach the refusal.
    failing.load_context = [](std::string_view, std::string_view, std::string_view)
        -> std::expected<core::Json, std::string> { return std::unexpected(std::string("经办人电话 13812345678 无效")); };
    t = turn_on(P::execution_report);
    t.report_kind = K::execution_report;
    c = prepare(t, failing);
    ASSERT_FALSE(c);
    // The text before the number survives, so masking removes the digits and not the whole reason.
    EXPECT_TRUE(c.error().starts_with("冻结执行报告受控输入失败:经办人电话 ")) << c.error();
    EXPECT_EQ(c.error().find("13812345678"), std::string::npos) << c.error();
    t = turn_on(P::execution_report);
    // The same failure while building a correction input has another prefix, which tells a failed
    // report run from a failed correction.
    t.editing_target_id = kReport;
    c = prepare(t, failing);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().starts_with("读取执行报告输入失败:")) << c.error();
}

TEST(ExecutionReportContext, TheAgentsProjectionOfTheCase) {
    ExecutionRows s;
    // A case with nothing stored yet is a success with both parts empty. Only a failed read is an
    // error.
    auto none = load_execution_agent_projection(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->projection);
    EXPECT_FALSE(none->workspace_snapshot);

    ExecutionWorkspacePorts ports;
    ports.build_snapshot = [](std::string_view, std::string_view) -> std::expected<core::Json, std::string> {
        return std::unexpected(std::string("执行工作区持久化失败"));
    };
    // The host's message is kept and given a prefix, so the reader sees which step failed as well
    // as why.
    EXPECT_EQ(load_execution_agent_projection(s.db, s.space, s.case_id, ports),
              std::unexpected(std::string("读取同案执行工作区失败:执行工作区持久化失败")));

    // '[1]' is well-formed JSON but an array, so the failure below is not a matter of parsing
    // alone.
    s.exec("case_projection_revisions",
           "INSERT INTO case_projection_revisions (id, data_space_id, case_file_id, domain_revision, schema_version, "
           "projection_json, created_at) VALUES ('pr-1', " + execution_ledgers::testing::q(s.space) + ", 'case-1', 1, 1, '[1]', 'a')");
    // Names pr-1 as the active projection of the case; the revision row by itself does not say
    // which one is current.
    s.exec("active_case_projections",
           "INSERT INTO active_case_projections (case_file_id, data_space_id, projection_id, domain_revision, "
           "activated_at) VALUES ('case-1', " + execution_ledgers::testing::q(s.space) + ", 'pr-1', 1, 'a')");
    // Ports are empty again, so the error can only come from the stored projection and not from
    // the snapshot.
    auto corrupt = load_execution_agent_projection(s.db, s.space, s.case_id, {});
    ASSERT_FALSE(corrupt);
    EXPECT_TRUE(corrupt.error().starts_with("当前执行代理投影损坏:")) << corrupt.error();
}

// No references pass on any page state. Otherwise a reference must be an artifact whose id is that
// of the selected document, and one bad item refuses the list: in the last row the valid draft
// does not rescue the source quoted beside it.
TEST(ExecutionReportContext, ReferencesOnAnExecutionPage) {
    using R = workbench_messages::QuotedReference;
    const std::string refusal = "执行标签只允许引用当前执行报告页已选中的助手草稿";
    struct Row {
        std::vector<R> items;
        std::optional<std::string> document;
        bool passes;
    };
    const std::vector<Row> rows = {
        {{}, std::nullopt, true},
        {{{kDraft, "代理意见", "artifact"}}, kDraft, true},
        {{{kDraft, "代理意见", "artifact"}}, std::nullopt, false},
        {{{kDraft, "代理意见", "artifact"}}, kReport, false},
        {{{kDraft, "借条", "source"}}, kDraft, false},
        {{{kDraft, "代理意见", "artifact"}, {"m-1", "借条", "source"}}, kDraft, false},
    };
    for (const auto& row : rows) {
        auto checked = require_execution_page_references(row.items, row.document);
        EXPECT_EQ(checked.has_value(), row.passes) << row.items.size();
        if (!checked) {
            EXPECT_EQ(checked.error(), refusal);
        }
    }
}

TEST(ExecutionReportContext, GovernedActionTexts) {
    using A = WorkbenchGovernedAction;
    // A subject name is passed but does not appear in the expected text, so the lead research
    // start ignores it.
    EXPECT_EQ(governed_action_turn_text(A::execution_lead_research_start, "张三"),
              "启动当前案件的受治理执行线索任务。调用 run_execution_lead_research(action=start)；"
              "不得直接调用企业查询工具，也不得根据材料文本猜测主体身份。");
    EXPECT_EQ(governed_action_turn_text(A::execution_lead_research_continue, std::nullopt),
              "继续当前会话中经律师明确确认的执行线索。调用 run_execution_lead_research(action=continue)；"
              "不得自行指定候选、receipt 或外部查询参数。");
    const std::string prompt = governed_action_turn_text(A::enforcement_person_lookup_start, std::nullopt);
    EXPECT_TRUE(prompt.starts_with("为当前案件做执行信息核查，按技能 enforcement-person-lookup 执行。")) << prompt;
    // The long prompt is checked by fragments. Its wording may change around them, but each of
    // these rules and names has to stay in it.
    for (const char* rule : {"list_candidates", "「以上全部」", "「手动输入其他人」", "allow_input", "「缺凭据」",
                             "orgCodeMasked", "「（法定代表人）」", "unknownIdentityCount", "本案没有对方主体",
                             "**每次只查一个人**", "verification-timeout", "取到前 N 条"})
        EXPECT_NE(prompt.find(rule), std::string::npos) << rule;
    // A name made only of whitespace counts as no name and gives the plain prompt.
    EXPECT_EQ(governed_action_turn_text(A::enforcement_person_lookup_start, " \t "), prompt);
    // The name is trimmed, "  李四 " becoming 「李四」, and its instruction goes before the full prompt
    // with an empty line between them.
    EXPECT_EQ(governed_action_turn_text(A::enforcement_person_lookup_start, "  李四 "),
              "律师已在执行页明确指定本轮核查对象：「李四」。先调 enforcement_person_lookup（action=list_candidates）"
              "复核此人在名单里，然后**直接**只对这一个人 start，不要再 ask_user 问要查谁；名单里没有这个人或缺有效证件号时如实"
              "说明。\n\n" + prompt);
    EXPECT_EQ(governed_action_case_skill(A::enforcement_person_lookup_start), "enforcement-person-lookup");
    EXPECT_FALSE(governed_action_case_skill(A::execution_lead_research_start));
}

}  // namespace
}  // namespace qm::execution_report

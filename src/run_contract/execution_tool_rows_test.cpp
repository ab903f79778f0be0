// What the execution page's tools offer the agent: their fixed
// descriptions and per-run schemas, and the ledger rows of the context tool
// with where each came from.
#include "run_contract/execution_tool_rows.h"

#include <gtest/gtest.h>

#include "execution_tools/execution_tools.h"
#include "core/utf8.h"

namespace qm::run_contract {
namespace {

// Covers how a source kind and its optional label become one display text, including blank labels,
// unknown kinds and overlong labels.
TEST(ExecutionToolRows, SourceLabels) {
    struct Row {
        std::string kind;
        std::optional<std::string> label;
        std::string expected;
    };
    // Labels are trimmed at the ends, and inside them each line-break character becomes one space,
    // so "\r\n" leaves two. A blank label counts as none for the manual kind. A kind without a
    // wording of its own, here "court", is shown by its raw name.
    const std::vector<Row> rows = {
        {"report", "  执行工作报告 第2版 ", "已绑定本案报告:执行工作报告 第2版"},
        {"manual", std::nullopt, "律师手工执行账本:未附稳定引用"},
        {"manual", " \n ", "律师手工执行账本:未附稳定引用"},
        {"material", "证据/裁定书.pdf\r\n第3页", "已绑定本案材料:证据/裁定书.pdf  第3页"},
        {"court", "立案通知", "执行账本来源 court:立案通知"},
    };
    for (const auto& r : rows) EXPECT_EQ(execution_source_label(r.kind, r.label), r.expected) << r.expected;
    // Cut to 240 characters, counted as characters.
    const std::string long_label = execution_source_label("material", std::string(300, 'x') + "尾");
    // The limit applies to the label alone: 240 of the 300 letters stay, and the prefix comes on
    // top.
    EXPECT_EQ(long_label, "已绑定本案材料:" + std::string(240, 'x'));
    std::string chinese;
    for (int i = 0; i < 300; ++i) chinese += "执";
    const std::string cut = execution_source_label("report", chinese);
    // Each of these characters takes three bytes in UTF-8, so 240 of them are 720 bytes. A cut at
    // 240 bytes would keep 80 and fail the count, and the validity check catches a cut through the
    // middle of a character.
    EXPECT_EQ(core::count_scalars(cut), core::count_scalars("已绑定本案报告:") + 240);
    EXPECT_TRUE(core::is_valid_utf8(cut));
}

TEST(ExecutionToolRows, TheFirstTwelveOfEachLedger) {
    std::vector<ExecutionLedgerEntry> entries;
    std::vector<case_domain::ExecutionWorkRecordRow> records;
    // Twenty rows, more than the limit. Even entries are manual without a label and odd ones are
    // material with one, so both label forms fall within the first twelve.
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        entries.push_back({"e" + n, "线索" + n, "摘要" + n, i % 2 ? "material" : "manual",
                           i % 2 ? std::optional<std::string>("银行流水" + n) : std::nullopt});
        records.push_back({"r" + n, "case-1", "2026-01-0" + n, "到执行局查询" + n, "a"});
    }
    const core::Json leads = execution_lead_candidate_entries(entries);
    // Fatal, since the checks below index up to 11.
    ASSERT_EQ(leads.size(), 12u);
    EXPECT_EQ(leads[0], (core::Json{{"id", "e0"},
                                    {"label", "线索0"},
                                    {"summary", "摘要0"},
                                    {"sourceLabel", "律师手工执行账本:未附稳定引用"},
                                    {"verificationState", "pending"}}));
    // Index 11 is the last row kept and is odd, hence material with its label. It shows that the
    // front of the list is kept in its given order.
    EXPECT_EQ(leads[11]["sourceLabel"], "已绑定本案材料:银行流水11");
    const core::Json work = execution_report_work_records(records);
    ASSERT_EQ(work.size(), 12u);
    EXPECT_EQ(work[3], (core::Json{{"id", "r3"},
                                   {"occurredAt", "2026-01-03"},
                                   {"content", "到执行局查询3"},
                                   {"sourceLabel", "同案律师执行工作记录"}}));
    // An empty ledger gives an empty list, not an error.
    EXPECT_TRUE(execution_lead_candidate_entries({}).empty());
}

TEST(ExecutionToolRows, TheToolsAsTheAgentSeesThem) {
    // One run's settings, from which the tools and the limits in their schemas are built; the
    // assertions below compare against these same values.
    execution_tools::ExecutionReportToolsSpec spec;
    spec.section = "report";
    spec.correction = true;
    spec.selected_document_id = "11111111-1111-4111-8111-111111111111";
    std::map<std::string, std::pair<std::string, core::Json>> tools;
    // Keyed by name, so the order of the tools does not matter, and at() throws and fails the test
    // when an expected tool is missing.
    for (const auto& t : execution_tools::execution_report_tools(spec)) tools[t->name()] = {t->description(), t->input_schema()};

    // The descriptions are compared whole, so any rewording must be made here as well.
    EXPECT_EQ(tools.at("submit_execution_board_projection").first,
              "在执行工作报告已被 Host 接受后提交执行vu JSON。封面「一、执行要素」已投影时再次提交会返回 already_projected，"
              "不覆盖。board 只用 13 个固定中文 key；单格超长或类型错误会拒收整包并带行号；未知 key 跳过；13 格全空必须写 "
              "zero_reason。");
    EXPECT_EQ(tools.at("get_execution_workspace_context").first,
              "读取本轮 Host 冻结的当前案件、当前执行标签 section 投影；只返回同案执行账本的稳定身份、来源标签与已验证字段，"
              "材料正文请用 read_case_doc 读取。");
    EXPECT_EQ(tools.at("read_artifact").first,
              "仅读取 Host 已验证并在当前执行报告页选中的单一助手草稿；不能列出或读取其他文稿、材料识别稿。");

    // Each schema is closed, and holds only this run's section and draft.
    for (const auto& [name, tool] : tools) EXPECT_EQ(tool.second["additionalProperties"], false) << name;
    const core::Json& context = tools.at("get_execution_workspace_context").second;
    // An enum of a single value leaves the agent no other section to ask for; the document id
    // below is pinned in the same way.
    EXPECT_EQ(context["properties"]["section"]["enum"], core::Json::array({"report"}));
    EXPECT_EQ(context["required"], core::Json::array({"section"}));
    const core::Json& reader = tools.at("read_artifact").second;
    EXPECT_EQ(reader["properties"]["document_id"]["enum"], core::Json::array({*spec.selected_document_id}));
    EXPECT_EQ(reader["properties"]["length"]["maximum"], 24000);
    EXPECT_EQ(reader["properties"]["offset"]["minimum"], 0);
    const core::Json& board = tools.at("submit_execution_board_projection").second;
    // The reason for an empty board is not required by the schema, although the description
    // demands it when the cells are all empty; the schema merely limits its length.
    EXPECT_EQ(board["required"], core::Json::array({"board"}));
    EXPECT_EQ(board["properties"]["zero_reason"]["maxLength"], 500);
    // The outer object is closed, but the board itself takes other keys as long as their values
    // are strings or null, which fits the description's promise that unknown keys are skipped.
    EXPECT_EQ(board["properties"]["board"]["additionalProperties"]["type"], core::Json::array({"string", "null"}));
}

}  // namespace
}  // namespace qm::run_contract

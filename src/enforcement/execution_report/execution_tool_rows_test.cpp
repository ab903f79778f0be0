// The ledger rows the execution page's context tool offers the agent, with
// where each came from.
#include "enforcement/execution_report/execution_tool_rows.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"

namespace qm::execution_report {
namespace {

TEST(ExecutionToolRows, SourceLabels) {
    struct Row {
        std::string kind;
        std::optional<std::string> label;
        std::string expected;
    };
    // The rows cover the named kinds and an unknown one, a missing and a blank label, outer spaces
    // that go while the inner one stays, and a "\r\n" that turns into two spaces.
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
    // The label has 301 characters, so the cut drops sixty x and the final 尾; the prefix is not
    // counted.
    EXPECT_EQ(long_label, "已绑定本案材料:" + std::string(240, 'x'));
    std::string chinese;
    // 执 takes three bytes in UTF-8, so 240 characters are 720 bytes. A limit counted in bytes
    // would keep only 80 of them and fail the count below.
    for (int i = 0; i < 300; ++i) chinese += "执";
    const std::string cut = execution_source_label("report", chinese);
    EXPECT_EQ(core::count_scalars(cut), core::count_scalars("已绑定本案报告:") + 240);
    EXPECT_TRUE(core::is_valid_utf8(cut));
}

TEST(ExecutionToolRows, TheFirstTwelveOfEachLedger) {
    std::vector<ExecutionLedgerEntry> entries;
    std::vector<case_domain::ExecutionWorkRecordRow> records;
    // Twenty rows exceed the limit of twelve. Even ones are manual without a reference and odd
    // ones material with one, so both label forms occur.
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        entries.push_back({"e" + n, "线索" + n, "摘要" + n, i % 2 ? "material" : "manual",
                           i % 2 ? std::optional<std::string>("银行流水" + n) : std::nullopt});
        records.push_back({"r" + n, "case-1", "2026-01-0" + n, "到执行局查询" + n, "a"});
    }
    const core::Json leads = execution_lead_candidate_entries(entries);
    ASSERT_EQ(leads.size(), 12u);
    EXPECT_EQ(leads[0], (core::Json{{"id", "e0"},
                                    {"label", "线索0"},
                                    {"summary", "摘要0"},
                                    {"sourceLabel", "律师手工执行账本:未附稳定引用"},
                                    {"verificationState", "pending"}}));
    // Index 11 is the last row shown; being odd, it is a material entry with its own reference.
    EXPECT_EQ(leads[11]["sourceLabel"], "已绑定本案材料:银行流水11");
    const core::Json work = execution_report_work_records(records);
    ASSERT_EQ(work.size(), 12u);
    EXPECT_EQ(work[3], (core::Json{{"id", "r3"},
                                   {"occurredAt", "2026-01-03"},
                                   {"content", "到执行局查询3"},
                                   {"sourceLabel", "同案律师执行工作记录"}}));
    // No entries give an empty array, not an error.
    EXPECT_TRUE(execution_lead_candidate_entries({}).empty());
}

}  // namespace
}  // namespace qm::execution_report

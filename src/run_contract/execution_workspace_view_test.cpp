// The execution workspace view as far as it is built: the board, the owed
// board's notice and whether a report exists, only for enforcement cases.
#include "run_contract/execution_workspace_view.h"

#include <gtest/gtest.h>

#include "run_contract/execution_test_rows.h"

namespace qm::run_contract {
namespace {

using testing::ExecutionRows;

// One database is taken through three states in order: no report, a report whose board is owed,
// and a report with its board. Each step builds on the rows of the one before.
TEST(ExecutionWorkspaceView, TheBoardSectionsOfAnEnforcementCase) {
    ExecutionRows s;
    auto empty = build_execution_workspace_view(s.db, s.space, s.case_id);
    ASSERT_TRUE(empty) << empty.error();
    // The exact text pins the set of keys, so adding a section to the view means changing this
    // line.
    EXPECT_EQ(core::to_json_text(*empty), R"({"board":null,"boardPending":null,"hasExecutionReport":false})");

    s.document("doc-a");
    s.version("doc-a", 1, "正文", "run-1", "2026-01-01");
    s.receipt("doc-a", 1, "1");
    auto owed = build_execution_workspace_view(s.db, s.space, s.case_id);
    ASSERT_TRUE(owed) << owed.error();
    EXPECT_TRUE((*owed)["board"].is_null());
    EXPECT_EQ((*owed)["boardPending"]["sourceDocumentVersion"], 1);
    EXPECT_EQ((*owed)["hasExecutionReport"], true);

    // The projection is for the same document and version 1 as the receipt, which is what clears
    // the notice.
    s.projection("bp-1", "doc-a", 1, R"({"applicant":"张三"})", "2026-01-02");
    auto projected = build_execution_workspace_view(s.db, s.space, s.case_id);
    ASSERT_TRUE(projected) << projected.error();
    EXPECT_EQ((*projected)["board"]["board"]["applicant"], "张三");
    EXPECT_TRUE((*projected)["boardPending"].is_null());

    const std::string scope = "execution_workspace_scope_not_found: 执行案件、程序或进展记录不存在";
    EXPECT_EQ(build_execution_workspace_view(s.db, s.space, " case-1"), std::unexpected(scope));
    EXPECT_EQ(build_execution_workspace_view(s.db, s.space, "case-none"), std::unexpected(scope));
    // This case exists, so its refusal comes from its classification and not from a missing row,
    // as with "case-none".
    s.add_case("case-civil", "litigation", "litigation");
    s.exec("case_files", "UPDATE case_files SET primary_classification = 'civil_commercial' WHERE id = 'case-civil'");
    EXPECT_EQ(build_execution_workspace_view(s.db, s.space, "case-civil"), std::unexpected(scope));
}

}  // namespace
}  // namespace qm::run_contract

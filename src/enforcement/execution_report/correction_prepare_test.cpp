/*
 * Tests the check that decides whether a saved execution work report may be corrected, and the
 * case catalog with its execution boards. The fixture saves a report through the save tool under a
 * run, and the tests then change database rows directly to bring about one state at a time. Steps
 * inside a test build on each other, since the rows left by one step are the starting point of the
 * next, so their order matters. Refusals are compared as whole sentences, so rewording one breaks
 * a test here.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/core/json_text.h"
#include "enforcement/execution_report/case_catalog.h"
#include "enforcement/execution_report/correction_prepare.h"
#include "enforcement/execution_report/execution_report_test_support.h"

namespace qm::execution_report {
namespace {

using core::Json;
using testing::q;
using Kind = ExecutionReportGenerationKind;

struct CorrectionPrepare : ::testing::Test {
    testing::ExecutionCase c;

    // Saves a report through the tool and looks its id up by title among documents that are not
    // archived. The lookup can tell the report apart only while no other live document has this
    // title.
    std::string saved_report(const std::string& run_name) {
        const auto run = c.run(run_name);
        auto tool = execution_report_save_tool(c.scope(run), {testing::frozen_input(), Kind::execution_report}, std::nullopt);
        auto saved = tool->call(Json{{"title", "执行工作报告"}, {"content_md", testing::work_report()}}, c.context());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
        return c.text("SELECT id FROM workbench_documents WHERE title = '执行工作报告' AND archived_at IS NULL");
    }
    // Folds both outcomes into one string, the target as JSON or the refusal sentence, so a single
    // comparison checks which one came back and its exact text.
    std::string prepare(const std::string& document, int64_t version) {
        auto target = prepare_execution_report_correction(*c.db, c.space, c.case_id, document, version, nullptr);
        return target ? core::to_json_text(correction_target_json(*target)) : target.error();
    }
};

TEST_F(CorrectionPrepare, OnlyTheNewestRunMadeReportWithATrustedIdentityIsATarget) {
    // The id "x" matches no document, yet the answer expected is that the case has no saved
    // report, not that the page is out of date.
    EXPECT_EQ(prepare("x", 1), "本案还没有已保存的执行工作报告，请先分析执行案情。");
    // A report made by hand: a run's version but nothing that proves it.
    const std::string hand = core::new_uuid_v4();
    c.exec("workbench_documents", "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, "
                                  "current_version, current_body, revision, created_at, updated_at) VALUES (" + q(hand) +
                                      ", " + q(c.space) + ", " + q(c.workspace) + ", '执行工作报告', 1, '正文', 2, 'a', 'a')");
    // source_run_id is filled in while no receipt, board or table row is, so the refusal below
    // shows that the run column alone does not count as proof.
    c.exec("workbench_document_versions", "INSERT INTO workbench_document_versions (document_id, version, body, "
                                          "author_principal_id, source_run_id, source_session_id, created_at) VALUES (" +
                                              q(hand) + ", 1, '正文', " + q(c.principal) + ", 'r', 's', 'a')");
    EXPECT_EQ(prepare(hand, 1), "当前同名文稿缺少可信执行报告身份，无法安全修改。");
    // Archived so that the lookup by title in saved_report finds the new document and not this
    // one.
    c.exec("workbench_documents", "UPDATE workbench_documents SET archived_at = 'z' WHERE id = " + q(hand));

    const std::string document = saved_report("a");
    // The saved report stands at version 1, so a page that still shows version 0 is out of date.
    EXPECT_EQ(prepare(document, 0), "当前阅读的报告不是本案最新版本，请刷新并重新打开后再修改。");
    const std::string updated = c.text("SELECT updated_at FROM workbench_documents WHERE id = " + q(document));
    // Revision and version are separate counters: after the save the document is expected at
    // revision 2 but version 1.
    EXPECT_EQ(prepare(document, 1),
              R"({"documentId":")" + document + R"(","revision":2,"documentVersion":1,"updatedAt":")" + updated + R"("})");
    // The lawyer saves the report again after the run.
    c.exec("workbench_document_versions", "INSERT INTO workbench_document_versions (document_id, version, body, "
                                          "author_principal_id, created_at) VALUES (" + q(document) + ", 2, '改过', " +
                                              q(c.principal) + ", 'z')");
    c.exec("workbench_documents", "UPDATE workbench_documents SET current_version = 2, revision = 3 WHERE id = " + q(document));
    // The page and the document now agree on version 2, so this refusal does not come from a stale
    // page but from the board, which still belongs to version 1.
    EXPECT_EQ(prepare(document, 2), "报告正文已更新，但执行工作台投影仍对应旧版本；请先核对报告和投影，暂不能安全纠错。");
}

TEST_F(CorrectionPrepare, TheCatalogListsLitigationCasesWithTheirBoards) {
    saved_report("a");
    // A consultation whose scenario is litigation. It must stay out of the list, hence two entries
    // below and not three.
    c.exec("case_files", "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                         "created_by_principal_id, created_at, updated_at) VALUES ('consult-1', " + q(c.space) +
                             ", '咨询', 'consultation', 'litigation', NULL, " + q(c.principal) + ", 'a', 'a')");
    c.exec("case_files", "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                         "created_by_principal_id, created_at, updated_at) VALUES ('case-b', " + q(c.space) +
                             ", '破产债权', 'litigation', 'litigation', 'civil_commercial', " + q(c.principal) + ", '0', '0')");
    // The project points to case-b through case_id, which is what gives that case the stage
    // expected below; the fixture's own case is expected to have none.
    c.exec("bankruptcy_local_projects", "INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, "
                                        "created_at, updated_at) VALUES ('bp', 'i', '重整', 'case-b', 'a', 'a')");
    auto catalog = list_case_catalog(*c.db, c.space);
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->size(), 2u);
    EXPECT_EQ((*catalog)[1]["caseId"], "case-b");
    EXPECT_EQ((*catalog)[1]["projectProcedureStage"], "破产");
    EXPECT_TRUE((*catalog)[1]["executionBoard"].is_null());
    const Json& entry = (*catalog)[0];
    EXPECT_EQ(entry["caseId"], c.case_id);
    EXPECT_TRUE(entry["projectProcedureStage"].is_null());
    EXPECT_TRUE(entry["analysis"].is_null());
    EXPECT_EQ(entry["materialRootConfirmed"], false);
    // The prefix pins the first two keys, their order and the null authority, and leaves the rest
    // of the board free to change.
    EXPECT_TRUE(core::to_json_text(entry["executionBoard"])
                    .starts_with(R"({"enforcementCaseNumber":"（2025）京0105执123号","enforcementAuthority":null,)"));
    EXPECT_EQ(entry["executionBoard"]["sourceDocumentId"],
              c.text("SELECT id FROM workbench_documents WHERE title = '执行工作报告'"));
}

// A board that cannot be read leaves the case listed without one; it never
// fails the list.
TEST_F(CorrectionPrepare, ACaseWhoseBoardCannotBeReadIsListedWithoutOne) {
    saved_report("a");
    auto before = list_case_catalog(*c.db, c.space);
    ASSERT_TRUE(before) << before.error();
    // The board must be there at first; otherwise the nulls checked in the loop would prove
    // nothing.
    ASSERT_FALSE((*before)[0]["executionBoard"].is_null());
    // Each breakage adds to the one before it.
    struct Breakage {
        const char* name;
        const char* guarded_table;  // whose triggers stand aside for the change
        const char* sql;
    };
    // The rename has to come last, since the UPDATE needs the table under its old name. '[]' is
    // valid JSON but an array, so the first step tests a payload of the wrong shape and the second
    // a failing query.
    const Breakage breakages[] = {
        {"the stored payload does not read", "execution_board_projections",
         "UPDATE execution_board_projections SET payload_json = '[]'"},
        {"the projections cannot be read", "", "ALTER TABLE execution_board_projections RENAME TO gone"},
    };
    for (const Breakage& b : breakages) {
        c.exec(b.guarded_table, b.sql);
        auto catalog = list_case_catalog(*c.db, c.space);
        ASSERT_TRUE(catalog) << b.name << ": " << catalog.error();
        ASSERT_EQ(catalog->size(), 1u) << b.name;
        EXPECT_EQ((*catalog)[0]["caseId"], c.case_id) << b.name;
        // contains tells a key that is present with null from a key that was left out; the entry
        // must keep the key.
        EXPECT_TRUE((*catalog)[0].contains("executionBoard") && (*catalog)[0]["executionBoard"].is_null()) << b.name;
    }
}

}  // namespace
}  // namespace qm::execution_report

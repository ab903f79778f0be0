/*
 * Runs the Word export against a real test database and a temporary folder, calling
 * run_drafting_export_word directly and not through the tool class. The fixture makes one
 * workspace, and its helpers add documents with a chosen body and time or mark one as a
 * recognition draft. The tests then cover the refusals, the receipt together with the file it
 * names, and the order in which a document is chosen when the agent names none. Error texts are
 * compared in full, including the prefix that tells a bad argument from an internal failure.
 */
#include "casework/contract_workbench/drafting_export_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/shell_helpers.h"
#include "foundation/db/db_test_support.h"
#include "case/extraction/extraction.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::contract_workbench {
namespace {

namespace fs = std::filesystem;
using core::Json;

class DraftingExportWord : public workbench::testing::WorkbenchFixture {
protected:
    void SetUp() override {
        WorkbenchFixture::SetUp();
        // A layout inside the temporary directory, so the exported files land there.
        paths = db::testing::fresh_layout(dir);
        workspace = committed_workspace();
    }

    // A document whose saved body is `body`, last updated at `updated_at`.
    std::string document_with(const std::string& title, const std::string& body,
                              const std::string& updated_at = workbench::testing::kT) {
        const std::string doc = committed_document(workspace, title);
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        workbench::SaveWorkbenchDocumentVersionInput in;
        in.data_space_id = space;
        in.document_id = doc;
        // The save names the revision it expects to replace; 1 is that of a document just created
        // by committed_document.
        in.expected_revision = 1;
        in.body = body;
        in.author_principal_id = principal;
        EXPECT_TRUE(workbench::save_workbench_document_version(txn->conn(), in));
        EXPECT_TRUE(txn->commit());
        // Set after the save has been committed, so that the save cannot replace the chosen time.
        // The tests of the newest document depend on it.
        exec("UPDATE workbench_documents SET updated_at = " + q(updated_at) + " WHERE id = " + q(doc));
        return doc;
    }
    void make_recognition_draft(const std::string& doc) {
        // The export looks at the data space and document id of this row; the job, view and hash
        // are fillers.
        db::testing::exec_unguarded(
            database(), "",
            "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, document_id, "
            "source_sha256, created_at, updated_at) VALUES (" + q(space) + ", 'job', 'view', " + q(doc) + ", 'sha', " +
                q(workbench::testing::kT) + ", " + q(workbench::testing::kT) + ")");
    }

    host_tools::ToolResult<Json> export_word(const Json& arguments, std::optional<std::string> editing = std::nullopt,
                                             std::optional<std::string> case_id = std::nullopt) {
        // The fixture owns the database, so the shared pointer gets a deleter that does nothing;
        // an ordinary one would destroy the database after the first export.
        DraftingExportBinding binding{std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {}),
                                      paths, space, workspace, std::move(editing)};
        host_tools::ToolCallContext context;
        context.case_id = std::move(case_id);
        return run_drafting_export_word(binding, arguments, context);
    }
    std::string error_of(const Json& arguments, std::optional<std::string> editing = std::nullopt) {
        auto answered = export_word(arguments, std::move(editing));
        // A marker that matches none of the expected errors, so an export that should have been
        // refused shows up clearly in the failure message.
        return answered ? std::string("(exported)") : answered.error().text();
    }
    fs::path copy_of(const Json& receipt) const {
        return base::workbench_results_folder_path(paths, workspace) / receipt["file_name"].get<std::string>();
    }

    qm::testing::TempDir dir;
    base::V5Paths paths;
    std::string workspace;
};

TEST_F(DraftingExportWord, RefusedCallsWriteNothing) {
    const std::string doc = document_with("起诉状", "正文");
    const std::string material = document_with("识别稿", "识别文字");
    make_recognition_draft(material);
    // Live and in the same data space but in a second workspace, so the workspace condition alone
    // causes the refusal.
    const std::string elsewhere = committed_document(committed_workspace(), "别处");
    struct Case {
        Json arguments;
        std::string error;
    };
    // The two spaces trim to nothing, and 65 letters are one more than the limit of 64; both get
    // the same message. The last case is a live document of this workspace, refused for its draft
    // mark.
    const Case cases[] = {
        {Json{{"document_id", 7}}, "参数错误:document_id 必须是字符串"},
        {Json{{"document_id", "  "}}, "参数错误:document_id 需要是本工作区文稿的稳定编号"},
        {Json{{"document_id", std::string(65, 'a')}}, "参数错误:document_id 需要是本工作区文稿的稳定编号"},
        {Json{{"document_id", elsewhere}}, "参数错误:这份文稿不在当前工作区"},
        {Json{{"document_id", material}}, "参数错误:材料识别稿不导出 Word，请指定一份成果稿"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.arguments), c.error) << c.arguments.dump();
    // The document is exportable, so the case id is the one reason left for refusing.
    auto in_case = export_word(Json{{"document_id", doc}}, std::nullopt, core::new_uuid_v4());
    ASSERT_FALSE(in_case);
    EXPECT_EQ(in_case.error().text(), "内部错误:助手出 Word 只在写文书工作区可用，不进案件场景");
    // The folder itself must be absent: a refused call may not even create it.
    EXPECT_FALSE(fs::exists(base::workbench_results_folder_path(paths, workspace)));
}

TEST_F(DraftingExportWord, ReceiptNamesTheCopyInsideTheResultsFolder) {
    const std::string doc = document_with("起诉状/答辩", "# 起诉状\n\n原告诉称：借款到期未还。");
    // The spaces around the id are trimmed before the lookup, and the receipt must give back the
    // bare id.
    auto first = export_word(Json{{"document_id", " " + doc + " "}});
    ASSERT_TRUE(first) << first.error().text();
    // The slash in the title would split the path, so it appears as an underscore in the file
    // name.
    EXPECT_EQ((*first)["file_name"], "起诉状_答辩.docx");
    EXPECT_EQ((*first)["relative_location"],
              "写文书成果/" + base::workbench_results_folder_name(workspace) + "/起诉状_答辩.docx");
    EXPECT_EQ((*first)["document_id"], doc);
    EXPECT_EQ((*first)["overwritten"], false);
    const std::string text = first->dump();
    EXPECT_EQ(text.find(dir.path().string()), std::string::npos) << "no absolute path: " << text;
    // Reads the text back out of the written file, which shows that the receipt leads to a real
    // document with the saved body.
    auto read = extraction::extract_docx_text(copy_of(*first));
    ASSERT_TRUE(read) << read.error();
    EXPECT_NE(read->body_text.find("原告诉称：借款到期未还。"), std::string::npos) << read->body_text;

    // With no id and no open document, the newest one is taken. The workspace holds just this
    // document, so the same file name is written again and overwritten turns true.
    auto second = export_word(Json::object());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ((*second)["overwritten"], true);
    std::vector<std::string> keys;
    for (const auto& [key, value] : second->items()) keys.push_back(key);
    // Compares the keys as a sequence, so the order in which the receipt is filled matters as well
    // as the names.
    EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "relative_location", "template", "document_id", "overwritten"}));
}

TEST_F(DraftingExportWord, WithoutAnIdTheOpenDocumentThenTheNewestExportable) {
    EXPECT_EQ(error_of(Json(nullptr)), "参数错误:本工作区还没有可导出的文稿，请先写一份");
    // Dated 2030, later than the other documents below, so a choice by time alone would pick this
    // draft and fail the test.
    const std::string material = document_with("识别稿", "识别文字", "2030-01-01T00:00:00Z");
    make_recognition_draft(material);
    EXPECT_EQ(error_of(Json{{"document_id", nullptr}}, material), "参数错误:本工作区还没有可导出的文稿，请先写一份");

    // Ids are generated, so which of the two equally new documents has the smaller one is not
    // known beforehand; the cases work it out with std::min.
    const std::string a = document_with("甲", "甲的正文", "2026-01-01T00:00:00Z");
    const std::string b = document_with("乙", "乙的正文", "2026-01-01T00:00:00Z");
    const std::string older = document_with("旧", "旧的正文", "2025-01-01T00:00:00Z");
    struct Case {
        std::optional<std::string> editing;
        std::string exported;
    };
    const Case cases[] = {
        {std::nullopt, std::min(a, b)},  // same time: the smaller id
        {material, std::min(a, b)},      // the open document is a recognition draft
        {older, older},
        {" ", std::min(a, b)},
        {core::new_uuid_v4(), std::min(a, b)},  // not in this workspace
    };
    for (const Case& c : cases) {
        auto receipt = export_word(Json::object(), c.editing);
        ASSERT_TRUE(receipt) << receipt.error().text();
        EXPECT_EQ((*receipt)["document_id"], c.exported) << c.editing.value_or("(none)");
        EXPECT_EQ((*receipt)["template"], "通用版式");
    }
}

}  // namespace
}  // namespace qm::contract_workbench

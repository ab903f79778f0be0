/*
 * Checks the draft export from three sides: the layout chosen from a template id, the files
 * written through a local set of grants, and the command as a caller sees it. The export tests
 * reuse one input and change its template or path step by step, so the order of their steps
 * matters. Word files are read back with the contract reader. The command test has to grant its
 * path in the shared grants, because the command looks there.
 */
#include "casework/contract_workbench/drafts.h"

#include <gtest/gtest.h>

#include "casework/contract_review/document.h"
#include "casework/contract_workbench/contract_task_test_support.h"
#include "foundation/core/fs.h"
#include "documents/export_pdf/typst_compile.h"
#include "fs_test_support.h"

namespace qm::contract_workbench {
namespace {

using core::Json;

TEST(DraftExportLayout, ChosenFromTheTemplateId) {
    struct Case {
        std::optional<std::string> id;
        std::string format;
        std::optional<DraftLayout> layout;  // none: refused
    };
    // Ids are trimmed before matching. "desig" is shorter than the prefix, and "editor" is
    // accepted for PDF alone, whatever the case of the format.
    const Case cases[] = {
        {std::nullopt, "docx", DraftLayout::plain},
        {" \t", "pdf", DraftLayout::plain},
        {" DESIGN:t2 ", "docx", DraftLayout::designed},
        {"design:", "docx", DraftLayout::designed},
        {"desig", "docx", std::nullopt},
        {" editor ", "PDF", DraftLayout::plain},
        {"editor", "docx", std::nullopt},
        {"legal:1", "pdf", std::nullopt},
    };
    for (const Case& c : cases) {
        auto layout = resolve_draft_export_layout(c.id, c.format);
        if (c.layout) {
            // Comparing the expected object with a plain value also fails when it holds an error,
            // so a wrong refusal is caught here.
            EXPECT_EQ(layout, *c.layout) << c.id.value_or("(none)");
        } else {
            ASSERT_FALSE(layout) << c.id.value_or("(none)");
            EXPECT_EQ(layout.error(), "合同导出暂只支持新模板或默认版式");
        }
    }
}

TEST(DraftExport, WordAndPdfOnlyWhereTheLawyerChoseToSave) {
    qm::testing::TempDir dir;
    commands::PathGrants grants;
    DraftExportInput input;
    input.draft_md = "\n# 《房屋租赁合同》\n\n\n第一条 租赁物为甲方所有的房屋。\n";
    input.save_path = (dir / "草案.docx").string();
    // Nothing has been granted yet, so the export must fail and leave no file behind.
    EXPECT_EQ(export_contract_draft(export_pdf::shared_typst_engine(), grants, input, "docx").error(),
              "「" + input.save_path + "」不是在保存对话框里选定的位置，未写入");
    EXPECT_FALSE(std::filesystem::exists(input.save_path));

    grants.grant_save(input.save_path);
    auto saved = export_contract_draft(export_pdf::shared_typst_engine(), grants, input, "docx");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, input.save_path);
    auto read = contract_review::read_contract_docx(input.save_path);
    ASSERT_TRUE(read) << read.error();
    // Empty paragraphs are skipped so that the positions checked below do not depend on spacing.
    std::vector<std::string> texts;
    for (const auto& p : read->paragraphs)
        if (!p.text().empty()) texts.push_back(p.text());
    // Guards the two index reads that follow.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "房屋租赁合同") << "the heading becomes the title, without its 《》";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "房屋租赁合同"), 1) << "and is not repeated in the body";
    EXPECT_EQ(texts[1], "第一条 租赁物为甲方所有的房屋。");

    input.template_id = "editor";
    input.save_path = (dir / "编辑器.docx").string();
    // The path is granted on purpose: the refusal below can then come only from the template.
    grants.grant_save(input.save_path);
    EXPECT_EQ(export_contract_draft(export_pdf::shared_typst_engine(), grants, input, "docx").error(),
              "合同导出暂只支持新模板或默认版式");
    EXPECT_FALSE(std::filesystem::exists(input.save_path));

    // The template is still "editor"; only the format changes, and that turns the refusal into a
    // plain PDF.
    input.save_path = (dir / "草案.pdf").string();
    grants.grant_save(input.save_path);
    auto pdf = export_contract_draft(export_pdf::shared_typst_engine(), grants, input, "pdf");
    ASSERT_TRUE(pdf) << pdf.error();
    auto bytes = core::read_file(input.save_path);
    ASSERT_TRUE(bytes);
    // PDF files open with this signature, so the check needs no PDF reader.
    EXPECT_TRUE(bytes->starts_with("%PDF"));
}

TEST(DraftExport, ContractDesignIsWordOnly) {
    qm::testing::TempDir dir;
    commands::PathGrants grants;
    DraftExportInput input;
    input.draft_md = "# 买卖合同\n\n第一条 标的。";
    input.template_id = "design:t6";
    input.save_path = (dir / "合同.pdf").string();
    grants.grant_save(input.save_path);
    // The layout step accepts any design id, so this refusal comes from the designed renderer,
    // before anything is written.
    EXPECT_EQ(export_contract_draft(export_pdf::shared_typst_engine(), grants, input, "pdf").error(),
              "合同版式目前只出 Word");
    input.save_path = (dir / "合同.docx").string();
    grants.grant_save(input.save_path);
    auto saved = export_contract_draft(export_pdf::shared_typst_engine(), grants, input, "docx");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(contract_review::read_contract_docx(input.save_path));
}

class DraftExportCommands : public testing::ContractTaskFixture {};

TEST_F(DraftExportCommands, AnswerTheSavePathOrTheRefusal) {
    const std::string target = (dir.path() / "命令草案.docx").string();
    // With an empty name the title comes from the heading, and the null template asks for the
    // plain layout.
    const Json args{{"draftMd", "# 租赁合同\n\n第一条"}, {"contractName", ""}, {"savePath", target}, {"templateId", nullptr}};
    EXPECT_EQ(testing::error_of(call("export_contract_draft_docx", args)),
              "「" + target + "」不是在保存对话框里选定的位置，未写入");
    // The same arguments failed a moment ago; the grant is the only difference.
    commands::path_grants().grant_save(target);
    auto saved = call("export_contract_draft_docx", args);
    ASSERT_TRUE(saved.ok()) << saved.body();
    EXPECT_EQ(Json::parse(saved.body()), target);
    // The first export has used up the grant, yet the error is about the template, because the
    // layout is checked before the grant.
    Json editor = args;
    editor["templateId"] = "editor";
    EXPECT_EQ(testing::error_of(call("export_contract_draft_docx", editor)), "合同导出暂只支持新模板或默认版式");
}

}  // namespace
}  // namespace qm::contract_workbench

/*
 * Checks the Markdown of both opinion layouts, the label and title helpers, the choice of layout,
 * and the exported files. The rendering tests fill a review result, render it, and compare the
 * start of the text or search it for fragments, so wording, punctuation and blank lines count. The
 * export tests work in a temporary directory and must grant each save path before an export can
 * write to it. They share one typesetting engine, and the last test also runs the external
 * `pdftotext` program.
 */
#include "casework/contract_review/opinion.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "foundation/core/process.h"
#include "documents/docx_package/docx_package.h"
#include "documents/export_pdf/typst_compile.h"
#include "fs_test_support.h"

namespace qm::contract_review {
namespace {

// Fills in level and title alone. The other fields keep their defaults, which is why tests can
// expect empty table cells unless they set more.
ReviewRisk risk(std::string level, std::string title) {
    ReviewRisk r;
    r.level = std::move(level);
    r.title = std::move(title);
    return r;
}

// An absent text gives npos, the largest size_t, so a missing left-hand heading also fails an
// EXPECT_LT on positions.
size_t at(const std::string& text, std::string_view what) { return text.find(what); }

TEST(ReviewOpinion, RisksNumberedByLevelEverywhere) {
    ContractReviewResult result;
    result.contract_type = "买卖合同";
    result.conclusion.verdict = "修改后可签";
    // By level these become 甲一, 甲二, 乙, 丙, so risks[1] is number 1 in the opinion and risks[3] is
    // number 2.
    result.risks = {risk("P2", "丙"), risk("P0", "甲一"), risk("P1", "乙"), risk("P0", "甲二")};
    result.risks[1].action = "revise";
    result.risks[1].anchor_text = "三十日";
    result.risks[3].basis = "《民法典》第五百零九条";
    result.risks[3].basis_check = BasisCheck{"2027-01-01", "法条库", {{"《民法典》第五百零九条", "法条库标注为现行", "民法典", "当事人应当…"}}, ""};
    const std::string md = render_review_opinion(result, "甲方", "常规", "  ", {}, "2027-01-01");
    // The blank reviewer name is replaced by 未署名审阅, so the header line is still present.
    EXPECT_TRUE(md.starts_with("**合同类型**:买卖合同\n\n**审查立场**:甲方\n\n**审查口径**:常规\n\n**审阅人**:未署名审阅\n\n"
                               "**出具日期**:2027-01-01\n\n---\n\n## 一、综合审查意见\n\n**审查结论:修改后可签**\n\n"))
        << md;
    EXPECT_LT(at(md, "### 1. [P0] 甲一"), at(md, "### 2. [P0] 甲二"));
    EXPECT_LT(at(md, "### 2. [P0] 甲二"), at(md, "### 3. [P1] 乙"));
    EXPECT_LT(at(md, "### 3. [P1] 乙"), at(md, "### 4. [P2] 丙"));
    EXPECT_NE(at(md, "- **处理方式**:已在修订版正文直接修改并批注"), std::string::npos);
    // The total and the split must agree: 4 = 2 + 1 + 1.
    EXPECT_NE(at(md, "本次共识别 **4** 项风险:P0(优先处理)2 项、P1(建议修改)1 项、P2(优化项)1 项。"), std::string::npos);
    EXPECT_NE(at(md, "## 四、法律依据回查"), std::string::npos) << "four without the host checks";
    // The row carries the number the risk has in the opinion, 2, not its position in the input, so
    // a reader can go from the table to the heading.
    EXPECT_NE(at(md, "| 2 | 《民法典》第五百零九条 | 法条库标注为现行 | 当事人应当… |"), std::string::npos);
    EXPECT_NE(at(md, "系统已按法条库回查条号是否存在"), std::string::npos);
}

TEST(ReviewOpinion, OptionalSectionsTakeTheNextNumbers) {
    ContractReviewResult result;
    // A check that was skipped rather than failed: it is listed under 系统核算 with its note and
    // quoted text, but must not be counted as a finding in the summary.
    result.host_checks.items = {HostCheck{"skipped_table", 3, "单价｜数量", "价格表", "", "未核：表头单位认不出"}};
    // The second entry is blank and gets no number: the expected text has a blank line straight
    // after item 1.
    const std::string md = render_review_opinion(result, "中立", "常规", "王律师", {"[P2] 无处", " "}, "2027-01-01");
    EXPECT_NE(at(md, "## 三、详细审查意见\n\n未识别到明显风险点。"), std::string::npos);
    EXPECT_NE(at(md, "P0(优先处理)0 项、P1(建议修改)0 项、P2(优化项)0 项。"), std::string::npos);
    EXPECT_EQ(at(md, "另有系统核算"), std::string::npos) << "skipped items are no findings";
    EXPECT_NE(at(md, "## 四、系统核算"), std::string::npos);
    EXPECT_NE(at(md, "1. 价格表：未核：表头单位认不出\n   原文：单价｜数量\n"), std::string::npos) << md;
    // With host checks present, they take number four and the unplaced items move on to five.
    EXPECT_NE(at(md, "## 五、未在 Word 中落痕、仅在本意见书提示的事项"), std::string::npos);
    EXPECT_NE(at(md, "1. [P2] 无处\n\n"), std::string::npos);
    // No risk here carries a basis check, so the text must tell the reader to verify the law by
    // hand, where the first test expects the note of a completed lookup.
    EXPECT_NE(at(md, "未经系统核对，引用前请逐条核对现行条文。"), std::string::npos);
}

TEST(ReviewOpinion, DesignedQuote) {
    ContractReviewResult result;
    // The verdict already ends in a full stop, and the expected line shows that no second one is
    // added.
    result.conclusion.verdict = "可签.";
    result.conclusion.preconditions = {"核对主合同"};
    std::string md = render_designed_review_opinion(result, "  ", {});
    EXPECT_TRUE(md.starts_with("> **核心结论**\n>\n> 1. 审查结论：可签.\n> 2. 本次共识别 **0** 项风险:P0(优先处理)0 项、P1(建议修改)0 项、"
                               "P2(优化项)0 项。\n> 3. 签署前先决事项：核对主合同。\n\n"))
        << md;
    // A blank reviewer name drops the signature line altogether, unlike the plain layout, which
    // prints a substitute.
    EXPECT_EQ(at(md, "经办律师"), std::string::npos);
    // Without a verdict its line disappears and the quoted list still starts at 1, so the risk
    // count moves up from 2 to 1.
    ContractReviewResult bare;
    md = render_designed_review_opinion(bare, "王律师", {});
    EXPECT_TRUE(md.starts_with("> **核心结论**\n>\n> 1. 本次共识别 **0** 项风险"));
    EXPECT_NE(at(md, "> 2. 未识别到明显风险点。\n"), std::string::npos);
    EXPECT_TRUE(md.ends_with("\n---\n\n经办律师：王律师\n"));
    // The P2 risk is given first, yet both the quote and the table must put the P1 risk first. P1
    // is shown as 中, and the last two cells stay empty because `risk` sets no more fields.
    bare.risks = {risk("P2", "小事"), risk("P1", "大事")};
    md = render_designed_review_opinion(bare, "王律师", {});
    EXPECT_NE(at(md, "> 2. 优先处理：大事；小事。"), std::string::npos);
    EXPECT_NE(at(md, "| 1 | 大事 | 中 |  |  |"), std::string::npos);
}

TEST(ReviewOpinion, LabelsTitlesAndLayouts) {
    // Surrounding spaces and the letter codes are accepted. Unrecognised input, such as the bare 乙
    // below, falls back to the neutral stance, and an unknown strictness falls back to 常规.
    for (auto s : {"甲方", "A", "party_a", " a "}) EXPECT_EQ(stance_label(s), "甲方") << s;
    EXPECT_EQ(stance_label("乙"), "中立");
    EXPECT_EQ(strictness_label("aggressive"), "强势");
    EXPECT_EQ(strictness_label("?"), "常规");
    EXPECT_EQ(opinion_title("  "), "合同审查意见书");
    EXPECT_EQ(opinion_title(" 买卖合同 "), "《买卖合同》审查意见书");
    // The refusal must hold whatever the case, with or without the `design:` prefix, and with
    // spaces around the id.
    for (auto id : {"t6", "design:T6", "DESIGN:t6", " T6 "})
        EXPECT_EQ(resolve_opinion_design(std::string(id), "pdf").error(), "审查意见书不用合同版式") << id;
    // A missing id and a blank one both mean the plain layout.
    EXPECT_EQ(resolve_opinion_design(std::nullopt, "html"), OpinionLayout::plain);
    EXPECT_EQ(resolve_opinion_design(std::string("  "), "html"), OpinionLayout::plain);
    // `editor` is accepted for PDF, with the format matched regardless of case, but refused for
    // docx.
    EXPECT_EQ(resolve_opinion_design(std::string("editor"), "PDF"), OpinionLayout::plain);
    EXPECT_EQ(resolve_opinion_design(std::string("editor"), "docx").error(), "合同导出暂只支持新模板或默认版式");
    EXPECT_EQ(resolve_opinion_design(std::string("legal:1"), "pdf").error(), "合同导出暂只支持新模板或默认版式");
    EXPECT_EQ(resolve_opinion_design(std::string("design:t2"), "html"), OpinionLayout::designed);
}

TEST(ReviewOpinion, PlainExportsWriteTheGrantedFile) {
    qm::testing::TempDir dir;
    commands::PathGrants grants;
    OpinionExportInput input;
    input.result.conclusion.verdict = "可签";
    input.contract_name = "买卖合同";
    input.stance = "party_b";
    input.strictness = "lenient";
    input.reviewer_name = "王律师";
    for (auto format : {"html", "docx"}) {
        input.save_path = (dir / (std::string("意见书.") + format)).string();
        // The first attempt runs before the grant and must fail with a message naming the path.
        // The same call succeeds once the path is granted.
        EXPECT_EQ(export_contract_opinion(export_pdf::shared_typst_engine(), grants, input, format).error(),
                  "「" + input.save_path + "」不是在保存对话框里选定的位置，未写入");
        grants.grant_save(input.save_path);
        auto saved = export_contract_opinion(export_pdf::shared_typst_engine(), grants, input, format);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, input.save_path);
        auto bytes = core::read_file(input.save_path);
        ASSERT_TRUE(bytes);
        if (std::string_view(format) == "html") {
            EXPECT_NE(bytes->find("《买卖合同》审查意见书"), std::string::npos);
            EXPECT_NE(bytes->find("乙方"), std::string::npos);
        } else {
            // A docx file is a zip archive, and zip files begin with these two letters.
            EXPECT_TRUE(bytes->starts_with("PK"));
        }
    }
    // The path is granted this time, so the refusal can only come from the template id.
    input.template_id = "DESIGN:T6";
    input.save_path = (dir / "x.docx").string();
    grants.grant_save(input.save_path);
    EXPECT_EQ(export_contract_opinion(export_pdf::shared_typst_engine(), grants, input, "docx").error(),
              "审查意见书不用合同版式");
    input.template_id = "editor";
    EXPECT_EQ(export_contract_opinion(export_pdf::shared_typst_engine(), grants, input, "docx").error(),
              "合同导出暂只支持新模板或默认版式");
    // Both refusals must come before any writing, so no file may be left behind.
    EXPECT_FALSE(std::filesystem::exists(input.save_path));
}

}  // namespace
}  // namespace qm::contract_review

namespace qm::contract_review {
namespace {

TEST(ReviewOpinion, PlainPdfThroughTheTypesetter) {
    qm::testing::TempDir dir;
    commands::PathGrants grants;
    OpinionExportInput input;
    input.result.conclusion.verdict = "修改后可签";
    input.result.risks.push_back(risk("P0", "付款期限过长"));
    input.contract_name = "设备买卖合同";
    input.stance = "甲方";
    input.strictness = "normal";
    input.reviewer_name = "王律师";
    input.save_path = (dir / "意见书.pdf").string();
    grants.grant_save(input.save_path);
    auto saved = export_contract_opinion(export_pdf::shared_typst_engine(), grants, input, "pdf");
    ASSERT_TRUE(saved) << saved.error();
    auto bytes = core::read_file(input.save_path);
    ASSERT_TRUE(bytes);
    // Only the file signature is checked here; the printed text is examined in the last test.
    EXPECT_TRUE(bytes->starts_with("%PDF"));
}

// A program that cannot be started and one that exits with an error both yield `<failed>`, which
// then shows up in the message of the failing expectation.
std::string command_output(std::string program, std::vector<std::string> args) {
    core::ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    auto out = core::run_process(spec);
    return out && out->success() ? out->stdout_data : "<failed>";
}

TEST(ReviewOpinion, TheFilesPrintBoldLabelsWithoutMarkdownMarks) {
    qm::testing::TempDir dir;
    commands::PathGrants grants;
    OpinionExportInput input;
    input.result.contract_type = "借款合同";
    input.result.conclusion.verdict = "修改后可签";
    input.result.risks.push_back(risk("P0", "利率约定过高"));
    input.result.risks[0].clause_ref = "第三条";
    input.result.risks[0].suggestion = "按一年期贷款市场报价利率四倍以内约定";
    input.contract_name = "借款合同";
    input.stance = "甲方";
    input.strictness = "normal";
    input.reviewer_name = "王律师";

    input.save_path = (dir / "意见书.pdf").string();
    grants.grant_save(input.save_path);
    ASSERT_TRUE(export_contract_opinion(export_pdf::shared_typst_engine(), grants, input, "pdf"));
    // The `-` argument makes `pdftotext` print to standard output, where `command_output` collects
    // it.
    const std::string pdf_text = command_output("pdftotext", {input.save_path, "-"});
    for (const char* want : {"合同类型", "借款合同", "审查立场", "条款位置", "第三条", "处理方式", "声明"}) {
        EXPECT_NE(pdf_text.find(want), std::string::npos) << want << "\n" << pdf_text;
    }
    // This means something only together with the searches above: `<failed>` contains no asterisks
    // either, but it would already have failed those.
    EXPECT_EQ(pdf_text.find("**"), std::string::npos) << pdf_text;

    input.save_path = (dir / "意见书.docx").string();
    grants.grant_save(input.save_path);
    ASSERT_TRUE(export_contract_opinion(export_pdf::shared_typst_engine(), grants, input, "docx"));
    auto package = docx_package::open_docx_file(input.save_path);
    ASSERT_TRUE(package) << package.error();
    const std::string& xml = package->document_xml;
    EXPECT_EQ(xml.find("**"), std::string::npos) << xml;
    // Each label is a bold run of its own, its value follows in plain type.
    for (const char* label : {"合同类型", "审查立场", "条款位置", "整改建议", "处理方式", "声明"}) {
        // The closing tag right after the label requires the text run to end with the label, so a
        // label sharing its run with the value is not found.
        const std::size_t at = xml.find(std::string(">") + label + "</w:t>");
        ASSERT_NE(at, std::string::npos) << label << "\n" << xml;
        // Goes back to the start of the run, written with or without attributes. The space in the
        // second pattern keeps `<w:rPr>` from matching.
        const std::size_t run = xml.rfind("<w:r>", at) == std::string::npos ? xml.rfind("<w:r ", at) : xml.rfind("<w:r>", at);
        // The slice from the start of the run to the label holds the run's properties, where the
        // bold mark must stand.
        EXPECT_NE(xml.substr(run, at - run).find("<w:b/>"), std::string::npos) << label << ": " << xml.substr(run, at - run);
    }
}

}  // namespace
}  // namespace qm::contract_review

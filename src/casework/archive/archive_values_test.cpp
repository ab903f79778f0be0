/*
 * Checks the value helpers with tables of inputs and expected results, and the file-handling ones
 * in a temporary directory. Two tests go further: one typesets text with a real engine and reads
 * the words back from the PDF, the other runs the excerpt rules over a map where the entries fail
 * or pass for different reasons.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "casework/archive/archive.h"
#include "documents/export_pdf/typst_compile.h"
#include "foundation/core/utf8.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf.h"

namespace qm::archive {
namespace {

TEST(ArchiveValues, StageLabelsAreExact) {
    // "First_Instance" and " closing" give 9 because labels are neither case-folded nor trimmed,
    // unlike the pieces of a pipe list.
    const struct {
        std::string_view text;
        int code;
    } cases[] = {{"common", 1},  {"first_instance", 2}, {"second_instance", 3}, {"retrial", 4},
                 {"closing", 5}, {"unknown", 6},        {"First_Instance", 9},  {" closing", 9},
                 {"", 9},        {"appeal", 9}};
    for (const auto& c : cases) EXPECT_EQ(parse_stage_label(c.text), c.code) << c.text;
}

TEST(ArchiveValues, PipeLists) {
    // "||  |" splits into four pieces that are all empty after trimming, so the list is empty,
    // just as for an empty text.
    const struct {
        std::string_view text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"PDF | Docx|png", {"pdf", "docx", "png"}},
        {"||  |", {}},
        {"", {}},
        {" 判决书 |A", {"判决书", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_pipe_list(c.text), c.pieces) << c.text;
}

TEST(ArchiveValues, ConversionsNameTheirFailure) {
    EXPECT_EQ(require_file_name(std::nullopt).error(), "文件名解析失败");
    EXPECT_EQ(*require_file_name("卷.pdf"), "卷.pdf");
    // 2147483647 is the largest 32-bit value; the next two lines go one past the upper and one
    // past the lower limit.
    EXPECT_EQ(*page_number_from_count(2147483647), 2147483647);
    EXPECT_EQ(page_number_from_count(2147483648LL).error(), "页码无效。");
    EXPECT_EQ(archivable_page_count(-2147483649LL).error(), "PDF 页数超出可归档范围。");
    EXPECT_EQ(*archivable_page_count(12), 12);

    // The order of these steps matters: success must leave the file, the first failure removes it,
    // and the second finds nothing to remove yet still returns its own error.
    qm::testing::TempDir dir;
    const auto temp = dir / "part.tmp";
    std::ofstream(temp) << "x";
    EXPECT_EQ(*remove_temp_on_error(std::expected<int, std::string>(3), temp), 3);
    EXPECT_TRUE(std::filesystem::exists(temp));
    EXPECT_EQ(remove_temp_on_error(std::expected<int, std::string>(std::unexpected("写入失败")), temp).error(),
              "写入失败");
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(remove_temp_on_error(std::expected<int, std::string>(std::unexpected("再次失败")), temp).error(),
              "再次失败")
        << "a file already gone is no new failure";
}

TEST(ArchiveValues, WordMaterialsGoByTheirFileName) {
    const struct {
        std::filesystem::path path;
        std::string label;
    } cases[] = {
        {"/案件/材料/代理词（二审）.docx", "代理词（二审）.docx"},
        {"/案件/材料/", "Word 材料"},
        {"", "Word 材料"},
        {std::string("/案件/\xff\xfe.docx"), "Word 材料"},
    };
    // The lambda stands in for the conversion, showing that the path arrives unchanged and that
    // the label is its second argument. The bytes \xff\xfe never occur in valid UTF-8, so that
    // name falls back.
    for (const auto& c : cases) {
        const auto converted = word_material_display_name(
            c.path, [&](const std::filesystem::path& path, const std::string& name) {
                EXPECT_EQ(path, c.path);
                return std::expected<std::string, std::string>("转换：" + name);
            });
        EXPECT_EQ(*converted, "转换：" + c.label) << c.path;
    }

    EXPECT_EQ(*word_pdf_page_count(7u), 7u);
    EXPECT_EQ(word_pdf_page_count(std::unexpected(std::string("xref damaged"))).error(),
              "读取 Word 转换页数失败：xref damaged");
}

TEST(ArchiveValues, MarkdownTypesetOnlyAfterAReadThatWorked) {
    export_pdf::TypstEngine engine;
    // The earlier error comes back word for word, without a typesetting prefix.
    EXPECT_EQ(markdown_to_pdf_after(engine, std::unexpected(std::string("无法读取 Word 文字")), "代理词").error(),
              "无法读取 Word 文字");
    auto pdf = markdown_to_pdf_after(engine, std::string("本案争议焦点在于借款是否实际交付。"), "代理词（二审）");
    ASSERT_TRUE(pdf) << pdf.error();
    qm::testing::TempDir dir;
    const auto file = dir / "word.pdf";
    qm::testing::write_file(file, *pdf);
    auto inspected = pdf::inspect_pdf(file);
    ASSERT_TRUE(inspected);
    std::string text;
    for (const auto& page : inspected->pages) text += page.text;
    // Text extraction may put spaces or line breaks inside a phrase, so they are removed before
    // searching.
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_NE(text.find("代理词（二审）"), std::string::npos) << text;
    EXPECT_NE(text.find("借款是否实际交付"), std::string::npos) << text;
}

TEST(ArchiveValues, CaseDocumentExcerpts) {
    const std::string long_body(2000, 'x');
    // The 2000 filler characters push this document past the 1600 limit, so its excerpt must end
    // inside them.
    const std::string agent_words = "# 代理词\n\n原告张三与被告李四借款合同纠纷一案。\n\n" + long_body;
    // The mark must stand in the first twelve lines.
    std::string late_mark = "# 意见\n\n";
    // The heading and these twelve lines fill thirteen lines even without the blank ones, which
    // puts the mark beyond the twelve searched.
    for (int i = 0; i < 12; ++i) late_mark += "第" + std::to_string(i) + "行\n\n";
    late_mark += "代理词 张三 李四";
    // b has no mark, d names one party and e has its mark too late. That leaves a, c, f and g as
    // the four taken; h would qualify but comes fifth.
    const std::map<std::string, std::string> texts{
        {"a-代理词.pdf", agent_words},
        {"b-判决书.pdf", "# 民事判决书\n\n原告张三，被告李四。"},
        {"c-庭审笔录.pdf", "庭审笔录\n\n审判员：原告**张三**到庭，被告李四到庭。"},
        {"d-办案小结.docx", "办案小结 只有张三"},
        {"e-晚.pdf", late_mark},
        {"f-庭审笔录二.pdf", "庭审笔录 张三 李四 二"},
        {"g-办案小结.pdf", "办案小结 张三 李四"},
        {"h-代理词三.pdf", "代理词 张三 李四 第五份"},
    };
    const std::string all = collect_case_document_excerpts("张三", " 李四 ", texts);
    const std::string header = "材料：a-代理词.pdf（已验证识别稿；前1600字以内局部摘录）\n";
    ASSERT_TRUE(all.starts_with(header + "代理词\n原告张三与被告李四借款合同纠纷一案。\n")) << all.substr(0, 300);
    // The first excerpt runs from the end of its heading to the blank line before the next
    // heading.
    const std::string excerpt = all.substr(header.size(), all.find("\n\n材料：") - header.size());
    EXPECT_EQ(core::count_scalars(excerpt), 1600u) << "cut at 1600 characters";
    EXPECT_TRUE(excerpt.ends_with("xxx"));
    EXPECT_NE(all.find("\n\n材料：c-庭审笔录.pdf（已验证识别稿；前1600字以内局部摘录）\n庭审笔录\n审判员：原告张三到庭，被告李四到庭。"),
              std::string::npos)
        << all;
    for (std::string_view left_out : {"b-判决书", "d-办案小结", "e-晚", "h-代理词三"})
        EXPECT_EQ(all.find(left_out), std::string::npos) << left_out;
    EXPECT_NE(all.find("g-办案小结.pdf"), std::string::npos) << "the fourth one is still taken";
    std::size_t count = 0;
    // Counts headings, since the sample texts do not contain "材料：" themselves.
    for (std::size_t at = all.find("材料："); at != std::string::npos; at = all.find("材料：", at + 1)) ++count;
    EXPECT_EQ(count, 4u);

    // A name of spaces counts as unknown, the same as an empty one.
    EXPECT_EQ(collect_case_document_excerpts("张三", "  ", texts), "");
    EXPECT_EQ(collect_case_document_excerpts("", "李四", texts), "");
}

}  // namespace
}  // namespace qm::archive

/*
 * Pins down how contract XML becomes runs, paragraphs and tables, and which files the reader
 * refuses. The parsing tests feed hand-written XML straight to the parsers, so the expected
 * indices and spans can be counted off by eye. The refusal and size tests write real files into a
 * temporary folder and go through read_contract_docx, since the order of its checks decides which
 * message comes back.
 */
#include "casework/contract_review/document.h"

#include <zip.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fs_test_support.h"

namespace qm::contract_review {
namespace {

std::string body(std::string_view inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
           "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           std::string(inner) + "</w:body></w:document>";
}
// The text is not escaped, so a caller has to pass characters that are valid as XML content.
std::string para(std::string_view text) { return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>"; }

// A ZIP holding the given entries, written to `path`.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {
        // libzip keeps a pointer to these bytes and reads them at zip_close, so `entries` has to
        // stay alive until then. The final 0 tells it not to free them.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

TEST(ContractReader, RunsCarryVisibleTextAndPlainness) {
    auto runs = docx_package::parse_paragraph_runs(
        "<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr>"
        "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\"> A </w:t><w:tab/><w:t>B</w:t><w:br/></w:r>"
        "<w:r><w:lastRenderedPageBreak/><w:t>C</w:t></w:r>"
        "<w:r><w:t>&amp;&#x4E00;&lt;</w:t></w:r>"
        "<w:ins><w:r><w:t>新</w:t></w:r></w:ins><w:del><w:r><w:delText>旧</w:delText></w:r></w:del>"
        "<w:r><w:t>x&nbsp;y</w:t></w:r></w:p>");
    // The <w:rPr> inside <w:pPr> is not a run, while the runs within <w:ins> and <w:del> both
    // count. The deleted one keeps its place in the list with empty text.
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[0].text, " A \tB\n");
    EXPECT_TRUE(runs[0].plain);
    EXPECT_EQ(runs[0].rpr_xml, "<w:rPr><w:b/></w:rPr>");
    EXPECT_EQ(runs[1].text, "C");
    EXPECT_FALSE(runs[1].plain);
    EXPECT_EQ(runs[2].text, "&一<");
    EXPECT_TRUE(runs[2].plain);
    EXPECT_EQ(runs[3].text, "新");
    EXPECT_EQ(runs[4].text, "");
    EXPECT_FALSE(runs[4].plain);
    EXPECT_EQ(runs[5].text, "xy");
    EXPECT_FALSE(runs[5].plain) << "an unknown entity is dropped";
}

TEST(ContractReader, ParagraphsCountEveryElementAndKeepSpans) {
    // Index 1 is a self-closing paragraph and index 2 holds nothing but <w:pPr/>, whose name
    // begins like w:p yet must not be counted as another paragraph.
    std::string xml = body(para("甲方") + "<w:p/>" + "<w:p><w:pPr/></w:p>" + para("乙方"));
    auto paragraphs = parse_paragraphs(xml);
    ASSERT_EQ(paragraphs.size(), 4u);
    EXPECT_EQ(paragraphs[1].text(), "");
    EXPECT_EQ(paragraphs[3].index, 3u);
    EXPECT_EQ(xml.substr(paragraphs[3].start, paragraphs[3].end - paragraphs[3].start), para("乙方"));
    EXPECT_EQ(xml.substr(paragraphs[1].start, paragraphs[1].end - paragraphs[1].start), "<w:p/>");
}

TEST(ContractReader, TablesNumberCellsInTheGlobalParagraphList) {
    auto row = [](std::string_view a, std::string_view b) {
        return "<w:tr><w:tc>" + para(a) + "</w:tc><w:tc>" + para(b) + "</w:tc></w:tr>";
    };
    std::string xml = body(para("前") + "<w:tbl><w:tblPr/>" + row("a", "b") + row("c", "d") + "</w:tbl>" + para("后") +
                           "<!-- <w:tbl> -->" +
                           "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>" + para("x") +
                           "</w:tc></w:tr><w:tr><w:tc><w:tbl>" + row("n1", "n2") + "</w:tbl></w:tc></w:tr></w:tbl>");
    // The list runs 前 0, a to d 1 to 4, 后 5, x 6, n1 7 and n2 8. Cells are checked against these
    // global numbers, not against positions within their table.
    auto paragraphs = parse_paragraphs(xml);
    auto tables = extract_tables(xml, paragraphs);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_FALSE(tables[0].merged_or_nested);
    ASSERT_EQ(tables[0].rows.size(), 2u);
    EXPECT_EQ(tables[0].rows[0][0].paragraph_indices, std::vector<size_t>{1});
    EXPECT_EQ(tables[0].rows[1][1].paragraph_indices, std::vector<size_t>{4});
    EXPECT_EQ(paragraphs[5].text(), "后");
    EXPECT_EQ(table_cell_text(tables[0].rows[1][0], paragraphs), "c");
    EXPECT_EQ(tables[1].index, 1u) << "the commented-out table is not counted";
    EXPECT_TRUE(tables[1].merged_or_nested);
    ASSERT_EQ(tables[1].rows.size(), 2u) << "the nested table adds no rows";
    EXPECT_EQ(tables[1].rows[1][0].paragraph_indices, (std::vector<size_t>{7, 8}));
    EXPECT_EQ(table_cell_text(tables[1].rows[1][0], paragraphs), "n1 n2");
}

TEST(ContractReader, TitleAndNameStem) {
    auto paras = [](std::vector<std::string> texts) {
        std::string inner;
        for (auto& t : texts) inner += para(t);
        return parse_paragraphs(body(inner));
    };
    // The blank paragraph is not counted, so the title is the third non-blank one and still found.
    // In the next case three non-blank paragraphs come before it, and the search stops at 丙.
    EXPECT_EQ(contract_title(paras({"甲方：某公司", "", "乙方：某人", " 设备买卖合同 "})), "设备买卖合同");
    EXPECT_EQ(contract_title(paras({"甲", "乙", "丙", "设备买卖合同"})), std::nullopt);
    EXPECT_EQ(contract_name_stem("设备买卖合同书"), "设备买卖");
    EXPECT_EQ(contract_name_stem("合同书"), "");
    EXPECT_EQ(contract_name_stem("授权委托书"), "授权委托书");
    EXPECT_EQ(contract_name_stem("保密协议"), "保密");
}

TEST(ContractReader, FileRefusals) {
    qm::testing::TempDir dir;
    EXPECT_EQ(read_contract_docx(dir / "none.docx").error(), "文件不存在: " + (dir / "none.docx").string());

    const auto old_doc = dir / "old.docx";
    std::ofstream(old_doc) << "\xD0\xCF\x11\xE0 not a zip";
    // Just the start is compared, because the rest of the message is libzip's own wording.
    EXPECT_TRUE(read_contract_docx(old_doc).error().starts_with("读 .docx zip 失败(可能不是 OOXML 格式,是旧 .doc 二进制?): "));

    const auto no_document = dir / "book.docx";
    write_zip(no_document, {{"xl/workbook.xml", "<x/>"}});
    EXPECT_TRUE(read_contract_docx(no_document).error().starts_with(".docx 内找不到 word/document.xml: "));

    const auto empty = dir / "empty.docx";
    write_zip(empty, {{"word/document.xml", body("")}});
    EXPECT_EQ(read_contract_docx(empty).error(), "合同正文为空(未解析到任何段落)");

    const auto blank = dir / "blank.docx";
    // Two empty paragraphs are enough to pass: the reader asks whether the list is empty, not
    // whether there is text.
    write_zip(blank, {{"word/document.xml", body("<w:p/><w:p/>")}});
    ASSERT_TRUE(read_contract_docx(blank));
    EXPECT_EQ(read_contract_docx(blank)->paragraphs.size(), 2u);
}

TEST(ContractReader, SizeLimitsOfTheFileAndTheMainDocument) {
    qm::testing::TempDir dir;
    const auto big = dir / "big.docx";
    {
        std::ofstream out(big, std::ios::binary);
        // Seeking to the limit and writing one byte gives 52,428,801 bytes, one above 50 MiB.
        // Rounded to one decimal the message still says 50.0 MB.
        out.seekp(static_cast<std::streamoff>(kMaxContractFileBytes));
        out.put('x');
    }
    EXPECT_EQ(read_contract_docx(big).error(), ".docx 过大(50.0 MB),超过 50 MB 上限");
    std::filesystem::resize_file(big, kMaxContractFileBytes);
    EXPECT_TRUE(read_contract_docx(big).error().starts_with("读 .docx zip 失败")) << "exactly 50 MiB passes the size check";

    // A main document that inflates past the cap is refused, not read.
    const auto bomb = dir / "bomb.docx";
    // One byte above the cap. Spaces compress so well that the file stays far below the 50 MiB
    // file limit, which leaves the limit on the main document to refuse it.
    std::string huge(kMaxDocumentXmlBytes + 1, ' ');
    write_zip(bomb, {{"word/document.xml", huge}});
    // The archive is already written and closed, so the 200 MiB string can be given up before the
    // reader runs.
    huge.clear();
    huge.shrink_to_fit();
    EXPECT_LT(std::filesystem::file_size(bomb), 2u * 1024 * 1024);
    EXPECT_EQ(read_contract_docx(bomb).error(), "Word 文件解压后过大，已拒绝");
}

}  // namespace
}  // namespace qm::contract_review

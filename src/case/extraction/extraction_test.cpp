/*
 * Checks which text comes out of Word, Excel, delimited, plain and PDF files, down to the exact
 * wording of errors and cut notes, and which files are sent on to recognition. Most tests build an
 * input in memory or in the fixture's temporary folder, run one extraction function and compare
 * the whole string. The lower-level readers report the precise reason for a failure, while
 * extract_material_text turns some of those reasons into kNeedsOcr, so several tests call both on
 * the same file. The last tests cover the scan analyzer, including the limit on measurements
 * running at the same time.
 */
#include "case/extraction/extraction.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "case/extraction/extraction_test_support.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf_test_support.h"
#include "png_test_support.h"

namespace qm::extraction {
namespace {
namespace fs = std::filesystem;
using namespace testing;
using pdf::testing::TestPdfPage;
using K = MaterialTextKind;

// Binary mode keeps line ends and byte order marks as the test wrote them. The stream closes when
// the function returns, so a reader called next sees the complete file.
void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// A small grey PNG; `alpha` makes it wholly transparent.
std::string png(int width, int height, bool alpha = false) {
    return qm::testing::test_png(width, height, 0.2, 0.2, 0.2, alpha ? 0.0 : 1.0);
}

// GoogleTest builds a new fixture object per test, so tests share no files and may reuse names
// such as big.docx.
class Extraction : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    // Creates the parent folders first, so a name may contain a subfolder. A second call with the
    // same name replaces the content.
    fs::path put(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        write_all(p, bytes);
        return p;
    }
    // Folds both outcomes into one string, so a table of cases can hold either. The "text: "
    // prefix keeps extracted text from being mistaken for an error with the same words.
    std::string extract_error(const fs::path& p, K kind) {
        auto got = extract_material_text(p, kind);
        return got ? "text: " + got->text : got.error();
    }
};

// --- Word documents ---------------------------------------------------------

const std::string kTable =
    "<w:tbl><w:tr><w:tc>" + paragraph("姓名") + "</w:tc><w:tc>" + paragraph("金额") + "</w:tc></w:tr><w:tr><w:tc>" +
    paragraph("张三") + "</w:tc><w:tc>" + paragraph("100") + "</w:tc></w:tr></w:tbl>";

// One document with a table, a picture, a header and a footer. It fixes the order of the parts in
// full_text and shows that extract_material_text returns that same text under the "docx-native"
// backend.
TEST_F(Extraction, ChineseWordDocumentWithTablesAndPictures) {
    const std::string body = paragraph("民事起诉状") + paragraph("原告张三，男，汉族，住北京市朝阳区。") + kTable +
                             picture("rIdImg") + paragraph("此致　北京市朝阳区人民法院");
    const fs::path p =
        put("起诉状.docx", docx(body,
                                {{"rIdImg", "image", "media/image1.png", ""},
                                 {"rIdH", "header", "header1.xml", ""},
                                 {"rIdF", "footer", "footer1.xml", ""}},
                                {{"word/media/image1.png", png(20, 20)},
                                 {"word/header1.xml", document_xml(paragraph("页眉"))},
                                 {"word/footer1.xml", document_xml(paragraph("页脚"))}}));
    auto doc = extract_docx_text(p);
    ASSERT_TRUE(doc) << doc.error();
    // Table cells come out row by row as paragraphs of their own, without any table marks. The
    // picture's paragraph between the table and the last line adds neither text nor an extra gap,
    // and the wide space inside the last paragraph is kept.
    EXPECT_EQ(doc->body_text,
              "民事起诉状\n\n原告张三，男，汉族，住北京市朝阳区。\n\n姓名\n\n金额\n\n张三\n\n100\n\n此致　北京市朝阳区人民法院");
    EXPECT_EQ(doc->full_text, "页眉\n\n" + doc->body_text + "\n\n页脚");
    EXPECT_EQ(doc->image_parts, (std::vector<std::string>{"word/media/image1.png"}));
    EXPECT_FALSE(doc->incomplete_any);
    auto text = extract_material_text(p, K::WordDocument);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->backend, "docx-native");
    EXPECT_EQ(text->text, doc->full_text);
}

// A document without body text is handed to recognition, while the same kind of document with 40
// characters of text is read directly although it also holds a picture.
TEST_F(Extraction, PictureOnlyWordDocumentGoesToRecognition) {
    const std::vector<Rel> rels = {{"rId1", "image", "media/a.png", ""}, {"rId2", "image", "media/b.png", ""}};
    const Parts media = {{"word/media/a.png", png(10, 10)}, {"word/media/b.png", png(10, 10)}};
    // rId1 is placed twice, before and after rId2. The expected list names a.png once, at the
    // place of its first use, so a repeated picture is not recognised twice.
    const fs::path scans = put("scans.docx", docx(picture("rId1") + picture("rId2") + picture("rId1"), rels, media));
    auto doc = extract_docx_text(scans);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->body_text, "");
    EXPECT_EQ(doc->image_parts, (std::vector<std::string>{"word/media/a.png", "word/media/b.png"}));
    EXPECT_EQ(extract_error(scans, K::WordDocument), kNeedsOcr);

    std::string body40;
    for (int i = 0; i < 40; ++i) body40 += "字";
    const fs::path with_text = put("text.docx", docx(paragraph(body40) + picture("rId1"), rels, media));
    EXPECT_EQ(extract_error(with_text, K::WordDocument), "text: " + body40);
}

// One document body per rule, each compared with the complete body text so that stray blank lines
// show up as well.
TEST_F(Extraction, WordParagraphRules) {
    struct Case {
        const char* name;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"two paragraphs", paragraph("甲") + paragraph("乙"), "甲\n\n乙"},
        {"line break", "<w:p><w:r><w:t>A</w:t><w:br/><w:t>B</w:t></w:r></w:p>", "A\nB"},
        {"alternate content once",
         "<w:p><mc:AlternateContent><mc:Choice><w:r><w:t>新</w:t></w:r></mc:Choice><mc:Fallback><w:r><w:t>旧</w:t>"
         "</w:r></mc:Fallback></mc:AlternateContent></w:p>",
         "新"},
        {"text box inside a paragraph",
         "<w:p><w:r><w:t>前文</w:t></w:r><w:r><w:txbxContent>" + paragraph("框内") +
             "</w:txbxContent></w:r><w:r><w:t>后文</w:t></w:r></w:p>",
         "前文\n\n框内\n\n后文"},
        {"blank paragraphs dropped", paragraph("  　 ") + paragraph("正文"), "正文"},
        {"deleted text and field codes",
         "<w:p><w:del><w:r><w:delText>删掉</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText></w:r>"
         "<w:r><w:t>留下</w:t></w:r></w:p>",
         "留下"},
        {"escaped text", paragraph("a &amp; b &#x4E2D;"), "a & b 中"},
    };
    // The package goes to the reader as bytes, so no file is written. SCOPED_TRACE prints the name
    // of the case when a check inside the loop fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = extract_docx_package_bytes(docx(c.body));
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->body_text, c.text);
    }
    // An empty body is a success with empty text, not an error; deciding what to do with such a
    // document is left to the caller.
    auto empty = extract_docx_package_bytes(docx(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->full_text, "");
}

// Separates content that is skipped with a flag from packages that are refused. The two flags
// differ in reach: incomplete_body concerns the main text, incomplete_any also covers headers.
TEST_F(Extraction, WordIncompleteAndRefusedContent) {
    // The altChunk stands in the body, so both flags are set. The textpath in the next package
    // stands in a header, which sets incomplete_any and leaves incomplete_body false.
    auto chunk = extract_docx_package_bytes(docx(paragraph("正文") + "<w:altChunk r:id=\"x\"/>"));
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->incomplete_any);
    EXPECT_TRUE(chunk->incomplete_body);
    auto header_path = extract_docx_package_bytes(
        docx(paragraph("正文"), {{"rIdH", "header", "header1.xml", ""}},
             {{"word/header1.xml", document_xml("<w:p><w:r><v:textpath string=\"x\"/></w:r></w:p>")}}));
    ASSERT_TRUE(header_path);
    EXPECT_TRUE(header_path->incomplete_any);
    EXPECT_FALSE(header_path->incomplete_body);
    // Targets are resolved from the folder word/: the first ".." reaches the package root and the
    // second would climb above it. A leading slash is refused with another message, although it
    // points inside the package; the workbook resolver accepts such a target.
    EXPECT_EQ(extract_docx_package_bytes(docx(paragraph("x"), {{"r", "header", "../../x.xml", ""}})).error(),
              "DOCX relationship target 越界: ../../x.xml");
    EXPECT_EQ(extract_docx_package_bytes(docx(paragraph("x"), {{"r", "header", "/word/header1.xml", ""}})).error(),
              "DOCX relationship target 不在本地包内: /word/header1.xml");
    // rfind(prefix, 0) looks at position 0 alone, so a result of 0 means "starts with". What
    // follows the prefix is the parser's own wording and is left out of the comparison.
    EXPECT_EQ(extract_docx_package_bytes(docx("<w:p><w:r><w:t>open")).error().rfind("解析 word/document.xml 失败: ", 0),
              0u);
    // A document type declaration is refused before any entity is read.
    const std::string doctype = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                                "\"&a;&a;&a;&a;&a;&a;&a;&a;\">]><w:document " + std::string(kW) +
                                "><w:body><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:body></w:document>";
    // Entity b stands for eight references to the ten characters of a, so reading it would give 80
    // characters. The test asks for an error that names DOCTYPE, not for the expanded text.
    auto refused = extract_docx_package_bytes(zip_bytes({{"word/document.xml", doctype}}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("DOCTYPE"), std::string::npos);
}

// Covers failures that come before any XML is read: a missing file, one that is too large, and one
// that is no ZIP package.
TEST_F(Extraction, WordFileChecks) {
    EXPECT_EQ(extract_docx_text(dir / "none.docx").error(), "文件不存在: " + (dir / "none.docx").string());
    const fs::path big = put("big.docx", "");
    // resize_file extends the empty file without writing its content. One byte over the limit
    // still prints as 50.0 MB, because the message keeps one decimal.
    fs::resize_file(big, kMaxOfficeFileBytes + 1);
    EXPECT_EQ(extract_docx_text(big).error(), ".docx 过大(50.0 MB),超过 50 MB 上限");
    // The length 8 is passed explicitly, and the 600 zero bytes are built by count, since a plain
    // C string would end at the first zero. The same failure is then seen twice: as the reader
    // words it, and behind the prefix that extract_material_text adds.
    const fs::path doc = put("legacy.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
    EXPECT_EQ(extract_docx_text(doc).error().rfind("读 .docx zip 失败(可能不是 OOXML 格式,是旧 .doc 二进制?): ", 0), 0u);
    EXPECT_EQ(extract_error(doc, K::WordDocument).rfind("DOCX 原生抽取失败: ", 0), 0u);
}

// --- Workbooks ----------------------------------------------------------------

TEST_F(Extraction, WorkbookWithSeveralSheetsAndMergedCells) {
    // Built with libxlsxwriter, so the reader meets a package from a real writer and not just the
    // hand-made XML of the tests below.
    const fs::path p = dir / "账目.xlsx";
    lxw_workbook* wb = workbook_new(p.c_str());
    lxw_worksheet* a = workbook_add_worksheet(wb, "借款");
    worksheet_write_string(a, 0, 0, "姓名", nullptr);
    worksheet_write_string(a, 0, 1, "金额", nullptr);
    worksheet_write_string(a, 1, 0, "张三", nullptr);
    worksheet_write_number(a, 1, 1, 100, nullptr);
    // A merged range keeps its text in the first cell and leaves the others blank, which gives "|
    // 合计一百元 |  |" in the expected table.
    worksheet_merge_range(a, 2, 0, 2, 1, "合计一百元", nullptr);
    worksheet_write_boolean(a, 3, 0, 1, nullptr);
    // A "|" in a cell would split the column of the text table, so it is expected back as the
    // full-width "｜". The line break written to the second sheet turns into a space for the same
    // reason: a table row has to stay on one line.
    worksheet_write_string(a, 3, 1, "a|b", nullptr);
    lxw_worksheet* b = workbook_add_worksheet(wb, "还款");
    worksheet_write_string(b, 0, 0, "日期", nullptr);
    worksheet_write_string(b, 1, 0, "第一行\n第二行", nullptr);
    workbook_add_worksheet(wb, "空白");
    // libxlsxwriter writes the file when the workbook is closed, so reading has to wait for this
    // call, which also frees the workbook and its sheets.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

    auto out = read_xlsx_text(p);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->completeness, SpreadsheetCompleteness::complete);
    // Sheets follow in workbook order, each under its own heading, with the first row as table
    // header. The sheet without cells is still named and marked as empty, and completeness stays
    // complete.
    EXPECT_EQ(out->text,
              "## 工作表：借款\n\n| 姓名 | 金额 |\n| --- | --- |\n| 张三 | 100 |\n| 合计一百元 |  |\n| TRUE | a｜b |\n\n"
              "## 工作表：还款\n\n| 日期 |\n| --- |\n| 第一行 第二行 |\n\n"
              "## 工作表：空白\n\n（空表）\n\n");
    auto text = extract_material_text(p, K::ExcelWorkbook);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->backend, "xlsx-native");
}

// Packs raw row XML into a workbook with a single sheet. rel_target changes the relationship
// alone: the sheet stays stored as xl/worksheets/sheet1.xml, so another target points at a part
// that does not exist. The shared strings part is left out when `shared` is empty.
std::string xlsx(const std::string& sheet_xml, const std::string& shared = {},
                 const std::string& rel_target = "worksheets/sheet1.xml") {
    const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
    Parts parts = {
        {"xl/workbook.xml", "<workbook " + ns + "><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"" +
             rel_target + "\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", "<worksheet " + ns + "><sheetData>" + sheet_xml + "</sheetData></worksheet>"},
    };
    if (!shared.empty()) parts.push_back({"xl/sharedStrings.xml", "<sst " + ns + ">" + shared + "</sst>"});
    return zip_bytes(parts);
}

// An empty reference or type leaves the attribute out, which is how the tests get a cell without a
// position. With type "s" the value is an index into the shared strings, not text.
std::string cell(const std::string& r, const std::string& v, const std::string& t = "") {
    return "<c" + (r.empty() ? "" : " r=\"" + r + "\"") + (t.empty() ? "" : " t=\"" + t + "\"") + "><v>" + v + "</v></c>";
}

// Cells are placed by their reference, and rows are padded to the widest one so that the table
// stays rectangular.
TEST_F(Extraction, WorkbookCellRules) {
    // Three strings, with indexes 0 to 2. The middle one carries a phonetic run "yi" that must not
    // reach the text.
    const std::string strings = "<si><t>零</t></si><si><r><t>一</t></r><rPh><t>yi</t></rPh></si><si><t>二</t></si>";
    struct Case {
        const char* name;
        std::string rows;
        std::string table;
    };
    // "C1" straight after "A1" leaves an empty column B. A cell without a reference takes the
    // column after its predecessor, so the one after B2 lands in C, and the header row "h" is
    // padded to three columns. Index 7 is beyond the three strings and gives an empty cell instead
    // of failing the workbook.
    const std::vector<Case> cases = {
        {"gap between columns", "<row>" + cell("A1", "a", "str") + cell("C1", "c", "str") + "</row>",
         "| a |  | c |\n| --- | --- | --- |\n"},
        {"implicit column after B2", "<row>" + cell("", "h", "str") + "</row><row>" + cell("B2", "b", "str") + cell("", "c", "str") + "</row>",
         "| h |  |  |\n| --- | --- | --- |\n|  | b | c |\n"},
        {"shared strings, out of range, phonetic runs",
         "<row>" + cell("A1", "1", "s") + cell("B1", "7", "s") + cell("C1", "1", "b") + "</row>",
         "| 一 |  | TRUE |\n| --- | --- | --- |\n"},
        {"inline strings", "<row><c r=\"A1\" t=\"inlineStr\"><is><t>内联</t></is></c></row>", "| 内联 |\n| --- |\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = read_xlsx_package_bytes(xlsx(c.rows, strings));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->text, "## 工作表：Sheet1\n\n" + c.table + "\n");
    }
    // A cell holding a single space still counts as an empty sheet, but the workbook is then
    // reported as incomplete and not as complete.
    auto blank = read_xlsx_package_bytes(xlsx("<row>" + cell("A1", " ", "str") + "</row>"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->text, "## 工作表：Sheet1\n\n（空表）\n\n");
    EXPECT_EQ(blank->completeness, SpreadsheetCompleteness::incomplete);
}

// Targets are relative to xl/. "../../x.xml" would leave the package, "../media/x.xml" stays in
// the package but leaves xl/, a leading slash counts from the package root, and backslashes are
// read as slashes.
TEST_F(Extraction, WorkbookRelationshipTargets) {
    struct Case {
        std::string target;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"../../x.xml", "xlsx relationship target 越界: ../../x.xml"},
        {"../media/x.xml", "xlsx relationship target 越出 xl/: ../media/x.xml"},
        {"/xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml"},
        {"worksheets\\sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"http://example.com/a.xml", "xlsx relationship target 不在本地包内: http://example.com/a.xml"},
    };
    for (const auto& c : cases) {
        // Success and failure share one column: the resolved part name or the error text.
        auto r = resolve_xlsx_target(c.target);
        EXPECT_EQ(r ? *r : r.error(), c.result);
    }
    // A sheet whose part is missing makes the workbook incomplete.
    auto missing = read_xlsx_package_bytes(xlsx("", "", "worksheets/sheet9.xml"));
    // The call still succeeds, so a caller has to look at completeness to learn that a sheet could
    // not be read.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->completeness, SpreadsheetCompleteness::incomplete);
}

// 20,001 rows of ten cells make 200,010, ten more than are read. Exactly the last row falls away,
// so the text ends with a full row followed by the note.
TEST_F(Extraction, WorkbookCellBudget) {
    std::string rows;
    // A row takes 241 bytes, about 4.8 million in all, so the reserved space spares the string
    // from growing again and again.
    rows.reserve(9'000'000);
    for (int r = 0; r < 20'001; ++r) {
        rows += "<row>";
        for (int c = 0; c < 10; ++c) rows += "<c t=\"str\"><v>x</v></c>";
        rows += "</row>";
        if (r == 20'000) rows += "";
    }
    auto out = read_xlsx_package_bytes(xlsx(rows));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->completeness, SpreadsheetCompleteness::truncated);
    EXPECT_EQ(out->cells_read, 200'000u);
    // The note follows the table after a blank line and gives the number of cells read, matching
    // cells_read above.
    EXPECT_TRUE(out->text.ends_with("| x | x | x | x | x | x | x | x | x | x |\n\n〔只读到前 200000 个单元格〕\n\n"));
}

// The readers name the exact reason, while extract_material_text answers kNeedsOcr for the broken
// workbook. A broken .docx is treated differently: there the caller gets the error.
TEST_F(Extraction, WorkbookFailuresGoToRecognition) {
    const fs::path bad = put("bad.xlsx", zip_bytes({{"xl/workbook.xml", "<workbook/>"}}));
    EXPECT_EQ(read_xlsx_text(bad).error(), ".xlsx 内找不到 xl/_rels/workbook.xml.rels");
    EXPECT_EQ(extract_error(bad, K::ExcelWorkbook), kNeedsOcr);
    const fs::path big = put("big.xlsx", "");
    fs::resize_file(big, kMaxOfficeFileBytes + 1);
    EXPECT_EQ(read_xlsx_text(big).error(), ".xlsx 过大(50.0 MB),超过 50 MB 上限");
    const fs::path xls_ok = put("exact.xls", "");
    // At exactly the limit the size check passes, and the file fails at opening because it holds
    // no workbook. One byte more and the size is reported instead, which shows that the limit
    // itself is allowed.
    fs::resize_file(xls_ok, kMaxOfficeFileBytes);
    EXPECT_EQ(read_xls_workbook_text(xls_ok).error().rfind("打开 .xls 失败: ", 0), 0u);
    fs::resize_file(xls_ok, kMaxOfficeFileBytes + 1);
    EXPECT_EQ(read_xls_workbook_text(xls_ok).error(), ".xls 过大(50.0 MB),超过 50 MB 上限");
}

// --- Plain text and tables --------------------------------------------------

TEST_F(Extraction, DelimitedTables) {
    std::string lines50k, lines50k1;
    for (int i = 0; i < 50'000; ++i) lines50k += "a,\"b,c\"\n";
    // The line added here is number 50,001, so this input differs from the longest accepted one by
    // a single line.
    lines50k1 = lines50k + "x,y\n";
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"utf-16", "a.csv", "\xFF\xFE" "a\0,\0", "csv_encoding_unsupported"},
        {"utf-8 mark dropped", "b.csv", "\xEF\xBB\xBF" "甲,乙\n", "text: 甲,乙\n"},
        {"gbk", "c.csv", "\xD5\xC5\xC8\xFD,1\n", "csv_encoding_unsupported"},
        {"tsv in capitals", "d.TSV", "a\tb\n", "text: a\tb\n"},
        {"exactly 50000 lines", "e.csv", lines50k, "text: " + lines50k},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_error(put(c.file, c.bytes), K::DelimitedTable), c.result);
    }
    // The extra line "x,y" is dropped, and the note counts 50,000 lines with three cells each,
    // 150,000.
    auto over = extract_material_text(put("f.csv", lines50k1), K::DelimitedTable);
    ASSERT_TRUE(over);
    // Commas inside quotes count too: three cells a line.
    EXPECT_TRUE(over->text.ends_with("a,\"b,c\"\n\n〔只读到前 150000 个单元格〕\n")) << over->text.substr(over->text.size() - 60);
    // 5 MiB of 92-byte lines: cut at the last line end inside the first 4 MiB.
    const std::string line = "一,二,三," + std::string(80, 'x') + "\n";
    std::string big;
    while (big.size() < 5 * 1024 * 1024) big += line;
    auto cut = extract_material_text(put("g.csv", big), K::DelimitedTable);
    ASSERT_TRUE(cut);
    // With its line end a line takes 93 bytes, so 4,194,304 / 93 gives 45,100 whole lines. Three
    // commas make four cells a line, and the note says 180400. The byte limit acts first here, as
    // 45,100 is below the 50,000 lines allowed above.
    const std::size_t lines = 4 * 1024 * 1024 / line.size();
    // The kept text ends before the last line end (hence the minus one), and the blank line before
    // the note is added in its place.
    EXPECT_EQ(cut->text, big.substr(0, lines * line.size() - 1) + "\n\n〔只读到前 " + std::to_string(lines * 4) + " 个单元格〕\n");
}

// Plain text is returned as it is, refused when it is not UTF-8, and cut at a line end when it is
// larger than the direct limit.
TEST_F(Extraction, DirectTextIsCappedWithANote) {
    EXPECT_EQ(extract_error(put("a.txt", "正文"), K::PlainText), "text: 正文");
    // Other encodings are reported as a read failure; they are neither guessed nor sent to
    // recognition.
    EXPECT_EQ(extract_error(put("gbk.txt", "\xD5\xC5\xC8\xFD"), K::PlainText),
              "读文件失败: stream did not contain valid UTF-8");
    EXPECT_EQ(extract_error(dir / "none.txt", K::PlainText).rfind("读文件失败: ", 0), 0u);
    std::string big;
    const std::string line = "第一百二十三行的内容\n";
    while (big.size() <= kMaxDirectTextBytes + 100) big += line;
    auto cut = extract_material_text(put("big.md", big), K::PlainText);
    ASSERT_TRUE(cut);
    // Room for the note is taken off the limit before whole lines are counted, so that the cut
    // text and its note together stay within the limit. A line is 31 bytes: ten characters of
    // three bytes and the line end.
    const std::size_t lines = (kMaxDirectTextBytes - kDirectTextNoteRoom) / line.size();
    const std::size_t kept = lines * line.size() - 1;
    // The size of the file, and the characters kept (ten and a line end each).
    const std::string note = "文件过大（32 MB），只读取了前 " + std::to_string(lines * 11 - 1) + " 字";
    EXPECT_EQ(cut->text, big.substr(0, kept) + "\n\n〔" + note + "〕\n");
    // Note and all, the text is read whole wherever recognised texts are read.
    EXPECT_LE(cut->text.size(), kMaxDirectTextBytes);
    // The finder has to return the words the writer put in, without the brackets; the two would
    // drift apart if one wording changed alone.
    EXPECT_EQ(materials::direct_text_cut_note_in(cut->text), note);
    // A text that is only as large as the limit is read whole, without a note.
    const std::string whole = big.substr(0, kMaxDirectTextBytes);
    // Cutting at a fixed byte could split a three-byte character and leave invalid UTF-8, so the
    // text is shortened to its last line end before it is written.
    auto read = extract_material_text(put("whole.md", whole.substr(0, whole.rfind('\n') + 1)), K::PlainText);
    ASSERT_TRUE(read);
    EXPECT_FALSE(materials::direct_text_cut_note_in(read->text));
    EXPECT_EQ(read->text.size(), whole.rfind('\n') + 1);
}

// Sizes use steps of 1,024: 209,715,200 bytes are 200 MB, 1,572,864 are 1.5 MB and 12,288 are 12
// KB. A decimal is shown when there is one to show.
TEST(DirectTextCutNote, SaysTheSizeAndIsFoundOnlyOnTheLastLine) {
    EXPECT_EQ(materials::direct_text_cut_note(209'715'200, 12), "〔文件过大（200 MB），只读取了前 12 字〕");
    EXPECT_EQ(materials::readable_file_size(1'572'864), "1.5 MB");
    EXPECT_EQ(materials::readable_file_size(12'288), "12 KB");
    EXPECT_EQ(materials::readable_file_size(0), "0 字节");
    // One line end after the note is accepted, and the result comes back without the brackets.
    EXPECT_EQ(materials::direct_text_cut_note_in("正文\n\n〔文件过大（200 MB），只读取了前 12 字〕\n"),
              "文件过大（200 MB），只读取了前 12 字");
    // The same words inside the text, or another bracketed line, are the text's own.
    EXPECT_FALSE(materials::direct_text_cut_note_in("〔文件过大（200 MB），只读取了前 12 字〕\n后面还有正文"));
    EXPECT_FALSE(materials::direct_text_cut_note_in("正文\n〔只读到前 12 个单元格〕\n"));
    EXPECT_FALSE(materials::direct_text_cut_note_in(""));
}

// None of these files exists, so the answers can come from the names alone. If routing started to
// open files, the missing file would turn up as an error here.
TEST_F(Extraction, RoutingWithoutOpeningTheFile) {
    for (const char* name : {"a.doc", "b.pptx", "c.jpg", "d.rtf"}) EXPECT_EQ(extract_error(dir / name,
        materials::classify_text_file_extension(name)), kNeedsOcr) << name;
    // Audio and unknown formats get messages of their own and not kNeedsOcr, because recognition
    // of pages would not help with either.
    EXPECT_EQ(extract_error(dir / "e.mp3", K::AudioFile), "录音需要先转录为文字");
    EXPECT_EQ(extract_error(dir / "f.zip", K::OtherFormat), "不支持的格式");
    EXPECT_EQ(classify_and_extract_material_text(dir / "x.PNG", "x.PNG")->kind, TextRouting::Kind::NeedsOcr);
    EXPECT_EQ(classify_and_extract_material_text(dir / "x.wav", "x.wav")->kind, TextRouting::Kind::Audio);
    EXPECT_EQ(classify_and_extract_material_text(dir / "x.zip", "x.zip")->kind, TextRouting::Kind::Unsupported);
    // This check compares the case as written: "a.MP3" is not taken for audio, whereas the routing
    // above accepts "x.PNG".
    EXPECT_TRUE(is_audio_file_name("a.m4a"));
    EXPECT_FALSE(is_audio_file_name("a.MP3"));
}

// --- PDFs -------------------------------------------------------------------

std::string chinese_lines(int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) {
        // Line ends stand between the lines and not after the last, so eight lines hold 240
        // characters and seven line ends.
        if (i) out += "\n";
        out += "本院认为，被告应当按照合同约定向原告支付货款及逾期付款利息。";
    }
    return out;
}

TEST_F(Extraction, PdfTextAndScannedPages) {
    const std::string body = chinese_lines(6);
    // Writes a PDF into the fixture's folder and returns its path. ASSERT_TRUE needs a function
    // returning void, so the lambda uses EXPECT_TRUE.
    auto draw = [&](const std::string& name, const std::vector<TestPdfPage>& pages) {
        const fs::path p = dir / name;
        EXPECT_TRUE(pdf::testing::write_test_pdf(p, pages));
        return p;
    };
    const fs::path text = draw("text.pdf", {{595, 842, body}, {595, 842, body}, {595, 842, body}});
    auto got = extract_material_text(text, K::PdfDocument);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->backend, "pdf-inspector");
    EXPECT_EQ(got->page_count, 3u);
    // Pages are introduced by numbered markers counted from 1; the first stands at the very start
    // of the text.
    EXPECT_EQ(got->text.rfind("--- 第 1 页 ---\n\n", 0), 0u);
    EXPECT_NE(got->text.find("--- 第 3 页 ---"), std::string::npos);

    const fs::path scan = draw("scan.pdf", {{595, 842, "", false, 1.0}, {595, 842, "", false, 1.0}});
    EXPECT_EQ(extract_error(scan, K::PdfDocument), kNeedsOcr);
    // Nine pages of text and one scanned page: a single scan sends the whole file to recognition,
    // as its words would otherwise be missing from the result.
    std::vector<TestPdfPage> mixed(9, {595, 842, body});
    mixed.push_back({595, 842, "", false, 1.0});
    EXPECT_EQ(extract_error(draw("mixed.pdf", mixed), K::PdfDocument), kNeedsOcr);
    // Text drawn as text is read from the file however short it is, and
    // whatever its script; a recognition could only make it worse.
    std::string english;
    for (int i = 0; i < 8; ++i) english += (i ? "\n" : "") + std::string("The defendant shall pay the purchase price.");
    const std::vector<std::pair<std::string, std::string>> drawn = {
        {"short.pdf", "本院认为，被告应当支付货款。"},
        {"notice.pdf", "（2024）京 0105 民初 12345 号"},
        {"english.pdf", english},
    };
    // Short and non-Chinese pages have to come from the file itself, which the backend name
    // proves.
    for (const auto& [name, page] : drawn) {
        auto short_text = extract_material_text(draw(name, {{595, 842, page}}), K::PdfDocument);
        ASSERT_TRUE(short_text) << name << ": " << short_text.error();
        EXPECT_EQ(short_text->backend, "pdf-inspector");
    }
    // Reads the file drawn in the loop above, so it has to stay after it. The spaces between
    // Chinese characters and digits in the drawn line are expected to be gone from the text.
    auto notice = extract_material_text(dir / "notice.pdf", K::PdfDocument);
    EXPECT_NE(notice->text.find("（2024）京0105民初12345号"), std::string::npos) << notice->text;
    // A short text on a scan's picture is no drawn page.
    EXPECT_EQ(extract_error(draw("stamp.pdf", {{595, 842, "第 3 页", false, 1.0}}), K::PdfDocument), kNeedsOcr);
}

TEST(TextLayerTrust, HanShareAndLevelOneHanzi) {
    const std::string han = chinese_lines(8);
    EXPECT_TRUE(text_layer_is_usable(han, std::nullopt));
    std::string few;
    // 199 characters are too few without a size to go by, even though they are all Chinese.
    for (int i = 0; i < 199; ++i) few += "字";
    EXPECT_FALSE(text_layer_is_usable(few, std::nullopt));
    // Letters outweigh Han characters: trusted only on a small file's page
    // with mostly common Hanzi.
    std::string english(400, 'a');
    // 400 letters against ten Chinese characters. The verdict turns on the second argument alone:
    // refused without it, accepted at 50,000 and refused at 150,000.
    EXPECT_FALSE(text_layer_is_usable(english + "本院认为被告应当支付", std::nullopt));
    EXPECT_TRUE(text_layer_is_usable(english + "本院认为被告应当支付", 50'000));
    EXPECT_FALSE(text_layer_is_usable(english + "本院认为被告应当支付", 150'000));
    // The first and the last character of GB 2312 level 1, so both ends of the range are tested,
    // followed by the first character of level 2.
    EXPECT_TRUE(is_gb2312_level1_hanzi(U'啊'));
    EXPECT_TRUE(is_gb2312_level1_hanzi(U'座'));
    EXPECT_FALSE(is_gb2312_level1_hanzi(U'亍'));  // level 2
    EXPECT_FALSE(is_gb2312_level1_hanzi(U'A'));
    // The clean-up runs before the count.
    EXPECT_FALSE(text_layer_is_usable(han, std::nullopt, [](std::string_view) { return std::string("短"); }));
}

// --- Scan evidence ------------------------------------------------------------

TEST_F(Extraction, ScanAnalyzerReadsTheFile) {
    const fs::path scan = dir / "scan.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(scan, {{595, 842, "", false, 1.0}, {595, 842, "text page"}}));
    // Built without arguments, the analyzer measures the real file; the concurrency test below
    // passes its own measuring function instead.
    FilePdfScanAnalyzer analyzer;
    auto pages = analyzer.analyze_pdf_scan_pages(scan);
    ASSERT_TRUE(pages) << pages.error();
    EXPECT_EQ(pages->page_count, 2u);
    EXPECT_EQ(pages->scanned_pages, 1u);
    write_all(dir / "junk.pdf", "junk");
    // The failure is a fixed code, not a message for the user.
    EXPECT_EQ(analyzer.analyze_pdf_scan_pages(dir / "junk.pdf").error(), "load_failed");
}

TEST_F(Extraction, AtMostTwoScanMeasurementsAtOnce) {
    // Two measurements that do not end hold both slots; a third finds none
    // free and is answered "busy", and gets one once they end.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int inside = 0;
    // Takes the place of the real measurement and stays inside until `release` is set. Waiting on
    // cv gives up mu, so the second thread can get in and be counted too.
    auto held = [&](const fs::path&) -> std::expected<pdf::ScanEvidence, std::string> {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return pdf::ScanEvidence{1, 1};
    };
    FilePdfScanAnalyzer slow{std::chrono::milliseconds(10'000), held};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { EXPECT_TRUE(slow.analyze_pdf_scan_pages(dir / "x.pdf")); });
    {
        std::unique_lock lock(mu);
        // The third request must not start before both measurements are inside, or it could take a
        // free slot and succeed.
        cv.wait(lock, [&] { return inside == 2; });
    }
    auto quick = [](const fs::path&) -> std::expected<pdf::ScanEvidence, std::string> { return pdf::ScanEvidence{2, 0}; };
    // A second analyzer object with its own function is refused as well, so the slots are shared
    // between analyzers and do not belong to one object.
    FilePdfScanAnalyzer impatient{std::chrono::milliseconds(50), quick};
    // EXPECT and not ASSERT: returning here would destroy threads that have not been joined, which
    // ends the whole test program.
    EXPECT_EQ(impatient.analyze_pdf_scan_pages(dir / "y.pdf").error(), "busy");
    {
        // The flag changes under the mutex, so a measurement cannot miss the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // Joining comes before the next request because a slot is free once its measurement has
    // returned. It also keeps mu and cv alive for as long as the threads use them.
    for (auto& t : threads) t.join();
    auto after = impatient.analyze_pdf_scan_pages(dir / "y.pdf");
    ASSERT_TRUE(after);
    // Two pages is the answer of `quick`; the held function reports one, so this shows which
    // measurement ran.
    EXPECT_EQ(after->page_count, 2u);
}

}  // namespace
}  // namespace qm::extraction

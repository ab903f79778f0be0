/*
 * Tests the preview through its public functions and its command, on workbooks built in memory.
 * make_xlsx assembles XML parts and packs them with make_zip; make_xls writes legacy records into
 * a small compound file byte by byte, so forged sizes and the mini stream can be produced at will.
 * The tests compare whole grids, the truncated flag and the exact texts of warnings and errors.
 * They cover both limits, on the value itself and just past it.
 */
#include "documents/previews/spreadsheet_preview.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstring>
#include <variant>
#include <map>

#include <fmt/format.h>

#include "foundation/core/fs.h"
#include "fs_test_support.h"

namespace qm::previews {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

using Parts = std::map<std::string, std::string>;

// A zip of the given parts, as a workbook writer would make it.
std::string make_zip(const Parts& parts) {
    // The archive is written to a temporary directory and read back, so callers deal only in
    // bytes.
    qm::testing::TempDir dir;
    const auto path = (dir / "book.zip").string();
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const auto& [name, body] : parts) {
        // The last argument 0 leaves the buffer with the caller. The library reads it when the
        // archive is closed, so parts has to stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, body.data(), body.size(), 0);
        EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    // Closing is what writes the archive; reading the file before this would not find the parts.
    EXPECT_EQ(zip_close(za), 0);
    return *core::read_file(path);
}

// Wraps rows in the smallest worksheet. An empty argument gives a sheet with no cells, which is
// different from passing make_xlsx an empty XML text.
std::string sheet_xml(const std::string& cells) {
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           cells + "</sheetData></worksheet>";
}

// A workbook of the named sheets (name, sheet XML); a sheet whose XML is
// empty has no part in the zip.
std::string make_xlsx(const std::vector<std::pair<std::string, std::string>>& sheets,
                      const std::string& shared_strings = "", const std::string& styles = "",
                      const std::string& workbook_pr = "") {
    Parts parts;
    parts["[Content_Types].xml"] = R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
    parts["_rels/.rels"] =
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
    std::string wb = R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                     R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
                     workbook_pr + "<sheets>";
    std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // Relationship ids start at rId10 while part names start at sheet1.xml, so a reader that
        // mixed up the two numberings would not find the sheets.
        const std::string id = "rId" + std::to_string(i + 10);
        // The second sheet of a book is hidden. Tests with two or more sheets thereby also check
        // that hidden sheets are previewed.
        wb += fmt::format(R"(<sheet name="{}" sheetId="{}" state="{}" r:id="{}"/>)", sheets[i].first, i + 1,
                          i == 1 ? "hidden" : "visible", id);
        rels += fmt::format(
            R"(<Relationship Id="{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.xml"/>)",
            id, i + 1);
        // The relationship above is written either way; without the part it points to nothing,
        // which is how a missing sheet is simulated.
        if (!sheets[i].second.empty()) parts[fmt::format("xl/worksheets/sheet{}.xml", i + 1)] = sheets[i].second;
    }
    if (!shared_strings.empty()) {
        rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
        parts["xl/sharedStrings.xml"] = shared_strings;
    }
    if (!styles.empty()) {
        // This target is absolute, whereas the one for the shared strings is relative to xl/, so
        // both ways of writing a path get resolved.
        rels += R"(<Relationship Id="rIdT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="/xl/styles.xml"/>)";
        parts["xl/styles.xml"] = styles;
    }
    parts["xl/workbook.xml"] = wb + "</sheets></workbook>";
    parts["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
    return make_zip(parts);
}

using Rows = std::vector<std::vector<std::string>>;

TEST(SpreadsheetPreview, ReadsEveryKindOfCellInTheUsedRange) {
    // The second string has two runs that must be joined, a trailing space that must survive, and
    // a phonetic guide that must be left out: "张三 ".
    const std::string strings =
        R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<si><t>债权人</t></si><si><r><t>张</t></r><r><t xml:space="preserve">三 </t></r><rPh><t>ちょう</t></rPh></si></sst>)";
    // A cell's s attribute counts within cellXfs, so s="1" is format 14, s="2" the custom format
    // 164 and s="3" format 22. The lone entry in cellStyleXfs would shift or falsify the lookup if
    // it were counted.
    const std::string styles =
        R"(<?xml version="1.0"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy&quot;年&quot;m&quot;月&quot;d&quot;日&quot;"/></numFmts>)"
        R"(<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>)"
        R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="22"/></cellXfs></styleSheet>)";
    // Values from C5 to D10; empty cells inside the range stay empty texts.
    const std::string cells =
        R"(<row r="5"><c r="C5" t="s"><v>0</v></c><c r="D5" t="s"><v>1</v></c></row>)"
        R"(<row r="6"><c r="C6"><v>1234.5</v></c><c r="D6"><v>3</v></c></row>)"
        R"(<row r="7"><c r="C7" t="b"><v>1</v></c><c r="D7" t="e"><v>#DIV/0!</v></c></row>)"
        R"(<row r="8"><c r="C8" s="1"><v>45658</v></c><c r="D8" s="3"><v>45658.75</v></c></row>)"
        R"(<row r="9"><c r="C9" t="inlineStr"><is><t>内联</t></is></c><c r="D9" s="2"><v>45659</v></c></row>)"
        R"(<row r="10"><c r="D10" t="str"><f>A1</f><v>公式</v></c><c r="E10" s="1"/></row>)"
        R"(<row r="11"><c r="C11"/></row>)";
    // The upper-case extension checks that the format is chosen without regard to case.
    const auto preview =
        preview_spreadsheet_bytes(make_xlsx({{"债权表", sheet_xml(cells)}}, strings, styles), "债权人.XLSX");
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->sheets.size(), 1u);
    EXPECT_EQ(preview->sheets[0].name, "债权表");
    EXPECT_FALSE(preview->sheets[0].truncated);
    // The range is C5 to D10, thus 6 rows of 2. Serial 45658 is 2025-01-01 and the added .75 is
    // 18:00. The custom date format is shown in the same ISO form, and the error cell as an empty
    // text. The styled but empty E10 and the bare C11 don't widen the range.
    const Rows want = {
        {"债权人", "张三 "},
        {"1234.5", "3"},
        {"TRUE", ""},
        {"2025-01-01", "2025-01-01 18:00"},
        {"内联", "2025-01-02"},
        {"", "公式"},
    };
    EXPECT_EQ(preview->sheets[0].rows, want);
    EXPECT_TRUE(preview->warnings.empty());
}

TEST(SpreadsheetPreview, KeepsTwoThousandRowsAndAHundredCellsAndFlagsTheRest) {
    std::string tall, wide;
    // One row more than the limit, each holding its own number, so the last row kept shows where
    // the cut was made.
    for (int r = 1; r <= 2001; ++r) tall += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{0}</v></c></row>)", r);
    wide = "<row r=\"1\">";
    for (int c = 0; c < 101; ++c) {
        // Columns A..CW, written without references: each cell follows the last.
        wide += fmt::format("<c><v>{}</v></c>", c);
    }
    wide += "</row>";
    // Only two corners are filled. CV is column 3 * 26 + 22 = 100, so the range is exactly 2000 by
    // 100.
    const std::string exact = R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2000"><c r="CV2000"><v>2</v></c></row>)";
    const auto preview = preview_spreadsheet_bytes(
        make_xlsx({{"tall", sheet_xml(tall)}, {"wide", sheet_xml(wide)}, {"empty", sheet_xml("")},
                   {"exact", sheet_xml(exact)}}),
        "a.xlsx");
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->sheets.size(), 4u);
    EXPECT_EQ(preview->sheets[0].rows.size(), 2000u);
    // The tall sheet has a single column, and its rows stay one cell wide; they aren't padded to
    // 100.
    EXPECT_EQ(preview->sheets[0].rows.back(), std::vector<std::string>{"2000"});
    EXPECT_TRUE(preview->sheets[0].truncated);
    ASSERT_EQ(preview->sheets[1].rows.size(), 1u);
    EXPECT_EQ(preview->sheets[1].rows[0].size(), 100u);
    // The cells count from 0, so the 100th holds "99" and the one with "100" is dropped.
    EXPECT_EQ(preview->sheets[1].rows[0][99], "99");
    EXPECT_TRUE(preview->sheets[1].truncated);
    // A sheet without cells is still listed, with no rows and no warning.
    EXPECT_TRUE(preview->sheets[2].rows.empty());
    EXPECT_FALSE(preview->sheets[2].truncated);
    EXPECT_EQ(preview->sheets[3].rows.size(), 2000u);
    EXPECT_EQ(preview->sheets[3].rows[1999][99], "2");
    EXPECT_FALSE(preview->sheets[3].truncated) << "exactly 2000 by 100 is not truncated";
}

TEST(SpreadsheetPreview, RowsOutOfOrderAreStillPlaced) {
    // Row 3 comes before row 1, so the range isn't known until the end and the early stop must not
    // lose the second row.
    const std::string cells = R"(<row r="3"><c r="A3"><v>3</v></c></row><row r="1"><c r="B1"><v>1</v></c></row>)";
    const auto preview = preview_spreadsheet_bytes(make_xlsx({{"s", sheet_xml(cells)}}), "f.xlsx");
    ASSERT_TRUE(preview) << preview.error().message;
    // Columns A and B over rows 1 to 3: the row between, which the XML doesn't mention, appears as
    // two empty texts.
    const Rows want = {{"", "1"}, {"", ""}, {"3", ""}};
    EXPECT_EQ(preview->sheets[0].rows, want);
}

TEST(SpreadsheetPreview, AnUnreadableSheetBecomesAWarningAndTheOthersAreRead) {
    // One sheet is sound, one has XML that breaks off, and one has no part in the zip.
    const auto preview = preview_spreadsheet_bytes(
        make_xlsx({{"好表", sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row>)")},
                   {"坏表", "<worksheet><sheetData><row>"},
                   {"缺表", ""}}),
        "b.xlsx");
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->sheets.size(), 1u);
    EXPECT_EQ(preview->sheets[0].name, "好表");
    // Warnings follow the order of the sheets in the workbook, so they can be checked by index.
    ASSERT_EQ(preview->warnings.size(), 2u);
    EXPECT_TRUE(preview->warnings[0].starts_with("工作表「坏表」读取失败：XML 格式错误")) << preview->warnings[0];
    EXPECT_EQ(preview->warnings[1], "工作表「缺表」读取失败：找不到 xl/worksheets/sheet3.xml");
}

TEST(SpreadsheetPreview, WholeFileProblemsAnswerOneText) {
    // One text is exactly at the limit and must get as far as the .xlsx reader, which then refuses
    // its content; the other is one byte longer and must be stopped by size.
    const std::string at_limit(kSpreadsheetPreviewMaxBytes, 'x');
    const std::string over(kSpreadsheetPreviewMaxBytes + 1, 'x');
    struct Case {
        // A pointer, so the table of cases doesn't copy the two texts of 20 MB.
        const std::string* bytes;
        std::string name;
        std::string prefix;
    };
    const std::string junk = "not a workbook";
    const std::vector<Case> cases = {
        {&over, "大表.xlsx", "「大表.xlsx」超过 20MB 预览上限"},
        {&at_limit, "大表.xlsx", "打开 .xlsx 失败: "},
        {&junk, "无后缀", "不支持预览的表格格式：无后缀"},
        {&junk, ".xlsx", "不支持预览的表格格式：.xlsx"},
        {&junk, "名单.csv", "不支持预览的表格格式：名单.csv"},
        {&junk, "宏.xlsm", "不支持预览的表格格式：宏.xlsm"},
        {&junk, "dir.xlsx/名单", "不支持预览的表格格式：dir.xlsx/名单"},
        {&junk, "旧表.XLS", "打开 .xls 失败: "},
        {&junk, "新表.xlsx", "打开 .xlsx 失败: "},
    };
    for (const Case& c : cases) {
        // Only the start of the message is compared, since what follows the prefix comes from the
        // reader.
        const auto preview = preview_spreadsheet_bytes(*c.bytes, c.name);
        ASSERT_FALSE(preview) << c.name;
        EXPECT_TRUE(preview.error().message.starts_with(c.prefix)) << c.name << ": " << preview.error().message;
    }
}

TEST(SpreadsheetPreview, PartsAreCheckedAgainstTheUnpackLimitsBeforeTheyAreInflated) {
    // Zeros compress to almost nothing: a small file that unpacks to a lot.
    std::string big_sheet = sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
    // Two MiB of blanks go in where XML permits them, so the sheet stays well-formed and only its
    // size can be objected to.
    big_sheet.insert(big_sheet.find("<sheetData>"), std::string(2 << 20, ' '));
    const std::string book =
        make_xlsx({{"ok", sheet_xml(R"(<row r="1"><c r="A1"><v>7</v></c></row>)")}, {"bomb", big_sheet}});
    // Makes sure that the book itself is small, so a refusal can come only from the unpacked size.
    ASSERT_LT(book.size(), 64u << 10);

    SpreadsheetUnpackLimits limits;
    // One MiB per part: the padded sheet of over 2 MiB fails, and the small one is still read.
    limits.max_part_bytes = 1 << 20;
    const auto preview = preview_spreadsheet_bytes(book, "c.xlsx", limits);
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->sheets.size(), 1u);
    ASSERT_EQ(preview->warnings.size(), 1u);
    EXPECT_TRUE(preview->warnings[0].starts_with("工作表「bomb」读取失败：xl/worksheets/sheet2.xml 解压后"))
        << preview->warnings[0];

    // Now the part fits its own limit of 4 MiB, which leaves the total of 1 MiB as the only reason
    // to refuse it.
    limits.max_part_bytes = 4 << 20;
    limits.max_total_bytes = 1 << 20;
    const auto total = preview_spreadsheet_bytes(book, "c.xlsx", limits);
    ASSERT_TRUE(total);
    ASSERT_EQ(total->warnings.size(), 1u);
    EXPECT_TRUE(total->warnings[0].find("解压总量超过") != std::string::npos) << total->warnings[0];

    // The same limit on a part every sheet needs refuses the whole file.
    std::string strings = R"(<sst><si><t>x</t></si></sst>)";
    strings.insert(0, std::string(2 << 20, ' '));
    // Reset first, because the total of 1 MiB from the case before would otherwise still apply.
    limits = {};
    limits.max_part_bytes = 1 << 20;
    // The sheet is empty and uses no strings, yet the file is refused: shared strings are read
    // while the workbook is opened, where an error isn't tied to one sheet.
    const auto refused = preview_spreadsheet_bytes(make_xlsx({{"s", sheet_xml("")}}, strings), "d.xlsx", limits);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("打开 .xlsx 失败: xl/sharedStrings.xml 解压后"))
        << refused.error().message;
}

TEST(SpreadsheetPreview, DocumentTypeDeclarationsAreRefused) {
    // The entity lol2 would expand to four copies of lol. The sheet has to be turned down for the
    // declaration itself, however small the expansion.
    const std::string laughs =
        R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>)"
        R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&lol2;</t></is></c></row></sheetData></worksheet>)";
    const auto preview = preview_spreadsheet_bytes(make_xlsx({{"x", laughs}}), "e.xlsx");
    ASSERT_TRUE(preview);
    // The workbook opens, so the refusal is a warning on the sheet and not an error for the file.
    EXPECT_TRUE(preview->sheets.empty());
    ASSERT_EQ(preview->warnings.size(), 1u);
    EXPECT_EQ(preview->warnings[0], "工作表「x」读取失败：XML 含文档类型声明，不予读取");
}

TEST(SpreadsheetPreview, TheCommandAnswersThePreviewRecordAndRefusesLargePayloadsByLength) {
    SyncCommandQueue queue{"qm-test-ipc"};
    CommandTable table{&queue};
    ManagedState state;
    register_spreadsheet_preview_commands(table);
    const std::string book = make_xlsx({{"表一", sheet_xml(R"(<row r="1"><c r="B1"><v>1.5</v></c></row>)")}});
    // First form of the payload: a JSON array with one number for each byte.
    Json bytes = Json::array();
    for (unsigned char c : book) bytes.push_back(c);
    const CommandAnswer ok = call_command(
        table, state,
        CommandRequest{"spreadsheet_preview_from_bytes_v5",
                       CommandPayload::json(Json{{"bytes", std::move(bytes)}, {"filename", "x.xlsx"}}), {}});
    // B1 is the only cell, so the used range is 1 by 1 and column A doesn't appear.
    EXPECT_EQ(ok.body(), R"({"sheets":[{"name":"表一","rows":[["1.5"]],"truncated":false}],"warnings":[]})");

    // A binary value is measured by its length. The content is all zeros, so the answer has to
    // come from the size check and not from a reader.
    const CommandAnswer big = call_command(
        table, state,
        CommandRequest{"spreadsheet_preview_from_bytes_v5",
                       CommandPayload::json(Json{{"bytes", Json::binary(std::vector<std::uint8_t>(
                                                                kSpreadsheetPreviewMaxBytes + 1))},
                                                 {"filename", "大.xlsx"}}),
                       {}});
    ASSERT_NE(big.error(), nullptr);
    EXPECT_EQ(big.error()->text(), "「大.xlsx」超过 20MB 预览上限");

    // The file as the raw body, the file name beside it.
    const auto raw = [&](std::string body, const char* filename) {
        CommandPayload payload = CommandPayload::bytes(std::move(body));
        payload.bytes_args = Json{{"filename", filename}};
        return call_command(table, state, CommandRequest{"spreadsheet_preview_from_bytes_v5", std::move(payload), {}});
    };
    // Must equal the answer for the JSON array, since both forms lead to the same preview call.
    EXPECT_EQ(raw(book, "x.xlsx").body(),
              R"({"sheets":[{"name":"表一","rows":[["1.5"]],"truncated":false}],"warnings":[]})");
    const CommandAnswer raw_big = raw(std::string(kSpreadsheetPreviewMaxBytes + 1, '\0'), "大.xlsx");
    ASSERT_NE(raw_big.error(), nullptr);
    EXPECT_EQ(raw_big.error()->text(), "「大.xlsx」超过 20MB 预览上限");
}

// ---------------------------------------------------------------- a tiny .xls writer

// BIFF8 records in a compound file of 512-byte sectors: enough of the format
// for a reader to find sheets, strings and numbers.
struct XlsCell {
    // Both count from 0, unlike the references in the .xlsx tests: row 4, column 2 is C5.
    unsigned row, col;
    // Numbers are stored in the cell's own record; texts go to the shared table and the cell keeps
    // an index.
    std::variant<double, std::string> value;
};

// Low byte first, so 0x0809 is written as 09 08. This is the order that le16 in the preview code
// reads back.
void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// A record is its type, the length of its data and the data. The length has 16 bits, so data must
// stay below 65536 bytes.
void record(std::string& out, unsigned type, const std::string& data) {
    put16(out, type);
    put16(out, static_cast<unsigned>(data.size()));
    out += data;
}
// Writes the characters alone; a length or closing zero is added by callers that need one.
std::string utf16(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) put16(out, c);
    return out;
}
// Opens a block of records. dt is 0x0005 for the globals and 0x0010 for a sheet; the data is 16
// bytes in both cases.
std::string bof(unsigned dt) {
    std::string d;
    put16(d, 0x0600);
    put16(d, dt);
    put16(d, 0x0DBB);
    put16(d, 0x07CC);
    put32(d, 0);
    put32(d, 6);
    return d;
}

// `forged_rows`: every sheet declares that many rows of 256 columns.
// `mini`: a workbook of less than 4096 bytes is kept in the mini stream.
std::string make_xls(const std::vector<std::pair<std::u16string, std::vector<XlsCell>>>& sheets,
                     std::uint32_t forged_rows = 0, bool mini = false) {
    // Texts are gathered in the order in which the cells are written later. Repeated ones aren't
    // merged, so the index of a text is simply its position in that order.
    std::vector<std::string> strings;
    for (const auto& [name, cells] : sheets) {
        for (const auto& c : cells) {
            if (const auto* s = std::get_if<std::string>(&c.value)) strings.push_back(*s);
        }
    }
    // Writes the records of one sheet. string_index is passed by reference and runs on across
    // sheets, in step with strings.
    const auto sheet_stream = [&](const std::vector<XlsCell>& cells, std::size_t& string_index) {
        std::string s;
        record(s, 0x0809, bof(0x0010));
        unsigned r0 = 0, r1 = 0, c0 = 0, c1 = 0;
        if (!cells.empty()) {
            // A high start lets the minimum work. A sheet without cells skips this and keeps all
            // four at 0, an empty range.
            r0 = c0 = 0xFFFF;
            for (const auto& c : cells) {
                // The ends are exclusive: cells in rows 4 and 9 give r0 = 4 and r1 = 10.
                r0 = std::min(r0, c.row), r1 = std::max(r1, c.row + 1);
                c0 = std::min(c0, c.col), c1 = std::max(c1, c.col + 1);
            }
        }
        std::string dim;
        // The fields come to 4 + 4 + 2 + 2 + 2 = 14 bytes, so the size check reads this record by
        // its longer layout. Forged values change only what is declared, not which cells exist.
        put32(dim, r0), put32(dim, forged_rows ? forged_rows : r1), put16(dim, c0);
        put16(dim, forged_rows ? 256 : c1), put16(dim, 0);
        record(s, 0x0200, dim);
        for (const auto& c : cells) {
            std::string d;
            put16(d, c.row), put16(d, c.col), put16(d, 0);
            if (const auto* v = std::get_if<double>(&c.value)) {
                char raw[8];
                // Copies the double as it lies in memory, which matches the file format on a
                // little-endian host.
                std::memcpy(raw, v, 8);
                d.append(raw, 8);
                record(s, 0x0203, d);
            } else {
                put32(d, static_cast<std::uint32_t>(string_index++));
                record(s, 0x00FD, d);
            }
        }
        record(s, 0x000A, "");
        return s;
    };
    std::size_t string_index = 0;
    std::vector<std::string> bodies;
    for (const auto& [name, cells] : sheets) bodies.push_back(sheet_stream(cells, string_index));

    // Globals, with the sheet offsets patched in once their size is known.
    const auto globals = [&](const std::vector<std::uint32_t>& offsets) {
        std::string g;
        record(g, 0x0809, bof(0x0005));
        record(g, 0x0042, std::string("\xB0\x04", 2));
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            std::string d;
            put32(d, offsets.empty() ? 0 : offsets[i]);
            d.push_back(0), d.push_back(0);
            // The length is one byte and counts characters, not bytes. The 1 after it marks them
            // as 16-bit, which lets sheet names be Chinese.
            d.push_back(static_cast<char>(sheets[i].first.size()));
            d.push_back(1);
            d += utf16(sheets[i].first);
            record(g, 0x0085, d);
        }
        std::string sst;
        // The total and the number of distinct texts are the same here because duplicates are
        // kept.
        put32(sst, static_cast<std::uint32_t>(strings.size())), put32(sst, static_cast<std::uint32_t>(strings.size()));
        for (const auto& s : strings) {
            // The size in bytes serves as the number of characters, so cell texts must be ASCII.
            put16(sst, static_cast<unsigned>(s.size()));
            sst.push_back(0);  // 8-bit characters
            sst += s;
        }
        record(g, 0x00FC, sst);
        record(g, 0x000A, "");
        return g;
    };
    std::vector<std::uint32_t> offsets;
    // The first sheet begins right after the globals, each further one where the one before it
    // ends.
    std::uint32_t at = static_cast<std::uint32_t>(globals({}).size());
    for (const auto& b : bodies) {
        offsets.push_back(at);
        at += static_cast<std::uint32_t>(b.size());
    }
    std::string stream = globals(offsets);
    for (const auto& b : bodies) stream += b;
    // A stream of 4096 bytes or more can't go into the mini stream, so the wish is dropped for
    // larger books.
    mini = mini && stream.size() < 4096;
    // Outside the mini stream the declared size is raised to at least 4096; a smaller one would
    // send a reader to the mini stream.
    const std::size_t stream_size = mini ? stream.size() : std::max<std::size_t>(stream.size(), 4096);
    std::string minifat;
    std::uint32_t mini_bytes = 0;
    if (mini) {
        // Filled up to whole mini sectors: 700 bytes become 704, which is 11 of them.
        stream.resize((stream.size() + 63) / 64 * 64, '\0');
        mini_bytes = static_cast<std::uint32_t>(stream.size());
        const std::uint32_t count = mini_bytes / 64;
        // Each mini sector links to the next and the last carries the end mark. There are at most
        // 64 links, or 256 bytes, so one sector holds them all.
        for (std::uint32_t i = 0; i < count; ++i) put32(minifat, i + 1 == count ? 0xFFFFFFFE : i + 1);
        while (minifat.size() < 512) put32(minifat, 0xFFFFFFFF);
    }
    // Filled up to whole sectors, so the 704 bytes of the example take 1024 in the file, or 2
    // sectors.
    stream.resize((std::max(stream.size(), mini ? 0 : stream_size) + 511) / 512 * 512, '\0');
    const std::uint32_t stream_sectors = static_cast<std::uint32_t>(stream.size() / 512);
    // Sector 0 is the FAT and 1 the directory; with a mini stream its table is sector 2 and moves
    // the data to 3.
    const std::uint32_t first_stream_sector = mini ? 3 : 2;

    std::string header;
    header += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    header += std::string(16, '\0');
    // The order of these fields matters, as they are found by position: the 9 lands at 0x1E and
    // the 6 at 0x20, where CompoundFile::open looks for the sector sizes.
    put16(header, 0x003E), put16(header, 0x0003), put16(header, 0xFFFE), put16(header, 9), put16(header, 6);
    header += std::string(6, '\0');
    // From 0x28 on: the second value is the count of FAT sectors, the third the first directory
    // sector, the last the cutoff at 0x38.
    put32(header, 0), put32(header, 1), put32(header, 1), put32(header, 0), put32(header, 4096);
    put32(header, mini ? 2 : 0xFFFFFFFE), put32(header, mini ? 1 : 0), put32(header, 0xFFFFFFFE), put32(header, 0);
    put32(header, 0);  // the FAT is sector 0
    while (header.size() < 512) put32(header, 0xFFFFFFFF);

    std::string fat;
    // One entry per sector: the first stands for the FAT itself, the second ends the directory's
    // chain after one sector.
    put32(fat, 0xFFFFFFFD), put32(fat, 0xFFFFFFFE);
    if (mini) put32(fat, 0xFFFFFFFE);
    // Only one FAT sector is written. Its 128 entries leave room for 126 sectors of data, so a
    // test book's stream must stay within 64,512 bytes.
    for (std::uint32_t i = 0; i < stream_sectors; ++i) {
        put32(fat, i + 1 == stream_sectors ? 0xFFFFFFFE : first_stream_sector + i + 1);
    }
    while (fat.size() < 512) put32(fat, 0xFFFFFFFF);

    // Builds one directory entry of 128 bytes. The name takes 64 with its padding, so the type
    // falls at byte 66, the start at 116 and the size at 120.
    const auto entry = [](const std::u16string& name, int type, std::uint32_t child, std::uint32_t start,
                          std::uint32_t size) {
        std::string e = utf16(name);
        if (!name.empty()) put16(e, 0);
        e.resize(64, '\0');
        // The length is in bytes with the closing zero: 18 for "Workbook", and 0 for an unused
        // entry.
        put16(e, name.empty() ? 0 : static_cast<unsigned>((name.size() + 1) * 2));
        e.push_back(static_cast<char>(type));
        e.push_back(1);
        put32(e, 0xFFFFFFFF), put32(e, 0xFFFFFFFF), put32(e, child);
        e += std::string(16 + 4 + 16, '\0');
        put32(e, start), put32(e, size), put32(e, 0);
        return e;
    };
    // With a mini stream, the root entry points to the sectors that hold it, and the workbook's
    // start of 0 is a mini sector within it. Otherwise the workbook points to its sectors
    // directly. Two unused entries fill the directory up to 512 bytes.
    std::string dir = entry(u"Root Entry", 5, 1, mini ? first_stream_sector : 0xFFFFFFFE, mini_bytes) +
                      entry(u"Workbook", 2, 0xFFFFFFFF, mini ? 0 : first_stream_sector,
                            static_cast<std::uint32_t>(stream_size)) +
                      entry(u"", 0, 0xFFFFFFFF, 0, 0) + entry(u"", 0, 0xFFFFFFFF, 0, 0);
    // The parts must follow in the order of their sector numbers. Without a mini stream minifat is
    // empty and adds nothing.
    return header + fat + dir + minifat + stream;
}

TEST(SpreadsheetPreview, ReadsLegacyWorkbooks) {
    const std::string book = make_xls({
        {u"名单", {{4, 2, std::string("Zhang")}, {4, 3, 12.5}, {9, 3, 3.0}}},
        {u"Empty", {}},
    });
    const auto preview = preview_spreadsheet_bytes(book, "旧.XLS");
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->sheets.size(), 2u);
    EXPECT_EQ(preview->sheets[0].name, "名单");
    // The cells span rows 4 to 9 and columns 2 to 3, so 6 rows of 2, of which the middle four are
    // blank. The number 3.0 is shown without decimals.
    const Rows want = {{"Zhang", "12.5"}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", "3"}};
    EXPECT_EQ(preview->sheets[0].rows, want);
    EXPECT_FALSE(preview->sheets[0].truncated);
    EXPECT_EQ(preview->sheets[1].name, "Empty");
    EXPECT_TRUE(preview->sheets[1].rows.empty());
    EXPECT_TRUE(preview->warnings.empty());
}

TEST(SpreadsheetPreview, LegacySheetsThatDeclareTooManyCellsAreRefusedBeforeTheReaderRuns) {
    // Four sheets of 65536 rows by 256 columns from a file of a few KB: the
    // reader would set aside about a gigabyte for them.
    const std::vector<std::pair<std::u16string, std::vector<XlsCell>>> sheets = {
        {u"a", {{0, 0, 1.0}}}, {u"b", {{0, 0, 1.0}}}, {u"c", {{0, 0, 1.0}}}, {u"d", {{0, 0, 1.0}}}};
    // Each sheet declares 65536 * 256 = 16,777,216 cells, and the four together 67,108,864,
    // although each has only one.
    const std::string bomb = make_xls(sheets, 65536);
    ASSERT_LT(bomb.size(), 16u << 10);
    const auto refused = preview_spreadsheet_bytes(bomb, "炸弹.xls");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "打开 .xls 失败: 工作表声明的单元格过多（67108864 个，上限 8388608 个）");

    SpreadsheetUnpackLimits limits;
    limits.max_xls_declared_cells = 100;
    // 101 rows by 256 columns are 25,856 declared cells, far above the 100 allowed here.
    EXPECT_FALSE(preview_spreadsheet_bytes(make_xls({{u"s", {{0, 0, 1.0}}}}, 101), "x.xls", limits));
    // The cell at 9,9 makes the declared range 10 by 10, or 100 cells. That equals the limit and
    // passes, though the used range is a single cell.
    EXPECT_TRUE(preview_spreadsheet_bytes(make_xls({{u"s", {{9, 9, 1.0}}}}), "x.xls", limits)) << "10 by 10 fits";

    // A small workbook sits in the mini stream; its sheets are counted too.
    const std::string small_bomb = make_xls(sheets, 65536, /*mini=*/true);
    const auto small = preview_spreadsheet_bytes(small_bomb, "小.xls");
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message, "打开 .xls 失败: 工作表声明的单元格过多（67108864 个，上限 8388608 个）");
    // The counterpart to the refusal: an honest workbook in the mini stream has to be readable by
    // the library as well.
    const auto fine = preview_spreadsheet_bytes(make_xls({{u"s", {{1, 1, 2.0}}}}, 0, /*mini=*/true), "小.xls");
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->sheets[0].rows, (Rows{{"2"}}));
}

}  // namespace
}  // namespace qm::previews

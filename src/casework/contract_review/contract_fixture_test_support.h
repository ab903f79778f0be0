// Small Word contracts made by LibreOffice from texts the test writes: a
// flat OpenDocument text with paragraphs and tables, converted with a
// profile of the test's own.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/core/process.h"
#include "foundation/core/utf8.h"
#include "fs_test_support.h"

namespace qm::contract_review::testing {

// Tries soffice by running it with --version. A program that cannot be started gives an error and
// one that exits badly gives no success, so both read as false and a test can skip itself.
inline bool soffice_available() {
    core::ProcessSpec spec;
    spec.program = "soffice";
    spec.args = {"--version"};
    auto ran = core::run_process(spec);
    return ran && ran->success();
}

// Takes plain text, not markup: characters such as & and < are escaped here, so tags passed in
// would show up as literal text.
inline std::string odf_paragraph(std::string_view text) {
    return "<text:p>" + core::escape_xml(text) + "</text:p>";
}

// Rows of cells separated by "|"; a cell written "<<2>>text" spans two columns.
inline std::string odf_table(const std::vector<std::string>& rows) {
    size_t columns = 0;
    // The widest row sets the column count, as bars plus one: "a|b|c" has two bars and gives 3. An
    // empty row string still counts as one column.
    for (const auto& row : rows) columns = std::max(columns, static_cast<size_t>(std::count(row.begin(), row.end(), '|')) + 1);
    std::string out = "<table:table table:name=\"T" + std::to_string(rows.size()) + "\"><table:table-column table:number-columns-repeated=\"" +
                      std::to_string(columns) + "\"/>";
    for (const auto& row : rows) {
        out += "<table:table-row>";
        size_t pos = 0;
        for (;;) {
            auto bar = row.find('|', pos);
            // Cutting at each bar keeps empty cells: "a||b" gives "a", "" and "b", and a trailing
            // bar gives an empty last cell.
            std::string cell = row.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
            if (cell.starts_with("<<2>>")) {
                // substr(5) drops the five-character marker. The covered cell holds the place of
                // the second column, so "<<2>>x|5" fills three columns: x over the first two, 5 in
                // the third.
                out += "<table:table-cell table:number-columns-spanned=\"2\" office:value-type=\"string\">" +
                       odf_paragraph(cell.substr(5)) + "</table:table-cell><table:covered-table-cell/>";
            } else {
                out += "<table:table-cell office:value-type=\"string\">" + odf_paragraph(cell) + "</table:table-cell>";
            }
            if (bar == std::string::npos) break;
            pos = bar + 1;
        }
        out += "</table:table-row>";
    }
    return out + "</table:table>";
}

// The body goes in unescaped, so it has to be finished XML such as odf_paragraph gives. The stream
// closes on return, so the file is complete before a converter opens it.
inline void write_fodt(const std::filesystem::path& path, const std::string& body) {
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
           "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" office:version=\"1.2\" "
           "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
        << body << "</office:text></office:body></office:document>";
}

// Converts `source` into `format` ("docx", "doc", "txt:Text (encoded):UTF8")
// in `out_dir`; answers the converted file's path.
inline std::filesystem::path soffice_convert(const qm::testing::TempDir& dir, const std::filesystem::path& source,
                                             const std::string& format, const std::string& extension) {
    const auto out_dir = dir / "converted";
    std::filesystem::create_directories(out_dir);
    core::ProcessSpec spec;
    spec.program = "soffice";
    spec.args = {"-env:UserInstallation=file://" + (dir / "lo-profile").string(), "--headless", "--convert-to", format,
                 "--outdir", out_dir.string(), source.string()};
    spec.timeout = std::chrono::milliseconds(180'000);
    auto ran = core::run_process(spec);
    // EXPECT is used because ASSERT needs a function returning void. A failed conversion therefore
    // still returns a path, and a caller who needs the file has to check that it exists.
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->stderr_data : ran.error().text());
    // The path is worked out from the source's stem, not read from the converter, so `extension`
    // has to match what `format` writes.
    return out_dir / (source.stem().string() + "." + extension);
}

// A .docx made by LibreOffice from a flat document body.
inline std::filesystem::path make_docx(const qm::testing::TempDir& dir, const std::string& name, const std::string& body) {
    const auto fodt = dir / (name + ".fodt");
    write_fodt(fodt, body);
    return soffice_convert(dir, fodt, "docx:MS Word 2007 XML", "docx");
}

}  // namespace qm::contract_review::testing

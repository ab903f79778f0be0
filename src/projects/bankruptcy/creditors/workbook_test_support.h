// Small .xlsx workbooks written by hand for the creditors workbook tests:
// sheets of rows by sheet row number, cells from column A on.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/core/zip_writer.h"

namespace qm::bankruptcy::creditors::testing {

// Values other than text are put into the XML exactly as v spells them, without escaping, so v
// must already be valid there, such as "12.345" for a number.
struct C {
    std::string v;
    char kind = 's';  // 's' text ("" leaves no cell), 'n' number, 'e' error value, 'b' boolean
};
using SheetRows = std::map<int, std::vector<C>>;

// Column letters have no zero digit, hence the n - 1 in each step. Index 25 gives Z; index 26
// starts with n = 27, gives A, goes on with n = 1 and gives A again, so AA.
inline std::string column_letters(std::size_t index) {
    std::string out;
    for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    return out;
}

// Quotes are left alone because the result is used only as element text, not inside an attribute.
inline std::string xml_escaped(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '&') out += "&amp;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

inline std::string sheet_part(const SheetRows& rows) {
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    // The map yields rows in ascending number whatever order a test filled them in, and a number
    // missing from it gets no row element at all.
    for (const auto& [number, cells] : rows) {
        xml += fmt::format(R"(<row r="{}">)", number);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const C& c = cells[i];
            // Each cell carries its own reference, so leaving out an empty one doesn't shift those
            // after it.
            const std::string ref = column_letters(i) + std::to_string(number);
            if (c.kind == 's' && c.v.empty()) continue;
            // Inline strings keep the text inside the sheet, so the package needs no shared
            // strings part. The space attribute preserves leading and trailing blanks, which the
            // trimming tests depend on.
            if (c.kind == 's')
                xml += fmt::format(R"(<c r="{}" t="inlineStr"><is><t xml:space="preserve">{}</t></is></c>)", ref, xml_escaped(c.v));
            else if (c.kind == 'n') xml += fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, c.v);
            else if (c.kind == 'e') xml += fmt::format(R"(<c r="{}" t="e"><v>{}</v></c>)", ref, c.v);
            else xml += fmt::format(R"(<c r="{}" t="b"><v>{}</v></c>)", ref, c.v);
        }
        xml += "</row>";
    }
    return xml + "</sheetData></worksheet>";
}

// The order of the pairs is the order of the sheets, so the first pair is the first sheet. Names
// go into an attribute unescaped and must not contain quotes or markup. An empty list gives a
// workbook with no sheets, which the refusal test uses.
inline std::string xlsx(const std::vector<std::pair<std::string, SheetRows>>& sheets) {
    core::MemoryZipWriter zip;
    (void)zip.open();
    (void)zip.add("[Content_Types].xml", R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
    (void)zip.add("_rels/.rels",
                  R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                  R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
    std::string wb = R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
    std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // The number i + 1 ties three places together: the sheet's r:id, the relationship's Id and
        // the part's file name. The first sheet is rId1 in both lists and lives in sheet1.xml;
        // changing one alone breaks the link.
        wb += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[i].first, i + 1, i + 1);
        rels += fmt::format(R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.xml"/>)", i + 1, i + 1);
        (void)zip.add(fmt::format("xl/worksheets/sheet{}.xml", i + 1), sheet_part(sheets[i].second));
    }
    (void)zip.add("xl/workbook.xml", wb + "</sheets></workbook>");
    (void)zip.add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
    return *zip.finish();
}

}  // namespace qm::bankruptcy::creditors::testing

// element-word-templates <folder>: writes the Word template of every
// element-style form, <template id>.docx, from its schema. Each form is laid
// out as the court prints it: the title, then one table per section, one
// table row per schema row with the row's title in the first cell and, in
// the second, one paragraph per key: the label, "：" and the value token,
// or each printed option followed by its choice token.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <pugixml.hpp>

#include "foundation/core/zip_writer.h"
#include "casework/pleadings/pleadings.h"

namespace {

using qm::pleadings::ElementKind;
using qm::pleadings::ElementTemplateSchema;

// Turns each schema text into a .docx package held in memory and writes it to the folder if its
// bytes differ from the file already there. For each text, main parses the schema, has
// document_xml and core_xml build the two parts that depend on it, and zips them with the constant
// parts below. The small helpers append nodes to the pugixml tree that document_xml owns; the node
// handles they pass around own nothing. The parts refer to each other by name, so the content
// types, the relationships and the list in main have to agree.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Appends one run holding the whole text. Properties go in before the text because the format
// expects w:rPr first, and pugixml escapes characters such as & when it saves.
pugi::xml_node run(pugi::xml_node paragraph, const std::string& text, bool bold = false) {
    pugi::xml_node r = paragraph.append_child("w:r");
    pugi::xml_node rpr = r.append_child("w:rPr");
    pugi::xml_node fonts = rpr.append_child("w:rFonts");
    fonts.append_attribute("w:ascii") = "SimSun";
    fonts.append_attribute("w:hAnsi") = "SimSun";
    fonts.append_attribute("w:eastAsia") = "SimSun";
    if (bold) rpr.append_child("w:b");
    pugi::xml_node t = r.append_child("w:t");
    // Word may otherwise trim spaces at the ends of the text.
    t.append_attribute("xml:space") = "preserve";
    t.text().set(text.c_str());
    return r;
}

// The alignment is appended before the run because w:pPr has to be the paragraph's first child.
// Empty text gives a paragraph without a run, which serves as a blank line.
pugi::xml_node paragraph(pugi::xml_node parent, const std::string& text, bool bold = false, bool centred = false) {
    pugi::xml_node p = parent.append_child("w:p");
    if (centred) p.append_child("w:pPr").append_child("w:jc").append_attribute("w:val") = "center";
    if (!text.empty()) run(p, text, bold);
    return p;
}

// Returns the cell with only its width set, in twentieths of a point. The format requires a
// paragraph in every cell, so the caller has to add one.
pugi::xml_node cell(pugi::xml_node tr, int width) {
    pugi::xml_node tc = tr.append_child("w:tc");
    pugi::xml_node w = tc.append_child("w:tcPr").append_child("w:tcW");
    w.append_attribute("w:w") = width;
    w.append_attribute("w:type") = "dxa";
    return tc;
}

std::string document_xml(const ElementTemplateSchema& schema) {
    pugi::xml_document doc;
    // Added by hand to carry the encoding and standalone attributes; pugixml's own default
    // declaration has neither.
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    decl.append_attribute("standalone") = "yes";
    pugi::xml_node root = doc.append_child("w:document");
    root.append_attribute("xmlns:w") = kW;
    root.append_attribute("xmlns:r") = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    pugi::xml_node body = root.append_child("w:body");
    paragraph(body, schema.name, true, true);
    // Counts across all sections, not per table, because bookmark ids must be unique within the
    // document.
    int bookmark = 0;
    for (const auto& section : schema.sections) {
        paragraph(body, section.header, true);
        pugi::xml_node tbl = body.append_child("w:tbl");
        pugi::xml_node tblpr = tbl.append_child("w:tblPr");
        pugi::xml_node tw = tblpr.append_child("w:tblW");
        // Equals the two columns together, 2600 + 6400. The page leaves 11906 - 2 * 1247 = 9412
        // between its margins, so the table fits. Change these widths together with the grid and
        // the cell() calls.
        tw.append_attribute("w:w") = 9000;
        tw.append_attribute("w:type") = "dxa";
        pugi::xml_node borders = tblpr.append_child("w:tblBorders");
        // The sides are listed in the order the format prescribes for border elements. Their w:sz
        // counts eighths of a point, so 4 draws a half-point line.
        for (const char* side : {"w:top", "w:left", "w:bottom", "w:right", "w:insideH", "w:insideV"}) {
            pugi::xml_node b = borders.append_child(side);
            b.append_attribute("w:val") = "single";
            b.append_attribute("w:sz") = 4;
            b.append_attribute("w:space") = 0;
            b.append_attribute("w:color") = "000000";
        }
        pugi::xml_node grid = tbl.append_child("w:tblGrid");
        grid.append_child("w:gridCol").append_attribute("w:w") = 2600;
        grid.append_child("w:gridCol").append_attribute("w:w") = 6400;
        for (const auto& row : section.rows) {
            pugi::xml_node tr = tbl.append_child("w:tr");
            // Keeps a row from being broken across two pages.
            tr.append_child("w:trPr").append_child("w:cantSplit");
            pugi::xml_node title = cell(tr, 2600);
            // Built directly instead of through paragraph(), which would add the run at once and
            // leave no place for the bookmark start ahead of it.
            pugi::xml_node tp = title.append_child("w:p");
            if (row.repeatable) {
                // Party rows carry a bookmark, as the court's forms do.
                pugi::xml_node start = tp.append_child("w:bookmarkStart");
                start.append_attribute("w:id") = bookmark;
                start.append_attribute("w:name") = row.row_id.c_str();
            }
            run(tp, row.title, true);
            // The end must repeat the id of its start, so the counter moves on only here: the
            // first repeatable row uses 0 for both, the next uses 1.
            if (row.repeatable) tp.append_child("w:bookmarkEnd").append_attribute("w:id") = bookmark++;
            pugi::xml_node values = cell(tr, 6400);
            for (const auto& key : row.keys) {
                // Label and tokens are gathered in one string and end up in a single run, so a
                // token is never split between runs. A text key "k" in row "r" gives "k：{{r.k}}".
                std::string text = key.key + "：";
                if (key.kind == ElementKind::Text) {
                    text += "{{" + row.row_id + "." + key.key + "}}";
                } else {
                    // Every kind other than Text is printed as choices. Options A and B of key "k"
                    // in row "r" give "k：A{{r.k::A}}", four spaces, then "B{{r.k::B}}"; the gap
                    // goes only between options. With no options, just the label and colon remain.
                    for (std::size_t i = 0; i < key.options.size(); ++i) {
                        if (i) text += "    ";
                        text += key.options[i] + "{{" + row.row_id + "." + key.key + "::" + key.options[i] + "}}";
                    }
                }
                paragraph(values, text);
            }
        }
        // Sets the table apart from the next header, and after the last section leaves a paragraph
        // between the table and the section properties.
        paragraph(body, "");
    }
    // Has to stay the last child of the body. The page size is A4 in twentieths of a point.
    pugi::xml_node sect = body.append_child("w:sectPr");
    pugi::xml_node size = sect.append_child("w:pgSz");
    size.append_attribute("w:w") = 11906;
    size.append_attribute("w:h") = 16838;
    pugi::xml_node mar = sect.append_child("w:pgMar");
    // Only the first pair names its type; the other braces convert to it. 1440 is one inch and
    // 1247 about 22 mm.
    for (auto [k, v] : {std::pair{"w:top", 1440}, {"w:right", 1247}, {"w:bottom", 1440}, {"w:left", 1247}})
        mar.append_attribute(k) = v;
    std::ostringstream out;
    // Raw format adds no indentation or line breaks between the elements.
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

// Gives the content type of every part in the package. A part added to the list in main needs an
// entry here too, with a leading slash that the zip entry name does not have.
const char* kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/>)"
    R"(<Override PartName="/word/fontTable.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.fontTable+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
    R"(</Types>)";
// Relationships of the package itself, with targets relative to its root. Word finds the main
// document through the first one.
const char* kRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
    R"(</Relationships>)";
// Targets here are relative to the word folder, so styles.xml means word/styles.xml.
const char* kDocumentRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/fontTable" Target="fontTable.xml"/>)"
    R"(</Relationships>)";
// Document-wide defaults. w:sz counts half points, so 22 is 11 pt, and since run() sets no size it
// applies to the title and headers as well.
const char* kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="SimSun" w:hAnsi="SimSun" w:eastAsia="SimSun" w:cs="SimSun"/>)"
    R"(<w:sz w:val="22"/><w:lang w:val="en-US" w:eastAsia="zh-CN"/></w:rPr></w:rPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)"
    R"(<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/></w:style>)"
    R"(</w:styles>)";
const char* kSettings =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:defaultTabStop w:val="420"/></w:settings>)";
// w:charset is hexadecimal; 86 is the simplified Chinese character set.
const char* kFontTable =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:fonts xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:font w:name="SimSun"><w:charset w:val="86"/></w:font><w:font w:name="Segoe UI Symbol"/></w:fonts>)";

// Fills in only the title. No creation or modification time is written, so an unchanged schema
// yields the same text on each run, which the comparison in main depends on. With no declaration
// node in the tree, pugixml writes its default one.
std::string core_xml(const ElementTemplateSchema& schema) {
    pugi::xml_document doc;
    pugi::xml_node cp = doc.append_child("cp:coreProperties");
    cp.append_attribute("xmlns:cp") = "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
    cp.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
    cp.append_child("dc:title").text().set(schema.name.c_str());
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

const char* kApp =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>QuillMark</Application></Properties>)";

}  // namespace

// Handles one template at a time and stops at the first failure with exit code 1, leaving
// templates already written in place. A wrong argument count returns 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: element-word-templates <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto& text : qm::pleadings::element_schema_texts()) {
        auto schema = qm::pleadings::parse_element_schema(text.json);
        if (!schema) {
            std::cerr << text.template_id << ": " << schema.error() << "\n";
            return 1;
        }
        qm::core::MemoryZipWriter zip;
        auto ok = zip.open();
        // Spelling out std::string copies the constants and the generated parts alike into one
        // list. Both generators run while that list is built, before the first part is added.
        for (auto [name, bytes] : {std::pair<std::string, std::string>{"[Content_Types].xml", kContentTypes},
                                   {"_rels/.rels", kRels},
                                   {"docProps/app.xml", kApp},
                                   {"docProps/core.xml", core_xml(*schema)},
                                   {"word/document.xml", document_xml(*schema)},
                                   {"word/_rels/document.xml.rels", kDocumentRels},
                                   {"word/styles.xml", kStyles},
                                   {"word/settings.xml", kSettings},
                                   {"word/fontTable.xml", kFontTable}}) {
            // ok keeps the first error: once a step fails, the remaining parts and finish() are
            // skipped, and the error is reported in one place below.
            if (ok) ok = zip.add_at_1980(name, bytes);
        }
        auto bytes = ok ? zip.finish() : std::expected<std::string, std::string>(std::unexpected(ok.error()));
        if (!bytes) {
            std::cerr << text.template_id << ": " << bytes.error() << "\n";
            return 1;
        }
        // Rewritten only when changed, so the embedding rebuilds only then.
        const auto path = folder / (std::string(text.template_id) + ".docx");
        std::ifstream old(path, std::ios::binary);
        // A missing file reads as an empty string, which differs from a finished archive, so the
        // template gets written. The extra parentheses keep this from being parsed as a function
        // declaration.
        const std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        if (before == *bytes) continue;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << *bytes;
        if (!out) {
            std::cerr << "cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}

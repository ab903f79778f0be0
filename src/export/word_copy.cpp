/*
 * Turns Markdown into a Word file. write_markdown_docx parses the text with cmark-gfm, BodyWriter
 * walks the tree and builds the document body, and pack puts that body in a ZIP archive in memory
 * with the styles, settings, relationships and title. write_markdown_docx_file then replaces the
 * target file in one atomic step. BodyWriter keeps its place in stacks, counters and node handles
 * that entering a node changes and leaving it undoes, so the two sides must stay paired, and
 * finish belongs after the walk.
 */
#include "export/word_copy.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "core/fs.h"
#include "core/utf8.h"
#include "core/zip_writer.h"
#include "export/word_parts.h"
#include "export/word_templates.h"

namespace qm::exports {
namespace {

using core::TextError;

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// The page between the margins of the plain report look.
int text_width_twips() {
    const WordTemplate& t = base_word_template();
    return static_cast<int>(t.page_width - t.margin_left - t.margin_right);
}
// Twips are twentieths of a point, so one step is 21 points.
constexpr int kIndentStepTwips = 420;
constexpr std::size_t kMaxIndentSteps = 8;

// XML 1.0 has no way to write most control characters, and Word refuses a
// part that holds them, so they are left out of the text.
std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const core::Utf8Step s : core::Utf8Scalars(text)) {
        const char32_t c = s.scalar;
        if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || c == 0xFFFE || c == 0xFFFF) continue;
        core::append_utf8(out, c);
    }
    return out;
}

// cmark returns null for a node that carries no literal, and a std::string must not be built from
// null.
std::string node_literal(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    return literal ? std::string(literal) : std::string();
}

// Tables, strikethrough and task items come from extensions whose node types are numbered at run
// time, so they are told apart by name and not by a case in a switch.
std::string_view type_string(cmark_node* node) {
    const char* s = cmark_node_get_type_string(node);
    return s ? std::string_view(s) : std::string_view();
}

// One frame for each list that is open. next_number begins at the number the Markdown list starts
// with, so a list that opens with 3 goes on with 4.
struct ListFrame {
    bool ordered = false;
    bool paren = false;
    int next_number = 1;
};

struct ItemFrame {
    std::string prefix;  // the marker, until the item's first paragraph takes it
};

// Builds word/document.xml from cmark's event stream; no recursion, so a
// deeply nested document cannot exhaust the stack.
class BodyWriter {
public:
    BodyWriter() {
        auto decl = doc_.append_child(pugi::node_declaration);
        decl.append_attribute("version") = "1.0";
        decl.append_attribute("encoding") = "UTF-8";
        decl.append_attribute("standalone") = "yes";
        auto root = doc_.append_child("w:document");
        // A string_view need not end in a null character, so a std::string is made wherever
        // pugixml wants a C string.
        root.append_attribute("xmlns:w") = std::string(kWordNs).c_str();
        body_ = root.append_child("w:body");
    }

    // Container nodes give an enter and an exit event, leaves such as text, code blocks and rules
    // only an enter. That is why enter opens and closes the paragraph of a leaf block by itself.
    void walk(cmark_node* root) {
        std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), cmark_iter_free);
        for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
            cmark_node* node = cmark_iter_get_node(iter.get());
            if (ev == CMARK_EVENT_ENTER) enter(node);
            else if (ev == CMARK_EVENT_EXIT) exit(node);
        }
    }

    std::string finish() {
        // A body must hold a paragraph before its section properties.
        if (!body_.first_child()) body_.append_child("w:p");
        // Word expects the section properties as the last child of the body, so they are added
        // once all blocks are in place. A second call would add them twice.
        const std::string sect = section_properties_xml(base_word_template(), std::nullopt, std::nullopt);
        body_.append_buffer(sect.data(), sect.size());
        std::ostringstream out;
        doc_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
        return out.str();
    }

private:
    // Inside a table cell new paragraphs go into the cell, otherwise into the body. An empty
    // pugixml handle tests as false, which serves as the sign for being outside a cell.
    pugi::xml_node container() const { return cell_ ? cell_ : body_; }

    // Deeper nesting stays at the last step, so the text keeps a width to stand in.
    int indent() const {
        // Lists and quotes count alike: a list two levels deep inside one quote is 3 steps, or
        // 1260 twips, and twelve levels stop at 8 steps, or 3360.
        return kIndentStepTwips * static_cast<int>(std::min<std::size_t>(lists_.size() + quote_depth_, kMaxIndentSteps));
    }

    pugi::xml_node open_paragraph(std::string_view style = {}, std::string_view align = {}) {
        para_ = container().append_child("w:p");
        // WordprocessingML fixes the order of these properties: style, then indent, then
        // alignment. They must also stand before the first run, so they are settled here, and an
        // empty element is removed again.
        auto ppr = para_.append_child("w:pPr");
        if (!style.empty()) ppr.append_child("w:pStyle").append_attribute("w:val") = std::string(style).c_str();
        if (!cell_ && indent() > 0) ppr.append_child("w:ind").append_attribute("w:left") = indent();
        if (!align.empty()) ppr.append_child("w:jc").append_attribute("w:val") = std::string(align).c_str();
        if (!ppr.first_child()) para_.remove_child(ppr);
        // A new paragraph has no character before it, so the state left by the previous one must
        // not decide how a line break in this one is joined.
        last_ascii_ = true;
        if (!cell_) {
            // An item that opens with a nested list shows both markers on its first line.
            std::string prefix;
            for (ItemFrame& item : items_) {
                prefix += item.prefix;
                // Clearing the marker means only the first paragraph of an item shows it; later
                // paragraphs of the same item get the indent alone.
                item.prefix.clear();
            }
            add_run(prefix);
        }
        return para_;
    }

    void close_paragraph() { para_ = pugi::xml_node(); }

    pugi::xml_node start_run(bool code = false) {
        // Text that arrives with no paragraph open gets one, so a run never lands directly in the
        // body.
        if (!para_) open_paragraph();
        auto run = para_.append_child("w:r");
        auto rpr = run.append_child("w:rPr");
        if (code) rpr.append_child("w:rStyle").append_attribute("w:val") = "CodeChar";
        // Cells of the header row are bold without any Markdown emphasis. The run properties also
        // have a fixed order: style, bold, italic, strike.
        if (strong_ > 0 || header_row_) rpr.append_child("w:b");
        if (emph_ > 0) rpr.append_child("w:i");
        if (strike_ > 0) rpr.append_child("w:strike");
        if (!rpr.first_child()) run.remove_child(rpr);
        return run;
    }

    void add_text(pugi::xml_node run, std::string_view text) {
        auto t = run.append_child("w:t");
        // Without this attribute Word drops blanks at the ends of a run, and "a **b**" would read
        // "ab" because the blank sits at the end of the first run.
        t.append_attribute("xml:space") = "preserve";
        const std::string clean = xml_text(text);
        t.text().set(clean.c_str());
        // Each byte of a non-ASCII character in UTF-8 is 0x80 or above, so the last byte is enough
        // to tell. Text that is empty after cleaning leaves the flag as it was.
        if (!clean.empty()) last_ascii_ = static_cast<unsigned char>(clean.back()) < 0x80;
    }

    void add_run(std::string_view text, bool code = false) {
        if (text.empty()) return;
        add_text(start_run(code), text);
    }

    // Code keeps its lines: one paragraph, a line break between lines.
    void add_code_block(cmark_node* node) {
        std::string literal = node_literal(node);
        // cmark ends the literal of a code block with a line feed. Left in place, it would show as
        // an empty last line. Only one is removed, so blank lines the writer put at the end
        // survive.
        if (!literal.empty() && literal.back() == '\n') literal.pop_back();
        open_paragraph("Code");
        auto run = start_run();
        std::size_t start = 0;
        // For "a" and "b" with a blank line between, this writes a, break, empty text, break, b.
        // The break comes before each line but the first, and an empty block still yields one
        // empty text.
        for (bool first = true;; first = false) {
            const std::size_t end = literal.find('\n', start);
            if (!first) run.append_child("w:br");
            add_text(run, std::string_view(literal).substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        close_paragraph();
    }

    void enter(cmark_node* node) {
        const std::string_view ext = type_string(node);
        // Extension nodes are dealt with by name before the switch, which knows only the core
        // types. A task item is the exception: it is still an item by type and reaches enter_item.
        if (ext == "table") return enter_table(node);
        if (ext == "table_header" || ext == "table_row") return enter_row(ext == "table_header");
        if (ext == "table_cell") return enter_cell();
        if (ext == "strikethrough") {
            ++strike_;
            return;
        }
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_BLOCK_QUOTE: ++quote_depth_; break;
            case CMARK_NODE_LIST:
                lists_.push_back({cmark_node_get_list_type(node) == CMARK_ORDERED_LIST,
                                  cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM,
                                  cmark_node_get_list_start(node)});
                break;
            case CMARK_NODE_ITEM: enter_item(node); break;
            // The Quote style is kept for quotes outside lists. Where a quote and a list item
            // meet, only the indent shows the nesting.
            case CMARK_NODE_PARAGRAPH: open_paragraph(quote_depth_ > 0 && items_.empty() ? "Quote" : ""); break;
            case CMARK_NODE_HEADING:
                // The clamp keeps the name within Heading1 to Heading6, the ids that styles()
                // defines.
                open_paragraph("Heading" + std::to_string(std::clamp(cmark_node_get_heading_level(node), 1, 6)));
                break;
            case CMARK_NODE_CODE_BLOCK: add_code_block(node); break;
            case CMARK_NODE_HTML_BLOCK: {
                const std::string literal = node_literal(node);
                const std::string_view text = core::trim_unicode_whitespace(literal);
                // A block that begins with a comment is dropped whole. Other HTML blocks are kept
                // as plain text, tags included, so their content is not lost.
                if (text.empty() || text.starts_with("<!--")) break;
                open_paragraph();
                add_run(text);
                close_paragraph();
                break;
            }
            case CMARK_NODE_THEMATIC_BREAK: {
                auto p = open_paragraph();
                // open_paragraph removes empty properties, so they may have to be made again, and
                // in front of any run. The border is prepended because it must come before an
                // indent.
                auto ppr = p.child("w:pPr") ? p.child("w:pPr") : p.prepend_child("w:pPr");
                auto bottom = ppr.prepend_child("w:pBdr").append_child("w:bottom");
                bottom.append_attribute("w:val") = "single";
                bottom.append_attribute("w:sz") = 6;
                bottom.append_attribute("w:space") = 1;
                bottom.append_attribute("w:color") = "auto";
                close_paragraph();
                break;
            }
            case CMARK_NODE_TEXT: add_run(node_literal(node)); break;
            case CMARK_NODE_CODE: add_run(node_literal(node), true); break;
            case CMARK_NODE_SOFTBREAK:
                // Between Chinese characters a wrapped line joins without a blank.
                if (!last_ascii_) break;
                add_run(" ");
                break;
            case CMARK_NODE_LINEBREAK: start_run().append_child("w:br"); break;
            case CMARK_NODE_HTML_INLINE: {
                const std::string tag = core::ascii_lower(node_literal(node));
                // Of the inline tags only line breaks have an effect. Others vanish, but the words
                // between them arrive as text nodes and stay.
                if (tag == "<br>" || tag == "<br/>" || tag == "<br />") start_run().append_child("w:br");
                break;
            }
            case CMARK_NODE_EMPH: ++emph_; break;
            case CMARK_NODE_STRONG: ++strong_; break;
            default: break;  // links and images: their text comes as children
        }
    }

    void exit(cmark_node* node) {
        const std::string_view ext = type_string(node);
        if (ext == "table") {
            table_ = pugi::xml_node();
            // Two tables one after the other would read as one.
            body_.append_child("w:p");
            return;
        }
        if (ext == "table_header" || ext == "table_row") {
            header_row_ = false;
            return;
        }
        if (ext == "table_cell") {
            close_paragraph();
            // Emptying the handle sends later paragraphs back to the body, and the column count
            // moves on so the next cell finds its own alignment.
            cell_ = pugi::xml_node();
            ++column_;
            return;
        }
        if (ext == "strikethrough") {
            --strike_;
            return;
        }
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_BLOCK_QUOTE: --quote_depth_; break;
            case CMARK_NODE_LIST: lists_.pop_back(); break;
            case CMARK_NODE_ITEM:
                // An empty item still shows its marker.
                if (!items_.back().prefix.empty()) {
                    open_paragraph();
                    close_paragraph();
                }
                items_.pop_back();
                break;
            case CMARK_NODE_PARAGRAPH:
            case CMARK_NODE_HEADING: close_paragraph(); break;
            case CMARK_NODE_EMPH: --emph_; break;
            case CMARK_NODE_STRONG: --strong_; break;
            default: break;
        }
    }

    void enter_item(cmark_node* node) {
        std::string prefix;
        // A task item shows its box in place of a bullet or number. In an ordered list it does not
        // advance the counter either.
        if (type_string(node) == "tasklist") {
            prefix = cmark_gfm_extensions_get_tasklist_item_checked(node) ? "☑ " : "☐ ";
        } else if (!lists_.empty() && lists_.back().ordered) {
            // A list that starts at 3 with a closing parenthesis gives "3) " and then "4) ".
            prefix = std::to_string(lists_.back().next_number++) + (lists_.back().paren ? ") " : ". ");
        } else {
            static constexpr std::string_view kBullets[] = {"• ", "◦ ", "▪ "};
            // Three bullet signs take turns by depth: level 1 has the first, level 3 the third,
            // and level 4 starts over, since (4 - 1) % 3 is 0. Ordered lists around it count as
            // levels too.
            prefix = std::string(kBullets[(lists_.empty() ? 0 : lists_.size() - 1) % 3]);
        }
        items_.push_back({std::move(prefix)});
    }

    void enter_table(cmark_node* node) {
        close_paragraph();
        // At least one column, because the cell widths are found by dividing by this number.
        columns_ = std::max<int>(1, cmark_gfm_extensions_get_table_columns(node));
        const uint8_t* align = cmark_gfm_extensions_get_table_alignments(node);
        alignments_.assign(align ? align : nullptr, align ? align + columns_ : nullptr);
        table_ = body_.append_child("w:tbl");
        auto tblpr = table_.append_child("w:tblPr");
        tblpr.append_child("w:tblStyle").append_attribute("w:val") = "TableGrid";
        auto width = tblpr.append_child("w:tblW");
        // In the pct type the unit is a fiftieth of a percent, so 5000 is the full text width.
        width.append_attribute("w:w") = 5000;
        width.append_attribute("w:type") = "pct";
        auto grid = table_.append_child("w:tblGrid");
        for (int i = 0; i < columns_; ++i) grid.append_child("w:gridCol").append_attribute("w:w") = text_width_twips() / columns_;
    }

    void enter_row(bool header) {
        row_ = table_.append_child("w:tr");
        // Marks the row as a header, which Word repeats at the top of each page the table runs
        // onto.
        if (header) row_.append_child("w:trPr").append_child("w:tblHeader");
        header_row_ = header;
        column_ = 0;
    }

    void enter_cell() {
        cell_ = row_.append_child("w:tc");
        auto width = cell_.append_child("w:tcPr").append_child("w:tcW");
        width.append_attribute("w:w") = text_width_twips() / columns_;
        width.append_attribute("w:type") = "dxa";
        std::string_view align;
        // A column beyond the known alignments is left as it is. Left-aligned and unmarked columns
        // need no property, so only c and r are looked at.
        if (column_ < static_cast<int>(alignments_.size())) {
            if (alignments_[column_] == 'c') align = "center";
            else if (alignments_[column_] == 'r') align = "right";
        }
        // cmark puts inline nodes straight into a cell with no paragraph node, so the paragraph is
        // opened here. It also gives an empty cell the paragraph that Word requires.
        open_paragraph({}, align);
    }

    pugi::xml_document doc_;
    // These are handles into doc_, not owners. para_ and cell_ are set only while a paragraph or
    // cell is open, and other methods test them for that.
    pugi::xml_node body_, para_, table_, row_, cell_;
    std::vector<ListFrame> lists_;
    std::vector<ItemFrame> items_;
    std::vector<uint8_t> alignments_;
    int columns_ = 1, column_ = 0;
    // Counters and not flags, because emphasis and quotes can nest: leaving the inner one must not
    // end the outer one.
    int quote_depth_ = 0, emph_ = 0, strong_ = 0, strike_ = 0;
    bool header_row_ = false;
    bool last_ascii_ = true;
};

std::string xml_part(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

constexpr std::string_view kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// For parts put together as text. Parts built with pugixml carry their own declaration node, so
// they must not pass through here.
std::string declared(std::string_view xml) {
    std::string out;
    out.reserve(kXmlDecl.size() + xml.size());
    out.append(kXmlDecl).append(xml);
    return out;
}

// The package of the plain look, with the title kept as a core property.
constexpr std::string_view kCoreOverride =
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)";
// The target has to agree with the part name in kCoreOverride and with the name under which the
// title part is packed. The id must stay unique among those package_rels_xml writes.
constexpr std::string_view kCoreRelationship =
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)";

std::string spliced_before(std::string xml, std::string_view closing, std::string_view added) {
    // Inserts before the last occurrence of the closing tag. The tag must be present: with no
    // match the position is npos and insert throws.
    xml.insert(xml.rfind(closing), added);
    return xml;
}

std::string core_properties(std::string_view title) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    decl.append_attribute("standalone") = "yes";
    auto root = doc.append_child("cp:coreProperties");
    root.append_attribute("xmlns:cp") = "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
    root.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
    // The title is cleaned like body text, and pugixml escapes signs such as & and <, so any title
    // leaves the part well formed.
    root.append_child("dc:title").text().set(xml_text(title).c_str());
    return xml_part(doc);
}

// Song for Chinese, Times for Latin text, 12 points; headings in bold.
std::string styles() {
    // The style ids below are the link to BodyWriter, which names Heading1 to Heading6, Quote,
    // Code, CodeChar and TableGrid. Renaming one here without changing it there leaves that text
    // in the default look.
    std::string out = declared(R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)");
    out += R"(<w:docDefaults><w:rPrDefault><w:rPr>)"
           R"(<w:rFonts w:ascii="Times New Roman" w:hAnsi="Times New Roman" w:eastAsia="宋体" w:cs="Times New Roman"/>)"
           R"(<w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="en-US" w:eastAsia="zh-CN"/>)"
           R"(</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="360" w:lineRule="auto"/>)"
           R"(</w:pPr></w:pPrDefault></w:docDefaults>)";
    out += R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)";
    // Sizes are in half points, so 36 is 18 points for level 1 and 24 is the 12 points of the body
    // text.
    static constexpr int kHeadingSizes[] = {36, 32, 28, 26, 24, 24};
    for (int level = 1; level <= 6; ++level) {
        // Outline levels count from zero while the style names count from one, hence level - 1:
        // Heading1 gets outline level 0.
        out += fmt::format(
            R"(<w:style w:type="paragraph" w:styleId="Heading{0}"><w:name w:val="heading {0}"/><w:basedOn w:val="Normal"/>)"
            R"(<w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="240" w:after="120"/>)"
            R"(<w:outlineLvl w:val="{1}"/></w:pPr><w:rPr><w:rFonts w:eastAsia="黑体"/><w:b/><w:bCs/><w:sz w:val="{2}"/></w:rPr></w:style>)",
            level, level - 1, kHeadingSizes[level - 1]);
    }
    out += R"(<w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/><w:basedOn w:val="Normal"/>)"
           R"(<w:rPr><w:i/><w:color w:val="404040"/></w:rPr></w:style>)";
    out += R"(<w:style w:type="paragraph" w:styleId="Code"><w:name w:val="Code"/><w:basedOn w:val="Normal"/>)"
           R"(<w:pPr><w:spacing w:after="120" w:line="240" w:lineRule="auto"/></w:pPr>)"
           R"(<w:rPr><w:rFonts w:ascii="Courier New" w:hAnsi="Courier New" w:cs="Courier New"/><w:sz w:val="21"/></w:rPr></w:style>)";
    out += R"(<w:style w:type="character" w:styleId="CodeChar"><w:name w:val="Code Char"/>)"
           R"(<w:rPr><w:rFonts w:ascii="Courier New" w:hAnsi="Courier New" w:cs="Courier New"/></w:rPr></w:style>)";
    out += R"(<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:tblPr><w:tblBorders>)";
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
        out += fmt::format(R"(<w:{} w:val="single" w:sz="4" w:space="0" w:color="auto"/>)", side);
    }
    out += R"(</w:tblBorders><w:tblCellMar><w:left w:w="108" w:type="dxa"/><w:right w:w="108" w:type="dxa"/>)"
           R"(</w:tblCellMar></w:tblPr></w:style>)";
    out += "</w:styles>";
    return out;
}

// Packs the parts into a ZIP archive in memory.
std::expected<std::string, TextError> pack(std::vector<std::pair<std::string, std::string>> parts) {
    // Each failure gets the same opening words, and the first one ends the packing, so a partly
    // filled archive is never returned.
    auto failed = [](const std::string& text) { return std::unexpected(TextError{"生成 Word 文件失败: " + text}); };
    core::MemoryZipWriter zip;
    if (auto opened = zip.open(); !opened) return failed(opened.error());
    for (auto& [name, bytes] : parts)
        if (auto added = zip.add(name, std::move(bytes)); !added) return failed(added.error());
    auto archive = zip.finish();
    if (!archive) return failed(archive.error());
    return std::move(*archive);
}

std::string_view step_text(core::AtomicWriteStep step) {
    // Names the step at which the write stopped, for the error text. The cases cover the known
    // steps; the empty text after the switch is for any other value.
    switch (step) {
        case core::AtomicWriteStep::create_temp: return "创建临时文件:";
        case core::AtomicWriteStep::write_temp: return "写临时文件:";
        case core::AtomicWriteStep::sync_temp: return "同步临时文件:";
        case core::AtomicWriteStep::replace: return "原子替换:";
    }
    return "";
}

}  // namespace

std::expected<std::string, TextError> write_markdown_docx(std::string_view title, std::string_view markdown) {
    static std::once_flag registered;
    // The registration fills a table shared by the whole process, so it runs once even if several
    // threads export together, and it must come before the lookup by name.
    std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                       cmark_parser_free);
    // Extensions have to be attached before any text is fed. One that is not found is passed over,
    // and its syntax then stays ordinary text.
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), ext);
        }
    }
    // Broken byte sequences are repaired before parsing, so the nodes handed to BodyWriter hold
    // valid UTF-8.
    const std::string text = core::to_valid_utf8_lossy(markdown);
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> root(cmark_parser_finish(parser.get()), cmark_node_free);
    if (!root) return std::unexpected(TextError{"生成 Word 文件失败: Markdown 无法解析"});
    BodyWriter body;
    body.walk(root.get());
    std::vector<std::pair<std::string, std::string>> parts;
    // The parts refer to each other by these names, so a part that is added or renamed needs its
    // content type and relationship changed with it.
    parts.emplace_back("[Content_Types].xml", spliced_before(content_types_xml({}), "</Types>", kCoreOverride));
    parts.emplace_back("_rels/.rels", spliced_before(package_rels_xml(), "</Relationships>", kCoreRelationship));
    parts.emplace_back("docProps/core.xml", core_properties(title));
    parts.emplace_back("word/document.xml", body.finish());
    parts.emplace_back("word/_rels/document.xml.rels", document_rels_xml({}));
    parts.emplace_back("word/styles.xml", styles());
    parts.emplace_back("word/settings.xml", settings_xml(false));
    parts.emplace_back("word/fontTable.xml", font_table_xml());
    return pack(std::move(parts));
}

std::expected<void, TextError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                     std::string_view label) {
    auto written = core::atomic_replace_file_by_steps(target, bytes, core::user_file_mode());
    if (!written) {
        // The message joins the label, the failed step and the system's text, as in "写 docx
        // 失败:写临时文件:" followed by the cause.
        return std::unexpected(TextError{"写 " + std::string(label) + " 失败:" +
                                         std::string(step_text(written.error().step)) + written.error().error.text()});
    }
    return {};
}

std::expected<void, TextError> write_markdown_docx_file(const std::filesystem::path& target, std::string_view title,
                                                        std::string_view markdown) {
    // The archive is complete in memory before the target is touched, so a failed conversion
    // leaves an existing file as it was.
    const std::string bytes = QM_TRY(write_markdown_docx(title, markdown));
    return write_file_atomically(target, bytes, "docx");
}

}  // namespace qm::exports

// The page frame of the designed Word package: section properties, the
// document part with its cover section, the running header, the footers by
// kind and the complex fields (PAGE, NUMPAGES, STYLEREF) they use.
#include <fmt/format.h>

#include "documents/export/design_docx.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/pictures.h"

namespace qm::exports {

using namespace export_design;

namespace {

constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kNsW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
constexpr std::string_view kNsR = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// The orientation attribute does not turn the page by itself and the sizes are not swapped here,
// so d.page has to hold the landscape width and height already.
std::string page_size(const DesignSpec& d) {
    const bool landscape = d.document_layout && d.document_layout->orientation == LayoutOrientation::landscape;
    return fmt::format(R"(<w:pgSz w:w="{}" w:h="{}"{}/>)", docx_mm_twips(d.page.width_mm), docx_mm_twips(d.page.height_mm),
                       landscape ? R"( w:orient="landscape")" : "");
}

// zero clears only the four text margins, for a full-bleed cover; the header and footer distances
// keep their values.
std::string page_margins(const DesignSpec& d, bool zero) {
    const auto m = [&](double mm) { return zero ? 0 : docx_mm_twips(mm); };
    return fmt::format(R"(<w:pgMar w:top="{}" w:right="{}" w:bottom="{}" w:left="{}" w:header="{}" w:footer="{}" w:gutter="0"/>)",
                       m(d.page.margin_top_mm), m(d.page.margin_right_mm), m(d.page.margin_bottom_mm),
                       m(d.page.margin_left_mm), docx_mm_twips(d.page.header_mm), docx_mm_twips(d.page.footer_mm));
}

// Word reads a bare number as a built-in heading level, so "1" becomes STYLEREF 1. Anything else
// is a style name and needs quotes, or a name with a space such as 标题 1 would break into two
// arguments.
std::string only_digits_or_quoted(std::string_view styleref) {
    const bool digits = !styleref.empty() && styleref.find_first_not_of("0123456789") == std::string_view::npos;
    return digits ? "STYLEREF " + std::string(styleref) : "STYLEREF \"" + std::string(styleref) + "\"";
}

bool has_level1_heading(const IrBlocks& blocks) {
    for (const IrBlock& b : blocks)
        if (const auto* h = std::get_if<IrHeading>(&b.value); h && h->level == 1) return true;
    return false;
}

// Sets only font, size and colour; all other fields keep the StyleSpec defaults, so header and
// footer runs take nothing else from a named style.
StyleSpec run_look(std::string_view font, double size_pt, std::string_view color) {
    StyleSpec s;
    s.font = std::string(font);
    s.size_pt = size_pt;
    s.color = std::string(color);
    return s;
}

}  // namespace

// The relationship ids are fixed, so the package's relationships must give rId4 to the header and
// rId5 to the footer. Pass true only when that part is written, since a reference to a missing
// part makes the document invalid. The schema wants these references before the page size, margins
// and numbering.
std::string docx_section_properties(const DesignSpec& d, bool with_header, bool with_footer) {
    std::string out = "<w:sectPr>";
    if (with_header) out += R"(<w:headerReference w:type="default" r:id="rId4"/>)";
    if (with_footer) out += R"(<w:footerReference w:type="default" r:id="rId5"/>)";
    out += page_size(d);
    out += page_margins(d, false);
    // Body numbering restarts at 1 under a layout, so cover and contents pages do not count.
    // prefilled_contents searches for this exact string to switch to roman numerals; change both
    // together.
    if (d.document_layout) out += R"(<w:pgNumType w:fmt="decimal" w:start="1"/>)";
    else if (d.document_type == LegalDocumentType::due_diligence) out += R"(<w:pgNumType w:start="1"/>)";
    out += "</w:sectPr>";
    return out;
}

// cover and main_text are inserted as they are and must be finished WordprocessingML; nothing is
// escaped here.
std::string docx_document_part(const DesignSpec& d, std::string_view cover, std::string_view main_text,
                               bool with_header, bool with_footer) {
    std::string out(kXmlDeclaration);
    out += fmt::format(
        R"(<w:document {} {} xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
        R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
        R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>)",
        kNsW, kNsR);
    if (!cover.empty()) {
        out += cover;
        // A section ends at the paragraph that carries its properties, so this empty paragraph
        // closes the cover. It refers to no header or footer, and as the first section it has none
        // to inherit, which leaves the cover clear of both. The body's properties come last,
        // directly under w:body.
        out += "<w:p><w:pPr><w:sectPr>" + page_size(d) + page_margins(d, d.cover.full_bleed) + "</w:sectPr></w:pPr></w:p>";
    }
    out += main_text;
    out += docx_section_properties(d, with_header, with_footer);
    out += "</w:body></w:document>";
    return out;
}

// A complex field is five runs in fixed order: begin, instruction, separate, cached result, end.
// Readers show the cached text until the field is recalculated, and dirty asks Word to do that on
// opening. Only the cached text is escaped; rpr and the instruction must already be valid XML.
std::string docx_field_runs(std::string_view rpr, std::string_view instruction, std::string_view cached, bool dirty) {
    const std::string r(rpr);
    std::string out;
    out += "<w:r>" + r + (dirty ? R"(<w:fldChar w:fldCharType="begin" w:dirty="true"/>)" : R"(<w:fldChar w:fldCharType="begin"/>)") + "</w:r>";
    out += "<w:r>" + r + R"(<w:instrText xml:space="preserve"> )" + std::string(instruction) + " </w:instrText></w:r>";
    out += "<w:r>" + r + R"(<w:fldChar w:fldCharType="separate"/></w:r>)";
    out += "<w:r>" + r + R"(<w:t xml:space="preserve">)" + docx_escape_text(cached) + "</w:t></w:r>";
    out += "<w:r>" + r + R"(<w:fldChar w:fldCharType="end"/></w:r>)";
    return out;
}

std::string docx_styled_text_run(const DesignSpec& d, std::string_view font_role, double size_pt,
                                 std::string_view color_role, std::string_view text) {
    return docx_text_runs(docx_run_properties(d, run_look(font_role, size_pt, color_role)), text);
}

std::string docx_styled_field_runs(const DesignSpec& d, std::string_view font_role, double size_pt,
                                   std::string_view color_role, std::string_view instruction,
                                   std::string_view cached) {
    return docx_field_runs(docx_run_properties(d, run_look(font_role, size_pt, color_role)), instruction, cached, false);
}

std::string docx_header_part(const DesignSpec& d, const HeaderSpec& header, const IrBlocks& blocks,
                             std::string_view left_text) {
    DocxPpr p;
    if (const StyleSpec* s = d.style("页眉")) {
        p.border = docx_style_bottom_border(d, *s);
        p.spacing = docx_spacing(s->space_before_pt, s->space_after_pt, s->line, false);
    }
    // Word prints an error text when STYLEREF finds no matching paragraph, so without a level 1
    // heading the field is dropped and header.right is used instead. When both are available the
    // field wins.
    const bool styleref = !header.right_styleref.empty() && has_level1_heading(blocks);
    const bool has_right = !header.right.empty() || styleref;
    // The tab stop is needed only when both sides have text; placed at the text width, it ends the
    // right part at the right margin. A right part alone is right-aligned without a tab.
    if (!left_text.empty() && has_right)
        p.tabs = fmt::format(R"(<w:tabs><w:tab w:val="right" w:pos="{}"/></w:tabs>)", docx_text_width(d));
    p.jc = left_text.empty() && has_right ? "right" : "left";

    // Empty strings and sizes of zero or less in the header spec mean unset and fall back to the
    // header font, 9 pt and the muted colour.
    const std::string font = header.font.empty() ? "header" : header.font;
    const double size = header.size_pt > 0 ? header.size_pt : 9;
    const std::string color = header.color.empty() ? "muted" : header.color;
    std::string runs;
    if (!left_text.empty()) runs += docx_styled_text_run(d, font, size, color, left_text);
    if (!left_text.empty() && has_right) runs += "<w:r><w:tab/></w:r>";
    if (has_right) {
        if (styleref)
            runs += docx_styled_field_runs(d, font, size, color, only_digits_or_quoted(header.right_styleref), "章节");
        else
            runs += docx_styled_text_run(d, font, size, color, header.right);
    }
    return fmt::format("{}<w:hdr {} {}><w:p>{}{}</w:p></w:hdr>", kXmlDeclaration, kNsW, kNsR, docx_ppr(p), runs);
}

// Fails only for an unknown footer kind, and the message names it. All content sits in one
// paragraph with two tab stops, so the number of tabs before a piece decides where it lands.
std::expected<std::string, std::string> docx_footer_part(const DesignSpec& d, const IdentityContext& identity) {
    const FooterSpec& f = d.footer;
    const std::int64_t w = docx_text_width(d);
    DocxPpr p;
    // For a text width of 9000 the stops are at 4500 and 9000.
    p.tabs = fmt::format(R"(<w:tabs><w:tab w:val="center" w:pos="{}"/><w:tab w:val="right" w:pos="{}"/></w:tabs>)",
                         w / 2, w);
    if (const StyleSpec* s = d.style("页脚")) p.spacing = docx_spacing(s->space_before_pt, s->space_after_pt, s->line, false);
    p.jc = "left";

    const std::string font = f.font.empty() ? "footer" : f.font;
    const double size = f.size_pt > 0 ? f.size_pt : 10;
    const std::string color = f.color.empty() ? "muted" : f.color;
    const auto text = [&](std::string_view t) { return docx_styled_text_run(d, font, size, color, t); };
    const auto field = [&](std::string_view instruction, std::string_view cached) {
        return docx_styled_field_runs(d, font, size, color, instruction, cached);
    };
    constexpr std::string_view tab = "<w:r><w:tab/></w:r>";

    std::string runs;
    // The sample note goes first and so takes the left edge; the kinds below start with a tab to
    // step past it. Each of its missing attributes falls back separately.
    if (identity.sample) {
        const SampleNoteSpec& n = d.sample_note;
        runs += docx_styled_text_run(d, n.font.empty() ? font : n.font, n.size_pt > 0 ? n.size_pt : 8,
                                     n.color.empty() ? "sample" : n.color,
                                     n.text.empty() ? "示例文本 · 内容虚构" : n.text);
    }
    const std::string& kind = f.kind;
    // An empty kind is valid and adds nothing, leaving the sample note alone or an empty
    // paragraph.
    if (kind.empty()) {
    } else if (kind == "center_page") {
        runs += std::string(tab) + field("PAGE", "1");
    } else if (kind == "dash_page") {
        runs += std::string(tab) + text("— ") + field("PAGE", "1") + text(" —");
    } else if (kind == "page_of_total_cn") {
        runs += std::string(tab) + text("第 ") + field("PAGE", "1") + text(" 页 共 ") + field("NUMPAGES", "1") + text(" 页");
    } else if (kind == "left_firm_right_slash") {
        // This tab puts the text at the centre stop, and the next one moves the page count to the
        // right edge.
        runs += tab;
        const std::string left = memo_footer_left_text(identity, f.left);
        if (!left.empty()) runs += text(left);
        runs += std::string(tab) + field("PAGE", "1") + text(" / ") + field("NUMPAGES", "2");
    } else if (kind == "left_secret_right_page") {
        runs += tab;
        std::string left = f.left;
        // Sample wording left in the design is dropped for a real document; an actual value stays.
        if (!identity.sample && is_sample_text(left)) left.clear();
        if (!left.empty()) runs += text(left);
        // Written even when the text is empty, otherwise the page number would slide from the
        // right edge to the centre.
        runs += tab;
        // The page number may have its own font, size and colour, each falling back to the
        // footer's value.
        runs += docx_styled_field_runs(d, f.page_font.empty() ? font : f.page_font,
                                       f.page_size_pt > 0 ? f.page_size_pt : size,
                                       f.page_color.empty() ? color : f.page_color, "PAGE", "1");
    } else {
        return std::unexpected(fmt::format("页脚 kind `{}` 尚未实现", kind));
    }
    return fmt::format("{}<w:ftr {} {}><w:p>{}{}</w:p></w:ftr>", kXmlDeclaration, kNsW, kNsR, docx_ppr(p), runs);
}

// A single centred PAGE field without tab stops or sample note. cached_page is what readers show
// before recalculating, so it should suit the section's number format. Only the w namespace is
// declared because no r: attribute is used.
std::string docx_toc_footer_part(const DesignSpec& d, std::string_view cached_page) {
    const FooterSpec& f = d.footer;
    const std::string runs = docx_styled_field_runs(d, f.font.empty() ? "footer" : f.font, f.size_pt > 0 ? f.size_pt : 9,
                                                    f.color.empty() ? "muted" : f.color, "PAGE", cached_page);
    return fmt::format(R"({}<w:ftr {}><w:p><w:pPr><w:jc w:val="center"/></w:pPr>{}</w:p></w:ftr>)", kXmlDeclaration, kNsW,
                       runs);
}

// A part that is disabled or has nothing to show stays at its default in the result. An error from
// the footer aborts the whole call, even if the header was already built.
std::expected<DocxFrameParts, std::string> docx_frame_parts(const DesignSpec& d, const IdentityContext& identity,
                                                            const IrBlocks& blocks) {
    DocxFrameParts parts;
    if (d.header.enabled) {
        if (!d.document_layout) {
            if (auto left = header_left_text(d, identity, blocks))
                parts.header1 = docx_header_part(d, d.header, blocks, *left);
        } else {
            const std::string title = document_title_text(d, identity, blocks);
            // Works on a copy so the design itself is not altered: under a layout the title goes
            // on the left and the firm on the right.
            HeaderSpec copy = d.header;
            copy.enabled = true;
            copy.right = identity_field_text(identity.sample, identity.firm_name, "××律师事务所").value_or("");
            // Has to be cleared, because docx_header_part prefers the field over header.right and
            // would hide the firm name.
            copy.right_styleref.clear();
            // Without a title there is no header at all, even when the firm is known.
            if (!title.empty()) parts.header1 = docx_header_part(d, copy, blocks, title);
        }
    }
    if (d.footer.enabled) {
        // Under a layout a centred page number needs no tab stops and cannot fail; other kinds go
        // through docx_footer_part.
        if (d.document_layout && d.footer.kind == "center_page") {
            parts.footer1 = docx_toc_footer_part(d, "1");
        } else {
            auto footer = docx_footer_part(d, identity);
            if (!footer) return std::unexpected(footer.error());
            parts.footer1 = std::move(*footer);
        }
    }
    return parts;
}

}  // namespace qm::exports

// Body blocks of the designed Word package that stand on their own: the
// title, pictures with caption and note, rules, the label/value table, and
// the adjustments made to a block's first paragraph afterwards (bookmarks
// for the contents, page breaks before annexes).
#include <algorithm>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "documents/export/design_docx.h"

namespace qm::exports {

using namespace export_design;

namespace {

// Tries the roles in the order given and returns the first one the design defines. Empty names are
// skipped, so an unset caption or note style in the design falls through to the next choice. The
// last resort 正文 is returned without a check, which is why callers still read its style through
// docx_style_or.
std::string first_present_role(const DesignSpec& d, std::initializer_list<std::string_view> roles) {
    for (std::string_view r : roles)
        if (!r.empty() && d.style(r)) return std::string(r);
    return "正文";
}

// "<w:p>" + properties of the role's style, changed by `adjust` + runs + "</w:p>".
template <class Adjust>
std::string paragraph_with(const DesignSpec& d, std::string_view role, const IrInlines& inlines, Adjust adjust) {
    // A copy, so that what `adjust` changes stays in this one paragraph and never reaches the
    // shared design.
    StyleSpec style = docx_style_or(d, role, docx_empty_style());
    adjust(style);
    std::string out = "<w:p>" + docx_paragraph_properties(d, role, style, "");
    docx_inline_runs(d, style, inlines, false, false, out);
    out += "</w:p>";
    return out;
}

IrInlines one_text(std::string text) {
    IrInlines inlines;
    inlines.push_back(IrInline{IrText{std::move(text)}});
    return inlines;
}

}  // namespace

// Returns an empty string when the design has no title rule, so callers can pass the result on as
// the title's extra border without a check.
std::string docx_title_rule(const DesignSpec& d) {
    if (!d.blocks.title_rule) return {};
    return docx_bottom_rule_border(d, d.blocks.title_rule->pt, d.blocks.title_rule->color, 3);
}

// The rule is an empty paragraph whose only visible part is its bottom border, 0.5 pt wide.
std::string docx_rule_block(const DesignSpec& d) {
    return "<w:p>" +
           docx_paragraph_properties(d, "正文", docx_style_or(d, "正文", docx_empty_style()),
                                     docx_bottom_rule_border(d, 0.5, "rule", 1)) +
           "</w:p>";
}

// Fits a picture into the text width and a share of the page height, keeping its proportions. The
// work is done in twips and the result is in EMU, 635 to a twip. With 9000 twips of width, a 297
// mm page and a share of 0.45, the height limit is 7577. An 800 by 1200 px picture would be 9000
// by 13500, so it becomes 5051 by 7577 twips.
DocxPictureSize docx_picture_size(const DesignSpec& d, std::uint32_t width_px, std::uint32_t height_px) {
    const FigureSpec& f = d.figure;
    // A negative side margin counts as zero, so it cannot push the picture out beyond the page
    // margins.
    std::int64_t avail_w = docx_mm_twips(d.page.width_mm - d.page.margin_left_mm - d.page.margin_right_mm -
                                         2 * std::max(f.side_margin_mm, 0.0));
    // Margins that leave almost nothing, or less than nothing, still yield a box 200 twips wide,
    // so the later arithmetic stays positive.
    if (avail_w < 201) avail_w = 200;
    const double m = f.max_height_frac > 0 ? f.max_height_frac : 0.45;
    // The pack fraction can only lower the limit. With m at 0.45, a value of 0.1 is raised to
    // 0.15, 0.3 is used as it is, and 0.6 is held to 0.45.
    const double share = f.pack_height_frac > 0 ? std::min(m, std::max(f.pack_height_frac, 0.15)) : m;
    std::int64_t avail_h = docx_round(share * d.page.height_mm * 1440 / 25.4);
    if (avail_h < 201) avail_h = 200;
    // Pixel counts matter only as a ratio, so a small picture is enlarged to the full width as
    // well. A width of zero is replaced by one to avoid dividing by zero.
    const double r = static_cast<double>(height_px) / static_cast<double>(width_px == 0 ? 1 : width_px);
    std::int64_t w = avail_w, h = docx_round(static_cast<double>(avail_w) * r);
    if (h > avail_h && r > 0) {
        w = docx_round(static_cast<double>(avail_h) / r);
        h = avail_h;
    }
    w = std::min(w, avail_w);
    h = std::min(h, avail_h);
    // A side that rounds to zero is written as one twip. A picture 100000 px wide and 1 px high
    // gets a height of 0.09 twips at a width of 9000, hence 635 EMU.
    return DocxPictureSize{.cx = w < 1 ? 635 : w * 635, .cy = h < 1 ? 635 : h * 635};
}

// Writes up to three paragraphs in a fixed order: the alt text as caption, the picture, then the
// title or the design's source text as note.
std::string docx_image_block(const DesignSpec& d, const IdentityContext& identity,
                             const std::vector<DesignDocxImage>& images, std::uint32_t& picture_counter,
                             const IrImage& block) {
    const std::string alt(core::trim_unicode_whitespace(block.alt));
    const auto found = std::find_if(images.begin(), images.end(),
                                    [&](const DesignDocxImage& i) { return i.reference == block.url; });
    // Without a matching image the block becomes one line of placeholder text holding the alt
    // text. The counter is left alone, so numbers are used up only by pictures really written.
    if (found == images.end()) return docx_text_paragraph(d, first_present_role(d, {"图注"}), "[图：" + alt + "]");

    const std::string caption_role = first_present_role(d, {d.figure.caption_style, "图题"});
    const std::string note_role = first_present_role(d, {d.figure.note_style, "图注"});
    std::string out;
    // The caption stands above its picture, so it has to stay with the next paragraph or a page
    // break could part them.
    if (!alt.empty()) out += paragraph_with(d, caption_role, one_text(alt), [](StyleSpec& s) { s.keep_with_next = true; });

    const DocxPictureSize size = docx_picture_size(d, found->width, found->height);
    // The counter belongs to the caller and is shared across calls, which gives each picture in
    // the body, nested ones included, its own number.
    const std::uint32_t n = ++picture_counter;
    DocxPpr p;
    p.keep_next = true;
    // No style's line spacing is carried over here, because Word crops an inline picture to an
    // exact line height.
    p.spacing = docx_spacing(d.figure.image_before_pt, d.figure.image_after_pt, LineSpec{}, true);
    p.jc = "center";
    out += "<w:p>" + docx_ppr(p) + "<w:r>" + docx_inline_image(found->rel_id, found->file_name, size.cx, size.cy, n) +
           "</w:r></w:p>";

    std::string note(core::trim_unicode_whitespace(block.title));
    // The design's source text stands in only when the image has no title of its own. If that text
    // is sample wording, it is used only for a sample document.
    if (note.empty() && !d.figure.source_text.empty() && (identity.sample || !is_sample_text(d.figure.source_text)))
        note = d.figure.source_text;
    if (!note.empty()) out += docx_text_paragraph(d, note_role, note);
    return out;
}

// Writes a borderless table of two columns, followed by a thin rule if the design asks for one.
// The label role 信息标签 is used without a fallback of its own, since table_block checks that style
// before calling.
std::string docx_label_value_table(const DesignSpec& d, const std::vector<IrInlines>& header,
                                   const std::vector<std::vector<IrInlines>>& rows) {
    const std::int64_t text_w = docx_text_width(d);
    const double label_mm = d.blocks.table.label_width_mm;
    // The default of 1020 twips is about 18 mm. The value column takes whatever is left, so both
    // columns add up to the text width.
    const std::int64_t label_w = label_mm > 0 ? docx_mm_twips(label_mm) : 1020;
    const std::int64_t value_w = text_w - label_w;
    const std::string value_role = d.style("信息值") ? "信息值" : "正文";

    const auto cell = [&](std::int64_t width, std::string_view role, const IrInlines& inlines) {
        const StyleSpec style = docx_style_or(d, role, docx_empty_style());
        std::string p = "<w:p>" + docx_paragraph_properties(d, role, style, "");
        docx_inline_runs(d, style, inlines, false, false, p);
        p += "</w:p>";
        return fmt::format(R"(<w:tc><w:tcPr><w:tcW w:w="{}" w:type="dxa"/></w:tcPr>{}</w:tc>)", width,
                           docx_close_container(p));
    };
    std::string out = fmt::format(R"(<w:tbl><w:tblPr><w:tblOverlap w:val="never"/><w:tblW w:w="{}" w:type="dxa"/><w:jc w:val="left"/><w:tblBorders>)",
                                  text_w);
    // Each side is written out with size zero, including the inner ones, so the table states for
    // itself that it has no borders.
    for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"})
        out += docx_border_side(side, 0, std::nullopt);
    // Fixed layout makes Word keep the grid widths instead of fitting columns to their content.
    // The child elements of w:tblPr have a set order in the schema, so new ones must go in at
    // their proper place.
    out += R"(</w:tblBorders><w:tblLayout w:type="fixed"/><w:tblCellMar><w:top w:w="20" w:type="dxa"/><w:left w:w="0" w:type="dxa"/>)"
           R"(<w:bottom w:w="20" w:type="dxa"/><w:right w:w="80" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblGrid>)";
    out += fmt::format(R"(<w:gridCol w:w="{}"/><w:gridCol w:w="{}"/></w:tblGrid>)", label_w, value_w);
    const auto row = [&](const std::vector<IrInlines>& cells) {
        // A row with fewer than two cells is dropped, and cells after the second are not written.
        if (cells.size() < 2) return;
        out += "<w:tr>" + cell(label_w, "信息标签", cells[0]) + cell(value_w, value_role, cells[1]) + "</w:tr>";
    };
    // The header holds a label/value pair like the others, so it is written as an ordinary first
    // row.
    row(header);
    for (const auto& r : rows) row(r);
    out += "</w:tbl>";
    if (d.blocks.meta_rule) {
        DocxPpr p;
        p.border = docx_bottom_rule_border(d, d.blocks.meta_rule->pt, d.blocks.meta_rule->color, 1);
        // The rule hangs on an empty paragraph; an exact line of 4 pt keeps that from taking the
        // height of a full text line.
        p.spacing = docx_spacing(4, 8, LineSpec{.rule = "exact", .pt = 4}, false);
        out += "<w:p>" + docx_ppr(p) + "</w:p>";
    }
    return out;
}

// Wraps the runs of the first paragraph that has properties in a bookmark, and leaves the output
// alone if there is none. Block 0 gets id 1 and the name QMHeading1, and links from the contents
// must use that same name.
void docx_bookmark_first_paragraph(std::string& output, std::size_t block_index) {
    const std::size_t ppr_end = output.find("</w:pPr>");
    if (ppr_end == std::string::npos) return;
    const std::size_t p_end = output.find("</w:p>", ppr_end);
    if (p_end == std::string::npos) return;
    const std::size_t n = block_index + 1;
    // The end mark goes in first because it lies further on; inserting the start mark first would
    // shift p_end. The 8 below is the length of "</w:pPr>".
    output.insert(p_end, fmt::format(R"(<w:bookmarkEnd w:id="{}"/>)", n));
    output.insert(ppr_end + 8, fmt::format(R"(<w:bookmarkStart w:id="{0}" w:name="QMHeading{0}"/>)", n));
}

void docx_page_break_first_paragraph(std::string& output) {
    const std::size_t ppr_end = output.find("</w:pPr>");
    if (ppr_end == std::string::npos) return;
    // Only the first paragraph's properties are searched, so a page break in a later paragraph
    // does not stop this one.
    if (std::string_view(output).substr(0, ppr_end).find("<w:pageBreakBefore") != std::string_view::npos) return;
    const std::size_t limit = ppr_end + 10;
    std::size_t at = ppr_end;
    // The schema orders the children of w:pPr, and pageBreakBefore must precede all the elements
    // listed here. The earliest one found marks the spot: with keepNext, spacing and jc present,
    // it goes in just before spacing. If none is present, it goes at the end of the properties.
    for (std::string_view mark : {"<w:widowControl", "<w:pBdr", "<w:shd", "<w:tabs", "<w:spacing", "<w:ind", "<w:jc",
                                  "<w:outlineLvl", "</w:pPr>"}) {
        const std::size_t found = output.find(mark);
        if (found != std::string::npos && found + mark.size() <= limit) at = std::min(at, found);
    }
    output.insert(at, R"(<w:pageBreakBefore w:val="true"/>)");
}

}  // namespace qm::exports

namespace qm::exports {

using namespace export_design;

// Returns nothing if the block is no heading or is a salutation left to the closing sequence; the
// caller then writes no text for it.
std::optional<std::string> docx_heading_block(const DesignSpec& d, const IrBlocks& blocks, std::size_t index) {
    const auto* h = std::get_if<IrHeading>(&blocks[index].value);
    if (!h) return std::nullopt;
    const ClosingKind kind = closing_line_kind(h->text);
    if (kind == ClosingKind::salutation && d.style("此致")) return std::nullopt;  // the closing sequence writes it
    if (kind == ClosingKind::annex && d.style("此致")) return docx_text_paragraph(d, "正文", "附：");

    const HeadingNumbering n = heading_numbering_level(d, h->level, h->text);
    // Levels other than 1 and 2 share 标题 3. A demoted heading, or one whose style the design
    // lacks, is set as body text.
    std::string role = n.demote ? "正文" : n.level == 1 ? "标题 1" : n.level == 2 ? "标题 2" : "标题 3";
    if (!d.style(role)) role = "正文";

    // A design with an h1_num font sets the leading number apart in its own run at 20 pt, with an
    // ideographic space before the rest. This path works from the plain heading text, so inline
    // formatting is not carried over.
    if (!n.demote && n.level == 1 && d.font("h1_num")) {
        if (auto split = split_leading_number(h->text)) {
            const StyleSpec style = d.style("标题 1") ? *d.style("标题 1") : docx_style_or(d, "正文", docx_empty_style());
            StyleSpec number = style;
            number.font = "h1_num";
            number.color = "emphasis";
            number.size_pt = 20;
            number.bold = false;
            return "<w:p>" + docx_paragraph_properties(d, role, style, "") +
                   docx_text_runs(docx_run_properties(d, number), split->first) +
                   docx_text_runs(docx_run_properties(d, style), "\u3000" + split->second) + "</w:p>";
        }
    }
    const bool before_table = index + 1 < blocks.size() && std::holds_alternative<IrTable>(blocks[index + 1].value);
    // Keeps this heading on the same page as the table right after it. The change is made on a
    // copy of the style, so other headings are not affected.
    if (before_table && h->text.find("下一步行动") != std::string::npos) {
        StyleSpec style = docx_style_or(d, role, docx_empty_style());
        style.keep_with_next = true;
        std::string out = "<w:p>" + docx_paragraph_properties(d, role, style, "");
        docx_inline_runs(d, style, h->inlines, false, false, out);
        return out + "</w:p>";
    }
    return docx_paragraph(d, role, h->inlines, "");
}

// The order of the tests decides when several fit: table caption, then the conventions of
// paragraph_role, then metadata, party line and body text. A caption counts only directly before a
// table, and metadata only directly after the title.
std::string docx_paragraph_block_role(const DesignSpec& d, const IrBlocks& blocks, std::size_t index,
                                      bool after_title) {
    const auto* p = std::get_if<IrParagraph>(&blocks[index].value);
    const std::string text = p ? std::string(core::trim_unicode_whitespace(inline_plain_text(p->inlines))) : "";
    const bool before_table = index + 1 < blocks.size() && std::holds_alternative<IrTable>(blocks[index + 1].value);
    if (d.style("表题") && is_table_caption(text) && before_table) return "表题";
    if (auto role = paragraph_role(d, blocks, index)) return *role;
    if (after_title && d.style("元信息")) return "元信息";
    if (d.style("当事人") && is_party_line(text)) return "当事人";
    return "正文";
}

}  // namespace qm::exports

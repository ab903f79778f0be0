// First pages of the designed Word package: the letterhead cover of a firm
// letter (the same content and geometry as the PDF one), the document cover
// and the full-bleed band cover of reports. A missing identity field, style
// or picture leaves its line out; a cover never fails.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "documents/export/design_docx.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/pictures.h"
#include "documents/export_design/typst_writer.h"

namespace qm::exports {

using namespace export_design;

namespace {

// In the order the WordprocessingML schema expects inside tblBorders; keep it when editing.
constexpr std::string_view kSides[] = {"top", "left", "bottom", "right", "insideH", "insideV"};

std::string trimmed_doc_title(const DesignSpec& d) { return std::string(core::trim_unicode_whitespace(d.doc_title)); }

// Writes all six sides explicitly with width 0 and no colour, so the layout tables do not rely on
// default borders.
std::string borderless() {
    std::string out = "<w:tblBorders>";
    for (std::string_view side : kSides) out += docx_border_side(side, 0, std::nullopt);
    return out + "</w:tblBorders>";
}

// A line of a cover in its role; the stand-in style when the design lacks it.
std::string cover_line(const DesignSpec& d, std::string_view role, std::string_view text) {
    return docx_text_paragraph(d, role, text);
}

}  // namespace

// Builds the cover strictly top to bottom: an optional two-column letterhead table, a gap, the
// title lines, the number, a second gap, then the date and sample note. Optional lines are tested
// one by one, but both gaps are written in any case, so the vertical rhythm survives missing
// fields.
std::string write_docx_letterhead_cover(const DocxBodyContext& context, const IrBlocks& blocks) {
    const DesignSpec& d = context.design;
    const IdentityContext& id = context.identity;
    const bool sample = id.sample;
    const CoverGeometry g = cover_geometry(d);

    // Letterhead: firm and logo on the left, the address lines on the right.
    std::string left, right;
    // Tracks text on the left only; a picture is tracked by has_logo. Either one, or an address on
    // the right, is enough to bring in the table.
    bool left_line = false;
    const auto firm = identity_field_text(sample, id.firm_name, "××律师事务所");
    if (firm) {
        left += cover_line(d, "封面抬头所名", *firm);
        left_line = true;
    }
    const auto logo = std::find_if(context.images.begin(), context.images.end(),
                                   [](const DesignDocxImage& i) { return i.reference == kIdentityLogoImage; });
    const bool has_logo = logo != context.images.end();
    if (has_logo) {
        // Advances the counter held by the context, so this picture takes a number and later
        // pictures continue after it.
        const std::uint32_t n = ++context.picture_counter;
        const std::int64_t cy = 504000;
        // The height is fixed and the width follows the picture's proportions: 300 by 100 pixels
        // gives 3 × 504000 = 1512000. A zero height is treated as 1 to avoid dividing by zero, and
        // the result is at least 1 so the extent is never zero.
        const std::int64_t cx = std::max<std::int64_t>(
            docx_round(static_cast<double>(logo->width) / std::max<std::uint32_t>(logo->height, 1) * 504000.0), 1);
        DocxPpr p;
        p.keep_next = true;
        p.spacing = docx_spacing(0, 4, LineSpec{}, true);
        p.jc = "left";
        left += "<w:p>" + docx_ppr(p) + "<w:r>" + docx_inline_image(logo->rel_id, logo->file_name, cx, cy, n) +
                "</w:r></w:p>";
    }
    // The text placeholder is for samples whose identity carries no logo; a real letter without a
    // logo simply has no line here.
    if (sample && !identity_logo_png(id) && !d.cover.head_logo_placeholder.empty()) {
        left += cover_line(d, "封面抬头标志", d.cover.head_logo_placeholder);
        left_line = true;
    }
    for (const std::string& a : cover_address_lines(d, id)) right += cover_line(d, "封面抬头地址", a);

    std::string out;
    if (left_line || !right.empty() || has_logo) {
        const std::int64_t w = docx_text_width(d);
        // The second column takes the remainder, so an odd width loses nothing: 9071 splits into
        // 4535 and 4536, and the grid still adds up to the table width.
        const std::int64_t w1 = w / 2, w2 = w - w1;
        out += fmt::format(R"(<w:tbl><w:tblPr><w:tblOverlap w:val="never"/><w:tblW w:w="{}" w:type="dxa"/><w:jc w:val="left"/>)", w);
        out += borderless();
        out += R"(<w:tblLayout w:type="fixed"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="0" w:type="dxa"/>)"
               R"(<w:bottom w:w="0" w:type="dxa"/><w:right w:w="80" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblGrid>)";
        out += fmt::format(R"(<w:gridCol w:w="{}"/><w:gridCol w:w="{}"/></w:tblGrid><w:tr>)", w1, w2);
        // A Word table cell has to end with a paragraph, and either side may be empty here, so
        // both contents go through docx_close_container.
        out += fmt::format(R"(<w:tc><w:tcPr><w:tcW w:w="{}" w:type="dxa"/></w:tcPr>{}</w:tc>)", w1, docx_close_container(left));
        out += fmt::format(R"(<w:tc><w:tcPr><w:tcW w:w="{}" w:type="dxa"/></w:tcPr>{}</w:tc>)", w2, docx_close_container(right));
        out += "</w:tr></w:tbl>";
    }

    // The title block a third of the way down.
    out += docx_fixed_height_paragraph(d, g.first_gap_mm);
    const std::string kind = trimmed_doc_title(d);
    // A sample shows a fixed specimen title spread over several roles; a real letter derives its
    // title from the identity and the blocks instead.
    if (sample) {
        if (firm) out += cover_line(d, "封面题行16", *firm);
        out += cover_line(d, "封面题行16", "关于");
        if (auto to = identity_field_text(sample, id.addressee, "××贸易有限公司")) out += cover_line(d, "封面题行18", *to);
        out += cover_line(d, "封面题行18", "解除采购合同相关事项");
        out += cover_line(d, "封面题行16", "之");
        if (!kind.empty()) out += cover_line(d, "封面文书名", kind);
    } else {
        const std::string title = document_title_text(d, id, blocks);
        // One role is chosen for the whole title, preferring the larger title line, then the
        // smaller, then the document name, so wrapped lines never mix styles.
        const std::string_view role = d.style("封面题行18")   ? "封面题行18"
                                      : d.style("封面题行16") ? "封面题行16"
                                                              : "封面文书名";
        // Each part becomes a paragraph of its own, so the breaks are fixed here and not left to
        // Word's line wrapping.
        for (const std::string& part : split_chars_into_lines(title, 16)) out += cover_line(d, role, part);
        // The document kind is added below unless the title already reads as that kind of letter,
        // which would print it twice.
        if (!kind.empty() && !title_is_letter_like(title, kind)) out += cover_line(d, "封面文书名", kind);
    }

    // Number, the gap down to the date, the date, the sample note.
    if (auto no = identity_field_text(sample, id.doc_no_prefix, d.cover.doc_no)) out += cover_line(d, "封面文号", *no);
    out += docx_fixed_height_paragraph(d, g.second_gap_mm);
    if (const std::string date = signature_date_text(d, id); !date.empty()) out += cover_line(d, "封面日期", date);
    if (sample && !d.sample_note.text.empty()) out += cover_line(d, "封面样张", d.sample_note.text);
    return out;
}

std::string docx_document_cover(const DesignSpec& d, const IdentityContext& identity, const IrBlocks& blocks) {
    const PageSpec& p = d.page;
    // With a layout the gap is 15% of the height between the margins, held to 10 to 40 mm. A 297
    // mm page with 25 mm margins gives 0.15 × 247 = 37.05 mm. The same gap is used above the title
    // and again below the addressee.
    const double gap = d.document_layout ? std::clamp(0.15 * (p.height_mm - p.margin_top_mm - p.margin_bottom_mm), 10.0, 40.0)
                                         : 40.0;
    std::string out = docx_fixed_height_paragraph(d, gap);

    const std::string title = document_title_text(d, identity, blocks);
    // The size is needed only to estimate how many characters fit on a line. 26 applies when the
    // title style is missing; a style without a size falls back to the body size, then to 10.5.
    double size = 26;
    if (const StyleSpec* s = d.style("封面文书名")) {
        if (s->size_pt > 0) size = s->size_pt;
        else if (const StyleSpec* body = d.style("正文"); body && body->size_pt > 0) size = body->size_pt;
        else size = 10.5;
    }
    IrInlines inlines;
    bool split = false;
    if (d.document_type == LegalDocumentType::due_diligence) {
        // The text width is in twips and a full-width character takes about size × 20 of them. A
        // width of 8844 at 26 pt gives 8844 / 520, rounded down to 17, so a title of 18 characters
        // is split.
        const double per_line = std::floor(static_cast<double>(docx_text_width(d)) / (size * 20));
        if (static_cast<double>(core::count_scalars(title)) > per_line) {
            // Longest suffix first: a title ending in 法律尽职调查报告 also ends in 尽职调查报告, and trying the
            // shorter one first would strand 法律 on the upper line. A title that consists of the
            // suffix alone fails the size test and stays whole, which avoids an empty first line.
            for (std::string_view suffix : {"法律尽职调查报告", "尽职调查报告", "尽调报告"}) {
                if (title.size() > suffix.size() && std::string_view(title).ends_with(suffix)) {
                    inlines.push_back(IrInline{IrText{title.substr(0, title.size() - suffix.size())}});
                    inlines.push_back(IrInline{IrLineBreak{}});
                    inlines.push_back(IrInline{IrText{std::string(suffix)}});
                    split = true;
                    break;
                }
            }
        }
    }
    // Titles that fit, other document types and long titles without a known suffix stay in one run
    // and wrap as Word decides.
    if (!split) inlines.push_back(IrInline{IrText{title}});
    out += docx_paragraph(d, "封面文书名", inlines, "");

    if (auto to = identity_field_text(identity.sample, identity.addressee, "××贸易有限公司"))
        out += docx_text_paragraph(d, "封面副题", *to);
    out += docx_fixed_height_paragraph(d, gap);
    if (auto firm = identity_field_text(identity.sample, identity.firm_name, "××律师事务所"))
        out += docx_text_paragraph(d, "封面信息", *firm);
    if (const std::string date = signature_date_text(d, identity); !date.empty())
        out += docx_text_paragraph(d, "封面信息", date);
    return out;
}

// Stacks a coloured one-cell table holding the title, a gap, a table of label and value rows, a
// second gap and the firm. The band can only reach the page edges when d.cover.full_bleed makes
// docx_document_part set the cover section's margins to zero.
std::string docx_band_cover(const DesignSpec& d, const IdentityContext& identity, const IrBlocks& blocks) {
    const bool sample = identity.sample;
    const std::int64_t w = docx_mm_twips(d.page.width_mm);
    // Both branches yield twips; 4819 is about 85 mm.
    const std::int64_t h = d.cover.band_height_mm > 0 ? docx_mm_twips(d.cover.band_height_mm) : 4819;
    const std::string band = docx_palette_color(d, "band");

    std::string title, subtitle;
    if (sample) {
        title = "××科技有限公司法律尽职调查报告";
        subtitle = "（摘要版）";
    } else {
        title = document_title_text(d, identity, blocks);
        const std::string kind = trimmed_doc_title(d);
        // The subtitle stays empty when the document kind is blank or the title already expresses
        // it.
        if (!kind.empty() && !title_is_letter_like(title, kind)) subtitle = kind;
    }
    std::string cell;
    if (!title.empty()) cell += docx_text_paragraph(d, "封面报告名", title);
    if (!core::trim_unicode_whitespace(subtitle).empty()) cell += docx_text_paragraph(d, "封面副题", subtitle);

    // Widths of type pct count fiftieths of a percent, so 5000 is the full width available between
    // the margins.
    std::string out = R"(<w:tbl><w:tblPr><w:tblOverlap w:val="never"/><w:tblW w:w="5000" w:type="pct"/><w:jc w:val="center"/>)";
    out += borderless();
    out += R"(<w:tblLayout w:type="fixed"/><w:tblCellMar><w:top w:w="320" w:type="dxa"/><w:left w:w="0" w:type="dxa"/>)"
           R"(<w:bottom w:w="280" w:type="dxa"/><w:right w:w="0" w:type="dxa"/></w:tblCellMar></w:tblPr>)";
    // The exact row height keeps the band the same size for any title, but content taller than the
    // band is cut off instead of stretching it. Bottom alignment rests the title on the lower
    // edge, and argument 0 feeds both the grid and the cell so their widths agree.
    out += fmt::format(R"(<w:tblGrid><w:gridCol w:w="{0}"/></w:tblGrid><w:tr><w:trPr><w:cantSplit w:val="true"/><w:trHeight w:val="{1}" w:hRule="exact"/></w:trPr>)"
                       R"(<w:tc><w:tcPr><w:tcW w:w="{0}" w:type="dxa"/><w:shd w:val="clear" w:color="auto" w:fill="{2}"/><w:vAlign w:val="bottom"/></w:tcPr>)",
                       w, h, docx_escape_text(band));
    out += docx_close_container(cell) + "</w:tc></w:tr></w:tbl>";
    out += docx_fixed_height_paragraph(d, 18);

    // Rows are gathered first because a table without rows must not be written; a real report with
    // neither addressee nor date skips the table altogether.
    std::vector<std::pair<std::string, std::string>> rows;
    if (auto to = identity_field_text(sample, identity.addressee, "××贸易有限公司")) rows.emplace_back("委托方", *to);
    if (sample) rows.emplace_back("目标公司", "××科技有限公司");
    if (std::string date = signature_date_text(d, identity); !date.empty()) rows.emplace_back("报告日期", std::move(date));
    if (sample) rows.emplace_back("版本", "摘要版\u3000V0.9");
    if (!rows.empty()) {
        // With a fixed layout the total has to equal the two columns, 1587 + 2381 = 3968; change
        // the three together, along with the cell widths in the loop below.
        out += R"(<w:tbl><w:tblPr><w:tblOverlap w:val="never"/><w:tblW w:w="3968" w:type="dxa"/><w:jc w:val="center"/>)";
        out += borderless();
        out += R"(<w:tblLayout w:type="fixed"/><w:tblCellMar><w:top w:w="40" w:type="dxa"/><w:left w:w="80" w:type="dxa"/>)"
               R"(<w:bottom w:w="40" w:type="dxa"/><w:right w:w="80" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblGrid>)"
               R"(<w:gridCol w:w="1587"/><w:gridCol w:w="2381"/></w:tblGrid>)";
        for (const auto& [label, value] : rows)
            out += R"(<w:tr><w:tc><w:tcPr><w:tcW w:w="1587" w:type="dxa"/></w:tcPr>)" +
                   docx_close_container(docx_text_paragraph(d, "封面标签", label)) +
                   R"(</w:tc><w:tc><w:tcPr><w:tcW w:w="2381" w:type="dxa"/></w:tcPr>)" +
                   docx_close_container(docx_text_paragraph(d, "封面值", value)) + "</w:tc></w:tr>";
        out += "</w:tbl>";
    }
    out += docx_fixed_height_paragraph(d, 70);
    if (auto firm = identity_field_text(sample, identity.firm_name, "××律师事务所"))
        out += docx_text_paragraph(d, "封面律所", *firm);
    if (sample && !d.sample_note.text.empty()) out += docx_text_paragraph(d, "封面样张", d.sample_note.text);
    return out;
}

}  // namespace qm::exports

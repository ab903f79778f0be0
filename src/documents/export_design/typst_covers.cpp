// The first page of a designed PDF: the letterhead cover of a law-firm letter
// (firm, logo and address on top, a centred title block, the document number,
// the date near the bottom) and the report cover (a full-width coloured band
// with the report title, an information table, the firm). A missing identity
// field, style or picture leaves its line out; a cover never fails.
#include <algorithm>

#include "foundation/core/utf8.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/typst_writer.h"

namespace qm::export_design {

namespace {

// The logo is found by exact comparison with this name, so whatever fills the image list has to
// use the same spelling.
constexpr std::string_view kLogoSource = "export-identity-logo";
// Enters only the gap arithmetic of cover_geometry. The letterhead writes 14mm into the markup
// itself, so a new logo height has to be set in both places.
constexpr double kLogoHeightMm = 14;

// Joins number and unit without a space, as Typst needs for a length literal.
std::string mm(double v) { return typst_number(v) + "mm"; }
std::string gap(double v) { return "#v(" + mm(v) + ")\n"; }

std::string trimmed_doc_title(const DesignSpec& design) {
    return std::string(core::trim_unicode_whitespace(design.doc_title));
}

// Counts document pictures too, because the result becomes the number in the /img/ path: in a list
// of a.png and then the logo it is 1. The first match wins.
std::optional<size_t> logo_index(const TypstWriterContext& context) {
    for (size_t i = 0; i < context.images.size(); ++i)
        if (context.images[i].source == kLogoSource) return i;
    return std::nullopt;
}

}  // namespace

// Derives the two vertical gaps of the letterhead from page size and margins. With height 297,
// margins 30 and 28, fraction 0.32 and date distance 20, the first gap is 95.04 - 30 - 14 = 51.04.
CoverGeometry cover_geometry(const DesignSpec& design) {
    const PageSpec& p = design.page;
    const CoverSpec& c = design.cover;
    const double frac = c.title_from_page_frac > 0 ? c.title_from_page_frac : 0.32;
    CoverGeometry g;
    // On a short page the difference can turn negative: height 60 with a 10 mm top margin gives
    // 19.2 - 10 - 14 = -4.8, which is raised to 4.
    g.first_gap_mm = std::max(4.0, frac * p.height_mm - p.margin_top_mm - kLogoHeightMm);
    // Zero or less counts as not given and yields 20. A given distance is raised to at least 12,
    // so 5 becomes 12.
    g.date_reserve_mm = c.date_from_bottom_mm > 0 ? std::max(c.date_from_bottom_mm, 12.0) : 20.0;
    const double second = p.height_mm - p.margin_top_mm - p.margin_bottom_mm - (kLogoHeightMm + g.first_gap_mm + 70) -
                          g.date_reserve_mm - 16;
    // Keeps the date near the number on tall pages and apart from it on short ones: 67.96 is cut
    // to 22 for the 297 mm page, and -84 is raised to 8 for the 60 mm page.
    g.second_gap_mm = std::clamp(second, 8.0, 22.0);
    return g;
}

std::string typst_letterhead_cover(const TypstWriterContext& context, const IrBlocks& blocks) {
    const DesignSpec& d = context.design;
    const IdentityContext& id = context.identity;
    const bool sample = id.sample;
    const CoverGeometry g = cover_geometry(d);
    const auto line = [&](std::string_view role, std::string_view text) {
        return write_typst_text_paragraph(context, role, text);
    };

    // 1. Letterhead: firm and logo on the left, address lines on the right.
    std::string left, right;
    const auto firm = identity_field_text(sample, id.firm_name, "××律师事务所");
    if (firm) left += line("封面抬头所名", *firm);
    const auto logo = logo_index(context);
    // A placeholder stands in for the logo in sample mode only, so a real letter without a logo
    // shows no hint of the gap.
    const bool placeholder = sample && !logo && !d.cover.head_logo_placeholder.empty();
    if (logo)
        left += "#block(height: 14mm, above: 2pt, below: 4pt)[#align(left)[#image(\"/img/" + std::to_string(*logo) +
                ".png\", height: 14mm, fit: \"contain\")]]\n";
    else if (placeholder)
        left += line("封面抬头标志", d.cover.head_logo_placeholder);
    const std::vector<std::string> address = cover_address_lines(d, id);
    for (const std::string& a : address) right += line("封面抬头地址", a);
    std::string out;
    // An empty grid would still be a stray element, so with neither firm, logo, address nor
    // placeholder the cover opens directly with the first gap.
    if (firm || logo || !address.empty() || placeholder)
        out += "#grid(columns: (1fr, 1fr), align: (left, right), [" + left + "], [" + right + "])\n";

    // 2-3. The title block a third of the way down.
    out += gap(g.first_gap_mm);
    const std::string kind = trimmed_doc_title(d);
    // The sample letter has fixed wording and ignores the Markdown title; the other branch reads
    // it through document_title_text.
    if (sample) {
        if (firm) out += line("封面题行16", *firm);
        out += line("封面题行16", "关于");
        if (auto to = identity_field_text(sample, id.addressee, "××贸易有限公司")) out += line("封面题行18", *to);
        out += line("封面题行18", "解除采购合同相关事项");
        out += line("封面题行16", "之");
        if (!kind.empty()) out += line("封面文书名", kind);
    } else {
        const std::string title = document_title_text(d, id, blocks);
        // A design may lack the larger title style, so the role falls back step by step and the
        // title is still written.
        const std::string_view role = d.style("封面题行18")   ? "封面题行18"
                                      : d.style("封面题行16") ? "封面题行16"
                                                              : "封面文书名";
        // Sixteen characters go on a line, each line being a paragraph of its own: a title of
        // forty becomes 16, 16 and 8.
        for (const std::string& part : split_chars_into_lines(title, 16)) out += line(role, part);
        // Skipped where the title already names its kind, which would otherwise appear twice.
        if (!kind.empty() && !title_is_letter_like(title, kind)) out += line("封面文书名", kind);
    }

    // 4-7. Number, the gap down to the date, the date, the sample note.
    if (auto no = identity_field_text(sample, id.doc_no_prefix, d.cover.doc_no)) out += line("封面文号", *no);
    // Written even when there is no document number.
    out += gap(g.second_gap_mm);
    if (const std::string date = signature_date_text(d, id); !date.empty()) out += line("封面日期", date);
    if (sample && !d.sample_note.text.empty()) out += line("封面样张", d.sample_note.text);
    return out;
}

// Writes band, information table and firm from top to bottom. It sets no page itself;
// typst_frame.cpp wraps the result in a page with zero margins.
std::string typst_band_cover(const TypstWriterContext& context, const IrBlocks& blocks) {
    const DesignSpec& d = context.design;
    const IdentityContext& id = context.identity;
    const bool sample = id.sample;
    const double height = d.cover.band_height_mm > 0 ? d.cover.band_height_mm : 85;

    std::string title, subtitle;
    if (sample) {
        title = "××科技有限公司法律尽职调查报告";
        subtitle = "（摘要版）";
    } else {
        title = document_title_text(d, id, blocks);
        const std::string kind = trimmed_doc_title(d);
        if (!kind.empty() && !title_is_letter_like(title, kind)) subtitle = kind;
    }
    std::string content;
    if (!title.empty()) content += write_typst_text_paragraph(context, "封面报告名", title);
    // A subtitle of blanks counts as missing, so no empty paragraph pushes the title up from the
    // foot of the band.
    if (!core::trim_unicode_whitespace(subtitle).empty())
        content += write_typst_text_paragraph(context, "封面副题", subtitle);

    std::string out = "#block(width: 100%, height: " + mm(height) + ", fill: " + typst_color(d, "band") +
                      ", inset: (top: 18mm, bottom: 10mm, x: 0mm))[\n  #align(bottom + center)[" + content +
                      "]\n]\n#v(18mm)\n";

    std::vector<std::pair<std::string, std::string>> rows;
    if (auto to = identity_field_text(sample, id.addressee, "××贸易有限公司")) rows.emplace_back("委托方", *to);
    if (sample) rows.emplace_back("目标公司", "××科技有限公司");
    if (std::string date = signature_date_text(d, id); !date.empty()) rows.emplace_back("报告日期", std::move(date));
    if (sample) rows.emplace_back("版本", "摘要版\u3000V0.9");
    // Without rows the table is dropped, and the 18 mm gap after the band is followed directly by
    // the 70 mm one.
    if (!rows.empty()) {
        out += "#align(center)[#table(columns: (28mm, 42mm), stroke: none, inset: (x: 6pt, y: 4pt),\n";
        // Two cells per row have to match the two columns declared above, as Typst fills the table
        // cell by cell.
        for (const auto& [label, value] : rows)
            out += "  [" + typst_styled_plain_text(context, "封面标签", label) + "], [" +
                   typst_styled_plain_text(context, "封面值", value) + "],\n";
        out += ")]\n";
    }
    out += "#v(70mm)\n";
    if (auto firm = identity_field_text(sample, id.firm_name, "××律师事务所"))
        out += write_typst_text_paragraph(context, "封面律所", *firm);
    if (sample && !d.sample_note.text.empty()) out += write_typst_text_paragraph(context, "封面样张", d.sample_note.text);
    return out;
}

}  // namespace qm::export_design

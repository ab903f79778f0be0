// Lists in the designed Word package: visible markers ("1. ", "· ") and
// hanging indentation instead of Word numbering, so a list reads the same in
// every word processor; nested lists indent from their parent.
#include <fmt/format.h>

#include "documents/export/design_docx.h"
#include "foundation/core/trim.h"

namespace qm::exports {

using namespace export_design;

namespace {

// Renders a list as a flat run of paragraphs, fixing the marker width first and then walking each
// item's blocks. The digit count of the last number sets the hanging indent for the whole list, so
// numbers of different length share one text edge. Paragraph blocks become Word paragraphs, nested
// lists recurse with this list's left edge as their parent indent, and other block kinds go to the
// caller's writer if there is one.
std::size_t decimal_digits(std::uint64_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

std::string write_docx_list(const DesignSpec& d, bool ordered, std::uint64_t start, const std::vector<IrBlocks>& items,
                            bool nested_indent, double parent_indent_pt, const DocxBlockWriter& other_block) {
    const std::string role = d.style("列表") ? "列表" : "正文";
    // Width in characters: the digits of the last number plus one, or 2 for bullets. Start 9 with
    // 3 items ends at 11, so g is 3. An empty list subtracts 0, because start 0 minus 1 would wrap
    // to a 20-digit value.
    const double g = ordered ? static_cast<double>(decimal_digits(start + items.size() - (items.empty() ? 0 : 1)) + 1) : 2;
    double size = 10.5;
    const StyleSpec* own = d.style(role);
    if (own && own->size_pt > 0) size = own->size_pt;
    else if (const StyleSpec* body = d.style("正文"); body && body->size_pt > 0) size = body->size_pt;
    // own is null only when 正文 is missing too, since role already fell back to it.
    if (!own) size = 12;
    // At size 10.5 and g 3, hanging is 31.5 pt (630 twips) and left is 52.5 pt (1050 twips) before
    // any parent indent.
    const double left = 2 * size + g * size + (nested_indent ? parent_indent_pt : 0);
    const double hanging = g * size;
    const std::int64_t left_tw = docx_round(left * 20), hanging_tw = docx_round(hanging * 20);
    const bool indented = docx_legal_layout(d);

    std::string out;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const std::string marker = ordered ? std::to_string(start + k) + ". " : "· ";
        const IrBlocks& item = items[k];
        if (item.empty()) {
            out += docx_text_paragraph(d, role, marker);
            continue;
        }
        for (std::size_t b = 0; b < item.size(); ++b) {
            const bool first = b == 0;
            if (const auto* p = std::get_if<IrParagraph>(&item[b].value)) {
                if (!indented) {
                    IrInlines inlines;
                    if (first) inlines.push_back(IrInline{IrText{marker}});
                    inlines.insert(inlines.end(), p->inlines.begin(), p->inlines.end());
                    out += docx_paragraph(d, role, inlines, "");
                    continue;
                }
                const std::string r = first ? role : "列表续行";
                StyleSpec style = docx_style_or(d, r, docx_empty_style());
                style.first_line_chars = 0;
                style.first_line_pt = 0;
                style.left_chars = 0;
                style.hanging_chars = 0;
                style.left_indent_pt = left;
                std::string ppr = docx_paragraph_properties(d, r, style, "");
                // Rebuilt from the same style, so it matches character for character the w:ind
                // already inside ppr and can be found and replaced.
                const std::string own_ind = docx_indentation(style);
                const std::string ind = fmt::format(R"(<w:ind w:left="{}" w:hanging="{}"/>)", left_tw, first ? hanging_tw : 0);
                if (const std::size_t at = own_ind.empty() ? std::string::npos : ppr.find(own_ind); at != std::string::npos)
                    ppr.replace(at, own_ind.size(), ind);
                // w:tabs has to precede w:spacing inside w:pPr. The stop sits at the left edge, so
                // text after the marker's tab lines up with the wrapped lines.
                if (const std::size_t at = ppr.find("<w:spacing"); at != std::string::npos)
                    ppr.insert(at, fmt::format(R"(<w:tabs><w:tab w:val="left" w:pos="{}"/></w:tabs>)", left_tw));
                std::string runs;
                const std::string rpr = docx_run_properties(d, style);
                if (first)
                    runs += docx_text_runs(rpr, core::trim_end(marker, core::is_space_or_tab)) + "<w:r>" + rpr +
                            "<w:tab/></w:r>";
                docx_inline_runs(d, style, p->inlines, false, false, runs);
                out += "<w:p>" + ppr + runs + "</w:p>";
            } else if (const auto* l = std::get_if<IrList>(&item[b].value)) {
                out += write_docx_list(d, l->ordered, l->start, l->items, indented, left, other_block);
            } else if (other_block) {
                out += other_block(item[b]);
            }
        }
    }
    return out;
}

}  // namespace qm::exports

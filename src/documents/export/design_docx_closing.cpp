// The closing sequence of a Chinese legal document in the designed Word
// package: 此致, the addressee, the signature and date lines, and the
// signature block; under a legal layout they keep together on one page.
#include "foundation/core/utf8.h"
#include "documents/export/design_docx.h"

namespace qm::exports {

using namespace export_design;

namespace {

// Returns null both past the end and for a block that is not a paragraph, so callers can probe
// index + 1 or step to the end without checking the size first.
const IrParagraph* paragraph_at(const IrBlocks& blocks, std::size_t i) {
    return i < blocks.size() ? std::get_if<IrParagraph>(&blocks[i].value) : nullptr;
}

bool role_at_is_signature(const DesignSpec& d, const IrBlocks& blocks, std::size_t i) {
    if (i >= blocks.size()) return false;
    const std::optional<std::string> role = paragraph_role(d, blocks, i);
    return role && *role == "落款";
}

std::string trimmed_text(const IrParagraph& p) {
    return std::string(core::trim_unicode_whitespace(inline_plain_text(p.inlines)));
}

}  // namespace

std::string write_docx_closing_paragraph(const DesignSpec& d, std::string_view role, const IrInlines& inlines,
                                         const IrBlocks& blocks, std::size_t index) {
    // The keep-together handling needs both a legal layout and one of these three roles;
    // everything else becomes an ordinary paragraph.
    if (!docx_legal_layout(d) || (role != "此致" && role != "落款" && role != "受文机关"))
        return docx_paragraph(d, role, inlines, "");
    StyleSpec style = docx_style_or(d, role, docx_empty_style());
    // 此致 looks two blocks ahead because the addressee stands between it and the signature. With 此致
    // at 5, the addressee at 6 and a signature at 7, blocks 5 and 6 both keep with the next. The
    // last signature line finds no further 落款, so the chain ends there and does not pull in what
    // follows.
    const bool next_is_signature = role == "此致"
                                       ? paragraph_at(blocks, index + 1) && role_at_is_signature(d, blocks, index + 2)
                                       : role_at_is_signature(d, blocks, index + 1);
    // Replaces the style's own setting in both directions, so a style that keeps with next cannot
    // extend the chain.
    style.keep_with_next = next_is_signature;
    style.keep_lines = true;
    std::string out = "<w:p>" + docx_paragraph_properties(d, role, style, "");
    docx_inline_runs(d, style, inlines, false, false, out);
    return out + "</w:p>";
}

// Appends to output and returns the index of the first block it did not write; the caller must
// resume there or paragraphs would appear twice.
std::size_t write_docx_closing_block(const DesignSpec& d, const IrBlocks& blocks, std::size_t index,
                                     std::string& output) {
    if (const IrParagraph* p = paragraph_at(blocks, index)) {
        const std::string text = trimmed_text(*p);
        // The first paragraph is taken whatever it says. A date standing where the addressee is
        // expected is still set as 落款, as is an addressee when the design has no 受文机关 style.
        const std::string_view role = is_date_line(text) ? "落款" : d.style("受文机关") ? "受文机关" : "落款";
        output += write_docx_closing_paragraph(d, role, p->inlines, blocks, index);
        ++index;
    }
    // Stops at the first block that is not a paragraph or not a signature line and leaves it
    // unconsumed.
    while (const IrParagraph* p = paragraph_at(blocks, index)) {
        if (!is_signature_line(trimmed_text(*p))) break;
        output += write_docx_closing_paragraph(d, "落款", p->inlines, blocks, index);
        ++index;
    }
    return index;
}

std::string write_docx_signature_line(const DesignSpec& d, const IrInlines& inlines, bool first) {
    StyleSpec style = docx_style_or(d, "签章", docx_empty_style());
    // Later lines get a fixed 6 pt above in place of the style's value; the first keeps the
    // style's own distance from the text before it.
    if (!first) style.space_before_pt = 6;
    std::string out = "<w:p>" + docx_paragraph_properties(d, "签章", style, "");
    docx_inline_runs(d, style, inlines, false, false, out);
    return out + "</w:p>";
}

}  // namespace qm::exports

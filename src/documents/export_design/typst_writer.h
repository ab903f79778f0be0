// The designed PDF: a document representation laid out under one design as a
// complete Typst source and compiled by the program's Typst engine. The
// source never relies on Typst's own paragraph defaults: every paragraph
// carries its style's settings, and every piece of document text is a string
// literal, so no text of the document can be read as markup.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_design/design_family.h"
#include "documents/export_design/document_ir.h"
#include "documents/export_design/identity.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::export_design {

// One usable picture of the document; its position in the collected list is
// its number k, handed to the compiler as "/img/k.png".
struct TypstImage {
    std::string source;
    std::string png;
    uint32_t width_px = 0;
    uint32_t height_px = 0;
    std::string svg;  // placed instead of the PNG when not empty
};

// The virtual file of the k-th picture.
std::string typst_image_path(const TypstImage& image, size_t k);

struct TypstWriterContext {
    const DesignSpec& design;
    const IdentityContext& identity;
    std::map<std::string, std::vector<std::string>> font_stacks;  // font role -> families
    std::vector<TypstImage> images;
    // How many boxes (list blocks, callouts) the text being written stands
    // in: Typst allows no page break inside one, so a style's page break is
    // written only at the top level.
    mutable int box_depth = 0;
    // How many blocks the text being written is nested in (list items,
    // quotations): only the document's own run of blocks is signed.
    mutable int nesting_depth = 0;
};

// ---- Font families of a design font --------------------------------------

// The names of a CSS font-family list, quotes dropped, generic families and
// repeats left out.
std::vector<std::string> parse_font_family_list(std::string_view text);
// East Asian name, then the stack's names, then the ASCII name; no repeats.
std::vector<std::string> font_spec_families(const FontSpec& spec);

// ---- Values ---------------------------------------------------------------

// The shortest decimal that reads back to the same double ("12", "0.35").
std::string typst_number(double value);
std::string typst_color(const DesignSpec& design, std::string_view value);
std::string quote_typst_string(std::string_view text);
std::string typst_markup_string(std::string_view text);
std::string design_font_tuple(const std::vector<std::string>& families);
std::string typst_style_fonts(const TypstWriterContext& context, const StyleSpec& style);
std::string typst_align(std::string_view align);
std::string typst_vspace(double pt);

struct TypstLineBox {
    double size = 0;
    double top_edge = 0;
    double bottom_edge = 0;
};
TypstLineBox typst_line_box(const DesignSpec& design, const StyleSpec& style);

struct TypstParagraphGeometry {
    double first_line_indent = 0;
    bool justify = false;
    double hanging_indent = 0;
};
TypstParagraphGeometry typst_paragraph_geometry(const DesignSpec& design, const StyleSpec& style, bool no_indent);

// The style by name, or the all-empty default style.
const StyleSpec& typst_style_or_default(const DesignSpec& design, std::string_view name);

// ---- Frame ----------------------------------------------------------------

// Chinese families of this machine's plain library, added at the end of every
// font stack: a family the machine lacks then prints in a Chinese face of its
// own kind (a 黑体 in the sans face, the others in the serif face) rather
// than in whatever face the compiler falls back to.
struct FontFallback {
    std::vector<std::string> serif, sans;
};
std::map<std::string, std::vector<std::string>> typst_font_stacks(const DesignSpec& design,
                                                                  const FontFallback& fallback = {});
std::vector<TypstImage> collect_typst_images(const IdentityContext& identity, const IrBlocks& blocks);
std::string typst_page_setup(const TypstWriterContext& context, bool with_header_footer,
                             std::string_view header, std::string_view footer);
std::string typst_running_header(const TypstWriterContext& context, const IrBlocks& blocks);
std::expected<std::string, std::string> typst_running_footer(const TypstWriterContext& context);
std::expected<std::string, std::string> write_typst_document(const TypstWriterContext& context,
                                                             const IrBlocks& blocks);
// The Typst source of the Markdown under the design, with the compiler's
// picture files in number order.
struct TypstDesignSource {
    std::string source;
    std::vector<std::pair<std::string, std::string>> files;
};
std::expected<TypstDesignSource, std::string> typst_design_source(const DesignSpec& design,
                                                                  std::string_view markdown,
                                                                  const IdentityContext& identity,
                                                                  const FontFallback& fallback = {});
std::expected<std::string, std::string> render_typst_design(export_pdf::TypstEngine& engine,
                                                            const DesignSpec& design, std::string_view markdown,
                                                            const IdentityContext& identity);
// One pass; when it fails with a logo present, one more pass without the
// logo, and the first pass's text when that fails too.
std::expected<std::string, std::string> prepare_typst_design(export_pdf::TypstEngine& engine,
                                                             const DesignSpec& design, std::string_view markdown,
                                                             const IdentityContext& identity);

// ---- Covers ---------------------------------------------------------------

// The two vertical gaps of the letterhead cover (above the title block and
// above the date) and the room kept for the date, in millimetres.
struct CoverGeometry {
    double first_gap_mm = 0;
    double date_reserve_mm = 0;
    double second_gap_mm = 0;
};
CoverGeometry cover_geometry(const DesignSpec& design);
std::string typst_letterhead_cover(const TypstWriterContext& context, const IrBlocks& blocks);
// The report cover; the frame gives it an A4 page of its own without margins.
std::string typst_band_cover(const TypstWriterContext& context, const IrBlocks& blocks);

// ---- Blocks ---------------------------------------------------------------

std::string write_typst_blocks(const TypstWriterContext& context, const IrBlocks& blocks, bool title_elsewhere);
std::string write_typst_list(const TypstWriterContext& context, bool ordered, uint64_t start,
                             const std::vector<IrBlocks>& items);
std::string write_typst_callout(const TypstWriterContext& context, const CalloutBlockSpec& spec,
                                std::string_view content);
std::string write_typst_table(const TypstWriterContext& context, const IrTable& table);
std::string write_typst_figure(const TypstWriterContext& context, const IrImage& image);
std::string write_typst_signature_line(const TypstWriterContext& context, const IrInlines& inlines, bool first);
size_t write_typst_closing(const TypstWriterContext& context, const IrBlocks& blocks, size_t from,
                           std::string& out);

// ---- Paragraphs and inline markup -------------------------------------------

std::string typst_text_set_rule(const TypstWriterContext& context, const StyleSpec& style);
std::string typst_style_set_rules(const TypstWriterContext& context, std::string_view style, bool no_indent);
std::string typst_styled_text(const TypstWriterContext& context, std::string_view style, const IrInlines& inlines);
std::string typst_styled_plain_text(const TypstWriterContext& context, std::string_view style,
                                    std::string_view text);
std::string typst_inline_markup(const IrInlines& inlines, bool bold, bool italic);
std::string typst_paragraph_markup(const TypstWriterContext& context, const IrInlines& inlines,
                                   const StyleSpec& style, bool inline_only);
std::string write_typst_paragraph(const TypstWriterContext& context, std::string_view style,
                                  const IrInlines& inlines, bool inline_only);
std::string write_typst_text_paragraph(const TypstWriterContext& context, std::string_view style,
                                       std::string_view text);

}  // namespace qm::export_design

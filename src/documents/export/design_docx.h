// The Word package of a designed document: WordprocessingML written by
// string concatenation from the design's roles (styles, palette, fonts, page
// frame) and the document representation. Every function here is pure; every
// outside text passes docx_escape_text before it lands in an element or an
// attribute.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export/word_parts.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/design_family.h"
#include "documents/export_design/document_ir.h"
#include "documents/export_design/identity.h"

namespace qm::exports {

using export_design::DesignSpec;
using export_design::StyleSpec;

// ---- XML text and small properties ---------------------------------------

// Nearest integer, halves away from zero, saturated to 64 bits; NaN gives 0.
std::int64_t docx_round(double value);
// Millimetres to twips (the product first, then the division).
std::int64_t docx_mm_twips(double mm);
// The text width of the design's page in twips.
std::int64_t docx_text_width(const DesignSpec& design);

// "&", "<", ">" and '"' escaped; the control characters XML 1.0 forbids and
// U+FFFE, U+FFFF dropped; tab, line feed and carriage return kept.
std::string docx_escape_text(std::string_view text);
std::string docx_indentation(const StyleSpec& style);
std::string docx_shading(const DesignSpec& design, const StyleSpec& style);
std::string_view docx_jc_value(std::string_view align);
std::string docx_style_id(std::string_view role);

// ---- Paragraph and run properties ----------------------------------------

// The style every field of which is at its default.
const StyleSpec& docx_empty_style();
// The stand-in for a paragraph role the design lacks.
const StyleSpec& docx_paragraph_default_style();
// The design's style of that role, or the given fallback.
StyleSpec docx_style_or(const DesignSpec& design, std::string_view role, const StyleSpec& fallback);
bool docx_legal_layout(const DesignSpec& design);
bool docx_keep_with_next(const StyleSpec& style);

std::string docx_color_hex(std::string_view color);
// The palette colour of a role, normalised; 000000 when the role is missing.
std::string docx_palette_color(const DesignSpec& design, std::string_view role);

struct DocxPpr {
    std::optional<std::string> style_id;
    bool keep_next = false, keep_lines = false, page_break_before = false;
    std::string border, shading, tabs, spacing, indentation;
    std::optional<std::string> jc;
    std::optional<std::uint32_t> outline_level;
};
std::string docx_ppr(const DocxPpr& p);
std::string docx_spacing(double before_pt, double after_pt, const export_design::LineSpec& line, bool single_line);
std::string docx_style_bottom_border(const DesignSpec& design, const StyleSpec& style);
std::string docx_bottom_rule_border(const DesignSpec& design, double width_pt, std::string_view color_role,
                                    double space_pt);
std::string docx_border_side(std::string_view side, double width_pt, const std::optional<std::string>& color);
std::string docx_paragraph_properties(const DesignSpec& design, std::string_view role, const StyleSpec& style,
                                      std::string_view border_override);
std::string docx_run_properties(const DesignSpec& design, const StyleSpec& style, bool bold = false,
                                bool italic = false, bool code = false);
std::string docx_text_runs(std::string_view rpr, std::string_view text);
// The Word form of a review mark carried in the document representation.
RunReview docx_run_review(const export_design::ReviewMark& mark);
void docx_inline_runs(const DesignSpec& design, const StyleSpec& style, const export_design::IrInlines& inlines,
                      bool bold, bool italic, std::string& out);
std::string docx_paragraph(const DesignSpec& design, std::string_view role, const export_design::IrInlines& inlines,
                           std::string_view border_override);
std::string docx_text_paragraph(const DesignSpec& design, std::string_view role, std::string_view text,
                                std::string_view border_override = {});
std::string docx_inline_image(std::string_view rel_id, std::string_view name, std::int64_t cx, std::int64_t cy,
                              std::uint32_t id);
std::string docx_empty_paragraph();
std::string docx_close_container(std::string_view content);
std::string docx_fixed_height_paragraph(const DesignSpec& design, double height_mm);

// ---- Sections, header, footers and fields --------------------------------

std::string docx_section_properties(const DesignSpec& design, bool with_header, bool with_footer);
std::string docx_document_part(const DesignSpec& design, std::string_view cover, std::string_view main_text,
                               bool with_header, bool with_footer);
std::string docx_header_part(const DesignSpec& design, const export_design::HeaderSpec& header,
                             const export_design::IrBlocks& blocks, std::string_view left_text);
std::expected<std::string, std::string> docx_footer_part(const DesignSpec& design,
                                                         const export_design::IdentityContext& identity);
std::string docx_toc_footer_part(const DesignSpec& design, std::string_view cached_page);
std::string docx_field_runs(std::string_view rpr, std::string_view instruction, std::string_view cached, bool dirty);
std::string docx_styled_text_run(const DesignSpec& design, std::string_view font_role, double size_pt,
                                 std::string_view color_role, std::string_view text);
std::string docx_styled_field_runs(const DesignSpec& design, std::string_view font_role, double size_pt,
                                   std::string_view color_role, std::string_view instruction,
                                   std::string_view cached);

// The running header and footer a package gets, decided once per package;
// none when the design leaves them out.
struct DocxFrameParts {
    std::optional<std::string> header1, footer1;
};
std::expected<DocxFrameParts, std::string> docx_frame_parts(const DesignSpec& design,
                                                            const export_design::IdentityContext& identity,
                                                            const export_design::IrBlocks& blocks);

// ---- Styles, settings, font table and footnotes --------------------------

std::string docx_styles_part(const DesignSpec& design);
std::string docx_settings_part(bool table_of_contents, bool footnotes);
std::string docx_font_table_part();
std::string docx_footnotes_part(const DesignSpec& design, const std::vector<export_design::IrFootnote>& footnotes);

// ---- Front matter --------------------------------------------------------

// The design asks for the pre-filled contents (cover_toc).
bool docx_prefilled_contents(const DesignSpec& design);
// The pre-filled contents' entries; empty without cover_toc. A cover_toc
// design whose body has no entry is refused (and logged once).
std::expected<std::vector<export_design::TocEntry>, std::string> docx_contents_entries(
    const DesignSpec& design, const export_design::IrBlocks& blocks);
std::string docx_toc_block(const DesignSpec& design, const std::vector<export_design::TocEntry>& entries);
std::optional<std::string> docx_addressee_paragraph(const DesignSpec& design,
                                                    const export_design::IdentityContext& identity);
// The contents, the page break T2 needs before its body, the addressee line.
std::string docx_front_matter(const DesignSpec& design, const export_design::IdentityContext& identity,
                              const export_design::IrBlocks& blocks,
                              const std::vector<export_design::TocEntry>& entries);

// ---- Package -------------------------------------------------------------

// A picture accepted for the package.
struct DesignDocxImage {
    std::string reference;
    std::string rel_id;     // "rId6", "rId7", ...
    std::string file_name;  // "image1.png", ...
    std::string png;
    std::uint32_t width = 0, height = 0;
};
// Width and height of a PNG whose header is sound and whose sides lie in
// 1..20000; none for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> docx_png_size(std::string_view bytes);
// The document's pictures in reference order, numbered in acceptance order.
std::vector<DesignDocxImage> collect_docx_images(const export_design::IdentityContext& identity,
                                                 const export_design::IrBlocks& blocks);

// ---- Body blocks ---------------------------------------------------------

// The bottom border under the title, or empty when the design has no rule.
std::string docx_title_rule(const DesignSpec& design);
// An empty paragraph drawn as a line.
std::string docx_rule_block(const DesignSpec& design);
struct DocxPictureSize {
    std::int64_t cx = 0, cy = 0;  // EMU
};
// A picture fitted to the text width and the design's share of the page height.
DocxPictureSize docx_picture_size(const DesignSpec& design, std::uint32_t width_px, std::uint32_t height_px);
// Caption, picture and note; a picture the package lacks becomes "[图：alt]".
std::string docx_image_block(const DesignSpec& design, const export_design::IdentityContext& identity,
                             const std::vector<DesignDocxImage>& images, std::uint32_t& picture_counter,
                             const export_design::IrImage& block);
// Two borderless columns of labels and values, then the design's meta rule.
std::string docx_label_value_table(const DesignSpec& design, const std::vector<export_design::IrInlines>& header,
                                   const std::vector<std::vector<export_design::IrInlines>>& rows);
// A heading block: the annex line "附：", a numbered first-level heading
// with its number in the h1_num font, or a heading in its level's role;
// none for a salutation the closing sequence writes.
std::optional<std::string> docx_heading_block(const DesignSpec& design, const export_design::IrBlocks& blocks,
                                              std::size_t index);
// The role of a paragraph block ("表题", a convention's role, "元信息",
// "当事人" or "正文").
std::string docx_paragraph_block_role(const DesignSpec& design, const export_design::IrBlocks& blocks,
                                      std::size_t index, bool after_title);
// A line of the closing sequence; under a legal layout it keeps its lines
// together and keeps with a signature line that follows.
std::string write_docx_closing_paragraph(const DesignSpec& design, std::string_view role,
                                         const export_design::IrInlines& inlines,
                                         const export_design::IrBlocks& blocks, std::size_t index);
// The addressee and signature lines after a salutation, appended to the
// output; the index of the first block left for the body.
std::size_t write_docx_closing_block(const DesignSpec& design, const export_design::IrBlocks& blocks,
                                     std::size_t index, std::string& output);
std::string write_docx_signature_line(const DesignSpec& design, const export_design::IrInlines& inlines, bool first);
// Writes one block that is neither a paragraph nor a list inside a list item.
using DocxBlockWriter = std::function<std::string(const export_design::IrBlock&)>;
// A list as paragraphs with visible markers; under a legal layout with a
// hanging indentation and a tab after the marker, nested lists indented
// from their parent.
std::string write_docx_list(const DesignSpec& design, bool ordered, std::uint64_t start,
                            const std::vector<export_design::IrBlocks>& items, bool nested_indent,
                            double parent_indent_pt, const DocxBlockWriter& other_block);
// The first paragraph of a block's output wrapped in bookmark QMHeading{index + 1}.
void docx_bookmark_first_paragraph(std::string& output, std::size_t block_index);
// The first paragraph of a block's output made to start a page, once.
void docx_page_break_first_paragraph(std::string& output);

// ---- Tables and callout boxes -------------------------------------------

// Display width: 1 em per non-ASCII character, 0.6 em per ASCII one.
double text_width_em(std::string_view text);
// The share a column gets in a fitted table, by what its header names.
double header_column_weight(std::string_view header);
// Points; infinite for a cell text past 100,000 characters.
double estimate_table_row_height(const DesignSpec& design, const std::vector<std::int64_t>& widths,
                                 const std::vector<export_design::IrInlines>& cells, bool is_header,
                                 const export_design::LineSpec& line);
std::string write_docx_table_row(const DesignSpec& design, const export_design::TableBlockSpec& spec,
                                 const std::vector<std::int64_t>& widths, const std::vector<std::string>& aligns,
                                 const std::vector<export_design::IrInlines>& cells, bool is_header,
                                 std::size_t row_index, std::size_t body_rows, std::size_t body_rows_1,
                                 const export_design::LineSpec& line, std::optional<std::size_t> risk_column,
                                 double header_height_pt, bool shrink);
std::string write_docx_table(const DesignSpec& design, const std::vector<export_design::IrInlines>& header,
                             const std::vector<std::vector<export_design::IrInlines>>& rows);
// A one-cell table holding the callout's paragraphs.
std::string write_docx_callout_box(const DesignSpec& design, const export_design::CalloutBlockSpec& callout,
                                   std::string_view inner);

// ---- Body and covers -----------------------------------------------------

// What the body and the letterhead cover share within one package; the
// picture counter numbers every picture placed, cover first.
struct DocxBodyContext {
    const DesignSpec& design;
    const export_design::IdentityContext& identity;
    const std::vector<DesignDocxImage>& images;
    std::uint32_t& picture_counter;
};
// The body's paragraphs and tables, without the body element or the final
// section; `anchors` are the contents entries whose headings get bookmarks.
std::string write_docx_body(const DocxBodyContext& context, const export_design::IrBlocks& blocks, bool skip_title,
                            const std::vector<export_design::TocEntry>& anchors);
std::string write_docx_letterhead_cover(const DocxBodyContext& context, const export_design::IrBlocks& blocks);
std::string docx_document_cover(const DesignSpec& design, const export_design::IdentityContext& identity,
                                const export_design::IrBlocks& blocks);
std::string docx_band_cover(const DesignSpec& design, const export_design::IdentityContext& identity,
                            const export_design::IrBlocks& blocks);

struct DesignDocxParts {
    std::string document, styles, settings;
    std::optional<std::string> header1, footer1, footer2, footnotes, comments;
    std::vector<DesignDocxImage> images;
    std::optional<DocumentProperties> properties;  // none: no core-properties part
};
std::string docx_content_types_part(const DesignDocxParts& parts);
std::string docx_document_rels_part(const DesignDocxParts& parts);
// The parts zipped in their fixed order, then opened again and checked.
std::expected<std::string, std::string> zip_design_docx(DesignDocxParts parts);
std::expected<void, std::string> verify_design_docx_package(std::string_view bytes, bool comments_expected);

// The whole Word package of a Markdown document under a design, or the one
// message of the step that failed.
std::expected<std::string, std::string> write_design_docx(
    const DesignSpec& design, std::string_view markdown, const export_design::IdentityContext& identity,
    const critic_markup::ReviewMarkOptions* review_options = nullptr, const DocumentProperties* properties = nullptr);

}  // namespace qm::exports

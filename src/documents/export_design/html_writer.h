// The designed HTML page: a document representation laid out under one
// design as one printable, self-contained HTML page with its own generated
// style sheet (design tokens as custom properties, A4 page rules with
// running headers and page counters, one class per paragraph style, table
// and callout frames). Every document text reaches the page escaped; every
// text in the style sheet is a CSS string literal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "documents/export_design/design_family.h"
#include "documents/export_design/document_ir.h"
#include "documents/export_design/identity.h"

namespace qm::export_design {

// ---- Style values -----------------------------------------------------------

// The shortest decimal that reads back to the same value, never in
// exponent form.
std::string format_css_number(double value);
std::string normalize_css_color(std::string_view value);
std::string design_color(const DesignSpec& design, std::string_view key);
FontSpec fallback_font(const DesignSpec& design);
FontSpec resolve_font(const DesignSpec& design, std::string_view key);
std::string font_stack(const DesignSpec& design, std::string_view key);
std::string css_line_height(const LineSpec& line);
std::string css_string(std::string_view text);

// ---- Page rules -------------------------------------------------------------

struct NamedPage {
    std::string name;
    std::optional<std::string> margin;
    std::optional<std::string> header_text;
    bool show_header = false;
    bool show_footer = false;
};

std::string render_margin_box(std::string_view name, const std::vector<std::string>& declarations);
std::string render_page_margin_boxes(const DesignSpec& design, const IdentityContext& context,
                                     const NamedPage& page, std::string_view label);
std::string render_page_rules(const DesignSpec& design, const IdentityContext& context, const IrBlocks& blocks);

// ---- Style sheet ------------------------------------------------------------

std::string role_class_name(std::string_view role);
std::string table_kind_class(std::string_view kind);
std::string render_design_css(const DesignSpec& design, const IdentityContext& context, const IrBlocks& blocks);

// ---- Markup -----------------------------------------------------------------

std::string html_element(std::string_view tag, std::string_view cls, std::string_view content);
// A paragraph of the role, or of 正文 when the design lacks the role.
std::string role_element(const DesignSpec& design, std::string_view role, std::string_view content);

std::string render_inlines_html(const IrInlines& inlines);
std::string render_list_html(const DesignSpec& design, const IdentityContext& context, bool ordered,
                             uint64_t start, const std::vector<IrBlocks>& items);
std::string render_design_blocks_html(const DesignSpec& design, const IdentityContext& context,
                                      const IrBlocks& blocks, bool covered, bool nested);

std::string render_band_cover_html(const DesignSpec& design, const IdentityContext& context, const IrBlocks& blocks);
std::string render_letterhead_cover_html(const DesignSpec& design, const IdentityContext& context,
                                         const IrBlocks& blocks);
std::string render_toc_html(const DesignSpec& design, const IrBlocks& blocks);
// The whole page of the Markdown under the design. Never fails.
std::string render_export_style_html(const DesignSpec& design, std::string_view markdown,
                                     const IdentityContext& context);

}  // namespace qm::export_design

// A design family: the complete typographic design of one kind of legal
// document (page, colour and font roles, paragraph styles, table and callout
// frames, figures, running header and footer), read from one JSON document.
// The writers look everything up by role or style name and apply their own
// fallbacks where a family is silent, so a family may be sparse.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::export_design {

struct PageSpec {
    double width_mm = 0, height_mm = 0;
    double margin_top_mm = 0, margin_bottom_mm = 0, margin_left_mm = 0, margin_right_mm = 0;
    double header_mm = 0, footer_mm = 0;
    bool operator==(const PageSpec&) const = default;
};

struct CoverSpec {
    bool has_cover = false;
    std::string layout;
    std::string author_note;
    double title_from_page_frac = 0, title_to_page_frac = 0, date_from_bottom_mm = 0;
    std::string head_logo_placeholder;
    std::vector<std::string> head_address;
    std::string doc_no, date_cn, to_line;
    double band_height_mm = 0;
    bool full_bleed = false;
    bool operator==(const CoverSpec&) const = default;
};

struct FontSpec {
    std::string east_asia;  // "eastAsia" in the document
    std::string ascii;
    std::string stack;      // CSS font-family list for the HTML writer
    bool operator==(const FontSpec&) const = default;
};

struct LineSpec {
    std::string rule;  // "exact" (pt) or "multiple" (multiple)
    double pt = 0, multiple = 0;
    bool operator==(const LineSpec&) const = default;
};

struct BorderSpec {
    double pt = 0;
    std::string color;
    double space_pt = 0;
    bool operator==(const BorderSpec&) const = default;
};

struct StyleSpec {
    std::string font;
    double size_pt = 0;
    bool bold = false;
    std::string color, align;
    double first_line_chars = 0, first_line_pt = 0, left_chars = 0, right_chars = 0, hanging_chars = 0;
    double left_indent_pt = 0, right_indent_pt = 0, space_before_pt = 0, space_after_pt = 0, char_spacing_pt = 0;
    LineSpec line;
    std::optional<uint32_t> outline_level;
    std::optional<bool> keep_with_next;
    bool keep_lines = false;
    std::string shading;
    std::optional<BorderSpec> border_bottom;
    bool page_break_before = false;
    uint32_t html_weight = 0;
    std::string word_builtin, word_style_id, word_name;
    bool toc_dot_tab = false;
    bool operator==(const StyleSpec&) const = default;
};

struct TableBlockSpec {
    std::string kind;
    double border_pt = 0;
    std::string border_color, header_fill;
    bool repeat_header = false;
    double cell_pad_top_pt = 0, cell_pad_bottom_pt = 0, cell_pad_left_pt = 0, cell_pad_right_pt = 0;
    LineSpec line;
    double row_pt = 0;
    std::string row_color;
    double outer_pt = 0, header_bottom_pt = 0, label_width_mm = 0;
    bool cant_split = false, keep_together = false;
    bool operator==(const TableBlockSpec&) const = default;
};

struct RuleBlockSpec {
    double pt = 0;
    std::string color;
    bool operator==(const RuleBlockSpec&) const = default;
};

struct CalloutBlockSpec {
    std::string kind;
    double left_border_pt = 0;
    std::string left_border_color;
    double top_border_pt = 0;
    std::string top_border_color, fill;
    double pad_pt = 0, indent_chars = 0;
    bool operator==(const CalloutBlockSpec&) const = default;
};

struct BlocksSpec {
    TableBlockSpec table;
    std::optional<RuleBlockSpec> title_rule, meta_rule;
    std::optional<CalloutBlockSpec> summary, finding, issue, risk, quote;
    bool operator==(const BlocksSpec&) const = default;
};

struct ColumnDef {
    std::string name, align;
    double width = 0;
    bool operator==(const ColumnDef&) const = default;
};

struct TableDef {
    std::vector<ColumnDef> columns;
    bool operator==(const TableDef&) const = default;
};

struct FigureSpec {
    std::string caption_style, note_style, source_text;
    double image_before_pt = 0, image_after_pt = 0, png_min_width_px = 0;
    std::string style;
    double max_height_frac = 0, pack_height_frac = 0;
    std::string align;
    double side_margin_mm = 0, min_print_pt = 0;
    bool operator==(const FigureSpec&) const = default;
};

struct HeaderSpec {
    bool enabled = false, html_repeat = false, cover_hidden = false;
    std::string left, left_source, right, right_styleref, font;
    double size_pt = 0;
    std::string color;
    bool operator==(const HeaderSpec&) const = default;
};

struct FooterSpec {
    bool enabled = false, cover_hidden = false;
    std::string kind, left, font;
    double size_pt = 0;
    std::string color, align, page_font;
    double page_size_pt = 0;
    std::string page_color;
    bool operator==(const FooterSpec&) const = default;
};

struct SampleNoteSpec {
    std::string text, font;
    double size_pt = 0;
    std::string color;
    bool operator==(const SampleNoteSpec&) const = default;
};

enum class LegalDocumentType : uint8_t { contract, agreement, lawyer_letter, due_diligence, application, complaint };
enum class LayoutFamily : uint8_t { court, analysis, business };
enum class LayoutStructure : uint8_t { plain, cover, cover_toc };
enum class LayoutOrientation : uint8_t { portrait, landscape };

struct DocumentLayout {
    std::optional<LayoutFamily> family;
    std::optional<LayoutStructure> structure;
    std::optional<LayoutOrientation> orientation;
    bool operator==(const DocumentLayout&) const = default;
};

struct DesignSpec {
    std::string id, folder, name, doc_title, occasion, audience, temper;
    PageSpec page;
    CoverSpec cover;
    std::map<std::string, std::string> colors;
    std::map<std::string, FontSpec> fonts;
    std::map<std::string, StyleSpec> styles;
    BlocksSpec blocks;
    std::map<std::string, TableDef> tables;
    FigureSpec figure;
    HeaderSpec header;
    FooterSpec footer;
    SampleNoteSpec sample_note;
    bool heading_by_numbering = false;
    std::optional<LegalDocumentType> document_type;
    std::optional<DocumentLayout> document_layout;
    bool operator==(const DesignSpec&) const = default;

    // Exact-name lookups; null when the family lacks the name.
    const StyleSpec* style(std::string_view name) const;
    const FontSpec* font(std::string_view role) const;
    const std::string* color(std::string_view role) const;
};

// Reads a design family document; on failure the reader's message with
// line and column. Nothing partial is returned.
std::expected<DesignSpec, std::string> parse_design_family(std::string_view json);

// The JSON documents of the built-in families T1 to T5 ("T1".."T5"), with
// CR LF line ends and two-space indents; empty for any other id.
std::string_view builtin_design_family_json(std::string_view id);

}  // namespace qm::export_design

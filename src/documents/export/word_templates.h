// The looks of written Word documents: the built-in templates (page,
// the five paragraph roles, the page-number footer, the layout switches),
// the built-in presentation style, and the style sheet word/styles.xml
// built from them. All values are constants of the program.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/error.h"

namespace qm::exports {

enum class Alignment : std::uint8_t { Left = 0, Center = 1, Right = 2, Justify = 3 };

// "left", "center", "right" or "both", as WordprocessingML writes them.
std::string_view alignment_value(Alignment alignment);

struct LineSpacing {
    enum class Rule : std::uint8_t { Multiple, Exact };
    Rule rule = Rule::Multiple;
    // Multiple: 240ths of a line (360 is 1.5 lines); Exact: twips.
    std::uint16_t value = 240;

    static LineSpacing multiple(std::uint16_t n) { return {Rule::Multiple, n}; }
    static LineSpacing exact(std::uint16_t n) { return {Rule::Exact, n}; }
    bool operator==(const LineSpacing&) const = default;
};

// `w:line="{n}" w:lineRule="auto"` or `... w:lineRule="exact"`.
std::string line_spacing_attributes(const LineSpacing& spacing);

struct RoleStyle {
    std::string east_asia;
    std::string ascii;
    std::uint16_t half_point = 24;
    Alignment alignment = Alignment::Left;
    bool bold = false;
    bool operator==(const RoleStyle&) const = default;
};

struct ParagraphSpacing {
    LineSpacing line;
    std::uint16_t before = 0;
    std::uint16_t after = 0;
    bool keep_next = false;
    bool operator==(const ParagraphSpacing&) const = default;
};

// The footer reads before_page, PAGE, after_page and, with include_total,
// before_total, NUMPAGES, after_total.
struct PageNumberStyle {
    std::string before_page;
    std::string after_page;
    std::string before_total;
    std::string after_total;
    bool include_total = false;
    bool operator==(const PageNumberStyle&) const = default;
};

// Index into WordTemplate::roles and ::paragraph_spacing.
enum class ParagraphRole : std::uint8_t { Title = 0, Heading1 = 1, Heading2 = 2, Heading3 = 3, Body = 4 };

// Layout families of the Word writer.
enum class WordLayout : std::uint8_t { Base = 0, Filing = 1, Opinion = 2, Official = 3, Presentation = 4 };

struct WordTemplate {
    std::string id;
    std::string name;
    std::string description;
    std::optional<PageNumberStyle> page_number;
    std::array<RoleStyle, 5> roles;
    std::uint32_t page_width = 11906, page_height = 16838;
    std::uint32_t margin_top = 1440, margin_right = 1440, margin_bottom = 1440, margin_left = 1440;
    std::array<ParagraphSpacing, 5> paragraph_spacing;
    LineSpacing body_line_spacing;
    std::uint8_t first_line_indent_chars = 2;
    WordLayout layout = WordLayout::Base;
    Alignment body_alignment = Alignment::Justify;
    // A running header handed in by the caller (the letterhead) is used.
    bool has_trusted_header = false;
    bool promote_leading_heading_to_title = false;
    bool indent_first_line_by_role_size = false;
    bool merge_leading_summary_phrase = false;
    bool court_closing_layout = false;

    const RoleStyle& role(ParagraphRole r) const { return roles[static_cast<std::size_t>(r)]; }
    const ParagraphSpacing& spacing(ParagraphRole r) const {
        return paragraph_spacing[static_cast<std::size_t>(r)];
    }
    bool operator==(const WordTemplate&) const = default;
};

struct PresentationTextStyle {
    std::string east_asia;
    std::string ascii;
    std::string color;
    std::uint16_t half_point = 21;
    Alignment alignment = Alignment::Left;
    bool bold = false;
    bool operator==(const PresentationTextStyle&) const = default;
};

struct BorderLine {
    std::string val;  // "single" or "nil"
    std::string color;
    std::uint16_t width = 0;  // eighths of a point
    bool operator==(const BorderLine&) const = default;
};

struct TocLevel {
    std::string right_tab_leader;
    PresentationTextStyle text;
    std::uint32_t indent = 0;
    std::uint32_t right_tab_position = 0;
    bool operator==(const TocLevel&) const = default;
};

struct NumberingLevel {
    std::uint8_t level = 0;  // list depth from 0
    // With the placeholders "{N:cjk}" and "{N:decimal}".
    std::string prefix_template;
    bool operator==(const NumberingLevel&) const = default;
};

struct PresentationStyle {
    std::vector<NumberingLevel> numbering_levels;
    // A learned style's own list, used before the built-in one.
    std::vector<NumberingLevel> learned_numbering_levels;

    BorderLine table_top, table_bottom, table_left, table_right, table_inside_horizontal, table_inside_vertical;
    std::string table_header_fill;
    bool table_repeat_header = true;
    std::uint32_t table_width_value = 5000;
    std::string table_width_type;

    std::string quote_border_sides, quote_border_val, quote_border_color, quote_fill;
    std::uint16_t quote_border_width = 0;
    std::uint32_t quote_left_indent = 0, quote_right_indent = 0;
    std::uint16_t quote_line_spacing = 0;

    // Heading1, Heading2, Heading3, Body; the title takes the colour of `title`.
    std::array<std::string, 4> role_colors;

    bool header_present = true, footer_present = true, running_header = true;
    std::string header_footer_border_color;

    bool toc_enabled = true;
    std::uint8_t toc_from_level = 1, toc_to_level = 2;
    TocLevel toc1, toc2;
    PresentationTextStyle toc_placeholder;

    std::uint8_t section_count = 2;  // 1 to 3
    bool cover_enabled = true;
    PresentationTextStyle cover_title, cover_subtitle, cover_metadata_label, cover_metadata_value;

    std::array<bool, 3> heading_keep_next{true, true, true};
    std::array<bool, 3> heading_keep_lines{true, true, true};

    PresentationTextStyle title, caption, quote_label, quote_body, header_text, footer_text, table_text;

    // The colour of Heading1..3 (n = 1..3) or of the body (n = 4).
    const std::string& role_color(std::size_t n) const { return role_colors[n - 1]; }
    bool operator==(const PresentationStyle&) const = default;
};

// The plain Markdown report look; not offered by id.
const WordTemplate& base_word_template();
// The five looks offered by id, in lookup order: legal_filing,
// legal_presentation, opinion_letter, editor, official.
const std::vector<WordTemplate>& word_templates();
// Their ids joined by "、".
std::string word_template_ids();
// Exact, byte-for-byte lookup; otherwise "Word 模板不存在: {id}（支持 {ids}）".
std::expected<WordTemplate, core::TextError> find_word_template(std::string_view id);
// The court-filing look handed directly by callers that choose no template.
WordTemplate legal_filing_template();
// A fresh copy of the built-in presentation style.
PresentationStyle builtin_presentation_style();

// The template's footer, copied out; none when it has no page numbers.
std::optional<PageNumberStyle> page_number_style(const WordTemplate& word_template);

// "&", "<", ">" and '"' escaped in one pass; the apostrophe stays. Every
// text and font name written into a Word part goes through it.
std::string escape_xml_text(std::string_view text);

// word/styles.xml: the base sheet with Normal only; with a presentation
// style, Heading1..3 and TOC1/TOC2 are added.
std::string styles_xml(const WordTemplate& word_template, const PresentationStyle* presentation);

}  // namespace qm::exports

// What learning reads from a Word package: the property record shared by
// styles, paragraphs and runs, the body model, and the style sheet catalog.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_templates/profile.h"
#include "documents/export_templates/xml_events_internal.h"

namespace qm::export_templates {

// ASCII letters compared without case; everything else exactly.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct StyleProps {
    std::optional<std::string> east_asia, ascii, color;
    std::optional<std::uint16_t> half_point;
    std::optional<bool> bold;
    std::optional<Alignment> alignment;
    std::optional<std::string> tab_leader;
    std::optional<std::int32_t> first_line;
    std::optional<std::uint32_t> left;
    std::optional<std::uint32_t> right_tab_pos;
    std::optional<std::uint16_t> before, after;
    std::optional<LineSpacing> line;
    std::optional<std::uint8_t> outline_level;
    std::optional<bool> keep_next, keep_lines;

    bool any() const;
};

// The first six fields of StyleProps.
struct RunStyle {
    std::optional<std::string> east_asia, ascii, color;
    std::optional<std::uint16_t> half_point;
    std::optional<bool> bold;
    std::optional<Alignment> alignment;
};

RunStyle run_style_part(const StyleProps& props);
void overlay_style_props(StyleProps& lower, const StyleProps& upper);
void overlay_run_style(RunStyle& lower, const RunStyle& upper);
StyleProps with_run_style(StyleProps props, const RunStyle& run);

struct WordBorder {
    std::string style = "single";
    std::uint16_t size = 0;
    std::string color = "auto";
};

struct WordRun {
    std::string text;
    std::optional<std::string> style_id;
    RunStyle props;
};

struct WordParagraph {
    std::vector<WordRun> runs;
    std::optional<std::string> style_id;
    StyleProps props;
    std::optional<std::string> shading;
    std::optional<std::uint32_t> left_indent, right_indent;
    std::map<std::string, WordBorder> borders;
    bool in_table = false, after_table = false, page_break = false, section_break = false;
};

struct WordTable {
    std::vector<std::string> header_fills;
    std::vector<WordParagraph> paragraphs;
    std::optional<std::string> width_type;
    std::optional<std::uint32_t> width;
    std::map<std::string, WordBorder> borders;
    std::optional<bool> header_row;
};

struct ParsedWordPart {
    std::vector<WordParagraph> paragraphs;
    std::vector<WordTable> tables;
    std::vector<std::string> header_refs, footer_refs;
    std::vector<std::string> field_instructions;
    std::uint32_t section_count = 0;
};

// Attribute readers: absent, empty, malformed or out of range is none.
std::optional<std::uint8_t> read_attr_u8(const XmlAttributes& a, std::string_view name);
std::optional<std::uint16_t> read_attr_u16(const XmlAttributes& a, std::string_view name);
std::optional<std::int32_t> read_attr_i32(const XmlAttributes& a, std::string_view name);
std::optional<std::uint32_t> read_attr_u32(const XmlAttributes& a, std::string_view name);
// No `val` is on; "false", "off" and "0" are off.
bool read_attr_on_off(const XmlAttributes& a);
std::optional<Alignment> read_alignment(const XmlAttributes& a);
// Six upper-case hexadecimal digits, or none ("auto" is none).
std::optional<std::string> normalize_hex_color(std::string_view text);
WordBorder read_border(const XmlAttributes& a);

// One property element of a style definition or the document defaults.
void read_style_property(std::string_view local, const XmlAttributes& a, StyleProps& props, bool in_paragraph_props,
                         bool in_run_props, bool in_tabs);

// word/document.xml (or a header or footer part) as paragraphs, runs,
// tables, references, field instructions and sections.
std::expected<ParsedWordPart, std::string> read_word_part(std::string_view xml);
// The same reading with `also` told every event of the same pass; the
// pass's outcome is left in `pass` (the part is whole only when it is ok).
ParsedWordPart read_word_part_with(std::string_view xml, const XmlHandlers* also, XmlPassResult& pass);

bool paragraph_has_text(const WordParagraph& paragraph);
// The instruction's first word equals the keyword, ignoring ASCII case.
bool field_instruction_is(std::string_view instruction, std::string_view keyword);

// ---- the style sheet

struct StyleDefinition {
    std::string style_id;
    std::optional<std::string> style_type, name, based_on;
    StyleProps properties;
};

struct StyleCatalog {
    std::map<std::string, StyleDefinition> styles;
    StyleProps defaults;
};

bool is_paragraph_style(const StyleDefinition& style);
std::expected<StyleCatalog, std::string> read_style_catalog(const std::optional<std::string>& styles_xml);
// Through the based-on chain (at most eight styles), farthest ancestor first.
std::optional<StyleProps> resolve_style(const StyleCatalog& catalog, std::string_view style_id);
StyleProps effective_paragraph_props(const WordParagraph& paragraph, const StyleCatalog& catalog);
// A paragraph style's own outline level 0..2 as heading level 1..3.
std::optional<int> style_outline_heading_level(const StyleDefinition& style);

}  // namespace qm::export_templates

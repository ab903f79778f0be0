// The learned export style profile: page, the five text roles, spacing,
// page numbers, four layout switches, and (format version 2) a presentation
// layer and the evidence of learning. Stored as JSON text in
// export_style_templates.profile_json and exchanged with the front end as a
// JSON object. Reading is strict (every field of a record required, a key
// given twice refused, the array form accepted); writing is canonical.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "documents/export/export.h"

namespace qm::export_templates {

using exports::Alignment;
using exports::LineSpacing;
using StoredRoleStyle = exports::RoleStyle;
using StoredParagraphSpacing = exports::ParagraphSpacing;
using StoredPageNumberStyle = exports::PageNumberStyle;
using StoredPresentationTextStyle = exports::PresentationTextStyle;
using StoredPresentationNumberingLevel = exports::NumberingLevel;
using StoredPresentationBorder = exports::BorderLine;
using StoredPresentationTocLevel = exports::TocLevel;

// The text roles, in the order of `roles` and `paragraph_spacing`.
inline constexpr std::array<std::string_view, 5> kRoleNames = {"title", "h1", "h2", "h3", "body"};

enum class FieldSource : std::uint8_t { Extracted, Inferred, Fallback };
std::string_view field_source_name(FieldSource source);

struct StoredPresentationColors {
    std::array<std::string, 5> roles;
    bool operator==(const StoredPresentationColors&) const = default;
};

struct StoredPresentationNumbering {
    std::vector<StoredPresentationNumberingLevel> levels;
    bool operator==(const StoredPresentationNumbering&) const = default;
};

struct StoredPresentationQuote {
    std::string border_sides;  // "top,left,bottom,right" names
    std::string border_val;
    std::uint16_t border_width = 0;  // eighths of a point
    std::string border_color;
    std::string fill;
    std::uint32_t left_indent = 0, right_indent = 0;  // twips
    std::uint16_t line_spacing = 240;                 // 240ths of a line
    bool operator==(const StoredPresentationQuote&) const = default;
};

struct StoredPresentationTable {
    std::string border_kind;  // "three_line", "full_grid", "custom"
    StoredPresentationBorder top, left, bottom, right, inside_horizontal, inside_vertical;
    std::string header_fill;
    bool repeat_header = false;
    std::uint32_t width_value = 0;
    std::string width_type;
    bool operator==(const StoredPresentationTable&) const = default;
};

struct StoredPresentationToc {
    bool enabled = false;
    std::uint8_t from_level = 1, to_level = 1;
    StoredPresentationTextStyle placeholder;
    StoredPresentationTocLevel toc1, toc2;
    bool operator==(const StoredPresentationToc&) const = default;
};

struct StoredPresentationHeaderFooter {
    bool header_present = false, footer_present = false, running_header = false;
    std::string border_color;
    bool operator==(const StoredPresentationHeaderFooter&) const = default;
};

struct StoredPresentationSectionsCover {
    std::uint8_t section_count = 1;
    bool cover_enabled = false;
    StoredPresentationTextStyle cover_title, cover_subtitle, cover_metadata_label, cover_metadata_value;
    bool operator==(const StoredPresentationSectionsCover&) const = default;
};

struct StoredPresentationHeadingPagination {
    bool h1_keep_next = false, h2_keep_next = false, h3_keep_next = false;
    bool h1_keep_lines = false, h2_keep_lines = false, h3_keep_lines = false;
    bool operator==(const StoredPresentationHeadingPagination&) const = default;
};

struct StoredPresentationCaption {
    StoredPresentationTextStyle text;
    bool operator==(const StoredPresentationCaption&) const = default;
};

// Every member optional; a member not set is left out when written.
struct StoredPresentationProfile {
    std::optional<StoredPresentationColors> colors;
    std::optional<StoredPresentationNumbering> numbering;
    std::optional<StoredPresentationQuote> quote;
    std::optional<StoredPresentationTable> table;
    std::optional<StoredPresentationToc> toc;
    std::optional<StoredPresentationHeaderFooter> header_footer;
    std::optional<StoredPresentationSectionsCover> sections_cover;
    std::optional<StoredPresentationHeadingPagination> heading_pagination;
    std::optional<StoredPresentationCaption> caption;
    std::optional<StoredPresentationTextStyle> quote_label, quote_body, header_text, footer_text, table_text;
    bool operator==(const StoredPresentationProfile&) const = default;
};

struct StoredLearningMetadata {
    std::map<std::string, FieldSource> sources;
    std::map<std::string, std::uint32_t> sample_counts;  // only for inferred keys
    bool operator==(const StoredLearningMetadata&) const = default;
};

struct StoredStyleProfile {
    std::uint32_t schema_version = 1;
    std::uint32_t page_width = 0, page_height = 0;
    std::uint32_t margin_top = 0, margin_right = 0, margin_bottom = 0, margin_left = 0;  // twips
    std::array<StoredRoleStyle, 5> roles;
    std::array<StoredParagraphSpacing, 5> paragraph_spacing;
    LineSpacing body_line_spacing;
    std::uint8_t first_line_indent_chars = 0;
    Alignment body_alignment = Alignment::Justify;
    std::optional<StoredPageNumberStyle> page_number;
    bool has_trusted_header = false;
    std::optional<StoredPresentationProfile> presentation;
    std::optional<StoredLearningMetadata> learning;
    bool promote_leading_heading_to_title = false;
    bool indent_first_line_by_role_size = false;
    bool merge_leading_summary_phrase = false;
    bool court_closing_layout = false;
    bool operator==(const StoredStyleProfile&) const = default;
};

// The canonical compact JSON text (as stored in profile_json).
std::string style_profile_to_json(const StoredStyleProfile& profile);
// The same, as a value to nest in a larger answer.
core::Json style_profile_json_value(const StoredStyleProfile& profile);
// Strict reading of a JSON text; the error is the reader's message with its
// line and column.
std::expected<StoredStyleProfile, std::string> parse_style_profile(std::string_view text);
// The same rules over an already parsed value (a command argument).
std::expected<StoredStyleProfile, std::string> style_profile_from_json_value(const core::Json& value);

// A built-in Word template as a profile of version 1 (no presentation, no
// learning), its switches and trusted-header flag as the template sets them.
StoredStyleProfile stored_profile_from_template(const exports::WordTemplate& word_template);
// The Word writer's presentation style for a profile: the built-in style
// with each stored block that is present laid over it; none without a
// presentation block.
std::optional<exports::PresentationStyle> presentation_from_profile(const StoredStyleProfile& profile);
// The built-in presentation layer (every member set but header_text and
// footer_text), from the built-in presentation style of the Word writer.
StoredPresentationProfile builtin_presentation();

}  // namespace qm::export_templates

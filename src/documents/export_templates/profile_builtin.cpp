// Profiles made from the Word writer's own built-in looks.
#include "documents/export_templates/profile.h"

#include <algorithm>

namespace qm::export_templates {

// Moves looks between the Word writer's own style structs and the stored profile, in both
// directions. A template becomes a plain profile by copying fields, and the built-in presentation
// style becomes a set of stored blocks. The way back starts from that same built-in style and lays
// the stored blocks over it, so a block that is missing keeps the built-in look. The functions
// share no state and return new values, but the two presentation functions must agree on which
// array index belongs to which role.
StoredStyleProfile stored_profile_from_template(const exports::WordTemplate& t) {
    StoredStyleProfile p;
    // presentation and learning are left at their empty defaults, which is why
    // presentation_from_profile later returns none for such a profile.
    p.schema_version = 1;
    p.page_width = t.page_width;
    p.page_height = t.page_height;
    p.margin_top = t.margin_top;
    p.margin_right = t.margin_right;
    p.margin_bottom = t.margin_bottom;
    p.margin_left = t.margin_left;
    p.roles = t.roles;
    p.paragraph_spacing = t.paragraph_spacing;
    p.body_line_spacing = t.body_line_spacing;
    p.first_line_indent_chars = t.first_line_indent_chars;
    p.body_alignment = t.body_alignment;
    // Worked out by the writer from the whole template, not copied from a single field as the
    // neighbouring values are.
    p.page_number = exports::page_number_style(t);
    p.has_trusted_header = t.has_trusted_header;
    p.promote_leading_heading_to_title = t.promote_leading_heading_to_title;
    p.indent_first_line_by_role_size = t.indent_first_line_by_role_size;
    p.merge_leading_summary_phrase = t.merge_leading_summary_phrase;
    p.court_closing_layout = t.court_closing_layout;
    return p;
}

StoredPresentationProfile builtin_presentation() {
    const exports::PresentationStyle s = exports::builtin_presentation_style();
    StoredPresentationProfile p;
    // The title colour lives apart from the others in the writer, so indexes shift by one: stored
    // 0 is the title, and stored 1 to 4 are role_colors 0 to 3.
    p.colors = StoredPresentationColors{
        {s.title.color, s.role_colors[0], s.role_colors[1], s.role_colors[2], s.role_colors[3]}};
    p.numbering = StoredPresentationNumbering{s.numbering_levels};
    // Filled by position, in the member order declared in profile.h. The two indents share a type,
    // so swapping them would still compile.
    p.quote = StoredPresentationQuote{s.quote_border_sides, s.quote_border_val,   s.quote_border_width,
                                      s.quote_border_color, s.quote_fill,         s.quote_left_indent,
                                      s.quote_right_indent, s.quote_line_spacing};
    // The kind is a fixed name given here; presentation_from_profile does not read it back and
    // takes the look from the six borders.
    p.table = StoredPresentationTable{"three_line",          s.table_top,          s.table_left,
                                      s.table_bottom,        s.table_right,        s.table_inside_horizontal,
                                      s.table_inside_vertical, s.table_header_fill, s.table_repeat_header,
                                      s.table_width_value,   s.table_width_type};
    p.toc = StoredPresentationToc{s.toc_enabled, s.toc_from_level, s.toc_to_level, s.toc_placeholder, s.toc1, s.toc2};
    p.header_footer =
        StoredPresentationHeaderFooter{s.header_present, s.footer_present, s.running_header, s.header_footer_border_color};
    p.sections_cover = StoredPresentationSectionsCover{s.section_count,  s.cover_enabled,        s.cover_title,
                                                       s.cover_subtitle, s.cover_metadata_label, s.cover_metadata_value};
    // Index 0 is h1, 1 is h2 and 2 is h3; the three keep_next flags come first, then the three
    // keep_lines flags.
    p.heading_pagination = StoredPresentationHeadingPagination{s.heading_keep_next[0],  s.heading_keep_next[1],
                                                               s.heading_keep_next[2],  s.heading_keep_lines[0],
                                                               s.heading_keep_lines[1], s.heading_keep_lines[2]};
    p.caption = StoredPresentationCaption{s.caption};
    p.quote_label = s.quote_label;
    p.quote_body = s.quote_body;
    p.table_text = s.table_text;
    return p;
}

// A stored block replaces its group of fields as a whole, with no merging inside the block. The
// rest of the profile, such as margins and roles, plays no part in the result.
std::optional<exports::PresentationStyle> presentation_from_profile(const StoredStyleProfile& profile) {
    if (!profile.presentation) return std::nullopt;
    const StoredPresentationProfile& p = *profile.presentation;
    exports::PresentationStyle s = exports::builtin_presentation_style();
    if (p.colors) {
        s.title.color = p.colors->roles[0];
        // Undoes the shift made in builtin_presentation: i = 1 (h1) goes to role_colors[0] and i =
        // 4 (body) to role_colors[3].
        for (std::size_t i = 1; i < 5; ++i) s.role_colors[i - 1] = p.colors->roles[i];
    }
    // Stored levels go to a field of their own, so numbering_levels keeps the built-in list.
    if (p.numbering) s.learned_numbering_levels = p.numbering->levels;
    if (p.quote) {
        const auto& q = *p.quote;
        s.quote_border_sides = q.border_sides;
        s.quote_border_val = q.border_val;
        s.quote_border_width = q.border_width;
        s.quote_border_color = q.border_color;
        s.quote_fill = q.fill;
        s.quote_left_indent = q.left_indent;
        s.quote_right_indent = q.right_indent;
        s.quote_line_spacing = q.line_spacing;
    }
    if (p.table) {
        const auto& t = *p.table;
        s.table_top = t.top;
        s.table_left = t.left;
        s.table_bottom = t.bottom;
        s.table_right = t.right;
        s.table_inside_horizontal = t.inside_horizontal;
        s.table_inside_vertical = t.inside_vertical;
        s.table_header_fill = t.header_fill;
        s.table_repeat_header = t.repeat_header;
        s.table_width_value = t.width_value;
        s.table_width_type = t.width_type;
    }
    if (p.toc) {
        const auto& t = *p.toc;
        s.toc_enabled = t.enabled;
        s.toc_from_level = t.from_level;
        s.toc_to_level = t.to_level;
        s.toc_placeholder = t.placeholder;
        s.toc1 = t.toc1;
        s.toc2 = t.toc2;
    }
    if (p.header_footer) {
        const auto& h = *p.header_footer;
        s.header_present = h.header_present;
        s.footer_present = h.footer_present;
        s.running_header = h.running_header;
        s.header_footer_border_color = h.border_color;
    }
    if (p.sections_cover) {
        const auto& c = *p.sections_cover;
        // A stored count may be any 8-bit number, so it is brought into 1 to 3 here: 0 becomes 1
        // and 7 becomes 3. The explicit type is needed because the literal bounds are int and
        // would not deduce to the same type as the count.
        s.section_count = std::clamp<std::uint8_t>(c.section_count, 1, 3);
        s.cover_enabled = c.cover_enabled;
        s.cover_title = c.cover_title;
        s.cover_subtitle = c.cover_subtitle;
        s.cover_metadata_label = c.cover_metadata_label;
        s.cover_metadata_value = c.cover_metadata_value;
        // The document title takes the cover title's look; its colour stays
        // with the role colours.
        s.title.east_asia = c.cover_title.east_asia;
        // This depends on the block being present, not on cover_enabled, so a profile with the
        // cover switched off still restyles the title.
        s.title.ascii = c.cover_title.ascii;
        s.title.half_point = c.cover_title.half_point;
        s.title.alignment = c.cover_title.alignment;
        s.title.bold = c.cover_title.bold;
    }
    if (p.heading_pagination) {
        const auto& h = *p.heading_pagination;
        s.heading_keep_next = {h.h1_keep_next, h.h2_keep_next, h.h3_keep_next};
        s.heading_keep_lines = {h.h1_keep_lines, h.h2_keep_lines, h.h3_keep_lines};
    }
    // From here on the text styles stand alone: setting one leaves the others as built in.
    if (p.caption) s.caption = p.caption->text;
    if (p.quote_label) s.quote_label = *p.quote_label;
    if (p.quote_body) s.quote_body = *p.quote_body;
    if (p.header_text) s.header_text = *p.header_text;
    if (p.footer_text) s.footer_text = *p.footer_text;
    if (p.table_text) s.table_text = *p.table_text;
    return s;
}

}  // namespace qm::export_templates

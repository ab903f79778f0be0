// Profiles made from the Word writer's own built-in looks.
#include "export_templates/profile.h"

namespace qm::export_templates {

StoredStyleProfile stored_profile_from_builtin(const exports::WordTemplate& t) {
    StoredStyleProfile p;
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
    p.colors = StoredPresentationColors{
        {s.title.color, s.role_colors[0], s.role_colors[1], s.role_colors[2], s.role_colors[3]}};
    p.numbering = StoredPresentationNumbering{s.numbering_levels};
    p.quote = StoredPresentationQuote{s.quote_border_sides, s.quote_border_val,   s.quote_border_width,
                                      s.quote_border_color, s.quote_fill,         s.quote_left_indent,
                                      s.quote_right_indent, s.quote_line_spacing};
    p.table = StoredPresentationTable{"three_line",          s.table_top,          s.table_left,
                                      s.table_bottom,        s.table_right,        s.table_inside_horizontal,
                                      s.table_inside_vertical, s.table_header_fill, s.table_repeat_header,
                                      s.table_width_value,   s.table_width_type};
    p.toc = StoredPresentationToc{s.toc_enabled, s.toc_from_level, s.toc_to_level, s.toc_placeholder, s.toc1, s.toc2};
    p.header_footer =
        StoredPresentationHeaderFooter{s.header_present, s.footer_present, s.running_header, s.header_footer_border_color};
    p.sections_cover = StoredPresentationSectionsCover{s.section_count,  s.cover_enabled,        s.cover_title,
                                                       s.cover_subtitle, s.cover_metadata_label, s.cover_metadata_value};
    p.heading_pagination = StoredPresentationHeadingPagination{s.heading_keep_next[0],  s.heading_keep_next[1],
                                                               s.heading_keep_next[2],  s.heading_keep_lines[0],
                                                               s.heading_keep_lines[1], s.heading_keep_lines[2]};
    p.caption = StoredPresentationCaption{s.caption};
    p.quote_label = s.quote_label;
    p.quote_body = s.quote_body;
    p.table_text = s.table_text;
    return p;
}

}  // namespace qm::export_templates

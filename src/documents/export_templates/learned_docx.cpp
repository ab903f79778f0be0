/*
 * Turns a stored profile into the two style inputs of the Markdown Word writer, a template and a
 * presentation style, and calls that writer. The lower function takes the layout from its caller,
 * the one above it chooses the layout from the profile. The source at the end connects this to the
 * exports: it loads a profile by template id and hands back a writer that holds its own copy.
 */
#include "documents/export_templates/learned_docx.h"

#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "documents/export_templates/store.h"

namespace qm::export_templates {

// Copies field by field, so a style field added to both types reaches the document only when it
// gets a line here too.
exports::WordTemplate word_template_from_profile(const StoredStyleProfile& p, exports::WordLayout layout) {
    exports::WordTemplate t;
    t.id = "custom";
    t.name = "custom";
    t.page_number = p.page_number;
    t.roles = p.roles;
    t.page_width = p.page_width;
    t.page_height = p.page_height;
    t.margin_top = p.margin_top;
    t.margin_right = p.margin_right;
    t.margin_bottom = p.margin_bottom;
    t.margin_left = p.margin_left;
    t.paragraph_spacing = p.paragraph_spacing;
    t.body_line_spacing = p.body_line_spacing;
    t.first_line_indent_chars = p.first_line_indent_chars;
    // The layout is the caller's and not the profile's, so one profile can be written in either
    // layout.
    t.layout = layout;
    t.body_alignment = p.body_alignment;
    t.has_trusted_header = p.has_trusted_header;
    t.promote_leading_heading_to_title = p.promote_leading_heading_to_title;
    t.indent_first_line_by_role_size = p.indent_first_line_by_role_size;
    t.merge_leading_summary_phrase = p.merge_leading_summary_phrase;
    t.court_closing_layout = p.court_closing_layout;
    return t;
}

std::expected<std::string, core::TextError> write_markdown_docx_with_profile(
    std::string_view title, std::string_view body, exports::WordLayout layout, const StoredStyleProfile& profile,
    const exports::RunningHeaderSource* header_source, const critic_markup::ReviewMarkOptions* review,
    const exports::DocumentProperties* properties, const std::vector<exports::DocxImage>& figures) {
    return exports::write_markdown_docx_with_presentation(title, body, layout,
                                                          word_template_from_profile(profile, layout),
                                                          presentation_from_profile(profile), header_source, review,
                                                          properties, figures);
}

std::expected<std::string, core::TextError> render_docx_with_profile(
    std::string_view title, std::string_view body, const StoredStyleProfile& profile,
    const exports::RunningHeaderSource* header_source, const critic_markup::ReviewMarkOptions* review,
    const exports::DocumentProperties* properties, const std::vector<exports::DocxImage>& figures) {
    // What counts is that the layer exists, not what it holds: an empty presentation still selects
    // Presentation, and only an unset one selects Opinion.
    const auto layout = profile.presentation ? exports::WordLayout::Presentation : exports::WordLayout::Opinion;
    return write_markdown_docx_with_profile(title, body, layout, profile,
                                            profile.has_trusted_header ? header_source : nullptr, review, properties,
                                            figures);
}

// The outer function captures nothing. It finds the database, the space and the profile anew from
// the call it is given, so it can be registered before a database is in the state.
exports::LearnedTemplateSource learned_template_source() {
    return [](commands::CommandCall& call,
              std::string_view template_id) -> std::expected<exports::LearnedDocxWriter, std::string> {
        auto database = call.state<db::V5Database>("database");
        if (!database) return std::unexpected(database.error().text());
        auto space = db::resolve_host_data_space((*database)->pool());
        if (!space) return std::unexpected(std::move(space.error()));
        auto profile = load_export_style_template_profile(**database, *space, template_id);
        if (!profile) return std::unexpected(std::move(profile.error()));
        // The profile is moved into the writer, so writing needs neither the call nor the
        // database, and a template changed or deleted meanwhile does not alter an export already
        // started.
        return [profile = std::move(*profile)](std::string_view title, std::string_view markdown,
                                               const std::vector<exports::DocxImage>& figures)
                   -> std::expected<std::string, std::string> {
            // The three nulls are header source, review marks and document properties. On this
            // route even a profile with a trusted header gets no header lines from a caller.
            auto docx = render_docx_with_profile(title, markdown, profile, nullptr, nullptr, nullptr, figures);
            if (!docx) return std::unexpected(docx.error().text());
            return std::move(*docx);
        };
    };
}

}  // namespace qm::export_templates

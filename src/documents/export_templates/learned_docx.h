// Word documents in a learned look: the profile stands in for a built-in
// template in the Markdown Word writer, its presentation layer (when it has
// one) for the built-in presentation style. Also the exports' way from a
// "custom:" template id to that writer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/error.h"
#include "documents/export/export.h"
#include "documents/export_templates/profile.h"

namespace qm::export_templates {

// The profile as the writer's style source in `layout`; named "custom" in
// the package check's messages.
exports::WordTemplate word_template_from_profile(const StoredStyleProfile& profile, exports::WordLayout layout);

// The writer with the profile in place of a template and the profile's own
// presentation style whatever the layout; no cover picture, the drawings of
// `figures` where the Markdown refers to them.
std::expected<std::string, core::TextError> write_markdown_docx_with_profile(
    std::string_view title, std::string_view body, exports::WordLayout layout, const StoredStyleProfile& profile,
    const exports::RunningHeaderSource* header_source = nullptr,
    const critic_markup::ReviewMarkOptions* review = nullptr,
    const exports::DocumentProperties* properties = nullptr,
    const std::vector<exports::DocxImage>& figures = {});

// The presentation layout when the profile has a presentation layer, the
// opinion layout otherwise; the header source only when the profile trusts
// one.
std::expected<std::string, core::TextError> render_docx_with_profile(
    std::string_view title, std::string_view body, const StoredStyleProfile& profile,
    const exports::RunningHeaderSource* header_source = nullptr,
    const critic_markup::ReviewMarkOptions* review = nullptr,
    const exports::DocumentProperties* properties = nullptr,
    const std::vector<exports::DocxImage>& figures = {});

// The learned writer of a "custom:<id>" template in the host's data space:
// the template is loaded (and admitted) once, when the export starts.
exports::LearnedTemplateSource learned_template_source();

}  // namespace qm::export_templates

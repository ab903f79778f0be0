// Markdown to a whole Word package: the texts checked for characters XML
// cannot hold, the body and the parts built in the template's look, zipped
// in memory with fixed entry times (the same input gives the same bytes),
// and the finished package opened again and checked before it is handed
// out. Nothing is written to disk here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/error.h"
#include "documents/export/word_body.h"
#include "documents/export/word_parts.h"
#include "documents/export/word_templates.h"

namespace qm::exports {

// Texts for a plain running header (the letterhead); used only by a
// template that trusts a caller's header.
struct RunningHeaderSource {
    std::optional<std::string> title_line;
    std::optional<std::string> fallback_line;
    std::optional<std::string> left_part;
    std::optional<std::string> right_part;
};
// Zero, one or two lines: the title line, then "left · right" or the fallback.
std::vector<std::string> running_header_lines(const RunningHeaderSource& source);

// "OOXML {label}包含 XML 1.0 非法字符 U+{code}" at the first character XML 1.0 forbids.
std::expected<void, std::string> check_xml_chars(std::string_view text, std::string_view label);

// The presentation layout's header: one line in the header text style.
std::string header_xml_from_presentation(std::string_view text, const PresentationStyle& presentation);

std::expected<std::string, core::TextError> write_markdown_docx(std::string_view title, std::string_view body,
                                                                WordLayout layout, const WordTemplate& word_template,
                                                                const RunningHeaderSource* header_source = nullptr,
                                                                const DocxImage* image = nullptr,
                                                                const critic_markup::ReviewMarkOptions* review = nullptr,
                                                                const DocumentProperties* properties = nullptr,
                                                                const std::vector<DocxImage>& figures = {});

// The same writer with the presentation style handed in instead of the
// built-in one (none: no heading or contents styles, the footer plain),
// for looks learned from a sample. Writes no cover picture; the drawings of
// `figures` stand where the Markdown refers to them.
std::expected<std::string, core::TextError> write_markdown_docx_with_presentation(
    std::string_view title, std::string_view body, WordLayout layout, const WordTemplate& style_source,
    const std::optional<PresentationStyle>& presentation, const RunningHeaderSource* header_source = nullptr,
    const critic_markup::ReviewMarkOptions* review = nullptr, const DocumentProperties* properties = nullptr,
    const std::vector<DocxImage>& figures = {});

// The built-in template by id, in its own layout; the header source only
// when the template trusts one.
std::expected<std::string, core::TextError> render_docx_with_style(std::string_view title, std::string_view body,
                                                                   std::string_view template_id,
                                                                   const RunningHeaderSource* header_source = nullptr,
                                                                   const DocxImage* image = nullptr,
                                                                   const std::vector<DocxImage>& figures = {});

// Checks of a finished package; each answers the first failing message.
std::expected<std::string, std::string> read_docx_part(std::string_view bytes, std::string_view part);
std::expected<void, std::string> check_xml_root(std::string_view part, std::string_view text, std::string_view root);
std::expected<bool, std::string> root_relationship_targets_document(std::string_view rels);
std::vector<std::string> collect_attribute_ids(std::string_view text, std::string_view prefix);
std::expected<void, std::string> verify_docx_package(std::string_view bytes, std::string_view name, bool header_expected,
                                                     bool footer_expected,
                                                     const std::optional<PageNumberStyle>& page_number);
std::expected<void, std::string> verify_footnotes_part(std::string_view bytes, bool footnotes_expected);
std::expected<void, std::string> check_comments_consistency(std::string_view document,
                                                            const std::optional<std::string>& comments,
                                                            std::string_view content_types, std::string_view rels,
                                                            bool comments_expected);
std::expected<void, std::string> verify_comments_part(std::string_view bytes, bool comments_expected);

}  // namespace qm::exports

// Documents leaving the program as files: `export_workbench_document` takes
// Markdown, a title, a template id, a format and the path the save dialog
// answered, routes by format and template id, and writes the bytes in one
// atomic step. Also the stand-alone HTML page and the cleaning every export
// applies first.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export/document_figures.h"
#include "documents/export/word_body.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/path_grants.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::exports {

inline constexpr std::string_view kExportRouteNotReadyText = "该导出方式尚未接入本版本";

// A leading HTML comment and everything from "<CITATIONS>" on removed, the
// text trimmed, citation link definitions taken out.
std::string clean_markdown_for_export(std::string_view markdown);

// The body of the page. Raw HTML stays only for u, mark (hl- colours), br,
// sup and sub; anything else shows as text, and script links are dropped.
std::string markdown_to_html(std::string_view markdown);
// The whole page: the A4 letter sheet with its letterhead, or the screen
// reading sheet; the drawings of `figures` where the Markdown refers to them.
std::string render_document_html(std::string_view title, std::string_view markdown, bool letter_style,
                                 const std::vector<DocumentFigure>& figures = {});

// The plain typeset PDF and the plain reading page of a Markdown document
// as given, its diagrams drawn where their blocks stand.
std::expected<std::string, std::string> plain_document_pdf(export_pdf::TypstEngine& engine, std::string_view title,
                                                           std::string_view markdown);
std::string plain_document_html(std::string_view title, std::string_view markdown);

// The lecture deck of a Markdown document as its presentation page; each
// diagram the document view draws has a slide of its own. Fails with the
// page's own refusal.
std::expected<std::string, std::string> render_lecture_html(std::string_view markdown,
                                                            export_design::IdentityContext context);

// "# " + title + "\n\n" before a Markdown without a level-1 heading line,
// when `add` is set.
std::string ensure_title_heading(std::string_view title, std::string_view markdown, bool add);

bool is_legal_profile_template(std::string_view id);
bool is_design_template(std::string_view id);
bool is_lecture_design_template(std::string_view id);
// The id trimmed, leading "design:" then "DESIGN:" repetitions removed,
// ASCII lower case.
std::string design_family_id(std::string_view reference);
// Family T6 prints only as Word.
std::expected<void, std::string> check_design_export_format(std::string_view reference, std::string_view format);

struct ExportedBytes {
    std::string bytes;
    std::string label;  // "PDF", "docx" or "HTML"
};

// The bytes of one export by the routing table, or its one message. No
// learned template is read here: a "custom:" id takes the plain rows.
std::expected<ExportedBytes, std::string> render_export_document(export_pdf::TypstEngine& engine,
                                                                 std::string_view markdown, std::string_view title,
                                                                 std::string_view template_id,
                                                                 std::string_view format);

// A learned template's Word writer: title, cleaned Markdown with its
// diagrams drawn and the drawings in, the package out.
using LearnedDocxWriter = std::function<std::expected<std::string, std::string>(
    std::string_view title, std::string_view markdown, const std::vector<DocxImage>& figures)>;
// How an export turns a "custom:<id>" template into its writer in the
// call's data space (the store of learned templates gives it); a refusal
// text ends the export.
using LearnedTemplateSource = std::function<std::expected<LearnedDocxWriter, std::string>(
    commands::CommandCall& call, std::string_view template_id)>;

// The drawings as the Word writers place them, at half their pixel size.
std::vector<DocxImage> docx_figure_images(const FiguredMarkdown& drawn);

// Whether the id names a learned template: "custom:" exactly, as written.
bool is_learned_template(std::string_view id);

// A learned template's export: the profile shapes only the Word file; pdf
// is the plain PDF, html the screen reading page.
std::expected<ExportedBytes, std::string> render_learned_export(export_pdf::TypstEngine& engine,
                                                                std::string_view markdown, std::string_view title,
                                                                std::string_view format,
                                                                const LearnedDocxWriter& docx_writer);

// The whole export: the grant check, the bytes, the atomic write. Returns
// the output path. `before_rename` runs between the write of the
// temporary file and its rename over the target.
std::expected<std::string, std::string> export_workbench_document(export_pdf::TypstEngine& engine,
                                                                  commands::PathGrants& grants,
                                                                  std::string_view markdown, std::string_view title,
                                                                  std::string_view template_id,
                                                                  const std::string& output_path,
                                                                  std::string_view format,
                                                                  const std::function<void()>& before_rename = {});

// An export the program files itself (a results folder copy): the routing
// table, then the atomic write at `output_path`, which no save dialog
// answered. Returns the output path.
std::expected<std::string, std::string> export_document_to_file(std::string_view markdown, std::string_view title,
                                                                std::string_view template_id,
                                                                const std::filesystem::path& output_path,
                                                                std::string_view format,
                                                                const std::function<void()>& before_rename = {});

// "「…」不是在保存对话框里选定的位置，未写入" for a path the save dialog did not
// answer (a missing folder is left to the write, which names it).
std::expected<void, std::string> check_export_grant(const commands::PathGrants& grants,
                                                    const std::string& output_path);
// The grant check, then the atomic write under the bytes' label (with
// `before_rename` as above); the grant is used up by a written file.
// Returns the output path.
std::expected<std::string, std::string> write_granted_export(commands::PathGrants& grants,
                                                             const std::string& output_path,
                                                             const ExportedBytes& made,
                                                             const std::function<void()>& before_rename = {});

// Without a learned template source a "custom:" export answers that the
// route is not available.
void register_document_export_commands(commands::CommandTable& table, LearnedTemplateSource learned = {});

}  // namespace qm::exports

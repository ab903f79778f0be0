// The agent's Word writer: Markdown into a .docx in the session's working
// folder, laid out by a named template (built-in design or one the lawyer
// taught the program), a document type, or a layout composed from a design
// family, a structure and an orientation; with none of them the type is
// guessed from the title, else the built-in report layout is used.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "documents/export/export.h"
#include "documents/export_design/design_family.h"
#include "documents/export_templates/store.h"
#include "models/host_tools/tool_arm.h"

namespace qm::office_tools {

using export_design::LayoutFamily;
using export_design::LayoutOrientation;
using export_design::LayoutStructure;
using export_design::LegalDocumentType;

// The one layout a document is written in.
struct DocxLayoutChoice {
    enum class Kind { builtin_report, learned_template, design_template, document_type, composed };
    Kind kind = Kind::builtin_report;
    std::optional<export_templates::ExportStyleTemplate> learned;  // learned_template
    std::string design_id;                                         // design_template: t1 … t6
    std::optional<LegalDocumentType> document_type;                // document_type; composed without a family
    std::optional<LayoutFamily> family;                            // composed
    std::optional<LayoutStructure> structure;
    std::optional<LayoutOrientation> orientation;
};

// The type a title names by its ending (……律师函, ……起诉状, ……合同书 …), or none.
std::optional<LegalDocumentType> infer_document_type_from_title(std::string_view title);

// A `template` reference for an export to `format` (docx, pdf or html):
// "默认"/"default", a built-in design (t1 … t6 with an optional
// "design:"/"DESIGN:" prefix, or its Chinese name) the format can carry,
// else a learned template of the data space by "custom:<id>", id or name.
// Without a database no learned template is looked at.
std::expected<DocxLayoutChoice, std::string> resolve_template_reference(std::string_view reference,
                                                                       std::string_view format,
                                                                       const db::V5Database* database,
                                                                       std::string_view data_space_id);

struct RenderedDocx {
    std::string bytes;
    std::string layout_text;  // the layout as the answer describes it
    std::string short_name;   // t1 … t6, a type id, document_layout, custom or default
};
// With properties, the package records its author and creation time; with
// review options, CriticMarkup in the text becomes tracked changes and
// comments under their author and date. In every layout the document's
// diagrams are drawn as the document view draws them, each a picture where
// its block stood.
std::expected<RenderedDocx, std::string> render_docx_choice(const DocxLayoutChoice& choice, std::string_view title,
                                                            std::string_view markdown,
                                                            const exports::DocumentProperties* properties = nullptr,
                                                            const critic_markup::ReviewMarkOptions* review = nullptr);

// Runs between the hidden copy being written whole and its link to the
// final name; tests only.
struct DocxWriteHooks {
    std::function<void()> before_link;
};

independent_pi::IndependentToolOutcome docx_write(const core::Json& args,
                                                  const independent_pi::IndependentToolContext& context,
                                                  const DocxWriteHooks& hooks = {});

}  // namespace qm::office_tools

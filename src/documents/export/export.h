// Exports the user saves: documents as typeset PDF or HTML pages, plain Word
// copies of Markdown documents, the framebook export, and the firm identity
// (name and logo) that exports carry.
#pragma once

#include "foundation/commands/command_table.h"
#include "documents/export/design_docx.h"
#include "documents/export/design_templates.h"
#include "documents/export/document_export.h"
#include "documents/export/document_figures.h"
#include "documents/export/case_report_page.h"
#include "documents/export/export_identity_commands.h"
#include "documents/export/framebook_export.h"
#include "documents/export/word_copy.h"
#include "documents/export/word_docx.h"
#include "documents/export/word_templates.h"

namespace qm::exports {

// `learned` gives the document export its "custom:" templates.
void register_export_commands(commands::CommandTable& table, LearnedTemplateSource learned = {});

}  // namespace qm::exports

// Exports the user saves: documents as typeset PDF or HTML pages, Word files
// and packages of them, plain Word copies of Markdown documents, the
// framebook export, and the firm identity (name and logo) that exports carry.
#pragma once

#include "commands/command_table.h"
#include "export/design_docx.h"
#include "export/design_templates.h"
#include "export/document_export.h"
#include "export/case_report_page.h"
#include "export/export_identity_commands.h"
#include "export/framebook_export.h"
#include "export/word_batch.h"
#include "export/word_copy.h"
#include "export/word_docx.h"
#include "export/word_templates.h"

namespace qm::exports {

// `learned` gives the document export its "custom:" templates.
void register_export_commands(commands::CommandTable& table, LearnedTemplateSource learned = {});

}  // namespace qm::exports

/*
 * Passes one command table through three registration calls; the learned source is moved into the
 * last.
 */
#include "documents/export/export.h"

namespace qm::exports {

void register_export_commands(commands::CommandTable& table, LearnedTemplateSource learned) {
    register_export_identity_commands(table);
    register_framebook_export_commands(table);
    register_document_export_commands(table, std::move(learned));
}

}  // namespace qm::exports

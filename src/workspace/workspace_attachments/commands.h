// The attachment commands of the workbench: add picked files and folders,
// rename an attachment, remove one; send one back for recognition or
// transcription, annotate its text with what its first page shows.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::workspace_attachments {

void register_workspace_attachments_commands(commands::CommandTable& table);
void register_workspace_attachment_recognition_commands(commands::CommandTable& table);

}  // namespace qm::workspace_attachments

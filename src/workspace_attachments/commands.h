// The attachment commands of the workbench: add picked files and folders,
// rename an attachment, remove one.
#pragma once

#include "commands/command_table.h"

namespace qm::workspace_attachments {

void register_workspace_attachments_commands(commands::CommandTable& table);

}  // namespace qm::workspace_attachments

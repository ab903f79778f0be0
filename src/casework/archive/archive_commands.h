// The archive wizard's commands over the case's materials: the sorting
// inputs, the stored draft, the source files, page previews, the packing and
// volume previews, the form previews and the closing summary.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::material_access {

// Every archive command below, and the closing summary's
// (llm_gateway::register_archive_summary_commands).
void register_archive_material_commands(commands::CommandTable& table);
// The form preview of the archive wizard: preview, read and close.
void register_archive_form_preview_commands(commands::CommandTable& table);

}  // namespace qm::material_access

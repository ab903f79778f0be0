// The archive previews' files as the window loads them: each granted on the
// window's scheme through the allowed originals, withdrawn with its grant.
#pragma once

#include <memory>

#include "casework/archive/archive.h"
#include "foundation/commands/command_table.h"

namespace qm::material_access {

// The granter of the call's window scheme; one that refuses every file when
// the program composed none.
archive::PreviewFileGranter preview_file_granter(const commands::CommandCall& call);

}  // namespace qm::material_access

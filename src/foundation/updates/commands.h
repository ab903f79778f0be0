// The update commands: `check_for_update`, and the pre-download cache
// (`updater_predownload_to_disk`, `updater_cached_package`,
// `updater_install_cached`, `updater_discard_cached`). The update sites and
// key are the build's; a test may register its own `updates::UpdateSources`
// as managed state to point them at a fake.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::updates {

using commands::CommandTable;

inline constexpr std::string_view kPredownloadProgressEvent = "updater://predownload-progress";

void register_updates_commands(CommandTable& table);

}  // namespace qm::updates

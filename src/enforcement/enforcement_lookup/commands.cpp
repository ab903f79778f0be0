/*
 * Adds the progress and cancel commands of the enforcement lookups to one command table.
 */
#include "enforcement/enforcement_lookup/enforcement_lookup.h"

namespace qm::enforcement_lookup {

void register_enforcement_lookup_commands(CommandTable& table) {
    register_enforcement_lookup_progress_command(table);
    register_enforcement_lookup_cancel_command(table);
}

}  // namespace qm::enforcement_lookup

/*
 * Registers the commands of both construction modules in one table, opportunities first, then the
 * radar.
 */
#include "enforcement/construction_intel/construction_intel.h"

namespace qm::construction_intel {

void register_construction_intel_commands(commands::CommandTable& table) {
    register_construction_opportunity_commands(table);
    register_construction_radar_commands(table);
}

}  // namespace qm::construction_intel

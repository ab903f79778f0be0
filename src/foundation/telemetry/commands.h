// The telemetry commands (`telemetry_count_feature`,
// `telemetry_record_app_update`).
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::telemetry {

using commands::CommandTable;

void register_telemetry_commands(CommandTable& table);

}  // namespace qm::telemetry

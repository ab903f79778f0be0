// The legal data service: its local cache and the confirmations a legal
// query waits for in the workbench.
#pragma once

#include "commands/command_table.h"
#include "yuandian/legal_data_cache.h"
#include "yuandian/legal_query_confirm.h"
#include "yuandian/catalogs.h"
#include "yuandian/client.h"
#include "yuandian/manifest.h"

namespace qm::yuandian {

void register_yuandian_commands(commands::CommandTable& table);

}  // namespace qm::yuandian

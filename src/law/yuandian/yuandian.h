// The legal data service: its local cache and the confirmations a legal
// query waits for in the workbench.
#pragma once

#include "foundation/commands/command_table.h"
#include "law/yuandian/legal_data_cache.h"
#include "law/yuandian/legal_query_confirm.h"
#include "law/yuandian/catalogs.h"
#include "law/yuandian/client.h"
#include "law/yuandian/manifest.h"

namespace qm::yuandian {

void register_yuandian_commands(commands::CommandTable& table);

}  // namespace qm::yuandian

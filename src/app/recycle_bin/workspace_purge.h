// The governed purge of one deleted standalone workbench workspace with its
// documents, artifacts, conversations, agent sessions and runs.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/db/pool.h"
#include "app/recycle_bin/deleted_item_purge.h"

namespace qm::recycle_bin {

PurgeResult purge_standalone_workspace(db::Pool& pool, std::string_view data_space_id,
                                       std::string_view principal_id, std::string_view workspace_id,
                                       int64_t expected_revision);

}  // namespace qm::recycle_bin

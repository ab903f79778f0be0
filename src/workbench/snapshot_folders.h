// The folder side of the workbench snapshot, over the workspace's virtual
// folder store: the materials without a place get the folders of their
// relative paths first, then the tree is read for the items the snapshot
// lists.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"
#include "db/pool.h"
#include "workbench/snapshot.h"

namespace qm::workbench {

// Runs before the snapshot's read transaction; its failure text ends the snapshot.
std::expected<void, std::string> backfill_snapshot_folders(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id);
// The folders as the snapshot's `folders` (a flat array, nesting by
// `parentFolderId`), each with its placements among `items`.
std::expected<core::Json, std::string> load_snapshot_folders(db::Connection& conn, std::string_view data_space_id,
                                                             std::string_view workspace_id,
                                                             const std::vector<WorkbenchItem>& items);

}  // namespace qm::workbench

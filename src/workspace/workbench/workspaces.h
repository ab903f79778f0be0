// The workspace repository: load, create, archive and restore, and the test
// for general chat workspaces. Every operation runs on the caller's
// connection or open write transaction and never begins or commits one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/records.h"

namespace qm::workbench {

// The row with this id, whatever its data space or state: callers check
// both themselves.
WorkbenchResult<std::optional<WorkbenchWorkspaceRow>> load_workbench_workspace(db::Connection& conn,
                                                                                std::string_view workspace_id);

// Creates an active workspace at revision 1 and records its "created"
// event. Neither the bound case nor another workspace of the same binding
// is looked at.
WorkbenchResult<WorkbenchWorkspace> create_workbench_workspace(db::Connection& txn, std::string_view title,
                                                              std::string_view data_space_id,
                                                              std::string_view principal_id,
                                                              const WorkspaceScope& scope);

// Moves a workspace to the recycle bin (compare-and-set on the revision).
// The data space is not compared: callers have loaded and checked the
// workspace before. The event is recorded under the data space's first
// principal.
WorkbenchResult<void> archive_workbench_workspace(db::Connection& txn, std::string_view workspace_id,
                                                  int64_t expected_revision);

// Takes a workspace out of the recycle bin, unless its case or case series
// is gone or still archived, or that case or series has an active workspace
// already.
WorkbenchResult<void> restore_workbench_workspace(db::Connection& txn, std::string_view data_space_id,
                                                  std::string_view principal_id, std::string_view workspace_id,
                                                  int64_t expected_revision);

// The condition over a `workbench_workspaces` row named `workspace` that
// keeps a query to general chat workspaces: active standalone user
// workspaces, and active workspaces of active consultation cases. Every
// query with that rule embeds this text.
extern const std::string_view kGeneralChatWorkspaceCondition;

// Whether the workspace exists in the data space and is a general chat
// workspace; a database failure is the plain database error.
db::DbResult<bool> is_general_chat_workspace(db::Connection& conn, std::string_view data_space_id,
                                             std::string_view workspace_id);
db::DbResult<bool> is_general_chat_workspace(db::Pool& pool, std::string_view data_space_id,
                                             std::string_view workspace_id);

}  // namespace qm::workbench

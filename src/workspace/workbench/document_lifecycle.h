// Renaming a workspace's document and moving it to the recycle bin: the
// bodies of the two document commands. Each runs its own "BEGIN IMMEDIATE"
// transaction, answers one text on failure (nothing is written then), and
// takes the revision it read as the compare-and-set of its update, so of two
// racing changes the second answers the conflict.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/errors.h"

namespace qm::workbench {

// The data space's one execution principal; a second one, or none, fails
// closed rather than choosing.
std::expected<std::string, std::string> resolve_single_principal(db::Pool& pool, std::string_view data_space_id);
// The same inside the caller's transaction; the id is answered as stored.
std::expected<std::string, std::string> resolve_single_principal(db::Connection& conn, std::string_view data_space_id);

// Stores the title trimmed; 1 to 80 characters, no control characters.
std::expected<void, std::string> rename_workspace_document(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           std::string_view document_id, std::string_view title);

// Moves a live document to the recycle bin in the caller's transaction when
// it is still at the expected revision; its versions and body stay. The
// workspace's own archive state is not looked at.
WorkbenchResult<void> archive_workbench_document(db::Connection& txn, std::string_view data_space_id,
                                                 std::string_view principal_id, std::string_view document_id,
                                                 int64_t expected_revision);

// The archive command's body: the gate, the document of this workspace, the
// one principal, then the archive above in its own transaction.
std::expected<void, std::string> archive_workspace_document(db::Pool& pool, std::string_view data_space_id,
                                                            std::string_view workspace_id,
                                                            std::string_view document_id);

}  // namespace qm::workbench

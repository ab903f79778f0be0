// The append-only workbench audit trail and the checks of the acting
// principal that every workbench write makes first.
#pragma once

#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "workspace/workbench/errors.h"

namespace qm::workbench {

// One entry: what happened (`action`) to which subject ("workspace",
// "document", "artifact", "conversation") of which workspace, by whom.
struct WorkbenchAuditEvent {
    std::string data_space_id, workspace_id, subject_id, principal_id;
    std::string subject_kind, action;
    core::Json detail = core::Json::object();
};

// Inserts one row in the caller's transaction, so the entry commits or
// vanishes with the change it records. The detail is stored compact with
// its object keys in byte order; the time is read here.
WorkbenchResult<void> record_workbench_audit_event(db::Connection& txn, const WorkbenchAuditEvent& event);

// The principal exists and belongs to the data space: otherwise
// InvalidInput "principal 不存在" or CrossDataSpace.
WorkbenchResult<void> verify_workbench_principal(db::Connection& conn, std::string_view data_space_id,
                                                 std::string_view principal_id);
// The same check, arguments in the workspace repository's order.
inline WorkbenchResult<void> ensure_principal_in_data_space(db::Connection& conn, std::string_view principal_id,
                                                            std::string_view data_space_id) {
    return verify_workbench_principal(conn, data_space_id, principal_id);
}

// The data space's earliest principal (by `created_at`, then id), for
// writes whose caller names none; Corrupt when the data space has none.
WorkbenchResult<std::string> first_principal_of_data_space(db::Connection& conn, std::string_view data_space_id);

}  // namespace qm::workbench

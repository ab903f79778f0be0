// Workbench workspaces: the unit in which the lawyer and the agent work on a
// case, a case series or nothing in particular, and the append-only audit
// trail of what happened to them. Every operation runs on the caller's
// connection or open transaction and never commits on its own.
//
// Beside this header:
//   exported_copies.h   the names and places of a document's exported copies
//   workspace_rules.h   the checks of an AI workspace's title and document
//                       type, and the workspace views
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/connection.h"

namespace qm::workbench {

struct WorkbenchRepositoryError {
    enum class Kind { database, not_found, cross_data_space, revision_conflict, archived, not_restorable, invalid_input, corrupt };
    Kind kind = Kind::database;
    std::string detail;
    int64_t expected = 0, current = 0;
    std::string text() const;

    static WorkbenchRepositoryError database(const db::DbError& e) { return {Kind::database, e.text()}; }
    static WorkbenchRepositoryError invalid(std::string d) { return {Kind::invalid_input, std::move(d)}; }
    static WorkbenchRepositoryError corrupt(std::string d) { return {Kind::corrupt, std::move(d)}; }
    static WorkbenchRepositoryError of(Kind k) { return {k, {}}; }
};

template <class T>
using WorkbenchResult = std::expected<T, WorkbenchRepositoryError>;

struct WorkspaceScope {
    enum class Kind { Case, CaseSeries, Standalone };
    Kind kind = Kind::Standalone;
    std::string id;  // the case or case series; empty for standalone

    static WorkspaceScope for_case(std::string case_id) { return {Kind::Case, std::move(case_id)}; }
    std::string_view kind_text() const;
};

struct WorkbenchWorkspace {
    std::string id, data_space_id;
    WorkspaceScope scope;
    std::string title;
    int64_t revision = 1;
    std::optional<std::string> archived_at;
    std::string created_at, updated_at;
};

struct WorkbenchAuditEvent {
    std::string data_space_id, workspace_id, subject_id, principal_id;
    std::string subject_kind, action;
    core::Json detail = core::Json::object();
};

// The principal must exist and belong to the data space.
WorkbenchResult<void> ensure_principal_in_data_space(db::Connection& conn, std::string_view principal_id,
                                                     std::string_view data_space_id);

// Creates an active workspace at revision 1 and records its "created" event.
WorkbenchResult<WorkbenchWorkspace> create_workbench_workspace(db::Connection& txn, std::string_view title,
                                                              std::string_view data_space_id,
                                                              std::string_view principal_id,
                                                              const WorkspaceScope& scope);

WorkbenchResult<void> record_workbench_audit_event(db::Connection& conn, const WorkbenchAuditEvent& event);

}  // namespace qm::workbench

// The readers the workbench snapshot is assembled from, each on the
// connection of the snapshot's read transaction (the case materials and the
// court-delivery filter through the pool), each answering its result or one
// Chinese error text: a session's transcript with the traces of its turns, a
// run's activity, tool calls and failure reason, the workspace's items with
// the open one's panel, the hearing binding, the installed skills the quick
// tasks need, and what the shell command reads beside the snapshot.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/snapshot.h"

namespace qm::workbench {

// The lawyer's messages and the agent's answers in epoch and revision
// order, each answer with its turn's trace, the first user message of a run
// with its quoted passage, and the steering messages placed among them.
std::expected<std::vector<WorkbenchTranscriptMessage>, std::string> load_session_transcript(
    db::Connection& conn, std::string_view session_id);
// One line per durable event, in sequence order.
std::expected<std::vector<WorkbenchActivityItem>, std::string> load_run_activities(db::Connection& conn,
                                                                                   std::string_view run_id);
// The run's tool-call records in event order; undecodable payloads and
// calls without a display are passed over; a payload of another kind is
// "tool_execution 事件类型损坏".
std::expected<std::vector<core::Json>, std::string> load_run_tool_executions(db::Connection& conn,
                                                                             std::string_view run_id);
// The newest diagnostic step of the run that names a known failure code.
std::expected<std::optional<RunFailureReason>, std::string> load_run_failure_reason(db::Connection& conn,
                                                                                    std::string_view run_id);

// The item side of the snapshot.
struct WorkbenchSelection {
    std::vector<WorkbenchItem> items;
    std::optional<std::string> selected_item_id;
    std::optional<WorkbenchMaterialPanel> material;
    std::optional<WorkbenchArtifactPanel> artifact;
};
// Documents and artifacts (most recently changed first), then the scope's
// materials and attachments; the requested item must be one of them, else
// "workbench_item_scope_rejected:条目不属于当前工作区".
std::expected<WorkbenchSelection, std::string> load_workbench_items(db::Pool& pool, db::Connection& conn,
                                                                    std::string_view data_space_id,
                                                                    std::string_view workspace_id,
                                                                    const std::optional<std::string>& case_id,
                                                                    const std::optional<std::string>& case_series_id,
                                                                    const std::optional<std::string>& requested_item_id);

enum class HearingBindingState { Bound, Deleted, NotBound };
// Deleted: the hearing is in the recycle bin, whatever its case. Bound: a
// live hearing of this case whose assistant conversation is a user
// conversation of this workspace. NotBound otherwise.
std::expected<HearingBindingState, std::string> check_hearing_binding(db::Connection& conn,
                                                                      std::string_view data_space_id,
                                                                      std::string_view hearing_session_id,
                                                                      const std::optional<std::string>& case_id,
                                                                      std::string_view workspace_id);

// The names of the installed, enabled, compatible instruction skills,
// ordered by name.
std::expected<std::vector<std::string>, std::string> load_installed_instruction_skills(db::Connection& conn,
                                                                                       std::string_view data_space_id);

// Takes the workspace's court-delivery attachments of other principals out
// of the items (and the material panel with the selection when it shows one
// of them); "workbench_snapshot_principal_filter_failed" when the read fails.
std::expected<void, std::string> hide_foreign_court_deliveries(db::Pool& pool, WorkbenchShellSnapshot& snapshot,
                                                               std::string_view principal_id);

// The principal a window's surface is bound to: the one principal of the
// runs live in the workspace's user conversations; with none live, the data
// space's single execution principal; empty when runs of several principals
// are live or none can be told. "workbench_surface_principal_query_failed"
// when a read fails.
std::expected<std::string, std::string> resolve_surface_principal(db::Pool& pool, std::string_view data_space_id,
                                                                  std::string_view workspace_id);

// The surface revision: the case's domain revision for a case workspace,
// else the workspace revision. A case without a domain revision row is
// "workbench_surface_scope_rejected".
std::expected<int64_t, std::string> load_surface_revision(db::Pool& pool, const WorkbenchShellSnapshot& snapshot);

}  // namespace qm::workbench

// The workbench agent's two write tools over its run's workspace:
// `save_artifact` stores finished drafting as a new document (created empty,
// then its first version saved through the governed document save; a
// failed first save takes the empty document away again), and
// `edit_artifact` replaces a quoted passage of an existing document (or
// every occurrence) and saves the result as its next version, so that a
// document the lawyer changed meanwhile is never overwritten: the edit is
// kept as a conflict candidate instead. Both share the run's
// WorkspaceToolContext and its last-target cell with list_artifacts and
// read_artifact.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/workspace_tools/workspace_documents.h"
#include "models/host_tools/host_tools.h"
#include "workspace/workbench/saves.h"

namespace qm::workspace_tools {

// Stops inside the save's transaction, for tests that kill a save.
struct ArtifactSaveSeams {
    workbench::DocumentSaveHooks save_hooks;
};

// What the lawyer is told after a saved version, and after an edit that
// became a conflict candidate.
std::string document_saved_notice(std::string_view document_kind, bool has_findings);
std::string stale_edit_notice(std::string_view document_kind);

std::unique_ptr<host_tools::HostTool> save_artifact_tool(std::shared_ptr<WorkspaceToolContext> context);
// With the guard on, edits of execution-report documents are refused. The
// tool's run hook turns the guard on (for runs of the execution-report page
// that generate no report); nothing turns it off.
std::unique_ptr<host_tools::HostTool> edit_artifact_tool(std::shared_ptr<WorkspaceToolContext> context,
                                                         bool guard_execution_reports, ArtifactSaveSeams seams = {});
// The guard a run's edit tool starts with: on for a case workspace.
bool default_execution_report_guard(const WorkspaceToolContext& context);

// The sticky-note read of a run (the case's note, the workspace's, or the
// general one, by the call's binding).
std::unique_ptr<host_tools::HostTool> read_case_sticky_note_tool(const std::filesystem::path& notes_dir);

}  // namespace qm::workspace_tools

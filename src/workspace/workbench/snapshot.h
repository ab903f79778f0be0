// The workbench screen of one workspace as one record: its verified scope,
// its items (documents, artifacts, case materials and attachments) with the
// open one's side panel, its folders, and its user conversations with their
// transcripts, runs, activity and open questions. Everything is read in one
// read transaction; every inconsistency of the workspace's binding refuses
// the whole record (fail-closed), so the screen never shows a workspace
// under the wrong case.
//
// Three values follow rules of the message pipeline and the run bridge,
// which sit above this module: a failed run's text, the conversation budget
// warning and the quick tasks. The routine leaves them empty and keeps what
// they are computed from; the snapshot commands fill them, with the live
// overlays and token usage of running turns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/pool.h"
#include "models/promptvault/scenario_contract.h"
#include "workspace/workbench/folders.h"
#include "workspace/workbench/workspace_rules.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::workbench {

// The verified scope. `kind` is "case", "case-series" or "standalone"; the
// case's columns are as stored.
struct WorkbenchSnapshotScope {
    std::string kind, data_space_id, workspace_id;
    std::optional<std::string> case_id, case_classification, matter_kind, scenario, case_series_id;
    std::optional<std::string> workspace_kind, drafting_doc_type;  // standalone only; left out when none
};

// One entry of the item list: a document or an artifact (`kind` "artifact")
// or a case material or attachment (`kind` "source").
struct WorkbenchItem {
    std::string id, kind, title;
    std::optional<std::string> member_case_id, status, last_error;
    bool referenceable = false;
    bool image_only_docx = false;
};

// The open material and the opaque key with which the page asks for its
// content. A case material's key names its document link and inventory
// reference; an attachment's its attachment id.
struct WorkbenchMaterialDocument {
    std::string id, filename, display_name, extraction_status;
    bool has_derived_text = false;
    std::optional<std::string> last_error;
};
struct MaterialAccessRef {
    std::string kind;
    uint32_t schema_version = 1;
    std::string workspace_id;
    std::optional<std::string> document_link_id, inventory_ref, attachment_id;  // left out when absent
    std::string content_key;
};
struct WorkbenchMaterialPanel {
    WorkbenchMaterialDocument document;
    MaterialAccessRef access;
    std::string content_key;
};

// The open document ("workbench_document", with the saves that wait for the
// lawyer's merge or discard) or artifact ("workbench_artifact"). For an
// artifact `revision` is its current version, the base of the next save.
struct WorkbenchArtifactPanel {
    std::string id, kind;
    bool editable = false;
    std::string title;
    int64_t revision = 0;
    std::string markdown;
    std::vector<WorkbenchDocumentConflictCandidateView> conflict_candidates;
    std::optional<std::string> read_only_reason;
};

// The passage of a document that the lawyer quoted with a message.
struct WorkbenchInlineQuote {
    std::string document_id, document_title, text;
};
struct LawIdentity {
    std::string law_name;
    uint32_t article_number = 0;
    std::optional<std::string> version;
};
// One citation of an answer. `linkable`: the run completed and the citation
// is backed by what the turn read.
struct WorkbenchTurnCitation {
    std::string citation_id;
    bool linkable = false;
    std::optional<LawIdentity> law_identity;
    bool non_current = false;
    std::string kind;
    std::optional<std::string> source_id;
    std::string title, quote;
    bool verified = false;
};
// The trace of the turn that produced an answer. `tool_calls` are the
// run's tool-call records (tool, outcome and the flattened display).
struct WorkbenchTurnTrace {
    std::string run_id, state;
    std::optional<std::string> model;
    std::optional<uint64_t> input_tokens, output_tokens, elapsed_ms;
    std::vector<core::Json> tool_calls;
    std::vector<WorkbenchTurnCitation> citations;
    std::vector<core::Json> detail_citations;
};
// One message of a transcript: "message:<run>:<role>" for a stored message,
// "control:<request id>" for a steering message the lawyer sent mid-turn.
struct WorkbenchTranscriptMessage {
    std::string id, role, text;
    std::optional<WorkbenchTurnTrace> turn_trace;
    std::optional<WorkbenchInlineQuote> inline_quote;  // left out when none
};

// One line of a run's activity, from one durable event.
struct WorkbenchActivityItem {
    std::string event_id, label;
    std::optional<std::string> tool_call_id, tool, detail;  // left out when absent
    bool local_only_display = false;
    std::string status, source;
};

// Why a failed run failed, as its last recognised diagnostic step says: the
// failure code after "run_failed:", and for "tool_failure_fuse" its first
// cause.
struct RunFailureReason {
    std::string code;
    std::optional<std::string> first_tool, first_reason;
    bool operator==(const RunFailureReason&) const = default;
};

// The latest run of a session. `error` is filled by the snapshot commands
// from `stored_state` and `failure_reason`.
struct WorkbenchRunSnapshot {
    std::string run_id;
    int64_t run_epoch = 0;
    int64_t last_event_sequence = 0;
    std::string state, request_id;
    std::optional<std::string> task_id;
    std::optional<uint64_t> started_at_ms, elapsed_ms;
    std::optional<std::string> error;
    std::vector<core::Json> tool_calls;
    // Not written.
    std::string stored_state;
    std::optional<RunFailureReason> failure_reason;
};

struct AnsweredUserInputRequest {
    std::string request_id;
    core::Json questions;
    std::string answer_text, answer_message_id;
};

// A user conversation with the agent session attached to it last.
struct WorkbenchSessionSnapshot {
    std::string session_id, conversation_id, label;
    int64_t session_revision = 0;
    std::string session_state;
    std::optional<std::string> member_case_id;
    std::vector<WorkbenchTranscriptMessage> messages;
    std::optional<WorkbenchRunSnapshot> run;
    std::optional<workbench_events::WorkbenchLiveOverlay> live_overlay;
    std::vector<WorkbenchActivityItem> activities;
    std::optional<core::Json> plan;
    std::string compaction_state = "idle";
    int64_t queued_follow_ups = 0;
    std::optional<std::string> pending_control, control_error;
    std::optional<std::string> user_input_request_id;
    std::optional<int64_t> user_input_request_revision;
    std::optional<std::string> user_input_request_state;
    std::optional<core::Json> user_input_request;
    std::optional<std::vector<AnsweredUserInputRequest>> answered_user_input_requests;  // left out when none
    std::optional<core::Json> context_usage, cumulative_usage;
    std::optional<std::string> session_budget_warning;
    // Not written: the size of the session's history, for the budget warning.
    int64_t history_bytes = 0, history_messages = 0;
};

struct PermissionModeOption {
    std::string value, label;
    bool disabled = false;
};
struct WorkbenchPermissionMode {
    std::string current = "unknown";
    std::vector<PermissionModeOption> options;
};
struct WorkbenchVisualCapability {
    bool requested = false, supported = false;
    std::string provider_label = "unknown";
};

// What the quick tasks of a case workspace are chosen from: the case's
// scenario and classification, whether a hearing is shown, and the names of
// the installed instruction skills.
struct QuickTaskInputs {
    promptvault::WorkbenchScenario scenario = promptvault::WorkbenchScenario::litigation;
    std::optional<std::string> case_classification;
    bool hearing = false;
    std::vector<std::string> installed_skills;
};

struct WorkbenchShellSnapshot {
    int64_t schema_version = 4;
    WorkbenchSnapshotScope scope;
    std::string scope_kind, data_space_id, workspace_id;
    int64_t workspace_revision = 0;
    std::optional<std::string> case_id, case_series_id;
    std::string title;
    std::vector<WorkbenchItem> items;
    std::vector<WorkspaceFolderNode> folders;  // flat; nested by `parentFolderId`
    std::optional<std::string> selected_item_id;
    std::optional<WorkbenchMaterialPanel> material;
    std::optional<WorkbenchArtifactPanel> artifact;
    std::vector<WorkbenchSessionSnapshot> sessions;  // in conversation order
    std::string active_session_id;                   // the last session's; empty without one
    WorkbenchPermissionMode permission_mode;
    WorkbenchVisualCapability visual_capability;
    std::vector<std::string> available_quick_actions;
    std::string generated_at;
    // Not written: none for a scope other than "case" or a scenario that
    // offers no quick tasks.
    std::optional<QuickTaskInputs> quick_task_inputs;
};

// The snapshot of the workspace. A hearing session bound to it shows that
// hearing's conversations instead of the ordinary ones; `requested_item_id`,
// when given, must be one of the items and becomes the selection. An
// artifact's panel carries no body here: load_editable_artifact_panel fills it.
// `clock` gives the time of `generatedAt` and the elapsed time of a run
// still going.
std::expected<WorkbenchShellSnapshot, std::string> load_workbench_shell_snapshot(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
    const std::optional<std::string>& hearing_session_id, const std::optional<std::string>& requested_item_id,
    const core::Clock& clock = core::system_clock_instance());
// No hearing session, no requested selection.
std::expected<WorkbenchShellSnapshot, std::string> load_default_shell_snapshot(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view workspace_id);

// Opens the selected artifact's current text for the editor, or says in
// `readOnlyReason` why it cannot be edited; only a failed read is an error.
std::expected<void, std::string> load_editable_artifact_panel(db::Pool& pool, const base::V5Paths& paths,
                                                              WorkbenchShellSnapshot& snapshot);

// The snapshot's JSON text, compact, keys in their order.
std::string write_snapshot_json(const WorkbenchShellSnapshot& snapshot);

// The one active workspace of a case ("case") or a case series
// ("case-series"); `scopeKind` and `ownerId` are answered as given.
struct WorkbenchWorkspaceResolution {
    std::string workspace_id, scope_kind, owner_id, title;
    int64_t revision = 0;
};
std::expected<WorkbenchWorkspaceResolution, std::string> resolve_workbench_workspace(db::Pool& pool,
                                                                                     std::string_view data_space_id,
                                                                                     std::string_view scope_kind,
                                                                                     std::string_view owner_id);

}  // namespace qm::workbench

#include "workspace/workbench/snapshot_json.h"

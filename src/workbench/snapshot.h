// The workbench screen of one workspace as one record: its scope, its
// documents and artifacts with the one the lawyer opened, and its user
// conversations with their current agent sessions. Everything is read in
// one read transaction; every inconsistency of the workspace's binding
// refuses the whole record (fail-closed), so the screen never shows a
// workspace under the wrong case. Also the lookup of a case's or case
// series' one active workspace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "core/json_codec.h"
#include "db/pool.h"

namespace qm::workbench {

// The verified scope. `kind` is "case", "case-series" or "standalone"; the
// case's columns are as stored.
struct WorkbenchSnapshotScope {
    std::string kind, data_space_id, workspace_id;
    std::optional<std::string> case_id, case_classification, matter_kind, scenario, case_series_id;
    std::optional<std::string> workspace_kind, drafting_doc_type;  // standalone only; left out when none
};

// One entry of the item list: a document or an artifact (both `kind`
// "artifact"). `updated_at` orders the list and is not written.
struct WorkbenchItem {
    std::string id, kind, title;
    std::optional<std::string> member_case_id, status, last_error;
    bool referenceable = false;
    bool image_only_docx = false;
    std::string updated_at;
};

// A stale save of the document, kept until the lawyer merges or discards it.
struct WorkbenchDocumentConflictCandidateView {
    std::string id, workspace_id, document_id, principal_id, request_id;
    int64_t base_revision = 0, actual_revision = 0;
    std::string proposed_body, created_at, status;
};

// The open document ("workbench_document") or artifact
// ("workbench_artifact"). For an artifact `revision` is its current version,
// the base of the next save.
struct WorkbenchArtifactPanel {
    std::string id, kind;
    bool editable = false;
    std::string title;
    int64_t revision = 0;
    std::string markdown;
    std::vector<WorkbenchDocumentConflictCandidateView> conflict_candidates;
    std::optional<std::string> read_only_reason;
};

// A user conversation with the agent session attached to it last.
struct WorkbenchSessionSnapshot {
    std::string session_id, conversation_id, label;
    int64_t session_revision = 0;
    std::string session_state;
};

struct WorkbenchShellSnapshot {
    int64_t schema_version = 4;
    WorkbenchSnapshotScope scope;
    std::string scope_kind, data_space_id, workspace_id;
    int64_t workspace_revision = 0;
    std::optional<std::string> case_id, case_series_id;
    std::string title;
    std::vector<WorkbenchItem> items;
    std::optional<std::string> selected_item_id;
    std::optional<WorkbenchArtifactPanel> artifact;
    std::vector<WorkbenchSessionSnapshot> sessions;  // least recently used first
    std::string active_session_id;                   // the last session's; empty without one
    std::string generated_at;
};

// The snapshot of the workspace, with `requested_item_id` selected when
// given (it must be one of the workspace's items). Without a request the
// most recently changed document or artifact is selected. An artifact's
// panel carries no body here: load_editable_artifact_panel fills it.
std::expected<WorkbenchShellSnapshot, std::string> load_workbench_shell_snapshot(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
    const std::optional<std::string>& requested_item_id);
std::expected<WorkbenchShellSnapshot, std::string> load_default_shell_snapshot(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view workspace_id);

// Opens the selected artifact's current text for the editor, or says in
// `readOnlyReason` why it cannot be edited; only a failed read is an error.
std::expected<void, std::string> load_editable_artifact_panel(db::Pool& pool, const base::V5Paths& paths,
                                                              WorkbenchShellSnapshot& snapshot);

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

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchSnapshotScope> {
    using S = qm::workbench::WorkbenchSnapshotScope;
    static constexpr std::string_view name = "WorkbenchSnapshotScope";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::kind>("kind"),
        json_field<&S::data_space_id>("dataSpaceId"),
        json_field<&S::workspace_id>("workspaceId"),
        json_field<&S::case_id>("caseId"),
        json_field<&S::case_classification>("caseClassification"),
        json_field<&S::matter_kind>("matterKind"),
        json_field<&S::scenario>("scenario"),
        json_field<&S::case_series_id>("caseSeriesId"),
        json_field<&S::workspace_kind>("workspaceKind", {.skip_if_none = true}),
        json_field<&S::drafting_doc_type>("draftingDocType", {.skip_if_none = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchItem> {
    using S = qm::workbench::WorkbenchItem;
    static constexpr std::string_view name = "WorkbenchItem";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::id>("id"),
        json_field<&S::kind>("kind"),
        json_field<&S::title>("title"),
        json_field<&S::member_case_id>("memberCaseId"),
        json_field<&S::status>("status"),
        json_field<&S::last_error>("lastError"),
        json_field<&S::referenceable>("referenceable"),
        json_field<&S::image_only_docx>("imageOnlyDocx"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchDocumentConflictCandidateView> {
    using S = qm::workbench::WorkbenchDocumentConflictCandidateView;
    static constexpr std::string_view name = "WorkbenchDocumentConflictCandidateView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::id>("id"),
        json_field<&S::workspace_id>("workspaceId"),
        json_field<&S::document_id>("documentId"),
        json_field<&S::principal_id>("principalId"),
        json_field<&S::request_id>("requestId"),
        json_field<&S::base_revision>("baseRevision"),
        json_field<&S::actual_revision>("actualRevision"),
        json_field<&S::proposed_body>("proposedBody"),
        json_field<&S::created_at>("createdAt"),
        json_field<&S::status>("status"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchArtifactPanel> {
    using S = qm::workbench::WorkbenchArtifactPanel;
    static constexpr std::string_view name = "WorkbenchArtifactPanel";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::id>("id"),
        json_field<&S::kind>("kind"),
        json_field<&S::editable>("editable"),
        json_field<&S::title>("title"),
        json_field<&S::revision>("revision"),
        json_field<&S::markdown>("markdown"),
        json_field<&S::conflict_candidates>("conflictCandidates"),
        json_field<&S::read_only_reason>("readOnlyReason", {.skip_if_none = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchSessionSnapshot> {
    using S = qm::workbench::WorkbenchSessionSnapshot;
    static constexpr std::string_view name = "WorkbenchSessionSnapshot";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::session_id>("sessionId"),
        json_field<&S::conversation_id>("conversationId"),
        json_field<&S::label>("label"),
        json_field<&S::session_revision>("sessionRevision"),
        json_field<&S::session_state>("sessionState"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchShellSnapshot> {
    using S = qm::workbench::WorkbenchShellSnapshot;
    static constexpr std::string_view name = "WorkbenchShellSnapshot";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::schema_version>("schemaVersion"),
        json_field<&S::scope>("scope"),
        json_field<&S::scope_kind>("scopeKind"),
        json_field<&S::data_space_id>("dataSpaceId"),
        json_field<&S::workspace_id>("workspaceId"),
        json_field<&S::workspace_revision>("workspaceRevision"),
        json_field<&S::case_id>("caseId"),
        json_field<&S::case_series_id>("caseSeriesId"),
        json_field<&S::title>("title"),
        json_field<&S::items>("items"),
        json_field<&S::selected_item_id>("selectedItemId"),
        json_field<&S::artifact>("artifact"),
        json_field<&S::sessions>("sessions"),
        json_field<&S::active_session_id>("activeSessionId"),
        json_field<&S::generated_at>("generatedAt"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchWorkspaceResolution> {
    using S = qm::workbench::WorkbenchWorkspaceResolution;
    static constexpr std::string_view name = "WorkbenchWorkspaceResolution";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::workspace_id>("workspaceId"),
        json_field<&S::scope_kind>("scopeKind"),
        json_field<&S::owner_id>("ownerId"),
        json_field<&S::title>("title"),
        json_field<&S::revision>("revision"),
    };
};

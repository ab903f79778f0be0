// The JSON of the workbench snapshot: every record's keys in the order the
// page reads them. An absent value is written as null unless the key is
// marked as left out; the record's own bookkeeping members are not written.
#pragma once

#include "foundation/core/json_codec.h"
#include "workspace/workbench/snapshot.h"

// Each specialization ties the members of one snapshot struct to JSON keys through member
// pointers, in a table fixed at compile time that the encoder writes from top to bottom. The
// records nest: the shell snapshot holds the scope, items, panels and sessions, and a session
// holds its messages, run and activities. Renaming a C++ member breaks the build here, but
// renaming a key does not, so key text has to be kept in step with the page by hand. A struct
// member without a line in its table is silently left out of the JSON. As with any explicit
// specialization, these must be declared before code that would instantiate the template for the
// same type.
template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchSnapshotScope> {
    using S = qm::workbench::WorkbenchSnapshotScope;
    static constexpr std::string_view name = "WorkbenchScopeRef";
    // An absent case or series is still written as null, while the last two keys disappear when
    // they have no value. A reader must therefore test those two for presence and not compare them
    // with null.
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

// The status and error here are the derived ones shown in the list, not the stored attachment
// columns. A stored leftover error on a ready attachment, for example, comes out as
// "status":"ready" with "lastError":null.
template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchItem> {
    using S = qm::workbench::WorkbenchItem;
    static constexpr std::string_view name = "WorkbenchItem";
    // No key is skippable, so each item has the same shape whatever its kind. An attachment added
    // by the lawyer has "memberCaseId":null, and a court delivery has its case id there.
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
struct qm::core::JsonRecord<qm::workbench::WorkbenchMaterialDocument> {
    using S = qm::workbench::WorkbenchMaterialDocument;
    static constexpr std::string_view name = "WorkbenchMaterialDocument";
    // The file name and the display name are separate values and can differ: an attachment stored
    // as "合同.pdf" may be shown as "附件0.pdf". A missing error is written as null.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::id>("id"),
        json_field<&S::filename>("filename"),
        json_field<&S::display_name>("displayName"),
        json_field<&S::extraction_status>("extractionStatus"),
        json_field<&S::has_derived_text>("hasDerivedText"),
        json_field<&S::last_error>("lastError"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::MaterialAccessRef> {
    using S = qm::workbench::MaterialAccessRef;
    static constexpr std::string_view name = "MaterialAccessRef";
    // The three skippable keys tell how the material is reached. For a plain workspace attachment
    // only "attachmentId" is written, and "documentLinkId" and "inventoryRef" are missing
    // altogether. Dropping the skip mark would add null keys and change the exact text that the
    // snapshot test compares.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::kind>("kind"),
        json_field<&S::schema_version>("schemaVersion"),
        json_field<&S::workspace_id>("workspaceId"),
        json_field<&S::document_link_id>("documentLinkId", {.skip_if_none = true}),
        json_field<&S::inventory_ref>("inventoryRef", {.skip_if_none = true}),
        json_field<&S::attachment_id>("attachmentId", {.skip_if_none = true}),
        json_field<&S::content_key>("contentKey"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchMaterialPanel> {
    using S = qm::workbench::WorkbenchMaterialPanel;
    // The record name differs from the C++ type name here, as it does for several records below,
    // so a search for one does not find the other.
    static constexpr std::string_view name = "WorkbenchMaterialView";
    // The content key appears twice in the output, once inside "access" and once at this level,
    // and the two are expected to be equal. Code that changes one has to change the other.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::document>("document"),
        json_field<&S::access>("access"),
        json_field<&S::content_key>("contentKey"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchArtifactPanel> {
    using S = qm::workbench::WorkbenchArtifactPanel;
    static constexpr std::string_view name = "WorkbenchArtifactView";
    // Only the read-only reason can be left out. "editable" is always present, so a reader should
    // decide by that flag and not by the absence of a reason.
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
struct qm::core::JsonRecord<qm::workbench::WorkbenchInlineQuote> {
    using S = qm::workbench::WorkbenchInlineQuote;
    static constexpr std::string_view name = "WorkbenchInlineQuote";
    // A quote has no skippable parts. When a message quotes nothing, the message record drops the
    // whole "inlineQuote" key, so no object of nulls is written.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::document_id>("documentId"),
        json_field<&S::document_title>("documentTitle"),
        json_field<&S::text>("text"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::LawIdentity> {
    using S = qm::workbench::LawIdentity;
    static constexpr std::string_view name = "LawIdentity";
    // The law is identified by name, article and version together, which keeps two versions of the
    // same article apart.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::law_name>("lawName"),
        json_field<&S::article_number>("articleNumber"),
        json_field<&S::version>("version"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchTurnCitation> {
    using S = qm::workbench::WorkbenchTurnCitation;
    static constexpr std::string_view name = "Citation";
    // "lawIdentity" carries no skip mark, so a citation without one still has the key, with null.
    // "linkable", "nonCurrent" and "verified" are separate flags, and none of them is derived from
    // another at this level.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::citation_id>("citationId"),
        json_field<&S::linkable>("linkable"),
        json_field<&S::law_identity>("lawIdentity"),
        json_field<&S::non_current>("nonCurrent"),
        json_field<&S::kind>("kind"),
        json_field<&S::source_id>("sourceId"),
        json_field<&S::title>("title"),
        json_field<&S::quote>("quote"),
        json_field<&S::verified>("verified"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchTurnTrace> {
    using S = qm::workbench::WorkbenchTurnTrace;
    static constexpr std::string_view name = "WorkbenchTurnTrace";
    // The trace writes two citation lists under separate keys and does not merge them here, so an
    // entry present in both would be written in both.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::run_id>("runId"),
        json_field<&S::state>("state"),
        json_field<&S::model>("model"),
        json_field<&S::input_tokens>("inputTokens"),
        json_field<&S::output_tokens>("outputTokens"),
        json_field<&S::elapsed_ms>("elapsedMs"),
        json_field<&S::tool_calls>("toolCalls"),
        json_field<&S::citations>("citations"),
        json_field<&S::detail_citations>("detailCitations"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchTranscriptMessage> {
    using S = qm::workbench::WorkbenchTranscriptMessage;
    static constexpr std::string_view name = "WorkbenchMessageView";
    // The two optional-looking parts are treated differently. A message without a trace has
    // "turnTrace":null, while a message without a quote has no "inlineQuote" key at all.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::id>("id"),
        json_field<&S::role>("role"),
        json_field<&S::text>("text"),
        json_field<&S::turn_trace>("turnTrace"),
        json_field<&S::inline_quote>("inlineQuote", {.skip_if_none = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchActivityItem> {
    using S = qm::workbench::WorkbenchActivityItem;
    static constexpr std::string_view name = "WorkbenchActivityView";
    // The tool keys and the detail sit between the label and the display flag but are skippable.
    // An event with none of them is written with five keys: "eventId", "label",
    // "localOnlyDisplay", "status" and "source".
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::event_id>("eventId"),
        json_field<&S::label>("label"),
        json_field<&S::tool_call_id>("toolCallId", {.skip_if_none = true}),
        json_field<&S::tool>("tool", {.skip_if_none = true}),
        json_field<&S::detail>("detail", {.skip_if_none = true}),
        json_field<&S::local_only_display>("localOnlyDisplay"),
        json_field<&S::status>("status"),
        json_field<&S::source>("source"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchRunSnapshot> {
    using S = qm::workbench::WorkbenchRunSnapshot;
    static constexpr std::string_view name = "WorkbenchRunView";
    // A run is written with all ten keys whatever its state, so a run without an error or a task
    // gives null there. The keys for times end in "Ms", and that unit is part of the contract with
    // the page.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::run_id>("runId"),
        json_field<&S::run_epoch>("runEpoch"),
        json_field<&S::last_event_sequence>("lastEventSequence"),
        json_field<&S::state>("state"),
        json_field<&S::request_id>("requestId"),
        json_field<&S::task_id>("taskId"),
        json_field<&S::started_at_ms>("startedAtMs"),
        json_field<&S::elapsed_ms>("elapsedMs"),
        json_field<&S::error>("error"),
        json_field<&S::tool_calls>("toolCalls"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::AnsweredUserInputRequest> {
    using S = qm::workbench::AnsweredUserInputRequest;
    static constexpr std::string_view name = "AnsweredUserInputRequest";
    // The answer is given both as text and as the id of its message, so the text can be shown
    // without looking the message up.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::request_id>("requestId"),
        json_field<&S::questions>("questions"),
        json_field<&S::answer_text>("answerText"),
        json_field<&S::answer_message_id>("answerMessageId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchSessionSnapshot> {
    using S = qm::workbench::WorkbenchSessionSnapshot;
    static constexpr std::string_view name = "WorkbenchSessionView";
    // Of these keys only "answeredUserInputRequests" can be missing. The four keys of the open
    // input request are written one by one and not grouped, so with no open request they remain in
    // place. The request's revision is also separate from "sessionRevision", and the two must not
    // be swapped.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::session_id>("sessionId"),
        json_field<&S::conversation_id>("conversationId"),
        json_field<&S::label>("label"),
        json_field<&S::session_revision>("sessionRevision"),
        json_field<&S::session_state>("sessionState"),
        json_field<&S::member_case_id>("memberCaseId"),
        json_field<&S::messages>("messages"),
        json_field<&S::run>("run"),
        json_field<&S::live_overlay>("liveOverlay"),
        json_field<&S::activities>("activities"),
        json_field<&S::plan>("plan"),
        json_field<&S::compaction_state>("compactionState"),
        json_field<&S::queued_follow_ups>("queuedFollowUps"),
        json_field<&S::pending_control>("pendingControl"),
        json_field<&S::control_error>("controlError"),
        json_field<&S::user_input_request_id>("userInputRequestId"),
        json_field<&S::user_input_request_revision>("userInputRequestRevision"),
        json_field<&S::user_input_request_state>("userInputRequestState"),
        json_field<&S::user_input_request>("userInputRequest"),
        json_field<&S::answered_user_input_requests>("answeredUserInputRequests", {.skip_if_none = true}),
        json_field<&S::context_usage>("contextUsage"),
        json_field<&S::cumulative_usage>("cumulativeUsage"),
        json_field<&S::session_budget_warning>("sessionBudgetWarning"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::PermissionModeOption> {
    using S = qm::workbench::PermissionModeOption;
    static constexpr std::string_view name = "PermissionModeOption";
    // An option that cannot be chosen stays in the list and is marked by its flag, so the page can
    // show it as unavailable.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::value>("value"),
        json_field<&S::label>("label"),
        json_field<&S::disabled>("disabled"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchPermissionMode> {
    using S = qm::workbench::WorkbenchPermissionMode;
    static constexpr std::string_view name = "WorkbenchPermissionMode";
    // The current mode is written as its own key and is not marked inside the options, so the page
    // has to match it against them itself.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::current>("current"),
        json_field<&S::options>("options"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchVisualCapability> {
    using S = qm::workbench::WorkbenchVisualCapability;
    static constexpr std::string_view name = "WorkbenchVisualCapability";
    // Asking for the capability and having it are separate flags, which lets the page tell
    // "requested but not supported" from "not requested".
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::requested>("requested"),
        json_field<&S::supported>("supported"),
        json_field<&S::provider_label>("providerLabel"),
    };
};

// The snapshot struct also carries the quick-task inputs, with the scenario, classification and
// installed skills, but they have no line in this table and so stay on the native side. Giving
// them a key would send them to the page. Hiding other principals' court deliveries changes the
// struct, so it has to happen before encoding; text already encoded keeps the hidden items.
template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchShellSnapshot> {
    using S = qm::workbench::WorkbenchShellSnapshot;
    static constexpr std::string_view name = "WorkbenchShellSnapshot";
    // The workspace, data space, case and series ids are written here and again inside "scope", so
    // both places must be filled from the same values. When hiding removes the opened delivery,
    // "selectedItemId" and "material" stay in the output as null, because no key of this record is
    // skippable.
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
        json_field<&S::folders>("folders"),
        json_field<&S::selected_item_id>("selectedItemId"),
        json_field<&S::material>("material"),
        json_field<&S::artifact>("artifact"),
        json_field<&S::sessions>("sessions"),
        json_field<&S::active_session_id>("activeSessionId"),
        json_field<&S::permission_mode>("permissionMode"),
        json_field<&S::visual_capability>("visualCapability"),
        json_field<&S::available_quick_actions>("availableQuickActions"),
        json_field<&S::generated_at>("generatedAt"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchWorkspaceResolution> {
    using S = qm::workbench::WorkbenchWorkspaceResolution;
    static constexpr std::string_view name = "WorkbenchWorkspaceResolution";
    // This record is not among the shell snapshot's keys. Its keys are also named differently: the
    // revision is "revision" here and "workspaceRevision" in the shell snapshot, and there is a
    // single "ownerId" with no "caseId" or "caseSeriesId".
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::workspace_id>("workspaceId"),
        json_field<&S::scope_kind>("scopeKind"),
        json_field<&S::owner_id>("ownerId"),
        json_field<&S::title>("title"),
        json_field<&S::revision>("revision"),
    };
};

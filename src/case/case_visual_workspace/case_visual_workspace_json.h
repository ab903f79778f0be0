// The JSON forms of the chart workspace records: keys in their declared
// order; the records the page sends refuse a key they do not name.
#pragma once

#include "foundation/core/json_codec.h"
#include "case/case_visual_workspace/case_visual_workspace.h"

// These keys are used both on the page's side and in the stored workspace_json. Renaming one would
// make documents already saved fail to parse, since their old key would be unknown, and
// case_visual_view_from_row would report them as corrupt.
template <>
struct qm::core::JsonRecord<qm::case_visual_workspace::CaseVisualViewPayload> {
    using T = qm::case_visual_workspace::CaseVisualViewPayload;
    static constexpr std::string_view name = "CaseVisualViewPayload";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::kind>("kind"),
        json_field<&T::title>("title"),
        json_field<&T::renderer>("renderer"),
        json_field<&T::map>("map"),
        json_field<&T::emphasis_source>("emphasisSource"),
        json_field<&T::origin>("origin"),
        json_field<&T::created_at>("createdAt"),
    };
};

// A save encodes this record as the text of the workspace row and of its history copy, and both
// loading paths parse it back. A change of keys therefore affects the whole history, not just new
// saves.
template <>
struct qm::core::JsonRecord<qm::case_visual_workspace::CaseVisualWorkspacePayload> {
    using T = qm::case_visual_workspace::CaseVisualWorkspacePayload;
    static constexpr std::string_view name = "CaseVisualWorkspacePayload";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::schema_version>("schemaVersion"),
        json_field<&T::visual_mode>("visualMode"),
        json_field<&T::views>("views"),
    };
};

// The words must match source_text(), which writes the same values into the history table.
template <>
struct qm::core::JsonEnum<qm::case_visual_workspace::CaseVisualRevisionSource> {
    using E = qm::case_visual_workspace::CaseVisualRevisionSource;
    static constexpr JsonVariant variants[] = {
        {E::generated, "generated"}, {E::user_edit, "user_edit"}, {E::restore, "restore"}};
};

// The expected revision, source and summary are optional in the struct, and
// save_case_visual_workspace gives each absence a meaning: create a new workspace, `generated`,
// and a default summary.
template <>
struct qm::core::JsonRecord<qm::case_visual_workspace::CaseVisualSaveInput> {
    using T = qm::case_visual_workspace::CaseVisualSaveInput;
    static constexpr std::string_view name = "CaseVisualSaveInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::expected_revision>("expectedRevision"),
        json_field<&T::workspace>("workspace"),
        json_field<&T::source>("source"),
        json_field<&T::summary>("summary"),
    };
};

// The revision sent here is the one to give back as expectedRevision with the next save; an older
// one is refused as stale.
template <>
struct qm::core::JsonRecord<qm::case_visual_workspace::CaseVisualWorkspaceView> {
    using T = qm::case_visual_workspace::CaseVisualWorkspaceView;
    static constexpr std::string_view name = "CaseVisualWorkspaceView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::workspace_id>("workspaceId"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::schema_version>("schemaVersion"),
        json_field<&T::workspace>("workspace"),
        json_field<&T::revision>("revision"),
        json_field<&T::created_at>("createdAt"),
        json_field<&T::updated_at>("updatedAt"),
    };
};

// The source is plain text taken from the history column, so it does not pass through the enum's
// variants above.
template <>
struct qm::core::JsonRecord<qm::case_visual_workspace::CaseVisualRevisionEntry> {
    using T = qm::case_visual_workspace::CaseVisualRevisionEntry;
    static constexpr std::string_view name = "CaseVisualRevisionEntry";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::revision>("revision"),
        json_field<&T::source>("source"),
        json_field<&T::summary>("summary"),
        json_field<&T::created_at>("createdAt"),
    };
};

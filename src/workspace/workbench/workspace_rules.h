// The input rules and answer shapes of the AI workspaces (the standalone
// writing and research workspaces the lawyer creates outside a case), and
// two small records that travel with workbench requests: a quoted passage
// of a document and a pending document save conflict.
//
// The rules run before the creation writes anything; their refusals begin
// with a snake_case code and a colon, and the command answers them as they
// are.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::workbench {

using core::Json;

// The title rule of workspaces, documents and conversations: the title
// trimmed at both ends, when it then has 1 to 80 characters and no control
// character (U+0000–U+001F, U+007F–U+009F); none otherwise.
std::optional<std::string> title_within_rule(std::string_view title);

// The title trimmed at both ends, or "ai_workspace_title_invalid: 工作区标题须为
// 1 至 80 个可见字符" when it then has fewer than 1 or more than 80
// characters or holds a control character (U+0000–U+001F, U+007F–U+009F).
std::expected<std::string, std::string> check_ai_workspace_title(std::string_view title);

// The document type a new workspace stores: none when absent or blank (for
// research workspaces too), else the trimmed id of a catalog entry that is
// not an entry card. Refusals begin with "ai_workspace_doc_type_invalid: ":
// a research workspace with a type, an id the catalog lacks, an entry card.
std::expected<std::optional<std::string>, std::string> check_ai_workspace_doc_type(
    bool research, std::optional<std::string_view> doc_type);

// One AI workspace as creation answers it and the workspace list shows it.
struct AiWorkspaceView {
    std::string workspaceId;
    std::string scopeKind;  // as stored, e.g. "standalone"
    std::string title;
    std::int64_t revision = 1;
    std::string createdAt;       // RFC 3339
    std::string lastModifiedAt;  // RFC 3339
    std::optional<std::string> docType;  // the key is left out when none
};
// The list's items are the same record.
using AiWorkspaceListItem = AiWorkspaceView;

Json ai_workspace_view_json(const AiWorkspaceView& view);

// A passage the lawyer quotes from a document into a workbench message
// (the message's `inlineQuote`): an object with both keys, or an array of
// the two values in this order.
struct WorkbenchInlineQuoteInput {
    std::string documentId;
    std::string text;
};

// One pending candidate of a document save that lost a revision race.
struct WorkbenchDocumentConflictCandidateView {
    std::string id;
    std::string workspace_id;
    std::string document_id;
    std::string principal_id;
    std::string request_id;
    std::int64_t base_revision = 0;
    std::int64_t actual_revision = 0;
    std::string proposed_body;
    std::string created_at;
    std::string status;
};

// The diagnostic form: the record name and every field with its name,
// `WorkbenchDocumentConflictCandidateView { id: "…", …, base_revision: 3, … }`.
std::string conflict_candidate_debug_text(const WorkbenchDocumentConflictCandidateView& candidate);

}  // namespace qm::workbench

template <>
struct qm::core::JsonRecord<qm::workbench::AiWorkspaceView> {
    using V = qm::workbench::AiWorkspaceView;
    static constexpr std::string_view name = "AiWorkspaceView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&V::workspaceId>("workspaceId"),
        json_field<&V::scopeKind>("scopeKind"),
        json_field<&V::title>("title"),
        json_field<&V::revision>("revision"),
        json_field<&V::createdAt>("createdAt"),
        json_field<&V::lastModifiedAt>("lastModifiedAt"),
        json_field<&V::docType>("docType", {.skip_if_none = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchInlineQuoteInput> {
    using Q = qm::workbench::WorkbenchInlineQuoteInput;
    static constexpr std::string_view name = "WorkbenchInlineQuoteInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Q::documentId>("documentId"),
        json_field<&Q::text>("text"),
    };
};

// The front end's form of a candidate: the same fields in camelCase.
template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchDocumentConflictCandidateView> {
    using C = qm::workbench::WorkbenchDocumentConflictCandidateView;
    static constexpr std::string_view name = "WorkbenchDocumentConflictCandidateView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&C::id>("id"),
        json_field<&C::workspace_id>("workspaceId"),
        json_field<&C::document_id>("documentId"),
        json_field<&C::principal_id>("principalId"),
        json_field<&C::request_id>("requestId"),
        json_field<&C::base_revision>("baseRevision"),
        json_field<&C::actual_revision>("actualRevision"),
        json_field<&C::proposed_body>("proposedBody"),
        json_field<&C::created_at>("createdAt"),
        json_field<&C::status>("status"),
    };
};

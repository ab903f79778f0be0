// What the phone may read of the desk without an agent run: the cases of the
// binding's frozen scope, each named by an opaque reference.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"
#include "channels/feishu_bot/scope.h"

namespace qm::feishu_bot {

// The authority a remote read carries.
struct RemoteAuthority {
    std::string binding_id;
    std::int64_t binding_revision = 0;
    std::string scope_snapshot_id;
};

// The inbound event claimed under `authority` closed: "processed", or
// "rejected" with its code. RevisionConflict when it is no longer claimed
// or was claimed under another binding revision.
BindingResult<void> complete_remote_event(const db::V5Database& database, const RemoteAuthority& authority,
                                          std::string_view event_id, const std::optional<std::string>& error_code,
                                          bool processed);
// The same close on the caller's write transaction, for `binding` as the
// authority's active scope gave it (the caller has loaded that scope with
// "navigation.read"), so that it commits together with the caller's writes.
BindingResult<void> complete_remote_event_in_transaction(db::Connection& txn, const RemoteChannelBinding& binding,
                                                         std::string_view event_id,
                                                         const std::optional<std::string>& error_code, bool processed);

struct RemoteCaseEntry {
    std::string reference;
    std::string title;
    std::string primary_classification;
};

// Live litigation cases of the scope, latest changed first.
BindingResult<std::vector<RemoteCaseEntry>> list_remote_cases(const db::V5Database& database,
                                                              const RemoteAuthority& authority);
// The listed cases whose title holds the trimmed keyword.
BindingResult<std::vector<RemoteCaseEntry>> search_remote_cases(const db::V5Database& database,
                                                                const RemoteAuthority& authority,
                                                                std::string_view keyword);

struct RemoteWorkspaceEntry {
    std::string reference;
    std::string title;
    std::string scope_kind;
};
// Live user workspaces the scope reaches, latest changed first.
BindingResult<std::vector<RemoteWorkspaceEntry>> list_remote_workspaces(const db::V5Database& database,
                                                                        const RemoteAuthority& authority);

struct RemoteTodoItem {
    std::string todo_ref;
    std::string title;
    std::string status;
    std::optional<std::string> due_at_raw;
    std::int64_t source_revision = 0;
    std::int64_t case_revision = 0;
};
// Open to-dos of the cases in scope, latest changed first.
BindingResult<std::vector<RemoteTodoItem>> list_remote_todos(const db::V5Database& database,
                                                             const RemoteAuthority& authority);
// The same for the one case a "case" reference names.
BindingResult<std::vector<RemoteTodoItem>> list_remote_case_todos(const db::V5Database& database,
                                                                  const RemoteAuthority& authority,
                                                                  std::string_view case_ref);

struct RemoteCaseSummary {
    std::string id;
    std::string title;
    std::string primary_classification;
    std::int64_t current_revision = 0;
    std::optional<std::string> report_body;  // the overview report, its first 8000 characters
};
// The case a reference names, with its overview report; needs "material.read".
BindingResult<RemoteCaseSummary> read_remote_case_summary(const db::V5Database& database,
                                                          const RemoteAuthority& authority, std::string_view case_ref);

struct RemoteMaterialEntry {
    std::string reference;  // locator: the case and the recognised text's Markdown reference
    std::string file_name;
    std::string quality_state;
};
// The live materials of the referenced case with an active recognised text
// of quality "verified" or "partial", by file name; needs "material.read".
BindingResult<std::vector<RemoteMaterialEntry>> list_remote_case_materials(const db::V5Database& database,
                                                                           const RemoteAuthority& authority,
                                                                           std::string_view case_ref);

// The part of `text` from 100 characters before a match starting at byte
// `match_byte` (the start when nearer), the match's `match_chars` plus 200
// characters long; characters are Unicode scalar values.
std::string excerpt_around_match(std::string_view text, std::size_t match_byte, std::size_t match_chars);

bool remote_scope_allows_workspace(const RemoteScopeSnapshot& snapshot, std::string_view workspace_id,
                                   const std::optional<std::string>& case_id);

}  // namespace qm::feishu_bot

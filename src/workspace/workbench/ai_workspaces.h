// Creating a standalone AI workspace (a writing workspace for a document
// drafted outside any case, or a research session opened from the knowledge
// page) together with everything the workbench needs to open it at once:
// the workspace, its markers, the first document "新文稿" (writing only),
// the first user conversation "新对话" and that conversation's agent session.
// All of it is written in one immediate transaction, so a failure or a
// crash at any point leaves none of it behind.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/ai_workspace/ai_workspace.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/workspace_rules.h"

namespace qm::workbench {

// What creation answers: the new workspace as the workspace list shows it.
using AiWorkspaceSummary = AiWorkspaceView;

// The writes of one creation, in the order they happen inside the
// transaction.
enum class AiWorkspaceWrite { Workspace, KindMarker, DocTypeMarker, Document, Conversation, Session, Attachment };

// Points where a test stops a creation between two writes (a kill of the
// process, say); empty in the program.
struct AiWorkspaceCreateHooks {
    std::function<void(AiWorkspaceWrite)> after_write;
};

// Creates the workspace of `kind` (already parsed, with its usage counted by
// the caller) for the host's one data space and principal. The title and
// the document type are checked first, by the workspace rules, and their
// refusals are answered as they are; then the host scope is resolved, and
// nothing is written before that. Every failure afterwards drops the
// transaction uncommitted and answers its text.
std::expected<AiWorkspaceSummary, std::string> create_ai_workspace(db::Pool& pool, ai_workspace::AiWorkspaceKind kind,
                                                                   std::string_view title,
                                                                   std::optional<std::string_view> doc_type,
                                                                   const AiWorkspaceCreateHooks& hooks = {});

}  // namespace qm::workbench

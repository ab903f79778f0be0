/*
 * Builds a standalone workspace as a chain of inserts on one connection, each using ids made by
 * the ones before it. Checks and host scope come first, outside the transaction; then the
 * workspace, its optional markers, the document, the conversation and its session are written, and
 * the session is attached last. An early return leaves the transaction uncommitted, so the order
 * of the steps matters only for the ids they need and for the test hook, which is told of each
 * write. The answer is put together after the commit.
 */
#include "workspace/workbench/ai_workspaces.h"

#include "agent/agent_store/tasks.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench {

std::expected<AiWorkspaceSummary, std::string> create_ai_workspace(db::Pool& pool, ai_workspace::AiWorkspaceKind kind,
                                                                   std::string_view title,
                                                                   std::optional<std::string_view> doc_type,
                                                                   const AiWorkspaceCreateHooks& hooks) {
    const bool research = kind == ai_workspace::AiWorkspaceKind::research;
    const std::string checked_title = QM_TRY(check_ai_workspace_title(title));
    // The kind is passed along because a research session may not have a document type; a blank
    // type passes and comes back as none.
    const std::optional<std::string> checked_doc_type = QM_TRY(check_ai_workspace_doc_type(research, doc_type));

    const std::string resolved_space = QM_TRY(db::resolve_host_data_space(pool));
    // The principal is looked up within the space just resolved, so the two ids written below
    // belong together.
    const std::string resolved_principal = QM_TRY(db::resolve_host_principal(pool, resolved_space));
    const auto space = core::parse_uuid(resolved_space);
    if (!space) return std::unexpected(std::string("v5 data_space id 无效"));
    const auto principal = core::parse_uuid(resolved_principal);
    if (!principal) return std::unexpected(std::string("execution principal id 无效"));

    // An immediate transaction takes SQLite's write lock at the start, so a competing writer is
    // met here and not halfway through the inserts. Every write below has to go through `c`; one
    // made through the pool would fall outside this transaction and its rollback.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始 AI 工作区事务失败:" + txn.error().text());
    db::Connection& c = txn->conn();
    const auto wrote = [&](AiWorkspaceWrite write) {
        // Calling an empty std::function throws, and the hook is empty by default.
        if (hooks.after_write) hooks.after_write(write);
    };

    auto workspace = create_workbench_workspace(c, checked_title, *space, *principal, WorkspaceScope::standalone());
    if (!workspace) return std::unexpected(workspace.error().text());
    wrote(AiWorkspaceWrite::Workspace);
    // The markers carry the workspace's own creation time.
    const std::string created_at = core::format_rfc3339(workspace->created_at);

    // Only research gets a kind row. A writing workspace is known by the absence of one, so
    // readers must not expect a row for it.
    if (research) {
        auto marked = c.execute(
            "INSERT INTO workbench_workspace_kinds (data_space_id, workspace_id, kind, created_at) "
            "VALUES (?, ?, 'research', ?)",
            *space, workspace->id, created_at);
        if (!marked) return std::unexpected("写入研究会话标记失败:" + marked.error().text());
        wrote(AiWorkspaceWrite::KindMarker);
    }
    if (checked_doc_type) {
        auto marked = c.execute(
            "INSERT INTO workbench_workspace_doc_types (data_space_id, workspace_id, doc_type, created_at) "
            "VALUES (?, ?, ?, ?)",
            *space, workspace->id, *checked_doc_type, created_at);
        if (!marked) return std::unexpected("写入工作区文种标记失败:" + marked.error().text());
        wrote(AiWorkspaceWrite::DocTypeMarker);
    }
    if (!research) {
        auto document = create_workbench_document(c, {*space, workspace->id, "新文稿", *principal});
        if (!document) return std::unexpected(document.error().text());
        wrote(AiWorkspaceWrite::Document);
    }

    // The workspace's only user conversation is its current one without
    // being selected.
    auto conversation =
        insert_workbench_conversation(c, *principal, *space, workspace->id, "新对话", ConversationPurpose::User);
    if (!conversation) return std::unexpected(conversation.error().text());
    wrote(AiWorkspaceWrite::Conversation);
    // The session row names the conversation, so it can only follow it; the attachment then links
    // the two and needs both ids.
    const std::string session_id = core::new_uuid_v4();
    if (auto session =
            agent_store::create_agent_session(c, agent_store::NewAgentSession{session_id, *space, conversation->id});
        !session)
        return std::unexpected("创建 AI 工作区 session 失败:" + session.error().text());
    wrote(AiWorkspaceWrite::Session);
    if (auto bound = attach_conversation_session(c, *space, conversation->id, session_id); !bound)
        return std::unexpected(bound.error().text());
    wrote(AiWorkspaceWrite::Attachment);

    if (auto done = txn->commit(); !done) return std::unexpected("提交 AI 工作区事务失败:" + done.error().text());

    // Revision and times come from the workspace as its insert returned it, not from a new read. A
    // later step that changed the workspace row would have to update them here as well.
    AiWorkspaceSummary summary;
    summary.workspaceId = workspace->id;
    summary.scopeKind = std::string(workspace->scope.kind_text());
    summary.title = workspace->title;
    summary.revision = workspace->revision;
    summary.createdAt = created_at;
    summary.lastModifiedAt = core::format_rfc3339(workspace->updated_at);
    summary.docType = checked_doc_type;
    return summary;
}

}  // namespace qm::workbench

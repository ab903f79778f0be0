/*
 * Finds or creates the workspace, conversation and active agent session behind the skill library's
 * chat, and returns the workspace and session ids. The work narrows step by step: host identity,
 * workspace, an active session in it, and failing that an idle conversation to attach a new
 * session to. Every step after the identity lookup shares one transaction, so a later failure also
 * undoes rows created earlier in the call. The public function wraps this and logs failures.
 */
#include "workspace/workbench/skill_assistant_session.h"

#include <vector>

#include "agent/agent_store/tasks.h"
#include "foundation/base/error_class.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench {

namespace {

using Fail = std::unexpected<std::string>;

std::expected<SkillAssistantSession, std::string> ensure(db::Pool& pool) {
    auto space = db::resolve_host_data_space(pool);
    if (!space) return Fail(space.error());
    auto principal = db::resolve_host_principal(pool, *space);
    if (!principal) return Fail(principal.error());
    // The ids are parsed to reject malformed ones before any write; the queries below still bind
    // the original string.
    const auto space_id = core::parse_uuid(*space);
    if (!space_id) return Fail("data_space id 损坏");
    if (!core::parse_uuid(*principal)) return Fail("principal id 损坏");
    const std::string ds = *space;

    // An immediate transaction takes SQLite's write lock before the first read. Two callers
    // therefore cannot both find no workspace and each create one.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return Fail("开始技能助手 ensure 事务失败:" + txn.error().text());
    db::Connection& c = txn->conn();

    // The workspace, created and marked when there is none.
    std::string workspace_id;
    {
        // An archived workspace does not match, so archiving it leads to a fresh one on the next
        // call. The block ends the statement before the writes that follow.
        auto st = c.query("SELECT id FROM workbench_workspaces WHERE data_space_id = ?1 AND scope_kind = 'standalone' "
                          "AND workspace_purpose = 'skill_assistant' AND case_id IS NULL AND case_series_id IS NULL "
                          "AND archived_at IS NULL LIMIT 1",
                          ds);
        if (!st) return Fail("读取技能助手专属工作区失败:" + st.error().text());
        auto row = st->step();
        if (!row) return Fail("读取技能助手专属工作区失败:" + row.error().text());
        // A false row means no match and leaves the id empty, which triggers creation below; a
        // failed step has already returned as an error.
        if (*row) {
            const auto id = core::parse_uuid(st->column_text(0));
            if (!id) return Fail("技能助手 workspace id 损坏");
            workspace_id = *id;
        }
    }
    if (workspace_id.empty()) {
        auto created = create_workbench_workspace(c, kSkillAssistantTitle, ds, *principal, WorkspaceScope::standalone());
        if (!created) return Fail("创建技能助手专属工作区失败:" + created.error().text());
        workspace_id = created->id;
        // The update matches a new row that still has the purpose 'user', and exactly one changed
        // row is required. Without the mark, the lookup above would miss this workspace next time
        // and create another.
        auto marked = c.execute("UPDATE workbench_workspaces SET workspace_purpose = 'skill_assistant' "
                                "WHERE id = ?1 AND data_space_id = ?2 AND workspace_purpose = 'user'",
                                workspace_id, ds);
        if (!marked) return Fail("标记技能助手专属工作区失败:" + marked.error().text());
        if (*marked != 1) return Fail("标记技能助手专属工作区失败:workspace 状态已变化");
    }

    // The newest active session bound to the assistant conversation.
    std::string conversation_id, session_id;
    {
        // The session must be active, attached to the conversation, and name that same
        // conversation in its own row. If several qualify, the most recently updated conversation
        // wins, then the latest attachment, so duplicates are no error while an active session
        // exists.
        auto st = c.query(
            "SELECT c.id, s.id FROM workbench_conversations c "
            "JOIN workbench_conversation_sessions b ON b.conversation_id = c.id "
            "JOIN agent_sessions s ON s.id = b.session_id AND s.data_space_id = c.data_space_id "
            "AND s.conversation_id = c.id AND s.state = 'active' "
            "WHERE c.data_space_id = ?1 AND c.workspace_id = ?2 AND c.title = ?3 AND c.archived_at IS NULL "
            "ORDER BY c.updated_at DESC, c.created_at DESC, c.id DESC, b.attach_order DESC LIMIT 1",
            ds, workspace_id, std::string(kSkillAssistantTitle));
        if (!st) return Fail("读取技能助手活动会话失败:" + st.error().text());
        auto row = st->step();
        if (!row) return Fail("读取技能助手活动会话失败:" + row.error().text());
        if (*row) {
            conversation_id = st->column_text(0);
            session_id = st->column_text(1);
        }
    }
    // No active session was found, so look for a conversation that can take a new one. All
    // matching ids are collected, because the count decides what happens.
    if (session_id.empty()) {
        std::vector<std::string> ids;
        {
            auto st = c.query("SELECT id FROM workbench_conversations WHERE data_space_id = ?1 AND workspace_id = ?2 "
                              "AND title = ?3 AND archived_at IS NULL "
                              "ORDER BY updated_at DESC, created_at DESC, id DESC",
                              ds, workspace_id, std::string(kSkillAssistantTitle));
            if (!st) return Fail("读取技能助手待恢复会话失败:" + st.error().text());
            while (true) {
                auto row = st->step();
                if (!row) return Fail("读取技能助手待恢复会话失败:" + row.error().text());
                if (!*row) break;
                ids.push_back(st->column_text(0));
            }
        }
        // With two or more idle conversations nothing says which one to resume, so the call fails
        // with the count instead of picking one. One is reused, and none leads to a new
        // conversation.
        if (ids.size() > 1)
            return Fail("skill_assistant_conversation_ambiguous:活动会话不唯一(" + std::to_string(ids.size()) + ")");
        if (ids.empty()) {
            auto created = insert_workbench_conversation(c, *principal, ds, workspace_id, kSkillAssistantTitle,
                                                         ConversationPurpose::User);
            if (!created) return Fail("创建技能助手会话失败:" + created.error().text());
            conversation_id = created->id;
        } else {
            const auto id = core::parse_uuid(ids.front());
            if (!id) return Fail("技能助手 conversation id 损坏");
            conversation_id = *id;
        }
        // The session row is created first and attached second. Both are needed: the lookup above
        // joins through the attachment, so an unattached session would not be found again.
        session_id = core::new_uuid_v4();
        auto made = agent_store::create_agent_session(c, {session_id, ds, conversation_id});
        if (!made) return Fail("创建技能助手 session 失败:" + made.error().text());
        auto bound = attach_conversation_session(c, ds, conversation_id, session_id);
        if (!bound) return Fail("绑定技能助手 session 失败:" + bound.error().text());
    }

    const auto conversation = core::parse_uuid(conversation_id);
    if (!conversation) return Fail("conversation id 损坏");
    // Runs for found and created conversations alike, inside the transaction, so a failed
    // selection also discards what was just created.
    auto selected = select_workbench_conversation(c, ds, workspace_id, *conversation);
    if (!selected) return Fail(selected.error().text());
    if (auto done = txn->commit(); !done) return Fail("提交技能助手 ensure 事务失败:" + done.error().text());
    return SkillAssistantSession{workspace_id, session_id};
}

}  // namespace

// Logs a failure and hands the same result on, so the caller still receives the full error text.
std::expected<SkillAssistantSession, std::string> ensure_skill_library_assistant_session(db::Pool& pool) {
    auto out = ensure(pool);
    if (!out) base::log_operation_failure("skill_library", "ensure_assistant_session", out.error());
    return out;
}

}  // namespace qm::workbench

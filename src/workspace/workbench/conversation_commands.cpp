/*
 * Carries out selecting, archiving and renaming a conversation, and binds these and creation to
 * their command names. A handler reads its arguments, takes the database from the call's state,
 * resolves the host's data space and passes on to a function that works on the pool. Those
 * functions keep one order: resolve the workspace, check the conversation by its text, parse its
 * id, then open an immediate transaction, write and commit. The first failure ends the call and
 * its text is the answer.
 */
#include "workspace/workbench/conversation_commands.h"

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/conversation_list.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspace_rules.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench {

namespace {

using Error = WorkbenchRepositoryError;
using commands::CommandAnswer;
using commands::CommandCall;

// Bridges the repository's typed errors to the plain text that the public functions answer with.
// The void case needs its own branch because there is no value to move out.
template <class T>
std::expected<T, std::string> as_text(WorkbenchResult<T> r) {
    if (!r) return std::unexpected(r.error().text());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// Runs of the conversation's sessions that are neither completed, failed
// nor cancelled.
db::DbResult<int64_t> unfinished_runs(db::Pool& pool, const std::string& data_space_id,
                                      const std::string& conversation_id) {
    auto conn = QM_TRY(pool.acquire());
    auto stmt = QM_TRY(conn->query(
        "SELECT COUNT(DISTINCT run.id) FROM workbench_conversation_sessions binding "
        "JOIN agent_run_epochs epoch ON epoch.session_id = binding.session_id "
        "JOIN agent_runs run ON run.id = epoch.run_id "
        "WHERE binding.conversation_id = ? AND run.data_space_id = ? "
        "AND run.state NOT IN ('completed', 'failed', 'cancelled')",
        conversation_id, data_space_id));
    // An aggregate without GROUP BY yields exactly one row even when nothing matches, so column 0
    // can be read after a single step.
    QM_TRY(stmt.step());
    return stmt.get<int64_t>(0);
}

// Does the checks and the write on the caller's transaction and leaves the commit to the caller.
// The conversation and its workspace are read again here, under the write lock, because the checks
// made earlier by the caller ran outside this transaction.
WorkbenchResult<void> rename_in(db::Connection& txn, const ConversationWorkspace& ids,
                                const std::string& conversation_id, std::string_view title) {
    // The title is judged before any row is read, so a bad title is answered as such whatever
    // state the conversation is in. From here on the returned form is used, not the argument: "
    // 起诉状 " is stored as "起诉状".
    auto stored = title_within_rule(title);
    if (!stored) return std::unexpected(Error::invalid("conversation 标题无效（须为 1–80 个字符且不含控制字符）"));
    auto row = QM_TRY(load_workbench_conversation(txn, conversation_id));
    if (!row) return std::unexpected(Error::not_found());
    // The same error covers a conversation of another data space and one of another workspace in
    // the same data space.
    if (row->data_space_id != ids.data_space_id || row->workspace_id != ids.workspace_id)
        return std::unexpected(Error::cross_data_space());
    if (row->archived_at) return std::unexpected(Error::archived());
    auto workspace = QM_TRY(load_workbench_workspace(txn, ids.workspace_id));
    if (!workspace) return std::unexpected(Error::not_found());
    if (workspace->data_space_id != ids.data_space_id) return std::unexpected(Error::cross_data_space());
    // An archived workspace blocks the rename even when the conversation itself is still active.
    if (workspace->archived_at) return std::unexpected(Error::archived());

    const std::string now = core::now_rfc3339();
    // The WHERE clause repeats the ownership and archive conditions checked above, so the
    // statement by itself cannot touch a foreign or archived row.
    QM_TRY(from_db(txn.execute(
        "UPDATE workbench_conversations SET title = ?, title_origin = 'manual', updated_at = ? WHERE id = ? AND "
        "workspace_id = ? AND data_space_id = ? AND archived_at IS NULL",
        *stored, now, row->id, ids.workspace_id, ids.data_space_id)));
    const std::string principal = QM_TRY(first_principal_of_data_space(txn, ids.data_space_id));
    WorkbenchAuditEvent e;
    e.data_space_id = ids.data_space_id;
    e.workspace_id = ids.workspace_id;
    e.subject_kind = "conversation";
    e.subject_id = row->id;
    e.action = "renamed";
    // The audit trail keeps the length of the title and not its text. It counts characters, not
    // bytes: "起诉状" gives 3, although it takes nine bytes in UTF-8.
    e.detail = core::Json{{"title_chars", core::count_scalars(*stored)}};
    e.principal_id = principal;
    // Recorded on the same transaction as the update, so the rename and its audit event are
    // committed together or not at all. An error here makes the caller return before its commit.
    return record_workbench_audit_event(txn, e);
}

}  // namespace

// Makes the conversation the current one of its workspace. Selecting the one that is already
// current is not skipped; the write is made again.
std::expected<void, std::string> select_user_conversation(db::Pool& pool, std::string_view data_space_id,
                                                          std::string_view workspace_id,
                                                          std::string_view conversation_id) {
    const ConversationWorkspace ids = QM_TRY(resolve_conversation_workspace(pool, data_space_id, workspace_id));
    // Must come before the parse: it takes the id as text, so a malformed id gets the same answer
    // as an unknown conversation and not a parser message.
    QM_TRY(require_user_conversation(pool, data_space_id, workspace_id, conversation_id));
    const std::string conversation = QM_TRY(parse_uuid_arg(conversation_id, "conversation_id"));
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始切换对话事务失败:" + txn.error().text());
    QM_TRY(as_text(select_workbench_conversation(txn->conn(), ids.data_space_id, ids.workspace_id, conversation)));
    if (auto done = txn->commit(); !done) return std::unexpected("提交切换对话失败:" + done.error().text());
    return {};
}

// Works in three stages: confirm that the row belongs to this data space and workspace, refuse
// while runs are unfinished, then archive in a transaction of its own.
std::expected<void, std::string> archive_user_conversation(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           std::string_view conversation_id) {
    const ConversationWorkspace ids = QM_TRY(resolve_conversation_workspace(pool, data_space_id, workspace_id));
    QM_TRY(require_user_conversation(pool, data_space_id, workspace_id, conversation_id));
    const std::string conversation_key = QM_TRY(parse_uuid_arg(conversation_id, "conversation_id"));
    {
        // The block limits how long this connection is held: it ends before unfinished_runs asks
        // the same pool for one.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(Error::database(conn.error()).text());
        auto row = QM_TRY(as_text(load_workbench_conversation(conn->get(), conversation_key)));
        if (!row) return std::unexpected(Error::not_found().text());
        if (row->data_space_id != ids.data_space_id) return std::unexpected(Error::cross_data_space().text());
        // The row is converted to the domain type before the workspace is compared, so a row that
        // fails to convert ends the call here instead of being archived.
        const WorkbenchConversation conversation = QM_TRY(as_text(conversation_from_row(*row)));
        if (conversation.workspace_id != ids.workspace_id) return std::unexpected(std::string("对话不属于当前工作台"));
    }
    auto running = unfinished_runs(pool, ids.data_space_id, conversation_key);
    // Failing to count is a refusal of its own, with a different text from the busy answer; an
    // unknown count is not taken as zero.
    if (!running) return std::unexpected("复核对话活动任务失败:" + running.error().text());
    if (*running > 0) return std::unexpected(std::string("当前对话仍有任务在运行，不能归档"));
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始归档对话事务失败:" + txn.error().text());
    QM_TRY(as_text(archive_workbench_conversation(txn->conn(), ids.data_space_id, conversation_key)));
    if (auto done = txn->commit(); !done) return std::unexpected("提交归档对话失败:" + done.error().text());
    return {};
}

// Unlike select and archive, this answers with an entry, read back from the list after the commit,
// so the caller sees the title as stored and not as typed.
std::expected<WorkbenchConversationEntry, std::string> rename_user_conversation(db::Pool& pool,
                                                                              std::string_view data_space_id,
                                                                              std::string_view workspace_id,
                                                                              std::string_view conversation_id,
                                                                              std::string_view title) {
    const ConversationWorkspace ids = QM_TRY(resolve_conversation_workspace(pool, data_space_id, workspace_id));
    // The existence check compares the texts, before the id is parsed.
    QM_TRY(require_user_conversation(pool, ids.data_space_id, ids.workspace_id, conversation_id));
    const std::string conversation = QM_TRY(parse_uuid_arg(conversation_id, "conversation_id"));
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始重命名对话事务失败:" + txn.error().text());
    QM_TRY(as_text(rename_in(txn->conn(), ids, conversation, title)));
    if (auto done = txn->commit(); !done) return std::unexpected("提交重命名对话失败:" + done.error().text());

    const auto listed = QM_TRY(list_workbench_conversations(pool, ids.data_space_id, ids.workspace_id));
    // Compared with the parsed id, the same value the update was made with.
    for (const auto& entry : listed)
        if (entry.conversationId == conversation) return entry;
    return std::unexpected(std::string("重命名后的对话未出现在工作台快照中"));
}

// The handlers differ in their arguments and in what they answer. Arguments are read first, so a
// missing one is answered before the database is touched. The data space is not an argument: it is
// resolved from the database, and when that fails no conversation function runs.
void register_conversation_commands(commands::CommandTable& table) {
    table.add_async("workbench_create_conversation_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        const auto created = QM_TRY(create_user_conversation(database->pool(), space, workspace_id));
        return CommandAnswer::of(created);
    });
    table.add_async("workbench_select_conversation_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto conversation_id = QM_TRY(call.arg<std::string>("conversationId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        QM_TRY(select_user_conversation(database->pool(), space, workspace_id, conversation_id));
        // Selecting has no result to report, so success is a JSON null.
        return CommandAnswer::null();
    });
    table.add_async("workbench_archive_conversation_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto conversation_id = QM_TRY(call.arg<std::string>("conversationId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        QM_TRY(archive_user_conversation(database->pool(), space, workspace_id, conversation_id));
        return CommandAnswer::null();
    });
    table.add_async("workbench_rename_conversation_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto conversation_id = QM_TRY(call.arg<std::string>("conversationId"));
        // Passed on as typed; trimming and the length rule are applied in rename_in.
        const auto title = QM_TRY(call.arg<std::string>("title"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        const auto entry =
            QM_TRY(rename_user_conversation(database->pool(), space, workspace_id, conversation_id, title));
        return CommandAnswer::of(entry);
    });
}

}  // namespace qm::workbench

/*
 * Stores conversations and the ordered bindings of their agent sessions, and writes an audit event
 * for each creation, attachment, selection and archiving. The row operations work on the caller's
 * connection and stop at the first refusal, so what they wrote before it stays in the caller's
 * open transaction. create_user_conversation opens a transaction itself and chains insert, new
 * agent session, attach, select and commit. The remote variant runs the same chain without select
 * and commit and turns failures into RemoteBridgeError. The order is fixed: attaching loads the
 * conversation row that the insert wrote.
 */
#include "workspace/workbench/conversations.h"

#include "agent/agent_store/tasks.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench {

namespace {

using Error = WorkbenchRepositoryError;

// One text for several causes: the query in require_user_conversation finds no row for a missing,
// archived, system or foreign conversation alike, so the answer cannot tell them apart.
const char* const kNotUserConversation = "对话不存在、已归档或不属于用户会话";

// Uses the connection of the write it describes, so inside a transaction both are kept or dropped
// together. Callers pass its error on: an operation whose event cannot be written counts as
// failed.
WorkbenchResult<void> record_conversation_event(db::Connection& txn, std::string data_space_id,
                                                std::string workspace_id, std::string conversation_id,
                                                std::string action, std::string principal_id,
                                                core::Json detail = core::Json::object()) {
    WorkbenchAuditEvent e;
    e.data_space_id = std::move(data_space_id);
    e.workspace_id = std::move(workspace_id);
    e.subject_kind = "conversation";
    e.subject_id = std::move(conversation_id);
    e.action = std::move(action);
    e.principal_id = std::move(principal_id);
    e.detail = std::move(detail);
    return record_workbench_audit_event(txn, e);
}

// The active workspace of the data space, checked the way every write of a
// conversation checks it.
WorkbenchResult<void> require_active_workspace(db::Connection& conn, std::string_view data_space_id,
                                               std::string_view workspace_id) {
    // The checks go from existence to data space to archive state, so an archived workspace of
    // another data space answers cross_data_space, not archived.
    auto workspace = QM_TRY(load_workbench_workspace(conn, workspace_id));
    if (!workspace) return std::unexpected(Error::not_found());
    if (workspace->data_space_id != data_space_id) return std::unexpected(Error::cross_data_space());
    if (workspace->archived_at) return std::unexpected(Error::archived());
    return {};
}

// The session id is made here and returned, because the caller needs the same id for
// attach_conversation_session, which writes the binding. The store's error is reduced to text,
// which each caller puts into its own kind of answer.
std::expected<std::string, std::string> new_agent_session(db::Connection& txn, std::string_view data_space_id,
                                                          std::string_view conversation_id) {
    const std::string session_id = core::new_uuid_v4();
    auto created = agent_store::create_agent_session(
        txn, agent_store::NewAgentSession{session_id, std::string(data_space_id), std::string(conversation_id)});
    if (!created) return std::unexpected(created.error().text());
    return session_id;
}

}  // namespace

// The value written to the purpose column. Queries in this file compare that column with the
// literal 'user', so changing a word here would part new rows from those queries and from the rows
// already stored.
std::string_view purpose_text(ConversationPurpose purpose) {
    return purpose == ConversationPurpose::System ? "system" : "user";
}

WorkbenchResult<std::optional<WorkbenchConversationRow>> load_workbench_conversation(db::Connection& conn,
                                                                                    std::string_view conversation_id) {
    // The getters below read by position, so this column list and the indexes 0 to 6 must change
    // together. The purpose is not fetched; code that depends on it asks in its own SQL.
    auto stmt = QM_TRY(from_db(conn.query(
        "SELECT id, data_space_id, workspace_id, title, archived_at, created_at, updated_at "
        "FROM workbench_conversations WHERE id = ?",
        std::string(conversation_id))));
    // A missing row is a success holding an empty optional, which keeps it apart from a database
    // error. The callers here turn it into not_found.
    if (!QM_TRY(from_db(stmt.step()))) return std::optional<WorkbenchConversationRow>{};
    WorkbenchConversationRow row;
    row.id = QM_TRY(from_db(stmt.get<std::string>(0)));
    row.data_space_id = QM_TRY(from_db(stmt.get<std::string>(1)));
    row.workspace_id = QM_TRY(from_db(stmt.get<std::string>(2)));
    row.title = QM_TRY(from_db(stmt.get<std::string>(3)));
    // NULL becomes an empty optional, and that emptiness is what the operations below test to
    // decide that a conversation is active.
    row.archived_at = QM_TRY(from_db(stmt.get<std::optional<std::string>>(4)));
    row.created_at = QM_TRY(from_db(stmt.get<std::string>(5)));
    row.updated_at = QM_TRY(from_db(stmt.get<std::string>(6)));
    return row;
}

WorkbenchResult<WorkbenchConversation> insert_workbench_conversation(db::Connection& txn, std::string_view principal_id,
                                                                    std::string_view data_space_id,
                                                                    std::string_view workspace_id,
                                                                    std::string_view title,
                                                                    ConversationPurpose purpose) {
    // Refused before the first query, so a blank title leaves nothing written.
    if (core::is_blank(title)) return std::unexpected(Error::invalid("conversation 标题不能为空"));
    // Principal and workspace are both checked on the connection that does the insert. Inside a
    // write transaction, neither can change between its check and the new row.
    QM_TRY(verify_workbench_principal(txn, data_space_id, principal_id));
    QM_TRY(require_active_workspace(txn, data_space_id, workspace_id));

    WorkbenchConversationRow row;
    row.id = core::new_uuid_v4();
    row.data_space_id = std::string(data_space_id);
    row.workspace_id = std::string(workspace_id);
    row.title = std::string(title);
    // One clock reading fills both times, so a conversation has equal created_at and updated_at
    // until something touches it.
    row.created_at = row.updated_at = core::now_rfc3339();
    // The literal NULL makes the conversation start active. It takes no parameter, so seven values
    // are bound for eight columns, in column order.
    QM_TRY(from_db(txn.execute(
        "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, archived_at, created_at, "
        "updated_at, purpose) VALUES (?, ?, ?, ?, NULL, ?, ?, ?)",
        row.id, row.data_space_id, row.workspace_id, row.title, row.created_at, row.updated_at,
        std::string(purpose_text(purpose)))));
    QM_TRY(record_conversation_event(txn, row.data_space_id, row.workspace_id, row.id, "created",
                                     std::string(principal_id)));
    // Built from the row in memory, which holds the same texts that were just bound; nothing is
    // read back.
    return conversation_from_row(row);
}

// The parameter order differs from insert_workbench_conversation: the title comes first here and
// the principal last. All four are string views, so a swapped pair still compiles.
WorkbenchResult<WorkbenchConversation> create_system_conversation(db::Connection& txn, std::string_view title,
                                                                 std::string_view data_space_id,
                                                                 std::string_view workspace_id,
                                                                 std::string_view principal_id) {
    return insert_workbench_conversation(txn, principal_id, data_space_id, workspace_id, title,
                                         ConversationPurpose::System);
}

WorkbenchResult<ConversationSessionBinding> attach_conversation_session(db::Connection& txn,
                                                                       std::string_view data_space_id,
                                                                       std::string_view conversation_id,
                                                                       std::string_view session_id) {
    auto row = QM_TRY(load_workbench_conversation(txn, conversation_id));
    if (!row) return std::unexpected(Error::not_found());
    if (row->data_space_id != data_space_id) return std::unexpected(Error::cross_data_space());
    if (row->archived_at) return std::unexpected(Error::archived());

    // A session can be bound to the same conversation only once. The count covers this
    // conversation alone, so a binding of the session elsewhere does not stop it here.
    auto bound = QM_TRY(from_db(txn.query(
        "SELECT COUNT(*) FROM workbench_conversation_sessions WHERE conversation_id = ? AND session_id = ?", row->id,
        std::string(session_id))));
    // COUNT without GROUP BY yields exactly one row, so only the error of step() matters, not
    // whether it found a row.
    QM_TRY(from_db(bound.step()));
    if (QM_TRY(from_db(bound.get<int64_t>(0))) > 0) return std::unexpected(Error::session_already_attached());

    // MAX over no bindings is NULL, which COALESCE turns into 0, so the first session gets order
    // 1; with 1, 2 and 3 stored, the next gets 4. The read and the insert belong in one write
    // transaction, or two callers could compute the same order.
    auto highest = QM_TRY(from_db(txn.query(
        "SELECT COALESCE(MAX(attach_order), 0) FROM workbench_conversation_sessions WHERE conversation_id = ?",
        row->id)));
    QM_TRY(from_db(highest.step()));
    ConversationSessionBinding binding;
    binding.conversation_id = row->id;
    binding.session_id = std::string(session_id);
    binding.attach_order = QM_TRY(from_db(highest.get<int64_t>(0))) + 1;
    const std::string now = core::now_rfc3339();
    QM_TRY(from_db(txn.execute(
        "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
        "VALUES (?, ?, ?, ?)",
        binding.conversation_id, binding.session_id, binding.attach_order, now)));
    // The binding row is already written here. If this parse or a later step fails, the caller
    // gets an error while the row still sits in its transaction, so it must roll back.
    binding.attached_at = QM_TRY(parse_rfc3339_time(now));

    const std::string workspace = QM_TRY(parse_uuid_text(row->workspace_id));
    const std::string space = QM_TRY(parse_uuid_text(row->data_space_id));
    // No principal is passed in, so the event is recorded under the data space's first one. The
    // insert differs: it records under the principal its caller names.
    const std::string principal = QM_TRY(first_principal_of_data_space(txn, space));
    // The detail holds the order just given, for example attach_order 1 for a conversation's first
    // session.
    QM_TRY(record_conversation_event(txn, space, workspace, row->id, "session_attached", principal,
                                     core::Json{{"attach_order", binding.attach_order}}));
    return binding;
}

WorkbenchResult<WorkbenchConversation> select_workbench_conversation(db::Connection& txn,
                                                                    std::string_view data_space_id,
                                                                    std::string_view workspace_id,
                                                                    std::string_view conversation_id) {
    auto row = QM_TRY(load_workbench_conversation(txn, conversation_id));
    if (!row) return std::unexpected(Error::not_found());
    // Attach and archive compare only the data space; this compares the workspace too. A
    // conversation of a sibling workspace in the same data space is also answered with
    // cross_data_space.
    if (row->data_space_id != data_space_id || row->workspace_id != workspace_id)
        return std::unexpected(Error::cross_data_space());
    if (row->archived_at) return std::unexpected(Error::archived());
    // The workspace must be active as well. Archiving does not ask for this, so a conversation in
    // an archived workspace can still be archived but not selected.
    QM_TRY(require_active_workspace(txn, data_space_id, workspace_id));

    const std::string now = core::now_rfc3339();
    // The WHERE repeats the checks made on the loaded row, so a row that stopped meeting them
    // since the load is left untouched.
    QM_TRY(from_db(txn.execute(
        "UPDATE workbench_conversations SET updated_at = ? WHERE id = ? AND workspace_id = ? AND data_space_id = ? "
        "AND archived_at IS NULL",
        now, row->id, row->workspace_id, row->data_space_id)));
    const std::string principal = QM_TRY(first_principal_of_data_space(txn, data_space_id));
    QM_TRY(record_conversation_event(txn, row->data_space_id, row->workspace_id, row->id, "selected", principal));
    // The row was loaded before the update, so the new time is copied in; otherwise the returned
    // conversation would show the old one.
    row->updated_at = now;
    return conversation_from_row(*row);
}

WorkbenchResult<void> archive_workbench_conversation(db::Connection& txn, std::string_view data_space_id,
                                                     std::string_view conversation_id) {
    auto row = QM_TRY(load_workbench_conversation(txn, conversation_id));
    if (!row) return std::unexpected(Error::not_found());
    if (row->data_space_id != data_space_id) return std::unexpected(Error::cross_data_space());
    // A second archiving is refused instead of repeated, which keeps the first archived_at. The
    // condition in the UPDATE below guards the same rule against a row archived after the load.
    if (row->archived_at) return std::unexpected(Error::archived());

    const std::string now = core::now_rfc3339();
    QM_TRY(from_db(txn.execute(
        "UPDATE workbench_conversations SET archived_at = ?, updated_at = ? WHERE id = ? AND archived_at IS NULL",
        now, now, row->id)));
    // These lookups and the event follow the update, so an error from them means the caller has to
    // roll back the archiving too.
    const std::string workspace = QM_TRY(parse_uuid_text(row->workspace_id));
    const std::string principal = QM_TRY(first_principal_of_data_space(txn, data_space_id));
    return record_conversation_event(txn, std::string(data_space_id), workspace, row->id, "archived", principal);
}

std::expected<ConversationWorkspace, std::string> resolve_conversation_workspace(db::Pool& pool,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view workspace_id) {
    ConversationWorkspace ids;
    // Both ids are parsed before a connection is taken, so a malformed one is refused without
    // using the pool. The parsed texts are returned, and callers continue with those instead of
    // their arguments.
    ids.data_space_id = QM_TRY(parse_uuid_arg(data_space_id, "data_space_id"));
    ids.workspace_id = QM_TRY(parse_uuid_arg(workspace_id, "workspace_id"));
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()).text());
    auto row = load_workbench_workspace(conn->get(), ids.workspace_id);
    // Two layers are unwrapped: an empty result is a failed load, while a result holding an empty
    // optional is a workspace that does not exist.
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::unexpected(Error::not_found().text());
    if ((*row)->data_space_id != ids.data_space_id) return std::unexpected(Error::cross_data_space().text());
    // The archive test below reads the converted workspace, so a row that does not convert is
    // refused with the conversion's error before its state matters.
    auto workspace = workspace_from_row(**row);
    if (!workspace) return std::unexpected(workspace.error().text());
    if (workspace->archived_at) return std::unexpected(std::string("工作台已归档，不能管理对话"));
    return ids;
}

std::expected<WorkbenchConversationSummary, std::string> create_user_conversation(db::Pool& pool,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view workspace_id) {
    // This gate and the principal lookup run before the transaction opens, so the workspace could
    // change in between. That is why insert_workbench_conversation checking principal and
    // workspace again, inside the transaction, is not redundant.
    const ConversationWorkspace ids = QM_TRY(resolve_conversation_workspace(pool, data_space_id, workspace_id));
    const std::string resolved = QM_TRY(db::resolve_host_principal(pool, ids.data_space_id));
    const std::string principal = QM_TRY(parse_uuid_arg(resolved, "principal_id"));
    // An immediate transaction takes the write lock at its start, before the count below. With a
    // deferred one, two parallel calls could both count 4 and both name their conversation number
    // 5.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始新建对话事务失败:" + txn.error().text());
    db::Connection& c = txn->conn();

    // Archived user conversations keep their numbers; system ones never had one.
    auto counted = [&]() -> db::DbResult<int64_t> {
        // QM_TRY returns from the lambda, not from the whole function, so a failed query, step or
        // read lands in `counted` and gets one common prefix.
        auto stmt = QM_TRY(c.query("SELECT COUNT(*) FROM workbench_conversations WHERE data_space_id = ? AND "
                                   "workspace_id = ? AND purpose = 'user'",
                                   ids.data_space_id, ids.workspace_id));
        QM_TRY(stmt.step());
        return stmt.get<int64_t>(0);
    }();
    if (!counted) return std::unexpected("计算新对话序号失败:" + counted.error().text());
    // With three user conversations, one of them archived, the count is 3 and the new title ends
    // in 4.
    const std::string title = "新对话 " + std::to_string(*counted + 1);

    auto conversation = insert_workbench_conversation(c, principal, ids.data_space_id, ids.workspace_id, title,
                                                      ConversationPurpose::User);
    if (!conversation) return std::unexpected(conversation.error().text());
    // The session needs the new conversation's id, and the binding needs both ids, so these steps
    // cannot trade places.
    auto session = new_agent_session(c, ids.data_space_id, conversation->id);
    if (!session) return std::unexpected("创建工作台会话失败:" + session.error());
    if (auto bound = attach_conversation_session(c, ids.data_space_id, conversation->id, *session); !bound)
        return std::unexpected(bound.error().text());
    // The insert already set updated_at; this sets it again and adds the "selected" event, so the
    // audit events of a new conversation are created, session_attached and selected, in that
    // order.
    if (auto selected = select_workbench_conversation(c, ids.data_space_id, ids.workspace_id, conversation->id);
        !selected)
        return std::unexpected(selected.error().text());
    // One commit covers the conversation, its session, the binding and the events. The summary is
    // returned only after it succeeds, so its ids can be found from other connections.
    if (auto done = txn->commit(); !done) return std::unexpected("提交新建对话失败:" + done.error().text());
    return WorkbenchConversationSummary{conversation->id, *session, title};
}

// The detail is shown for Domain, Database and Workbench only. A detail set on another kind,
// ManagedContent included, does not appear in the text.
std::string RemoteBridgeError::text() const {
    switch (kind) {
        case Kind::BindingInactive: return "远程绑定未激活、已撤销或 revision 已失效";
        case Kind::RevisionConflict: return "远程对象 revision 冲突";
        case Kind::ScopeViolation: return "远程访问超出冻结范围";
        case Kind::ReferenceInvalid: return "opaque reference 无效或已过期";
        case Kind::NotImplementedInThisPhase: return "NotImplementedInThisPhase";
        case Kind::InvalidInput: return "远程请求参数无效";
        case Kind::NotFound: return "对象不存在";
        case Kind::ConversationBusy: return "同一远程会话已有活动任务";
        case Kind::EngineUnavailable: return std::string(kRemoteEngineUnavailableText);
        case Kind::Domain: return "bridge domain failure:" + detail;
        case Kind::ManagedContent: return "bridge managed content failure";
        case Kind::Database: return "bridge database failure:" + detail;
        case Kind::Workbench: return "bridge workbench failure:" + detail;
    }
    // The switch has no default, so a compiler that warns about unhandled enum values can point at
    // a newly added kind. This return covers a value outside the enum.
    return "bridge database failure:" + detail;
}

// The views point at string literals, so they stay valid after the error object is gone. The same
// holds for code().
std::string_view RemoteBridgeError::code_name() const {
    switch (kind) {
        case Kind::BindingInactive: return "BindingInactive";
        case Kind::RevisionConflict: return "RevisionConflict";
        case Kind::ScopeViolation: return "ScopeViolation";
        case Kind::ReferenceInvalid: return "ReferenceInvalid";
        case Kind::NotImplementedInThisPhase: return "NotImplementedInThisPhase";
        case Kind::InvalidInput: return "InvalidInput";
        case Kind::NotFound: return "NotFound";
        case Kind::ConversationBusy: return "ConversationBusy";
        case Kind::EngineUnavailable: return "EngineUnavailable";
        // The four kinds past the caller's own request are one name in the log.
        case Kind::Domain:
        case Kind::ManagedContent:
        case Kind::Database:
        case Kind::Workbench: return "Internal";
    }
    return "Internal";
}

// The lower-case counterpart of code_name(), grouped the same way. A new kind needs a case in both
// and in text(), or it falls through to the final returns.
std::string_view RemoteBridgeError::code() const {
    switch (kind) {
        case Kind::BindingInactive: return "binding_inactive";
        case Kind::RevisionConflict: return "revision_conflict";
        case Kind::ScopeViolation: return "scope_violation";
        case Kind::ReferenceInvalid: return "reference_invalid";
        case Kind::NotImplementedInThisPhase: return "not_implemented_in_this_phase";
        case Kind::InvalidInput: return "invalid_input";
        case Kind::NotFound: return "not_found";
        case Kind::ConversationBusy: return "conversation_busy";
        case Kind::EngineUnavailable: return "engine_unavailable";
        // These kinds share one code, so a reader of the code alone cannot tell a database failure
        // from a repository refusal; `kind` and text() still can.
        case Kind::Domain:
        case Kind::ManagedContent:
        case Kind::Database:
        case Kind::Workbench: return "internal";
    }
    return "internal";
}

std::expected<std::string, RemoteBridgeError> create_remote_workbench_conversation(db::Connection& txn,
                                                                                   std::string_view data_space_id,
                                                                                   std::string_view workspace_id) {
    using K = RemoteBridgeError::Kind;
    // The chat is owned by the data space's first principal; none (or one
    // whose id does not read) is outside what the bridge may reach.
    auto principal = first_principal_of_data_space(txn, data_space_id);
    if (!principal) {
        // Only a database failure keeps its own kind and detail here; the other errors of the
        // lookup lose theirs.
        if (principal.error().kind == Error::Kind::Database)
            return std::unexpected(RemoteBridgeError{K::Database, principal.error().detail});
        return std::unexpected(RemoteBridgeError{K::ScopeViolation, {}});
    }
    // Parsing comes after the principal lookup, so a data space without a principal answers
    // ScopeViolation even when the workspace id is malformed. An id that is not a UUID is treated
    // as naming nothing, hence NotFound instead of InvalidInput.
    const auto space = core::parse_uuid(data_space_id);
    const auto workspace = core::parse_uuid(workspace_id);
    if (!space || !workspace) return std::unexpected(RemoteBridgeError{K::NotFound, {}});

    // The System purpose keeps this conversation out of the numbering in create_user_conversation
    // and makes require_user_conversation refuse it. The title is the same for each remote chat,
    // so only the id tells them apart.
    auto conversation =
        insert_workbench_conversation(txn, *principal, *space, *workspace, "远程对话", ConversationPurpose::System);
    if (!conversation) return std::unexpected(RemoteBridgeError{K::Workbench, conversation.error().text()});
    auto session = new_agent_session(txn, *space, conversation->id);
    // The kind records which step failed: Domain for the agent session, Workbench for the insert
    // and the attach.
    if (!session) return std::unexpected(RemoteBridgeError{K::Domain, session.error()});
    if (auto bound = attach_conversation_session(txn, *space, conversation->id, *session); !bound)
        return std::unexpected(RemoteBridgeError{K::Workbench, bound.error().text()});
    // Only this return means that all three steps worked. After an error, the caller must roll
    // back, since the conversation or session may already be written.
    return conversation->id;
}

std::expected<void, std::string> require_user_conversation(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           std::string_view conversation_id) {
    // The texts are compared as given: an id that is not a UUID matches no row.
    auto found = [&]() -> db::DbResult<bool> {
        auto conn = QM_TRY(pool.acquire());
        // Ownership, archive state and purpose are tested in one statement, so the answer
        // describes a single state of the row. The purpose has to be tested in SQL because
        // load_workbench_conversation does not fetch it.
        auto stmt = QM_TRY(conn->query(
            "SELECT 1 FROM workbench_conversations WHERE id = ? AND data_space_id = ? AND workspace_id = ? AND "
            "archived_at IS NULL AND purpose = 'user'",
            std::string(conversation_id), std::string(data_space_id), std::string(workspace_id)));
        // A row's existence is the whole answer, so the selected 1 is never read.
        return stmt.step();
    }();
    // `found` wraps a bool: its error means the check could not be made, and a false inside means
    // the conversation is refused. Testing only the outer layer would let every conversation
    // through.
    if (!found) return std::unexpected("复核用户对话失败:" + found.error().text());
    if (!*found) return std::unexpected(std::string(kNotUserConversation));
    // Success describes the moment of the query. No transaction is held, so the conversation can
    // be archived before the caller acts on the answer.
    return {};
}

}  // namespace qm::workbench

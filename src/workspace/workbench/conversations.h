// Conversations of a workspace: the threads the lawyer names and switches
// between, each carrying the agent sessions attached to it one after
// another (the last attached is the current one). The repository operations
// run on the caller's connection or open transaction and never commit; the
// host-side operations below them say where they open their own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json_codec.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/errors.h"
#include "workspace/workbench/records.h"

namespace qm::workbench {

// "user": managed by the lawyer in the workbench; "system": kept by the
// system for a channel (a remote chat, a slow line) and never listed,
// numbered or managed by the conversation commands.
enum class ConversationPurpose { User, System };
std::string_view purpose_text(ConversationPurpose purpose);

struct ConversationSessionBinding {
    std::string conversation_id, session_id;
    int64_t attach_order = 0;
    core::SystemTime attached_at;
};
using WorkbenchConversationSession = ConversationSessionBinding;

// One conversation as the workbench lists it, with its current session.
struct WorkbenchConversationSummary {
    std::string conversationId, sessionId, title;
    bool operator==(const WorkbenchConversationSummary&) const = default;
};
using WorkbenchConversationEntry = WorkbenchConversationSummary;

// The row with this id, whatever its data space or state.
WorkbenchResult<std::optional<WorkbenchConversationRow>> load_workbench_conversation(db::Connection& conn,
                                                                                    std::string_view conversation_id);

// An active conversation of an active workspace; the title is stored as
// given but must not be blank. Records "created" under `principal_id`.
WorkbenchResult<WorkbenchConversation> insert_workbench_conversation(db::Connection& txn, std::string_view principal_id,
                                                                    std::string_view data_space_id,
                                                                    std::string_view workspace_id,
                                                                    std::string_view title,
                                                                    ConversationPurpose purpose);

// The conversation a background slow line ("庭审慢线", "接谈慢线检索") runs
// its agent in. The caller creates it, attaches its session and commits in
// one write transaction of its own.
WorkbenchResult<WorkbenchConversation> create_system_conversation(db::Connection& txn, std::string_view title,
                                                                 std::string_view data_space_id,
                                                                 std::string_view workspace_id,
                                                                 std::string_view principal_id);

// Binds a session to an active conversation of the data space at the next
// attach order (the highest so far plus one) and records
// "session_attached". The session itself is not read: the caller passes one
// of the same data space.
WorkbenchResult<ConversationSessionBinding> attach_conversation_session(db::Connection& txn,
                                                                       std::string_view data_space_id,
                                                                       std::string_view conversation_id,
                                                                       std::string_view session_id);

// Makes the conversation its workspace's current one by writing its
// `updated_at`; nothing else records which conversation is current.
WorkbenchResult<WorkbenchConversation> select_workbench_conversation(db::Connection& txn,
                                                                    std::string_view data_space_id,
                                                                    std::string_view workspace_id,
                                                                    std::string_view conversation_id);

// Final: the row, its bindings, sessions and runs all stay.
WorkbenchResult<void> archive_workbench_conversation(db::Connection& txn, std::string_view data_space_id,
                                                     std::string_view conversation_id);

// The gate before a user manages a workspace's conversations: both ids
// parse, the workspace is of the data space and not archived. Gives the
// ids, or the text to answer.
struct ConversationWorkspace {
    std::string data_space_id, workspace_id;
};
std::expected<ConversationWorkspace, std::string> resolve_conversation_workspace(db::Pool& pool,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view workspace_id);

// "新对话 N" with its first session, made current, in one transaction of its
// own. N counts every user conversation the workspace ever had, archived
// ones included, so a number is never given twice; system ones don't count.
std::expected<WorkbenchConversationSummary, std::string> create_user_conversation(db::Pool& pool,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view workspace_id);

// Shown when no verified model and agent runtime can run the phone's work.
inline constexpr std::string_view kRemoteEngineUnavailableText =
    "手机助手引擎不可用，请在「设置 → AI」选择并验证 Pi 模型；若已验证，请重启卷宗台后重试";

// The one error of every remote-bridge step (the creation of a remote chat's
// conversation here, and the bridge's own steps), shown by its text.
struct RemoteBridgeError {
    enum class Kind {
        BindingInactive,
        RevisionConflict,
        ScopeViolation,
        ReferenceInvalid,
        InvalidInput,
        NotImplementedInThisPhase,
        NotFound,
        ConversationBusy,
        EngineUnavailable,
        Domain,
        ManagedContent,
        Database,
        Workbench
    };
    Kind kind = Kind::Database;
    // The database's text for Database, the reason for Domain, the
    // repository's text for Workbench.
    std::string detail;
    std::string text() const;
    std::string_view code_name() const;
    // "binding_inactive", "scope_violation", …, "internal".
    std::string_view code() const;
};

// The system conversation "远程对话" of a remote chat, with its session, on
// the connection of the caller that links the chat to it; neither selected
// nor committed here.
std::expected<std::string, RemoteBridgeError> create_remote_workbench_conversation(db::Connection& txn,
                                                                                   std::string_view data_space_id,
                                                                                   std::string_view workspace_id);

// An active user conversation with exactly these id, data space and
// workspace texts, or "对话不存在、已归档或不属于用户会话".
std::expected<void, std::string> require_user_conversation(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           std::string_view conversation_id);

}  // namespace qm::workbench

template <>
struct qm::core::JsonRecord<qm::workbench::WorkbenchConversationSummary> {
    using S = qm::workbench::WorkbenchConversationSummary;
    static constexpr std::string_view name = "WorkbenchConversationSummary";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::conversationId>("conversationId"),
        json_field<&S::sessionId>("sessionId"),
        json_field<&S::title>("title"),
    };
};

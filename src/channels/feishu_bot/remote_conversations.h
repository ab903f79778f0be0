// What the desk shows of the phone's work in a workspace: the "远程对话" a
// chat on the phone is tied to, each with the tasks the phone sent into it
// and the runs of its session, and the messages of one of them. A read
// only; nothing here changes a task or writes into a conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "workspace/workbench/snapshot.h"

namespace qm::feishu_bot {

// One task the phone sent, with the run it drove once one was bound.
struct RemoteConversationTask {
    std::string task_id;
    std::string kind;
    std::string state;
    std::optional<std::string> error_code;
    // The `result` and `code` members of the stored result, when it has them
    // ("waiting_user_input", "timed_out" with "request_timed_out", …).
    std::optional<std::string> result_kind;
    std::optional<std::string> result_code;
    // The message or instruction typed on the phone, for the kinds that carry one.
    std::optional<std::string> text;
    std::string created_at;
    std::optional<std::string> run_id;
    std::optional<std::int64_t> run_epoch;
};

// One epoch of a run of the conversation's session.
struct RemoteConversationRun {
    std::string run_id;
    std::int64_t run_epoch = 0;
    std::string state;
    std::string created_at;
};

struct RemoteConversation {
    std::string conversation_id;
    std::optional<std::string> session_id;
    std::string title;
    std::string created_at;
    std::vector<RemoteConversationTask> tasks;  // oldest first
    std::vector<RemoteConversationRun> runs;    // by epoch
};

struct RemoteConversationsView {
    std::string workspace_id;
    std::string title;
    std::vector<RemoteConversation> conversations;  // oldest first
};

// The live remote conversations of `workspace_id`, or, without one, of the
// mobile assistant workspace. None when that workspace does not exist (or
// is archived, or is not in the data space).
BindingResult<std::optional<RemoteConversationsView>> list_remote_conversations(
    const db::V5Database& database, std::string_view data_space_id, std::optional<std::string_view> workspace_id);

// {"workspaceId", "title", "conversations": [{"conversationId", "sessionId",
// "title", "createdAt", "tasks": [...], "runs": [...]}]}, camelCase, a
// missing value as null.
core::Json remote_conversations_json(const RemoteConversationsView& view);

// The messages of one remote conversation, as its session stored them.
struct RemoteConversationTranscript {
    std::string workspace_id;
    std::string conversation_id;
    std::optional<std::string> session_id;
    std::string title;
    std::vector<workbench::WorkbenchTranscriptMessage> messages;  // in the session's order
};

// The transcript of `conversation_id`, or none when it is not a live
// remote conversation of `workspace_id` in the data space (a conversation
// of the lawyer's own is not read here).
BindingResult<std::optional<RemoteConversationTranscript>> read_remote_conversation(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view conversation_id);

// {"workspaceId", "conversationId", "sessionId", "title", "messages":
// [{"id", "role", "text"}]}, a missing session as null.
core::Json remote_conversation_transcript_json(const RemoteConversationTranscript& transcript);

}  // namespace qm::feishu_bot

/*
 * Reads remote conversations out of the database and turns them into JSON for the desk. Both
 * readers first load the live workspace and then select conversations with one shared SQL text, so
 * the list and the single transcript agree on what counts as remote. The list adds tasks and runs
 * to each conversation; the transcript adds the messages of the conversation's newest session. An
 * absent workspace or conversation comes back as an empty optional, while a failed query becomes a
 * Database error. The JSON functions work on the finished views and touch no database.
 */
#include "channels/feishu_bot/remote_conversations.h"

#include "foundation/core/error.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/scope.h"
#include "workspace/workbench/snapshot_readers.h"

namespace qm::feishu_bot {

namespace {

using Json = core::Json;

struct Workspace {
    std::string id, title;
};

// Gives none alike for an unknown id, an archived workspace and one in another data space, so a
// caller cannot tell these apart.
db::DbResult<std::optional<Workspace>> load_workspace(db::Connection& c, std::string_view space, std::string_view id) {
    auto stmt = QM_TRY(c.query(
        "SELECT id, title FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL",
        std::string(id), std::string(space)));
    if (!QM_TRY(stmt.step())) return std::nullopt;
    return Workspace{QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1))};
}

// The two members of a stored result the desk names; a result that does
// not read as an object gives neither.
void read_result(const std::optional<std::string>& stored, RemoteConversationTask& task) {
    if (!stored) return;
    auto parsed = core::parse_json(*stored);
    if (!parsed || !parsed->is_object()) return;
    // Each member is taken on its own and only as a string: {"result":"timed_out","code":5} sets
    // result_kind and leaves result_code empty.
    if (auto it = parsed->find("result"); it != parsed->end() && it->is_string()) task.result_kind = it->get<std::string>();
    if (auto it = parsed->find("code"); it != parsed->end() && it->is_string()) task.result_code = it->get<std::string>();
}

// A payload that is absent, does not decode or holds no text gives none, so a task with an odd
// payload is still listed, only without its text.
std::optional<std::string> typed_text(const std::optional<std::string>& payload) {
    if (!payload) return std::nullopt;
    auto command = decode_remote_task_command(*payload);
    if (!command || command->text.empty()) return std::nullopt;
    return command->text;
}

// The live remote conversations of a workspace (?1 the data space, ?2 the
// workspace): id, title, creation and the session of the conversation.
constexpr std::string_view kRemoteConversationSelect =
    "SELECT c.id, c.title, c.created_at, (SELECT s.id FROM agent_sessions s WHERE s.conversation_id = c.id AND "
    "s.data_space_id = c.data_space_id ORDER BY s.created_at DESC, s.id DESC LIMIT 1) FROM "
    "workbench_conversations c WHERE c.data_space_id = ?1 AND c.workspace_id = ?2 AND c.archived_at IS NULL "
    "AND c.purpose = 'system' AND EXISTS (SELECT 1 FROM remote_transport_conversations m WHERE "
    "m.workbench_conversation_id = c.id AND m.data_space_id = c.data_space_id AND m.workspace_id = c.workspace_id)";

db::DbResult<std::vector<RemoteConversation>> load_conversations(db::Connection& c, std::string_view space,
                                                                 std::string_view workspace) {
    // The conversations are read to the end in an inner block, which closes that statement before
    // the queries for each one start on the same connection.
    std::vector<RemoteConversation> out;
    {
        // A conversation is remote when a chat was ever tied to it; a chat
        // moved elsewhere leaves its old tie, so each conversation once.
        auto stmt = QM_TRY(c.query(std::string(kRemoteConversationSelect) + " ORDER BY c.created_at, c.id",
                                   std::string(space), std::string(workspace)));
        while (QM_TRY(stmt.step())) {
            RemoteConversation r;
            r.conversation_id = QM_TRY(stmt.get<std::string>(0));
            r.title = QM_TRY(stmt.get<std::string>(1));
            r.created_at = QM_TRY(stmt.get<std::string>(2));
            // The newest session by creation, with the id breaking ties; null when the
            // conversation has no session yet.
            r.session_id = QM_TRY(stmt.get<std::optional<std::string>>(3));
            out.push_back(std::move(r));
        }
    }
    for (RemoteConversation& r : out) {
        // Tasks are reached through the chat ties, not through the session. A conversation tied to
        // two chats over time therefore shows the tasks of both in one list, and one without a
        // session still shows its tasks. The id settles the order of tasks created at the same
        // moment.
        auto tasks = QM_TRY(c.query(
            "SELECT t.id, t.task_kind, t.state, t.error_code, t.result_json, t.command_payload_json, t.created_at, "
            "t.workbench_run_id, t.workbench_run_epoch FROM remote_task_queue t JOIN remote_transport_conversations m "
            "ON m.id = t.transport_conversation_mapping_id WHERE m.workbench_conversation_id = ?1 AND "
            "m.data_space_id = ?2 ORDER BY t.created_at, t.id",
            r.conversation_id, std::string(space)));
        while (QM_TRY(tasks.step())) {
            // The column numbers below follow the SELECT list; a column added in its middle shifts
            // those after it.
            RemoteConversationTask t;
            t.task_id = QM_TRY(tasks.get<std::string>(0));
            t.kind = QM_TRY(tasks.get<std::string>(1));
            t.state = QM_TRY(tasks.get<std::string>(2));
            t.error_code = QM_TRY(tasks.get<std::optional<std::string>>(3));
            read_result(QM_TRY(tasks.get<std::optional<std::string>>(4)), t);
            t.text = typed_text(QM_TRY(tasks.get<std::optional<std::string>>(5)));
            t.created_at = QM_TRY(tasks.get<std::string>(6));
            t.run_id = QM_TRY(tasks.get<std::optional<std::string>>(7));
            t.run_epoch = QM_TRY(tasks.get<std::optional<std::int64_t>>(8));
            r.tasks.push_back(std::move(t));
        }
        // Runs hang on the session, so without one the list of runs stays empty.
        if (!r.session_id) continue;
        // One entry for each epoch, but the state is the run's own: a run with epochs 3 and 4
        // appears twice, both times with the same state. Only the epoch number and creation time
        // tell the entries apart.
        auto runs = QM_TRY(c.query(
            "SELECT e.run_id, e.run_epoch, r.state, e.created_at FROM agent_run_epochs e JOIN agent_runs r ON r.id = "
            "e.run_id AND r.data_space_id = ?2 WHERE e.session_id = ?1 ORDER BY e.run_epoch",
            *r.session_id, std::string(space)));
        while (QM_TRY(runs.step()))
            r.runs.push_back({QM_TRY(runs.get<std::string>(0)), QM_TRY(runs.get<std::int64_t>(1)),
                              QM_TRY(runs.get<std::string>(2)), QM_TRY(runs.get<std::string>(3))});
    }
    return out;
}

// Keeps the key in the JSON with a null value, so a reader finds the same keys whether or not the
// value exists.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

BindingResult<std::optional<RemoteConversationsView>> list_remote_conversations(
    const db::V5Database& database, std::string_view data_space_id, std::optional<std::string_view> workspace_id) {
    std::string id;
    if (workspace_id) {
        id = std::string(*workspace_id);
    } else {
        auto found = find_mobile_assistant_workspace(database, data_space_id);
        if (!found) return std::unexpected(found.error());
        // Having no mobile assistant workspace is an ordinary answer, not a failure.
        if (!*found) return std::optional<RemoteConversationsView>();
        id = **found;
    }
    // The reads sit in a lambda because QM_TRY leaves with a database error, while the outer
    // function must answer with a bridge error; the conversion is done once, below.
    auto read = [&]() -> db::DbResult<std::optional<RemoteConversationsView>> {
        auto conn = QM_TRY(database.acquire());
        auto workspace = QM_TRY(load_workspace(conn.get(), data_space_id, id));
        if (!workspace) return std::nullopt;
        auto conversations = QM_TRY(load_conversations(conn.get(), data_space_id, workspace->id));
        return RemoteConversationsView{workspace->id, workspace->title, std::move(conversations)};
    };
    auto view = read();
    if (!view) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, view.error().text()});
    return std::move(*view);
}

BindingResult<std::optional<RemoteConversationTranscript>> read_remote_conversation(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view conversation_id) {
    auto failed = [](std::string text) {
        return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, std::move(text)});
    };
    // The connection is taken outside the lambda because the transcript is loaded over it after
    // the lambda has ended.
    auto conn = database.acquire();
    if (!conn) return failed(conn.error().text());
    auto& c = conn->get();
    auto read = [&]() -> db::DbResult<std::optional<RemoteConversationTranscript>> {
        auto workspace = QM_TRY(load_workspace(c, data_space_id, workspace_id));
        if (!workspace) return std::nullopt;
        // The shared text ends inside its WHERE clause, so a further condition can be appended.
        // Narrowing the same select keeps the rules on workspace, archiving and purpose in force:
        // an id that breaks one of them gives no row, just like an unknown id.
        auto stmt = QM_TRY(c.query(std::string(kRemoteConversationSelect) + " AND c.id = ?3", std::string(data_space_id),
                                   workspace->id, std::string(conversation_id)));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        RemoteConversationTranscript t;
        t.workspace_id = workspace->id;
        t.conversation_id = QM_TRY(stmt.get<std::string>(0));
        t.title = QM_TRY(stmt.get<std::string>(1));
        // Column 2, the creation time, is passed over because the transcript has no place for it.
        t.session_id = QM_TRY(stmt.get<std::optional<std::string>>(3));
        return t;
    };
    auto found = read();
    if (!found) return failed(found.error().text());
    // Covers two cases: no such conversation, returned as none, and a conversation without a
    // session, returned with its title and an empty message list. The dereference of session_id
    // below relies on this check.
    if (!*found || !(*found)->session_id) return std::move(*found);
    auto messages = workbench::load_session_transcript(c, *(*found)->session_id);
    if (!messages) return failed(messages.error());
    (*found)->messages = std::move(*messages);
    return std::move(*found);
}

Json remote_conversation_transcript_json(const RemoteConversationTranscript& transcript) {
    // Begun as an array so that a conversation without messages gives [] and not null.
    Json messages = Json::array();
    for (const auto& m : transcript.messages) messages.push_back(Json{{"id", m.id}, {"role", m.role}, {"text", m.text}});
    return Json{{"workspaceId", transcript.workspace_id},
                {"conversationId", transcript.conversation_id},
                {"sessionId", optional_text(transcript.session_id)},
                {"title", transcript.title},
                {"messages", std::move(messages)}};
}

// Nests tasks and runs in each conversation in the order the view holds them; nothing is sorted or
// filtered here. Empty lists come out as [].
Json remote_conversations_json(const RemoteConversationsView& view) {
    Json conversations = Json::array();
    for (const auto& r : view.conversations) {
        Json tasks = Json::array();
        for (const auto& t : r.tasks)
            tasks.push_back(Json{{"taskId", t.task_id},
                                 {"kind", t.kind},
                                 {"state", t.state},
                                 {"errorCode", optional_text(t.error_code)},
                                 {"resultKind", optional_text(t.result_kind)},
                                 {"resultCode", optional_text(t.result_code)},
                                 {"text", optional_text(t.text)},
                                 {"createdAt", t.created_at},
                                 {"runId", optional_text(t.run_id)},
                                 {"runEpoch", t.run_epoch ? Json(*t.run_epoch) : Json(nullptr)}});
        Json runs = Json::array();
        for (const auto& run : r.runs)
            runs.push_back(Json{{"runId", run.run_id},
                                {"runEpoch", run.run_epoch},
                                {"state", run.state},
                                {"createdAt", run.created_at}});
        conversations.push_back(Json{{"conversationId", r.conversation_id},
                                     {"sessionId", optional_text(r.session_id)},
                                     {"title", r.title},
                                     {"createdAt", r.created_at},
                                     {"tasks", std::move(tasks)},
                                     {"runs", std::move(runs)}});
    }
    return Json{{"workspaceId", view.workspace_id}, {"title", view.title}, {"conversations", std::move(conversations)}};
}

}  // namespace qm::feishu_bot

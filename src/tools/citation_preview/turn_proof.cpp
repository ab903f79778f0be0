/*
 * Reads from the database whether a run is a finished, showable answer and which tool executions
 * it recorded. Both readers work on the caller's connection and open no transaction themselves; a
 * caller that needs them to see one state opens a `ReadUnit` on that connection first and ends it
 * afterwards.
 */
#include "tools/citation_preview/turn_proof.h"

#include "foundation/core/json.h"

namespace qm::citation_preview {

// The joins are the proof: each one ties the run, session, epoch, message, conversation and
// workspace together, and a single missing or mismatched row leaves no result. A session without a
// conversation thus fails like an unknown run.
std::expected<void, std::string> ensure_citation_turn_completed(db::Connection& conn, std::string_view data_space_id,
                                                                std::string_view session_id, std::string_view run_id) {
    const auto fail = [](const db::DbError& e) { return std::unexpected("读取本轮引用绑定失败:" + e.text()); };
    auto st = conn.query(
        "SELECT turn.run_id FROM agent_assistant_turns turn "
        "JOIN agent_runs run ON run.id = turn.run_id AND run.session_id = turn.session_id "
        "JOIN agent_sessions session ON session.id = turn.session_id AND session.data_space_id = run.data_space_id "
        "JOIN workbench_conversations conversation ON conversation.id = session.conversation_id "
        "AND conversation.data_space_id = session.data_space_id "
        "JOIN workbench_workspaces workspace ON workspace.id = conversation.workspace_id "
        "AND workspace.data_space_id = conversation.data_space_id "
        "JOIN workbench_conversation_sessions binding ON binding.session_id = session.id "
        "AND binding.conversation_id = conversation.id "
        "JOIN agent_run_epochs epoch ON epoch.run_id = run.id AND epoch.session_id = turn.session_id "
        "AND epoch.run_epoch = turn.run_epoch "
        "JOIN agent_session_messages message ON message.session_id = turn.session_id "
        "AND message.run_epoch = turn.run_epoch AND message.event_id = turn.assistant_message_event_id "
        "AND message.role = 'assistant' "
        "WHERE run.data_space_id = ?1 AND session.id = ?2 AND run.id = ?3 AND run.state = 'completed' "
        "AND workspace.archived_at IS NULL AND conversation.archived_at IS NULL LIMIT 1",
        std::string(data_space_id), std::string(session_id), std::string(run_id));
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // No row is a refusal with one text for every cause, kept apart from the database errors
    // above.
    if (!*row) return std::unexpected(std::string(kTurnNotProvable));
    return {};
}

std::expected<std::vector<core::Json>, std::string> load_run_tool_execution_payloads(db::Connection& conn,
                                                                                     std::string_view run_id) {
    const auto fail = [](const db::DbError& e) { return std::unexpected("读取本轮详情记录失败:" + e.text()); };
    auto st = conn.query(
        "SELECT payload_json FROM agent_run_events WHERE run_id = ?1 AND event_type = 'tool_execution' "
        "AND persistence = 'durable' ORDER BY sequence",
        std::string(run_id));
    if (!st) return fail(st.error());
    std::vector<core::Json> out;
    for (;;) {
        auto row = st->step();
        // An error midway drops the payloads gathered so far, so a caller never gets a partial
        // list as if it were whole.
        if (!row) return fail(row.error());
        if (!*row) break;
        auto parsed = core::parse_json(st->column_text(0));
        if (parsed) out.push_back(std::move(*parsed));
    }
    return out;
}

ReadUnit::~ReadUnit() {
    // A destructor cannot report a failed rollback, so the result is dropped.
    if (open_) (void)conn_->execute("ROLLBACK");
}

std::expected<void, std::string> ReadUnit::open() {
    if (auto b = conn_->execute("BEGIN"); !b) return std::unexpected(b.error().text());
    // Set only after BEGIN succeeded, so a failed open leaves nothing to roll back.
    open_ = true;
    return {};
}

std::expected<void, std::string> ReadUnit::end() {
    if (!open_) return {};
    // Cleared before the ROLLBACK, so the destructor does not try again even if it fails; a second
    // `end` does nothing and succeeds.
    open_ = false;
    if (auto e = conn_->execute("ROLLBACK"); !e) return std::unexpected(e.error().text());
    return {};
}

}  // namespace qm::citation_preview

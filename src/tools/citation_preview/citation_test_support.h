// Rows of a completed workbench conversation as the agent runtime leaves
// them, written straight into the test's own business database (the
// runtime's guards and foreign keys set aside).
#pragma once

#include <string>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::citation_preview::testing {

// Every row carries this same time, so rows can be told apart in order only by sequence, epoch,
// revision or ordinal.
inline constexpr const char* kStamp = "2026-01-01T00:00:00+00:00";

// Makes an SQL string literal by doubling each single quote, so it's becomes 'it''s'. Text values
// passed in by a test go through here before being joined into a statement.
inline std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Constructing one writes the whole chain of rows, and the fresh ids let several objects live in
// the one shared database. Nothing here deletes the rows, so a test should query by its own ids
// rather than count whole tables.
struct CompletedTurn {
    std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4(), workspace = core::new_uuid_v4(),
                conversation = core::new_uuid_v4(), session = core::new_uuid_v4();
    // Set once by the constructor. tool_event and answer_citation write to this run, so a test
    // that wants them on a later run must assign the id add_run returned.
    std::string run;
    // Counts events per object, not per run, so it carries on if run is reassigned.
    int sequence = 0;

    static db::V5Database& database() { return db::testing::shared_business_database(); }
    // exec_unguarded takes the table before the SQL, the reverse of the order here. Both are
    // strings, so a swap would still compile.
    static void exec(const std::string& sql, const std::string& table = "") {
        db::testing::exec_unguarded(database(), table, sql, true);
    }

    // The data space, its workspace, conversation and bound session, and one
    // run in `state` that answered.
    // The host's data space unless `own_space` asks for another one.
    explicit CompletedTurn(const std::string& state = "completed", bool own_space = false) {
        const std::string t = q(kStamp);
        // Asking for an own space yields an error value on purpose, which sends it down the same
        // insert branch as a host space that could not be resolved.
        auto host = own_space ? std::expected<std::string, std::string>(std::unexpected(std::string()))
                              : db::resolve_host_data_space(database().pool());
        // The id has to be settled before the inserts below, because they all store it. A resolved
        // host space replaces the generated id and gets no new data_spaces row.
        if (host) space = *host;
        else exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + t + ")");
        exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', 'i', " + t + ")");
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES (" +
             q(workspace) + ", " + q(space) + ", 'standalone', '工作台', " + t + ", " + t + ")");
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES (" + q(conversation) + ", " + q(space) + ", " + q(workspace) + ", '对话', " + t + ", " + t + ")");
        exec("INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES (" +
             q(session) + ", " + q(space) + ", " + q(conversation) + ", " + t + ", " + t + ")");
        exec("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES (" + q(conversation) + ", " + q(session) + ", 1, " + t + ")");
        run = add_run(state, 1);
    }

    // Adds a run to the same session and returns its id without changing run. The constructor uses
    // epoch 1, so further calls should pass 2, 3 and so on. Only the agent_runs row reflects the
    // state: the epoch, the assistant message and the turn are written whatever it is.
    std::string add_run(const std::string& state, int epoch) {
        const std::string id = core::new_uuid_v4(), e = std::to_string(epoch), t = q(kStamp);
        exec("INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
             "envelope_json, state, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(principal) +
             ", " + q(session) + ", 'cap', '{}', " + q(state) + ", " + t + ", " + t + ")", "agent_runs");
        exec("INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
             "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
             "workspace_fingerprint, source_fingerprint, created_at) VALUES (" + q(id) + ", " + q(session) + ", " + e +
             ", 4, 'cap', 'prov', 0, 0, " + q(std::string(64, 'a')) + ", " + q(std::string(64, 'b')) + ", " + t + ")",
             "agent_run_epochs");
        // The revision grows with the epoch: epoch 1 gives revision 2 and message id m1, epoch 2
        // gives revision 4 and m2.
        exec("INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, event_id, "
             "role, content, created_at) VALUES (" + q(session) + ", " + e + ", " + std::to_string(epoch * 2) +
             ", 1, 'm" + e + "', 'assistant', '答复', " + t + ")", "agent_session_messages");
        // Points at the message by the same m-plus-epoch id, so the two statements must build it
        // alike.
        exec("INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, assistant_message_event_id, "
             "created_at) VALUES (" + q(id) + ", " + q(session) + ", " + e + ", 'm" + e + "', " + t + ")",
             "agent_assistant_turns");
        return id;
    }

    // One tool-execution event of the run, its payload given as JSON text.
    void tool_event(const std::string& payload, const std::string& persistence = "durable",
                    const std::string& type = "tool_execution") {
        // Incremented before use, so the first event is number 1 with tool call id call-1. The
        // payload is quoted but not parsed, so malformed JSON is not caught here.
        const int seq = ++sequence;
        exec("INSERT INTO agent_run_events (run_id, sequence, event_type, schema_version, persistence, session_id, "
             "turn_id, tool_call_id, payload_json, occurred_at) VALUES (" + q(run) + ", " + std::to_string(seq) + ", " +
             q(type) + ", 1, " + q(persistence) + ", " + q(session) + ", 't', 'call-" + std::to_string(seq) + "', " +
             q(payload) + ", " + q(kStamp) + ")");
    }

    // A law citation the answer recorded, by ordinal.
    void answer_citation(int ordinal, const std::string& title, const std::string& kind = "law") {
        // The caller picks the ordinal, unlike the event sequence above. The quoted passage is the
        // same for every citation, so tests can distinguish them only by ordinal, kind and title.
        exec("INSERT INTO agent_assistant_turn_citations (run_id, ordinal, citation_kind, source_title, quote, "
             "created_at) VALUES (" + q(run) + ", " + std::to_string(ordinal) + ", " + q(kind) + ", " + q(title) +
             ", '引文', " + q(kStamp) + ")",
             "agent_assistant_turn_citations");
    }
};

}  // namespace qm::citation_preview::testing

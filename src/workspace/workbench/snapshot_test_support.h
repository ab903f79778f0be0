// Runs of workbench conversations written into a test's database the way
// the run bridge and the run loop leave them: the run with its envelope and
// capability, its epoch, the session's messages, the assistant turn with
// its citations, the run's events, a quoted passage and steering messages.
// The rows that only those subsystems write (and guard) go in unguarded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/agent_store/run_events.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::workbench::testing {

// Carries the keys that tie the rows of one run together, so that a test can build a conversation
// step by step. The order of calls follows the references between rows: bind a session, open a run
// in it, then pass the returned value to the calls that add messages, the recorded turn,
// citations, events, quotes and steering. The seeder writes SQL text with its values quoted in
// place, and except for checked events it goes through the unguarded path. Its public `at` is
// shared state that stamps later writes.
struct SeededRun {
    std::string run_id, session_id;
    int64_t epoch = 0;
};

class TurnSeeder {
public:
    // The database is held by reference and must outlive the seeder; the space and principal are
    // owned copies.
    TurnSeeder(db::V5Database& database, std::string space, std::string principal)
        : db_(database), space_(std::move(space)), principal_(std::move(principal)) {}

    // Can be changed between calls to spread rows over time. The run's updated_at and a steering
    // message's created_at are passed separately and do not follow it.
    std::string at = "2026-01-01T00:00:00+00:00";  // created_at of what is written

    // The envelope's members the snapshot reads, for a case workspace (empty
    // case: a standalone one).
    static std::string envelope(const std::string& space, const std::string& workspace, const std::string& case_id,
                                const std::string& run_id, const std::string& session_id,
                                const std::optional<std::string>& task_id = std::nullopt) {
        // An empty case id selects the standalone form. With space "s" and workspace "w" that
        // gives {"kind":"standalone","data_space_id":"s","workspace_id":"w"}. The values are
        // pasted in without JSON escaping, so ids must hold no quotes or backslashes.
        const std::string scope = case_id.empty()
                                      ? R"({"kind":"standalone","data_space_id":")" + space + R"(","workspace_id":")" +
                                            workspace + R"("})"
                                      : R"({"kind":"case","data_space_id":")" + space + R"(","workspace_id":")" +
                                            workspace + R"(","case_id":")" + case_id + R"("})";
        // The object is left open here so that the optional task id can be appended as a last
        // member before the brace closes it. The conversation id is a fixed "c", whatever
        // conversation the session is bound to.
        std::string invocation = R"({"kind":"interactive","conversation_id":"c")";
        if (task_id) invocation += R"(,"task_id":")" + *task_id + "\"";
        invocation += "}";
        return R"({"run_id":")" + run_id + R"(","scope":{"kind":"workspace","workspace":)" + scope +
               R"(},"invocation":)" + invocation + R"(,"session_id":")" + session_id +
               R"(","permission_profile_id":"default"})";
    }

    // A new session bound last to the conversation.
    std::string bind_session(const std::string& conversation_id, const std::string& state = "active",
                             int64_t revision = 0) {
        const std::string id = core::new_uuid_v4();
        // The session row goes in before the binding that names it. The binding takes the highest
        // attach_order of the conversation plus one: the first session gets 1, and after orders 1
        // and 3 the next gets 4.
        unguarded("", "INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, created_at, "
                      "updated_at) VALUES (" + q(id) + ", " + q(space_) + ", " + q(conversation_id) + ", " + q(state) +
                          ", " + std::to_string(revision) + ", " + q(at) + ", " + q(at) +
                          "); INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, "
                          "attached_at) VALUES (" + q(conversation_id) + ", " + q(id) +
                          ", (SELECT COALESCE(MAX(attach_order), 0) + 1 FROM workbench_conversation_sessions WHERE "
                          "conversation_id = " + q(conversation_id) + "), " + q(at) + ")");
        return id;
    }

    // A run of the session opened as its epoch `epoch`.
    SeededRun open_run(const std::string& session, int64_t epoch, const std::string& state,
                       const std::string& envelope_json, const std::string& updated_at,
                       const std::string& capability_json = R"({"provider_id":"deepseek","supports_images":false})",
                       const std::string& principal = {}) {
        SeededRun r{core::new_uuid_v4(), session, epoch};
        // Derived from the run id, so each run has a capability row of its own and runs with
        // different models can sit side by side in one test.
        const std::string capability = "cap-" + r.run_id;
        // Capability, run and epoch are inserted in that order because the run names the
        // capability and the epoch names both. An empty principal falls back to the seeder's own,
        // so a test can also open a run for someone else. The envelope is stored as given, without
        // a check that it is valid JSON.
        unguarded("", "INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
                      "model_capability_json, content_hash, created_at) VALUES (" + q(capability) + ", " + q(space_) +
                          ", 1, '[]', " + q(capability_json) + ", " + q(std::string(64, 'a')) + ", " + q(at) +
                          "); INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                          "capability_snapshot_id, envelope_json, state, created_at, updated_at) VALUES (" +
                          q(r.run_id) + ", " + q(space_) + ", " + q(principal.empty() ? principal_ : principal) + ", " +
                          q(session) + ", " + q(capability) + ", " + q(envelope_json) + ", " + q(state) + ", " + q(at) +
                          ", " + q(updated_at) +
                          "); INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
                          "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
                          "workspace_fingerprint, source_fingerprint, created_at) VALUES (" + q(r.run_id) + ", " +
                          q(session) + ", " + std::to_string(epoch) + ", 4, " + q(capability) + ", 'provenance', 0, 0, " +
                          q(std::string(64, 'b')) + ", " + q(std::string(64, 'c')) + ", " + q(at) + ")");
        return r;
    }

    void message(const SeededRun& r, int revision, const std::string& role, const std::string& content,
                 const std::string& event_id) {
        // The message is tied to its run only through session and epoch, which is how the
        // transcript query finds the run again. The base revision is one below the message's own,
        // so revision 1 is written on base 0.
        unguarded("agent_session_messages",
                  "INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
                  "event_id, role, content, created_at) VALUES (" + q(r.session_id) + ", " + std::to_string(r.epoch) +
                      ", " + std::to_string(revision) + ", " + std::to_string(revision - 1) + ", " + q(event_id) + ", " +
                      q(role) + ", " + q(content) + ", " + q(at) + ")");
    }

    // The recorded turn of the answer `event_id`.
    void assistant_turn(const SeededRun& r, const std::string& event_id, const std::string& model, int64_t input,
                        int64_t output, int64_t elapsed) {
        // The event id has to equal the one given to the answer's message. The transcript joins on
        // it, and a mismatch leaves the message in place but without a trace.
        unguarded("", "INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, assistant_message_event_id, "
                      "model_id, input_tokens, output_tokens, elapsed_ms, created_at) VALUES (" + q(r.run_id) + ", " +
                          q(r.session_id) + ", " + std::to_string(r.epoch) + ", " + q(event_id) + ", " + q(model) +
                          ", " + std::to_string(input) + ", " + std::to_string(output) + ", " +
                          std::to_string(elapsed) + ", " + q(at) + ")");
    }

    void citation(const SeededRun& r, int ordinal, const std::string& kind, const std::optional<std::string>& source,
                  const std::string& title, const std::string& quote) {
        // The transcript reaches citations through the run's recorded turn, so one written for a
        // run without an assistant turn does not show up. A missing source is stored as NULL, and
        // such a document citation cannot become linkable.
        unguarded("", "INSERT INTO agent_assistant_turn_citations (run_id, ordinal, citation_kind, source_item_id, "
                      "source_title, quote, created_at) VALUES (" + q(r.run_id) + ", " + std::to_string(ordinal) +
                          ", " + q(kind) + ", " + (source ? q(*source) : std::string("NULL")) + ", " + q(title) + ", " +
                          q(quote) + ", " + q(at) + ")");
    }

    // An event through the store's own checked append.
    void event(const SeededRun& r, agent_store::NewRunEvent e) {
        // The event is taken by value and its session replaced with the run's, so callers may
        // build it with an empty session, as tool_call_event does.
        e.session_id = r.session_id;
        auto conn = db_.acquire();
        // A failed assertion returns from this helper only; the calling test carries on unless it
        // checks for fatal failures itself.
        ASSERT_TRUE(conn);
        auto appended = agent_store::append_run_event(conn->get(), r.run_id, e);
        ASSERT_TRUE(appended) << appended.error().text();
    }
    // An event row as given, whatever its payload.
    void raw_event(const SeededRun& r, int64_t sequence, const std::string& type, const std::string& persistence,
                   const std::optional<std::string>& tool_call_id, const std::string& payload) {
        // The sequence is the caller's to choose, since nothing here works out the next one. The
        // payload may be malformed on purpose, to exercise readers that skip what they cannot
        // parse. A turn id is written only along with a tool call id.
        unguarded("agent_run_events",
                  "INSERT INTO agent_run_events (run_id, sequence, event_type, schema_version, persistence, "
                  "session_id, turn_id, tool_call_id, payload_json, occurred_at) VALUES (" + q(r.run_id) + ", " +
                      std::to_string(sequence) + ", " + q(type) + ", 1, " + q(persistence) + ", " + q(r.session_id) +
                      ", " + (tool_call_id ? "'turn'" : "NULL") + ", " +
                      (tool_call_id ? q(*tool_call_id) : std::string("NULL")) + ", " + q(payload) + ", " + q(at) + ")",
                  true);
    }

    void quote(const SeededRun& r, const std::string& document_id, const std::string& title, const std::string& text) {
        // Keyed by run and not by message: the transcript puts the quote on the first user message
        // of that run.
        unguarded("", "INSERT INTO workbench_user_message_quotes (data_space_id, run_id, session_id, document_id, "
                      "document_title, quote_text, created_at) VALUES (" + q(space_) + ", " + q(r.run_id) + ", " +
                          q(r.session_id) + ", " + q(document_id) + ", " + q(title) + ", " + q(text) + ", " + q(at) +
                          ")");
    }

    // A steering message sent into the run; its request id.
    std::string steer(const SeededRun& r, const std::string& content, const std::string& created_at,
                      std::string request_id = core::new_uuid_v4()) {
        // The default request id is made afresh for each call. Pass one explicitly when two
        // messages share a created_at, because the transcript reader then orders them by request
        // id.
        unguarded("workbench_control_messages",
                  "INSERT INTO workbench_control_messages (data_space_id, request_id, session_id, run_id, run_epoch, "
                  "action, content, created_at) VALUES (" + q(space_) + ", " + q(request_id) + ", " + q(r.session_id) +
                      ", " + q(r.run_id) + ", " + std::to_string(r.epoch) + ", 'steer', " + q(content) + ", " +
                      q(created_at) + ")",
                  true);
        return request_id;
    }

    static std::string q(const std::string& s) {
        std::string out = "'";
        // Doubles each single quote so that text can stand inside an SQL literal: O'Brien becomes
        // 'O''Brien'.
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

private:
    // The one way into the unguarded executor for this class. Only raw events and steering
    // messages ask for the checks to be lifted as well.
    void unguarded(const std::string& table, const std::string& sql, bool lift_checks = false) {
        db::testing::exec_unguarded(db_, table, sql, lift_checks);
    }

    db::V5Database& db_;
    std::string space_, principal_;
};

// A tool-call event of a run with its display; `read` makes it a document
// read of that id and title.
inline agent_store::NewRunEvent tool_call_event(const std::string& tool, const std::string& call_id,
                                                const std::string& outcome,
                                                const std::optional<std::pair<std::string, std::string>>& read = {}) {
    agent_store::ToolExecutionDisplay d;
    // Only the exact word "succeeded" counts as success; any other outcome, a misspelt one
    // included, yields a failed call.
    d.success = outcome == "succeeded";
    // Fixed times give each of these calls a duration of 200 ms, so results do not depend on the
    // clock.
    d.started_at_ms = 1000;
    d.finished_at_ms = 1200;
    if (read) {
        // The preview is set only for a document read. Its id and title are what a document
        // citation of the same answer is matched against.
        agent_store::ToolExecutionPreview preview;
        preview.document_read = agent_store::ToolExecutionDocumentRead{read->first, read->second, 1, false};
        d.result_preview = std::move(preview);
    }
    return agent_store::tool_execution_event_with_display("", "turn-1", call_id, tool, outcome, d);
}

}  // namespace qm::workbench::testing

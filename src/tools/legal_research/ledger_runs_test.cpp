/*
 * Checks the run and receipt queries against a real business database, plus the turn number
 * arithmetic. The fixture writes rows directly: a session bound to the conversation first, then a
 * run with its epoch and, if wanted, its answer, then events on that run. Tests insert rows in a
 * different order from the one they expect back, so a query that lost its ordering would fail. The
 * database is shared, and fresh ids for each test keep its rows apart from others.
 */
#include "tools/legal_research/ledger_runs.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::legal_research {
namespace {

// One timestamp serves for each inserted row, so the expected orders cannot come from creation
// times.
constexpr const char* kT = "2026-01-01T00:00:00+00:00";

// Rows as the agent runtime leaves them, written straight in (the runtime's
// own guards and foreign keys set aside).
class LedgerRuns : public ::testing::Test {
protected:
    // Runs before each test; new space and conversation ids mean that rows left by an earlier test
    // do not match the queries.
    void SetUp() override {
        space = core::new_uuid_v4();
        conversation = core::new_uuid_v4();
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + q(kT) +
             "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', 'i', " + q(kT) + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql, const std::string& table = "") {
        db::testing::exec_unguarded(database(), table, sql, true);
    }
    static std::string q(const std::string& s) { return "'" + s + "'"; }

    // Creates a session in the test's space and ties it to the conversation. The attach order is
    // given by the caller, so it can disagree with the order of insertion.
    std::string bound_session(int attach_order) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO agent_sessions (id, data_space_id, created_at, updated_at) VALUES (" + q(id) + ", " +
             q(space) + ", " + q(kT) + ", " + q(kT) + "); INSERT INTO workbench_conversation_sessions "
             "(conversation_id, session_id, attach_order, attached_at) VALUES (" + q(conversation) + ", " + q(id) +
             ", " + std::to_string(attach_order) + ", " + q(kT) + ")");
        return id;
    }
    // A run with its epoch; `answered` adds the assistant turn and its message.
    std::string run(const std::string& session, int epoch, const std::string& state = "completed",
                    bool answered = true, std::string id = {}) {
        // A caller may fix the id when its sort position matters; otherwise it is random.
        if (id.empty()) id = core::new_uuid_v4();
        const std::string e = std::to_string(epoch);
        exec("INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
             "envelope_json, state, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(principal) +
             ", " + q(session) + ", 'cap', '{}', " + q(state) + ", " + q(kT) + ", " + q(kT) + ")", "agent_runs");
        exec("INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
             "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
             "workspace_fingerprint, source_fingerprint, created_at) VALUES (" + q(id) + ", " + q(session) + ", " + e +
             ", 4, 'cap', 'prov', 0, 0, " + q(std::string(64, 'a')) + ", " + q(std::string(64, 'b')) + ", " + q(kT) +
             ")", "agent_run_epochs");
        if (answered) {
            // The event id is built from the epoch, so epoch 5 gives "m5" here and in the turn
            // below. The query joins the two on that value, and a mismatch would make the run look
            // unanswered.
            exec("INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
                 "event_id, role, content, created_at) VALUES (" + q(session) + ", " + e + ", 2, 1, 'm" + e +
                 "', 'assistant', '答复', " + q(kT) + ")", "agent_session_messages");
            exec("INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, assistant_message_event_id, "
                 "created_at) VALUES (" + q(id) + ", " + q(session) + ", " + e + ", 'm" + e + "', " + q(kT) + ")",
                 "agent_assistant_turns");
        }
        return id;
    }
    // The sequence number also names the call: sequence 2 gets the tool call id "call-2", which
    // lets a test tell which event a receipt came from.
    void event(const std::string& run_id, const std::string& session, int seq, const std::string& type,
               const std::string& payload, const std::string& persistence = "durable") {
        exec("INSERT INTO agent_run_events (run_id, sequence, event_type, schema_version, persistence, session_id, "
             "turn_id, tool_call_id, payload_json, occurred_at) VALUES (" + q(run_id) + ", " + std::to_string(seq) +
             ", " + q(type) + ", 1, " + q(persistence) + ", " + q(session) + ", 't', 'call-" + std::to_string(seq) +
             "', " + q(payload) + ", " + q(kT) + ")");
    }
    // Uses the store's own serializer, so the payload has the form that its parser reads back.
    static std::string tool_payload(const std::string& tool, const std::string& outcome) {
        agent_store::payload::ToolExecution e;
        e.tool_name = tool;
        e.outcome = outcome;
        return agent_store::run_event_payload_to_json(e).dump();
    }

    // The principal id is set when the fixture object is built, and the other two are filled in by
    // SetUp.
    std::string space, conversation, principal = core::new_uuid_v4();
};

TEST_F(LedgerRuns, OnlyAnsweredCompletedRunsCountInBindingThenEpochOrder) {
    // The session with attach order 2 is created first, so insertion order would give the wrong
    // answer.
    const std::string second = bound_session(2);
    const std::string first = bound_session(1);
    // Epoch 1 is the lowest among the answered runs, yet this one must come last because binding
    // order outranks the epoch.
    const std::string late = run(second, 1);
    run(first, 1, "failed");
    run(first, 2, "cancelled");
    run(first, 3, "completed", false);  // never answered
    // The ids sort as "run-b" before "run-z" while their epochs are 5 and 4, so the expected order
    // shows that the epoch is compared before the id.
    const std::string b = run(first, 5, "completed", true, "run-b");
    const std::string a = run(first, 4, "completed", true, "run-z");

    auto conn = database().acquire();
    auto runs = list_completed_research_runs(conn.value().get(), conversation, space);
    ASSERT_TRUE(runs) << runs.error();
    // Six runs were written; the failed, the cancelled and the unanswered one drop out.
    ASSERT_EQ(runs->size(), 3u);
    EXPECT_EQ((*runs)[0].run_id, a);
    EXPECT_EQ((*runs)[1].run_id, b);
    EXPECT_EQ((*runs)[2].run_id, late);
    EXPECT_EQ((*runs)[2].session_id, second);

    // A data space that does not own the conversation yields an empty list, not an error.
    auto elsewhere = list_completed_research_runs(conn.value().get(), conversation, core::new_uuid_v4());
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->empty());
}

TEST_F(LedgerRuns, ReceiptsAreTheDurableToolExecutionsInSequence) {
    const std::string s = bound_session(1);
    const std::string r = run(s, 1);
    // Written ahead of sequence 2 although it must be returned after it.
    event(r, s, 4, "tool_execution", tool_payload("law_db_get_article", "succeeded"));
    event(r, s, 2, "tool_execution", tool_payload("law_db_search", "failed"));
    // Has the right type and persistence but cannot be parsed, so it reaches the parser and is
    // skipped there.
    event(r, s, 3, "tool_execution", "{broken");
    // A readable tool execution that is left out purely because it is not durable.
    event(r, s, 5, "tool_execution", tool_payload("read_kb_file", "succeeded"), "diagnostic");
    // Durable and readable, but of another event type.
    event(r, s, 6, "heartbeat", agent_store::run_event_payload_to_json(agent_store::payload::Heartbeat{}).dump());

    auto conn = database().acquire();
    auto receipts = list_run_tool_receipts(conn.value().get(), r);
    ASSERT_TRUE(receipts) << receipts.error();
    ASSERT_EQ(receipts->size(), 2u);
    EXPECT_EQ((*receipts)[0].execution.tool_name, "law_db_search");
    EXPECT_EQ((*receipts)[0].tool_call_id, "call-2");
    EXPECT_EQ((*receipts)[1].execution.tool_name, "law_db_get_article");

    // No display was set on this execution, so the summary must carry an explicit null.
    const core::Json summary = summarize_tool_execution((*receipts)[0]);
    EXPECT_EQ(summary.dump(), R"({"toolName":"law_db_search","outcome":"failed","display":null})");
}

TEST(LedgerTurnOrdinal, CountsFromOneAndHoldsAtTheTop) {
    EXPECT_EQ(research_turn_ordinal(0), 1u);
    EXPECT_EQ(research_turn_ordinal(41), 42u);
    // The largest index with a turn number of its own; the next one shares 4294967295 with it.
    EXPECT_EQ(research_turn_ordinal(4294967294u), 4294967295u);
    EXPECT_EQ(research_turn_ordinal(4294967295u), 4294967295u);
}

}  // namespace
}  // namespace qm::legal_research

/*
 * Drives the phone-task execution end to end: a fixture builds a case, its workspace, a bound chat
 * and a write grant, reserves chat texts or card presses as queued tasks, runs worker cycles in
 * the test's own thread, and reads back the task rows and outgoing cards. The AI engine is
 * replaced by scripted runs, which write the run, epoch and answer rows themselves and use the
 * real binder, read ledger and verifier ports. Later tests in a fixture build on the tie the first
 * task made between chat and conversation, and the session's run epochs count up from 1. A second,
 * smaller fixture covers the workspace without a case, and the last tests check outcome
 * validation, failure codes and result decoding without a database.
 */
#include "channels/feishu_bot/remote_message_task.h"
#include "channels/feishu_bot/startup_reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_bot/card_actions.h"
#include "agent/agent_store/ask_user.h"
#include "runs/workbench_messages/cancel_user_input.h"
#include "runs/workbench_messages/workbench_messages.h"
#include "channels/feishu_bot/governed_worker.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_conversations.h"
#include "channels/feishu_bot/remote_document_task.h"
#include "channels/feishu_bot/scope.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/task_card.h"
#include "agent/run_control/run_control.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "case/materials/source_view_test_support.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/workspaces.h"

namespace qm::feishu_bot {
namespace {

using core::Json;

// The envelope the desk stores with a run of a session's conversation: the
// run, its session and snapshot, the workspace (and its case) and the
// conversation, where a run reference is checked against them.
std::string run_envelope(const db::V5Database& db, const std::string& run_id, const std::string& session_id) {
    // The connection is the function's own and goes back when it returns. Callers build the SQL
    // text of the run row with this call as an argument, so the lookup is finished before the
    // insert starts.
    auto conn = db.acquire();
    auto q = (*conn)->query(
        "SELECT w.data_space_id, w.id, w.case_id, c.id FROM agent_sessions s JOIN workbench_conversations c "
        "ON c.id = s.conversation_id JOIN workbench_workspaces w ON w.id = c.workspace_id WHERE s.id = ?1",
        session_id);
    // EXPECT lets the function go on, so a session without a conversation and workspace shows up
    // here as the first failure rather than as a puzzling refusal of the run reference later.
    EXPECT_TRUE(q && *q->step());
    Json workspace{{"kind", "standalone"}, {"data_space_id", q->column_text(0)}, {"workspace_id", q->column_text(1)}};
    // The comma operator keeps both assignments under the one if. A workspace without a case stays
    // "standalone" and gets no case_id member; one with a case becomes "case" and names it. The
    // run-reference test sets this case_id to null and expects the reference to be refused, so the
    // two forms matter.
    if (auto case_id = q->column_optional_text(2)) workspace["kind"] = "case", workspace["case_id"] = *case_id;
    // The snapshot id "cap" has to be the same word the run row and the epoch row carry, because a
    // reference is refused once the three disagree. The text is placed between single quotes in an
    // SQL insert by the callers, so no value in it may hold an apostrophe.
    return core::to_json_text(Json{{"run_id", run_id},
                                   {"session_id", session_id},
                                   {"capability_snapshot_id", "cap"},
                                   {"scope", {{"kind", "workspace"}, {"workspace", workspace}}},
                                   {"invocation", {{"kind", "interactive"}, {"conversation_id", q->column_text(3)}}}});
}

// What the model does in the simulated run.
struct Script {
    // The first five members are filled by position in RunsWithoutCurrentReadEvidenceFailTheTask,
    // so adding or reordering members among them changes what those cases mean without a compile
    // error for the booleans.
    bool read = true;                 // calls read_case_doc
    // With false the tool result cites the ledger's ordinal plus 7. For the first read that is 8
    // where the ledger gave 1, so the citation has no recorded read behind it.
    bool cite_recorded_read = true;   // false: cites an ordinal the read tool never gave
    // The unlinking happens after the read was recorded and before the receipt is offered, which
    // makes the acceptance step the place where the change has to be noticed.
    bool material_current = true;     // false: the material is unlinked before the run settles
    // Spliced into an SQL literal by write_answer, so a scripted answer must hold no single quote.
    std::string answer = "借条载明借款十万元。";
    // The run asks and still goes on to read, answer and complete, so the question is left open
    // behind a finished run. The setting stays in force for later turns, continuations included;
    // tests reset it before the next turn when one question is enough.
    std::optional<Json> questions;    // the run ends asking the lawyer these
    // An answer's continuation: how its run ends, and its answer if any.
    std::string continuation_state = "completed";
    // An empty optional means the continuation stores no message and no assistant turn, which is
    // how a run that completed without an answer looks to the code that reports its end.
    std::optional<std::string> continuation_answer;
};

// A case with one recognised material, a chat tied to the case's workspace,
// and the worker running its tasks on a simulated run that uses the gate's
// ports as the live session does: bind once the epoch is open, the case
// read tool's reads into the ledger, the receipt accepted inside the
// transaction that completes the run.
class CaseMessages : public materials::testing::SourceViewFixture {
protected:
    // Holds the material's bytes and the source views on disk; as a member it lives through the
    // whole test, while SetUp alone writes into it.
    qm::testing::TempDir files;
    db::V5Database& db = database();
    RemoteChannelBinding binding;
    ActiveWriteGrant granted;
    Material material;
    std::string view_id, workspace_id;
    // Together with view_id this names the exact view the scripted tool reads. The citation
    // repeats the revision, and the receipt digest test builds its expected call from the same
    // value.
    std::int64_t view_revision = 0;
    std::shared_ptr<GovernedWorkerContext> worker = std::make_shared<GovernedWorkerContext>();
    Script script;
    // Counts the turns handed to the scripted engine, failed ones included. Tests use it to prove
    // that a refusal came before the engine: opening the chat in SetUp does not raise it, so a
    // test starts at 0.
    int runs = 0;
    std::vector<std::pair<std::string, RemoteTurnPlan>> turns;  // content and plan of each run

    // The order matters: material with an active view, binding, workspace of the case, grant,
    // worker, and last the task that opens the chat's conversation. Each of these steps uses ids
    // made before it. A failing ASSERT leaves SetUp at once, so the later steps do not run on half
    // a world.
    void SetUp() override {
        SourceViewFixture::SetUp();
        // The random suffix gives each test's material content of its own, and the file written
        // below gets exactly the bytes the material was registered with.
        const std::string bytes = "bytes " + core::new_uuid_v4();
        material = add_material("卷一/借条.jpg", bytes, "text", 1, std::nullopt, "借条.jpg");
        const auto on_disk = files.path() / "m" / core::new_uuid_v4();
        std::filesystem::create_directories(on_disk.parent_path());
        ASSERT_TRUE(core::atomic_replace_file(on_disk, bytes));
        // The excerpt the scripted tool later cites, "今借到张三人民币十万元", is the second line of this
        // view's text, so the citation agrees with what the view holds.
        activate_read_direct_view(files.path() / "source-views", material, on_disk, "借条\n今借到张三人民币十万元");
        auto conn = db.acquire();
        auto v = (*conn)->query("SELECT id, revision FROM source_views WHERE document_link_id = ?1", material.link_id);
        ASSERT_TRUE(v && *v->step());
        view_id = v->column_text(0);
        view_revision = v->column_int64(1);
        // Assigning an error destroys the held query, and the next line gives back the connection.
        // The query goes first because it runs on that connection, and both go before the steps
        // below that take connections and open a transaction of their own.
        v = std::unexpected(db::DbError{});
        conn = std::unexpected(db::DbError{});

        binding = testing::active_binding(db, "ou_lawyer");
        {
            // The workspace is created and committed in a transaction of its own, confined to this
            // block, so that the grant, which works through the database and not through this
            // connection, can see it.
            auto txn = db::begin_immediate_transaction(db);
            auto w = workbench::create_workbench_workspace(txn->conn(), "张三案", space, principal,
                                                           workbench::WorkspaceScope::for_case(case_id));
            ASSERT_TRUE(w);
            workspace_id = w->id;
            ASSERT_TRUE(txn->commit());
        }
        // The scope snapshot behind a grant lists workspaces as well as cases, as the read-only
        // scope test shows when it copies both lists. The workspace therefore exists before the
        // grant is made.
        granted = testing::grant(db, binding, {case_id});
        worker->database = &db;
        worker->current_provenance = testing::unchanged_provenance();
        // The answer Sent with "om_" plus the row's id gives each delivery a receipt of its own.
        // That receipt is stored with the delivery, and the tests read it back as the message id a
        // button press has to name.
        worker->transport = [](const FeishuDeliveryRow& row) {
            return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.id};
        };
        // The real execution runs here; just the engine is scripted. The controls and the document
        // listener are left empty, so tests that need them replace worker->execute with an
        // environment of their own.
        worker->execute = [this](const RemoteTask& task) {
            return execute_remote_command_task(RemoteTaskEnv{&db, [this](const auto& turn, const auto& plan) {
                                                                 return simulated_run(turn, plan);
                                                             }},
                                               task);
        };
        // The phone handles opaque references in place of database ids. This one stands for the
        // workspace under the grant's snapshot, with the case in its locator.
        auto ref = issue_remote_opaque_reference(db, binding, granted.scope_snapshot_id, "workspace", workspace_id,
                                                 Json{{"case_id", case_id}});
        ASSERT_TRUE(ref);
        // "新建对话" opens the workbench conversation behind the chat "oc_chat". The later questions
        // of the same chat go into that conversation, so this task has to complete before a test's
        // first question.
        auto opened = reserve_governed_event(db, {binding.id, "ev-open", "oc_chat", "ou_lawyer", "新建对话 " + *ref});
        ASSERT_TRUE(opened) << opened.error().text();
        run_governed_worker_cycle(worker);
        // A cycle runs in the caller's thread and has finished the queued task when it returns,
        // which is why the state can be read straight away without waiting.
        ASSERT_EQ(load_remote_task(db, opened->task.id)->state, "completed");
    }

    // Plays the live session in its order: open the run and its epoch, bind the task, ask the
    // question if scripted, record the read, store the answer, then have the receipt accepted in
    // the transaction that completes the run. The returned error text is what the task's failure
    // code is derived from, so it passes on the port's own text unchanged.
    std::expected<void, std::string> simulated_run(const workbench_messages::WorkbenchTurnRequest& turn,
                                                   const RemoteTurnPlan& plan) {
        // The chat stands on a case's workspace here, so the plan must not ask for the mobile
        // tools; the fixture for the workspace without a case expects the opposite.
        EXPECT_FALSE(plan.navigation_surface);
        EXPECT_TRUE(turn.remote_run && turn.remote_run->binder);
        const auto& ports = *turn.remote_run;
        // An answer's continuation binds its run and reads nothing new.
        const bool continuation = !ports.verifier;
        // The two ports come together or not at all: a question's turn has a verifier and a read
        // ledger, a continuation has neither. Checking them against each other catches a turn that
        // could read without its reads being judged.
        EXPECT_EQ(continuation, !ports.host_reads);
        ++runs;
        // Recorded before anything can fail, so tests can inspect the text and plan of a run whose
        // binding or receipt was refused.
        turns.emplace_back(turn.content, plan);
        const std::string run_id = core::new_uuid_v4();  // a request of the run takes its id
        std::int64_t epoch = 0;
        {
            auto conn = db.acquire();
            // The next epoch is one past the session's highest: with no rows the maximum counts as
            // 0 and the first run gets 1, the chat's second question gets 2. The task's command
            // expects that same number, and the binder refuses another.
            auto q = (*conn)->query("SELECT COALESCE(MAX(run_epoch), 0) + 1 FROM agent_run_epochs WHERE session_id = ?1",
                                    turn.session_id);
            EXPECT_TRUE(q && *q->step());
            epoch = q->column_int64(0);
        }
        const std::string e = std::to_string(epoch);
        // The run row goes in before its epoch row, and both before the binder is called, since
        // the binder ties the task to a run and epoch that are already open.
        db::testing::exec_unguarded(db, "agent_runs",
                                    "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                                    "capability_snapshot_id, envelope_json, state, created_at, updated_at) VALUES ('" +
                                        run_id + "', '" + space + "', '" + principal + "', '" + turn.session_id +
                                        "', 'cap', '" + run_envelope(db, run_id, turn.session_id) +
                                        "', 'running', '2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z')",
                                    true);
        db::testing::exec_unguarded(db, "agent_run_epochs",
                                    "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, "
                                    "session_protocol_version, capability_snapshot_id, runtime_provenance_id, "
                                    "starting_session_revision, scope_revision, workspace_fingerprint, "
                                    "source_fingerprint, created_at) VALUES ('" + run_id + "', '" + turn.session_id +
                                        "', " + e + ", 4, 'cap', 'prov', 0, 0, '" + std::string(64, 'a') + "', '" +
                                        std::string(64, 'b') + "', 'a')",
                                    true);
        // Writes on a connection of its own. SQLite admits one writer at a time, so this must not
        // be called while the settlement transaction below is still open.
        auto end_run = [&](std::string_view state) {
            auto conn = db.acquire();
            EXPECT_TRUE((*conn)->execute("UPDATE agent_runs SET state = ?1 WHERE id = ?2", std::string(state), run_id));
        };
        // An unbound run must leave no trace of work: it is ended as failed and the function
        // returns before a question, a read or an answer is stored.
        if (auto bound = ports.binder->bind_run(turn.session_id, run_id, epoch); !bound) {
            end_run("failed");
            return std::unexpected(bound.error());
        }
        // Asked after the binding and under the same run and epoch, because the card on the phone
        // is built from this request once the run has ended. A fresh request stands at revision 1,
        // the number the button values and the answer tests use.
        if (script.questions) {
            auto asked = agent_store::begin_user_input_request(
                db, {space, workspace_id, turn.session_id, run_id, epoch}, *script.questions);
            EXPECT_TRUE(asked) << asked.error();
        }
        // Stores an answer the way it is looked up: a message row, and an assistant turn that
        // names the message by its event id. Both use "<run id>:live:1", so a change to one has to
        // be made to the other.
        const auto write_answer = [&](const std::string& text) {
            db::testing::exec_unguarded(
                db, "agent_session_messages",
                "INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, event_id, "
                "role, content, created_at) VALUES ('" + turn.session_id + "', " + e + ", 2, 1, '" + run_id +
                    ":live:1', 'assistant', '" + text + "', 'a')",
                true);
            // Without this row the message would exist in the session but would not be marked as
            // the run's assistant message.
            db::testing::exec_unguarded(db, "agent_assistant_turns",
                                        "INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, "
                                        "assistant_message_event_id, created_at) VALUES ('" + run_id + "', '" +
                                            turn.session_id + "', " + e + ", '" + run_id + ":live:1', 'a')",
                                        true);
        };
        if (continuation) {
            // The continuation's end is told by the run row's state and not by the return value:
            // even a scripted "failed" returns success here. With "running" the row is left open
            // and the test ends it later to see the report follow.
            if (script.continuation_answer) write_answer(*script.continuation_answer);
            if (script.continuation_state != "running") end_run(script.continuation_state);
            return {};
        }
        // Stays empty when the script reads nothing, so the verifier is then offered no calls at
        // all.
        std::vector<run_control::ToolExecutionRecord> calls;
        if (script.read) {
            // The ordinal is taken from the ledger and the read recorded under it before the tool
            // result cites it. The verifier can then match the citation to a read that the host
            // made, not just to what the tool result claims.
            const auto ordinal = ports.host_reads->next_read_ordinal();
            ports.host_reads->record_read(case_id, material.link_id, view_id, view_revision, 12, ordinal, 1);
            run_control::ToolExecutionRecord call;
            call.tool_name = "read_case_doc";
            call.tool_call_id = "call_1";
            call.success = true;
            // The members repeat what was recorded: material link, view revision and ordinal. A
            // null page number stands for a view without pages to name, and the digest test must
            // rebuild this object member for member.
            call.result = Json{{"citation",
                                {{"_host_read_ordinal", script.cite_recorded_read ? ordinal : ordinal + 7},
                                 {"document_link_id", material.link_id},
                                 {"excerpt", "今借到张三人民币十万元"},
                                 {"page_number", nullptr},
                                 {"source_view_revision", view_revision},
                                 {"title", "借条.jpg"}}}};
            calls.push_back(std::move(call));
        }
        // Done between the recorded read and the settlement, so the ledger entry itself is correct
        // and the material's current state alone decides against the run.
        if (!script.material_current)
            exec("UPDATE document_links SET unlinked_at = '2026-01-03T00:00:00+00:00' WHERE id = '" + material.link_id +
                 "'");
        // Stored before the settlement transaction opens, because the helper is given the database
        // and not that transaction's connection, and would otherwise have to write beside an open
        // immediate transaction.
        write_answer(script.answer);
        // Receipt and completion share one transaction, so the run cannot stand as completed
        // without its accepted receipt, nor the receipt without the completed run.
        auto txn = db::begin_immediate_transaction(db);
        EXPECT_TRUE(txn);
        if (auto accepted = ports.verifier->accept_read_receipt(txn->conn(), calls); !accepted) {
            // On refusal the transaction is closed first and the run failed afterwards, since
            // end_run writes through another connection and would find the database locked by this
            // one.
            EXPECT_TRUE(txn->commit());
            end_run("failed");
            return std::unexpected(accepted.error());
        }
        // Runs on the transaction's own connection, after the receipt was accepted and before the
        // commit; moving it to another connection would break the tie between the two writes.
        EXPECT_TRUE(txn->conn().execute("UPDATE agent_runs SET state = 'completed' WHERE id = ?1", run_id));
        EXPECT_TRUE(txn->commit());
        return {};
    }

    // A question of the chat, reserved and run by one worker cycle.
    RemoteTask ask(const std::string& event, const std::string& text) {
        // The text may be a free question or a command such as "查询进度 <ref>"; both pass through the
        // same reservation. Callers give a fresh event id for each new message.
        auto r = reserve_governed_event(db, {binding.id, event, "oc_chat", "ou_lawyer", text});
        EXPECT_TRUE(r) << r.error().text();
        run_governed_worker_cycle(worker);
        // The row is read again after the cycle, since the one returned by the reservation still
        // shows the task as it was queued. No state is checked here: the callers decide between
        // completed, failed and uncertain.
        return *load_remote_task(db, r->task.id);
    }
    std::string terminal_card(const std::string& task_id) {
        auto conn = db.acquire();
        auto q = (*conn)->query(
            "SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE remote_task_id = ?1 "
            "AND idempotency_key LIKE '%:terminal' ORDER BY created_at DESC LIMIT 1",
            task_id);
        if (!q || !*q->step()) return "<none>";
        auto json = core::parse_json(q->column_text(0));
        const auto& c = (*json)["card"];
        return c["state"].get<std::string>() + "|" + c["content"].get<std::string>() + "|" +
               (c["error_code"].is_string() ? c["error_code"].get<std::string>() : "-");
    }
};

// Reference texts are not known in advance, so "rbr_" with its 64 hex digits is replaced by
// "rbr_*" before a comparison. A text of another length is left as it stands and makes the
// comparison fail, which keeps the form checked too.
std::string masked(const std::string& text) { return std::regex_replace(text, std::regex("rbr_[0-9a-f]{64}"), "rbr_*"); }

// Follows one question from the chat to the card and checks that three things agree: the stored
// result, the receipt digest computed from the call, and the reference handed to the phone.
TEST_F(CaseMessages, AnAnswerBackedByACaseReadCompletesWithItsReceipt) {
    const RemoteTask task = ask("ev-q1", "借条写了借款多少？");
    ASSERT_EQ(task.state, "completed") << task.error_code.value_or("");
    auto result = core::parse_json(*task.result_json);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["answer"], "借条载明借款十万元。");
    EXPECT_EQ((*result)["state"], "completed");
    // The digest is the run's own receipt of that read call.
    run_control::ToolExecutionRecord call;
    // The call is built anew and its digest compared with the stored one. The ordinal is 1 because
    // this is the run's first read; a change to the scripted call has to be repeated here or the
    // digests part.
    call.tool_name = "read_case_doc";
    call.tool_call_id = "call_1";
    call.success = true;
    call.result = Json{{"citation",
                        {{"_host_read_ordinal", 1},
                         {"document_link_id", material.link_id},
                         {"excerpt", "今借到张三人民币十万元"},
                         {"page_number", nullptr},
                         {"source_view_revision", view_revision},
                         {"title", "借条.jpg"}}}};
    EXPECT_EQ((*result)["receipt_hash"], case_read_receipt_digest(call));
    const std::string run_ref = (*result)["run_ref"];
    // Resolving the reference leads back to the run bound to the task, which proves that the
    // phone's text names this run and not merely some run of the chat.
    auto resolved = resolve_remote_opaque_reference(db, binding, *load_remote_scope_snapshot(db, granted.scope_snapshot_id, false),
                                                    run_ref);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->entity_kind, "run");
    EXPECT_EQ(resolved->entity_id, *task.workbench_run_id);
    // The card shows the answer, a blank line and the reference. The phone needs that reference
    // for its next command, so it is printed even when the answer itself is given.
    EXPECT_EQ(terminal_card(task.id), "completed|借条载明借款十万元。\n\n结果引用：" + run_ref + "|-");
    // The chat's next question opens the next epoch.
    const RemoteTask next = ask("ev-q2", "还款日期呢？");
    EXPECT_EQ(next.state, "completed");
    // The first question took epoch 1, so the second must be bound to 2; the session goes on and
    // no new one is opened per question.
    EXPECT_EQ(next.workbench_run_epoch, 2);
}

// Skill commands are checked twice, at the reservation against the grant and again when the worker
// takes the task. The cases share one chat, so each completed case moves the session's epoch on
// for the next.
TEST_F(CaseMessages, ASkillRunsInTheChatsConversationOnlyAsTheDeskGrantedIt) {
    // Installed, usable instruction skills of the data space.
    for (const std::string name : {"draft-1", "memo-2"}) {
        // Both skills are installed and enabled in the same way, so the refusal of "memo-2" can
        // come from the grant alone and not from the state of the installation.
        const std::string skill = core::new_uuid_v4(), revision = core::new_uuid_v4();
        exec("INSERT INTO skills (id, data_space_id, name, source_kind, removable, current_revision_id, "
             "lifecycle_state, enabled, created_at, updated_at) VALUES ('" + skill + "', '" + space + "', '" + name +
             "', 'local_import', 1, '" + revision + "', 'installed', 1, 'a', 'a');"
             "INSERT INTO skill_revisions (id, skill_id, data_space_id, source_kind, immutable_revision, version, "
             "content_kind, content_sha256, file_inventory_json, content_root, installed_at) VALUES ('" + revision +
             "', '" + skill + "', '" + space + "', 'local_import', 'r1', '1.0.0', 'instruction', '" +
             core::sha256_hex(name) + "', '[]', '" + revision + "', 'a')");
    }
    // Confirms a new grant for the same case that names "draft-1" and not "memo-2".
    ASSERT_TRUE(confirm_write_grant(db, binding, FeishuWriteGrantSelection{{case_id}, {}, {"draft-1"}, 0, "24h"},
                                    testing::test_provenance()));
    // The new grant has its own scope snapshot. References issued below must stand on it, so the
    // fixture's copy is loaded again instead of keeping the one from SetUp.
    granted = *load_active_write_grant(db, binding.id);
    // The phone knows its conversation by the reference of an earlier answer.
    const RemoteTask first = ask("ev-m1", "借条写了借款多少？");
    ASSERT_EQ(first.state, "completed") << first.error_code.value_or("");
    // The worker's command for an ordinary question carries the chat's conversation reference.
    // Decoding it gives the test the same text the phone would send back in "继续对话" and "运行技能".
    const std::string conversation = decode_remote_task_command(first.command_payload_json)->reference;
    std::string sealed_set;
    {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT skill_set_snapshot_id FROM remote_governed_write_grants WHERE scope_snapshot_id = ?1",
                                granted.scope_snapshot_id);
        ASSERT_TRUE(q && *q->step());
        // The skill set frozen when the grant was confirmed. The run of a skill must use exactly
        // this id, while an ordinary message must use another.
        sealed_set = q->column_text(0);
    }
    auto workspace_ref = issue_remote_opaque_reference(db, binding, granted.scope_snapshot_id, "workspace",
                                                       workspace_id, Json{{"case_id", case_id}});
    // A valid reference of the wrong kind: it resolves, yet names a workspace where the commands
    // need a conversation, so the refusal is about the kind and not about an unknown text.
    ASSERT_TRUE(workspace_ref);

    using BK = RemoteBridgeError::Kind;
    struct Case {
        std::string text;
        std::optional<BK> refused;          // at the reservation
        std::optional<std::string> skill;   // the run's skill when it ran
    };
    // An unknown skill and one that is installed but not granted are refused alike as a scope
    // violation. The name of 129 bytes gets InvalidInput instead, so its length is judged before
    // the grant is asked.
    const std::vector<Case> cases = {
        {"运行技能 " + conversation + "|draft-1", std::nullopt, "draft-1"},
        {"继续对话 " + conversation + "|还款日期呢？", std::nullopt, std::nullopt},
        {"运行技能 " + conversation + "|memo-2", BK::ScopeViolation, std::nullopt},  // installed, not granted
        {"运行技能 " + conversation + "|no-such", BK::ScopeViolation, std::nullopt},
        {"运行技能 " + conversation + "|" + std::string(129, 'a'), BK::InvalidInput, std::nullopt},
        {"运行技能 " + *workspace_ref + "|draft-1", BK::ReferenceInvalid, std::nullopt},
        {"继续对话 " + *workspace_ref + "|还款日期呢？", BK::ReferenceInvalid, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Remembering the count lets the test tell a run made for this case from those of earlier
        // cases in the same chat.
        const std::size_t before = turns.size();
        auto r = reserve_governed_event(db, {binding.id, "ev-s" + std::to_string(++n), "oc_chat", "ou_lawyer", c.text});
        if (c.refused) {
            // A refusal at the reservation leaves no task to run, so the case ends here without a
            // worker cycle.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *c.refused);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        run_governed_worker_cycle(worker);
        const RemoteTask task = *load_remote_task(db, r->task.id);
        EXPECT_EQ(task.state, "completed") << task.error_code.value_or("");
        ASSERT_EQ(turns.size(), before + 1);
        const auto& [content, plan] = turns.back();
        EXPECT_EQ(plan.skill_name, c.skill);
        if (c.skill) {
            // The phone supplies the name of the skill and nothing more; the sentence sent to the
            // AI is fixed around it. Text from the phone therefore does not become part of the
            // instruction.
            EXPECT_EQ(content, "请按冻结 Skill「draft-1」处理当前案件材料。");
            EXPECT_EQ(plan.skill_set_snapshot_id, sealed_set);
        } else {
            EXPECT_EQ(content, "还款日期呢？");
            // A continued conversation runs under a set other than the sealed one, even though the
            // grant in force has a skill. Having the grant is not enough; the command must ask for
            // the skill.
            EXPECT_NE(plan.skill_set_snapshot_id, sealed_set);
        }
    }

    // A grant replaced without the skill between press and run: the queued
    // task ends before any run.
    auto queued = reserve_governed_event(db, {binding.id, "ev-late", "oc_chat", "ou_lawyer",
                                              "运行技能 " + conversation + "|draft-1"});
    ASSERT_TRUE(queued) << queued.error().text();
    // The reservation was accepted under the old grant. Replacing the grant before the cycle shows
    // that the authority is proved again at execution and not carried over from the press.
    ASSERT_TRUE(confirm_write_grant(db, binding, FeishuWriteGrantSelection{{case_id}, {}, {}, 0, "24h"},
                                    testing::test_provenance()));
    const std::size_t before = turns.size();
    run_governed_worker_cycle(worker);
    const RemoteTask late = *load_remote_task(db, queued->task.id);
    // The exact end is left open here; what counts is that the task neither completed nor stayed
    // running, and that no further turn reached the engine.
    EXPECT_NE(late.state, "completed");
    EXPECT_NE(late.state, "running");
    EXPECT_EQ(turns.size(), before);
}

// Three ways to lack evidence lead to one code: nothing read, a citation without a recorded read,
// and a recorded read of a material that is no longer linked. In each the run had an answer
// stored, and the task still keeps none of it.
TEST_F(CaseMessages, RunsWithoutCurrentReadEvidenceFailTheTask) {
    struct Case {
        const char* name;
        Script script;
    };
    // The positions are read, cite_recorded_read, material_current, answer and questions; the
    // continuation members keep their defaults.
    const Case cases[] = {
        {"no read", {false, true, true, "答复", std::nullopt}},
        {"made-up ordinal", {true, false, true, "答复", std::nullopt}},
        {"material unlinked", {true, true, false, "答复", std::nullopt}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole script is replaced, so no setting of the previous case carries over.
        script = c.script;
        const RemoteTask task = ask("ev-f" + std::to_string(++n), "借条写了什么？");
        EXPECT_EQ(task.state, "failed");
        EXPECT_EQ(task.error_code, "remote_case_read_evidence_missing");
        EXPECT_EQ(task.result_json, std::nullopt);
        // The text after the last bar is the card's code. The row keeps the precise reason while
        // the phone is shown the general "remote_task_failed", so the two must not be compared as
        // if they were one value.
        EXPECT_EQ(terminal_card(task.id).substr(terminal_card(task.id).rfind('|') + 1), "remote_task_failed");
        // Links the material again, so that the fixture's case is usable for a further case after
        // this one.
        if (!c.script.material_current)
            exec("UPDATE document_links SET unlinked_at = NULL WHERE id = '" + material.link_id + "'");
    }
}

// A run still going while its question waits for the lawyer is reported as
// waiting for the user; once the question is gone, as running.
TEST_F(CaseMessages, ProgressOfARunWaitingOnItsQuestionSaysSo) {
    // The question is left open while the scripted run completes by itself, and the run row is
    // then set back to running below to get the state a live run would be in.
    script.questions = Json::array({Json{{"question", "借款是否已归还？"}, {"options", {"已归还", "未归还"}}}});
    const RemoteTask asked = ask("ev-w0", "借款归还了吗？");
    ASSERT_EQ(asked.state, "completed") << asked.error_code.value_or("");
    script.questions.reset();
    // The result of a waiting question carries run_ref too, so the phone can ask about the run's
    // progress while the question is open.
    const std::string run_ref = (*core::parse_json(*asked.result_json))["run_ref"];
    exec("UPDATE agent_runs SET state = 'running' WHERE id = '" + *asked.workbench_run_id + "'");
    // The order is part of the test: the second case withdraws the one question the first case
    // needs open.
    const struct {
        const char* name;
        const char* before;  // what happens to the question first, or nothing
        const char* phase;
        bool waiting;
    } cases[] = {
        {"the question open", nullptr, "waiting_for_user", true},
        {"the question withdrawn", "UPDATE workbench_user_input_requests SET state = 'cancelled', revision = revision + 1 "
                                   "WHERE run_id = '%s'", "running", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            std::string sql = c.before;
            // Puts the run's id in place of the marker in the statement. The marker is two
            // characters long, hence the length 2, and it stands in the text once.
            sql.replace(sql.find("%s"), 2, *asked.workbench_run_id);
            exec(sql);
        }
        // The state checked here is the query task's own: it completes whatever it has to report.
        // What the run is doing stands in the result's state, phase and waiting_for_user.
        const RemoteTask progress = ask("ev-wp" + std::to_string(++n), "查询进度 " + run_ref);
        ASSERT_EQ(progress.state, "completed") << progress.error_code.value_or("");
        auto result = core::parse_json(*progress.result_json);
        EXPECT_EQ((*result)["state"], "running");
        EXPECT_EQ((*result)["phase"], c.phase);
        EXPECT_EQ((*result)["waiting_for_user"], c.waiting);
    }
}

// A progress query is a task of its own and starts no run, so it leaves the session's newest epoch
// where it was. Just the questions between the queries move it.
TEST_F(CaseMessages, ProgressQueriesReportTheChatsLatestRun) {
    const RemoteTask first = ask("ev-a", "借条写了借款多少？");
    ASSERT_EQ(first.state, "completed");
    const std::string first_ref = (*core::parse_json(*first.result_json))["run_ref"];
    const RemoteTask progress = ask("ev-p1", "查询进度 " + first_ref);
    ASSERT_EQ(progress.state, "completed") << progress.error_code.value_or("");
    auto result = core::parse_json(*progress.result_json);
    EXPECT_EQ((*result)["state"], "completed");
    // The phase tells whether the run can still change: a completed and a failed run are both
    // "terminal", and the state tells which it was.
    EXPECT_EQ((*result)["phase"], "terminal");
    EXPECT_TRUE((*result)["code"].is_null());
    EXPECT_EQ(masked(terminal_card(progress.id)), "completed|运行 rbr_* 第 1 轮：Completed/Terminal。|-");

    // A later run makes the first reference stale; the failed run reports its code.
    script.read = false;
    const RemoteTask second = ask("ev-b", "还款日期呢？");
    ASSERT_EQ(second.state, "failed");
    // The second question opened epoch 2, so the reference to epoch 1 is refused already at the
    // reservation and no task is queued for it.
    auto stale = reserve_governed_event(db, {binding.id, "ev-p2", "oc_chat", "ou_lawyer", "查询进度 " + first_ref});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, RemoteBridgeError::Kind::ScopeViolation);
    // A failed task hands out no reference, so one is issued here with the locator a run reference
    // carries: mapping, session, workspace, case and the epoch 2 of the second run.
    const auto second_ref = issue_remote_opaque_reference(
        db, binding, granted.scope_snapshot_id, "run", *second.workbench_run_id,
        Json{{"case_id", case_id},
             {"conversation_mapping_id", second.mapping_id},
             {"run_epoch", 2},
             {"session_id", *second.workbench_session_id},
             {"workspace_id", workspace_id}});
    ASSERT_TRUE(second_ref);
    const RemoteTask failed = ask("ev-p3", "查询进度 " + *second_ref);
    ASSERT_EQ(failed.state, "completed");
    // The query completes although the run failed; the run's failure is what it reports, with the
    // general code and not the precise one stored with the failed task.
    EXPECT_EQ((*core::parse_json(*failed.result_json))["code"], "remote_run_failed");
    EXPECT_EQ(masked(terminal_card(failed.id)), "completed|运行 rbr_* 第 2 轮：Failed/Terminal。|-");
}

// A run reference is read against the desk as it stands: it serves only
// while it names the newest epoch of the session the chat's system
// conversation attached last, in a live user workspace, with the run's
// envelope and capability snapshot agreeing.
TEST_F(CaseMessages, ARunReferenceServesOnlyWhileItNamesTheChatsLiveRun) {
    using K = RemoteBridgeError::Kind;
    const RemoteTask answered = ask("ev-a", "借条写了借款多少？");
    ASSERT_EQ(answered.state, "completed");
    const std::string ref = (*core::parse_json(*answered.result_json))["run_ref"];
    const std::string run = *answered.workbench_run_id, session = *answered.workbench_session_id;
    // Gives the binding and the scope snapshot as a pair, loaded under the "task.queue"
    // capability; the lookup takes both.
    auto scope = load_active_remote_scope(db, binding.id, binding.binding_revision, granted.scope_snapshot_id,
                                          "task.queue");
    ASSERT_TRUE(scope);
    // The caller states the epoch it expects in addition to the reference, so both a wrong
    // expectation and a stale reference can be tested.
    auto lookup = [&](const std::string& reference, std::int64_t epoch) {
        return resolve_remote_run_reference(db, scope->first, scope->second, reference, epoch);
    };
    const auto live = lookup(ref, 1);
    ASSERT_TRUE(live) << live.error().text();
    EXPECT_EQ(live->run_id, run);
    EXPECT_EQ(live->session_id, session);
    EXPECT_EQ(live->workspace_id, workspace_id);
    EXPECT_EQ(live->case_id, case_id);
    EXPECT_EQ(live->mapping_id, answered.mapping_id);
    EXPECT_EQ(live->run_epoch, 1);
    EXPECT_EQ(live->run_state, "completed");
    // The scripted envelope names no task in its invocation, so there is none to give back. The
    // resume test adds one and then sees it submitted.
    EXPECT_EQ(live->task_id, std::nullopt);

    // A subquery in parentheses and not an id: it can stand after "id =" in an update and also as
    // the value handed to json_set, where SQLite puts in the id it finds.
    const std::string conversation = "(SELECT conversation_id FROM agent_sessions WHERE id = '" + session + "')";
    // The value is an SQL expression, so the caller brings the quotes for a text. That lets one
    // helper write a literal such as 'another', a subquery, or json('null') for a true JSON null.
    auto envelope_set = [&](const std::string& path, const std::string& value) {
        return "UPDATE agent_runs SET envelope_json = json_set(envelope_json, '" + path + "', " + value +
               ") WHERE id = '" + run + "'";
    };
    // An empty change leaves the database alone and varies the expected epoch only. An epoch of 0
    // is bad input, while 2 is a possible epoch that does not match the reference, hence the two
    // kinds of error. The newer epoch has to stay last, because the end of the test takes its
    // statement by position.
    const struct {
        const char* name;
        std::string table, change, undo;
        std::int64_t epoch;
        K kind;
    } cases[] = {
        {"an expected epoch of 0", "", "", "", 0, K::InvalidInput},
        {"another epoch than the reference's", "", "", "", 2, K::ReferenceInvalid},
        {"the session closed", "agent_sessions", "UPDATE agent_sessions SET state = 'closed' WHERE id = '" + session + "'",
         "UPDATE agent_sessions SET state = 'active' WHERE id = '" + session + "'", 1, K::ReferenceInvalid},
        {"the workspace archived", "workbench_workspaces",
         "UPDATE workbench_workspaces SET archived_at = '2026-01-01T00:00:00Z' WHERE id = '" + workspace_id + "'",
         "UPDATE workbench_workspaces SET archived_at = NULL WHERE id = '" + workspace_id + "'", 1, K::ReferenceInvalid},
        {"the conversation a desk one", "workbench_conversations",
         "UPDATE workbench_conversations SET purpose = 'user' WHERE id = " + conversation,
         "UPDATE workbench_conversations SET purpose = 'system' WHERE id = " + conversation, 1, K::ReferenceInvalid},
        {"the run's snapshot not its epoch's", "agent_runs",
         "UPDATE agent_runs SET capability_snapshot_id = 'cap-2' WHERE id = '" + run + "'",
         "UPDATE agent_runs SET capability_snapshot_id = 'cap' WHERE id = '" + run + "'", 1, K::ReferenceInvalid},
        {"the envelope naming another conversation", "agent_runs",
         envelope_set("$.invocation.conversation_id", "'another'"),
         envelope_set("$.invocation.conversation_id", conversation), 1, K::ReferenceInvalid},
        {"the envelope's case null", "agent_runs", envelope_set("$.scope.workspace.case_id", "json('null')"),
         envelope_set("$.scope.workspace.case_id", "'" + case_id + "'"), 1, K::ReferenceInvalid},
        {"the envelope of another data space", "agent_runs",
         envelope_set("$.scope.workspace.data_space_id", "'" + core::new_uuid_v4() + "'"),
         envelope_set("$.scope.workspace.data_space_id", "'" + space + "'"), 1, K::ReferenceInvalid},
        {"a newer epoch of the session", "agent_run_epochs",
         "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, capability_snapshot_id, "
         "runtime_provenance_id, starting_session_revision, scope_revision, workspace_fingerprint, source_fingerprint, "
         "created_at) VALUES ('" + run + "', '" + session + "', 2, 4, 'cap', 'prov', 0, 0, '" + std::string(64, 'a') +
             "', '" + std::string(64, 'b') + "', 'a')",
         "DELETE FROM agent_run_epochs WHERE session_id = '" + session + "' AND run_epoch = 2", 1, K::ReferenceInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is named beside the statement because the helper needs to know which table it
        // is to write past the guards of.
        if (!c.change.empty()) db::testing::exec_unguarded(db, c.table, c.change);
        const auto refused = lookup(ref, c.epoch);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        if (!c.undo.empty()) db::testing::exec_unguarded(db, c.table, c.undo);
        EXPECT_TRUE(lookup(ref, 1));
    }

    // A reference of another kind, and one whose locator names a blank session.
    const auto workspace_ref = issue_remote_opaque_reference(db, binding, granted.scope_snapshot_id, "workspace",
                                                             workspace_id,
                                                             Json{{"workspace_id", workspace_id}, {"case_id", case_id}});
    ASSERT_TRUE(workspace_ref);
    // The reference itself is well formed and stored; its locator has a session of three spaces.
    // Such a name must be refused like an absent one and not searched for.
    const auto blank_session = issue_remote_opaque_reference(
        db, binding, granted.scope_snapshot_id, "run", run,
        Json{{"case_id", case_id}, {"conversation_mapping_id", answered.mapping_id}, {"run_epoch", 1},
             {"session_id", "   "}, {"workspace_id", workspace_id}});
    ASSERT_TRUE(blank_session);
    for (const auto& other : {*workspace_ref, *blank_session}) {
        const auto refused = lookup(other, 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, K::ReferenceInvalid);
    }

    // Queued while the reference named the newest epoch; by the time the
    // worker takes it the session has moved on, so no stale state is reported.
    auto queued = reserve_governed_event(db, {binding.id, "ev-p", "oc_chat", "ou_lawyer", "查询进度 " + ref});
    ASSERT_TRUE(queued) << queued.error().text();
    // Opens epoch 2 again with the statement of the last case, this time between reservation and
    // execution. The reservation saw the reference as current, so the refusal has to come from the
    // second check in the worker.
    db::testing::exec_unguarded(db, "agent_run_epochs", cases[std::size(cases) - 1].change);
    run_governed_worker_cycle(worker);
    const RemoteTask stale = *load_remote_task(db, queued->task.id);
    EXPECT_EQ(stale.state + ":" + stale.error_code.value_or(""), "failed:remote_reference_invalid");
    // The failed query stores no result, so the phone cannot be shown the state the run had when
    // the query was queued.
    EXPECT_EQ(stale.result_json, std::nullopt);
    EXPECT_EQ(terminal_card(stale.id), "failed|卷宗台已记录失败，未执行隐式重试。|remote_reference_invalid");
}

// Maps each outcome of the control service to the task's end: accepted completes, rejected and
// unavailable fail with the service's own code, and uncertain leaves the task in doubt. Without a
// service the task fails before anything is submitted.
TEST_F(CaseMessages, RunControlsGoThroughTheControlServiceUnderTheTaskId) {
    namespace out = run_control::outcome;
    using A = run_control::WorkbenchControlAction;
    const RemoteTask answered = ask("ev-a", "借条写了借款多少？");
    ASSERT_EQ(answered.state, "completed");
    const std::string ref = (*core::parse_json(*answered.result_json))["run_ref"];
    struct Case {
        std::string text;
        // An empty outcome leaves env.run_control unset, which is how a program without live runs
        // looks to the task.
        std::optional<run_control::WorkbenchControlOutcome> outcome;  // none: no control service here
        const char* state;
        std::optional<std::string> code;
        std::string card;
    };
    const Case cases[] = {
        {"暂停运行 " + ref, out::Accepted{A::pause}, "completed", std::nullopt, "completed|暂停已受理。|-"},
        {"补充指令 " + ref + " | 先看借条", out::Accepted{A::steer}, "completed", std::nullopt,
         "completed|调整指令已受理。|-"},
        {"取消运行 " + ref + " 确认", out::Rejected{"workbench_control_scope_rejected"}, "failed",
         "workbench_control_scope_rejected", "failed|卷宗台已记录失败，未执行隐式重试。|remote_task_failed"},
        {"暂停运行 " + ref, out::Unavailable{A::pause, "workbench_control_c036_unavailable", std::nullopt}, "failed",
         "workbench_control_c036_unavailable", ""},
        {"暂停运行 " + ref, out::Uncertain{A::pause}, "uncertain", std::nullopt, ""},
        {"暂停运行 " + ref, std::nullopt, "failed", "remote_engine_unavailable", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<run_control::WorkbenchControlInput> submitted;
        // Records what was submitted before it answers, so the checks below see the request the
        // task really built.
        const auto run_control = [&](const run_control::WorkbenchControlInput& in, std::string_view)
            -> std::expected<run_control::ControlRunResult, std::string> {
            submitted.push_back(in);
            return run_control::ControlRunResult{*c.outcome, std::nullopt};
        };
        worker->execute = [&](const RemoteTask& task) {
            // The engine is empty too: a control must do its work without starting a turn.
            RemoteTaskEnv env{&db, {}, {}};
            if (c.outcome) env.run_control = run_control;
            return execute_remote_command_task(env, task);
        };
        const RemoteTask task = ask("ev-c" + std::to_string(++n), c.text);
        EXPECT_EQ(task.state, c.state);
        EXPECT_EQ(task.error_code, c.code);
        // An empty expectation means that the card is not checked for this case, not that no card
        // may exist.
        if (!c.card.empty()) {
            EXPECT_EQ(terminal_card(task.id), c.card);
        }
        if (!c.outcome) {
            EXPECT_TRUE(submitted.empty());
            continue;
        }
        ASSERT_EQ(submitted.size(), 1u);
        // The task's id serves as the request id, so the operation the service records can be
        // found again from the task. The next test relies on that to tell an operation that was
        // recorded from one that was not.
        EXPECT_EQ(submitted[0].request_id, task.id);
        EXPECT_EQ(submitted[0].run_id, *answered.workbench_run_id);
        EXPECT_EQ(submitted[0].session_id, *answered.workbench_session_id);
        EXPECT_EQ(submitted[0].run_epoch, 1);
        // Text is passed on for "补充指令" alone, cut at the bar and without the blanks around it:
        // "<ref> | 先看借条" submits "先看借条". The other actions submit no content at all.
        EXPECT_EQ(submitted[0].content, c.text.starts_with("补充指令") ? std::optional<std::string>("先看借条") : std::nullopt);
    }
}

// A control that fails after its operation was recorded may have reached the
// run: it ends in doubt, not failed; one that never got that far fails.
TEST_F(CaseMessages, AControlThatFailsAfterItsOperationWasRecordedEndsInDoubt) {
    namespace out = run_control::outcome;
    using A = run_control::WorkbenchControlAction;
    const RemoteTask answered = ask("ev-a", "借条写了借款多少？");
    ASSERT_EQ(answered.state, "completed");
    const std::string ref = (*core::parse_json(*answered.result_json))["run_ref"];
    // What decides is the operation row and not the service's error. "prepared" may have reached
    // the run, "rejected" is known not to have, and no row means it never got that far.
    const struct {
        std::string name, text;
        std::string recorded;  // the operation's state left by the service; empty: none
        bool service_fails;    // else it accepts, and the grant is withdrawn before the close
        std::string state;
        std::optional<std::string> code, result_code;
    } cases[] = {
        {"prepared, then the service fails", "暂停运行 " + ref, "prepared", true, "uncertain", std::nullopt,
         "remote_control_internal"},
        {"acknowledged, then the close loses its grant", "取消运行 " + ref + " 确认", "acknowledged", false, "uncertain",
         std::nullopt, "remote_control_internal"},
        {"refused by the service", "暂停运行 " + ref, "rejected", true, "failed", "remote_control_failed", std::nullopt},
        {"nothing recorded", "补充指令 " + ref + " | 先看借条", "", true, "failed", "remote_control_failed",
         std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        worker->execute = [&](const RemoteTask& task) {
            RemoteTaskEnv env{&db, {}, {}};
            // Stands for the service at the moment it breaks: it leaves the operation row in the
            // scripted state under the task's request id, and then either fails or accepts.
            env.run_control = [&](const run_control::WorkbenchControlInput& in, std::string_view data_space)
                -> std::expected<run_control::ControlRunResult, std::string> {
                // The row's state and outcome code have to fit each other: none yet for
                // "prepared", 'accepted' for "acknowledged" and a refusal code for "rejected". Its
                // action says 'pause' for each case, since the state is what the cases vary.
                if (!c.recorded.empty())
                    db::testing::exec_unguarded(
                        db, "workbench_control_operations",
                        "INSERT INTO workbench_control_operations (data_space_id, request_id, workspace_id, "
                        "workspace_revision, session_id, run_id, run_epoch, principal_id, capability_snapshot_id, "
                        "action, payload_sha256, content_sha256, state, outcome_code, created_at, updated_at) VALUES ('" +
                            std::string(data_space) + "', '" + in.request_id + "', '" + in.workspace_id + "', 1, '" +
                            in.session_id + "', '" + in.run_id + "', 1, '" + principal + "', 'cap', 'pause', '" +
                            std::string(64, 'a') + "', '" + std::string(64, 'b') + "', '" + c.recorded + "', " +
                            (c.recorded == "prepared"       ? std::string("NULL")
                             : c.recorded == "acknowledged" ? std::string("'accepted'")
                                                            : std::string("'workbench_control_scope_rejected'")) +
                            ", 'a', 'a')",
                        true);
                if (c.service_fails) return std::unexpected(std::string("control service failed"));
                // Withdraws the grant after the service accepted and before the task is closed.
                // The control has then taken effect, yet the close can no longer prove its
                // authority, so the task may be reported neither as completed nor as failed.
                exec("UPDATE remote_governed_write_grants SET enabled = 0 WHERE binding_id = '" + binding.id + "'");
                return run_control::ControlRunResult{out::Accepted{A::cancel}, std::nullopt};
            };
            return execute_remote_command_task(env, task);
        };
        const RemoteTask task = ask("ev-d" + std::to_string(++n), c.text);
        EXPECT_EQ(task.state, c.state);
        EXPECT_EQ(task.error_code, c.code);
        // A task in doubt has no end time, while a failed one does. The expression gives 1 for a
        // null terminal_at, so the expected number follows directly from the state.
        EXPECT_EQ(db::testing::scalar_int_on(db, "SELECT terminal_at IS NULL FROM remote_task_queue WHERE id = '" +
                                                      task.id + "'"),
                  c.state == "uncertain" ? 1 : 0);
        // Doubt is described in the result, with status and code, while error_code stays empty; a
        // plain failure has it the other way round, a code and no result.
        if (c.result_code) {
            ASSERT_TRUE(task.result_json);
            const auto result = core::parse_json(*task.result_json);
            EXPECT_EQ((*result)["status"], "uncertain");
            EXPECT_EQ((*result)["code"], *c.result_code);
        } else {
            EXPECT_FALSE(task.result_json);
        }
        // The second case switched the grant off. Without this the cases after it would be refused
        // at the reservation and not reach the service.
        exec("UPDATE remote_governed_write_grants SET enabled = 1 WHERE binding_id = '" + binding.id + "'");
    }
}

// A resume counts as completed only when the service names the resumed run and that naming holds:
// same session, same run, the next epoch, and an epoch row that exists. Otherwise the control may
// have worked, so the task ends in doubt instead of failing.
TEST_F(CaseMessages, AResumeHandsThePhoneTheResumedRunsReference) {
    namespace out = run_control::outcome;
    using A = run_control::WorkbenchControlAction;
    const RemoteTask answered = ask("ev-a", "借条写了借款多少？");
    ASSERT_EQ(answered.state, "completed");
    const std::string ref = (*core::parse_json(*answered.result_json))["run_ref"];
    const std::string run = *answered.workbench_run_id, session = *answered.workbench_session_id;
    std::vector<run_control::WorkbenchControlInput> submitted;
    // Captured by reference in the service below, so each case sets the identity the next
    // submission gets back.
    std::optional<run_control::ResumedRunIdentity> identity;
    bool opens_next_epoch = false;
    worker->execute = [&](const RemoteTask& task) {
        RemoteTaskEnv env{&db, {}, {}};
        env.run_control = [&](const run_control::WorkbenchControlInput& in, std::string_view)
            -> std::expected<run_control::ControlRunResult, std::string> {
            submitted.push_back(in);
            if (opens_next_epoch) {
                // The resume opens epoch 2 of the run; like the first epoch of
                // the scripted run it stands without its snapshot rows.
                auto conn = db.acquire();
                EXPECT_TRUE((*conn)->exec("PRAGMA foreign_keys = OFF"));
                // Copies the row of epoch 1 and changes nothing but the number, so the new epoch
                // agrees with the run in its snapshot and provenance.
                EXPECT_TRUE((*conn)->exec(
                    "INSERT INTO agent_run_epochs SELECT run_id, session_id, 2, session_protocol_version, "
                    "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
                    "workspace_fingerprint, source_fingerprint, created_at FROM agent_run_epochs WHERE run_id = '" +
                    run + "' AND run_epoch = 1"));
                EXPECT_TRUE((*conn)->exec("PRAGMA foreign_keys = ON"));
            }
            return run_control::ControlRunResult{out::Accepted{A::resume}, identity};
        };
        return execute_remote_command_task(env, task);
    };
    // Canonical text makes the member order fixed, and masking removes the changing references, so
    // a whole result can be compared as one string. An absent result reads as "null" instead of
    // failing to parse.
    auto result = [](const RemoteTask& t) {
        return masked(core::canonical_json_text(*core::parse_json(t.result_json.value_or("null"))));
    };

    // A run started for no task of its own cannot be resumed: nothing is submitted.
    RemoteTask task = ask("ev-r0", "恢复运行 " + ref);
    // The refusal is the task's own, made before the service is called; the empty list of
    // submissions proves it.
    EXPECT_EQ(task.state + ":" + task.error_code.value_or(""), "failed:remote_reference_invalid");
    EXPECT_TRUE(submitted.empty());

    // The run as a skill task's run: its envelope names the task.
    {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT sql FROM sqlite_master WHERE name = 'agent_runs_identity_no_update'");
        // The guard against changing a run's identity is a trigger. Its own text is read from the
        // schema first, so the same trigger can be put back after the update without repeating its
        // definition here.
        ASSERT_TRUE(q && *q->step());
        const std::string trigger = q->column_text(0);
        // Query and connection are given up before the trigger is dropped, so the schema change
        // does not meet a statement still reading the schema.
        q = std::unexpected(db::DbError{});
        conn = std::unexpected(db::DbError{});
        // The drop, the update and the restored trigger go as one text, so the guard is back
        // before anything else in the test runs.
        exec("DROP TRIGGER agent_runs_identity_no_update; UPDATE agent_runs SET envelope_json = "
             "json_set(envelope_json, '$.invocation.task_id', 'skill-task-1') WHERE id = '" + run + "'; " + trigger);
    }
    struct Case {
        const char* name;
        std::optional<run_control::ResumedRunIdentity> identity;
        bool opens_next_epoch;
        std::string state, result;
    };
    // Builds the expected result in canonical member order. An uncertain resume names neither a
    // new epoch nor a new reference, so the phone gets nothing to follow that may not exist.
    const auto uncertain = [](const char* code) {
        return std::string(R"({"action":"resume","code":")") + code +
               R"(","new_run_epoch":null,"new_run_ref":null,"result":"control","status":"uncertain"})";
    };
    // The run stands at epoch 1, so 2 is the one number a resume may answer with: 3 is refused
    // although session and run are right. In "epoch never opened" the number is right too, but no
    // such row exists. The cases in doubt open no epoch, which keeps the reference usable for the
    // next one.
    const Case cases[] = {
        {"no identity", std::nullopt, false, "uncertain", uncertain("remote_resume_identity_missing")},
        {"two epochs on", run_control::ResumedRunIdentity{session, run, 3}, false, "uncertain",
         uncertain("remote_resume_identity_invalid")},
        {"other session", run_control::ResumedRunIdentity{"other", run, 2}, false, "uncertain",
         uncertain("remote_resume_identity_invalid")},
        {"epoch never opened", run_control::ResumedRunIdentity{session, run, 2}, false, "uncertain",
         uncertain("remote_resume_identity_invalid")},
        // Last: the next epoch stays open.
        {"resumed", run_control::ResumedRunIdentity{session, run, 2}, true, "completed",
         R"({"action":"resume","code":null,"new_run_epoch":2,"new_run_ref":"rbr_*","result":"control","status":"accepted"})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        submitted.clear();
        identity = c.identity;
        opens_next_epoch = c.opens_next_epoch;
        task = ask("ev-r" + std::to_string(++n), "恢复运行 " + ref);
        EXPECT_EQ(task.state, c.state);
        EXPECT_EQ(task.error_code, std::nullopt);
        EXPECT_EQ(result(task), c.result);
        ASSERT_EQ(submitted.size(), 1u);
        // The task named in the run's envelope travels with the request, which is what the first
        // attempt lacked.
        EXPECT_EQ(submitted[0].task_id, std::optional<std::string>("skill-task-1"));
        EXPECT_EQ(submitted[0].request_id, task.id);
    }
    // The new reference names the resumed epoch: the phone can follow it.
    const std::string next = (*core::parse_json(*task.result_json))["new_run_ref"];
    // The card names both the new reference and its epoch, because the old reference stopped
    // serving when epoch 2 opened.
    EXPECT_EQ(terminal_card(task.id), "completed|继续已受理。新运行引用：" + next + "，第 2 轮。|-");
    // The progress query below touches no control. It shows that the new reference passes the same
    // checks as one issued for a first run.
    identity.reset();
    const RemoteTask progress = ask("ev-progress", "查询进度 " + next);
    EXPECT_EQ(progress.state, "completed") << progress.error_code.value_or("");
}

// Walks a document through create, save and view, then reads a run's answer back, and afterwards
// tries the ways a repeated or late task could do harm: replay, an altered stored result, a
// document changed at the desk, and a withdrawn grant.
TEST_F(CaseMessages, DocumentsAreWrittenAndReadUnderTheChatsWriteGrant) {
    const RemoteTask answered = ask("ev-d0", "借条写了借款多少？");
    ASSERT_EQ(answered.state, "completed");
    // The pages are told of each document written, and of nothing else.
    std::vector<std::string> told;
    worker->execute = [&](const RemoteTask& task) {
        RemoteTaskEnv env{&db, {}, {}};
        // Notes "<case>/<workspace>" per call, with "-" for a workspace without a case. Counting
        // the entries later shows which tasks told the pages.
        env.documents_changed = [&](const std::optional<std::string>& c, const std::string& w) {
            told.push_back(c.value_or("-") + "/" + w);
        };
        return execute_remote_command_task(env, task);
    };
    auto result = [](const RemoteTask& t) {
        return masked(core::canonical_json_text(*core::parse_json(t.result_json.value_or("null"))));
    };
    // Takes a text member from a stored result. The following commands are built from these
    // references, as the phone would build them from its cards.
    auto member = [](const RemoteTask& t, const char* key) -> std::string {
        return (*core::parse_json(*t.result_json))[key].get<std::string>();
    };
    const std::string workspace_ref =
        *issue_remote_opaque_reference(db, binding, granted.scope_snapshot_id, "workspace", workspace_id,
                                       Json{{"case_id", case_id}});

    // The part after the bar is the title. The new document has no version yet, so current_version
    // is 0, while its own revision already stands at 1.
    const RemoteTask created = ask("ev-d1", "新建文稿 " + workspace_ref + " | 起诉状草稿");
    ASSERT_EQ(created.state, "completed") << created.error_code.value_or("");
    EXPECT_EQ(result(created),
              R"({"current_version":0,"document_ref":"rbr_*","document_revision":1,"result":"document_created","title":"起诉状草稿"})");
    const std::string document_ref = member(created, "document_ref");

    // Saving writes version 1 and raises the document's revision from 1 to 2. The two counters
    // differ and must not be mixed: the version numbers the saved bodies, the revision guards
    // against changes made meanwhile.
    const RemoteTask saved = ask("ev-d2", "保存新版本 " + document_ref + " | 原告：张三");
    ASSERT_EQ(saved.state, "completed") << saved.error_code.value_or("");
    EXPECT_EQ(result(saved), R"({"document_ref":")" + masked(document_ref) +
                                 R"(","document_revision":2,"document_version_ref":"rbr_*","result":"document_version_saved","title":"起诉状草稿","version":1})");

    // Viewing names the version and not the document, so the phone gets the body it was given a
    // reference to even if the document has moved on.
    const RemoteTask viewed = ask("ev-d3", "查看文稿版本 " + member(saved, "document_version_ref"));
    ASSERT_EQ(viewed.state, "completed") << viewed.error_code.value_or("");
    EXPECT_EQ(result(viewed),
              R"({"body":"原告：张三","document_version_ref":"rbr_*","result":"document_version_viewed","title":"起诉状草稿","version":1})");

    // The answer of the chat's run, read back by its reference.
    const RemoteTask final_result = ask("ev-d6", "查看最终结果 " + member(answered, "run_ref"));
    // The content is the stored answer of the run, read by reference, with the epoch beside it; no
    // new run is made for it.
    ASSERT_EQ(final_result.state, "completed") << final_result.error_code.value_or("");
    EXPECT_EQ(result(final_result), R"({"content":")" + script.answer +
                                        R"(","result":"final_result_viewed","run_epoch":1,"run_ref":"rbr_*"})");
    const std::string here = case_id + "/" + workspace_id;
    // Four tasks ran, two of them wrote: the create and the save. The two views must not make open
    // pages reload.
    EXPECT_EQ(told, (std::vector<std::string>{here, here}));
    // Each card hands the phone what it needs for its next command.
    EXPECT_EQ(terminal_card(created.id),
              "completed|已创建文档《起诉状草稿》。文档引用：" + document_ref + "；版本：0。|-");
    EXPECT_EQ(terminal_card(saved.id), "completed|已保存《起诉状草稿》第 1 版。文档引用：" + document_ref +
                                           "；版本引用：" + member(saved, "document_version_ref") + "。|-");
    // The view's card prints the version reference that was handed out by the save, not a newly
    // made one.
    EXPECT_EQ(terminal_card(viewed.id), "completed|《起诉状草稿》第 1 版（" + member(saved, "document_version_ref") +
                                            "）：\n原告：张三|-");
    EXPECT_EQ(terminal_card(final_result.id),
              "completed|运行结果（" + member(answered, "run_ref") + "，第 1 轮）：\n" + script.answer + "|-");

    // Run again, a completed task proves its stored result is its command's
    // and writes nothing; a result that is not refuses the replay.
    for (const RemoteTask* done : {&created, &saved, &viewed, &final_result}) {
        auto replayed = execute_governed_document_task(db, *done);
        ASSERT_TRUE(replayed) << done->task_kind << " " << replayed.error().text();
        EXPECT_EQ(replayed->result_json, done->result_json);
    }
    // Each stored result is altered in one way its command can expose: another title, revision 5
    // where the save gave 2, a changed body with an extra member, and another answer. The
    // references are kept, so the refusal comes from comparing contents.
    const struct {
        const RemoteTask* task;
        std::string stored;
    } tampered[] = {
        {&created, R"({"result":"document_created","document_ref":")" + member(created, "document_ref") +
                       R"(","title":"答辩状","current_version":0,"document_revision":1})"},
        {&saved, R"({"result":"document_version_saved","document_ref":")" + document_ref +
                     R"(","document_version_ref":")" + member(saved, "document_version_ref") +
                     R"(","title":"起诉状草稿","version":1,"document_revision":5})"},
        {&viewed, R"({"result":"document_version_viewed","document_version_ref":")" +
                      member(viewed, "document_version_ref") + R"(","title":"起诉状草稿","version":1,"body":"x","extra":1})"},
        {&final_result, R"({"result":"final_result_viewed","run_ref":")" + member(answered, "run_ref") +
                            R"(","run_epoch":1,"content":"另一个回答"})"},
    };
    for (const auto& t : tampered) {
        SCOPED_TRACE(t.task->task_kind);
        db::testing::exec_unguarded(db, "remote_task_queue",
                                    "UPDATE remote_task_queue SET result_json = '" + t.stored + "' WHERE id = '" +
                                        t.task->id + "'");
        auto replayed = execute_governed_document_task(db, *t.task);
        ASSERT_FALSE(replayed);
        // The replay is refused, yet the row stays completed: a result that cannot be proved is
        // not replaced, and the work is not done a second time.
        EXPECT_EQ(replayed.error().kind, RemoteBridgeError::Kind::RevisionConflict);
        EXPECT_EQ(load_remote_task(db, t.task->id)->state, "completed");
    }

    // Refusals at execution: nothing of the task is kept.
    auto queued = [&](const std::string& event, const std::string& text) {
        // Reserves without running a cycle, which leaves room to change the world between the
        // phone's command and its execution.
        auto r = reserve_governed_event(db, {binding.id, event, "oc_chat", "ou_lawyer", text});
        EXPECT_TRUE(r) << r.error().text();
        return r->task.id;
    };
    auto versions = [&] {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT current_version FROM workbench_documents WHERE title = '起诉状草稿'");
        EXPECT_TRUE(q && *q->step());
        return q->column_int64(0);
    };
    // The document moved on at the desk after the phone's save was accepted.
    const std::string stale = queued("ev-d4", "保存新版本 " + document_ref + " | 过时的稿子");
    {
        // The desk saves in its own transaction against the document's current revision. The
        // phone's waiting command still expects the revision it was reserved with, and that is now
        // out of date.
        auto txn = db::begin_immediate_transaction(db);
        auto q = txn->conn().query("SELECT id FROM workbench_documents WHERE title = '起诉状草稿'");
        ASSERT_TRUE(q && *q->step());
        auto document = workbench::load_workbench_document(txn->conn(), space, q->column_text(0));
        // The query is given up after its id was used and before the save writes on the same
        // connection.
        q = std::unexpected(db::DbError{});
        ASSERT_TRUE(document);
        ASSERT_TRUE(workbench::save_workbench_document_body(txn->conn(), space, document->id, document->revision, "桌面稿",
                                                            principal));
        ASSERT_TRUE(txn->commit());
    }
    run_governed_worker_cycle(worker);
    RemoteTask task = *load_remote_task(db, stale);
    EXPECT_EQ(task.state + ":" + task.error_code.value_or(""), "failed:remote_revision_conflict");
    // Two versions: one from the phone and one from the desk. The refused save added none.
    EXPECT_EQ(versions(), 2);

    // The grant is revoked while a save waits.
    const std::string revoked = queued("ev-d5", "保存新版本 " + document_ref + " | 撤销后的稿子");
    // The grant was valid when the save was reserved. Failing now with "remote_scope_rejected"
    // shows that a waiting write does not outlive its grant.
    ASSERT_TRUE(revoke_write_grants(db, binding));
    run_governed_worker_cycle(worker);
    task = *load_remote_task(db, revoked);
    EXPECT_EQ(task.state + ":" + task.error_code.value_or(""), "failed:remote_scope_rejected");
    EXPECT_EQ(versions(), 2);
    // Refused writes tell nobody.
    EXPECT_EQ(told, (std::vector<std::string>{here, here}));
}

// A run that ends on a question: one plain choice reaches the phone as a
// card with a button per option, anything else sends the lawyer to the desk.
TEST_F(CaseMessages, AQuestionOfTheRunReachesThePhoneAsButtonsOrAsADeskCard) {
    // Builds one question in the form the run asks it. Free input is off unless a case turns it
    // on, and turning it on is enough to send the question to the desk.
    const auto question = [](std::string text, std::vector<std::string> options, bool allow_input = false) {
        return Json{{"question", std::move(text)}, {"options", std::move(options)}, {"allow_input", allow_input}};
    };
    const std::vector<std::string> nine{"一", "二", "三", "四", "五", "六", "七", "八", "九"};
    // Repeats a whole character given as text. A Chinese character is three bytes in UTF-8, so the
    // lengths below show that the limits count characters and not bytes.
    const auto repeated = [](std::string_view character, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += character;
        return text;
    };
    std::vector<std::string> eight_long;
    // 63 equal characters and one that differs give eight labels of 64 characters, each distinct,
    // so the case tests the length and not equal options.
    for (const char* last : {"一", "二", "三", "四", "五", "六", "七", "八"}) eight_long.push_back(repeated("甲", 63) + last);
    std::vector<std::string> one_too_long = eight_long;
    // The last label now has 65 characters while the other seven stay at 64. One label over the
    // limit sends the whole question to the desk.
    one_too_long.back() += "乙";
    // The cases sit on both sides of each limit: a question of 159 characters and a question mark
    // makes 160 and passes, one more does not; eight options pass and nine do not. The last one
    // shows that an option holding the case's id is kept off the phone.
    const struct {
        std::string name;
        Json questions;
        std::vector<std::string> buttons;  // empty: the desk card
    } cases[] = {
        {"three options", Json::array({question("借款是否已归还？", {"已归还", "未归还", "部分归还"})}),
         {"已归还", "未归还", "部分归还"}},
        {"eight options at their longest", Json::array({question(repeated("问", 159) + "？", eight_long)}), eight_long},
        {"a question one character too long", Json::array({question(repeated("问", 160) + "？", {"是", "否"})}), {}},
        {"an option one character too long", Json::array({question("选哪一项？", one_too_long)}), {}},
        {"nine options", Json::array({question("选哪一项？", nine)}), {}},
        {"a line break", Json::array({question("第一行\n第二行", {"是", "否"})}), {}},
        {"free input", Json::array({question("金额是多少？", {"十万"}, true)}), {}},
        {"two questions", Json::array({question("甲？", {"是", "否"}), question("乙？", {"是", "否"})}), {}},
        {"an option naming the case", Json::array({question("哪个案子？", {"就是" + case_id, "否"})}), {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script.questions = c.questions;
        const RemoteTask task = ask("ev-q" + std::to_string(++n), "借款归还了吗？");
        // The task completes in both forms: asking the question is how this run ended, whether the
        // phone or the desk is to answer it.
        ASSERT_EQ(task.state, "completed") << task.error_code.value_or("");
        const auto result = core::parse_json(*task.result_json);
        ASSERT_TRUE(result);
        // The card the phone got after the first one, and no "任务完成" over it.
        EXPECT_EQ(terminal_card(task.id), "<none>");
        auto conn = db.acquire();
        auto q = (*conn)->query(
            "SELECT CAST(payload AS TEXT), state FROM feishu_delivery_outbox WHERE idempotency_key = ?1",
            "remote:" + task.id + ":ask-user:waiting");
        ASSERT_TRUE(q && *q->step());
        const auto payload = core::parse_json(q->column_text(0));
        // The cycle that ran the task also delivered the card, so the delivery is already marked
        // as sent.
        EXPECT_EQ(q->column_text(1), "sent");
        q = std::unexpected(db::DbError{});
        conn = std::unexpected(db::DbError{});
        // The first card had gone out in the same cycle before the run ended, so the question
        // replaces its content and is not sent as a second message.
        EXPECT_EQ((*payload)["operation"], "update_card");
        const Json& card = (*payload)["card"];
        // The desk form keeps the question off the phone altogether: a fixed sentence, a code and
        // no options. The question's text is not shown even if just one option was at fault.
        if (c.buttons.empty()) {
            EXPECT_EQ(core::to_json_text(*result), R"({"result":"desktop_action_required","code":"desktop_action_required"})");
            EXPECT_EQ(card["state"], "desktop_action_required");
            EXPECT_EQ(card["content"], "该问题需要在卷宗台桌面工作台中补充信息。");
            EXPECT_FALSE(card.contains("fixedOptions"));
            continue;
        }
        EXPECT_EQ((*result)["result"], "waiting_user_input");
        // The revision on the card is what a press sends back as its expectation, so a question
        // that has changed since can be told from the one shown.
        EXPECT_EQ((*result)["request_revision"], 1);
        EXPECT_EQ((*result)["run_epoch"], task.workbench_run_epoch.value_or(0));
        const std::string request_ref = (*result)["user_input_request_ref"];
        EXPECT_EQ(card["state"], "waiting_user_input");
        EXPECT_EQ(card["stage"], "等待本人选择");
        EXPECT_EQ(card["content"], c.questions[0]["question"]);
        std::vector<std::string> labels;
        // A button carries everything needed to check a press: the request's reference, its
        // revision, the question's id and the answer. The answer is the label itself, so what the
        // lawyer reads is what is sent. With a single question the id is "q1".
        for (const auto& option : card["fixedOptions"]) {
            labels.push_back(option["label"]);
            EXPECT_EQ(core::to_json_text(option["value"]),
                      core::to_json_text(Json{{"schema", "quillmark.ask_user.v1"},
                                              {"userInputRequestRef", request_ref},
                                              {"expectedRequestRevision", 1},
                                              {"questionId", "q1"},
                                              {"answer", option["label"]}}));
        }
        // Comparing the lists checks the order too: the buttons stand as the run listed its
        // options.
        EXPECT_EQ(labels, c.buttons);
        // The reference names the question behind the card, and lives no longer than it.
        auto snapshot = load_remote_scope_snapshot(db, granted.scope_snapshot_id, false);
        ASSERT_TRUE(snapshot);
        auto resolved = resolve_remote_opaque_reference(db, binding, *snapshot, request_ref);
        ASSERT_TRUE(resolved) << resolved.error().text();
        EXPECT_EQ(resolved->entity_kind, "user_input_request");
        // The locator names the task whose card asked. Through it an answer finds the way back to
        // the asking task and its card.
        EXPECT_EQ(resolved->locator["parent_remote_task_id"], task.id);
        auto c2 = db.acquire();
        auto life = (*c2)->query(
            "SELECT julianday(o.expires_at) <= julianday(q.deadline_at) FROM remote_opaque_references o "
            "JOIN workbench_user_input_requests q ON q.request_id = o.entity_id WHERE o.opaque_ref = ?1",
            request_ref);
        ASSERT_TRUE(life && *life->step());
        EXPECT_EQ(life->column_int64(0), 1);
    }
}

// Every use of a reference reads again what it stands for: a run at its epoch
// through the chat's tie, a question while its phone task waits on this very
// reference and its deadline lies ahead, the chat's tie while one live session
// serves it, a restricted action while it waits queued for approval, and a
// document or version of a live workspace, a version by its document and number.
TEST_F(CaseMessages, AReferenceResolvesOnlyWhileWhatItNamesIsCurrent) {
    script.questions =
        Json::array({Json{{"question", "借款是否已归还？"}, {"options", {"已归还", "未归还"}}, {"allow_input", false}}});
    // One task supplies the run, the question and the conversation whose references are tested.
    // Each stale case then starts from a working reference and changes one fact.
    const RemoteTask task = ask("ev-refs", "借款归还了吗？");
    ASSERT_EQ(task.state, "completed") << task.error_code.value_or("");
    const auto result = *core::parse_json(*task.result_json);
    ASSERT_EQ(result["result"], "waiting_user_input");
    auto snapshot = load_remote_scope_snapshot(db, granted.scope_snapshot_id, false);
    ASSERT_TRUE(snapshot);
    // Turns a lookup into "ok" or the error's code, so lists of references can be compared in one
    // line each.
    const auto resolve = [&](const std::string& ref) -> std::string {
        auto r = resolve_remote_opaque_reference(db, binding, *snapshot, ref);
        return r ? "ok" : std::string(r.error().code());
    };
    const auto issue = [&](const std::string& kind, const std::string& entity, const Json& locator) {
        return *issue_remote_opaque_reference(db, binding, snapshot->snapshot_id, kind, entity, locator);
    };
    // The same entity and locator with one change, under a new reference text.
    const auto changed = [&](const std::string& ref, const char* key, const Json& value) {
        // Starts from the locator the reference really has, so the changed copy differs in this
        // one member. Setting and removing a member are separate cases, since an absent member is
        // not the same as a wrong one.
        auto r = resolve_remote_opaque_reference(db, binding, *snapshot, ref);
        EXPECT_TRUE(r) << ref;
        Json locator = r->locator;
        // A discarded JSON value cannot be a stored locator value, so it can serve as the sign for
        // removal and leaves null free to be used as a value.
        if (value.is_discarded()) locator.erase(key);
        else locator[key] = value;
        return issue(r->entity_kind, r->entity_id, locator);
    };
    const std::string run_ref = result["run_ref"];
    const std::string request_ref = result["user_input_request_ref"];
    const std::int64_t epoch = *task.workbench_run_epoch;
    std::string conversation_ref;
    {
        auto conn = db.acquire();
        // The conversation's reference was issued while the question's task was made, and the test
        // has no result to read it from, so the newest one for the chat's mapping is taken from
        // the table.
        auto q = (*conn)->query(
            "SELECT opaque_ref FROM remote_opaque_references WHERE entity_kind = 'conversation' AND entity_id = ?1 "
            "ORDER BY created_at DESC LIMIT 1",
            task.mapping_id);
        ASSERT_TRUE(q && *q->step());
        conversation_ref = q->column_text(0);
    }
    std::string document_id = core::new_uuid_v4();
    {
        auto txn = db::begin_immediate_transaction(db);
        ASSERT_TRUE(workbench::create_workbench_document_with_id(txn->conn(), document_id,
                                                                 {space, workspace_id, "代理词", principal}));
        // Saved against revision 1, the revision of a new document, which gives it version 1. The
        // version references below need that version to exist.
        ASSERT_TRUE(workbench::save_workbench_document_body(txn->conn(), space, document_id, 1, "正文", principal));
        ASSERT_TRUE(txn->commit());
    }
    const Json in_workspace{{"workspace_id", workspace_id}, {"case_id", case_id}};
    Json version_locator = in_workspace;
    version_locator["document_id"] = document_id;
    version_locator["version"] = 1;
    // The locator of an action waiting for approval: the purpose says so, and the rest ties it to
    // the chat, session, run and epoch that asked for it.
    const Json task_locator{{"purpose", "restricted_action"},
                            {"workspace_id", workspace_id},
                            {"case_id", case_id},
                            {"conversation_mapping_id", task.mapping_id},
                            {"session_id", *task.workbench_session_id},
                            {"run_id", *task.workbench_run_id},
                            {"run_epoch", epoch}};
    const Json gone = Json(Json::value_t::discarded);
    const std::string document_ref = issue("document", document_id, in_workspace);
    const std::vector<std::pair<std::string, std::string>> current = {
        {"run", run_ref},
        {"question", request_ref},
        {"conversation", conversation_ref},
        {"document", document_ref},
        {"version named one way", issue("document_version", document_id + "@1", version_locator)},
        {"version named another way", issue("document_version", "v", version_locator)},
    };
    for (const auto& [name, ref] : current) EXPECT_EQ(resolve(ref), "ok") << name;
    // All of these references are stored and inside their lifetime; what they name is what fails.
    // An epoch written as 1.0 is refused although it equals 1 as a number, so the locator's types
    // count too. An extra "note" in a question's locator gives a second reference that its phone
    // task does not wait on.
    const std::vector<std::pair<std::string, std::string>> stale = {
        {"run at epoch 0", changed(run_ref, "run_epoch", 0)},
        {"run epoch written 1.0", changed(run_ref, "run_epoch", static_cast<double>(epoch))},
        {"run at an epoch it never had", changed(run_ref, "run_epoch", epoch + 1)},
        {"run through another chat's tie", changed(run_ref, "conversation_mapping_id", core::new_uuid_v4())},
        {"run without its session", changed(run_ref, "session_id", gone)},
        {"question its phone task does not wait on", changed(request_ref, "note", "x")},
        {"question at another revision", changed(request_ref, "request_revision", 2)},
        {"conversation named by another chat", changed(conversation_ref, "transport_conversation_id", "oc_other")},
        {"version that was never saved", issue("document_version", "v", [&] {
             Json l = version_locator;
             // Version 1 is the document's one saved body, so 2 names nothing even though document
             // and workspace are right.
             l["version"] = 2;
             return l;
         }())},
        {"a task that is not a restricted action", issue("task", task.id, [&] {
             Json l = task_locator;
             // Names the same task with another purpose. The entry after it has the right purpose,
             // but the task is completed, so it fails for its state.
             l["purpose"] = "view";
             return l;
         }())},
        {"a restricted action no longer waiting", issue("task", task.id, task_locator)},
    };
    for (const auto& [name, ref] : stale) EXPECT_EQ(resolve(ref), "reference_invalid") << name;

    // A restricted action waiting for approval, and then decided.
    const std::string action_ref = issue("task", task.id, task_locator);
    // Puts the completed task back to queued with a pending approval, the state a restricted
    // action waits in. The reference issued a moment earlier serves now, which shows that the
    // state is read at each use and not when the reference is issued.
    db::testing::exec_unguarded(db, "remote_task_queue",
                                "UPDATE remote_task_queue SET state = 'queued', terminal_at = NULL, approval_state = "
                                "'pending' WHERE id = '" + task.id + "'",
                                true);
    EXPECT_EQ(resolve(action_ref), "ok");
    EXPECT_EQ(resolve(request_ref), "reference_invalid");  // its phone task no longer completed
    // Once the decision is made there is nothing left to approve, so the same reference stops
    // serving although the task is still queued.
    db::testing::exec_unguarded(db, "remote_task_queue",
                                "UPDATE remote_task_queue SET approval_state = 'approved' WHERE id = '" + task.id + "'",
                                true);
    EXPECT_EQ(resolve(action_ref), "reference_invalid");
    // Restores the completed state, and the question's reference serves again. Nothing is spent by
    // a refused lookup.
    db::testing::exec_unguarded(db, "remote_task_queue",
                                "UPDATE remote_task_queue SET state = 'completed', terminal_at = created_at, "
                                "approval_state = 'not_required' WHERE id = '" + task.id + "'",
                                true);
    EXPECT_EQ(resolve(request_ref), "ok");

    // A question whose deadline passed, its reference still inside its lifetime.
    const std::string past = "2026-01-01T00:00:00+00:00";
    // The deadline is moved in the three places that record it: the request, the waiting task's
    // result and the reference's locator. They keep agreeing, so the refusal can come from the
    // passed time and not from a mismatch between them.
    for (const auto& [table, sql] : std::vector<std::pair<std::string, std::string>>{
             {"workbench_user_input_requests", "UPDATE workbench_user_input_requests SET deadline_at = '" + past +
                                                   "' WHERE request_id = (SELECT entity_id FROM remote_opaque_references "
                                                   "WHERE opaque_ref = '" + request_ref + "')"},
             {"remote_task_queue", "UPDATE remote_task_queue SET result_json = json_set(result_json, '$.deadline_at', '" +
                                       past + "') WHERE id = '" + task.id + "'"},
             {"remote_opaque_references", "UPDATE remote_opaque_references SET locator_json = json_set(locator_json, "
                                          "'$.deadline_at', '" + past + "') WHERE opaque_ref = '" + request_ref + "'"}})
        db::testing::exec_unguarded(db, table, sql, true);
    EXPECT_EQ(resolve(request_ref), "reference_invalid");

    // A chat whose session is no longer live, and a workspace archived meanwhile.
    db::testing::exec_unguarded(db, "agent_sessions",
                                "UPDATE agent_sessions SET state = 'closed' WHERE id = '" + *task.workbench_session_id + "'",
                                true);
    EXPECT_EQ(resolve(conversation_ref), "reference_invalid");
    db::testing::exec_unguarded(db, "workbench_workspaces",
                                "UPDATE workbench_workspaces SET archived_at = '2026-01-02T00:00:00+00:00' WHERE id = '" +
                                    workspace_id + "'",
                                true);
    // The document is unchanged and its reference unexpired, yet an archived workspace takes its
    // documents out of the phone's reach, and the run's reference with them.
    EXPECT_EQ(resolve(document_ref), "reference_invalid");
    EXPECT_EQ(resolve(run_ref), "reference_invalid");
}

// A question the phone was asked, answered at the desk instead: the desk's
// answer claims it and continues the run as a desk turn (bound to no phone
// task); a press of the card's button afterwards finds the question no
// longer open and reserves nothing. The desk writes nothing else into the
// conversation.
TEST_F(CaseMessages, APhoneQuestionAnsweredAtTheDeskIsTakenThere) {
    script.questions = Json::array({Json{{"question", "借款是否已归还？"}, {"options", {"已归还", "未归还"}}}});
    const RemoteTask asked = ask("ev-d0", "借款归还了吗？");
    ASSERT_EQ(asked.state, "completed") << asked.error_code.value_or("");
    // Reset so that a further phone run, if one were started by mistake, would not ask the
    // question again and blur the counts below.
    script.questions.reset();
    const Json waiting = *core::parse_json(*asked.result_json);
    ASSERT_EQ(waiting["result"], "waiting_user_input");
    std::string request_id, receipt;
    std::int64_t revision = 0;
    // Gives id, revision, state and the request id of the answer that claimed the question, with
    // an empty text while nobody has.
    const auto request_row = [&] {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT request_id, revision, state, COALESCE(answer_operation_request_id, '') FROM "
                                "workbench_user_input_requests WHERE run_id = ?1",
                                *asked.workbench_run_id);
        EXPECT_TRUE(q && *q->step());
        return std::tuple{q->column_text(0), q->column_int64(1), q->column_text(2), q->column_text(3)};
    };
    // Takes the id and revision as they stand while the question is open. Both the desk's answer
    // and the later press use this revision, so the press is refused for the question's state and
    // not for a made-up number.
    std::tie(request_id, revision, std::ignore, std::ignore) = request_row();
    {
        auto conn = db.acquire();
        // The receipt of the first card is the message a button press names, also after the card
        // was updated to show the question.
        auto q = (*conn)->query("SELECT transport_receipt FROM feishu_delivery_outbox WHERE remote_task_id = ?1 "
                                "AND delivery_kind = 'task_card_initial'",
                                asked.id);
        ASSERT_TRUE(q && *q->step());
        receipt = q->column_text(0);
    }
    const int phone_runs = runs;

    // The desk's message into the phone's conversation is refused.
    std::int64_t workspace_revision = 0, session_revision = 0;
    {
        auto conn = db.acquire();
        // The current revisions of workspace and session go into the typed message, so its refusal
        // cannot be put down to an outdated page.
        auto q = (*conn)->query("SELECT (SELECT revision FROM workbench_workspaces WHERE id = ?1), "
                                "(SELECT revision FROM agent_sessions WHERE id = ?2)",
                                workspace_id, *asked.workbench_session_id);
        ASSERT_TRUE(q && *q->step());
        workspace_revision = q->column_int64(0);
        session_revision = q->column_int64(1);
    }
    std::vector<workbench_messages::WorkbenchTurnRequest> desk_turns;
    // Stands for the desk's engine and merely records the turn. The phone's scripted engine is not
    // involved, so the two kinds of run can be counted apart.
    const workbench_messages::TurnDispatch desk =
        [&](const workbench_messages::WorkbenchTurnRequest& turn) -> std::expected<void, std::string> {
        desk_turns.push_back(turn);
        return {};
    };
    workbench_messages::WorkbenchMessageInput typed;
    typed.workspace_id = workspace_id;
    typed.expected_workspace_revision = workspace_revision;
    typed.session_id = *asked.workbench_session_id;
    typed.expected_session_revision = session_revision;
    typed.request_id = core::new_uuid_v4();
    typed.content = "桌面补充一句";
    auto refused = workbench_messages::send_workbench_message(typed, core::sha256_hex(typed.content), std::nullopt, db,
                                                              space, desk);
    // A refusal by rule comes back as an outcome with status Rejected, not as an error; the error
    // side is for calls that could not be judged.
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, workbench_messages::WorkbenchMessageOutcome::Status::Rejected);
    EXPECT_EQ(refused->code, "workbench_message_scope_rejected");
    EXPECT_TRUE(desk_turns.empty());

    // Answered at the desk: taken, and continued as a desk turn.
    const std::string desk_request = core::new_uuid_v4();
    // The answer goes in as "<question> → <choice>" under a request id of its own, which is then
    // found on the question as the one that claimed it.
    auto answered = workbench_messages::answer_workbench_user_input(
        {request_id, revision, desk_request, "借款是否已归还？ → 未归还"}, space, db, nullptr, desk);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, workbench_messages::WorkbenchMessageOutcome::Status::Accepted) << answered->code;
    ASSERT_EQ(desk_turns.size(), 1u);
    EXPECT_EQ(desk_turns[0].session_id, *asked.workbench_session_id);
    // A desk turn carries no remote ports, so the run it starts is bound to no phone task and its
    // reads go through no phone receipt.
    EXPECT_FALSE(desk_turns[0].remote_run.has_value());
    const auto [id_after, revision_after, state_after, claimed_by] = request_row();
    // The exact state is left open, because the engine here records the turn and starts no run. It
    // is enough that the question is taken and by whom.
    EXPECT_NE(state_after, "pending");
    EXPECT_EQ(claimed_by, desk_request);

    // The phone's button pressed afterwards: the question is no longer open,
    // so no answer task is reserved for the press.
    auto press = reserve_card_action_callback(
        db, CardActionPress{"ev-d-press", receipt, "ou_lawyer", "tenant-1",
                            AskUserValue{waiting["user_input_request_ref"].get<std::string>(), revision, "q1", "已归还"}});
    // Refused at the reservation, so there is no row and nothing for the worker to do; the count
    // and the cycle below confirm both.
    ASSERT_FALSE(press);
    EXPECT_EQ(press.error().kind, RemoteBridgeError::Kind::ScopeViolation);
    {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT COUNT(*) FROM remote_task_queue WHERE task_kind = 'answer_ask_user' AND "
                                "event_id = 'ev-d-press'");
        ASSERT_TRUE(q && *q->step());
        EXPECT_EQ(q->column_int64(0), 0);
    }
    run_governed_worker_cycle(worker);
    EXPECT_EQ(runs, phone_runs);
    // The claim still belongs to the desk's request: the late press did not take the question
    // over.
    EXPECT_EQ(std::get<3>(request_row()), desk_request);
}

// A button pressed on the question's card: reserved once as an answer task,
// which answers the question through the desk's answer road, the new run
// bound to it; presses that no longer fit are refused or end with a reason.
TEST_F(CaseMessages, AnAnswerPressedOnThePhoneReachesTheQuestionOnce) {
    script.questions = Json::array({Json{{"question", "借款是否已归还？"}, {"options", {"已归还", "未归还", "部分归还"}}}});
    const RemoteTask asked = ask("ev-a0", "借款归还了吗？");
    ASSERT_EQ(asked.state, "completed") << asked.error_code.value_or("");
    script.questions.reset();
    // The reference is the one on the buttons. The same text is used for each press of this test,
    // with revision, answer and user varied around it.
    const std::string request_ref = (*core::parse_json(*asked.result_json))["user_input_request_ref"];
    std::string receipt, request_id;
    {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT transport_receipt FROM feishu_delivery_outbox WHERE remote_task_id = ?1 "
                                "AND delivery_kind = 'task_card_initial'",
                                asked.id);
        ASSERT_TRUE(q && *q->step());
        receipt = q->column_text(0);
    }
    // By default a fitting press by the lawyer on the question's first card. The event id is the
    // caller's, since the event decides whether a press counts as new or as a repeat.
    const auto press = [&](const std::string& event, std::string answer, std::int64_t revision = 1,
                           std::string question = "q1", std::string user = "ou_lawyer") {
        return reserve_card_action_callback(
            db, CardActionPress{event, receipt, std::move(user), "tenant-1",
                                AskUserValue{request_ref, revision, std::move(question), std::move(answer)}});
    };
    const auto request_state = [&] {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT state FROM workbench_user_input_requests WHERE run_id = ?1",
                                *asked.workbench_run_id);
        EXPECT_TRUE(q && *q->step());
        return q->column_text(0);
    };
    // Reads "state|stage|code" of the card written for an answer's end. Its key holds
    // ":ask-user:answer:terminal", which keeps it apart from the card that asked and the one that
    // reports the continuation.
    const auto card_of = [&](const std::string& task_id) {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE idempotency_key = ?1",
                                "remote:" + task_id + ":ask-user:answer:terminal");
        if (!q || !*q->step()) return std::string("<none>");
        const auto card = (*core::parse_json(q->column_text(0)))["card"];
        return card["state"].get<std::string>() + "|" + card["stage"].get<std::string>() + "|" +
               (card.contains("error_code") ? card["error_code"].get<std::string>() : "-");
    };

    // Presses that do not fit the open question write nothing.
    const struct {
        std::string name, answer, question, user;
        std::int64_t revision;
        RemoteBridgeError::Kind kind;
    } refused[] = {
        {"another question id", "未归还", "Q1", "ou_lawyer", 1, RemoteBridgeError::Kind::InvalidInput},
        {"an answer not on the card", "未归还 ", "q1", "ou_lawyer", 1, RemoteBridgeError::Kind::InvalidInput},
        {"another user's press", "未归还", "q1", "ou_other", 1, RemoteBridgeError::Kind::ScopeViolation},
        {"a moved revision", "未归还", "q1", "ou_lawyer", 2, RemoteBridgeError::Kind::ReferenceInvalid},
    };
    int n = 0;
    for (const auto& r : refused) {
        auto done = press("ev-bad-" + std::to_string(++n), r.answer, r.revision, r.question, r.user);
        ASSERT_FALSE(done) << r.name;
        EXPECT_EQ(done.error().kind, r.kind) << r.name;
    }

    // The AI unavailable: the answer is not taken and the card still waits.
    const auto engine = worker->execute;
    // An environment without an engine. The authority and the question are in order, so what stops
    // the answer is the lack of an AI to continue with.
    worker->execute = [&](const RemoteTask& task) { return execute_remote_command_task(RemoteTaskEnv{&db, {}, {}, {}}, task); };
    auto first = press("ev-press-1", "未归还");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->task_kind, "answer_ask_user");
    EXPECT_EQ(first->state, "queued");
    run_governed_worker_cycle(worker);
    const RemoteTask unavailable = *load_remote_task(db, first->id);
    // The task itself completes and the failure stands in its result, marked as retryable. The
    // question stays pending and its card goes back to waiting, so the lawyer can press again.
    EXPECT_EQ(unavailable.state, "completed");
    EXPECT_EQ(core::to_json_text(*core::parse_json(*unavailable.result_json)),
              R"({"result":"answer_failed","user_input_request_ref":")" + request_ref +
                  R"(","code":"answer_dispatch_unavailable","retryable":true})");
    EXPECT_EQ(card_of(first->id), "waiting_user_input|暂时未能继续|answer_dispatch_unavailable");
    EXPECT_EQ(request_state(), "pending");

    // Pressed in time, but the question's reference has run out before the worker takes the answer.
    worker->execute = engine;
    auto expired = press("ev-press-late", "未归还");
    ASSERT_TRUE(expired) << expired.error().text();
    // The real expiry is kept aside, because the same reference is needed for the presses after
    // this one.
    std::string expires_at;
    {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT expires_at FROM remote_opaque_references WHERE opaque_ref = ?1", request_ref);
        ASSERT_TRUE(q && *q->step());
        expires_at = q->column_text(0);
    }
    const auto expire_reference = [&](const std::string& at) {
        db::testing::exec_unguarded(db, "remote_opaque_references",
                                    "UPDATE remote_opaque_references SET expires_at = '" + at + "' WHERE opaque_ref = '" +
                                        request_ref + "'");
    };
    expire_reference("2020-01-01T00:00:00+00:00");
    run_governed_worker_cycle(worker);
    const RemoteTask too_late = *load_remote_task(db, expired->id);
    EXPECT_EQ(too_late.state, "completed");
    // The press was in time, but the reference is read again when the worker takes the task, and
    // that reading decides. The question is left pending: an expired reference closes the phone's
    // road and not the question.
    EXPECT_EQ((*core::parse_json(*too_late.result_json))["code"], "request_expired");
    EXPECT_EQ(card_of(expired->id), "failed|未能继续处理|request_expired");
    EXPECT_EQ(request_state(), "pending");
    expire_reference(expires_at);

    // Pressed again with the AI there: one task for the event, however often it comes.
    auto second = press("ev-press-2", "未归还");
    ASSERT_TRUE(second) << second.error().text();
    auto again = press("ev-press-2", "未归还");
    ASSERT_TRUE(again);
    // The same event with the same answer gives back the first task. With another answer it is a
    // conflict, since one event cannot have carried two choices.
    EXPECT_EQ(again->id, second->id);
    auto other_answer = press("ev-press-2", "已归还");
    ASSERT_FALSE(other_answer);
    EXPECT_EQ(other_answer.error().kind, RemoteBridgeError::Kind::RevisionConflict);
    // A second press of the card before the first ran: run after it, it finds the question taken.
    auto twice = press("ev-press-2b", "部分归还");
    ASSERT_TRUE(twice) << twice.error().text();
    // One cycle takes both waiting answers in their order. The first claims the question, and the
    // second then finds it changed and ends with "request_changed" without a run.
    run_governed_worker_cycle(worker);
    EXPECT_EQ(card_of(twice->id), "failed|未能继续处理|request_changed");
    const RemoteTask accepted = *load_remote_task(db, second->id);
    ASSERT_EQ(accepted.state, "completed") << accepted.error_code.value_or("");
    const auto result = core::parse_json(*accepted.result_json);
    EXPECT_EQ((*result)["result"], "answer_accepted");
    // The answer continues the session in its next epoch: the asking run had epoch 1, the
    // continuation has 2. The task is bound to that new run, not to the one that asked.
    EXPECT_EQ((*result)["new_run_epoch"], *asked.workbench_run_epoch + 1);
    EXPECT_EQ(accepted.workbench_run_epoch, *asked.workbench_run_epoch + 1);
    EXPECT_EQ(card_of(second->id), "completed|已接收继续处理|-");
    EXPECT_NE(request_state(), "pending");

    // The question is answered: a later press of the same card is refused.
    auto late = press("ev-press-3", "已归还");
    // Before the worker ran, a second press could still be reserved, because the question was
    // open. Now it is answered and the reservation itself refuses.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, RemoteBridgeError::Kind::ScopeViolation);
}

// A question asked before the task's first card left: that card, still
// waiting to go, becomes the question; one the channel failed or left in
// doubt is never overwritten.
TEST_F(CaseMessages, AQuestionTakesTheFirstCardOnlyWhileItHasNotGone) {
    script.questions = Json::array({Json{{"question", "借款是否已归还？"}, {"options", {"已归还", "未归还"}}}});
    // A card still pending can be rewritten before it leaves. For a failed or uncertain one it is
    // not known what the phone shows, so the question cannot be published through it.
    const struct {
        const char* initial_state;  // of the first card when the run ends
        bool published;
    } cases[] = {{"pending", true}, {"failed", false}, {"uncertain", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial_state);
        // Reserved without a cycle, since a cycle would deliver the first card before the run ends
        // and there would be no waiting card left to test.
        auto r = reserve_governed_event(db, {binding.id, "ev-f" + std::to_string(++n), "oc_chat", "ou_lawyer",
                                             "借款归还了吗？"});
        ASSERT_TRUE(r) << r.error().text();
        // Claimed and run at once, before any delivery.
        exec("UPDATE remote_task_queue SET state = 'running', started_at = '" + core::now_rfc3339() +
             "', updated_at = '" + core::now_rfc3339() + "', attempt_count = 1 WHERE id = '" + r->task.id + "'");
        if (std::string_view(c.initial_state) != "pending")
            db::testing::exec_unguarded(db, "feishu_delivery_outbox",
                                        "UPDATE feishu_delivery_outbox SET state = '" + std::string(c.initial_state) +
                                            "' WHERE id = '" + r->initial_card.id + "'",
                                        true);
        // Calls the execution directly on the row set to running, in place of the worker that
        // would have claimed it.
        const auto ran = execute_remote_command_task(
            RemoteTaskEnv{&db, [this](const auto& turn, const auto& plan) { return simulated_run(turn, plan); }},
            *load_remote_task(db, r->task.id));
        const RemoteTask task = *load_remote_task(db, r->task.id);
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE id = ?1",
                                r->initial_card.id);
        ASSERT_TRUE(q && *q->step());
        const Json first = *core::parse_json(q->column_text(0));
        q = (*conn)->query("SELECT 1 FROM feishu_delivery_outbox WHERE remote_task_id = ?1 AND idempotency_key = ?2",
                           r->task.id, "remote:" + r->task.id + ":ask-user:waiting");
        ASSERT_TRUE(q);
        const bool status_card = *q->step();
        q = std::unexpected(db::DbError{});
        conn = std::unexpected(db::DbError{});
        // No separate status card in any of the cases: while the first card has not gone there is
        // nothing on the phone to update.
        EXPECT_FALSE(status_card);
        if (c.published) {
            ASSERT_TRUE(ran) << ran.error().text();
            EXPECT_EQ(task.state, "completed");
            EXPECT_EQ((*core::parse_json(*task.result_json))["result"], "waiting_user_input");
            // The operation remains a first sending with no parent delivery, so the phone receives
            // the question as its first card and not an empty card followed by an update.
            EXPECT_EQ(first["operation"], "send_card");
            EXPECT_TRUE(first["parent_delivery_id"].is_null());
            EXPECT_EQ(first["card"]["state"], "waiting_user_input");
            EXPECT_EQ(first["card"]["content"], "借款是否已归还？");
            EXPECT_EQ(first["card"]["fixedOptions"][1]["label"], "未归还");
        } else {
            ASSERT_FALSE(ran);
            // The run itself had finished; it is the publishing that is refused. The task
            // therefore must not count as completed, as nobody would know of the question.
            EXPECT_EQ(ran.error().kind, RemoteBridgeError::Kind::RevisionConflict);
            EXPECT_NE(task.state, "completed");
            EXPECT_NE(first["card"]["state"], "waiting_user_input");
        }
        // The chat is free for the next case.
        exec("UPDATE remote_task_queue SET state = 'failed', error_code = 'remote_task_failed', terminal_at = '" +
             core::now_rfc3339() + "' WHERE id = '" + r->task.id + "' AND state = 'running'");
        // Withdraws the question still open, so the next case's run starts in a session without
        // one.
        exec("UPDATE workbench_user_input_requests SET state = 'cancelled', revision = revision + 1 "
             "WHERE state = 'pending'");
    }
}

// What became of the run an accepted answer continued reaches the question's
// card once that run has ended.
TEST_F(CaseMessages, TheEndOfAnAnswersContinuationReachesThePhone) {
    // One question text serves for the first asking and, in the case that asks again, for the
    // continuation's own question.
    const Json question = Json::array({Json{{"question", "借款是否已归还？"}, {"options", {"已归还", "未归还"}}}});
    struct Case {
        const char* name;
        std::string state;                  // how the continuation ends
        std::optional<std::string> answer;  // its answer
        bool asks_again = false;
        std::string card;                   // "<ref>" stands for the new run's reference
    };
    // An answer that names a local path is reported like an absent one: the run completed and the
    // reference is given, the text is not. A continuation that asks anew is sent to the desk
    // instead of opening a second question on the phone.
    const std::vector<Case> cases = {
        {"an answer", "completed", "借款尚未归还，建议起诉。", false, "completed|任务完成|借款尚未归还，建议起诉。\n\n结果引用：<ref>"},
        {"no answer", "completed", std::nullopt, false, "completed|任务完成|运行已完成。结果引用：<ref>"},
        {"an answer naming a local path", "completed", "见 /home/lawyer/案卷.docx", false,
         "completed|任务完成|运行已完成。结果引用：<ref>"},
        {"a new question", "running", std::nullopt, true, "desktop_action_required|请回桌面工作台处理|该问题需要在卷宗台桌面工作台中补充信息。"},
        {"a failed run", "failed", std::nullopt, false, "failed|任务未完成|卷宗台已记录失败，未执行隐式重试。"},
        {"a run still going, then done", "running", std::nullopt, false, "completed|任务完成|运行已完成。结果引用：<ref>"},
    };
    // Gives the card's text and the task it belongs to. The key is built from the answering task,
    // while the delivery is filed under the task that asked.
    const auto continuation_card = [&](const std::string& task_id) {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT CAST(payload AS TEXT), remote_task_id FROM feishu_delivery_outbox "
                                "WHERE idempotency_key = ?1",
                                "remote:" + task_id + ":ask-user:continuation:terminal");
        if (!q || !*q->step()) return std::pair<std::string, std::string>("<none>", "");
        const auto card = (*core::parse_json(q->column_text(0)))["card"];
        return std::pair(card["state"].get<std::string>() + "|" + card["stage"].get<std::string>() + "|" +
                             card["content"].get<std::string>(),
                         q->column_text(1));
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string k = std::to_string(++n);
        // Back to the defaults first, so a continuation state or answer of the previous case does
        // not leak into this one's first run.
        script = Script{};
        script.questions = question;
        const RemoteTask asked = ask("ev-c" + k, "借款归还了吗？");
        ASSERT_EQ(asked.state, "completed") << asked.error_code.value_or("");
        const std::string request_ref = (*core::parse_json(*asked.result_json))["user_input_request_ref"];
        std::string receipt;
        {
            auto conn = db.acquire();
            auto q = (*conn)->query("SELECT transport_receipt FROM feishu_delivery_outbox WHERE remote_task_id = ?1 "
                                    "AND delivery_kind = 'task_card_initial'",
                                    asked.id);
            ASSERT_TRUE(q && *q->step());
            receipt = q->column_text(0);
        }
        // Must be reset before the press is carried out: the scripted engine asks whenever
        // questions are set, so the continuation would ask too.
        script.questions.reset();
        script.continuation_state = c.state;
        script.continuation_answer = c.answer;
        auto pressed = reserve_card_action_callback(
            db, CardActionPress{"ev-p" + k, receipt, "ou_lawyer", "tenant-1", AskUserValue{request_ref, 1, "q1", "未归还"}});
        ASSERT_TRUE(pressed) << pressed.error().text();
        // The first cycle carries out the answer and starts the continuation. The report needs
        // another cycle, because it is made from a run that has already ended.
        run_governed_worker_cycle(worker);
        const RemoteTask answered = *load_remote_task(db, pressed->id);
        ASSERT_EQ((*core::parse_json(*answered.result_json))["result"], "answer_accepted");
        const std::string new_ref = (*core::parse_json(*answered.result_json))["new_run_ref"];
        run_governed_worker_cycle(worker);
        // A run still going is not reported, however many cycles pass. The test then ends the run
        // by hand and one more cycle brings the card.
        if (c.state == "running") {
            EXPECT_EQ(continuation_card(answered.id).first, "<none>");
            // The scripted continuation does not settle the old question, so it is marked as
            // answered here before the new one is asked in the same session.
            if (c.asks_again) {
                // The continuation took the answer and asks the lawyer anew.
                db::testing::exec_unguarded(db, "workbench_user_input_requests",
                                            "UPDATE workbench_user_input_requests SET state = 'answered' "
                                            "WHERE run_id = '" + *asked.workbench_run_id + "'",
                                            true);
                ASSERT_TRUE(agent_store::begin_user_input_request(
                    db, {space, workspace_id, *answered.workbench_session_id, *answered.workbench_run_id,
                         *answered.workbench_run_epoch},
                    question));
            }
            // The run completes with its new question open, and that is what turns the report from
            // a plain end into a card for the desk.
            exec("UPDATE agent_runs SET state = 'completed' WHERE id = '" + *answered.workbench_run_id + "'");
            run_governed_worker_cycle(worker);
        }
        const auto [card, owner] = continuation_card(answered.id);
        // "<ref>" in the expected text is replaced by the reference from the answer's result, so
        // the card must name the continuation's run and not the one that asked.
        EXPECT_EQ(card, std::regex_replace(c.card, std::regex("<ref>"), new_ref));
        EXPECT_EQ(owner, asked.id);  // the question's own card is updated
        // The question was left open for the desk. It is withdrawn so that the chat holds no open
        // question if further cases follow.
        if (c.asks_again)  // left for the desk, where it ends
            db::testing::exec_unguarded(db, "workbench_user_input_requests",
                                        "UPDATE workbench_user_input_requests SET state = 'cancelled' "
                                        "WHERE run_id = '" + *answered.workbench_run_id + "'",
                                        true);
    }
}

// An answer a restart interrupted: taken when the desk's records prove the
// new run got it, otherwise closed without sending it again.
TEST_F(CaseMessages, AnAnswerInterruptedByARestartIsSettledFromWhatTheDeskRecorded) {
    // Asks, finds the card's receipt and presses the second option, but runs no cycle afterwards.
    // The returned answer task is still queued, so each block decides how far it gets before the
    // restart.
    const auto ask_question = [&](const std::string& event) {
        script.questions = Json::array({Json{{"question", "借款是否已归还？"}, {"options", {"已归还", "未归还"}}}});
        const RemoteTask asked = ask(event, "借款归还了吗？");
        script.questions.reset();
        EXPECT_EQ(asked.state, "completed");
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT transport_receipt FROM feishu_delivery_outbox WHERE remote_task_id = ?1 "
                                "AND delivery_kind = 'task_card_initial'",
                                asked.id);
        EXPECT_TRUE(q && *q->step());
        const std::string receipt = q->column_text(0);
        const std::string ref = (*core::parse_json(*asked.result_json))["user_input_request_ref"];
        auto pressed = reserve_card_action_callback(
            db, CardActionPress{event + "-press", receipt, "ou_lawyer", "tenant-1", AskUserValue{ref, 1, "q1", "未归还"}});
        EXPECT_TRUE(pressed) << pressed.error().text();
        return std::pair{asked, *pressed};
    };
    // Puts the task into the state a restart leaves behind: in doubt, with no result and no end
    // time. The run binding stays as it was, and that is what the reconcile can go by.
    const auto in_doubt = [&](const std::string& id) {
        db::testing::exec_unguarded(db, "remote_task_queue",
                                    "UPDATE remote_task_queue SET state = 'uncertain', result_json = NULL, "
                                    "error_code = 'worker_restart_interrupted', terminal_at = NULL WHERE id = '" + id + "'");
    };
    // Hands over the task's stored identity and, if it has one, its run binding, as the start of
    // the program would.
    const auto reconcile = [&](const RemoteTask& t) {
        return reconcile_interrupted_remote_task(db, {t.id, t.binding_id, t.binding_revision, t.scope_snapshot_id,
                                                      t.task_kind, t.workbench_session_id, t.workbench_run_id,
                                                      t.workbench_run_epoch});
    };
    const auto request_of = [&](const RemoteTask& asked) {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT state || ':' || revision FROM workbench_user_input_requests WHERE run_id = ?1",
                                *asked.workbench_run_id);
        EXPECT_TRUE(q && *q->step());
        return q->column_text(0);
    };
    // Joins state, code and "result/code" into one text, with "-" for what is absent, so one
    // comparison covers everything the settlement wrote.
    const auto outcome = [&](const std::string& id) {
        const RemoteTask t = *load_remote_task(db, id);
        std::string stored = "-";
        if (t.result_json) {
            const Json r = *core::parse_json(*t.result_json);
            stored = r["result"].get<std::string>() + "/" + (r.contains("code") ? r["code"].get<std::string>() : "-");
        }
        return t.state + ":" + t.error_code.value_or("-") + ":" + stored;
    };

    // The answer never left: its question is closed, the card says so.
    {
        const auto [asked, pressed] = ask_question("ev-i1");
        in_doubt(pressed.id);
        ASSERT_TRUE(reconcile(*load_remote_task(db, pressed.id)));
        // The task was never claimed, so no run is bound to it. It completes with a code that says
        // the answer's way is unproved, and the question is cancelled at revision 2 rather than
        // left open for a second sending.
        EXPECT_EQ(outcome(pressed.id), "completed:answer_dispatch_uncertain:answer_failed/answer_dispatch_uncertain");
        EXPECT_EQ(request_of(asked), "cancelled:2");
    }
    // The answer reached its new run before the restart: it counts as taken.
    {
        const auto [asked, pressed] = ask_question("ev-i2");
        run_governed_worker_cycle(worker);
        ASSERT_EQ(outcome(pressed.id), "completed:-:answer_accepted/-");
        // The finished answer is put back in doubt and its result erased. The bound run and the
        // answered question are enough to write the same result again, without another turn.
        in_doubt(pressed.id);
        ASSERT_TRUE(reconcile(*load_remote_task(db, pressed.id)));
        EXPECT_EQ(outcome(pressed.id), "completed:-:answer_accepted/-");
        EXPECT_EQ(request_of(asked), "answered:2");
    }
    // Its chain to the question is gone: failed here, the question withdrawn at the desk.
    {
        const auto [asked, pressed] = ask_question("ev-i3");
        in_doubt(pressed.id);
        // Breaks the link by giving the asking task's result an epoch, 99, that its run never had.
        // The answer can then no longer be traced to a question through the phone's records.
        db::testing::exec_unguarded(db, "remote_task_queue",
                                    "UPDATE remote_task_queue SET result_json = json_set(result_json, '$.run_epoch', 99) "
                                    "WHERE id = '" + asked.id + "'");
        ASSERT_TRUE(reconcile(*load_remote_task(db, pressed.id)));
        // This one fails, where the first block completed: without the chain there is no asking
        // task to report to. The question is withdrawn all the same, so it does not stay open for
        // good.
        EXPECT_EQ(outcome(pressed.id), "failed:answer_reconcile_authority_missing:answer_failed/answer_dispatch_uncertain");
        EXPECT_EQ(request_of(asked), "cancelled:2");
    }
}

// A question on the phone nobody answers closes at its deadline, and a
// press after that is refused.
TEST_F(CaseMessages, AQuestionLeftUnansweredOnThePhoneClosesAtItsDeadline) {
    script.questions = Json::array({Json{{"question", "借款是否已归还？"}, {"options", {"已归还", "未归还"}}}});
    const RemoteTask asked = ask("ev-d-0", "借款归还了吗？");
    ASSERT_EQ(asked.state, "completed");
    const std::string ref = (*core::parse_json(*asked.result_json))["user_input_request_ref"];
    // The sweep takes the time as an argument, so the test moves the clock 31 minutes ahead and
    // need not wait or change a stored deadline.
    const auto closed = agent_store::sweep_remote_ask_user_deadlines(
        db, core::system_clock_instance().now() + std::chrono::minutes(31));
    ASSERT_EQ(closed.size(), 1u);
    const RemoteTask after = *load_remote_task(db, asked.id);
    // The waiting result is replaced on the task that asked. Its state stays completed, and the
    // reference is kept so the result still names the question it was about.
    EXPECT_EQ(core::to_json_text(*core::parse_json(*after.result_json)),
              R"({"result":"timed_out","user_input_request_ref":")" + ref + R"(","code":"request_timed_out"})");
    std::string receipt;
    {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT transport_receipt FROM feishu_delivery_outbox WHERE remote_task_id = ?1 "
                                "AND delivery_kind = 'task_card_initial'",
                                asked.id);
        ASSERT_TRUE(q && *q->step());
        receipt = q->column_text(0);
    }
    auto late = reserve_card_action_callback(
        db, CardActionPress{"ev-d-late", receipt, "ou_lawyer", "tenant-1", AskUserValue{ref, 1, "q1", "未归还"}});
    // The reference and the revision are those of the card; the closed question alone makes the
    // press useless.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, RemoteBridgeError::Kind::ScopeViolation);
}

// Document tasks a crash left in doubt start again under their stored
// command once their authority holds; otherwise they end with the reason.
TEST_F(CaseMessages, DocumentTasksInDoubtStartAgainOnlyUnderTheirAuthority) {
    worker->execute = [&](const RemoteTask& task) { return execute_remote_command_task(RemoteTaskEnv{&db, {}, {}, {}}, task); };
    const std::string workspace_ref =
        *issue_remote_opaque_reference(db, binding, granted.scope_snapshot_id, "workspace", workspace_id,
                                       Json{{"case_id", case_id}});
    const RemoteTask created = ask("ev-r0", "新建文稿 " + workspace_ref + " | 起诉状草稿");
    ASSERT_EQ(created.state, "completed") << created.error_code.value_or("");
    const std::string document_ref = (*core::parse_json(*created.result_json))["document_ref"];
    // Reserves the command and marks the task as a crash would leave it: in doubt, with a start
    // time and no run, since document tasks have none.
    const auto in_doubt = [&](const std::string& event, const std::string& text) {
        auto r = reserve_governed_event(db, {binding.id, event, "oc_chat", "ou_lawyer", text});
        EXPECT_TRUE(r) << r.error().text();
        exec("UPDATE remote_task_queue SET state = 'uncertain', error_code = 'worker_restart_interrupted', "
             "started_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + r->task.id + "'");
        return r->task.id;
    };
    // The cases differ in what happens between the crash and the reconcile. A broken authority
    // ends the task with its reason. A busy chat is no verdict on the task, so it stays in doubt
    // and can be taken up at a later start.
    const struct {
        std::string name, event, text;
        std::function<void(const std::string& id)> before;
        std::optional<RemoteBridgeError::Kind> error;
        std::string want;
    } cases[] = {
        {"a save starts again", "ev-r1", "保存新版本 " + document_ref + " | 原告：张三", {}, std::nullopt, "completed"},
        {"an approval still pending", "ev-r2", "保存新版本 " + document_ref + " | 待批准",
         [&](const std::string& id) { exec("UPDATE remote_task_queue SET approval_state = 'pending' WHERE id = '" + id + "'"); },
         RemoteBridgeError::Kind::RevisionConflict, "failed:revision_conflict"},
        {"a stored command of another event", "ev-r3", "保存新版本 " + document_ref + " | 别的命令",
         [&](const std::string& id) {
             db::testing::exec_unguarded(db, "remote_task_queue",
                                         "UPDATE remote_task_queue SET command_payload_json = json_set("
                                         "command_payload_json, '$.event_id', 'ev-other') WHERE id = '" + id + "'");
         },
         RemoteBridgeError::Kind::RevisionConflict, "failed:revision_conflict"},
        {"the chat busy with another task", "ev-r4", "保存新版本 " + document_ref + " | 忙",
         [&](const std::string&) {
             auto busy = reserve_governed_event(db, {binding.id, "ev-busy", "oc_chat", "ou_lawyer", "还在跑的问题"});
             ASSERT_TRUE(busy);
             exec("UPDATE remote_task_queue SET state = 'running' WHERE id = '" + busy->task.id + "'");
         },
         RemoteBridgeError::Kind::ConversationBusy, "uncertain:worker_restart_interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = in_doubt(c.event, c.text);
        if (c.before) c.before(id);
        const RemoteTask t = *load_remote_task(db, id);
        // Called on the row as it stood before, with its empty session and run, since a document
        // task is settled from its command and not from a run.
        auto done = reconcile_interrupted_remote_task(
            db, {t.id, t.binding_id, t.binding_revision, t.scope_snapshot_id, t.task_kind, t.workbench_session_id,
                 t.workbench_run_id, t.workbench_run_epoch});
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, *c.error);
        } else {
            EXPECT_TRUE(done) << done.error().text();
        }
        const RemoteTask after = *load_remote_task(db, id);
        // Joins the code to the state when there is one. The case that stays in doubt must still
        // carry the restart's code, which shows that the refusal wrote nothing.
        EXPECT_EQ(after.state + (after.error_code ? ":" + *after.error_code : ""), c.want);
    }
    // The save that started again wrote its version once; a completed task
    // handed over again is only replayed.
    auto versions = [&] {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT current_version FROM workbench_documents WHERE title = '起诉状草稿'");
        EXPECT_TRUE(q && *q->step());
        return q->column_int64(0);
    };
    // Four saves were put in doubt and one version exists, so the refused ones left the document
    // alone.
    EXPECT_EQ(versions(), 1);
    // The completed creation is handed over like an interrupted one. It must neither make a second
    // document nor change its stored result.
    EXPECT_TRUE(reconcile_interrupted_remote_task(db, {created.id, created.binding_id, created.binding_revision,
                                                       created.scope_snapshot_id, created.task_kind, {}, {}, {}}));
    EXPECT_EQ(versions(), 1);
    EXPECT_EQ(load_remote_task(db, created.id)->result_json, created.result_json);
}

// Viewing needs document.read and writing document.write, whichever road
// runs the task. The desk confirms a grant only with every capability, and
// the worker admits no other, so a scope that reads and does not write is
// frozen here with the snapshot writer, made the binding's grant as the
// desk's confirmation writes one, and the tasks stand on it as the
// reservation records them.
TEST_F(CaseMessages, AScopeThatOnlyReadsViewsDocumentsAndResultsAndWritesNothing) {
    const RemoteTask answered = ask("ev-o0", "借条写了借款多少？");
    ASSERT_EQ(answered.state, "completed") << answered.error_code.value_or("");
    // No engine, controls or listener: viewing and writing documents needs none of them.
    worker->execute = [&](const RemoteTask& task) { return execute_remote_command_task(RemoteTaskEnv{&db, {}, {}, {}}, task); };
    auto member = [](const RemoteTask& t, const char* key) -> std::string {
        return (*core::parse_json(*t.result_json))[key].get<std::string>();
    };
    const std::string workspace_ref =
        *issue_remote_opaque_reference(db, binding, granted.scope_snapshot_id, "workspace", workspace_id,
                                       Json{{"case_id", case_id}});
    // The document, its version and the answer are made under the full grant first, as the reading
    // scope could not create what it is to read.
    const RemoteTask created = ask("ev-o1", "新建文稿 " + workspace_ref + " | 起诉状草稿");
    ASSERT_EQ(created.state, "completed") << created.error_code.value_or("");
    const RemoteTask saved = ask("ev-o2", "保存新版本 " + member(created, "document_ref") + " | 原告：张三");
    ASSERT_EQ(saved.state, "completed") << saved.error_code.value_or("");

    // The same cases and workspaces, with document.read and not document.write.
    auto full = load_remote_scope_snapshot(db, granted.scope_snapshot_id, false);
    ASSERT_TRUE(full) << full.error().text();
    // Freezes the same cases and workspaces with document.read and task.queue. Leaving out
    // document.write is the one difference that the outcomes below depend on.
    auto reading = create_remote_scope_snapshot(
        db, binding, SelectedScope{full->case_ids, full->workspace_ids, {"document.read", "task.queue"}});
    ASSERT_TRUE(reading) << reading.error().text();
    {
        auto txn = db::begin_immediate_transaction(db);
        auto& c = txn->conn();
        const std::string now = core::now_rfc3339();
        // The old grant is switched off and the new one written in one transaction, so the binding
        // is not seen with two enabled grants or with none.
        ASSERT_TRUE(c.execute("UPDATE remote_governed_write_grants SET enabled = 0, updated_at = ?1 WHERE "
                              "scope_snapshot_id = ?2",
                              now, granted.scope_snapshot_id));
        // Copies the binding and the skill data of the old grant and takes the new snapshot's own
        // expiry, so grant and snapshot end together.
        ASSERT_TRUE(c.execute("INSERT INTO remote_governed_write_grants (scope_snapshot_id, binding_id, "
                              "binding_revision, skill_set_snapshot_id, skill_provenance_sha256, allowed_skills_json, "
                              "enabled, confirmed_at, expires_at, updated_at) SELECT ?1, binding_id, binding_revision, "
                              "skill_set_snapshot_id, skill_provenance_sha256, allowed_skills_json, 1, ?2, ?3, ?2 "
                              "FROM remote_governed_write_grants WHERE scope_snapshot_id = ?4",
                              reading->snapshot_id, now, reading->expires_at, granted.scope_snapshot_id));
        ASSERT_TRUE(txn->commit());
    }
    // Such a grant is not one the worker would admit a task under.
    EXPECT_FALSE(load_active_write_grant(db, binding.id));
    // The two lookups fix the premise of the test: the scope is active for reading and refused for
    // writing.
    ASSERT_TRUE(load_active_remote_scope(db, binding.id, binding.binding_revision, reading->snapshot_id, "document.read"));
    ASSERT_FALSE(load_active_remote_scope(db, binding.id, binding.binding_revision, reading->snapshot_id, "document.write"));
    // Each reference handed to the phone again under that scope.
    auto under_reading = [&](const std::string& ref) {
        // A reference belongs to the snapshot it was issued under. The entity and locator are
        // copied and issued again, so a refusal below is about the capability and not about a
        // reference from another scope.
        auto conn = db.acquire();
        auto q = (*conn)->query(
            "SELECT entity_kind, entity_id, locator_json FROM remote_opaque_references WHERE opaque_ref = ?1", ref);
        EXPECT_TRUE(q && *q->step()) << ref;
        auto again = issue_remote_opaque_reference(db, binding, reading->snapshot_id, q->column_text(0),
                                                   q->column_text(1), *core::parse_json(q->column_text(2)));
        EXPECT_TRUE(again) << again.error().text();
        return again.value_or("");
    };
    const std::string version_ref = under_reading(member(saved, "document_version_ref"));
    const std::string run_ref = under_reading(member(answered, "run_ref"));
    const std::string document_ref = under_reading(member(created, "document_ref"));
    const std::string reading_workspace_ref = under_reading(workspace_ref);
    int n = 0;
    // Writes the queue row itself, because the normal reservation would not admit a task under
    // this grant. The event id is numbered to keep it unique, and the hash is taken from the very
    // payload stored beside it.
    auto queued = [&](RemoteTaskCommand command, const std::string& state) {
        command.event_id = "ev-read-" + std::to_string(++n);
        const std::string payload = encode_remote_task_command(command), id = core::new_uuid_v4();
        const std::string now = core::now_rfc3339();
        auto conn = db.acquire();
        EXPECT_TRUE((*conn)->execute(
            "INSERT INTO remote_task_queue (id, binding_id, binding_revision, scope_snapshot_id, "
            "transport_conversation_mapping_id, event_id, task_kind, payload_hash, command_payload_json, "
            "approval_state, state, error_code, created_at, updated_at, started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
            "?8, ?9, 'not_required', ?10, ?11, ?12, ?12, ?12)",
            id, binding.id, binding.binding_revision, reading->snapshot_id, answered.mapping_id, command.event_id,
            std::string(task_kind(command)), core::sha256_hex(payload), payload, state,
            state == "uncertain" ? std::optional<std::string>("worker_restart_interrupted") : std::nullopt, now));
        return *load_remote_task(db, id);
    };
    // The state, with the code behind a colon when there is one.
    auto state = [&](const std::string& id) {
        const RemoteTask t = *load_remote_task(db, id);
        return t.state + (t.error_code ? ":" + *t.error_code : "");
    };
    // Counts documents and adds up their versions, so both a new document and a new version of an
    // old one would change the text.
    auto documents = [&] {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT count(*), COALESCE(sum(current_version), 0) FROM workbench_documents");
        EXPECT_TRUE(q && *q->step());
        return std::to_string(q->column_int64(0)) + "/" + std::to_string(q->column_int64(1));
    };
    const std::string before = documents();
    using K = RemoteTaskKind;
    // The fourth member of the command is the expected number, which the two views fill
    // differently: 1 is the epoch of the run whose result is read, and a version is named by its
    // reference alone. For the save, 2 is the document's revision after its first version.
    const struct {
        std::string name;
        RemoteTaskCommand command;
        std::string holds;  // in the stored result; empty when the task is refused
    } cases[] = {
        {"a document version is viewed", {K::ViewDocumentVersion, {}, version_ref, 0, {}, {}}, R"("body":"原告：张三")"},
        {"a final result is viewed", {K::ViewFinalResult, {}, run_ref, 1, {}, {}}, R"("content":")" + script.answer + "\""},
        {"a document is not created", {K::CreateDocument, {}, reading_workspace_ref, 1, "答辩状", {}}, ""},
        {"a version is not saved", {K::SaveDocumentVersion, {}, document_ref, 2, "改过的稿子", {}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run by the worker.
        const RemoteTask running = queued(c.command, "running");
        // The execution is called directly, as the worker would be refused the grant before it got
        // here; the capability check inside the execution has to hold by itself.
        auto ran = execute_governed_document_task(db, running);
        if (c.holds.empty()) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error().kind, RemoteBridgeError::Kind::ScopeViolation);
            // A refusal here reports the error and leaves the row running; giving the task its
            // failed state is the caller's part. The test does it by hand, so that the chat is
            // free for the next task.
            EXPECT_EQ(state(running.id), "running");
            exec("UPDATE remote_task_queue SET state = 'failed', error_code = 'scope_violation', "
                 "terminal_at = updated_at WHERE id = '" + running.id + "'");
        } else {
            ASSERT_TRUE(ran) << ran.error().text();
            EXPECT_EQ(state(running.id), "completed");
            EXPECT_NE(ran->result_json.value_or("").find(c.holds), std::string::npos) << ran->result_json.value_or("");
        }
        // Started again by the restart's reconcile.
        const RemoteTask interrupted = queued(c.command, "uncertain");
        // The same command on the other road. Here the reconcile itself closes the refused task,
        // with the code "scope_violation".
        auto settled = reconcile_interrupted_remote_task(
            db, {interrupted.id, interrupted.binding_id, interrupted.binding_revision, interrupted.scope_snapshot_id,
                 interrupted.task_kind, {}, {}, {}});
        if (c.holds.empty()) {
            ASSERT_FALSE(settled);
            EXPECT_EQ(settled.error().kind, RemoteBridgeError::Kind::ScopeViolation);
            EXPECT_EQ(state(interrupted.id), "failed:scope_violation");
        } else {
            ASSERT_TRUE(settled) << settled.error().text();
            EXPECT_EQ(state(interrupted.id), "completed");
            EXPECT_NE(load_remote_task(db, interrupted.id)->result_json.value_or("").find(c.holds), std::string::npos);
        }
        // Checked after both roads, for the views as well: reading must not write and a refused
        // write must leave nothing behind.
        EXPECT_EQ(documents(), before);
    }
}

// A run of the chat still going, a task of it waiting for the lawyer's
// approval, and the approval pressed on the question's sent card.
TEST_F(CaseMessages, AnApprovalPressedOnTheCardMakesTheRestrictedTaskClaimable) {
    const RemoteTask answered = ask("ev-a", "借条写了借款多少？");
    ASSERT_EQ(answered.state, "completed");
    const std::string run_ref = (*core::parse_json(*answered.result_json))["run_ref"];
    const std::string run_id = *answered.workbench_run_id, session_id = *answered.workbench_session_id;
    // The scripted run has completed by now; an action waiting for approval belongs to a run that
    // still goes on, so the row is set back.
    exec("UPDATE agent_runs SET state = 'running' WHERE id = '" + run_id + "'");
    std::string receipt;
    {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT transport_receipt FROM feishu_delivery_outbox WHERE remote_task_id = ?1 AND "
                                "delivery_kind = 'task_card_initial'",
                                answered.id);
        ASSERT_TRUE(q && *q->step());
        receipt = q->column_text(0);
    }
    // A task the run asked for, held until approved, and its reference.
    auto restricted = [&](const std::string& event) {
        // Writes the held task straight into the queue with a pending approval, bound to the run
        // that asked for it, and issues the reference its card would carry. Being queued is not
        // enough for the worker while the approval is pending.
        const std::string id = core::new_uuid_v4();
        RemoteTaskCommand command{RemoteTaskKind::CreateDocument, event, run_ref, 1, "起诉状", {}};
        const std::string payload = encode_remote_task_command(command);
        db::testing::exec_unguarded(
            db, "remote_task_queue",
            "INSERT INTO remote_task_queue (id, binding_id, binding_revision, scope_snapshot_id, "
            "transport_conversation_mapping_id, event_id, task_kind, payload_hash, command_payload_json, approval_state, "
            "state, workbench_session_id, workbench_run_id, workbench_run_epoch, created_at, updated_at) VALUES ('" +
                id + "', '" + binding.id + "', " + std::to_string(binding.binding_revision) + ", '" +
                granted.scope_snapshot_id + "', '" + answered.mapping_id + "', '" + event + "', 'create_document', '" +
                core::sha256_hex(payload) + "', '" + payload + "', 'pending', 'queued', '" + session_id + "', '" +
                run_id + "', 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        // The reference is issued after the row, because it resolves against the task as stored:
        // its purpose, chat, session, run and epoch have to match.
        auto ref = issue_remote_opaque_reference(db, binding, granted.scope_snapshot_id, "task", id,
                                                 Json{{"purpose", "restricted_action"},
                                                      {"workspace_id", workspace_id},
                                                      {"case_id", case_id},
                                                      {"conversation_mapping_id", answered.mapping_id},
                                                      {"session_id", session_id},
                                                      {"run_id", run_id},
                                                      {"run_epoch", 1}});
        EXPECT_TRUE(ref);
        return std::pair{id, *ref};
    };
    auto approval_of = [&](const std::string& id) {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT approval_state FROM remote_task_queue WHERE id = ?1", id);
        return q && *q->step() ? q->column_text(0) : std::string("<none>");
    };
    // By default the lawyer's press on the card already sent. An empty message id means that
    // receipt, so a case can give a wrong one and leave the rest as it is.
    auto press = [&](std::string event, std::string action_ref, std::int64_t epoch = 1, std::string message = {},
                     std::string sender = "ou_lawyer") {
        return CardActionPress{std::move(event), message.empty() ? receipt : std::move(message), std::move(sender),
                               "tenant-1", ApproveRestrictedActionValue{std::move(action_ref), run_ref, epoch, "approve"}};
    };
    using BK = RemoteBridgeError::Kind;

    const auto [first_id, first_ref] = restricted("ev-r1");
    auto reserved = reserve_card_action_callback(db, press("ev-press-1", first_ref));
    ASSERT_TRUE(reserved) << reserved.error().text();
    // The press does not approve anything yet. It reserves a task of its own, bound to the run,
    // and the held task changes when the worker carries that one out.
    EXPECT_EQ(reserved->task_kind, "approve_restricted_action");
    EXPECT_EQ(reserved->state, "queued");
    EXPECT_EQ(reserved->workbench_run_id, run_id);
    auto again = reserve_card_action_callback(db, press("ev-press-1", first_ref));
    ASSERT_TRUE(again) << again.error().text();
    // The same event arriving twice gives the same task, so a repeated delivery of the press does
    // not approve twice.
    EXPECT_EQ(again->id, reserved->id);

    const auto [second_id, second_ref] = restricted("ev-r2");
    // Each refusal changes one part of a fitting press on the second held task. The overlong
    // message id and the epoch 0 are bad input by their form; the others are well formed and fail
    // against the stored records.
    const struct {
        const char* name;
        CardActionPress press;
        BK kind;
    } refusals[] = {
        {"message id of 257 bytes", press("ev-x1", second_ref, 1, std::string(257, 'm')), BK::InvalidInput},
        {"epoch below one", press("ev-x2", second_ref, 0), BK::InvalidInput},
        {"a card never sent", press("ev-x3", second_ref, 1, "om_unknown"), BK::ScopeViolation},
        {"another sender", press("ev-x4", second_ref, 1, {}, "ou_other"), BK::ScopeViolation},
        {"the same event with another action", press("ev-press-1", second_ref), BK::RevisionConflict},
        {"an epoch the run never had", press("ev-x5", second_ref, 2), BK::ScopeViolation},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto refused = reserve_card_action_callback(db, r.press);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, r.kind);
    }
    // After six refused presses the second task is still waiting, so it can serve for the stale
    // approval further down.
    EXPECT_EQ(approval_of(second_id), "pending");

    // The worker applies the approval: claimable, the card says it was recorded.
    run_governed_worker_cycle(worker);
    const RemoteTask approved = *load_remote_task(db, reserved->id);
    EXPECT_EQ(approved.state, "completed");
    // The result repeats the action's reference, which ties the approval to the action it was
    // given for.
    EXPECT_EQ(*core::parse_json(*approved.result_json),
              (Json{{"result", "restricted_action_approved"}, {"action_ref", first_ref}, {"approved", true}}));
    EXPECT_EQ(approval_of(first_id), "approved");
    // Approved and still queued: the approval makes the task claimable, and carrying it out is a
    // separate step with its own checks.
    EXPECT_EQ(load_remote_task(db, first_id)->state, "queued");
    EXPECT_EQ(approval_of(second_id), "pending");
    {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE idempotency_key = ?1",
                                "remote:" + reserved->id + ":restricted-approval:terminal");
        ASSERT_TRUE(q && *q->step());
        const auto card = (*core::parse_json(q->column_text(0)))["card"];
        EXPECT_EQ(card["stage"], "批准已记录");
        EXPECT_EQ(card["state"], "completed");
    }
    // Pressed again after it was approved: nothing to approve.
    auto late = reserve_card_action_callback(db, press("ev-press-2", first_ref));
    // The first event is not involved here, as this is a new press; what refuses it is that the
    // action no longer waits.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, BK::ScopeViolation);

    // An approval cut off by a restart while it ran: the next start cannot
    // prove it, says so once on the card it was pressed on, and holds the task.
    const auto [third_id, third_ref] = restricted("ev-r3");
    auto cut_off = reserve_card_action_callback(db, press("ev-press-cut", third_ref));
    ASSERT_TRUE(cut_off) << cut_off.error().text();
    // Marks the approval as running without a worker behind it, the state a restart finds when the
    // program ended in the middle.
    exec("UPDATE remote_task_queue SET state = 'running', started_at = updated_at WHERE id = '" + cut_off->id + "'");
    // Collects the status cards written for the approval. The join to the first card checks two
    // things at once: that the card is filed under the task whose card was pressed, and that it
    // updates that very delivery, shown as 1 in the second field.
    const auto status_cards = [&] {
        auto conn = db.acquire();
        auto q = (*conn)->query(
            "SELECT d.idempotency_key, d.parent_delivery_id = i.id, CAST(d.payload AS TEXT) FROM feishu_delivery_outbox d "
            "JOIN feishu_delivery_outbox i ON i.remote_task_id = ?2 AND i.delivery_kind = 'task_card_initial' "
            "WHERE d.delivery_kind = 'task_card_status' AND d.idempotency_key LIKE 'remote:' || ?1 || ':%' "
            "AND d.remote_task_id = ?2",
            cut_off->id, answered.id);
        std::vector<std::string> rows;
        while (q && *q->step()) {
            const auto card = (*core::parse_json(q->column_text(2)))["card"];
            rows.push_back(q->column_text(0) + "|" + std::to_string(q->column_int64(1)) + "|" +
                           card["state"].get<std::string>() + "|" + card["stage"].get<std::string>() + "|" +
                           card["content"].get<std::string>());
        }
        return rows;
    };
    const std::vector<std::string> one_status{"remote:" + cut_off->id + ":uncertain|1|failed|任务状态待确认|"
                                              "本机重启或连接中断后无法证明原任务结果，未自动重跑。"};
    // Two starts in a row must give the same single card. The key "remote:<task>:uncertain" is the
    // same both times, and neither start approves the held task or runs the approval again.
    for (int start = 0; start < 2; ++start) {
        EXPECT_TRUE(reconcile_remote_bridge(db));
        EXPECT_EQ(load_remote_task(db, cut_off->id)->state, "uncertain");
        EXPECT_EQ(status_cards(), one_status);
        EXPECT_EQ(approval_of(third_id), "pending");
    }

    // Reserved, then the run moves on before the worker gets to it: the
    // reference no longer names the run's newest epoch, so the approval
    // fails and the task stays held.
    auto pending = reserve_card_action_callback(db, press("ev-press-3", second_ref));
    ASSERT_TRUE(pending) << pending.error().text();
    // The new epoch is opened after the press was accepted, so the check at the reservation has
    // passed and the one in the worker has to notice it.
    db::testing::exec_unguarded(db, "agent_run_epochs",
                                "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
                                "capability_snapshot_id, runtime_provenance_id, starting_session_revision, "
                                "scope_revision, workspace_fingerprint, source_fingerprint, created_at) VALUES ('" +
                                    run_id + "', '" + session_id + "', 2, 4, 'cap', 'prov', 0, 0, '" +
                                    std::string(64, 'a') + "', '" + std::string(64, 'b') + "', 'a')",
                                true);
    run_governed_worker_cycle(worker);
    const RemoteTask stale = *load_remote_task(db, pending->id);
    EXPECT_EQ(stale.state, "failed");
    EXPECT_EQ(stale.error_code, "remote_reference_invalid");
    EXPECT_EQ(approval_of(second_id), "pending");
    // With the newer epoch in place a further press is refused at once, with no task queued to
    // fail later.
    auto after_epoch = reserve_card_action_callback(db, press("ev-press-4", second_ref));
    ASSERT_FALSE(after_epoch);
    EXPECT_EQ(after_epoch.error().kind, BK::ScopeViolation);
}

// Questions a run asked that went to the phone as a waiting card; the
// sweep closes those past their deadline, the desk closes a withdrawn one.
TEST_F(CaseMessages, QuestionsOnThePhoneAreClosedAtTheirDeadlineOrWhenWithdrawn) {
    // The sweep's clock runs an hour ahead; the desk's is the real one.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
                     std::chrono::hours(1);
    // Times are given in seconds from the sweep's clock. As that clock is an hour ahead, a
    // deadline one second in its past is still ahead by the real clock, by which the references
    // below are issued.
    auto at = [&](int seconds) { return core::format_rfc3339(now + std::chrono::seconds(seconds)); };
    struct Asked {
        std::string request_id, parent_id;
    };
    // A run whose answer is a question still open on the phone.
    auto asked = [&](const std::string& tag, const std::string& state, int deadline, int updated,
                     std::int64_t published_revision) {
        // Lets a real question of the chat complete first, so the task, run and epoch exist. Then
        // the request row is added and the task's result rewritten to the waiting form, which
        // gives control over state, times and revision.
        const RemoteTask parent = ask("ev-q-" + tag, "借条是否约定了利息？" + tag);
        EXPECT_EQ(parent.state, "completed");
        const std::int64_t epoch = *parent.workbench_run_epoch;
        const std::string e = std::to_string(epoch);
        const std::string run_ref = (*core::parse_json(*parent.result_json))["run_ref"];
        const std::string id = core::new_uuid_v4();
        // The row starts at revision 1. A claimed request also needs the id of the answer that
        // claimed it, so it is filled for that state alone.
        db::testing::exec_unguarded(
            db, "workbench_user_input_requests",
            "INSERT INTO workbench_user_input_requests (request_id, data_space_id, workspace_id, session_id, run_id, "
            "run_epoch, questions_json, questions_sha256, state, revision, answer_operation_request_id, created_at, "
            "updated_at, deadline_at) VALUES ('" + id + "', '" + space + "', '" + workspace_id + "', '" +
                *parent.workbench_session_id + "', '" + *parent.workbench_run_id + "', " + e + ", "
                "'[{\"question\":\"是否约定利息？\",\"options\":[\"是\",\"否\"]}]', '" + std::string(64, 'c') + "', '" +
                state + "', 1, " + (state == "claimed" ? "'" + core::new_uuid_v4() + "'" : std::string("NULL")) +
                ", '" + at(-1200) + "', '" + at(updated) + "', '" + at(deadline) + "')",
            true);
        // The deadline and the revision in the locator repeat those of the row, so the reference
        // fits the question and just the published result can disagree.
        auto ref = issue_remote_opaque_reference(db, binding, granted.scope_snapshot_id, "user_input_request", id,
                                                 Json{{"workspace_id", workspace_id},
                                                      {"case_id", case_id},
                                                      {"session_id", *parent.workbench_session_id},
                                                      {"run_id", *parent.workbench_run_id},
                                                      {"run_epoch", epoch},
                                                      {"request_revision", 1},
                                                      {"deadline_at", at(deadline)},
                                                      {"conversation_mapping_id", parent.mapping_id},
                                                      {"parent_remote_task_id", parent.id}});
        EXPECT_TRUE(ref);
        // The revision put into the result is the caller's, so a card that shows another revision
        // than the question has can be made.
        const std::string waiting = core::to_json_text(Json{{"result", "waiting_user_input"},
                                                            {"user_input_request_ref", *ref},
                                                            {"request_revision", published_revision},
                                                            {"deadline_at", at(deadline)},
                                                            {"run_ref", run_ref},
                                                            {"run_epoch", epoch}});
        db::testing::exec_unguarded(db, "remote_task_queue",
                                    "UPDATE remote_task_queue SET result_json = '" + waiting + "' WHERE id = '" +
                                        parent.id + "'");
        return Asked{id, parent.id};
    };
    auto request_state = [&](const Asked& a) {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT state || ':' || revision FROM workbench_user_input_requests WHERE request_id = ?1",
                                a.request_id);
        return q && *q->step() ? q->column_text(0) : std::string("<none>");
    };
    auto parent_result = [&](const Asked& a) {
        auto t = load_remote_task(db, a.parent_id);
        return (*core::parse_json(*t->result_json))["result"].get<std::string>();
    };
    // The key is built from the question and the revision it had when it was closed, not from the
    // task, so one question has one closing card.
    auto closing_card = [&](const Asked& a) {
        auto conn = db.acquire();
        auto q = (*conn)->query("SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE idempotency_key = ?1",
                                agent_store::ask_user_timeout_delivery_key(a.request_id, 1));
        if (!q || !*q->step()) return std::string("<none>");
        const auto c = (*core::parse_json(q->column_text(0)))["card"];
        return c["state"].get<std::string>() + "|" + c["stage"].get<std::string>();
    };
    // An answer being carried out is given 300 seconds before the sweep takes the question back:
    // 299 is left alone and 300 is closed, each with the deadline passed. A card that shows
    // another revision is left alone too, since it does not stand for the question in its present
    // form.
    const struct {
        const char* name;
        std::string state;
        int deadline, updated;
        std::int64_t published;
        bool closed;
    } cases[] = {
        {"pending, a second past its deadline", "pending", -1, -600, 1, true},
        {"pending, before its deadline", "pending", 60, -600, 1, false},
        {"claimed 299 s ago", "claimed", -1, -299, 1, false},
        {"claimed 300 s ago", "claimed", -1, -300, 1, true},
        {"the card shows another revision", "pending", -1, -600, 2, false},
    };
    // A question asked on the desk only: never the sweep's.
    const std::string desk_only = core::new_uuid_v4();
    // This question has no phone task waiting on it, so its passed deadline must not bring it into
    // a sweep. It stays through all the cases and is checked at the end.
    db::testing::exec_unguarded(
        db, "workbench_user_input_requests",
        "INSERT INTO workbench_user_input_requests (request_id, data_space_id, workspace_id, session_id, run_id, "
        "run_epoch, questions_json, questions_sha256, state, revision, created_at, updated_at, deadline_at) VALUES ('" +
            desk_only + "', '" + space + "', '" + workspace_id + "', 'desk-session', 'desk-run', 1, "
            "'[{\"question\":\"q\"}]', '" + std::string(64, 'c') + "', 'pending', 1, '" + at(-1200) + "', '" +
            at(-600) + "', '" + at(-1) + "')",
        true);
    // One open question per session: each case in turn.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Asked row = asked(c.name, c.state, c.deadline, c.updated, c.published);
        // The list holds the closed requests and nothing else, so the exact comparison also proves
        // that the desk's question was not touched.
        const auto closed = agent_store::sweep_remote_ask_user_deadlines(db, now);
        EXPECT_EQ(closed, c.closed ? std::vector<std::string>{row.request_id} : std::vector<std::string>{});
        // Closing raises the revision from 1 to 2, so an answer that still expects revision 1 no
        // longer fits. An untouched question keeps its state and number.
        EXPECT_EQ(request_state(row), c.closed ? "cancelled:2" : c.state + ":1");
        EXPECT_EQ(parent_result(row), c.closed ? "timed_out" : "waiting_user_input");
        EXPECT_EQ(closing_card(row), c.closed ? "timed_out|等待已超时" : "<none>");
        // A second sweep at the same time closes nothing, so a question is reported closed once.
        EXPECT_TRUE(agent_store::sweep_remote_ask_user_deadlines(db, now).empty());
        // A question that was not closed would still be open in the session when the next case
        // asks its own, so it is set aside here.
        if (!c.closed)
            db::testing::exec_unguarded(db, "workbench_user_input_requests",
                                        "UPDATE workbench_user_input_requests SET state = 'superseded', "
                                        "answer_operation_request_id = NULL WHERE request_id = '" + row.request_id + "'",
                                        true);
    }
    EXPECT_EQ(request_state(Asked{desk_only, {}}), "pending:1");

    // Withdrawn on the desk before its deadline: the same closing.
    const Asked withdrawn = asked("withdrawn", "pending", 3600, -60, 1);
    // Cancelled through the desk's service with the revision the desk saw. The deadline lies an
    // hour ahead of the sweep's clock, so the closing comes from the withdrawal and not from the
    // time.
    const auto outcome = workbench_messages::cancel_workbench_user_input(
        {workspace_id, *load_remote_task(db, withdrawn.parent_id)->workbench_session_id, withdrawn.request_id, 1}, space,
        db, nullptr);
    EXPECT_EQ(outcome.status, workbench_messages::WorkbenchMessageOutcome::Status::Accepted);
    EXPECT_EQ(request_state(withdrawn), "cancelled:2");
    // The phone's record ends the same way as at a deadline, with the same card, because for the
    // phone the two mean the same: the question can no longer be answered there.
    EXPECT_EQ(parent_result(withdrawn), "timed_out");
    EXPECT_EQ(closing_card(withdrawn), "timed_out|等待已超时");
}

TEST(CardActionRefusals, AreLoggedByTheKindOfTheirError) {
    using BK = RemoteBridgeError::Kind;
    // Errors of the database, the domain and managed content share the word "Internal", so a log
    // line names refusals a user can cause and does not tell what went wrong inside.
    const std::pair<BK, std::string_view> cases[] = {
        {BK::ScopeViolation, "ScopeViolation"}, {BK::InvalidInput, "InvalidInput"},
        {BK::BindingInactive, "BindingInactive"}, {BK::NotImplementedInThisPhase, "NotImplementedInThisPhase"},
        {BK::Database, "Internal"}, {BK::Domain, "Internal"}, {BK::ManagedContent, "Internal"},
    };
    for (const auto& [kind, code] : cases) EXPECT_EQ(card_action_refusal_code(RemoteBridgeError{kind, "x"}), code);
}

TEST_F(CaseMessages, AnAnswerThatNamesALocalPathIsWithheld) {
    // The run itself is in order, with a read and a receipt, so the task completes. The answer
    // alone is held back, as null in the result and left out of the card, and the reference is
    // still given.
    script.answer = "原件在 /home/lawyer/案卷/借条.jpg";
    const RemoteTask task = ask("ev-p", "原件在哪？");
    ASSERT_EQ(task.state, "completed");
    EXPECT_TRUE((*core::parse_json(*task.result_json))["answer"].is_null());
    EXPECT_EQ(masked(terminal_card(task.id)), "completed|运行已完成。结果引用：rbr_*|-");
}

// Checks the limits where the task is taken up and not at the reservation, by replacing the
// command after it was accepted. Each refused task must end without a run bound to it.
TEST_F(CaseMessages, MessageRefusalsEndTheTaskBeforeAnyRun) {
    // A queued message task of the chat with its own text and epoch.
    auto queue = [&](const std::string& event, std::string text, std::int64_t epoch) {
        // Reserved with a harmless text first, because a reservation with the wrong text would be
        // refused and leave no task to test.
        auto r = reserve_governed_event(db, {binding.id, event, "oc_chat", "ou_lawyer", "问题"});
        EXPECT_TRUE(r);
        auto command = decode_remote_task_command(r->task.command_payload_json);
        command->text = std::move(text);
        command->expected = epoch;
        auto conn = db.acquire();
        const std::string payload = encode_remote_task_command(*command);
        // The hash is renewed with the payload. With the old one the task would be refused for a
        // command that does not match its hash, and the text and epoch would not be looked at.
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET command_payload_json = ?1, payload_hash = ?2 "
                                     "WHERE id = ?3",
                                     payload, core::sha256_hex(payload), r->task.id));
        return r->task.id;
    };
    struct Case {
        const char* name;
        std::string text;
        std::int64_t epoch;
        const char* code;
    };
    // The chat has had no run, so its next epoch is 1; a command that expects 3 conflicts. The
    // texts are refused as bad input, the blank one like the overlong ones.
    const Case cases[] = {
        // A text the stored command may not hold ends the task at admission.
        {"131,073 bytes", std::string(131'073, 'a'), 1, "remote_input_invalid"},
        {"16,385 bytes", std::string(16'385, 'a'), 1, "remote_input_invalid"},
        {"blank", "   ", 1, "remote_input_invalid"},
        {"stale epoch", "问题", 3, "remote_revision_conflict"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = queue("ev-r" + std::to_string(++n), c.text, c.epoch);
        run_governed_worker_cycle(worker);
        const RemoteTask task = *load_remote_task(db, id);
        EXPECT_EQ(task.state + ":" + task.error_code.value_or(""), std::string("failed:") + c.code);
        EXPECT_EQ(task.workbench_run_id, std::nullopt);
    }
    // No turn reached the engine in any of the cases, so the refusals come before the AI is asked.
    EXPECT_EQ(runs, 0);
    // 16,384 bytes, the most a stored message holds, are sent.
    std::string longest;
    // The character takes four bytes in UTF-8, so 4,096 of them make 16,384 bytes. The limit
    // counts bytes, and a text of exactly that size passes.
    for (int i = 0; i < 4'096; ++i) longest += "\U0001F600";
    const std::string id = queue("ev-limit", longest, 1);
    run_governed_worker_cycle(worker);
    EXPECT_EQ(load_remote_task(db, id)->state, "completed");
}

// Uses the gate directly inside a running task, since the binder ties a run to the task only while
// that task is being carried out. The scripted engine is not used.
TEST_F(CaseMessages, TheBinderBindsOnceAndOnlyTheExpectedEpoch) {
    std::string session;
    std::optional<RemoteTask> bound;
    worker->execute = [&](const RemoteTask& task) -> BindingResult<void> {
        auto mapping = task.mapping_id;
        auto conn = db.acquire();
        // The session is found through the chat's mapping and its conversation, the same road by
        // which the task finds it.
        auto q = (*conn)->query("SELECT cs.session_id FROM remote_transport_conversations m JOIN "
                                "workbench_conversation_sessions cs ON cs.conversation_id = m.workbench_conversation_id "
                                "WHERE m.id = ?1",
                                mapping);
        EXPECT_TRUE(q && *q->step());
        session = q->column_text(0);
        q = std::unexpected(db::DbError{});
        conn = std::unexpected(db::DbError{});
        db::testing::exec_unguarded(db, "agent_runs",
                                    "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                                    "capability_snapshot_id, envelope_json, state, created_at, updated_at) VALUES "
                                    "('run-b', '" + space + "', '" + principal + "', '" + session + "', 'cap', '" +
                                        run_envelope(db, "run-b", session) + "', 'running', 'a', 'a')",
                                    true);
        for (const char* e : {"1"})
            db::testing::exec_unguarded(db, "agent_run_epochs",
                                        "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, "
                                        "session_protocol_version, capability_snapshot_id, runtime_provenance_id, "
                                        "starting_session_revision, scope_revision, workspace_fingerprint, "
                                        "source_fingerprint, created_at) VALUES ('run-b', '" + session + "', " + e +
                                            ", 4, 'cap', 'prov', 0, 0, '" + std::string(64, 'a') + "', '" +
                                            std::string(64, 'b') + "', 'a')",
                                        true);
        const RemoteRunIdentity identity{task.id, task.binding_id, task.scope_snapshot_id, task.binding_revision};
        // The gate is made for the expected epoch 1 and for this one task. Its binder can be used
        // for one binding, which the calls below try in order: wrong epoch, right epoch, right
        // epoch again.
        RemoteRunGate gate = new_remote_run_gate(db, identity, mapping, 1, case_id);
        EXPECT_EQ(gate.ports.binder->bind_run(session, "run-b", 2), std::unexpected(std::string(kRunBindingFailed)));
        // A refused binding must leave the task unbound, otherwise the next and correct one would
        // find it taken.
        EXPECT_EQ(load_remote_task(db, task.id)->workbench_run_id, std::nullopt);
        EXPECT_TRUE(gate.ports.binder->bind_run(session, "run-b", 1));
        // The second call repeats the first exactly and is refused all the same: binding is a
        // single step, not something that may be repeated with the same values.
        EXPECT_EQ(gate.ports.binder->bind_run(session, "run-b", 1), std::unexpected(std::string(kRunBindingFailed)));
        // The row is copied while the task is still running, because the error returned next ends
        // the task and the test wants the binding as the binder left it.
        bound = *load_remote_task(db, task.id);
        // Ends the task without a run having worked. What becomes of the row afterwards is not
        // part of this test.
        return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::EngineUnavailable, {}});
    };
    auto r = reserve_governed_event(db, {binding.id, "ev-b", "oc_chat", "ou_lawyer", "问题"});
    ASSERT_TRUE(r);
    run_governed_worker_cycle(worker);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->workbench_session_id, session);
    EXPECT_EQ(bound->workbench_run_id, "run-b");
    EXPECT_EQ(bound->workbench_run_epoch, 1);
}

// A free question in the mobile assistant workspace: its run is accepted on
// the mobile tools it called with success.
struct NavigationQuestion {
    // The members are initialised in the order they are declared, and each uses the ones before
    // it: identity from the database, binding, case, then the grant over binding and case.
    // Reordering them would use a member before it exists.
    db::V5Database& db = db::testing::shared_business_database();
    db::LocalIdentity who = testing::identity(db);
    RemoteChannelBinding binding = testing::active_binding(db, "ou_lawyer");
    std::string case_id = testing::insert_case(db, who, "张三诉李四借款纠纷");
    ActiveWriteGrant granted = testing::grant(db, binding, {case_id});
    std::shared_ptr<GovernedWorkerContext> worker = std::make_shared<GovernedWorkerContext>();
    // The tool calls the scripted run claims to have made. The test sets them before asking, and
    // the verifier judges them.
    std::vector<run_control::ToolExecutionRecord> calls;
    // A random chat per instance, from which the run, event and message ids are derived. The
    // database is shared between the instances, so fixed ids would collide in the second case.
    std::string chat = "oc_" + core::new_uuid_v4();

    NavigationQuestion() {
        worker->database = &db;
        worker->current_provenance = testing::unchanged_provenance();
        worker->transport = [](const FeishuDeliveryRow& row) {
            return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.id};
        };
        worker->execute = [this](const RemoteTask& task) {
            return execute_remote_command_task(
                RemoteTaskEnv{&db, [this](const auto& turn, const auto& plan) { return run(turn, plan); }, {}}, task);
        };
        // Ties the chat to the mobile assistant workspace without a phone command, so the first
        // question can be asked straight away.
        EXPECT_TRUE(tie_question_chat(db, binding.id, chat, "ou_lawyer"));
    }
    // The scripted run without a case: it has a verifier and no read ledger, because what counts
    // as evidence here is the mobile tools called and not materials read.
    std::expected<void, std::string> run(const workbench_messages::WorkbenchTurnRequest& turn, const RemoteTurnPlan& plan) {
        EXPECT_TRUE(plan.navigation_surface);
        EXPECT_TRUE(turn.remote_run && !turn.remote_run->host_reads);
        const std::string run_id = "run-" + chat;
        // The rows go in one after the other in the order they depend on: run, epoch, message, and
        // the assistant turn that names the message. The epoch is fixed at 1, since each instance
        // asks a single question in a session of its own.
        for (const auto& [table, sql] : std::vector<std::pair<std::string, std::string>>{
                 {"agent_runs", "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                                "envelope_json, state, created_at, updated_at) VALUES ('" + run_id + "', '" +
                                    binding.data_space_id + "', '" + who.principal.id + "', '" + turn.session_id +
                                    "', 'cap', '" + run_envelope(db, run_id, turn.session_id) + "', 'running', 'a', 'a')"},
                 {"agent_run_epochs", "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
                                      "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
                                      "workspace_fingerprint, source_fingerprint, created_at) VALUES ('" + run_id + "', '" +
                                          turn.session_id + "', 1, 4, 'cap', 'prov', 0, 0, '" + std::string(64, 'a') + "', '" +
                                          std::string(64, 'b') + "', 'a')"},
                 {"agent_session_messages", "INSERT INTO agent_session_messages (session_id, run_epoch, revision, "
                                            "protocol_base_revision, event_id, role, content, created_at) VALUES ('" +
                                                turn.session_id + "', 1, 2, 1, 'e-" + chat + "', 'assistant', '您有一件借款纠纷。', 'a')"},
                 {"agent_assistant_turns", "INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, "
                                           "assistant_message_event_id, created_at) VALUES ('" + run_id + "', '" +
                                               turn.session_id + "', 1, 'e-" + chat + "', 'a')"}})
            db::testing::exec_unguarded(db, table, sql, true);
        // The binding comes before the verifier: the receipt is accepted for the task, and that
        // needs the task to be tied to this run.
        if (auto bound = turn.remote_run->binder->bind_run(turn.session_id, run_id, 1); !bound) return bound;
        auto txn = db::begin_immediate_transaction(db);
        auto accepted = turn.remote_run->verifier->accept_read_receipt(txn->conn(), calls);
        // Both ends are written on the transaction's own connection and committed together with
        // what the verifier stored, so the run's state and the receipt cannot disagree.
        if (accepted) EXPECT_TRUE(txn->conn().execute("UPDATE agent_runs SET state = 'completed' WHERE id = ?1", run_id));
        else EXPECT_TRUE(txn->conn().execute("UPDATE agent_runs SET state = 'failed' WHERE id = ?1", run_id));
        EXPECT_TRUE(txn->commit());
        // Hands on the verifier's answer, so a refusal reaches the task as the failure text of its
        // run.
        return accepted;
    }
    RemoteTask ask() {
        // A plain question with no command word in front; the chat's tie decides that it goes to
        // the mobile assistant.
        auto r = reserve_governed_event(db, {binding.id, "ev-" + chat, chat, "ou_lawyer", "我手上有哪些案子？"});
        EXPECT_TRUE(r) << r.error().text();
        run_governed_worker_cycle(worker);
        return *load_remote_task(db, r->task.id);
    }
};

// A call with empty arguments and a fixed id, which is what the expected receipt in the next test
// repeats.
run_control::ToolExecutionRecord tool_call(std::string name, bool success) {
    run_control::ToolExecutionRecord c;
    c.tool_name = std::move(name);
    c.tool_call_id = "call_nav";
    c.args = Json::object();
    c.success = success;
    return c;
}

// A call counts as evidence when it is one of the mobile tools and succeeded. Another tool that
// succeeded is not enough, and neither is a mobile tool that failed.
TEST(NavigationMessages, AQuestionAnsweredWithTheMobileToolsCompletes) {
    struct Case {
        const char* name;
        std::vector<run_control::ToolExecutionRecord> calls;
        const char* outcome;
    };
    const Case cases[] = {
        {"listed the cases", {tool_call("list_mobile_cases", true)}, "completed:"},
        {"no mobile tool", {tool_call("lookup_statute", true)}, "failed:remote_run_failed"},
        {"the mobile tool failed", {tool_call("list_mobile_cases", false)}, "failed:remote_run_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance per case brings its own binding, chat and session, so no case finds the
        // calls or the epoch of another.
        NavigationQuestion q;
        q.calls = c.calls;
        const RemoteTask task = q.ask();
        // The failures carry the general code: the text for absent navigation evidence is mapped
        // to "remote_run_failed", unlike the one for absent case reads, which keeps a code of its
        // own.
        EXPECT_EQ(task.state + ":" + task.error_code.value_or(""), c.outcome);
        if (task.state != "completed") continue;
        // The digest covers more than the calls: binding, its revision, scope snapshot and task
        // are in it, so the same calls made for another task give another digest. It is taken over
        // the canonical text, where the order of members does not matter.
        const Json receipt{{"binding_id", q.binding.id},
                           {"binding_revision", q.binding.binding_revision},
                           {"calls", Json::array({Json{{"args", Json::object()},
                                                       {"tool", "list_mobile_cases"},
                                                       {"tool_call_id", "call_nav"}}})},
                           {"kind", "remote_navigation"},
                           {"scope_snapshot_id", q.granted.scope_snapshot_id},
                           {"task_id", task.id}};
        auto result = core::parse_json(*task.result_json);
        EXPECT_EQ((*result)["receipt_hash"], core::sha256_hex(core::canonical_json_text(receipt)));
        EXPECT_EQ((*result)["answer"], "您有一件借款纠纷。");
    }
}

TEST(NavigationMessages, TheDeskListsEachRemoteConversationWithItsTasksAndRuns) {
    NavigationQuestion q;
    q.calls = {tool_call("list_mobile_cases", true)};
    const RemoteTask asked = q.ask();
    ASSERT_EQ(asked.state, "completed");
    // With no workspace named, the data space's mobile assistant workspace is looked for.
    auto view = list_remote_conversations(q.db, q.binding.data_space_id, std::nullopt);
    ASSERT_TRUE(view) << view.error().text();
    ASSERT_TRUE(*view);
    EXPECT_EQ((*view)->title, "飞书手机助理");
    // The database is shared, so other conversations may be listed too. The session of the
    // question just asked picks out the right one.
    const auto mine = std::find_if((*view)->conversations.begin(), (*view)->conversations.end(), [&](const auto& c) {
        return c.session_id == asked.workbench_session_id;
    });
    ASSERT_NE(mine, (*view)->conversations.end());
    ASSERT_EQ(mine->tasks.size(), 1u);
    const RemoteConversationTask& t = mine->tasks[0];
    EXPECT_EQ(t.task_id, asked.id);
    EXPECT_EQ(t.kind, "send_message");
    // Task and run are listed apart, each with its own state; the task names its run and epoch so
    // that the page can connect them.
    EXPECT_EQ(t.state, "completed");
    EXPECT_EQ(t.text, "我手上有哪些案子？");
    EXPECT_EQ(t.run_id, "run-" + q.chat);
    EXPECT_EQ(t.run_epoch, 1);
    // A message's result carries no result kind of its own.
    EXPECT_EQ(t.result_kind, std::nullopt);
    ASSERT_EQ(mine->runs.size(), 1u);
    EXPECT_EQ(mine->runs[0].run_id, "run-" + q.chat);
    EXPECT_EQ(mine->runs[0].state, "completed");
    // In the JSON form an absent result kind is written as null, so the page finds the member in
    // either case.
    const Json json = remote_conversations_json(**view);
    EXPECT_EQ(json["workspaceId"], (*view)->workspace_id);
    EXPECT_TRUE(json["conversations"][0]["tasks"][0]["resultKind"].is_null());

    // The same workspace named; an unknown one and one outside the data space give none.
    auto named = list_remote_conversations(q.db, q.binding.data_space_id, std::string_view((*view)->workspace_id));
    ASSERT_TRUE(named && *named);
    EXPECT_EQ((*named)->conversations.size(), (*view)->conversations.size());
    auto unknown = list_remote_conversations(q.db, q.binding.data_space_id, std::string_view(core::new_uuid_v4()));
    ASSERT_TRUE(unknown);
    // A workspace that is not found is an empty success and not an error. The same goes for a
    // known workspace asked for under another data space, so the answer does not tell the two
    // apart.
    EXPECT_FALSE(*unknown);
    auto other_space = list_remote_conversations(q.db, core::new_uuid_v4(), std::string_view((*view)->workspace_id));
    ASSERT_TRUE(other_space);
    EXPECT_FALSE(*other_space);
}

// The desk reads a remote conversation as its session stored it: the
// phone's words and the assistant's answer; a conversation that is not one
// of the phone's in that workspace is not read here.
TEST(NavigationMessages, TheDeskReadsARemoteConversationButNoOtherConversation) {
    NavigationQuestion q;
    q.calls = {tool_call("list_mobile_cases", true)};
    const RemoteTask asked = q.ask();
    ASSERT_EQ(asked.state, "completed");
    auto view = list_remote_conversations(q.db, q.binding.data_space_id, std::nullopt);
    ASSERT_TRUE(view && *view);
    const auto mine = std::find_if((*view)->conversations.begin(), (*view)->conversations.end(), [&](const auto& c) {
        return c.session_id == asked.workbench_session_id;
    });
    ASSERT_NE(mine, (*view)->conversations.end());
    const std::string workspace = (*view)->workspace_id, space = q.binding.data_space_id;

    // Reading takes data space, workspace and conversation together, and all three have to fit;
    // the cases further down change one at a time.
    auto read = read_remote_conversation(q.db, space, workspace, mine->conversation_id);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->session_id, asked.workbench_session_id);
    EXPECT_EQ((*read)->title, mine->title);
    // Role and text are joined, so one comparison covers the content, the number and the order of
    // the messages.
    std::vector<std::string> said;
    for (const auto& m : (*read)->messages) said.push_back(m.role + ":" + m.text);
    // The stand-in run stores only the answer it gives.
    EXPECT_EQ(said, (std::vector<std::string>{"assistant:您有一件借款纠纷。"}));
    const Json json = remote_conversation_transcript_json(**read);
    EXPECT_EQ(json["conversationId"], mine->conversation_id);
    EXPECT_EQ(json["messages"][0]["role"], "assistant");
    EXPECT_EQ(json["messages"][0]["text"], "您有一件借款纠纷。");

    // The lawyer's own conversation of the same workspace, an unknown one, the
    // right one under another workspace or data space, an archived one: none.
    std::string own;
    {
        // The lawyer's own conversation is created in the same workspace and data space, so its
        // purpose is the one thing that sets it apart from the phone's.
        auto txn = db::begin_immediate_transaction(q.db);
        ASSERT_TRUE(txn);
        auto c = workbench::insert_workbench_conversation(txn->conn(), q.who.principal.id, space, workspace, "我的对话",
                                                         workbench::ConversationPurpose::User);
        ASSERT_TRUE(c);
        own = c->id;
        ASSERT_TRUE(txn->commit());
    }
    // Each entry has one part wrong. None may give an error, since a page asking for something
    // that is not there is an ordinary case.
    const struct {
        const char* name;
        std::string space, workspace, conversation;
    } none[] = {
        {"the lawyer's own conversation", space, workspace, own},
        {"an unknown conversation", space, workspace, core::new_uuid_v4()},
        {"another workspace", space, core::new_uuid_v4(), mine->conversation_id},
        {"another data space", core::new_uuid_v4(), workspace, mine->conversation_id},
    };
    for (const auto& c : none) {
        auto r = read_remote_conversation(q.db, c.space, c.workspace, c.conversation);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_FALSE(*r) << c.name;
    }
    // Tried last, because the conversation is archived for good here and the earlier reads need it
    // live.
    db::testing::exec_unguarded(q.db, "workbench_conversations",
                                "UPDATE workbench_conversations SET archived_at = 'a' WHERE id = '" +
                                    mine->conversation_id + "'",
                                true);
    auto archived = read_remote_conversation(q.db, space, workspace, mine->conversation_id);
    ASSERT_TRUE(archived);
    EXPECT_FALSE(*archived);
}

TEST(RemoteMessageOutcome, OnlyWellFormedOutcomesAreAccepted) {
    const std::string hash(64, 'a');
    using K = RemoteAskUserTaskResult::Kind;
    // Builds a well-formed result of the given kind through the real encoder, so the cases test
    // whether the kind fits a run's end and not whether the text is well formed. The kind for the
    // desk uses none of the references and gets a form of its own.
    auto asked = [](K kind) {
        const std::string a = "rbr_" + std::string(64, 'c'), b = "rbr_" + std::string(64, 'd');
        RemoteAskUserTaskResult r{kind, a, 2, "2027-01-03T10:00:00+08:00", b, 3, "", false};
        if (kind == K::DesktopActionRequired) r = {kind, "", 0, "", "", 0, "desktop_action_required", false};
        auto text = encode_remote_ask_user_task_result(r);
        EXPECT_TRUE(text) << text.error().text();
        return text.value_or("");
    };
    // Starts from a valid result and lays the case's members over it: a known name replaces the
    // value, a new one is added. Each case thus differs from a valid result in one point.
    auto result = [&](Json extra) {
        Json j{{"state", "completed"}, {"run_ref", "rbr_" + std::string(64, 'b')}, {"receipt_hash", hash}};
        for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
        return j.dump();
    };
    struct Case {
        const char* name;
        std::int64_t epoch;
        bool succeeded;
        std::optional<std::string> result, code;
        bool valid;
    };
    // Success needs a result, no code and an epoch from 1; failure needs a code and no result. A
    // code may be 128 bytes long and hold no capital letter. An accepted answer has a well-formed
    // result too, but it ends an answer task and not a message's run.
    const Case cases[] = {
        {"completed", 1, true, result(Json::object()), std::nullopt, true},
        {"completed with answer", 1, true, result({{"answer", "已读完借条。"}}), std::nullopt, true},
        {"answer naming a path", 1, true, result({{"answer", "见 /home/a/b.pdf"}}), std::nullopt, false},
        {"extra member", 1, true, result({{"note", "x"}}), std::nullopt, false},
        {"state failed", 1, true, result({{"state", "failed"}}), std::nullopt, false},
        {"short hash", 1, true, result({{"receipt_hash", "abc"}}), std::nullopt, false},
        {"epoch 0", 0, true, result(Json::object()), std::nullopt, false},
        {"completed with code", 1, true, result(Json::object()), "remote_run_failed", false},
        {"failed", 1, false, std::nullopt, "remote_run_failed", true},
        {"failed with result", 1, false, result(Json::object()), "remote_run_failed", false},
        {"capital letter", 1, false, std::nullopt, "Remote_run_failed", false},
        {"129 bytes", 1, false, std::nullopt, std::string(129, 'a'), false},
        {"128 bytes", 1, false, std::nullopt, std::string(128, 'a'), true},
        {"waiting on a question", 1, true, asked(K::WaitingUserInput), std::nullopt, true},
        {"question for the desk", 1, true, asked(K::DesktopActionRequired), std::nullopt, true},
        {"a question's answer is no run's end", 1, true, asked(K::AnswerAccepted), std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_message_task_outcome(c.epoch, c.succeeded, c.result, c.code), c.valid) << c.name;
}

TEST(RemoteMessageOutcome, RunFailureTextsMapToTaskCodes) {
    // The known code is found inside a longer message, so text around it does no harm. A provider
    // that is not verified counts as an engine that is unavailable, and whatever is not recognised
    // becomes "remote_run_failed", so raw text does not end up as a code.
    const std::pair<std::string, std::string_view> cases[] = {
        {"settlement refused: remote_case_read_evidence_missing", "remote_case_read_evidence_missing"},
        {"remote_task_run_binding_failed", "remote_task_run_binding_failed"},
        {"AI Provider 未验证", "remote_engine_unavailable"},
        {"remote_navigation_evidence_missing", "remote_run_failed"},
        {"网络中断", "remote_run_failed"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(remote_run_failure_code(text), code) << text;
}

// A stored document task result is read back only in its exact form: members
// in any order, none missing, none extra and none named twice.
TEST(RemoteDocumentTaskResult, DecodesOnlyTheExactForm) {
    // The order of members and blanks around the object are free. A name given twice is refused
    // even with equal values, as a parser would keep one of them silently. Numbers must be whole:
    // "1" and 1.0 are refused, and 9223372036854775808 is one more than a signed 64-bit integer
    // holds. A second object after the first is refused as well.
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"result":"final_result_viewed","run_ref":"rbr_a","run_epoch":1,"content":"x"})", true},
        {R"( {"run_ref":"rbr_a","run_epoch":1,"content":"x","result":"final_result_viewed"} )", true},
        {R"({"result":"final_result_viewed","run_ref":"a","run_ref":"b","run_epoch":1,"content":"x"})", false},
        {R"({"result":"final_result_viewed","result":"final_result_viewed","run_ref":"a","run_epoch":1,"content":"x"})",
         false},
        {R"({"result":"document_version_viewed","result":"final_result_viewed","run_ref":"a","run_epoch":1,"content":"x"})",
         false},
        {R"({"result":"document_version_saved","document_ref":"a","document_version_ref":"b","title":"t","version":1,"document_revision":2,"body":"x"})",
         false},
        {R"({"result":"document_version_viewed","document_version_ref":"b","title":"t","version":"1","body":"x"})", false},
        {R"({"result":"document_version_viewed","document_version_ref":"b","title":"t","version":1.0,"body":"x"})", false},
        {R"({"document_version_ref":"b","title":"t","version":1,"body":"x"})", false},
        {R"({"result":"Final_Result_Viewed","run_ref":"rbr_a","run_epoch":1,"content":"x"})", false},
        {R"({"result":"final_result_viewed","run_ref":"rbr_a","run_epoch":1,"content":"x"} {})", false},
        {R"({"result":"final_result_viewed","run_ref":"rbr_a","run_epoch":9223372036854775808,"content":"x"})", false},
    };
    // Checks acceptance alone, with the text itself as the message, so a failing case can be found
    // without counting entries.
    for (const auto& [text, accepted] : cases)
        EXPECT_EQ(decode_remote_document_task_result(text).has_value(), accepted) << text;
}

}  // namespace
}  // namespace qm::feishu_bot

#include "channels/feishu_bot/governed_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/core/time.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_feishu.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "channels/feishu_bot/bot.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_channel/channel_protocol.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/startup_reconcile.h"
#include "channels/feishu_bot/task_card.h"

namespace qm::feishu_bot {
namespace {

using qm::testing::FakeFeishu;

// A bound lawyer whose chat is tied to a remote conversation, a worker on
// a recording transport, and tasks queued straight into that chat.
struct Queue {
    // Members are initialised in declaration order and the initialisers below read the ones above:
    // who and binding need database, case_id needs who, grant needs binding and case_id. Moving
    // one of them up would read a member that is not built yet.
    db::V5Database& database;
    db::LocalIdentity who = testing::identity(database);
    RemoteChannelBinding binding = testing::active_binding(database, "ou_lawyer");
    std::string case_id = testing::insert_case(database, who, "张三诉李四借款纠纷");
    ActiveWriteGrant grant = testing::grant(database, binding, {case_id});
    // Guards sent, which the transport fills from whichever lane or cycle thread is delivering. A
    // test that reads sent takes it too.
    std::mutex sent_mu;
    std::vector<std::string> sent;  // delivery kinds, in sending order
    // Set by the test between cycles and read by the transport on worker threads, hence atomic.
    // While it is true, first cards are answered Failed and other deliveries still go through.
    std::atomic<bool> fail_initial_cards{false};
    // Stands still until a test sets it, and feeds the elapsed time and progress period on the
    // cards. Heartbeat and watchdog waits run on real time, so a test can jump this clock by 46 s
    // and still see the card within a few milliseconds.
    core::ManualClock clock{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
    std::shared_ptr<GovernedWorkerContext> worker = std::make_shared<GovernedWorkerContext>();
    // The reserved opening of the chat. Its create_conversation task stays queued until the first
    // cycle, its mapping_id ties later tasks to the same chat, and its created_at is the base time
    // from which queue() counts.
    GovernedReservation opened;

    Queue() : Queue(db::testing::shared_business_database()) {}
    // The transport lambda keeps `this`, so the Queue must stay in place and outlive worker
    // threads that may still deliver. Tests that start detached threads therefore call wait_idle()
    // before they return.
    explicit Queue(db::V5Database& db) : database(db) {
        worker->database = &database;
        worker->options.clock = &clock;
        worker->current_provenance = testing::unchanged_provenance();
        worker->transport = [this](const FeishuDeliveryRow& row) {
            std::lock_guard lock(sent_mu);
            // Recorded before the refusal below, so sent counts attempts to deliver, refused ones
            // included.
            sent.push_back(row.delivery_kind);
            if (fail_initial_cards && row.delivery_kind == "task_card_initial")
                return TransportAnswer{TransportAnswer::Kind::Failed, "card_rejected"};
            // The receipt is derived from the row id, so two deliveries cannot share a message id.
            // Crash::left writes the same form when it marks a first card as sent.
            return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.id};
        };
        // The opening command must name a workspace by an opaque reference issued for this binding
        // and scope snapshot, so the workspace is looked up and its reference issued before the
        // event is reserved.
        const auto workspace = *find_mobile_assistant_workspace(database, binding.data_space_id).value();
        auto ref = issue_remote_opaque_reference(database, binding, grant.scope_snapshot_id, "workspace", workspace,
                                                 core::Json{{"case_id", nullptr}});
        // Checks in this constructor use EXPECT, because gtest's ASSERT macros return from the
        // function and do not compile inside a constructor.
        EXPECT_TRUE(ref);
        auto r = reserve_governed_event(database, {binding.id, "ev-open", "oc_chat", "ou_lawyer", "新建对话 " + *ref});
        EXPECT_TRUE(r) << r.error().text();
        opened = *r;
    }
    // A queued task of the chat with its first card, created `n` ns after the opening.
    std::string queue(RemoteTaskKind kind, int n, std::string text = "问题") {
        // `n` gives both the event id and the place in the chat's order, so a test passes a
        // different `n` for each task it queues in one Queue.
        RemoteTaskCommand c{kind, "ev-" + std::to_string(n), "rbr_x", 1, std::move(text), {}};
        const std::string payload = encode_remote_task_command(c), id = core::new_uuid_v4();
        auto at = core::parse_rfc3339(opened.task.created_at);
        // Nanosecond digits are kept because tasks queued as 1 and 2 differ only in the last one.
        // Cut to milliseconds, both would carry the same created_at and their order in the chat
        // would no longer follow from it.
        const auto created = core::format_rfc3339(*at + std::chrono::nanoseconds(n), core::Rfc3339Digits::Nanos, true);
        // Task row and first card are committed together. A worker thread that runs during the
        // call sees both or neither, and so cannot meet a task whose first card is not there yet.
        auto txn = db::begin_immediate_transaction(database);
        // The hash is taken over the same payload text that is stored beside it. A test that needs
        // a stored command to disagree with its row rewrites the column afterwards.
        EXPECT_TRUE(txn->conn().execute(
            "INSERT INTO remote_task_queue (id, binding_id, binding_revision, scope_snapshot_id, "
            "transport_conversation_mapping_id, event_id, task_kind, payload_hash, command_payload_json, approval_state, "
            "state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'not_required', 'queued', ?10, ?10)",
            id, binding.id, binding.binding_revision, grant.scope_snapshot_id, opened.task.mapping_id, c.event_id,
            std::string(task_kind(c)), core::sha256_hex(payload), payload, created));
        // The card is tied to the task by the last argument, the remote_task_id by which later
        // cards and the helpers here find it. Its key holds the fresh task id, so two queued tasks
        // do not share a card.
        auto card = enqueue_feishu_delivery(
            txn->conn(), binding, "task_card_initial", "card-" + id,
            task_card_payload("ou_lawyer", std::nullopt, TaskCardModel{"queued", "s", 0, "c", {}, {}}), id);
        EXPECT_TRUE(card) << card.error().text();
        EXPECT_TRUE(txn->commit());
        return id;
    }
    // Dereferences the result without a check: the id must be of a task that exists. Each call
    // reads the row anew, so a copy taken before a cycle keeps the old state.
    RemoteTask task(const std::string& id) { return *load_remote_task(database, id); }
    // A run of the chat's session, bound to the task.
    void bind_run(const std::string& task_id, const std::string& run_state, const std::string& run_id = "run-1",
                  int epoch = 1) {
        // Must come first: it stores the chat's session in session_id, which the update below
        // writes to the task beside the run id and epoch.
        add_run(run_state, run_id, epoch);
        auto again = database.acquire();
        ASSERT_TRUE((*again)->execute("UPDATE remote_task_queue SET workbench_session_id = ?1, "
                                      "workbench_run_id = ?2, workbench_run_epoch = ?3 WHERE id = ?4",
                                      session_id, run_id, epoch, task_id));
    }
    // A run of the chat's session; `session_id` is its session.
    void add_run(const std::string& run_state, const std::string& run_id, int epoch) {
        // Makes the run without touching a task, so the kill test can leave the binding to the
        // child process. The session is found through the chat's mapping and exists only once the
        // conversation is there; with no row the ASSERT ends the helper.
        auto conn = database.acquire();
        auto s = (*conn)->query(
            "SELECT cs.session_id FROM remote_transport_conversations m JOIN workbench_conversation_sessions cs "
            "ON cs.conversation_id = m.workbench_conversation_id WHERE m.id = ?1",
            opened.task.mapping_id);
        ASSERT_TRUE(s && *s->step());
        const std::string session = s->column_text(0);
        // Assigning an error destroys the statement and, on the next line, gives its connection
        // back, in that order because the statement belongs to the connection. The session text
        // was copied out before, and the unguarded inserts below then work with no connection held
        // here.
        s = std::unexpected(db::DbError{});
        conn = std::unexpected(db::DbError{});
        // The run's principal and capabilities exist, so the file opens again after a crash.
        const std::string cap = "cap-" + run_id;
        db::testing::exec_unguarded(database, "capability_snapshots",
                                    "INSERT INTO capability_snapshots (id, data_space_id, schema_version, "
                                    "capabilities_json, model_capability_json, content_hash, created_at) VALUES ('" +
                                        cap + "', '" + binding.data_space_id + "', 1, '{}', '{}', '" +
                                        std::string(64, 'c') + "', 'a')",
                                    false);
        db::testing::exec_unguarded(database, "agent_runs",
                                    "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                                    "capability_snapshot_id, envelope_json, state, created_at, updated_at) VALUES "
                                    "('" + run_id + "', '" + binding.data_space_id + "', '" + who.principal.id +
                                        "', '" + session + "', '" + cap + "', '{}', '" + run_state + "', 'a', 'a')",
                                    true);
        // Runs made here share the chat's one session, so a test with several runs gives each its
        // own run id and its own epoch, as "run-without" with 1 and "run-with" with 2. The epoch
        // row carries the same capability snapshot id as the run.
        db::testing::exec_unguarded(database, "agent_run_epochs",
                                    "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, "
                                    "session_protocol_version, capability_snapshot_id, runtime_provenance_id, "
                                    "starting_session_revision, scope_revision, workspace_fingerprint, "
                                    "source_fingerprint, created_at) VALUES ('" + run_id + "', '" + session + "', " +
                                        std::to_string(epoch) + ", 4, '" + cap + "', "
                                    "'prov', 0, 0, '" + std::string(64, 'a') + "', '" + std::string(64, 'b') + "', 'a')",
                                    true);
        session_id = session;
    }
    std::string session_id;
    // Joins state and error code for one comparison: "failed:remote_engine_unavailable" with a
    // code, plain "completed" without. A code left on a completed task would therefore fail the
    // comparison too.
    std::string state(const std::string& id) {
        auto t = task(id);
        return t.state + (t.error_code ? ":" + *t.error_code : "");
    }
    // The content of the task's stored card of `kind`.
    std::string card(const std::string& id, std::string_view kind) {
        auto conn = database.acquire();
        auto q = (*conn)->query(
            "SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE remote_task_id = ?1 AND delivery_kind = ?2 "
            "ORDER BY created_at DESC LIMIT 1",
            id, std::string(kind));
        if (!q || !*q->step()) return "<none>";
        auto json = core::parse_json(q->column_text(0));
        const auto& c = (*json)["card"];
        return c["state"].get<std::string>() + "|" + c["content"].get<std::string>() + "|" +
               (c["error_code"].is_string() ? c["error_code"].get<std::string>() : "-");
    }
};

// The opening task goes through the worker's own handling and not through execute, so three tasks
// are acted on while `ran` holds two. The second message was queued behind the first and is still
// taken in the same cycle, without another wake-up.
TEST(GovernedWorker, RunsOneChatsTasksInOrderInOneCycle) {
    Queue q;
    const auto first = q.queue(RemoteTaskKind::SendMessage, 1, "第一问");
    const auto second = q.queue(RemoteTaskKind::SendMessage, 2, "第二问");
    std::vector<std::string> ran;
    // Stands in for an executor that succeeds: it writes 'completed' and the end time itself and
    // returns no error. Returning success alone would leave the row as it was, since the worker
    // reads the state from the database to choose the last card.
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        ran.push_back(t.id);
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), t.id));
        return {};
    };
    EXPECT_EQ(run_governed_worker_cycle(q.worker), 3);
    EXPECT_EQ(ran, (std::vector<std::string>{first, second}));
    const auto opened = q.task(q.opened.task.id);
    EXPECT_EQ(opened.state, "completed");
    EXPECT_EQ(opened.attempt_count, 1);
    const auto result = core::parse_json(*opened.result_json);
    const std::string ref = (*result)["conversation_ref"];
    EXPECT_EQ(q.card(opened.id, "task_card_terminal"), "completed|对话已建立，可继续使用引用：" + ref + "|-");
    EXPECT_EQ(q.card(second, "task_card_terminal"), "completed|任务已完成，结果已写入卷宗台。|-");
    // With the three tasks ended, nothing is left to claim or settle, and a repeated cycle acts on
    // nothing.
    EXPECT_EQ(run_governed_worker_cycle(q.worker), 0);
}

// The claim is what is under test: several cycles see the same queued rows at once, and a row may
// be won by one of them only. A double claim would show as a run count or attempt_count of 2, a
// double answer as an extra terminal card.
TEST(GovernedWorker, CyclesRunningAtOnceClaimAndAnswerEachTaskOnce) {
    Queue q;
    std::mutex mu;
    std::map<std::string, int> runs;
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        {
            // Lanes and cycles call execute from several threads, so the count is made under the
            // lock. The lock is dropped before the database write, which can then overlap with the
            // others.
            std::lock_guard lock(mu);
            ++runs[t.id];
        }
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), t.id));
        return {};
    };
    run_governed_worker_cycle(q.worker);  // the chat is open
    std::vector<std::string> ids;
    for (int i = 1; i <= 12; ++i) ids.push_back(q.queue(RemoteTaskKind::QueryRunProgress, i));
    std::vector<std::thread> cycles;
    // Six cycles compete for twelve tasks of one chat, on top of the threads that a cycle uses for
    // its own lanes.
    for (int t = 0; t < 6; ++t) cycles.emplace_back([&] { run_governed_worker_cycle(q.worker); });
    for (auto& t : cycles) t.join();
    // A cycle that finds the lane busy leaves its tasks alone, so rows may remain when the six
    // have joined. This cycle runs with no competitor and takes the rest.
    run_governed_worker_cycle(q.worker);  // what a lane left for a later wake-up
    for (const auto& id : ids) {
        // operator[] makes a zero entry for a task that was not run, so a skipped task fails here
        // as 0 against 1.
        EXPECT_EQ(runs[id], 1) << id;
        EXPECT_EQ(q.task(id).attempt_count, 1);
        EXPECT_EQ(q.state(id), "completed");
    }
    std::lock_guard lock(q.sent_mu);
    // Twelve queries and the opening make 13 cards of each kind. The recorder counts sends, so a
    // card sent twice raises the number even if the outbox holds one row for it.
    EXPECT_EQ(std::count(q.sent.begin(), q.sent.end(), "task_card_terminal"), 13);  // with the opening's
    EXPECT_EQ(std::count(q.sent.begin(), q.sent.end(), "task_card_initial"), 13);
}

// Proves overlap and not just completion: each execution waits until the other has begun. A worker
// that ran the two tasks one after the other would leave the first waiting for a signal that
// cannot come yet.
TEST(GovernedWorker, AControlRunsBesideARunningMessage) {
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);  // the chat is open
    const auto message = q.queue(RemoteTaskKind::SendMessage, 1);
    const auto cancel = q.queue(RemoteTaskKind::CancelRun, 2);
    // Each execution waits for the other: they can only both finish when
    // they overlap, whichever was claimed first.
    std::promise<void> cancelled, message_running;
    auto cancel_seen = cancelled.get_future();
    auto message_seen = message_running.get_future();
    std::atomic<bool> message_saw_cancel{false}, cancel_saw_message{false};
    // The branch goes by task id, so it does not matter which lane starts first. A promise can be
    // set once, and a second execution of either task would throw here.
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        if (t.id == cancel) {
            // The wait is bounded to 60 s so that a lack of overlap ends as a false flag and a
            // failed expectation, not as a hang. The flag is stored before the other side is
            // released.
            cancel_saw_message = message_seen.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            cancelled.set_value();
        } else {
            message_running.set_value();
            message_saw_cancel = cancel_seen.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), t.id));
        return {};
    };
    EXPECT_EQ(run_governed_worker_cycle(q.worker), 2);
    EXPECT_TRUE(message_saw_cancel);
    EXPECT_TRUE(cancel_saw_message);
    EXPECT_EQ(q.state(message), "completed");
    EXPECT_EQ(q.state(cancel), "completed");
}

TEST(GovernedWorker, FailuresBeforeAndDuringTheRun) {
    const struct {
        std::string name;
        bool fail_initial;
        RemoteBridgeError error;
        std::string state, card;
    } cases[] = {
        {"initial card refused", true, {}, "failed:remote_initial_card_unavailable", "<none>"},
        {"reference gone", false, {RemoteBridgeError::Kind::NotFound, {}}, "failed:remote_reference_invalid",
         "failed|卷宗台已记录失败，未执行隐式重试。|remote_reference_invalid"},
        {"not built", false, {RemoteBridgeError::Kind::NotImplementedInThisPhase, {}}, "failed:remote_worker_failed",
         "failed|卷宗台已记录失败，未执行隐式重试。|remote_task_failed"},
    };
    // One Queue serves the three cases in turn. This works because each case ends its task, which
    // leaves the chat free for the next one.
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);
    int n = 0;
    for (const auto& c : cases) {
        q.fail_initial_cards = c.fail_initial;
        const auto id = q.queue(RemoteTaskKind::SendMessage, ++n);
        // Captures the loop's `c` by reference and is replaced on the next pass. The cycle below
        // returns before `c` changes, so the error belongs to the case being checked.
        q.worker->execute = [&](const RemoteTask&) -> BindingResult<void> { return std::unexpected(c.error); };
        run_governed_worker_cycle(q.worker);
        EXPECT_EQ(q.state(id), c.state) << c.name;
        EXPECT_EQ(q.card(id, "task_card_terminal"), c.card) << c.name;
    }
}

// Three tasks run one after the other on one chat: a message with no run, one bound to a run with
// tool steps, and one whose execution hangs. Each needs the chat free, so the order of the parts
// and the clean-up between them matter.
TEST(GovernedWorker, ProgressCardsPerPeriodAndTheWatchdog) {
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);
    q.worker->options.heartbeat = std::chrono::milliseconds(5);
    // Reads the card by its idempotency key, whose last part is the period: 46 s / 15 s rounds
    // down to 3. Looking for the exact key shows that the number comes from elapsed time and not
    // from a count of heartbeats, which are 5 ms apart here.
    const auto progress_card = [&](const std::string& id) -> std::optional<core::Json> {
        auto conn = q.database.acquire();
        auto k = (*conn)->query("SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE idempotency_key = ?1",
                                "remote:" + id + ":heartbeat:3");
        if (!k || !*k->step()) return std::nullopt;
        return (*core::parse_json(k->column_text(0)))["card"];
    };

    // 46 s into the run (test clock): the card of the fourth period.
    const auto watched = q.queue(RemoteTaskKind::SendMessage, 1);
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        // The jump is measured from the started_at of the claimed task, not from now, so the
        // result does not depend on how long the claim took.
        q.clock.set_now(*core::parse_rfc3339(*t.started_at) + std::chrono::seconds(46));
        // The execution stays open until the heartbeat has written its card, since progress cards
        // belong to a running task. The limit uses the steady clock because q.clock stands still,
        // and after 60 s the ASSERT below reports the missing card.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!progress_card(t.id) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), t.id));
        return {};
    };
    run_governed_worker_cycle(q.worker);
    const auto card = progress_card(watched);
    ASSERT_TRUE(card);
    // The card shows the start of its period, 3 × 15 = 45, and not the 46 s that have passed, so a
    // repeated heartbeat in the same period would carry the same text.
    EXPECT_EQ((*card)["elapsed_seconds"], 45);
    EXPECT_EQ((*card)["content"], "任务仍在本机继续，当前进度已经持久化。");
    EXPECT_EQ((*card)["stage"], "卷宗台正在执行");
    EXPECT_EQ(q.state(watched), "completed");

    // A run with three tool steps, the last a search: named on the card.
    const auto searching = q.queue(RemoteTaskKind::SendMessage, 3);
    const auto card_of_period = [&](const std::string& id, int n) -> std::optional<core::Json> {
        auto conn = q.database.acquire();
        auto k = (*conn)->query("SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE idempotency_key = ?1",
                                "remote:" + id + ":heartbeat:" + std::to_string(n));
        if (!k || !*k->step()) return std::nullopt;
        return (*core::parse_json(k->column_text(0)))["card"];
    };
    // Binds the task to a running run and gives that run three tool receipts. The card takes its
    // wording from the last one, search_law, and its count from the number of receipts: "已完成 3 步".
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        q.bind_run(t.id, "running");
        int sequence = 0;
        for (const char* tool : {"read_case_overview", "draft_document", "search_law"}) {
            ++sequence;
            // The receipts form a chain: with sequence 1 the row takes base revision 1 to revision
            // 2, with 2 it takes 2 to 3. session_id was set by bind_run just before, so binding
            // has to come first.
            db::testing::exec_unguarded(
                q.database, "agent_tool_receipts",
                "INSERT INTO agent_tool_receipts (session_id, run_epoch, revision, protocol_base_revision, event_id, "
                "run_id, run_event_sequence, turn_id, tool_call_id, tool_name, outcome, result_sha256, created_at) "
                "VALUES ('" + q.session_id + "', 1, " + std::to_string(sequence + 1) + ", " + std::to_string(sequence) +
                    ", 'e', 'run-1', " + std::to_string(sequence) + ", 't', 'c" + std::to_string(sequence) + "', '" +
                    tool + "', 'succeeded', '" + std::string(64, 'c') + "', 'a')",
                true);
        }
        // 31 s falls in period 2, as 31 / 15 rounds down to 2, which is why the card is looked up
        // with 2 and shows 30 s.
        q.clock.set_now(*core::parse_rfc3339(*t.started_at) + std::chrono::seconds(31));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!card_of_period(t.id, 2) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Returns success without ending the task. For a task bound to a run this is a valid
        // outcome, in contrast to the executors above that write 'completed'.
        return {};
    };
    run_governed_worker_cycle(q.worker);
    const auto named = card_of_period(searching, 2);
    ASSERT_TRUE(named);
    EXPECT_EQ((*named)["content"], "正在检索资料（已完成 3 步）");
    EXPECT_EQ((*named)["elapsed_seconds"], 30);
    // Its run decides its end; the worker leaves it running.
    EXPECT_EQ(q.state(searching), "running");
    // Ends the run so that the next cycle can settle the task it drives. Left running, that task
    // would keep the chat busy and the message queued below would not start.
    db::testing::exec_unguarded(q.database, "agent_runs", "UPDATE agent_runs SET state = 'cancelled'", true);

    // An execution that never ends: given up after the watchdog.
    q.worker->options.watchdog = std::chrono::milliseconds(50);
    const auto hung = q.queue(RemoteTaskKind::SendMessage, 4);
    std::promise<void> release;
    // A shared future is copied into the lambda, so the abandoned execution waits on a copy of its
    // own. The promises stay in the test's frame and must outlive that execution.
    auto released = release.get_future().share();
    std::promise<void> finished;
    auto execution_done = finished.get_future();
    q.worker->execute = [&, released](const RemoteTask&) -> BindingResult<void> {
        released.wait();
        finished.set_value();
        return {};
    };
    // Returns although execute has not: the 50 ms watchdog gives up the task while its thread
    // still waits.
    run_governed_worker_cycle(q.worker);
    // Lets the abandoned execution run on, then waits for its signal before the test ends. Without
    // that wait the thread could touch the promises after they are destroyed. Its late success
    // does not change the task, which is checked afterwards and is still failed.
    release.set_value();
    execution_done.wait();
    EXPECT_EQ(q.state(hung), "failed:remote_engine_unavailable");
    EXPECT_EQ(q.card(hung, "task_card_terminal"), "failed|卷宗台已记录失败，未执行隐式重试。|remote_engine_unavailable");
}

// A task can be 'running' in the database while no thread here executes it. Such a task is judged
// by its run: as long as that goes on the task is left and blocks its chat, and once the run has
// failed the task fails and the next one starts.
TEST(GovernedWorker, ARunBoundTaskLeftRunningIsSettledWhenItsRunHasEnded) {
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);
    const auto stuck = q.queue(RemoteTaskKind::SendMessage, 1);
    const auto next = q.queue(RemoteTaskKind::SendMessage, 2);
    {
        auto conn = q.database.acquire();
        // Writes the claim by hand, so the context does not know the task as live. That is what
        // sets it apart from a task being executed now, which the settling step must leave alone.
        ASSERT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'running', started_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), stuck));
    }
    q.bind_run(stuck, "running");
    std::vector<std::string> ran;
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        ran.push_back(t.id);
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), t.id));
        return {};
    };
    // While its run goes on, the chat stays busy.
    EXPECT_EQ(run_governed_worker_cycle(q.worker), 0);
    EXPECT_EQ(q.state(next), "queued");

    db::testing::exec_unguarded(q.database, "agent_runs", "UPDATE agent_runs SET state = 'failed' WHERE id = 'run-1'",
                                true);
    // Settling and working happen in one cycle, in that order, so the message behind starts
    // without a further wake-up. The count of 1 is that message; the settled task is not included.
    EXPECT_EQ(run_governed_worker_cycle(q.worker), 1);
    EXPECT_EQ(q.state(stuck), "failed:remote_run_reconciled_failed");
    // The row keeps the precise reason, remote_run_reconciled_failed, while the card carries the
    // general remote_task_failed. `ran` below shows that the settled task was not executed again.
    EXPECT_EQ(q.card(stuck, "task_card_terminal"), "failed|卷宗台已记录失败，未执行隐式重试。|remote_task_failed");
    EXPECT_EQ(ran, std::vector<std::string>{next});
    EXPECT_EQ(q.state(next), "completed");
}

// A run that completed after its task was given up: the task completes only
// with the read receipt its run gate accepted, as after a restart; without
// one it stays running and its chat waits.
TEST(GovernedWorker, ARunBoundTaskWhoseRunCompletedIsSettledOnlyWithItsReceipt) {
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);
    // Runs without the receipt first, which leaves the chat blocked and needs the clean-up below.
    // Both passes use one Queue, so tasks are numbered 1 and 2, then 3 and 4.
    for (const bool receipt : {false, true}) {
        SCOPED_TRACE(receipt ? "with its receipt" : "without a receipt");
        const auto stuck = q.queue(RemoteTaskKind::SendMessage, receipt ? 3 : 1);
        const auto next = q.queue(RemoteTaskKind::SendMessage, receipt ? 4 : 2);
        {
            auto conn = q.database.acquire();
            ASSERT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'running', started_at = ?1 WHERE id = ?2",
                                         core::now_rfc3339(), stuck));
        }
        const std::string run_id = receipt ? "run-with" : "run-without";
        q.bind_run(stuck, "completed", run_id, receipt ? 2 : 1);
        // The hash on the task row is the one difference between the passes; the run reads
        // 'completed' in both. A finished run alone is thus no proof that its result may be handed
        // out.
        if (receipt) {
            auto conn = q.database.acquire();
            ASSERT_TRUE((*conn)->execute("UPDATE remote_task_queue SET accepted_read_receipt_sha256 = ?1 WHERE id = ?2",
                                         std::string(64, 'e'), stuck));
        }
        std::vector<std::string> ran;
        q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
            ran.push_back(t.id);
            auto conn = q.database.acquire();
            EXPECT_TRUE((*conn)->execute(
                "UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2", core::now_rfc3339(),
                t.id));
            return {};
        };
        run_governed_worker_cycle(q.worker);
        if (!receipt) {
            EXPECT_EQ(q.state(stuck), "running");
            EXPECT_EQ(q.card(stuck, "task_card_terminal"), "<none>");
            // Neither of the two tasks was executed: the unproved one is not run again, and it
            // holds back the one behind it.
            EXPECT_TRUE(ran.empty());
            EXPECT_EQ(q.state(next), "queued");
            // The next part of the case: this chat's tasks out of the way.
            auto conn = q.database.acquire();
            // Both tasks are closed by hand. If the first stayed running, the chat would still be
            // busy and the pass with the receipt could not run its second message.
            ASSERT_TRUE((*conn)->execute(
                "UPDATE remote_task_queue SET state = 'cancelled', terminal_at = ?1 WHERE id IN (?2, ?3)",
                core::now_rfc3339(), stuck, next));
            continue;
        }
        const auto done = q.task(stuck);
        EXPECT_EQ(q.state(stuck), "completed");
        ASSERT_TRUE(done.result_json);
        // The result is made from the stored facts alone, since no executor was there to give an
        // answer: the receipt hash copied from the row, and a reference to the run. The card must
        // show that same reference.
        const auto result = core::parse_json(*done.result_json);
        EXPECT_EQ((*result)["receipt_hash"], std::string(64, 'e'));
        const std::string run_ref = (*result)["run_ref"];
        EXPECT_TRUE(is_remote_opaque_reference(run_ref));
        EXPECT_EQ(q.card(stuck, "task_card_terminal"), "completed|运行已完成。结果引用：" + run_ref + "|-");
        EXPECT_EQ(ran, std::vector<std::string>{next});
        EXPECT_EQ(q.state(next), "completed");
    }
}

// Before a queued task runs, everything it leans on is read again; a refusal
// closes it with the code of the reason, a task awaiting the lawyer is left.
TEST(GovernedAdmission, EachAuthorityIsReadAgainBeforeTheTaskRuns) {
    using A = GovernedTaskAdmission;
    // Equal to the granted provenance except for the model hash, so the refusal can come only from
    // that one field.
    const auto provider_changed = [](const std::string&) -> std::expected<RemoteProvenance, base::CodedError> {
        auto p = testing::test_provenance();
        p.model_provenance = "pi-model@sha256:" + std::string(64, 'f');
        return p;
    };
    const auto unverified = [](const std::string&) -> std::expected<RemoteProvenance, base::CodedError> {
        // Says that the provenance could not be read. This closes a task as remote_scope_rejected,
        // unlike the missing engine below, which has a code of its own.
        return std::unexpected(base::new_coded_error(kProvenanceUnreadableCode, "自定义服务商尚未选择模型"));
    };
    const auto no_engine = [](const std::string&) -> std::expected<RemoteProvenance, base::CodedError> {
        return std::unexpected(engine_unavailable_failure());
    };
    // The engine's sentence under another code is another failure: the code
    // decides, not the wording.
    const auto worded_like_no_engine = [](const std::string&) -> std::expected<RemoteProvenance, base::CodedError> {
        return std::unexpected(base::new_coded_error(kProvenanceUnreadableCode, kEngineUnavailableText));
    };
    // The cases also fix which check wins. A pending approval leaves the task queued although its
    // binding is revoked meanwhile. An unreadable or invalid command is invalid input before grant
    // or provenance count. A progress query is admitted even with a changed model. The long
    // message is 16,385 bytes, one over the limit of 16,384.
    const struct {
        std::string name;
        RemoteTaskKind kind;
        std::string text;
        std::string change;  // updates run unguarded, "; " apart; {id} the task, {b} the binding
        RemoteProvenanceSource provenance;
        A want;
        std::string state;
    } cases[] = {
        {"awaiting approval, binding revoked meanwhile", RemoteTaskKind::SendMessage, "问题",
         "UPDATE remote_task_queue SET approval_state = 'pending' WHERE id = '{id}'; "
         "UPDATE remote_channel_bindings SET state = 'revoked' WHERE id = '{b}'",
         testing::unchanged_provenance(), A::AwaitingApproval, "queued"},
        {"rejected by the lawyer", RemoteTaskKind::SendMessage, "问题",
         "UPDATE remote_task_queue SET approval_state = 'rejected' WHERE id = '{id}'", testing::unchanged_provenance(),
         A::Closed, "cancelled:remote_approval_rejected"},
        {"an approval state nobody writes", RemoteTaskKind::SendMessage, "问题",
         "UPDATE remote_task_queue SET approval_state = 'maybe' WHERE id = '{id}'", testing::unchanged_provenance(),
         A::Closed, "failed:remote_input_invalid"},
        {"binding revoked", RemoteTaskKind::SendMessage, "问题",
         "UPDATE remote_channel_bindings SET state = 'revoked' WHERE id = '{b}'", testing::unchanged_provenance(),
         A::Closed, "cancelled:remote_binding_inactive"},
        {"binding on another transport", RemoteTaskKind::QueryRunProgress, "",
         "UPDATE remote_channel_bindings SET transport = 'wecom' WHERE id = '{b}'", testing::unchanged_provenance(),
         A::Closed, "cancelled:remote_binding_inactive"},
        {"a send_message task holding a continue_conversation command", RemoteTaskKind::ContinueConversation, "问题",
         "UPDATE remote_task_queue SET task_kind = 'send_message' WHERE id = '{id}'",
         testing::unchanged_provenance(), A::Closed, "failed:remote_input_invalid"},
        {"stored command unreadable", RemoteTaskKind::SendMessage, "问题",
         "UPDATE remote_task_queue SET command_payload_json = '{\"command\":\"send_message\"}' WHERE id = '{id}'",
         testing::unchanged_provenance(), A::Closed, "failed:remote_input_invalid"},
        {"write grant revoked", RemoteTaskKind::QueryRunProgress, "",
         "UPDATE remote_governed_write_grants SET enabled = 0 WHERE binding_id = '{b}'", testing::unchanged_provenance(),
         A::Closed, "failed:remote_scope_rejected"},
        {"model changed since the grant", RemoteTaskKind::SendMessage, "问题", "", provider_changed, A::Closed,
         "failed:remote_scope_rejected"},
        {"provider no longer verified", RemoteTaskKind::ContinueConversation, "问题", "", unverified, A::Closed,
         "failed:remote_scope_rejected"},
        {"no engine to run it", RemoteTaskKind::SendMessage, "问题", "", no_engine, A::Closed,
         "failed:remote_engine_unavailable"},
        {"no engine source in this program", RemoteTaskKind::SendMessage, "问题", "", RemoteProvenanceSource{},
         A::Closed, "failed:remote_engine_unavailable"},
        {"another failure worded like a missing engine", RemoteTaskKind::SendMessage, "问题", "",
         worded_like_no_engine, A::Closed, "failed:remote_scope_rejected"},
        {"progress query asks no provenance", RemoteTaskKind::QueryRunProgress, "", "", provider_changed,
         A::Admitted, "queued"},
        // A stored command that does not validate is invalid input, whatever
        // the later checks would say.
        {"skill name with a dot", RemoteTaskKind::RunGovernedSkill, "draft.v2", "", testing::unchanged_provenance(),
         A::Closed, "failed:remote_input_invalid"},
        {"skill name with a blank", RemoteTaskKind::RunGovernedSkill, "draft letter", "",
         testing::unchanged_provenance(), A::Closed, "failed:remote_input_invalid"},
        {"a message over the command's 16,384 bytes", RemoteTaskKind::SendMessage, std::string(16'385, 'a'), "",
         testing::unchanged_provenance(), A::Closed, "failed:remote_input_invalid"},
        {"skill not granted", RemoteTaskKind::RunGovernedSkill, "draft-letter", "", testing::unchanged_provenance(),
         A::Closed, "failed:remote_scope_rejected"},
        {"everything still holds", RemoteTaskKind::SendMessage, "问题", "", testing::unchanged_provenance(),
         A::Admitted, "queued"},
        {"an approval under its grant", RemoteTaskKind::ApproveRestrictedAction, "rbr_approval", "",
         testing::unchanged_provenance(), A::Admitted, "queued"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a database of its own.
        qm::testing::TempDir dir;
        // A case may revoke the binding or the grant, which would spoil the cases after it. The
        // copy lies in a directory declared before it, so the database is closed before the
        // directory goes.
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(opened);
        Queue q(*opened);
        const auto id = q.queue(c.kind, 1, c.text);
        if (!c.change.empty()) {
            std::string sql = c.change;
            // Searches from the start again after each replacement, because one placeholder may
            // occur in several statements. This ends because the ids put in do not contain a
            // placeholder themselves.
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"{id}", id}, {"{b}", q.binding.id}})
                for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from))
                    sql.replace(at, from.size(), to);
            // Each statement with the triggers of the table it updates set aside.
            for (std::size_t from = 0; from < sql.size();) {
                // Without a further "; " find gives npos, and min turns that into the end of the
                // text. `from` then becomes size + 2 and the loop stops. A text with two
                // statements takes two rounds, so "; " must not occur inside a value.
                const auto end = std::min(sql.find("; ", from), sql.size());
                const std::string statement = sql.substr(from, end - from);
                // "UPDATE " is 7 characters long, so the table name runs from position 7 to the
                // next blank: "UPDATE remote_task_queue SET ..." gives remote_task_queue. A change
                // must therefore start with exactly that word and one blank.
                const auto table = statement.substr(7, statement.find(' ', 7) - 7);
                db::testing::exec_unguarded(q.database, table, statement, true);
                from = end + 2;
            }
        }
        // Calls the check directly, with no worker around it. An admitted task stays 'queued',
        // since admission does not claim; a refused one is already closed when the call returns,
        // with its code on the row.
        auto admitted = admit_governed_remote_task(q.database, c.provenance, q.task(id));
        ASSERT_TRUE(admitted) << admitted.error().text();
        EXPECT_EQ(*admitted, c.want);
        EXPECT_EQ(q.state(id), c.state);
    }
}

// A task closed before it ran ends on its first card, but an answer or an
// approval, whose card belongs to the question it was pressed on, leaves that
// card to its own handler.
TEST(GovernedWorker, ATaskClosedBeforeItRunsEndsOnItsCardUnlessItBorrowedOne) {
    // The three tasks are rejected in the same way and differ only in kind. The message owns the
    // card it was queued with and must end on it; the other two kinds get no terminal card from
    // the worker.
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);
    const auto message = q.queue(RemoteTaskKind::SendMessage, 1);
    const auto answer = q.queue(RemoteTaskKind::AnswerAskUser, 2);
    const auto approval = q.queue(RemoteTaskKind::ApproveRestrictedAction, 3);
    db::testing::exec_unguarded(q.database, "remote_task_queue",
                                "UPDATE remote_task_queue SET approval_state = 'rejected' WHERE id IN ('" + message +
                                    "', '" + answer + "', '" + approval + "')",
                                true);
    // Tasks closed at admission count as acted on, although execute was not called for them.
    EXPECT_EQ(run_governed_worker_cycle(q.worker), 3);
    for (const auto& id : {message, answer, approval}) EXPECT_EQ(q.state(id), "cancelled:remote_approval_rejected");
    EXPECT_NE(q.card(message, "task_card_terminal"), "<none>");
    EXPECT_EQ(q.card(answer, "task_card_terminal"), "<none>");
    EXPECT_EQ(q.card(approval, "task_card_terminal"), "<none>");
}

// A task closed before any claim counts its time from its creation.
TEST(GovernedWorker, ATaskClosedBeforeItsClaimCountsItsTimeFromItsCreation) {
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);
    const auto id = q.queue(RemoteTaskKind::SendMessage, 1);
    // Forty seconds after the creation, not after now, so the expected value is exact. The task is
    // rejected before a claim and has no started_at, which leaves created_at as the start of its
    // time.
    q.clock.set_now(*core::parse_rfc3339(q.task(id).created_at) + std::chrono::seconds(40));
    db::testing::exec_unguarded(q.database, "remote_task_queue",
                                "UPDATE remote_task_queue SET approval_state = 'rejected' WHERE id = '" + id + "'", true);
    run_governed_worker_cycle(q.worker);
    ASSERT_EQ(q.state(id), "cancelled:remote_approval_rejected");
    EXPECT_FALSE(q.task(id).started_at);
    const auto payload = db::testing::scalar_text_on(
        q.database, "SELECT CAST(payload AS TEXT) FROM feishu_delivery_outbox WHERE remote_task_id = '" + id +
                        "' AND delivery_kind = 'task_card_terminal'");
    ASSERT_TRUE(payload);
    EXPECT_EQ((*core::parse_json(*payload))["card"]["elapsed_seconds"], 40);
}

// The grant lapses while the task runs: its progress cards and its last card
// have no card they may update, and nothing is queued; the run goes on.
TEST(GovernedWorker, AGrantThatExpiresWhileTheTaskRunsStopsItsCards) {
    // The grant is good when the task is admitted and claimed, and is taken away from inside the
    // execution. Losing it stops what is shown on the phone, but not the work or the stored end of
    // the task.
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);
    q.worker->options.heartbeat = std::chrono::milliseconds(5);
    const auto id = q.queue(RemoteTaskKind::SendMessage, 1);
    bool ran_on = false;
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        // Moves the expiry into the past and leaves the grant enabled, so it is the date that must
        // be checked, both at each heartbeat and for the last card.
        db::testing::exec_unguarded(q.database, "remote_governed_write_grants",
                                    "UPDATE remote_governed_write_grants SET expires_at = '2001-01-01T00:00:00Z' "
                                    "WHERE binding_id = '" + q.binding.id + "'",
                                    true);
        // At 46 s a progress card for period 3 would be due. The 40 ms pause spans about eight
        // heartbeats of 5 ms, enough for such a card to appear if it were not held back.
        q.clock.set_now(*core::parse_rfc3339(*t.started_at) + std::chrono::seconds(46));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // several heartbeats
        ran_on = true;
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), t.id));
        return {};
    };
    run_governed_worker_cycle(q.worker);
    EXPECT_TRUE(ran_on);
    EXPECT_EQ(q.state(id), "completed");
    auto conn = q.database.acquire();
    // Looks at queued rows and not at sends, so a card that was written but not delivered would be
    // found too. The first card is left out of the count, as it was made before the grant lapsed.
    auto rows = (*conn)->query(
        "SELECT COUNT(*) FROM feishu_delivery_outbox WHERE remote_task_id = ?1 AND delivery_kind <> 'task_card_initial'",
        id);
    ASSERT_TRUE(rows && *rows->step());
    EXPECT_EQ(rows->column_int64(0), 0);
}

// What a crash leaves behind, as the start-up finds it.
struct Crash {
    // Borrows the Queue, which must outlive it. The helpers write states a running worker would
    // reach step by step, so they need no worker to have failed.
    Queue& q;
    // A row of `kind` left 'uncertain' after `attempts` sends, created `age` before `now`.
    std::string delivery(std::string_view kind, core::SystemTime created, int attempts, std::string_view last_error) {
        // Each row gets a random key, so rows of the same kind do not meet as duplicates in the
        // outbox.
        const std::string key = "crash-" + core::new_uuid_v4();
        auto txn = db::begin_immediate_transaction(q.database);
        const std::string payload =
            kind == "task_card_initial"
                ? task_card_payload("ou_lawyer", std::nullopt, TaskCardModel{"queued", "s", 0, "c", {}, {}})
                : std::string(R"({"text":"x"})");
        auto row = enqueue_feishu_delivery(txn->conn(), q.binding, kind, key, payload);
        EXPECT_TRUE(row) << row.error().text();
        // The row is enqueued in the regular way, then given its age, attempts and last code in
        // the same transaction. The regular insert fills the columns that the test does not care
        // about.
        EXPECT_TRUE(txn->conn().execute(
            "UPDATE feishu_delivery_outbox SET state = 'uncertain', attempt_count = ?1, created_at = ?2, "
            "last_error_code = ?3 WHERE id = ?4",
            attempts, core::format_rfc3339(created), std::string(last_error), row->id));
        EXPECT_TRUE(txn->commit());
        return row->id;
    }
    // The key names the row it repeats, "daily-report-retry:" plus its id. By that key the sweep
    // can tell that a report has been queued again already, and it leaves the old row as it is.
    void retry_row_of(const std::string& id) {
        auto txn = db::begin_immediate_transaction(q.database);
        EXPECT_TRUE(enqueue_feishu_delivery(txn->conn(), q.binding, "daily_report", "daily-report-retry:" + id,
                                            R"({"text":"again"})"));
        EXPECT_TRUE(txn->commit());
    }
    std::string delivery_state(const std::string& id) {
        auto conn = q.database.acquire();
        auto r = (*conn)->query("SELECT state, COALESCE(last_error_code, '-') FROM feishu_delivery_outbox WHERE id = ?1", id);
        if (!r || !*r->step()) return "<none>";
        return r->column_text(0) + ":" + r->column_text(1);
    }
    // The task left as the crash found it; its first card reached the phone.
    void left(const std::string& id, std::string_view state, const std::optional<std::string>& code,
              bool card_sent = true) {
        // With card_sent the first card gets a receipt, which gives later cards a message to
        // update. Without it the card stays as enqueued, and the task has nothing on the phone on
        // which it could end.
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute(
            "UPDATE remote_task_queue SET state = ?1, error_code = ?2, started_at = ?3 WHERE id = ?4",
            std::string(state), code, core::now_rfc3339(), id));
        if (card_sent) {
            EXPECT_TRUE((*conn)->execute(
                "UPDATE feishu_delivery_outbox SET state = 'sent', sent_at = ?1, transport_receipt = 'om_' || id "
                "WHERE remote_task_id = ?2 AND delivery_kind = 'task_card_initial'",
                core::now_rfc3339(), id));
        }
    }
};

// Sends in doubt go back to 'pending' with restart_reconcile, or fail for good, by kind, age and
// attempts. Two attempts are retried and three are not. A first card fails once it is 3600 s old.
// The report with a retry row keeps its state despite five attempts, so that rule comes before the
// attempt limit.
TEST(StartupReconcile, TheSweepSettlesWhatNoWorkerOwnsAnyMore) {
    Queue q;
    Crash crash{q};
    // Cut to whole seconds, and passed to the reconcile as its clock, so the ages are exact: 3600
    // s and 3599 s stand on either side of the limit however long the set-up takes.
    core::ManualClock clock{core::SystemTime{std::chrono::seconds{std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())}}};
    const auto now = clock.now();
    const struct {
        std::string name, kind;
        std::chrono::seconds age;
        int attempts;
        bool retry_row;
        std::string want;
    } cases[] = {
        {"first card at its hour", "task_card_initial", std::chrono::seconds(3600), 0, false,
         "failed:initial_card_dedup_window_expired"},
        {"first card inside its hour", "task_card_initial", std::chrono::seconds(3599), 0, false,
         "pending:restart_reconcile"},
        {"two attempts", "text_reply", std::chrono::seconds(10), 2, false, "pending:restart_reconcile"},
        {"three attempts keep their code", "text_reply", std::chrono::seconds(10), 3, false, "failed:delivery_timeout"},
        {"daily report with a retry row", "daily_report", std::chrono::seconds(10), 5, true,
         "uncertain:delivery_timeout"},
        {"daily report without one", "daily_report", std::chrono::seconds(10), 1, false, "pending:restart_reconcile"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(crash.delivery(c.kind, now - c.age, c.attempts, "delivery_timeout"));
        // Uses the id just pushed, as the retry key must name the row that it replaces.
        if (c.retry_row) crash.retry_row_of(ids.back());
    }
    const auto interrupted = q.queue(RemoteTaskKind::SendMessage, 1);
    crash.left(interrupted, "running", std::nullopt, false);
    // An event that was claimed but not finished: the crash came between taking it and storing its
    // outcome. It must end as rejected with a completion time, so it does not stay open.
    db::testing::exec_unguarded(q.database, "remote_event_ledger",
                                "INSERT INTO remote_event_ledger (id, transport, event_id, binding_id, binding_revision, "
                                "state, claimed_at) VALUES ('claimed-1', 'feishu', 'ev-claimed', '" + q.binding.id +
                                    "', " + std::to_string(q.binding.binding_revision) + ", 'claimed', 'a')",
                                false);

    ASSERT_TRUE(reconcile_remote_bridge(q.database, clock));
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(crash.delivery_state(ids[i]), cases[i].want) << cases[i].name;
    // Never bound to a run: nothing ran for it, and it says why.
    EXPECT_EQ(q.state(interrupted), "failed:worker_restart_interrupted");
    auto conn = q.database.acquire();
    auto event = (*conn)->query(
        "SELECT state || ':' || error_code, completed_at IS NOT NULL FROM remote_event_ledger WHERE id = 'claimed-1'");
    ASSERT_TRUE(event && *event->step());
    EXPECT_EQ(event->column_text(0), "rejected:worker_restart_interrupted");
    EXPECT_EQ(event->column_int64(1), 1);
}

// An interrupted task is settled only as far as its run gives proof. A failed or cancelled run
// fails it, a completed one with a receipt completes it, and a run still going leaves it in doubt.
// A control drives no run of its own, so it stays uncertain and says so on a status card.
TEST(StartupReconcile, InterruptedTasksAreSettledFromWhatTheirRunsProve) {
    Queue q;
    Crash crash{q};
    const struct {
        std::string name;
        RemoteTaskKind kind;
        std::string left_state;
        std::optional<std::string> left_code;
        std::optional<std::string> run_state;  // none: never bound
        bool receipt;
        std::string want, card;
    } cases[] = {
        {"never bound", RemoteTaskKind::SendMessage, "uncertain", std::nullopt, std::nullopt, false,
         "failed:worker_restart_unbound", "task_card_terminal|failed|卷宗台已记录失败，未执行隐式重试。|remote_task_failed"},
        {"run still going", RemoteTaskKind::SendMessage, "uncertain", "worker_restart_interrupted", "running", false,
         "uncertain:worker_restart_interrupted", "<none>"},
        {"run failed", RemoteTaskKind::SendMessage, "uncertain", "worker_restart_interrupted", "failed", false,
         "failed:remote_run_reconciled_failed",
         "task_card_terminal|failed|卷宗台已记录失败，未执行隐式重试。|remote_task_failed"},
        {"run cancelled", RemoteTaskKind::ContinueConversation, "uncertain", "worker_restart_interrupted", "cancelled",
         false, "failed:remote_run_reconciled_failed",
         "task_card_terminal|failed|卷宗台已记录失败，未执行隐式重试。|remote_task_failed"},
        {"run completed with its evidence", RemoteTaskKind::SendMessage, "uncertain", "worker_restart_interrupted",
         "completed", true, "completed", "task_card_terminal|completed|运行已完成。结果引用：{run_ref}|-"},
        {"run completed without evidence", RemoteTaskKind::SendMessage, "uncertain", "worker_restart_interrupted",
         "completed", false, "uncertain:worker_restart_interrupted", "<none>"},
        {"a control in doubt", RemoteTaskKind::CancelRun, "running", std::nullopt, std::nullopt, false,
         "uncertain:worker_restart_interrupted",
         "task_card_status|failed|本机重启或连接中断后无法证明原任务结果，未自动重跑。|remote_task_failed"},
    };
    std::vector<std::string> ids;
    int n = 0;
    for (const auto& c : cases) {
        ids.push_back(q.queue(c.kind, ++n));
        crash.left(ids.back(), c.left_state, c.left_code);
        if (!c.run_state) continue;
        // The counter serves as run number and epoch, which keeps the runs of the shared session
        // apart: the second case gets "run-2" with epoch 2. The first case is skipped above, as it
        // has no run.
        q.bind_run(ids.back(), *c.run_state, "run-" + std::to_string(n), n);
        if (c.receipt) {
            auto conn = q.database.acquire();
            ASSERT_TRUE((*conn)->execute("UPDATE remote_task_queue SET accepted_read_receipt_sha256 = ?1 WHERE id = ?2",
                                         std::string(64, 'e'), ids.back()));
        }
    }
    // A control whose own card never reached the phone gets no card.
    const auto unseen = q.queue(RemoteTaskKind::PauseRun, ++n);
    crash.left(unseen, "running", std::nullopt, false);

    // The completed run without evidence is the failure the start-up reports.
    auto done = reconcile_remote_bridge(q.database);
    // One unproved task makes the call fail, yet the other tasks are settled first, as the loop
    // below checks. The error is a report on what remains, and does not undo what was written.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, RemoteBridgeError::Kind::RevisionConflict);
    EXPECT_EQ(remote_bridge_startup_refusal(done.error()), "收口飞书远程任务失败，拒绝以不确定远程状态启动: RevisionConflict");
    // A task gets one of the two kinds: terminal when it has ended, status when it is in doubt.
    // The kind is put in front of the card's text, so a card queued under the wrong kind fails the
    // comparison.
    const auto last_card = [&](const std::string& id) -> std::string {
        for (const char* kind : {"task_card_terminal", "task_card_status"}) {
            const auto card = q.card(id, kind);
            if (card != "<none>") return kind + ("|" + card);
        }
        return "<none>";
    };
    // Index 4 is the case "run completed with its evidence"; inserting a case above it shifts this
    // number. The answer is null because the text of the run was not at hand when its task was
    // settled.
    const auto completed = q.task(ids[4]);
    ASSERT_TRUE(completed.result_json);
    const auto result = core::parse_json(*completed.result_json);
    EXPECT_EQ((*result)["receipt_hash"], std::string(64, 'e'));
    EXPECT_TRUE((*result)["answer"].is_null());
    const std::string run_ref = (*result)["run_ref"];
    EXPECT_TRUE(is_remote_opaque_reference(run_ref));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(q.state(ids[i]), cases[i].want) << cases[i].name;
        std::string want = cases[i].card;
        // The reference is made during the reconcile and cannot stand in the table. The
        // placeholder "{run_ref}" is 9 characters long, which is the length replaced.
        if (auto at = want.find("{run_ref}"); at != std::string::npos) want.replace(at, 9, run_ref);
        EXPECT_EQ(last_card(ids[i]), want) << cases[i].name;
    }
    EXPECT_EQ(q.state(unseen), "uncertain:worker_restart_interrupted");
    EXPECT_EQ(last_card(unseen), "<none>");

    // The next start finds the same doubt and nothing new to send.
    auto again = reconcile_remote_bridge(q.database);
    // The failure comes back on each start while the doubt remains, so it is no one-time notice.
    // States already settled must not move on the second pass.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RemoteBridgeError::Kind::RevisionConflict);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(q.state(ids[i]), cases[i].want) << cases[i].name;
}

// The program killed while the phone's message runs and a control command
// of the same chat is being carried out. The next start settles the message
// from what its run proves and cannot prove what the control did: each says
// so once, on its own card, and the bot sends both updates as soon as it is
// online again.
TEST(StartupReconcile, TasksCutOffByAKillEndOnTheirCardsAfterTheNextStart) {
    qm::testing::TempDir dir;
    const auto paths = db::testing::fresh_layout(dir);
    FakeFeishu fake;
    fake.set_app("cli_test_app", "test-app-secret");
    // Builds a fresh environment for each bot, as each takes its own by move. The lambdas refer to
    // `fake`, which is declared earlier and so outlives the bots of both lives.
    const auto channel_env = [&fake] {
        FeishuBotEnv env;
        env.runtime_exe = [] { return std::filesystem::path(QM_RUNTIME_EXE); };
        env.runtime_env = [&fake] {
            return std::map<std::string, std::string>{{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()}};
        };
        env.read_app_id = []() -> std::expected<std::optional<std::string>, std::string> {
            return std::string("cli_test_app");
        };
        env.lease_app_secret = []() -> std::expected<std::string, std::string> { return std::string("test-app-secret"); };
        return env;
    };
    // What the first life leaves for the later checks: the task, the outbox id of its first card,
    // which later cards name as their parent, and the message id, under which the fake server
    // records the updates.
    struct Sent {
        std::string task, initial_id, message_id;
    };
    Sent message, control;
    std::string installation, session;
    {
        // The first life: the chat is opened and both first cards reach the phone.
        auto made = db::testing::copy_business_database(paths);
        ASSERT_TRUE(made);
        Queue q(*made);
        installation = q.who.principal.installation_id;
        FeishuBot bot(channel_env());
        ASSERT_TRUE(bot.start());
        // Sends go through the real bot to the fake server, so the message ids stored in the
        // outbox are ones the server gave out. The later updates are addressed to exactly these
        // ids.
        q.worker->transport = [&bot](const FeishuDeliveryRow& row) { return bot.deliver_row(row); };
        q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
        run_governed_worker_cycle(q.worker);
        message.task = q.queue(RemoteTaskKind::SendMessage, 1, "张三案现在进展如何");
        control.task = q.queue(RemoteTaskKind::PauseRun, 2);
        // The run the message will drive; it is bound to the task once it runs.
        q.add_run("running", "run-killed", 1);
        session = q.session_id;
        // Delivers the first cards before the fork, without a cycle, which would already claim the
        // tasks. The block then ends and closes this bot and this database pool, so the child does
        // not inherit them.
        ASSERT_TRUE(deliver_pending_feishu_deliveries(q.database, q.worker->transport));
        auto conn = q.database.acquire();
        for (auto* t : {&message, &control}) {
            auto card = (*conn)->query("SELECT id, state, transport_receipt FROM feishu_delivery_outbox "
                                       "WHERE remote_task_id = ?1 AND delivery_kind = 'task_card_initial'",
                                       t->task);
            ASSERT_TRUE(card && *card->step());
            ASSERT_EQ(card->column_text(1), "sent");
            t->initial_id = card->column_text(0);
            t->message_id = card->column_text(2);
            ASSERT_TRUE(t->message_id.starts_with("om_sent_")) << t->message_id;
        }
    }

    int running[2];
    // The child reports through this pipe that a task is in execution. It replaces a fixed sleep,
    // and the kill cannot come before both claims are stored.
    ASSERT_EQ(::pipe(running), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // A stand-in for the program: its worker claims both tasks and is
        // killed while they run, the message bound to its run.
        ::close(running[0]);
        // The child opens a pool of its own, because database connections must not be shared
        // across a fork. It leaves by _exit, so the exit handlers and the test runner copied from
        // the parent do not run a second time.
        auto own = db::open_v5_pool(paths);
        if (!own) ::_exit(2);
        auto worker = std::make_shared<GovernedWorkerContext>();
        worker->database = &*own;
        worker->current_provenance = testing::unchanged_provenance();
        // Both first cards were stored as sent before the fork, so the tasks can be claimed
        // although this transport refuses what it is given.
        worker->transport = [](const FeishuDeliveryRow&) { return TransportAnswer{TransportAnswer::Kind::Failed, "x"}; };
        worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
            // Only the message is bound to the run; the pause command stays without one. That
            // difference decides how the next start treats the two tasks.
            if (t.id == message.task) {
                auto conn = own->acquire();
                if (!conn || !(*conn)->execute("UPDATE remote_task_queue SET workbench_session_id = ?1, "
                                               "workbench_run_id = 'run-killed', workbench_run_epoch = 1 WHERE id = ?2",
                                               session, t.id))
                    ::_exit(4);
            }
            // Written after the binding is stored, so a byte in the pipe means that the row is
            // ready for the kill. The loop below keeps the execution open until then, and neither
            // task can end by itself.
            const char c = 'r';
            (void)!::write(running[1], &c, 1);
            for (;;) ::pause();
        };
        (void)run_governed_worker_cycle(worker);
        ::_exit(3);
    }
    ::close(running[1]);
    int both = 0;
    // Takes one byte for each task and waits up to 20 s for each. `both` rises only after a
    // successful read. The parent has closed its own writing end, so a child that exits early
    // gives end-of-file and a quick break, not a wait for the full time.
    for (char c = 0; both < 2; ++both) {
        pollfd ready{running[0], POLLIN, 0};
        if (::poll(&ready, 1, 20'000) != 1 || ::read(running[0], &c, 1) != 1) break;
    }
    ::close(running[0]);
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    // The exit code tells where a child went wrong: 2 if its pool did not open, 3 if the cycle
    // returned, 4 if the binding failed. A child that was still alive shows as the negative number
    // of the signal that ended it.
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_EQ(both, 2) << "the stand-in did not run both tasks; its exit: "
                       << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));

    // The next start. The desk's own run reconcile, an earlier step of the
    // start-up, has ended the run the kill cut off.
    auto restarted = db::open_v5_pool(paths);
    ASSERT_TRUE(restarted);
    // If the run still read 'running', the message would stay in doubt like the control, and the
    // difference between the two cards could not be seen.
    db::testing::exec_unguarded(*restarted, "agent_runs",
                                "UPDATE agent_runs SET state = 'failed' WHERE id = 'run-killed'", true);
    // Leaves out the first card and gives the rest in order of creation, so the number of rows
    // shows whether a second start has added one. The columns are kind, key, parent, state and
    // payload, which the checks below read by index.
    const auto later_cards = [&](const Sent& t) {
        auto conn = restarted->acquire();
        auto q = (*conn)->query(
            "SELECT delivery_kind, idempotency_key, parent_delivery_id, state, CAST(payload AS TEXT) "
            "FROM feishu_delivery_outbox WHERE remote_task_id = ?1 AND delivery_kind <> 'task_card_initial' "
            "ORDER BY created_at, id",
            t.task);
        std::vector<std::vector<std::string>> rows;
        while (q && *q->step())
            rows.push_back({q->column_text(0), q->column_text(1), q->column_optional_text(2).value_or("-"),
                            q->column_text(3), q->column_text(4)});
        return rows;
    };
    const auto task_state = [&](const Sent& t) {
        auto task = load_remote_task(*restarted, t.task);
        return task ? task->state + ":" + task->error_code.value_or("-") : std::string("<none>");
    };
    // Both rows still say 'running' after the kill: nothing in the dying process could correct
    // them, so the next start has to.
    EXPECT_EQ(task_state(message), "running:-");
    EXPECT_EQ(task_state(control), "running:-");
    // Succeeds although the control ends in doubt. What makes a start fail is a completed run
    // without its evidence, and there is none here.
    ASSERT_TRUE(reconcile_remote_bridge(*restarted));
    EXPECT_EQ(task_state(message), "failed:remote_run_reconciled_failed");
    EXPECT_EQ(task_state(control), "uncertain:worker_restart_interrupted");

    const struct {
        const Sent& task;
        std::string kind, key_end, state, stage, content, remediation;
    } wanted[] = {
        {message, "task_card_terminal", ":terminal", "failed", "任务未完成", "卷宗台已记录失败，未执行隐式重试。",
         "请在电脑端查看状态，修正后重新发送。"},
        {control, "task_card_status", ":uncertain", "failed", "任务状态待确认",
         "本机重启或连接中断后无法证明原任务结果，未自动重跑。", "请先在电脑端核对，再决定是否重新发起。"},
    };
    for (const auto& w : wanted) {
        const auto rows = later_cards(w.task);
        ASSERT_EQ(rows.size(), 1u) << w.stage;
        EXPECT_EQ(rows[0][0], w.kind);
        // The key is fixed by the task and the kind of ending, as in "remote:<id>:terminal". A
        // further start comes to the same key, which is how it is kept from queuing a second card.
        EXPECT_EQ(rows[0][1], "remote:" + w.task.task + w.key_end);
        EXPECT_EQ(rows[0][2], w.task.initial_id);
        EXPECT_EQ(rows[0][3], "pending");
        const auto payload = core::parse_json(rows[0][4]);
        ASSERT_TRUE(payload);
        EXPECT_EQ((*payload)["operation"], "update_card");
        EXPECT_EQ((*payload)["parent_delivery_id"], w.task.initial_id);
        EXPECT_EQ((*payload)["receive_id"], "ou_lawyer");
        const auto& card = (*payload)["card"];
        EXPECT_EQ(card["state"], w.state);
        EXPECT_EQ(card["stage"], w.stage);
        EXPECT_EQ(card["content"], w.content);
        EXPECT_EQ(card["remediation"], w.remediation);
    }

    // What the phone shows on each first card.
    const auto updates_of = [&](const Sent& t) {
        std::vector<std::string> texts;
        // Updates are PATCH calls on the path of the message, so other calls to that path are left
        // out. The content field is a JSON text inside the JSON body and has to be parsed once
        // more.
        for (const auto& call : fake.calls_to("/open-apis/im/v1/messages/" + t.message_id)) {
            if (call.method != "PATCH") continue;
            auto content = nlohmann::json::parse(call.body["content"].get<std::string>());
            // The first element holds the text of the card, the second the small line with state
            // and elapsed time. Both are joined so that one prefix check covers them, and the
            // changing seconds stay outside it.
            texts.push_back(content["elements"][0]["content"].get<std::string>() + " | " +
                            content["elements"][1]["elements"][0]["content"].get<std::string>());
        }
        return texts;
    };
    {
        auto env = channel_env();
        // The first bot had no database and sent what it was handed. This one gets the restarted
        // database and the installation id, so it finds the waiting cards by itself.
        env.database = *restarted;
        env.installation_id = installation;
        FeishuBot bot(std::move(env));
        ASSERT_TRUE(bot.start());
        // Sent once the bot is online, not at the sweep's next period.
        ASSERT_TRUE(fake.wait_until([&] { return !updates_of(message).empty() && !updates_of(control).empty(); }));
        // The server has seen the call before the bot stores its answer, so 'sent' may follow a
        // moment later. Reading the state at once could still find the old value.
        ASSERT_TRUE(db::testing::eventually([&] {
            return later_cards(message)[0][3] == "sent" && later_cards(control)[0][3] == "sent";
        }));
    }
    for (const auto& w : wanted) {
        const auto shown = updates_of(w.task);
        ASSERT_EQ(shown.size(), 1u) << w.stage;
        EXPECT_TRUE(shown[0].starts_with("**" + w.stage + "**\n\n" + w.content + "\n\n**处理建议：** " + w.remediation +
                                         " | 状态：failed · 已用时 "))
            << shown[0];
    }

    // A start after that finds the same doubt and adds nothing to send.
    ASSERT_TRUE(reconcile_remote_bridge(*restarted));
    EXPECT_EQ(task_state(control), "uncertain:worker_restart_interrupted");
    for (const auto& w : wanted) {
        const auto rows = later_cards(w.task);
        ASSERT_EQ(rows.size(), 1u) << w.stage;
        EXPECT_EQ(rows[0][3], "sent");
    }
    int sends = 0;
    // A transport that only counts. Zero shows that the outbox holds nothing left to send, and the
    // unchanged number of updates shows that the phone was not told twice.
    ASSERT_TRUE(deliver_pending_feishu_deliveries(*restarted, [&](const FeishuDeliveryRow&) {
        ++sends;
        return TransportAnswer{TransportAnswer::Kind::Sent, "om_again"};
    }));
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(updates_of(message).size(), 1u);
    EXPECT_EQ(updates_of(control).size(), 1u);
}

TEST(StartupReconcile, AFailureOfTheDatabaseOrOfADomainIsInternalOnTheRefusal) {
    // The refusal names the kind only where it says something about the remote state. Failures of
    // the database, a domain or managed content are shown as "Internal", and the detail text is
    // left out for each kind listed.
    const std::pair<RemoteBridgeError::Kind, std::string_view> cases[] = {
        {RemoteBridgeError::Kind::Database, "Internal"},
        {RemoteBridgeError::Kind::Domain, "Internal"},
        {RemoteBridgeError::Kind::ManagedContent, "Internal"},
        {RemoteBridgeError::Kind::ConversationBusy, "ConversationBusy"},
        {RemoteBridgeError::Kind::ScopeViolation, "ScopeViolation"},
    };
    for (const auto& [kind, name] : cases)
        EXPECT_EQ(remote_bridge_startup_refusal({kind, "detail"}),
                  "收口飞书远程任务失败，拒绝以不确定远程状态启动: " + std::string(name));
}

// Opening a chat's conversation proves its authority, mapping and workspace
// again at the end and commits only while the write grant stands; a refusal
// leaves the task as it was and no reference behind.
TEST(GovernedWorker, OpeningAConversationChecksItsScopeAndGrantAgainAtTheEnd) {
    using K = RemoteBridgeError::Kind;
    // The refusals come in two kinds. ScopeViolation means that the task, its mapping or its
    // workspace no longer fits; RevisionConflict means that these fit but the grant does not
    // stand, whether switched off or expired. The last case shows that the set-up itself is sound.
    const struct {
        std::string name, change;  // {w} the chat's workspace, {b} the binding, {t} the task
        std::optional<K> refused;
    } cases[] = {
        {"workspace archived after queueing",
         "UPDATE workbench_workspaces SET archived_at = '2026-06-01T00:00:00Z' WHERE id = '{w}'", K::ScopeViolation},
        {"workspace no longer the lawyer's own",
         "UPDATE workbench_workspaces SET workspace_purpose = 'skill_assistant', scope_kind = 'standalone', "
         "case_id = NULL, case_series_id = NULL WHERE id = '{w}'",
         K::ScopeViolation},
        {"task no longer running", "UPDATE remote_task_queue SET state = 'queued' WHERE id = '{t}'", K::ScopeViolation},
        {"write grant disabled", "UPDATE remote_governed_write_grants SET enabled = 0 WHERE binding_id = '{b}'",
         K::RevisionConflict},
        {"write grant expired",
         "UPDATE remote_governed_write_grants SET expires_at = '2001-01-01T00:00:00Z' WHERE binding_id = '{b}'",
         K::RevisionConflict},
        {"everything still holds", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir;
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(opened);
        Queue q(*opened);
        const std::string id = q.opened.task.id;
        // Claims the opening task by hand, because the call under test works on a running task and
        // a cycle would complete it at once. The case that needs another state sets it back
        // afterwards.
        db::testing::exec_unguarded(q.database, "remote_task_queue",
                                    "UPDATE remote_task_queue SET state = 'running', started_at = updated_at "
                                    "WHERE id = '" + id + "'",
                                    true);
        // Counts conversation references only. The workspace reference that the Queue issued for
        // the opening command is of another kind and does not disturb the count.
        auto count_refs = [&] {
            return db::testing::scalar_int_on(
                q.database, "SELECT COUNT(*) FROM remote_opaque_references WHERE entity_kind = 'conversation'");
        };
        const auto refs_before = count_refs();
        const auto workspace = db::testing::scalar_text_on(
            q.database, "SELECT workspace_id FROM remote_transport_conversations WHERE id = '" +
                            q.opened.task.mapping_id + "'");
        ASSERT_TRUE(workspace);
        if (!c.change.empty()) {
            std::string sql = c.change;
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"{w}", *workspace}, {"{b}", q.binding.id},
                                           {"{t}", id}})
                for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from))
                    sql.replace(at, from.size(), to);
            // A change here is a single statement, so the table name is cut from the whole text in
            // the same way: from position 7 to the next blank.
            db::testing::exec_unguarded(q.database, sql.substr(7, sql.find(' ', 7) - 7), sql, true);
        }
        // Read after the change, so that a refused task is compared with its state just before the
        // call. In the case that puts it back to 'queued', it must still be 'queued' afterwards.
        const auto before = q.task(id);
        auto done = complete_create_conversation_task(q.database, q.task(id));
        if (c.refused) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, *c.refused);
            const auto after = q.task(id);
            EXPECT_EQ(after.state, before.state);
            EXPECT_FALSE(after.result_json);
            // A reference is made on the way to the result. An equal count shows that it is rolled
            // back with the rest when the grant check at the end refuses.
            EXPECT_EQ(count_refs(), refs_before);
        } else {
            ASSERT_TRUE(done) << done.error().text();
            EXPECT_EQ(q.state(id), "completed");
            const auto result = core::parse_json(*q.task(id).result_json);
            ASSERT_TRUE(result);
            EXPECT_EQ((*result)["state"], "ready");
            EXPECT_EQ(count_refs(), refs_before + 1);
        }
    }
}

// A reference still valid for the same chat, locator and authority is given
// again, and no second one is made.
TEST(GovernedWorker, OpeningAConversationReusesTheChatsStandingReference) {
    Queue q;
    q.worker->execute = [](const RemoteTask&) -> BindingResult<void> { return {}; };
    run_governed_worker_cycle(q.worker);
    const auto first = core::parse_json(*q.task(q.opened.task.id).result_json);
    ASSERT_TRUE(first);
    const std::string ref = (*first)["conversation_ref"];
    // The same task claimed again, as a restart would find it.
    db::testing::exec_unguarded(q.database, "remote_task_queue",
                                "UPDATE remote_task_queue SET state = 'running', result_json = NULL, terminal_at = NULL "
                                "WHERE id = '" + q.opened.task.id + "'",
                                true);
    // Called directly on the row put back to 'running'. The second result must carry the old
    // reference, so one already given to the phone keeps its meaning after a restart.
    ASSERT_TRUE(complete_create_conversation_task(q.database, q.task(q.opened.task.id)));
    const auto again = core::parse_json(*q.task(q.opened.task.id).result_json);
    EXPECT_EQ((*again)["conversation_ref"], ref);
    // Counts over the whole table and not for one chat, so the database must start without
    // conversation references for the 1 to hold.
    EXPECT_EQ(db::testing::scalar_int_on(
                  q.database, "SELECT COUNT(*) FROM remote_opaque_references WHERE entity_kind = 'conversation'"),
              1);
}

TEST(GovernedWorker, StageLabels) {
    // The label is chosen by what the tool name contains and does not depend on its case, as
    // "Company_Lookup" shows. A name that fits no group, such as "ping", gets the general label.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"read_case_overview", "正在阅读案件材料"}, {"search_law", "正在检索资料"},
        {"draft_document", "正在整理与撰写"},     {"Company_Lookup", "正在查询工商与涉诉信息"},
        {"list_todos", "正在整理案件信息"},        {"calendar", "正在核对期限与日程"},
        {"ping", "正在执行下一步"},
    };
    for (const auto& [tool, label] : cases) EXPECT_EQ(remote_task_stage_label(tool), label) << tool;
    const auto now = *core::parse_rfc3339("2026-01-01T00:01:00Z");
    // From 14.9 s to 60 s are 45.1 s, and the fraction is dropped. A start that lies after `now`
    // gives 0 and does not wrap around in the unsigned result; a text that is no time gives 0 as
    // well.
    EXPECT_EQ(remote_task_elapsed_seconds("2026-01-01T00:00:14.9Z", now), 45u);
    EXPECT_EQ(remote_task_elapsed_seconds("2026-01-01T00:02:00Z", now), 0u);
    EXPECT_EQ(remote_task_elapsed_seconds("x", now), 0u);
}

// The next task of a chat, queued while the chat's task runs in one worker
// thread: the thread its wake-up starts leaves it, as the chat is busy, and
// the running thread takes it once its task has ended.
// What the last card of a completed task says, by its kind and its stored
// result; a result that breaks a rule of its kind shows the fixed fallback.
TEST(GovernedWorker, CompletedTaskCardsTellThePhoneItsResult) {
    // References must have the full form, "rbr_" and 64 characters. The case with "run-1" in that
    // place gets the fallback, so an internal id does not reach the phone.
    const std::string a = "rbr_" + std::string(64, 'a'), b = "rbr_" + std::string(64, 'b');
    const std::string c = "rbr_" + std::string(64, 'c');
    const std::string fallback = "任务已完成，结果已写入卷宗台。";
    using K = RemoteAskUserTaskResult::Kind;
    // Goes through the real encoder, so the question results have the form the program stores. If
    // encoding fails the text is empty, the failure is reported here, and the case that uses it
    // fails as well.
    auto asked = [](RemoteAskUserTaskResult r) {
        auto text = encode_remote_ask_user_task_result(r);
        EXPECT_TRUE(text) << text.error().text();
        return text.value_or("");
    };
    const std::string waiting = asked({K::WaitingUserInput, a, 2, "2027-01-03T10:00:00+08:00", b, 3, "", false});
    const std::string accepted = asked({K::AnswerAccepted, a, 0, "", b, 4, "", false});
    const std::string not_taken = asked({K::AnswerFailed, a, 0, "", "", 0, "request_changed", false});
    const std::string timed_out = asked({K::TimedOut, a, 0, "", "", 0, "request_timed_out", false});
    const std::string desk = asked({K::DesktopActionRequired, "", 0, "", "", 0, "desktop_action_required", false});
    // Near misses stand beside valid results: a resumed run without its epoch, a phase that does
    // not fit 'paused', a field too many, a path in a title. Version 0 is good for a new document
    // but not for a saved version. A title of 40 characters is cut to 32, a body of 300 to 250.
    const struct {
        const char* kind;
        std::string result, content;
    } cases[] = {
        // Controls.
        {"pause_run", R"({"result":"control","action":"pause","status":"accepted","code":null,"new_run_ref":null,"new_run_epoch":null})",
         "暂停已受理。"},
        {"resume_run", R"({"result":"control","action":"resume","status":"accepted","code":null,"new_run_ref":")" + b +
                           R"(","new_run_epoch":2})",
         "继续已受理。新运行引用：" + b + "，第 2 轮。"},
        {"resume_run", R"({"result":"control","action":"resume","status":"accepted","code":null,"new_run_ref":")" + b +
                           R"(","new_run_epoch":null})",
         fallback},
        {"steer_run", R"({"result":"control","action":"steer","status":"uncertain","code":"remote_control_internal"})",
         "调整指令状态待确认。"},
        {"query_run_progress", R"({"result":"run_progress","run_ref":")" + a +
                                   R"(","run_epoch":1,"state":"running","phase":"waiting_for_user","waiting_for_user":true,"terminal_at":null,"code":null})",
         "运行 " + a + " 第 1 轮：Running/WaitingForUser，等待本人选择。"},
        {"query_run_progress", R"({"result":"run_progress","run_ref":")" + a +
                                   R"(","run_epoch":1,"state":"paused","phase":"running","waiting_for_user":false})",
         fallback},
        {"approve_restricted_action", R"({"result":"restricted_action_approved","action_ref":")" + c + R"(","approved":true})",
         "受限动作已批准：" + c},
        {"approve_restricted_action", R"({"result":"restricted_action_approved","action_ref":")" + c + R"(","approved":false})",
         fallback},
        {"approve_restricted_action", R"({"result":"restricted_action_pending","action_ref":")" + c + R"(","run_ref":")" + a +
                                          R"(","run_epoch":3})",
         "受限动作等待本人批准：" + c + "；运行引用：" + a + "，第 3 轮。"},
        // A control result is not a message task's.
        {"send_message", R"({"result":"control","action":"pause","status":"accepted"})", fallback},
        // Runs and their questions.
        {"send_message", R"({"state":"completed","answer":"借款十万元。","run_ref":")" + a + R"(","receipt_hash":"x"})",
         "借款十万元。\n\n结果引用：" + a},
        {"send_message", R"({"state":"completed","answer":"x","run_ref":")" + a + R"(","extra":1})", fallback},
        {"continue_conversation", waiting, "等待本人选择：" + a + "；运行引用：" + b + "，第 3 轮。"},
        {"send_message", desk, "此操作需回到电脑端确认。"},
        {"answer_ask_user", accepted, "本人选择已受理：" + a + "；新运行引用：" + b + "，第 4 轮。"},
        {"answer_ask_user", not_taken, "本人选择未生效：" + a + "（请求已变化）。"},
        {"answer_ask_user", timed_out, "本人选择已超时：" + a + "。"},
        {"answer_ask_user", R"({"state":"completed","run_ref":")" + a + R"("})", fallback},
        // Documents.
        {"create_document", R"({"result":"document_created","document_ref":")" + a +
                                R"(","title":"起诉状草稿","current_version":0,"document_revision":1})",
         "已创建文档《起诉状草稿》。文档引用：" + a + "；版本：0。"},
        {"create_document", R"({"result":"document_created","document_ref":")" + a +
                                R"(","title":"见 /home/lawyer/草稿","current_version":0,"document_revision":1})",
         fallback},
        {"save_document_version", R"({"result":"document_version_saved","document_ref":")" + a + R"(","document_version_ref":")" +
                                      b + R"(","title":")" + std::string(40, 'T') + R"(","version":2,"document_revision":3})",
         "已保存《" + std::string(32, 'T') + "》第 2 版。文档引用：" + a + "；版本引用：" + b + "。"},
        {"save_document_version", R"({"result":"document_version_saved","document_ref":")" + a + R"(","document_version_ref":")" +
                                      b + R"(","title":"草稿","version":0,"document_revision":3})",
         fallback},
        {"view_document_version", R"({"result":"document_version_viewed","document_version_ref":")" + b +
                                      R"(","title":"草稿","version":2,"body":")" + std::string(300, 'x') + R"("})",
         "《草稿》第 2 版（" + b + "）：\n" + std::string(250, 'x')},
        {"view_final_result", R"({"result":"final_result_viewed","run_ref":")" + a + R"(","run_epoch":1,"content":"借款十万元。"})",
         "运行结果（" + a + "，第 1 轮）：\n借款十万元。"},
        {"view_final_result", R"({"result":"final_result_viewed","run_ref":"run-1","run_epoch":1,"content":"x"})", fallback},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.kind) + " " + t.result);
        // Three fields are enough, since the card text is made from the row alone and needs no
        // database. A broken result still gives "completed|任务完成": the fallback replaces the
        // content, not the outcome of the task.
        RemoteTask task;
        task.state = "completed";
        task.task_kind = t.kind;
        task.result_json = t.result;
        const TerminalCardText card = remote_task_terminal_card(task);
        EXPECT_EQ(card.content, t.content);
        EXPECT_EQ(card.state + "|" + card.stage, "completed|任务完成");
    }
    // The question texts stand on their own too; a timed-out result only
    // with its own code.
    EXPECT_EQ(ask_user_result_card_text(waiting), "等待本人选择：" + a + "；运行引用：" + b + "，第 3 轮。");
    // The same shape as a valid timeout but with another code. The function gives no text here and
    // leaves the fallback to its caller, which sets it apart from remote_task_terminal_card.
    EXPECT_EQ(ask_user_result_card_text(R"({"result":"timed_out","user_input_request_ref":")" + a +
                                        R"(","code":"request_expired"})"),
              std::nullopt);
    EXPECT_EQ(ask_user_result_card_text("not json"), std::nullopt);
}

TEST(GovernedWorker, ATaskQueuedWhileItsChatIsBusyRunsWhenTheRunningTaskEnds) {
    Queue q;
    // Run without an execute function, as opening the chat is built in. The count of 1 makes sure
    // that nothing else is waiting before the threads start.
    ASSERT_EQ(run_governed_worker_cycle(q.worker), 1);  // the opening
    const auto first = q.queue(RemoteTaskKind::SendMessage, 1, "第一问");
    std::promise<void> started, release;
    auto released = release.get_future().share();
    // Holds the first message until the test lets it go; the second passes straight through.
    // `started` is set inside the execution, so after waiting for it the chat is known to be busy.
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        if (t.id == first) {
            started.set_value();
            released.wait();
        }
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), t.id));
        return {};
    };
    std::mutex mu;
    std::condition_variable cv;
    int cycles_ran = 0;
    // Runs on the worker threads, so the count is raised under the lock. Notifying after the lock
    // is released lets the waiting test take it at once.
    q.worker->options.cycle_ran = [&] {
        {
            std::lock_guard lock(mu);
            ++cycles_ran;
        }
        cv.notify_all();
    };
    spawn_governed_worker_thread(q.worker);
    started.get_future().wait();
    // Queued while the first task is held, and its wake-up comes right after. This order gives the
    // second thread a cycle in which the task is visible but may not be taken.
    const auto second = q.queue(RemoteTaskKind::SendMessage, 2, "第二问");
    spawn_governed_worker_thread(q.worker);
    {
        // Only the second thread can end a cycle while the first task is held.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return cycles_ran >= 1; });
    }
    EXPECT_EQ(q.state(second), "queued");
    // From here the first thread has to find the second message by itself, since the thread that
    // was woken for it has ended its cycle. wait_idle() then also keeps the locals alive until no
    // thread uses them.
    release.set_value();
    q.worker->wait_idle();
    EXPECT_EQ(q.state(first), "completed");
    EXPECT_EQ(q.state(second), "completed");
}

// The same, while the second task's own wake-up has still to read the queue
// (its thread is sending the task's first card): the thread that ran the
// first task ends without a cycle of its own, and the second thread runs it.
TEST(GovernedWorker, ACycleStillToReadTheQueueSparesTheRunningThreadASecondCycle) {
    // The counterpart of the test above: here the second wake-up has not read the queue when the
    // first task ends. The sign of success is the number of cycles, 2 and not 3, because the
    // messages would be completed either way.
    Queue q;
    ASSERT_EQ(run_governed_worker_cycle(q.worker), 1);  // the opening
    const auto first = q.queue(RemoteTaskKind::SendMessage, 1, "第一问");
    std::mutex mu;
    std::condition_variable cv;
    int cycles_ran = 0;
    bool sending_second = false, second_may_go = false;
    std::string second;
    std::promise<void> started, release;
    auto released = release.get_future().share();
    // Copies the recording transport before it is replaced, and the new lambda holds that copy.
    // Calling q.worker->transport from inside would call the lambda itself.
    const auto send = q.worker->transport;
    q.worker->transport = [&, send](const FeishuDeliveryRow& row) {
        std::unique_lock lock(mu);
        // `second` is empty until the test has queued the message, so earlier cards pass. The wait
        // stops the second thread while it delivers, which comes before it reads the queue.
        if (!second.empty() && row.remote_task_id == second) {
            sending_second = true;
            cv.notify_all();
            cv.wait(lock, [&] { return second_may_go; });
        }
        // The lock covers the shared flags only. Sending without it keeps the other thread's
        // deliveries and cycle_ran from waiting on this one.
        lock.unlock();
        return send(row);
    };
    q.worker->execute = [&](const RemoteTask& t) -> BindingResult<void> {
        if (t.id == first) {
            started.set_value();
            released.wait();
        }
        auto conn = q.database.acquire();
        EXPECT_TRUE((*conn)->execute("UPDATE remote_task_queue SET state = 'completed', terminal_at = ?1 WHERE id = ?2",
                                     core::now_rfc3339(), t.id));
        return {};
    };
    q.worker->options.cycle_ran = [&] {
        {
            std::lock_guard lock(mu);
            ++cycles_ran;
        }
        cv.notify_all();
    };
    spawn_governed_worker_thread(q.worker);
    started.get_future().wait();
    {
        // The id is published under the lock before the second thread starts. Otherwise that
        // thread could send the card without knowing it as the one to hold.
        const auto id = q.queue(RemoteTaskKind::SendMessage, 2, "第二问");
        std::lock_guard lock(mu);
        second = id;
    }
    spawn_governed_worker_thread(q.worker);
    std::unique_lock lock(mu);
    // Waits until the second thread stands at the held card, then releases the first task. In the
    // other order the first thread might end before the second has begun, and the case would not
    // arise.
    cv.wait(lock, [&] { return sending_second; });
    lock.unlock();
    release.set_value();
    lock.lock();
    // The cycle counted here is the first thread's, as the second is still held. The wait that
    // follows gives a needless extra cycle 300 ms to show itself.
    cv.wait(lock, [&] { return cycles_ran >= 1; });
    // A second cycle of the first thread would end while the card is held.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return cycles_ran >= 2; }));
    second_may_go = true;
    cv.notify_all();
    // The lock must be free before wait_idle(): the second thread needs it to leave its wait and
    // again to count its cycle, and would otherwise not become idle.
    lock.unlock();
    q.worker->wait_idle();
    EXPECT_EQ(q.state(first), "completed");
    EXPECT_EQ(q.state(second), "completed");
    EXPECT_EQ(cycles_ran, 2);
}

// Phone commands arriving all at once while worker cycles run, on a pool of
// two connections whose waits give up after a few seconds: a reservation that
// takes a second connection under its write lock waits on the others, which
// wait on that lock, and fails. Each must be reserved, run and shown.
TEST(GovernedWorker, ABurstOfCommandsOnASmallPoolIsReservedRunAndDelivered) {
    // Two cycle threads and twelve phones share two connections, so many calls have to wait for
    // one. The failure looked for needs exactly this: a caller that holds the write lock and waits
    // for a connection held by others who wait for the lock.
    qm::testing::TempDir dir;
    const auto paths = db::testing::fresh_layout(dir);
    std::filesystem::create_directories(paths.database_path.parent_path());
    // Copies the template file and opens it by hand, because the usual helper does not let the
    // test choose the pool size and the waiting times.
    std::filesystem::copy_file(db::testing::detail::business_template(), paths.database_path);
    auto connect = db::business_connect_options(paths.database_path);
    // Both waits, for the lock and for a connection, end after 4 s. A circular wait thus turns
    // into an error that the test can report, and is still far longer than a short transaction
    // needs.
    connect.busy_timeout = std::chrono::seconds(4);
    auto options = db::business_pool_options();
    options.max_connections = 2;
    options.acquire_timeout = std::chrono::seconds(4);
    auto opened = db::open_business_pool(connect, options);
    ASSERT_TRUE(opened) << opened.error().text();
    db::V5Database& database = *opened;
    const auto who = testing::identity(database);
    const auto binding = testing::active_binding(database, "ou_lawyer");
    const auto grant = testing::grant(database, binding, {testing::insert_case(database, who, "张三诉李四借款纠纷")});
    const auto workspace = *find_mobile_assistant_workspace(database, binding.data_space_id).value();
    auto ref = issue_remote_opaque_reference(database, binding, grant.scope_snapshot_id, "workspace", workspace,
                                             core::Json{{"case_id", nullptr}});
    ASSERT_TRUE(ref) << ref.error().text();

    auto worker = std::make_shared<GovernedWorkerContext>();
    worker->database = &database;
    worker->current_provenance = testing::unchanged_provenance();
    worker->transport = [](const FeishuDeliveryRow& row) {
        return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.id};
    };

    constexpr int kCommands = 12;
    // Keeps the two cycle threads going from before the first phone until after the last, so that
    // reservations compete with claims, results and deliveries all the while.
    std::atomic<bool> arriving{true};
    std::vector<std::thread> cycles;
    for (int i = 0; i < 2; ++i)
        cycles.emplace_back([&] {
            while (arriving) run_governed_worker_cycle(worker);
        });
    // One slot for each phone, sized in advance. A thread writes to its own element only, so no
    // lock is needed, and the text of an error shows which command was refused.
    std::vector<std::string> refused(kCommands);
    {
        std::vector<std::thread> phones;
        for (int i = 0; i < kCommands; ++i)
            phones.emplace_back([&, i] {
                const std::string n = std::to_string(i);
                // A chat and an event of its own for each command, so none is a duplicate of
                // another and the commands do not queue behind each other in one chat. What they
                // share is the database.
                auto r = reserve_governed_event(
                    database, {binding.id, "ev-burst-" + n, "oc_burst_" + n, "ou_lawyer", "新建对话 " + *ref});
                if (!r) refused[i] = r.error().text();
            });
        for (auto& t : phones) t.join();
    }
    arriving = false;
    for (auto& t : cycles) t.join();
    EXPECT_EQ(refused, std::vector<std::string>(kCommands)) << "a reservation failed";
    // A cycle that stopped when the flag fell may have left tasks behind. These cycles run alone
    // and repeat until one acts on nothing.
    while (run_governed_worker_cycle(worker) > 0) {
    }

    auto conn = database.acquire();
    ASSERT_TRUE(conn);
    std::vector<std::string> unfinished;
    // Collects names and states instead of a count, so a failure shows which command or card is
    // stuck. Cards that were refused or are still waiting both appear, since anything but 'sent'
    // is listed.
    for (const char* sql : {"SELECT event_id || ':' || state FROM remote_task_queue WHERE state <> 'completed'",
                            "SELECT delivery_kind || ':' || state FROM feishu_delivery_outbox WHERE state <> 'sent'"}) {
        auto q = (*conn)->query(sql);
        ASSERT_TRUE(q);
        while (*q->step()) unfinished.push_back(q->column_text(0));
    }
    EXPECT_EQ(unfinished, std::vector<std::string>{});
    // Looks for tasks that lack a last card altogether. The query on the outbox above cannot find
    // them, because a card that was not queued has no row with a wrong state.
    auto shown = (*conn)->query(
        "SELECT t.event_id FROM remote_task_queue t WHERE NOT EXISTS (SELECT 1 FROM feishu_delivery_outbox d "
        "WHERE d.remote_task_id = t.id AND d.delivery_kind = 'task_card_terminal')");
    ASSERT_TRUE(shown);
    std::vector<std::string> without_last_card;
    while (*shown->step()) without_last_card.push_back(shown->column_text(0));
    EXPECT_EQ(without_last_card, std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::feishu_bot

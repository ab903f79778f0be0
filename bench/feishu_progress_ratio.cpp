// 50 "查询进度 rbr_…" asked from the Feishu fake, each through the bot, the
// governed worker and our channel process to its last card (the task's
// first card and its update), against 50 bare round trips through the same
// channel process (a card sent and updated for each message) with the same
// durable commits per task on a bare SQLite copy of the database: the
// reservation, the card's delivery claim and settlement, the task's claim,
// its close, the last card's enqueue, its delivery claim and settlement.
// One run of each. Goal: at most 1.5x.
//
// Beside it, a fair line: the same channel round trips with the bot's own
// write transactions, recorded in an untimed run before the pairs and played
// on a bare connection to a copy of the database as it stood before the
// queries (the real tables, indexes and triggers; each transaction committed
// as the bot committed it). Compare-and-set statements that another cycle
// had won change no row and are left out; every transaction that changed a
// row is played, a message's share around its two cards.
// Usage: qm_feishu_progress_ratio   (prints the times and the ratios)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <vector>
#include <string>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "feishu_bench_bot.h"
#include "feishu_card_replay.h"
#include "recorded_writes.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "foundation/db/sql_functions.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_message_task.h"
#include "workspace/workbench/workspaces.h"

namespace qm::feishu_bot {
namespace {

using qm::testing::FakeFeishu;
using bench_bot::At;
using bench_bot::Recording;
using bench_bot::ReplayFile;
constexpr int kQueries = 50;

// One column of one row, or the bench stops.
std::string single(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    if (!conn) bench::die("no connection");
    auto q = (*conn)->query(sql);
    if (!q) bench::die("query failed: " + sql);
    auto row = q->step();
    if (!row || !*row) bench::die("no row: " + sql);
    return q->column_text(0);
}

// Every connection of the pool once, so that none pays for reading the
// schema the set-up changed (its run rows are written with the guards
// lifted) while the queries are timed.
void load_schema_everywhere(const db::V5Database& database) {
    std::vector<db::PooledConnection> held;
    for (std::size_t i = 0; i < db::business_pool_options().max_connections; ++i) {
        auto conn = database.acquire();
        if (!conn) bench::die("no connection");
        if (!(*conn)->exec("SELECT count(*) FROM sqlite_master")) bench::die("cannot read the schema");
        held.push_back(std::move(*conn));
    }
}

double ours_ms(Recording* recording = nullptr) {
    FakeFeishu fake;
    qm::testing::TempDir dir;
    const auto layout = db::testing::fresh_layout(dir);
    auto opened = db::testing::copy_business_database(layout);
    if (!opened) bench::die("cannot open the business database");
    db::V5Database database = std::move(*opened);
    const auto who = testing::identity(database);
    const auto bot = bench_bot::start_bot(fake, database);

    // A case workspace the chat is tied to, and one running run in it.
    const std::string case_id = testing::insert_case(database, who, "张三诉李四借款纠纷");
    std::string workspace_id;
    {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) bench::die("no transaction");
        auto w = workbench::create_workbench_workspace(txn->conn(), "张三案", who.data_space.id, who.principal.id,
                                                       workbench::WorkspaceScope::for_case(case_id));
        if (!w || !txn->commit()) bench::die("cannot create the workspace");
        workspace_id = w->id;
    }
    const auto binding = *load_binding_by_identity(database, "feishu", "tenant-1", "ou_lawyer");
    const auto granted = testing::grant(database, binding, {case_id});
    auto workspace_ref = issue_remote_opaque_reference(database, binding, granted.scope_snapshot_id, "workspace",
                                                       workspace_id, core::Json{{"case_id", case_id}});
    if (!workspace_ref) bench::die("cannot issue the workspace reference");
    fake.push_text("ev-open", "ou_lawyer", "oc_1", "新建对话 " + *workspace_ref);
    if (!fake.wait_until([&] { return bench_bot::answers_at(fake) >= 2; })) bench::die("the conversation was not opened");
    const std::string mapping_id =
        single(database, "SELECT id FROM remote_transport_conversations WHERE binding_id = '" + binding.id + "'");
    const std::string session_id = single(
        database, "SELECT cs.session_id FROM workbench_conversation_sessions cs JOIN remote_transport_conversations m "
                  "ON m.workbench_conversation_id = cs.conversation_id WHERE m.id = '" + mapping_id + "'");
    const std::string run_id = core::new_uuid_v4();
    // The envelope the desk stores with a run of the chat's conversation: a
    // progress query reads the run against it.
    const std::string conversation_id = single(
        database, "SELECT workbench_conversation_id FROM remote_transport_conversations WHERE id = '" + mapping_id + "'");
    const core::Json envelope{
        {"run_id", run_id},
        {"session_id", session_id},
        {"capability_snapshot_id", "cap"},
        {"scope",
         {{"kind", "workspace"},
          {"workspace",
           {{"kind", "case"}, {"data_space_id", who.data_space.id}, {"workspace_id", workspace_id}, {"case_id", case_id}}}}},
        {"invocation", {{"kind", "interactive"}, {"conversation_id", conversation_id}}}};
    db::testing::exec_unguarded(database, "agent_runs",
                                "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                                "capability_snapshot_id, envelope_json, state, created_at, updated_at) VALUES ('" +
                                    run_id + "', '" + who.data_space.id + "', '" + who.principal.id + "', '" +
                                    session_id + "', 'cap', '" + core::to_json_text(envelope) + "', 'running', 'a', 'a')",
                                true);
    db::testing::exec_unguarded(database, "agent_run_epochs",
                                "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
                                "capability_snapshot_id, runtime_provenance_id, starting_session_revision, "
                                "scope_revision, workspace_fingerprint, source_fingerprint, created_at) VALUES ('" +
                                    run_id + "', '" + session_id + "', 1, 4, 'cap', 'prov', 0, 0, '" +
                                    std::string(64, 'a') + "', '" + std::string(64, 'b') + "', 'a')",
                                true);
    auto run_ref = issue_remote_run_reference(database, binding, granted.scope_snapshot_id, mapping_id, workspace_id,
                                              case_id, RunBinding{session_id, run_id, 1});
    if (!run_ref) bench::die("cannot issue the run reference");

    load_schema_everywhere(database);
    if (recording) {
        recording->before = bench::make_temp_dir("feishu-progress") / "business.db";
        auto conn = database.acquire();
        if (!conn || !(*conn)->exec("VACUUM INTO '" + recording->before.string() + "'"))
            bench::die("cannot copy the database");
        bench::start_recording_writes(std::filesystem::weakly_canonical(layout.database_path).string());
    }
    const std::size_t before = bench_bot::answers_at(fake);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kQueries; ++i) fake.push_text("ev-" + std::to_string(i), "ou_lawyer", "oc_1", "查询进度 " + *run_ref);
    // Waits while the cards keep coming: a pause longer than the database's
    // busy wait (three guards of 20 s) ends the run.
    for (int idle = 0; bench_bot::answers_at(fake) < before + 2 * kQueries;) {
        const std::size_t seen = bench_bot::answers_at(fake);
        if (fake.wait_until([&] { return bench_bot::answers_at(fake) > seen; })) idle = 0;
        else if (++idle == 3) bench::die("not every query reached its last card");
    }
    const double ms = bench::ms_since(start);
    (void)bot->stop();
    if (recording) recording->writes = bench::stop_recording_writes();
    const std::string done = single(database, "SELECT COUNT(*) FROM remote_task_queue WHERE task_kind = "
                                              "'query_run_progress' AND state = 'completed'");
    if (done != std::to_string(kQueries)) bench::die("only " + done + " queries completed");
    return ms;
}

// 50 queries through the channel by hand, each with a card sent and
// updated as the bare lines send them.
template <class Writes>
double card_round_trips(Writes&& writes) {
    const core::Json card{{"state", "queued"}, {"stage", "已排队"}, {"content", "正在处理"}, {"elapsed_seconds", 0}};
    core::Json done = card;
    done["state"] = "completed";
    done["content"] = "运行 rbr_bench 第 1 轮：Running/Running。";
    return bench_bot::card_round_trips(kQueries, "查询进度 rbr_bench", card, done, std::forward<Writes>(writes));
}

// The old line: the commits on three tables of their own (no indexes or
// triggers of the real ones), most statements in a transaction of their own.
double bare_ms() {
    qm::testing::TempDir dir;
    const auto paths = db::testing::fresh_layout(dir);
    if (!db::testing::copy_business_database(paths)) bench::die("cannot copy the business database");
    bench::BareSqlite sql(paths.database_path.string());
    sql.exec("CREATE TABLE bench_events (id TEXT PRIMARY KEY, event_id TEXT NOT NULL UNIQUE, state TEXT NOT NULL, "
             "claimed_at TEXT NOT NULL)");
    sql.exec("CREATE TABLE bench_tasks (id TEXT PRIMARY KEY, event_id TEXT NOT NULL UNIQUE, payload TEXT NOT NULL, "
             "state TEXT NOT NULL, result_json TEXT, updated_at TEXT NOT NULL)");
    sql.exec("CREATE TABLE bench_deliveries (id TEXT PRIMARY KEY, idempotency_key TEXT NOT NULL UNIQUE, payload BLOB "
             "NOT NULL, state TEXT NOT NULL, receipt TEXT, updated_at TEXT NOT NULL)");
    const core::Json card{{"state", "queued"}, {"stage", "已排队"}, {"content", "正在处理"}, {"elapsed_seconds", 0}};
    core::Json done = card;
    done["state"] = "completed";
    done["content"] = "运行 rbr_bench 第 1 轮：Running/Running。";
    std::string task, first, last;
    return card_round_trips([&](At at, int, const event::Message& m, const std::string& receipt) {
        if (at == At::BeforeFirstCard) {
            const std::string now = core::now_rfc3339();
            task = core::new_uuid_v4(), first = core::new_uuid_v4(), last = core::new_uuid_v4();
            // The reservation: event, task and first card in one commit.
            sql.exec("BEGIN IMMEDIATE");
            sql.run("INSERT INTO bench_events (id, event_id, state, claimed_at) VALUES (?1, ?2, 'processed', ?3)",
                    {core::new_uuid_v4(), m.event_id, now});
            sql.run("INSERT INTO bench_tasks (id, event_id, payload, state, updated_at) VALUES (?1, ?2, ?3, 'queued', ?4)",
                    {task, m.event_id, m.text, now});
            sql.run("INSERT INTO bench_deliveries (id, idempotency_key, payload, state, updated_at) VALUES (?1, ?2, ?3, "
                    "'pending', ?4)",
                    {first, "remote:" + task + ":initial", card.dump(), now});
            sql.exec("COMMIT");
            sql.run("UPDATE bench_deliveries SET state = 'uncertain', updated_at = ?1 WHERE id = ?2", {now, first});
        } else if (at == At::BeforeLastCard) {
            sql.run("UPDATE bench_deliveries SET state = 'sent', receipt = ?1, updated_at = ?2 WHERE id = ?3",
                    {receipt, core::now_rfc3339(), first});
            sql.run("UPDATE bench_tasks SET state = 'running', updated_at = ?1 WHERE id = ?2 AND state = 'queued'",
                    {core::now_rfc3339(), task});
            sql.run("UPDATE bench_tasks SET state = 'completed', result_json = ?1, updated_at = ?2 WHERE id = ?3 "
                    "AND state = 'running'",
                    {R"({"result":"run_progress","state":"running"})", core::now_rfc3339(), task});
            sql.run("INSERT INTO bench_deliveries (id, idempotency_key, payload, state, updated_at) VALUES (?1, ?2, ?3, "
                    "'pending', ?4)",
                    {last, "remote:" + task + ":terminal", done.dump(), core::now_rfc3339()});
            sql.run("UPDATE bench_deliveries SET state = 'uncertain', updated_at = ?1 WHERE id = ?2",
                    {core::now_rfc3339(), last});
        } else {
            sql.run("UPDATE bench_deliveries SET state = 'sent', receipt = ?1, updated_at = ?2 WHERE id = ?3",
                    {receipt, core::now_rfc3339(), last});
        }
    });
}

// The fair line: the same round trips with the bot's own changing write
// transactions in the order the bot committed them, each message taking its
// share around its two cards.
double fair_ms(const std::vector<bench::RecordedTransaction>& writes, const Recording& r, int& failures) {
    ReplayFile file(r.before, "fair.db");
    bench::WriteReplay replay(file.conn->handle());
    std::size_t played = 0;
    auto play_to = [&](std::size_t due) {
        while (played < due && played < writes.size()) replay.play(writes[played++]);
    };
    const double ms = card_round_trips([&](At at, int i, const event::Message&, const std::string&) {
        // Of a query's eight commits, two come before its first card
        // (the reservation and the card's claim) and one after its last.
        const std::size_t n = writes.size(), k = static_cast<std::size_t>(i);
        if (at == At::BeforeFirstCard) play_to((8 * k + 2) * n / (8 * kQueries));
        if (at == At::BeforeLastCard) play_to((8 * k + 7) * n / (8 * kQueries));
        if (at == At::AfterLastCard) play_to((k + 1) * n / kQueries);
    });
    failures = replay.failures();
    return ms;
}

TEST(FeishuProgressRatio, FiftyProgressQueriesAgainstBareCardRoundTrips) {
    bench::install_write_recorder();
    Recording recording;
    (void)ours_ms(&recording);
    const auto kept = bench_bot::changing(recording);
    bench_bot::print_recorded(recording, kept, kQueries, "query");
    const double bare = bare_ms();
    const double ours = ours_ms();
    int failures = 0;
    const double fair = fair_ms(kept, recording, failures);
    std::printf("ours %.1f ms, bare %.1f ms, ratio %.2fx (goal <= 1.5x)\n", ours, bare, ours / bare);
    std::printf("  fair: the same round trips with the bot's own %zu changing write transactions, bare: %.1f ms  "
                "ratio %.2fx (goal <= 1.5x)%s\n",
                kept.size(), fair, ours / fair,
                failures ? (" [" + std::to_string(failures) + " statements failed in the replay]").c_str() : "");
    std::error_code ec;
    std::filesystem::remove_all(recording.before.parent_path(), ec);
}

}  // namespace
}  // namespace qm::feishu_bot

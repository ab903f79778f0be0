// 50 "查询进度 rbr_…" asked from the Feishu fake, each through the bot, the
// governed worker and our channel process to its last card (the task's
// first card and its update), against 50 bare round trips through the same
// channel process (a card sent and updated for each message) with the same
// durable commits per task on a bare SQLite copy of the database: the
// reservation, the card's delivery claim and settlement, the task's claim,
// its close, the last card's enqueue, its delivery claim and settlement.
// One run of each. Goal: at most 1.5x.
// Usage: qm_feishu_progress_ratio   (prints both times and the ratio)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "core/ids.h"
#include "core/process.h"
#include "core/time.h"
#include "db/business_db_test_support.h"
#include "fakes/fake_feishu.h"
#include "feishu_bot/bot.h"
#include "feishu_bot/bridge_test_support.h"
#include "feishu_bot/references.h"
#include "feishu_bot/remote_message_task.h"
#include "feishu_channel/channel_protocol.h"
#include "workbench/workspaces.h"

namespace qm::feishu_bot {
namespace {

using qm::testing::FakeFeishu;
constexpr int kQueries = 50;

std::size_t answers_at(const FakeFeishu& fake) {
    std::size_t n = 0;
    for (const auto& c : fake.calls()) {
        if (c.path.starts_with("/open-apis/im/v1/messages") && (c.method == "POST" || c.method == "PATCH")) ++n;
    }
    return n;
}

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

double ours_ms() {
    FakeFeishu fake;
    fake.set_app("cli_bench_app", "bench-secret");
    qm::testing::TempDir dir;
    auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
    if (!opened) bench::die("cannot open the business database");
    db::V5Database database = std::move(*opened);
    const auto who = testing::identity(database);
    FeishuBotEnv env;
    auto stored = std::make_shared<std::optional<FeishuIdentity>>();
    env.stored_identity = [stored] { return *stored; };
    env.save_stored_identity = [stored](const FeishuIdentity& id) -> std::expected<void, std::string> {
        *stored = id;
        return {};
    };
    env.runtime_exe = [] { return std::filesystem::path(QM_RUNTIME_EXE); };
    env.runtime_env = [&fake] { return std::map<std::string, std::string>{{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()}}; };
    env.read_app_id = []() -> std::expected<std::optional<std::string>, std::string> { return std::string("cli_bench_app"); };
    env.set_auto_start = [](bool) -> std::expected<void, std::string> { return {}; };
    env.lease_app_secret = []() -> std::expected<std::string, std::string> { return std::string("bench-secret"); };
    env.database = database;
    FeishuBot bot(std::move(env));
    bot.with_gate([](FeishuIdentityGate& g) { g.pending = FeishuIdentity{"ou_lawyer", "tenant-1"}; });
    if (!bot.confirm_binding() || !bot.start()) bench::die("the bot did not start");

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
    if (!fake.wait_until([&] { return answers_at(fake) >= 2; })) bench::die("the conversation was not opened");
    const std::string mapping_id =
        single(database, "SELECT id FROM remote_transport_conversations WHERE binding_id = '" + binding.id + "'");
    const std::string session_id = single(
        database, "SELECT cs.session_id FROM workbench_conversation_sessions cs JOIN remote_transport_conversations m "
                  "ON m.workbench_conversation_id = cs.conversation_id WHERE m.id = '" + mapping_id + "'");
    const std::string run_id = core::new_uuid_v4();
    db::testing::exec_unguarded(database, "agent_runs",
                                "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                                "capability_snapshot_id, envelope_json, state, created_at, updated_at) VALUES ('" +
                                    run_id + "', '" + who.data_space.id + "', '" + who.principal.id + "', '" +
                                    session_id + "', 'cap', '{}', 'running', 'a', 'a')",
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

    const std::size_t before = answers_at(fake);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kQueries; ++i) fake.push_text("ev-" + std::to_string(i), "ou_lawyer", "oc_1", "查询进度 " + *run_ref);
    // Waits while the cards keep coming: a pause longer than the database's
    // busy wait (three guards of 20 s) ends the run.
    for (int idle = 0; answers_at(fake) < before + 2 * kQueries;) {
        const std::size_t seen = answers_at(fake);
        if (fake.wait_until([&] { return answers_at(fake) > seen; })) idle = 0;
        else if (++idle == 3) bench::die("not every query reached its last card");
    }
    const double ms = bench::ms_since(start);
    (void)bot.stop();
    const std::string done = single(database, "SELECT COUNT(*) FROM remote_task_queue WHERE task_kind = "
                                              "'query_run_progress' AND state = 'completed'");
    if (done != std::to_string(kQueries)) bench::die("only " + done + " queries completed");
    return ms;
}

double bare_ms() {
    FakeFeishu fake;
    fake.set_app("cli_bench_app", "bench-secret");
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

    core::ProcessSpec spec;
    spec.program = QM_RUNTIME_EXE;
    spec.args = {"--feishu-channel"};
    spec.env_set = {{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()}};
    auto child = core::ChildProcess::spawn(spec);
    if (!child) bench::die("cannot start the channel process");
    auto write = [&](const ChannelCommand& c) {
        if (!child->write_stdin(channel_command_line(c), core::CancelToken::never())) bench::die("channel write failed");
    };
    auto next_event = [&]() -> SidecarEvent {
        for (;;) {
            auto line = child->read_line(core::CancelToken::never());
            if (!line || !*line) bench::die("the channel process ended");
            if (auto e = parse_sidecar_event(**line)) return *e;
        }
    };
    // The channel's answer to the delivery `request_id`: its message id;
    // messages arriving meanwhile wait their turn.
    std::deque<event::Message> arrived;
    auto receipt_of = [&](const std::string& request_id) {
        for (;;) {
            const auto e = next_event();
            if (const auto* m = std::get_if<event::Message>(&e)) arrived.push_back(*m);
            if (const auto* r = std::get_if<event::DeliveryReceipt>(&e); r && r->request_id == request_id)
                return r->message_id.value_or("");
            if (const auto* f = std::get_if<event::Error>(&e); f && f->request_id == request_id)
                bench::die("the channel refused a card: " + f->code);
        }
    };
    write(command::Start{"cli_bench_app", "bench-secret"});
    while (!std::holds_alternative<event::Started>(next_event())) {
    }

    const core::Json card{{"state", "queued"}, {"stage", "已排队"}, {"content", "正在处理"}, {"elapsed_seconds", 0}};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kQueries; ++i) fake.push_text("ev-" + std::to_string(i), "ou_lawyer", "oc_1", "查询进度 rbr_bench");
    int answered = 0;
    while (answered < kQueries) {
        if (arrived.empty()) {
            const auto e = next_event();
            const auto* m = std::get_if<event::Message>(&e);
            if (!m) continue;
            arrived.push_back(*m);
        }
        const event::Message message = arrived.front();
        arrived.pop_front();
        const auto* m = &message;
        const std::string now = core::now_rfc3339(), task = core::new_uuid_v4(), first = core::new_uuid_v4(),
                          last = core::new_uuid_v4();
        // The reservation: event, task and first card in one commit.
        sql.exec("BEGIN IMMEDIATE");
        sql.run("INSERT INTO bench_events (id, event_id, state, claimed_at) VALUES (?1, ?2, 'processed', ?3)",
                {core::new_uuid_v4(), m->event_id, now});
        sql.run("INSERT INTO bench_tasks (id, event_id, payload, state, updated_at) VALUES (?1, ?2, ?3, 'queued', ?4)",
                {task, m->event_id, m->text, now});
        sql.run("INSERT INTO bench_deliveries (id, idempotency_key, payload, state, updated_at) VALUES (?1, ?2, ?3, "
                "'pending', ?4)",
                {first, "remote:" + task + ":initial", card.dump(), now});
        sql.exec("COMMIT");
        sql.run("UPDATE bench_deliveries SET state = 'uncertain', updated_at = ?1 WHERE id = ?2", {now, first});
        write(command::SendCard{first, m->chat_type, m->receive_id, card});
        const std::string message_id = receipt_of(first);
        sql.run("UPDATE bench_deliveries SET state = 'sent', receipt = ?1, updated_at = ?2 WHERE id = ?3",
                {message_id, core::now_rfc3339(), first});
        sql.run("UPDATE bench_tasks SET state = 'running', updated_at = ?1 WHERE id = ?2 AND state = 'queued'",
                {core::now_rfc3339(), task});
        sql.run("UPDATE bench_tasks SET state = 'completed', result_json = ?1, updated_at = ?2 WHERE id = ?3 "
                "AND state = 'running'",
                {R"({"result":"run_progress","state":"running"})", core::now_rfc3339(), task});
        core::Json done = card;
        done["state"] = "completed";
        done["content"] = "运行 rbr_bench 第 1 轮：Running/Running。";
        sql.run("INSERT INTO bench_deliveries (id, idempotency_key, payload, state, updated_at) VALUES (?1, ?2, ?3, "
                "'pending', ?4)",
                {last, "remote:" + task + ":terminal", done.dump(), core::now_rfc3339()});
        sql.run("UPDATE bench_deliveries SET state = 'uncertain', updated_at = ?1 WHERE id = ?2",
                {core::now_rfc3339(), last});
        write(command::UpdateCard{last, m->chat_type, m->receive_id, done, message_id});
        const std::string updated = receipt_of(last);
        sql.run("UPDATE bench_deliveries SET state = 'sent', receipt = ?1, updated_at = ?2 WHERE id = ?3",
                {updated.empty() ? message_id : updated, core::now_rfc3339(), last});
        ++answered;
    }
    if (!fake.wait_until([&] { return answers_at(fake) >= 2 * kQueries; })) bench::die("not every card arrived");
    const double ms = bench::ms_since(start);
    write(command::Stop{});
    (void)child->kill_and_reap();
    return ms;
}

TEST(FeishuProgressRatio, FiftyProgressQueriesAgainstBareCardRoundTrips) {
    const double bare = bare_ms();
    const double ours = ours_ms();
    std::printf("ours %.1f ms, bare %.1f ms, ratio %.2fx (goal <= 1.5x)\n", ours, bare, ours / bare);
}

}  // namespace
}  // namespace qm::feishu_bot

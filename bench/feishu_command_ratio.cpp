// 100 "列出案件" commands from the Feishu fake to their answers back at the
// fake (a running card and its update each), through the bot and our
// channel process, against 100 bare round trips through the same channel
// process that echo each message at once, plus the same four durable commits
// per message (event claim, enqueue, claim, settlement) on a bare SQLite
// copy of the database. One run of each. Goal: at most 1.5x.
// Usage: qm_feishu_command_ratio   (prints both times and the ratio)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "feishu_bench_bot.h"
#include "core/ids.h"
#include "core/time.h"
#include "db/business_db_test_support.h"
#include "feishu_bot/bridge_test_support.h"

namespace qm::feishu_bot {
namespace {

using qm::testing::FakeFeishu;
constexpr int kCommands = 100;

double ours_ms() {
    FakeFeishu fake;
    qm::testing::TempDir dir;
    auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
    if (!opened) bench::die("cannot open the business database");
    db::V5Database database = std::move(*opened);
    const auto who = testing::identity(database);
    const auto bot = bench_bot::start_bot(fake, database);
    std::vector<std::string> cases;
    for (int i = 0; i < 5; ++i) cases.push_back(testing::insert_case(database, who, "张三诉李四借款纠纷" + std::to_string(i)));
    testing::grant(database, *load_binding_by_identity(database, "feishu", "tenant-1", "ou_lawyer"), cases);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) fake.push_text("ev-" + std::to_string(i), "ou_lawyer", "oc_1", "列出案件");
    if (!fake.wait_until([&] { return bench_bot::answers_at(fake) >= 2 * kCommands; })) bench::die("not every command was answered");
    const double ms = bench::ms_since(start);
    (void)bot->stop();
    return ms;
}

double bare_ms() {
    FakeFeishu fake;
    qm::testing::TempDir dir;
    const auto paths = db::testing::fresh_layout(dir);
    if (!db::testing::copy_business_database(paths)) bench::die("cannot copy the business database");
    bench::BareSqlite sql(paths.database_path.string());
    sql.exec("CREATE TABLE bench_events (id TEXT PRIMARY KEY, event_id TEXT NOT NULL UNIQUE, state TEXT NOT NULL, "
             "claimed_at TEXT NOT NULL, completed_at TEXT)");
    sql.exec("CREATE TABLE bench_deliveries (id TEXT PRIMARY KEY, idempotency_key TEXT NOT NULL UNIQUE, payload BLOB "
             "NOT NULL, state TEXT NOT NULL, receipt TEXT, updated_at TEXT NOT NULL)");

    bench_bot::BareChannel channel(fake);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) fake.push_text("ev-" + std::to_string(i), "ou_lawyer", "oc_1", "列出案件");
    int answered = 0;
    while (answered < kCommands) {
        const auto e = channel.next_event();
        const auto* m = std::get_if<event::Message>(&e);
        if (!m) continue;
        const std::string now = core::now_rfc3339(), id = core::new_uuid_v4(), row = core::new_uuid_v4();
        sql.run("INSERT INTO bench_events (id, event_id, state, claimed_at) VALUES (?1, ?2, 'claimed', ?3)",
                {id, m->event_id, now});
        const std::string payload = "{\"operation\":\"send_text\",\"text\":\"" + m->text + "\"}";
        sql.run("INSERT INTO bench_deliveries (id, idempotency_key, payload, state, updated_at) VALUES (?1, ?2, ?3, "
                "'pending', ?4)",
                {row, "feishu:" + m->event_id, payload, now});
        sql.run("UPDATE bench_deliveries SET state = 'uncertain', updated_at = ?1 WHERE id = ?2", {now, row});
        channel.write(command::Send{row, m->chat_type, m->receive_id, m->text});
        sql.run("UPDATE bench_deliveries SET state = 'sent', receipt = ?1, updated_at = ?2 WHERE id = ?3",
                {"om_" + row, core::now_rfc3339(), row});
        ++answered;
    }
    if (!fake.wait_until([&] { return bench_bot::answers_at(fake) >= kCommands; })) bench::die("not every echo arrived");
    return bench::ms_since(start);
}

TEST(FeishuCommandRatio, HundredCaseListingsAgainstBareEchoes) {
    const double bare = bare_ms();
    const double ours = ours_ms();
    std::printf("ours %.1f ms, bare %.1f ms, ratio %.2fx (goal <= 1.5x)\n", ours, bare, ours / bare);
}

}  // namespace
}  // namespace qm::feishu_bot

// 100 "列出案件" commands from the Feishu fake to their answers back at the
// fake (a running card and its update each), through the bot and our
// channel process, against 100 bare round trips through the same channel
// process that echo each message at once, plus the same four durable commits
// per message (event claim, enqueue, claim, settlement) on a bare SQLite
// copy of the database. One run of each. Goal: at most 1.5x.
//
// Beside it, a fair line: what a listing must do bare. Its card is sent and
// waited for, since the update names the message id that the send answers,
// then updated and waited for again; around the two cards the bot's own
// write transactions are played, recorded in an untimed run and played on a
// bare connection to a copy of the database as it stood before the commands
// (the real tables, indexes and triggers; each transaction committed as the
// bot committed it; statements that changed no row left out).
// Usage: qm_feishu_command_ratio   (prints the times and the ratios)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "feishu_bench_bot.h"
#include "feishu_card_replay.h"
#include "recorded_writes.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_bot/task_card.h"

namespace qm::feishu_bot {
namespace {

using qm::testing::FakeFeishu;
using bench_bot::At;
using bench_bot::Recording;
constexpr int kCommands = 100;

double ours_ms(Recording* recording = nullptr) {
    FakeFeishu fake;
    qm::testing::TempDir dir;
    const auto layout = db::testing::fresh_layout(dir);
    auto opened = db::testing::copy_business_database(layout);
    if (!opened) bench::die("cannot open the business database");
    db::V5Database database = std::move(*opened);
    const auto who = testing::identity(database);
    const auto bot = bench_bot::start_bot(fake, database);
    std::vector<std::string> cases;
    for (int i = 0; i < 5; ++i) cases.push_back(testing::insert_case(database, who, "张三诉李四借款纠纷" + std::to_string(i)));
    testing::grant(database, *load_binding_by_identity(database, "feishu", "tenant-1", "ou_lawyer"), cases);
    if (recording) {
        recording->before = bench::make_temp_dir("feishu-command") / "business.db";
        auto conn = database.acquire();
        if (!conn || !(*conn)->exec("VACUUM INTO '" + recording->before.string() + "'"))
            bench::die("cannot copy the database");
        bench::start_recording_writes(std::filesystem::weakly_canonical(layout.database_path).string());
    }

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) fake.push_text("ev-" + std::to_string(i), "ou_lawyer", "oc_1", "列出案件");
    if (!fake.wait_until([&] { return bench_bot::answers_at(fake) >= 2 * kCommands; })) bench::die("not every command was answered");
    const double ms = bench::ms_since(start);
    (void)bot->stop();
    if (recording) recording->writes = bench::stop_recording_writes();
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

// The fair line: each command's card sent and then updated through the
// channel, each answer waited for, with the bot's own changing write
// transactions in the order the bot committed them, each command taking its
// share around its two cards. The cards are those the bot sends, rendered.
double fair_ms(const std::vector<bench::RecordedTransaction>& writes, const Recording& r, int& failures) {
    bench_bot::ReplayFile file(r.before, "fair.db");
    bench::WriteReplay replay(file.conn->handle());
    std::size_t played = 0;
    auto play_to = [&](std::size_t due) {
        while (played < due && played < writes.size()) replay.play(writes[played++]);
    };
    std::string listing;
    for (int i = 0; i < 5; ++i) {
        if (i) listing += "\n\n";
        listing += std::to_string(i + 1) + ". 张三诉李四借款纠纷" + std::to_string(i) + "（）\n案件引用：rbr_" +
                   std::string(64, 'a');
    }
    const auto card = render_task_card(core::Json{{"state", "running"}, {"stage", "正在读取本机卷宗台"},
                                                  {"content", "请求已接收"}, {"elapsed_seconds", 0}});
    const auto done = render_task_card(core::Json{{"state", "completed"}, {"stage", "读取完成"}, {"content", listing},
                                                  {"elapsed_seconds", 0}});
    if (!card || !done) bench::die("cannot render the cards");
    const double ms = bench_bot::card_round_trips(
        kCommands, "列出案件", *card, *done, [&](At at, int i, const event::Message&, const std::string&) {
            // Of a command's seven commits, three come before its first card
            // (the claim, the card's enqueue and its delivery claim) and one
            // after its last (the update's settlement).
            const std::size_t n = writes.size(), k = static_cast<std::size_t>(i);
            if (at == At::BeforeFirstCard) play_to((7 * k + 3) * n / (7 * kCommands));
            if (at == At::BeforeLastCard) play_to((7 * k + 6) * n / (7 * kCommands));
            if (at == At::AfterLastCard) play_to((k + 1) * n / kCommands);
        });
    failures = replay.failures();
    return ms;
}

TEST(FeishuCommandRatio, HundredCaseListingsAgainstBareEchoes) {
    bench::install_write_recorder();
    Recording recording;
    (void)ours_ms(&recording);
    const auto kept = bench_bot::changing(recording);
    bench_bot::print_recorded(recording, kept, kCommands, "command");
    const double bare = bare_ms();
    const double ours = ours_ms();
    int failures = 0;
    const double fair = fair_ms(kept, recording, failures);
    std::printf("ours %.1f ms, bare %.1f ms, ratio %.2fx (goal <= 1.5x)\n", ours, bare, ours / bare);
    std::printf("  fair: each card sent and updated under its message id, waited for, with the bot's own %zu changing "
                "write transactions, bare: %.1f ms  ratio %.2fx (goal <= 1.5x)%s\n",
                kept.size(), fair, ours / fair,
                failures ? (" [" + std::to_string(failures) + " statements failed in the replay]").c_str() : "");
    std::error_code ec;
    std::filesystem::remove_all(recording.before.parent_path(), ec);
}

}  // namespace
}  // namespace qm::feishu_bot

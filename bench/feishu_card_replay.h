// The fair lines of the Feishu benchmarks: messages pushed at the Feishu
// fake and answered through our channel process by hand, each with a card
// sent and then updated under the message id that the first answer gave,
// while the bot's own write transactions, recorded in an untimed run, are
// played on a bare connection to a copy of the database as it stood before
// the messages.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "foundation/db/sql_functions.h"
#include "feishu_bench_bot.h"
#include "recorded_writes.h"

namespace qm::feishu_bot::bench_bot {

// The bot's write transactions during the messages, and the database as it
// stood before them.
struct Recording {
    std::filesystem::path before;
    std::vector<bench::RecordedTransaction> writes;
};

// Where a message's durable writes stand around its two cards.
enum class At { BeforeFirstCard, BeforeLastCard, AfterLastCard };

// `messages` texts pushed at the fake and answered through our channel
// process by hand, one after the other: `card` sent for each and then
// updated to `done`, with `writes` called at the three points of each
// message (its index, the message, the first card's message id once there
// is one); the time from the first push to the last card.
template <class Writes>
double card_round_trips(int messages, const std::string& text, const core::Json& card, const core::Json& done,
                        Writes&& writes) {
    qm::testing::FakeFeishu fake;
    BareChannel channel(fake);
    // The channel's answer to the delivery `request_id`: its message id;
    // messages arriving meanwhile wait their turn.
    std::deque<event::Message> arrived;
    auto receipt_of = [&](const std::string& request_id) {
        for (;;) {
            const auto e = channel.next_event();
            if (const auto* m = std::get_if<event::Message>(&e)) arrived.push_back(*m);
            if (const auto* r = std::get_if<event::DeliveryReceipt>(&e); r && r->request_id == request_id)
                return r->message_id.value_or("");
            if (const auto* f = std::get_if<event::Error>(&e); f && f->request_id == request_id)
                bench::die("the channel refused a card: " + f->code);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < messages; ++i) fake.push_text("ev-" + std::to_string(i), "ou_lawyer", "oc_1", text);
    for (int answered = 0; answered < messages; ++answered) {
        while (arrived.empty()) {
            const auto e = channel.next_event();
            if (const auto* m = std::get_if<event::Message>(&e)) arrived.push_back(*m);
        }
        const event::Message m = arrived.front();
        arrived.pop_front();
        const std::string first = core::new_uuid_v4(), last = core::new_uuid_v4();
        writes(At::BeforeFirstCard, answered, m, std::string());
        channel.write(command::SendCard{first, m.chat_type, m.receive_id, card});
        const std::string message_id = receipt_of(first);
        writes(At::BeforeLastCard, answered, m, message_id);
        channel.write(command::UpdateCard{last, m.chat_type, m.receive_id, done, message_id});
        const std::string updated = receipt_of(last);
        writes(At::AfterLastCard, answered, m, updated.empty() ? message_id : updated);
    }
    if (!fake.wait_until([&] { return answers_at(fake) >= 2 * static_cast<std::size_t>(messages); }))
        bench::die("not every card arrived");
    return bench::ms_since(start);
}

// A bare connection to a copy of `before`, with the business database's
// pragmas and SQL functions (its triggers call them).
struct ReplayFile {
    explicit ReplayFile(const std::filesystem::path& before, const char* name)
        : path(before.parent_path() / name) {
        std::filesystem::copy_file(before, path, std::filesystem::copy_options::overwrite_existing);
        auto opened = db::Connection::open(path, db::OpenMode{});
        if (!opened) bench::die(opened.error().text());
        conn = std::make_unique<db::Connection>(std::move(*opened));
        if (!db::register_sqlite_functions(*conn)) bench::die("cannot register the SQL functions");
        sqlite3_busy_timeout(conn->handle(), 5000);
        for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = FULL",
                                   "SELECT count(*) FROM sqlite_master"})
            if (sqlite3_exec(conn->handle(), pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
                bench::die(sqlite3_errmsg(conn->handle()));
    }
    std::filesystem::path path;
    std::unique_ptr<db::Connection> conn;
};

// The recorded transactions that changed a row, played once untimed on a
// copy of their own.
inline std::vector<bench::RecordedTransaction> changing(const Recording& r) {
    ReplayFile file(r.before, "sorting.db");
    bench::WriteReplay replay(file.conn->handle());
    std::vector<bench::RecordedTransaction> kept;
    for (const auto& t : r.writes) {
        const auto before = sqlite3_total_changes64(file.conn->handle());
        replay.play(t);
        if (sqlite3_total_changes64(file.conn->handle()) != before) kept.push_back(t);
    }
    if (replay.failures()) bench::die(std::to_string(replay.failures()) + " recorded statements failed bare");
    return kept;
}

// The tables the played transactions write, with counts, for the note.
inline void print_recorded(const Recording& r, const std::vector<bench::RecordedTransaction>& kept, int messages,
                           const char* per) {
    std::map<std::string, int> by_statement;
    std::size_t statements = 0;
    for (const auto& t : kept)
        for (const auto& st : t.statements) {
            ++statements;
            const std::string& q = st.sql;
            std::size_t end = q.find(" WHERE ");
            if (q.starts_with("INSERT")) end = q.find(" (");
            by_statement[q.substr(0, std::min<std::size_t>(end, 90))]++;
        }
    std::printf("recorded: %zu write transactions, %zu of them changed a row (%.1f per %s), %zu statements\n",
                r.writes.size(), kept.size(), static_cast<double>(kept.size()) / messages, per, statements);
    for (const auto& [what, n] : by_statement) std::printf("  %5d  %s\n", n, what.c_str());
}

}  // namespace qm::feishu_bot::bench_bot

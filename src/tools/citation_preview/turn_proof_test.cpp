/*
 * Tests the turn proof, the payload reader, the read unit, the month's usage and the call lock
 * against a real database. `CompletedTurn` supplies a finished turn with its ids, and each test
 * then changes one thing, such as a state, an archive stamp or a ledger row, and looks at the
 * answer. The usage tests write ledger rows directly and set the clock by hand, so the month does
 * not depend on the day they run.
 */
#include "tools/citation_preview/turn_proof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/citation_preview/citation_test_support.h"
#include "tools/citation_preview/legal_data_usage.h"
#include "foundation/core/time.h"

namespace qm::citation_preview {
namespace {

using testing::CompletedTurn;
using testing::q;

// Takes a connection of its own for each proof; `value()` throws if there is none, which fails the
// test.
std::expected<void, std::string> prove(const std::string& space, const std::string& session, const std::string& run) {
    auto conn = CompletedTurn::database().acquire();
    return ensure_citation_turn_completed(conn.value().get(), space, session, run);
}

// The proof is first shown to succeed for the matching ids, so the refusals below come from what
// each row changes and not from a broken set-up.
TEST(CitationTurnProof, OnlyTheCompletedTurnOfThatSessionInThatSpaceIsProved) {
    CompletedTurn turn;
    CompletedTurn other("completed", true);  // another conversation in another data space
    const std::string running = turn.add_run("running", 2);
    EXPECT_TRUE(prove(turn.space, turn.session, turn.run).has_value());

    struct Case {
        const char* what;
        std::string space, session, run;
    };
    // Each row starts from the proved space, session and run and replaces just one of them.
    const std::vector<Case> refused = {
        {"a running run", turn.space, turn.session, running},
        {"another session", turn.space, other.session, turn.run},
        {"another data space", other.space, turn.session, turn.run},
        {"an unknown run", turn.space, turn.session, core::new_uuid_v4()},
    };
    for (const auto& c : refused) {
        auto r = prove(c.space, c.session, c.run);
        ASSERT_FALSE(r.has_value()) << c.what;
        // The text is the same for all four, so it does not tell which part failed to match.
        EXPECT_EQ(r.error(), kTurnNotProvable) << c.what;
    }
}

TEST(CitationTurnProof, AnArchivedConversationOrWorkspaceRefusesTheTurn) {
    // A new turn is made for each table, so the second round has only its workspace archived and
    // not the conversation too.
    for (const char* table : {"workbench_conversations", "workbench_workspaces"}) {
        CompletedTurn turn;
        const std::string id = std::string(table) == "workbench_conversations" ? turn.conversation : turn.workspace;
        // A table name cannot be a bound parameter, so the statement is put together as text.
        CompletedTurn::exec(std::string("UPDATE ") + table + " SET archived_at = " + q(testing::kStamp) +
                                " WHERE id = " + q(id),
                            table);
        auto r = prove(turn.space, turn.session, turn.run);
        ASSERT_FALSE(r.has_value()) << table;
        EXPECT_EQ(r.error(), kTurnNotProvable);
    }
}

// Of the five events two remain. The second does not parse, the third is not durable and the
// fourth is durable but of another event type.
TEST(CitationTurnProof, PayloadsAreTheDurableToolExecutionsInSequenceBrokenOnesSkipped) {
    CompletedTurn turn;
    turn.tool_event(R"({"tool_name":"read_kb_file","outcome":"succeeded"})");
    turn.tool_event("{broken");
    turn.tool_event(R"({"tool_name":"law_db_search","outcome":"failed"})", "diagnostic");
    turn.tool_event(R"({"tool_name":"heartbeat"})", "durable", "heartbeat");
    turn.tool_event(R"({"tool_name":"search_local_kb","outcome":"succeeded"})");

    auto conn = CompletedTurn::database().acquire();
    auto payloads = load_run_tool_execution_payloads(conn.value().get(), turn.run);
    ASSERT_TRUE(payloads) << payloads.error();
    // law_db_search is missing because of its "diagnostic" persistence, not its failed outcome:
    // the reader does not look at outcomes.
    ASSERT_EQ(payloads->size(), 2u);
    EXPECT_EQ((*payloads)[0]["tool_name"], "read_kb_file");
    EXPECT_EQ((*payloads)[1]["tool_name"], "search_local_kb");
}

TEST(CitationTurnProof, TheReadUnitSeesOneStateAndLeavesNoTransactionOpen) {
    CompletedTurn turn;
    // Declared outside the blocks, since a `ReadUnit` keeps only a pointer to the connection and
    // the checks go on after the units are gone.
    auto conn = CompletedTurn::database().acquire();
    {
        ReadUnit unit(conn.value().get());
        ASSERT_TRUE(unit.open());
        EXPECT_TRUE(conn.value().get().in_transaction());
        EXPECT_TRUE(ensure_citation_turn_completed(conn.value().get(), turn.space, turn.session, turn.run));
        ASSERT_TRUE(unit.end());
        EXPECT_FALSE(conn.value().get().in_transaction());
    }
    {
        // Never ended, so the rollback has to come from the destructor at the end of this block.
        ReadUnit dropped(conn.value().get());
        ASSERT_TRUE(dropped.open());
    }
    EXPECT_FALSE(conn.value().get().in_transaction());
}

// ---------------------------------------------------------------- month usage

struct Charge {
    std::string state, kind;
    std::optional<std::int64_t> reserved, actual;
    std::string recorded_at;
    std::string connector = "builtin.yuandian";
};

// Writes the invocation first and then its cost record, joined by `id`. The state and connector
// sit on the first, the units and metering kind on the second, and the usage sums need both.
void add_charge(const CompletedTurn& turn, const Charge& c) {
    const std::string id = core::new_uuid_v4();
    const auto num = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    CompletedTurn::exec("INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, "
                        "connector_id, state, created_at, updated_at) VALUES (" + q(id) + ", " + q(turn.run) + ", " +
                        q(turn.session) + ", 't', " + q(core::new_uuid_v4()) + ", " + q(c.connector) + ", " +
                        q(c.state) + ", " + q(c.recorded_at) + ", " + q(c.recorded_at) + ")",
                        "connector_invocations");
    CompletedTurn::exec("INSERT INTO connector_cost_records (id, connector_invocation_id, metering_kind, reserved_units, "
                        "actual_units, recorded_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(id) + ", " +
                        q(c.kind) + ", " + num(c.reserved) + ", " + num(c.actual) + ", " + q(c.recorded_at) + ")",
                        "connector_cost_records");
}

TEST(LegalDataMonthUsage, SettledAndOpenReservationsOfThisUtcMonthCount) {
    CompletedTurn turn;
    // Half an hour before March ends in UTC. In a zone such as +08:00 it is already April, so a
    // month key taken from local time would miss the March charges there.
    core::ManualClock clock(*core::parse_rfc3339("2026-03-31T23:30:00+00:00"));
    const std::string now = "2026-03-15T08:00:00+00:00", before = "2026-02-28T23:59:59+00:00";
    const std::vector<Charge> charges = {
        {"succeeded", "discrete_credit", 3, 3, now},        // settled: 3
        {"succeeded", "discrete_credit", 5, std::nullopt, now},  // succeeded but unsettled: not counted
        {"unknown", "discrete_credit", 4, std::nullopt, now},    // open: 4
        {"running", "discrete_credit", 2, std::nullopt, now},    // open: 2
        {"authorized", "discrete_credit", 1, std::nullopt, now},  // open: 1
        {"failed", "discrete_credit", 9, std::nullopt, now},     // refused: nothing
        {"unknown", "discrete_credit", 7, std::nullopt, before},  // last month
        {"succeeded", "discrete_credit", 8, 8, before},           // last month
        {"succeeded", "free", 0, 6, now},                          // not metered in credits
        {"succeeded", "discrete_credit", 6, 6, now, "builtin.qcc"},  // another connector
    };
    for (const auto& c : charges) add_charge(turn, c);

    auto usage = legal_data_month_usage(CompletedTurn::database(), 100u, clock);
    ASSERT_TRUE(usage) << usage.error();
    // 3 settled plus 4, 2 and 1 still reserved.
    EXPECT_EQ(usage->used, 10u);
    EXPECT_EQ(usage->limit, std::optional<std::uint32_t>(100));

    // Without a limit the usage is still read, and the missing limit is passed through as it came.
    auto none = legal_data_month_usage(CompletedTurn::database(), std::nullopt, clock);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->limit.has_value());
}

TEST(LegalDataMonthUsage, ANegativeSumIsABrokenLedger) {
    CompletedTurn turn;
    core::ManualClock clock(*core::parse_rfc3339("2026-03-31T23:30:00+00:00"));
    // The only settled amount of the month is -5, so the sum itself is negative and is refused
    // instead of being cast.
    add_charge(turn, {"succeeded", "discrete_credit", 0, -5, "2026-03-01T00:00:00+00:00"});
    auto usage = legal_data_month_usage(CompletedTurn::database(), std::nullopt, clock);
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), "内部错误:元典 Connector 本机账本损坏");
}

// Four threads take the lock 50 times each, 200 times in all, and record the largest number ever
// inside together; 1 means that no two overlapped.
TEST(LegalDataCallLock, OneCallAtATimeAcrossThreads) {
    auto& lock = legal_data_call_lock();
    EXPECT_EQ(&lock, &legal_data_call_lock());
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n) {
                // Nothing cancels this token, so each wait has to end with the lock held.
                core::CancelToken token;
                auto guard = lock.lock(token);
                ASSERT_TRUE(guard.has_value());
                const int now = ++inside;
                int seen = most.load();
                // Raises `most` to `now` if it is larger. A failed exchange reloads `seen`, so the
                // loop ends when this thread has stored its value or another has stored one at
                // least as large.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inside;
            }
        });
    // All threads must be done before `most` is read and before `try_lock` can count on a free
    // lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    // `held` stays in scope to the end of the test, so the second try meets a taken lock and comes
    // back empty instead of waiting.
    auto held = lock.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(lock.try_lock().has_value());
}

}  // namespace
}  // namespace qm::citation_preview

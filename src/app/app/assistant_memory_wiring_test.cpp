// The assistant memory as the run contract reaches it in the program: the
// turn's words decide the gate, the write-back runs once however often its
// signal fires, and a resumed run takes the context its first request
// recorded.
#include "app/app/assistant_memory_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::app {
namespace {

class MemoryWiring : public ::testing::Test {
protected:
    void SetUp() override {
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '2026-01-01T00:00:00Z')");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    void memory(const std::string& id, const std::string& category, const std::string& applies) {
        exec("INSERT INTO assistant_memories (id, data_space_id, scope, category, content, source, status, applies_to, "
             "created_at, updated_at) VALUES ('" + id + "', '" + space + "', 'global', '" + category + "', '内容" + id +
             "', 'manual', 'active', " + (applies.empty() ? std::string("NULL") : "'" + applies + "'") +
             ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    }
    std::int64_t injected(const std::string& id) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached("SELECT injected_count FROM assistant_memories WHERE id = '" + id + "'");
        EXPECT_TRUE(st && st->step().value_or(false));
        return st ? st->column_int64(0) : -1;
    }
    std::string space = core::new_uuid_v4();
};

TEST_F(MemoryWiring, TheTurnsWordsChooseTheMemoriesAndTheRunRecordsThemOnce) {
    memory("w", "writing", "");
    memory("a", "workflow", "");
    memory("q", "writing", "起诉状");
    auto port = make_assistant_memory_port(database());
    // A drafting quick action in a case conversation: writing, not workflow;
    // the quick action's label reaches the applies-to context.
    run_contract::MemoryInjectionTurn turn{space, std::nullopt, {"案件对话", "起草", {"起草", "起诉状", "案件对话"}},
                                           "workbench_message:req-1"};
    auto injection = port->memory_injection(turn);
    ASSERT_TRUE(injection && *injection) << (injection ? "" : injection.error());
    EXPECT_EQ((*injection)->memory_ids, (std::vector<std::string>{"q", "w"}));
    // The consultation scenario carries none of them.
    run_contract::MemoryInjectionTurn consultation{space, std::nullopt, {"接谈", "分析", {"分析", "接谈"}}, "x"};
    EXPECT_FALSE(*port->memory_injection(consultation));

    EXPECT_FALSE(*port->resumed_memory_injection(space, std::nullopt, "run-1"));
    auto signal = port->spawn_injection_writeback(turn, **injection, "run-1");
    ASSERT_TRUE(signal);
    signal();
    signal();
    for (int i = 0; i < 500 && injected("q") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(injected("q"), 1);
    EXPECT_EQ(injected("a"), 0);
    // The resume uses the first request's drafting context, whatever the
    // memories' categories would give an analysis turn.
    std::optional<std::optional<run_contract::MemoryInjection>> resumed;
    for (int i = 0; i < 500; ++i) {
        auto r = port->resumed_memory_injection(space, std::nullopt, "run-1");
        ASSERT_TRUE(r) << r.error();
        if (*r) {
            resumed = *r;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(resumed && *resumed);
    EXPECT_EQ((**resumed).memory_ids, (std::vector<std::string>{"q", "w"}));

    // The resumed run records the memories it carries on under the first
    // request's logical turn: counted once, and its own resume finds them.
    auto carried = port->resumed_injection_writeback(space, "run-1", "run-2", **resumed);
    ASSERT_TRUE(carried);
    carried();
    std::optional<std::optional<run_contract::MemoryInjection>> again;
    for (int i = 0; i < 500; ++i) {
        auto r = port->resumed_memory_injection(space, std::nullopt, "run-2");
        ASSERT_TRUE(r) << r.error();
        if (*r) {
            again = *r;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((**again).memory_ids, (std::vector<std::string>{"q", "w"}));
    EXPECT_EQ(injected("q"), 1);
    EXPECT_FALSE(port->resumed_injection_writeback(space, "run-unknown", "run-3", **resumed));
}

}  // namespace
}  // namespace qm::app

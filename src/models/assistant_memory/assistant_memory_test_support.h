// The memory tests' fixture: the gateway fixture's personal data space, a
// principal and cases, the fake chat-completions server as DeepSeek, and
// small helpers over the test's own business database.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "models/assistant_memory/candidates.h"
#include "models/assistant_memory/memory_store.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "models/llm_gateway/gateway_test_support.h"

namespace qm::assistant_memory::testing {

// All helpers use this time by default, so rows tie on their timestamps. Candidates are listed by
// created_at and then by id, and the ids are random, so a test that checks order has to pass its
// own times.
inline constexpr const char* kT = "2026-01-01T00:00:00+00:00";

class MemoryTest : public llm_gateway::testing::GatewayTest {
protected:
    // The base fixture has to run first because the insert below needs its database. The principal
    // row comes before any case, since insert_case names it as the creator.
    void SetUp() override {
        GatewayTest::SetUp();
        space = std::string(llm_gateway::testing::kDataSpace);
        principal = core::new_uuid_v4();
        exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Adds quotes without escaping, so the text must not contain a single quote itself.
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    // Reads the first column of the first row. A statement that can't be prepared marks the test
    // as failed and gives -1, a value no COUNT returns, and the test goes on.
    static std::int64_t count(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_int64(0) : -1;
    }
    // Works like count, but gives an empty string when the statement can't be prepared.
    static std::string text(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_text(0) : std::string();
    }
    // An archived case gets kT as its archive time. Otherwise the word NULL goes in without
    // quotes, so that the column is null and not a text.
    std::string insert_case(bool archived = false, const std::string& title = "张三诉李四") {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, archived_at, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) +
             ", " + q(title) + ", 'litigation', 'litigation', 'civil_commercial', " + q(principal) + ", " +
             (archived ? q(kT) : std::string("NULL")) + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }
    // A memory written straight into the table.
    std::string memory(const std::string& content, const std::string& category = "writing",
                       const std::string& status = "active", const std::optional<std::string>& case_id = std::nullopt,
                       const std::optional<std::string>& applies_to = std::nullopt,
                       const std::string& updated_at = kT, std::optional<std::string> id = std::nullopt) {
        // The id is taken by value so that a missing one can be filled in here. A test passes its
        // own when it needs to know the id beforehand.
        if (!id) id = core::new_uuid_v4();
        // The case id decides two columns at once: with one the row gets scope 'case' and that id,
        // without one it gets 'global' and NULL. Only updated_at can be varied; created_at stays
        // at kT.
        exec("INSERT INTO assistant_memories (id, data_space_id, scope, case_id, category, content, source, status, "
             "applies_to, created_at, updated_at) VALUES (" + q(*id) + ", " + q(space) + ", " +
             (case_id ? "'case', " + q(*case_id) : std::string("'global', NULL")) + ", " + q(category) + ", " +
             q(content) + ", 'manual', " + q(status) + ", " + (applies_to ? q(*applies_to) : std::string("NULL")) +
             ", " + q(kT) + ", " + q(updated_at) + ")");
        return *id;
    }
    // Makes a pending candidate of global scope. It refers to conversation 'conv-1' without
    // inserting it, so unless the test adds that conversation, the listing shows the fallback
    // label. To test a replacement, pass both a target and a reason of overturn, expand or narrow.
    std::string candidate(const std::string& content, const std::string& category = "writing",
                          const std::optional<std::string>& target = std::nullopt,
                          const std::optional<std::string>& reason = std::nullopt,
                          const std::string& created_at = kT) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO assistant_memory_candidates (id, data_space_id, scope, case_id, category, content, "
             "targets_memory_id, supersede_reason, source_kind, source_conversation_id, source_turn_id, status, "
             "created_at) VALUES (" + q(id) + ", " + q(space) + ", 'global', NULL, " + q(category) + ", " +
             q(content) + ", " + (target ? q(*target) : "NULL") + ", " + (reason ? q(*reason) : "NULL") +
             ", 'keyword_llm', 'conv-1', " + q(core::new_uuid_v4()) + ", 'pending', " + q(created_at) + ")");
        return id;
    }

    // Both are set in SetUp and used by the insert helpers, so those can't run before it.
    std::string space, principal;
};

}  // namespace qm::assistant_memory::testing

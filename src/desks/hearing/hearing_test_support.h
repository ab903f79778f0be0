// Each hearing test gets a business database of its own (the real schema,
// one data space and principal), cases added by the test, and the hearing
// commands on a table of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "case/case_domain/case_files.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "desks/hearing/commands.h"
#include "desks/hearing/sessions.h"
#include "models/llm_gateway/gateway_test_support.h"

namespace qm::hearing::testing {

using core::Json;

// On the gateway's fixture: the test's business database, the credential
// store and the fake chat-completions server.
class HearingFixture : public llm_gateway::testing::GatewayTest {
protected:
    // The table gets a pointer to the queue, so the queue has to outlive it; the function-local
    // static in `queue()` sees to that.
    HearingFixture() : table_(&queue()) {}

    void SetUp() override {
        // The base fixture goes first because `database()`, used on the next line, belongs to it.
        GatewayTest::SetUp();
        // The base fixture keeps ownership of the database. The empty deleter lets `db_` and the
        // managed state share the pointer without destroying the database a second time.
        db_ = std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {});
        // A space is inserted when the table is empty, and its id is then read back from the
        // table, so `space_` is right whether the row was there before or was added here.
        if (count("SELECT count(*) FROM data_spaces") == 0)
            exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                 "', 'personal', '2026-01-01T00:00:00+00:00')");
        space_ = text("SELECT id FROM data_spaces");
        if (count("SELECT count(*) FROM execution_principals") == 0)
            exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                 core::new_uuid_v4() + "', '" + space_ + "', 'local_user', '" + core::new_uuid_v4() +
                 "', '2026-01-01T00:00:00+00:00')");
        principal_ = text("SELECT id FROM execution_principals");
        register_hearing_commands(table_);
        state_.manage(db_);
    }

    // One queue serves all tests of the process; each test still has its own table and state.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }

    // Passes both the database and its pool, so the prep fingerprint also takes the report head
    // into account instead of falling back to 0.
    HearingContext context() const { return HearingContext{db_.get(), &db_->pool(), space_, nullptr}; }

    std::string add_case(case_domain::CaseClassification c = case_domain::CaseClassification::civil_commercial,
                         const std::string& title = "张三诉李四借款纠纷") {
        const std::string id = core::new_uuid_v4();
        // The case is written through the domain function in a transaction of its own, not through
        // a command, and is committed before the id is returned so later commands can see it.
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        auto created = case_domain::create_case_file(txn->conn(), id, space_, principal_, title, c);
        EXPECT_TRUE(created) << created.error().text();
        EXPECT_TRUE(txn->commit());
        return id;
    }

    // A new session of the case; its id.
    std::string add_session(const std::string& case_id, const std::string& side = "plaintiff") {
        // Goes through the real command, so the session row has what the command itself writes.
        const Json detail = ok("create_hearing_session", {{"input", {{"caseId", case_id}, {"ourSide", side}}}});
        return detail["session"]["sessionId"].get<std::string>();
    }
    Json append(const std::string& session_id, const std::string& speaker, const std::string& text) {
        return ok("append_hearing_turn",
                  {{"input", {{"sessionId", session_id}, {"speaker", speaker}, {"text", text}}}});
    }
    // A slow-line job row as the worker would have left it.
    void add_job(const std::string& case_id, const std::string& slot, const std::string& kind,
                 const std::string& state, const std::string& extra_columns = "", const std::string& extra_values = "") {
        // The extra columns and values are pasted straight after the last fixed ones, so each must
        // begin with its own comma, for example ", error_code" with ", 'x'". A worker id is set
        // for the state "running" and is NULL otherwise.
        exec("INSERT INTO hearing_slow_jobs (id, data_space_id, case_id, slot_key, kind, state, payload_json, "
             "input_signature, active_worker_id, created_at, updated_at" + extra_columns + ") VALUES ('" +
             core::new_uuid_v4() + "', '" + space_ + "', '" + case_id + "', '" + slot + "', '" + kind + "', '" +
             state + "', '{}', '" + std::string(64, 'a') + "', " + (state == "running" ? "'w1'" : "NULL") +
             ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'" + extra_values + ")");
    }

    void exec(const std::string& sql) { db::testing::exec_on(*db_, sql); }
    int64_t count(const std::string& sql) { return db::testing::scalar_int_on(*db_, sql); }
    // A missing value comes back as "", so a test that must tell it from an empty text should use
    // `count` as well.
    std::string text(const std::string& sql) { return db::testing::scalar_text_on(*db_, sql).value_or(""); }

    commands::CommandAnswer call(std::string name, Json args = Json::object()) {
        return commands::call_command(
            table_, state_, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    Json ok(std::string name, Json args = Json::object()) {
        // `name` is copied into the call because the failure message below still needs it.
        const auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << a.body();
        // EXPECT records a failure and lets the test run on, so an answer without JSON becomes a
        // null value here.
        return a.json() ? *a.json() : Json();
    }
    std::string refusal(std::string name, Json args = Json::object()) {
        const auto a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name << " answered " << a.body();
        return a.error() ? a.error()->text() : "";
    }

    // Members are destroyed in reverse order: `state_`, which holds a share of `db_`, goes before
    // `db_` itself.
    std::shared_ptr<db::V5Database> db_;
    std::string space_, principal_;
    commands::CommandTable table_;
    commands::ManagedState state_;
};

}  // namespace qm::hearing::testing

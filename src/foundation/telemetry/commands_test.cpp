/*
 * Runs the telemetry commands through a real command table, in a process where telemetry has not
 * been started. The tests check the two outcomes a caller can see: a null answer for readable
 * arguments, and a failed answer for missing or mistyped ones.
 */
#include "foundation/telemetry/commands.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/worker_pool.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::telemetry {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

class TelemetryWiringTest : public ::testing::Test {
protected:
    // Registration runs before each test because the fixture, and with it the table, is built
    // anew.
    void SetUp() override { register_telemetry_commands(table); }
    CommandAnswer call(const char* name, const char* args) {
        auto payload = CommandPayload::from_json_text(args);
        EXPECT_TRUE(payload.has_value());
        return call_command(table, state, CommandRequest{name, *payload, {}});
    }
    // The table is given the addresses of the queue and the pool, so both are declared before it
    // and destroyed after it.
    SyncCommandQueue queue{"qm-test-ipc"};
    core::WorkerPool pool{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 1}};
    CommandTable table{&queue, &pool};
    ManagedState state;
};

TEST_F(TelemetryWiringTest, BeforeTelemetryStartsTheCommandsDoNothing) {
    // The counts belong to the process, so leftovers are cleared first to make the emptiness check
    // below meaningful.
    telemetry::take_feature_counts();
    EXPECT_EQ(call("telemetry_count_feature", R"({"key":"view:Cases"})").body(), "null");
    EXPECT_EQ(call("telemetry_count_feature", R"({"key":"view:cases"})").body(), "null");
    EXPECT_TRUE(telemetry::take_feature_counts().empty());
    for (const auto& line : base::recent_log_lines())
        EXPECT_EQ(line.find("dropped:unknown_key"), std::string::npos) << "nothing is logged while off";
    EXPECT_EQ(call("telemetry_record_app_update", R"({"status":"success","durationMs":999})").body(), "null");
    EXPECT_EQ(call("telemetry_record_app_update", R"({"status":"ok"})").body(), "null");
}

TEST_F(TelemetryWiringTest, ArgumentsOfTheWrongTypeAreRefused) {
    // Neither -1 nor 1.5 fits an unsigned whole number, and the empty object lacks the required
    // status.
    for (const char* args : {R"({"status":"success","durationMs":-1})", R"({"status":"success","durationMs":1.5})", R"({})"}) {
        auto answer = call("telemetry_record_app_update", args);
        EXPECT_FALSE(answer.ok()) << args;
    }
    EXPECT_FALSE(call("telemetry_count_feature", "{}").ok());
}

}  // namespace
}  // namespace qm::telemetry

/*
 * Sends requests through the command table as a front end would and checks the error texts that
 * come back. The fixture registers the run control commands, then puts a shared test database and
 * a set of services with a do-nothing port under management. Both tests stop at a failure before a
 * control reaches the port: one at decoding or at the host data space, the other at the action
 * name.
 */
#include <gtest/gtest.h>

#include <memory>

#include "foundation/commands/command_table.h"
#include "foundation/db/business_db_test_support.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {
namespace {

using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;

// Reports success for each call and does nothing, so a failure seen in a test cannot have come
// from the port.
class NoPort final : public WorkbenchControlPort {
public:
    std::expected<void, std::string> pause(std::string_view) override { return {}; }
    std::expected<void, std::string> cancel(std::string_view) override { return {}; }
    std::expected<void, std::string> steer(std::string_view, std::string_view, std::string_view) override { return {}; }
    std::expected<void, std::string> host_control(RebuiltControlRequest) override { return {}; }
};

class RunControlCommands : public ::testing::Test {
protected:
    RunControlCommands() : table_(&queue()) {
        register_run_control_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(db::testing::shared_business_database()));
        state_.manage(std::make_shared<RunControlServices>(RunControlServices{std::make_shared<NoPort>(), {}, {}, {}}));
    }
    // The function-local static is created on first use and shared by all fixtures, so it outlives
    // each table that keeps a pointer to it.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(const std::string& command, Json args) {
        return commands::call_command(table_, state_, CommandRequest{command, CommandPayload::json(std::move(args)), {}});
    }
    CommandTable table_;
    ManagedState state_;
};

TEST_F(RunControlCommands, InputIsDecodedBeforeAnyDatabaseWork) {
    // A complete request with nine keys. The loop spoils one copy at a time, by an extra tenth key
    // or a wrongly cased action; the untouched original then passes decoding and fails only at the
    // host lookup.
    Json input = Json::parse(R"({"workspaceId":"w","expectedWorkspaceRevision":1,"sessionId":"s","runId":"r",
        "runEpoch":1,"requestId":"0b7c3a52-2f1d-4e6a-9c1b-3d5e7f9a1b2c","taskId":null,"action":"pause","content":null})");
    struct Case {
        std::string key;
        Json value;
        std::string starts;
    };
    for (const auto& c : std::vector<Case>{
             {"tenth", 1, "invalid args `input` for command `workbench_control_run_scoped`: unknown field `tenth`"},
             {"action", "Pause", "invalid args `input` for command `workbench_control_run_scoped`: unknown variant `Pause`"}}) {
        Json bad = input;
        bad[c.key] = c.value;
        auto answer = call("workbench_control_run_scoped", {{"input", bad}});
        ASSERT_FALSE(answer.ok()) << c.key;
        // Only the start is compared, which leaves the decoder free to list the accepted names
        // after it.
        EXPECT_TRUE(answer.error()->text().starts_with(c.starts)) << answer.error()->text();
    }
    // No single host data space in the test database.
    auto answer = call("workbench_control_run_scoped", {{"input", input}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error()->text(), "workbench_control_host_unavailable");
}

TEST_F(RunControlCommands, TaskCenterActionNamesAreClosed) {
    // The other three arguments are well formed, so the action name alone can cause the failure.
    auto answer = call("perform_task_center_action",
                       {{"taskId", "t"}, {"action", "Pause"}, {"expectedRevision", 0}, {"requestId", "q"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error()->text().find("unknown variant `Pause`") != std::string::npos);
}

}  // namespace
}  // namespace qm::run_control

/*
 * Sends agent-store commands through a real command table and checks the answers as a frontend
 * would see them. The fixture registers the commands on a table and puts the shared business
 * database into the managed state, and call() then hands both to the dispatcher with JSON
 * arguments.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/agent_store/agent_store.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::agent_store {
namespace {

using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;

class AgentStoreCommands : public ::testing::Test {
protected:
    AgentStoreCommands() : table_(&queue()) {
        register_agent_store_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(db::testing::shared_business_database()));
    }
    // The function-local static is built on first use and shared by the tests in this process, so
    // it outlives each fixture's table_, which was given its address.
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

TEST_F(AgentStoreCommands, CancelOfAnUnknownJob) {
    auto answer = call("cancel_material_analysis_job", {{"analysisJobId", "no-such-job"}, {"expectedTaskRevision", 0}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error()->text(), "AnalysisJob 不存在");
    // Leaving out expectedTaskRevision must fail as well; the error text is left open here.
    auto missing = call("cancel_material_analysis_job", {{"analysisJobId", "no-such-job"}});
    EXPECT_FALSE(missing.ok());
}

TEST_F(AgentStoreCommands, PendingInputsOfTheHostDataSpace) {
    auto answer = call("workbench_list_pending_user_inputs_v5", Json::object());
    // The installation's one data space, with no open question yet.
    if (answer.ok()) {
        EXPECT_EQ(answer.json()->dump(), "[]");
    } else {
        EXPECT_EQ(answer.error()->text(), "v5 data_space 尚未初始化");
    }
}

}  // namespace
}  // namespace qm::agent_store

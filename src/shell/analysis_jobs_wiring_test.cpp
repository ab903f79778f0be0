/*
 * Checks that the confirm command refuses missing or mistyped arguments. The fixture registers the
 * command in a fresh table, puts the shared business database into the managed state and sends its
 * calls through call_command.
 */
#include "shell/analysis_jobs_wiring.h"

#include <gtest/gtest.h>

#include <memory>

#include "db/business_db_test_support.h"

namespace qm::shell {
namespace {

class AnalysisJobsWiring : public ::testing::Test {
protected:
    AnalysisJobsWiring() : table_(&queue()) {
        register_analysis_jobs_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(db::testing::shared_business_database()));
    }
    static SyncCommandQueue& queue() {
        // Static, so that it outlives the table of each fixture, which keeps its address.
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(Json args) {
        return call_command(table_, state_,
                            CommandRequest{"confirm_material_exclusion_suggestion", CommandPayload::json(std::move(args)), {}});
    }
    CommandTable table_;
    ManagedState state_;
};

TEST_F(AnalysisJobsWiring, ConfirmNeedsBothArgumentsBeforeTouchingTheDatabase) {
    // In turn: no revision, no id, and a revision sent as the string "0", which is not converted
    // to a number.
    for (const Json& args : {Json{{"exclusionId", "x"}}, Json{{"expectedRevision", 0}},
                             Json{{"exclusionId", "x"}, {"expectedRevision", "0"}}}) {
        const CommandAnswer a = call(args);
        ASSERT_FALSE(a.ok()) << args.dump();
        EXPECT_NE(a.error()->text().find("invalid args"), std::string::npos) << a.error()->text();
    }
}

}  // namespace
}  // namespace qm::shell

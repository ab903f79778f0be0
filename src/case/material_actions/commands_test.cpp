#include "case/material_actions/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "foundation/db/business_db_test_support.h"

namespace qm::material_actions {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using core::Json;

namespace {

class AnalysisJobsWiring : public ::testing::Test {
protected:
    AnalysisJobsWiring() : table_(&queue()) {
        register_material_actions_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(db::testing::shared_business_database()));
    }
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(Json args, const std::string& command = "confirm_material_exclusion_suggestion") {
        return call_command(table_, state_, CommandRequest{command, CommandPayload::json(std::move(args)), {}});
    }
    CommandTable table_;
    ManagedState state_;
};

TEST_F(AnalysisJobsWiring, ConfirmNeedsBothArgumentsBeforeTouchingTheDatabase) {
    for (const Json& args : {Json{{"exclusionId", "x"}}, Json{{"expectedRevision", 0}},
                             Json{{"exclusionId", "x"}, {"expectedRevision", "0"}}}) {
        const CommandAnswer a = call(args);
        ASSERT_FALSE(a.ok()) << args.dump();
        EXPECT_NE(a.error()->text().find("invalid args"), std::string::npos) << a.error()->text();
    }
}

TEST_F(AnalysisJobsWiring, ExclusionTargetAndBatchRequestAreRefusedWhileDecoding) {
    const std::tuple<std::string, Json, std::string> cases[] = {
        {"exclude_case_material",
         Json{{"caseFileId", "c"}, {"target", {{"kind", "folder"}, {"relativePath", "a"}}}},
         "invalid args `target` for command `exclude_case_material`: unknown variant `folder`, expected `document`"},
        {"exclude_case_material",
         Json{{"caseFileId", "c"}, {"target", {{"kind", "document"}, {"documentLinkId", "l"}, {"relativePath", "a"}}}},
         "invalid args `target` for command `exclude_case_material`: unknown field `relativePath`, expected "
         "`documentLinkId`"},
        {"exclude_prelink_case_material", Json{{"caseFileId", "c"}},
         "invalid args `inventoryRef` for command `exclude_prelink_case_material`: command "
         "exclude_prelink_case_material missing required key inventoryRef"},
        {"control_material_failure_batch_v5",
         Json{{"request",
               {{"requestId", "r"}, {"caseFileId", "c"}, {"analysisJobId", "j"}, {"expectedJobRevision", 0},
                {"action", "retry_failures"}, {"reasonCode", "x"}, {"unitRefs", Json::array({"unit:a"})},
                {"extra", 1}}}},
         "invalid args `request` for command `control_material_failure_batch_v5`: unknown field `extra`"},
    };
    for (const auto& [command, args, text] : cases) {
        const CommandAnswer a = call(args, command);
        ASSERT_FALSE(a.ok()) << command;
        EXPECT_TRUE(a.error()->text().starts_with(text)) << a.error()->text();
    }
}

}  // namespace
}  // namespace qm::material_actions

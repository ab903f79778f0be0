/*
 * Runs the lead commands by name through the command table, with real arguments and a test
 * database, and checks the exact answer bodies. The fixture registers the commands, places the
 * database in the managed state and creates one enforcement case. The first test covers decisions
 * and award hits and then breaks the resolving of the host space; the second covers the research
 * pages, including empty results and refused ids.
 */
#include "enforcement/execution_leads/commands.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::execution_leads {
namespace {

using core::Json;

class LeadCommands : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        case_ = add_case(core::new_uuid_v4(), "执行案", case_domain::CaseClassification::enforcement);
        register_execution_leads_commands(table_);
        state_.manage(db_);
    }
    // The table keeps a pointer to this queue. Being static, the queue is created on first use, is
    // shared by the tests and outlives each fixture's table.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    // Goes through call_command and not straight to a handler, so the registered name and the
    // reading of arguments are tested too.
    commands::CommandAnswer call(const std::string& name, Json args) {
        return commands::call_command(table_, state_,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    std::string case_;
    commands::CommandTable table_{&queue()};
    commands::ManagedState state_;
};

TEST_F(LeadCommands, TheCommandsWorkInTheHostDataSpaceOnly) {
    auto decided = call("decide_execution_lead_subject_identity_v5",
                        {{"caseFileId", case_}, {"identityKey", "debtor-1"}, {"decision", "skip"}});
    ASSERT_TRUE(decided.ok()) << decided.body();
    // The request names no principal, so this value shows that the host's own principal was
    // recorded.
    EXPECT_EQ((*decided.json())["confirmedByPrincipalId"], principal_);
    auto refused = call("decide_execution_lead_subject_identity_v5",
                        {{"caseFileId", "not-a-uuid"}, {"identityKey", "debtor-1"}, {"decision", "skip"}});
    // A failure body is the message as a JSON string, quotes included, hence the comparison with a
    // dumped Json value.
    EXPECT_EQ(refused.body(), Json("执行线索输入无效").dump());
    auto listed = call("list_execution_award_hits_v5", {{"caseFileId", case_}});
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.json()->dump(), R"({"hits":[],"unseen":0})");
    EXPECT_EQ(call("mark_execution_award_hits_seen_v5", {{"caseFileId", case_}}).body(), "0");
    // True depends on the decision stored at the start of this test; without it there would be
    // nothing to delete.
    EXPECT_EQ(call("clear_execution_lead_subject_identity_v5", {{"caseFileId", case_}, {"identityKey", "debtor-1"}})
                  .body(),
              "true");

    // With a second personal data space the host space can no longer be resolved. The commands
    // below then have to fail with that error, which the absence of 执行线索 in the body shows.
    exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
         "', 'personal', '2026-01-01T00:00:00+00:00')");
    for (const char* name : {"list_execution_award_hits_v5", "mark_execution_award_hits_seen_v5",
                             "clear_execution_lead_subject_identity_v5", "cancel_execution_lead_research_v5"}) {
        // One argument object serves all four commands, since it holds every argument that any of
        // them reads.
        auto answer = call(name, {{"caseFileId", case_}, {"identityKey", "k"}, {"runId", core::new_uuid_v4()}});
        EXPECT_FALSE(answer.ok()) << name;
        EXPECT_EQ(answer.body().find("执行线索"), std::string::npos) << name << answer.body();
    }
}

TEST_F(LeadCommands, TheLeadPagesReadTheLatestRunAndTheOutcomeOfOneAgentRun) {
    auto none = call("list_execution_lead_research_v5", {{"caseFileId", case_}});
    ASSERT_TRUE(none.ok()) << none.body();
    EXPECT_EQ(none.body(), "null");
    EXPECT_EQ(call("list_execution_lead_research_v5", {{"caseFileId", "x"}}).body(), Json("执行线索输入无效").dump());
    // This case is added without the enforcement classification, so its id is well formed but the
    // case is out of scope.
    const std::string civil = add_case(core::new_uuid_v4(), "民事案");
    EXPECT_EQ(call("list_execution_lead_research_v5", {{"caseFileId", civil}}).body(),
              Json("执行线索案件或任务不在当前作用域").dump());
    const Json ids{{"caseFileId", case_},
                   {"workspaceId", core::new_uuid_v4()},
                   {"sessionId", core::new_uuid_v4()},
                   {"sourceAgentRunId", core::new_uuid_v4()}};
    auto outcome = call("read_execution_lead_research_outcome_v5", ids);
    ASSERT_TRUE(outcome.ok()) << outcome.body();
    // Unknown but well-formed ids are answered with an object of nulls, not with a failure or a
    // bare null.
    EXPECT_EQ(outcome.body(), R"({"runId":null,"state":null,"reportSaveReceipt":null})");
    Json bad = ids;
    bad["sessionId"] = "s";
    EXPECT_EQ(call("read_execution_lead_research_outcome_v5", bad).body(), Json("执行线索输入无效").dump());
    // A run the case does not have has no start to read; a run id that is
    // no id is refused.
    auto source = call("read_execution_lead_research_source_v5", {{"caseFileId", case_}, {"runId", core::new_uuid_v4()}});
    ASSERT_TRUE(source.ok()) << source.body();
    EXPECT_EQ(source.body(), "null");
    EXPECT_EQ(call("read_execution_lead_research_source_v5", {{"caseFileId", case_}, {"runId", "r"}}).body(),
              Json("执行线索输入无效").dump());
}

}  // namespace
}  // namespace qm::execution_leads

/*
 * Checks how a finished contract review run becomes saved output. The fixture builds a small
 * contract, prepares a review task from it and records the names of hub events. A test then adds
 * an agent run in a chosen state, packs its id and a model answer into a ReviewCompletion and
 * calls complete_contract_review. The outcome is read from the returned JSON, the database rows
 * and the recorded events. The run has to be stored first, because a run still marked as running
 * is refused even with a good answer.
 */
#include "contract_workbench/review_completion.h"

#include <gtest/gtest.h>

#include "base/diagnostic_log.h"
#include "contract_review/contract_fixture_test_support.h"
#include "contract_workbench/contract_task_test_support.h"
#include "law_db/law_db_test_support.h"

namespace qm::contract_workbench {
namespace {

using core::Json;

// The JSON sits behind a think block and inside a json fence, so both must be got past before it
// parses. Counted from zero with the blank one included, paragraph 2 of the fixture contract is
// the one that opens with the anchor text. The empty amount_pairs and the pack id x must not
// survive into the response.
constexpr std::string_view kAnswer =
    "<think>先看价款</think>```json\n"
    R"({"contract_type":"买卖合同","conclusion":{"verdict":"修改后可签","preconditions":[],"summary":"总体可控"},)"
    R"("risks":[{"level":"P1","title":"违约金过高","clause_ref":"第三条","paragraph_index":2,"anchor_text":"出卖人",)"
    R"("consequence":"可能被调减","basis":"《民法典》第五百八十五条；《某某不存在的管理法》第一条","suggestion":"调低",)"
    R"("recommended_text":"","action":"comment"}],"host_checks":{"amount_pairs":[]},"type_packs":[{"id":"x"}]})"
    "\n```";

class ReviewCompletionTest : public testing::ContractTaskFixture {
protected:
    void SetUp() override {
        ContractTaskFixture::SetUp();
        // GTEST_SKIP returns from SetUp and googletest then leaves out the test body, so no test
        // runs on an unprepared task.
        if (!contract_review::testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
        using contract_review::testing::odf_paragraph;
        // The two figures disagree: ¥1,000.00 against 壹仟零伍拾元整, which is 1,050. The first test
        // looks for that gap of 50.00 in host_checks.
        const auto docx = contract_review::testing::make_docx(
            dir, "设备买卖合同",
            odf_paragraph("设备买卖合同") + odf_paragraph("") + odf_paragraph("出卖人：甲公司；买受人：乙公司。") +
                odf_paragraph("¥1,000.00元，大写壹仟零伍拾元整"));
        const Json prepared_task = prepared({{"sourcePaths", {docx.string()}}});
        workspace = prepared_task["workspaceId"].get<std::string>();
        session = prepared_task["sessionId"].get<std::string>();
        auto task = prepare_review_task(database().pool(), space, workspace,
                                        {prepared_task["attachmentIds"][0].get<std::string>(), "甲方", "", "", "王律师"});
        ASSERT_TRUE(task) << task.error();
        review_task = std::move(*task);
        paths.v5_dir = dir.path() / "v5";
        std::filesystem::create_directories(paths.v5_dir);
        // Subscribed after the preparation, so events sent during it do not end up in seen.
        hub->subscribe([this](const std::string& name, const Json&) { seen.push_back(name); });
    }

    // One session can gather several runs, as in the loop over failing cases, so the highest rowid
    // picks the newest.
    std::string run_with(const std::string& state_text) {
        run_in(session, state_text);
        return text("SELECT id FROM agent_runs WHERE session_id = " + q(session) + " ORDER BY rowid DESC LIMIT 1");
    }

    // Pool, paths, hub and review task are borrowed from the fixture by pointer, so the result
    // must not outlive it. No law source is configured, which is why the first test expects
    // citations marked as not looked up.
    ReviewCompletion completion(const std::string& run_id, std::string answer) {
        ReviewCompletion run;
        run.pool = &database().pool();
        run.paths = &paths;
        run.events = hub.get();
        run.law_source = law_source::NotConfiguredChoice{};
        run.data_space_id = space;
        run.workspace_id = workspace;
        run.session_id = session;
        run.run_id = run_id;
        run.final_answer = std::move(answer);
        run.task = &review_task;
        return run;
    }

    int64_t records(const std::string& status) {
        return count("SELECT COUNT(*) FROM contract_review_records WHERE workspace_id = " + q(workspace) +
                     " AND status = " + q(status));
    }

    std::string workspace, session;
    PreparedContractTask review_task;
    std::vector<std::string> seen;
};

TEST_F(ReviewCompletionTest, AnswerBecomesArtifactHistoryAndResponse) {
    const std::string run_id = run_with("completed");
    auto answer = complete_contract_review(completion(run_id, std::string(kAnswer)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["kind"], "review");
    EXPECT_FALSE(answer->contains("historyWarning"));
    const Json& response = (*answer)["response"];
    EXPECT_EQ(response["contract_name"], "设备买卖合同");
    EXPECT_EQ(response["reviewer_name"], "王律师");
    const Json& result = response["result"];
    EXPECT_EQ(result["type_packs"][0]["id"], "sale") << "the model's own packs are replaced";
    EXPECT_NE(result["host_checks"].dump().find("小写 1,000.00 元；大写 1,050.00 元；相差 50.00 元"), std::string::npos)
        << result["host_checks"].dump();
    EXPECT_EQ(result["risks"][0]["basis_check"]["items"][0]["status"], "未回查：未配置法条来源");
    EXPECT_FALSE(response["opinion_md"].get<std::string>().empty());

    const Json& artifact = (*answer)["artifact"];
    EXPECT_EQ(artifact["sourceRunId"], run_id);
    EXPECT_EQ(artifact["sourceSessionId"], session);
    const std::string doc = artifact["documentId"].get<std::string>();
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = " + q(doc)), "设备买卖合同审查成果");
    EXPECT_EQ(text("SELECT source_run_id || '/' || source_session_id FROM workbench_document_versions WHERE document_id = " +
                   q(doc)),
              run_id + "/" + session);
    EXPECT_EQ(records("completed"), 1);
    EXPECT_EQ(seen, std::vector<std::string>{"workbench-event"}) << "a finished review is announced as artifacts only";
}

TEST_F(ReviewCompletionTest, UnsavableEndingsWriteAFailedRecordAndTheEvent) {
    struct Case {
        std::string state, answer, error;
    };
    // The first answer is good but its run is still running. The second run completed with only
    // blanks. The third answer parses, but its verdict is a single space, which counts as no
    // conclusion.
    const Case cases[] = {
        {"running", std::string(kAnswer), "合同 AI 运行未在 agent_runs 完成落账，拒绝生成成果"},
        {"completed", "  ", "AI 运行已结束，但没有形成结构化合同成果；任务未完成"},
        {"completed", R"({"conclusion":{"verdict":" "},"risks":[]})", "结构化审查成果缺少结论，任务未完成"},
    };
    // The cases share one workspace, so the failed records add up to 1, 2, then 3.
    int64_t failed = 0;
    for (const Case& c : cases) {
        seen.clear();
        auto answer = complete_contract_review(completion(run_with(c.state), c.answer));
        ASSERT_FALSE(answer) << c.error;
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(records("failed"), ++failed) << c.error;
        // Records with an equal created_at are told apart by rowid.
        EXPECT_EQ(text("SELECT failure_reason FROM contract_review_records WHERE workspace_id = " + q(workspace) +
                       " ORDER BY created_at DESC, rowid DESC LIMIT 1"),
                  "审查成果没能保存：" + c.error);
        EXPECT_EQ(seen, std::vector<std::string>{"contract-review-history-changed"});
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents WHERE workspace_id = " + q(workspace)), 0);
    EXPECT_EQ(records("completed"), 0);
}

}  // namespace
}  // namespace qm::contract_workbench

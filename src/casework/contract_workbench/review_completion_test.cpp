/*
 * Carries reviews and drafting runs to their end on a test database and checks what they leave
 * behind: the returned JSON, the stored document, the history rows and the announced events. Both
 * fixtures prepare a workspace and session, add a ledger run with run_in, read its id back and
 * hand it with a canned answer to the completion call. The review fixture needs a real .docx, so
 * its tests skip without LibreOffice, while the drafting one works from text alone. Refusals go
 * down the same path, with a run still marked running or an answer that cannot be used.
 */
#include "casework/contract_workbench/review_completion.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "casework/contract_review/contract_fixture_test_support.h"
#include "casework/contract_workbench/contract_task_test_support.h"
#include "law/law_db/law_db_test_support.h"

namespace qm::contract_workbench {
namespace {

using core::Json;

// The JSON sits behind a think block and inside a code fence, so reading the answer has to get
// past both. It also brings its own host_checks and type_packs, an empty amount_pairs and the id
// x, which lets the test tell the host's values from the model's.
constexpr std::string_view kAnswer =
    "<think>先看价款</think>```json\n"
    R"({"contract_type":"买卖合同","conclusion":{"verdict":"修改后可签","preconditions":[],"summary":"总体可控"},)"
    R"("risks":[{"level":"P1","title":"违约金过高","clause_ref":"第三条","paragraph_index":2,"anchor_text":"出卖人",)"
    R"("consequence":"可能被调减","basis":"《民法典》第五百八十五条；《某某不存在的管理法》第一条","suggestion":"调低",)"
    R"("recommended_text":"","action":"comment"}],"host_checks":{"amount_pairs":[]},"type_packs":[{"id":"x"}]})"
    "\n```";

// Holds one prepared review task that a test can complete several times, each time under a new
// ledger run.
class ReviewCompletionTest : public testing::ContractTaskFixture {
protected:
    // GTEST_SKIP and a failed ASSERT_TRUE both return from SetUp, and gtest then leaves out the
    // test body, so the tests can count on review_task being filled.
    void SetUp() override {
        ContractTaskFixture::SetUp();
        if (!contract_review::testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
        using contract_review::testing::odf_paragraph;
        // The two amounts disagree on purpose: ¥1,000.00 in digits against 壹仟零伍拾 in words, which
        // is 1,050, so the host's amount check has a difference of 50.00 to report.
        const auto docx = contract_review::testing::make_docx(
            dir, "设备买卖合同",
            odf_paragraph("设备买卖合同") + odf_paragraph("") + odf_paragraph("出卖人：甲公司；买受人：乙公司。") +
                odf_paragraph("¥1,000.00元，大写壹仟零伍拾元整"));
        const Json prepared_task = prepared({{"sourcePaths", {docx.string()}}});
        workspace = prepared_task["workspaceId"].get<std::string>();
        session = prepared_task["sessionId"].get<std::string>();
        // The attachment is looked up by space and workspace as well as by id, so workspace has to
        // be set from the prepared JSON before this call.
        auto task = prepare_review_task(database().pool(), space, workspace,
                                        {prepared_task["attachmentIds"][0].get<std::string>(), "甲方", "", "", "王律师"});
        ASSERT_TRUE(task) << task.error();
        review_task = std::move(*task);
        paths.v5_dir = dir.path() / "v5";
        std::filesystem::create_directories(paths.v5_dir);
        // Subscribed last, so seen starts with what the completion announces and holds nothing
        // from the preparation above.
        hub->subscribe([this](const std::string& name, const Json&) { seen.push_back(name); });
    }

    // The id is read back as the newest row of the session. Ordering by rowid matters when one
    // test makes several runs in the same session: each call must return the run it has just
    // added.
    std::string run_with(const std::string& state_text) {
        run_in(session, state_text);
        return text("SELECT id FROM agent_runs WHERE session_id = " + q(session) + " ORDER BY rowid DESC LIMIT 1");
    }

    // The pool, paths, hub and task are borrowed pointers into the fixture, so the returned value
    // must not outlive the test. With no law source configured, the legal-basis check has nothing
    // to look up and answers with a fixed status.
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
    // Event names in the order they were announced; payloads are not kept.
    std::vector<std::string> seen;
};

// The good path: a completed run and a readable answer give the response, one artifact version and
// one completed history row.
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
    // Traced from the fixture's fourth paragraph: 1,000.00 in digits, 1,050.00 in words,
    // difference 50.00. The model's empty amount_pairs would not contain this text, so finding it
    // shows the host's checks were put in its place.
    EXPECT_NE(result["host_checks"].dump().find("小写 1,000.00 元；大写 1,050.00 元；相差 50.00 元"), std::string::npos)
        << result["host_checks"].dump();
    EXPECT_EQ(result["risks"][0]["basis_check"]["items"][0]["status"], "未回查：未配置法条来源");
    EXPECT_FALSE(response["opinion_md"].get<std::string>().empty());

    const Json& artifact = (*answer)["artifact"];
    EXPECT_EQ(artifact["sourceRunId"], run_id);
    EXPECT_EQ(artifact["sourceSessionId"], session);
    const std::string doc = artifact["documentId"].get<std::string>();
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = " + q(doc)), "设备买卖合同审查成果");
    // Both source columns are joined into one string, so a single query shows that the stored
    // version names this run and this session.
    EXPECT_EQ(text("SELECT source_run_id || '/' || source_session_id FROM workbench_document_versions WHERE document_id = " +
                   q(doc)),
              run_id + "/" + session);
    EXPECT_EQ(records("completed"), 1);
    // Comparing the whole vector also proves that the history-changed event was not sent.
    EXPECT_EQ(seen, std::vector<std::string>{"workbench-event"}) << "a finished review is announced as artifacts only";
}

// Each case breaks one condition, and the same error text must come back to the caller and, behind
// a fixed prefix, land in the history row.
TEST_F(ReviewCompletionTest, UnsavableEndingsWriteAFailedRecordAndTheEvent) {
    struct Case {
        std::string state, answer, error;
    };
    // The first case pairs a good answer with a run still marked running, so the ledger state
    // alone refuses it. The second has a completed run but a blank answer. The third parses as
    // JSON, yet its verdict is a single space, which counts as missing.
    const Case cases[] = {
        {"running", std::string(kAnswer), "合同 AI 运行未在 agent_runs 完成落账，拒绝生成成果"},
        {"completed", "  ", "AI 运行已结束，但没有形成结构化合同成果；任务未完成"},
        {"completed", R"({"conclusion":{"verdict":" "},"risks":[]})", "结构化审查成果缺少结论，任务未完成"},
    };
    // Rows pile up in one workspace across the cases, so the expected count goes 1, 2, 3.
    int64_t failed = 0;
    for (const Case& c : cases) {
        seen.clear();
        auto answer = complete_contract_review(completion(run_with(c.state), c.answer));
        ASSERT_FALSE(answer) << c.error;
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(records("failed"), ++failed) << c.error;
        // Rows written in quick succession may share a created_at, so rowid breaks the tie and the
        // newest failure is the one read.
        EXPECT_EQ(text("SELECT failure_reason FROM contract_review_records WHERE workspace_id = " + q(workspace) +
                       " ORDER BY created_at DESC, rowid DESC LIMIT 1"),
                  "审查成果没能保存：" + c.error);
        EXPECT_EQ(seen, std::vector<std::string>{"contract-review-history-changed"});
    }
    // Checked after all three cases: a refusal must leave neither a document nor a completed row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents WHERE workspace_id = " + q(workspace)), 0);
    EXPECT_EQ(records("completed"), 0);
}


// Drafting runs end on the same terms but need no contract file.
class DraftingCompletionTest : public testing::ContractTaskFixture {
protected:
    // An empty sourcePaths list gives a workspace and session without attachments, which is enough
    // because the drafting tasks here carry their text themselves.
    void SetUp() override {
        ContractTaskFixture::SetUp();
        const Json prepared_task = prepared({{"sourcePaths", Json::array()}});
        workspace = prepared_task["workspaceId"].get<std::string>();
        session = prepared_task["sessionId"].get<std::string>();
        paths.v5_dir = dir.path() / "v5";
        std::filesystem::create_directories(paths.v5_dir);
    }
    std::string completed_run() {
        run_in(session, "completed");
        return text("SELECT id FROM agent_runs WHERE session_id = " + q(session) + " ORDER BY rowid DESC LIMIT 1");
    }
    // Leaves events unset, so these completions also cover the case where nothing is announced.
    // The task is held by pointer, which is fine here because the call ends before the reference
    // does.
    std::expected<Json, std::string> complete(const PreparedContractTask& task, std::string answer,
                                              const std::string& run_id) {
        ReviewCompletion run;
        run.pool = &database().pool();
        run.paths = &paths;
        run.data_space_id = space;
        run.workspace_id = workspace;
        run.session_id = session;
        run.run_id = run_id;
        run.final_answer = std::move(answer);
        run.task = &task;
        return complete_contract_drafting(run);
    }
    std::string title_of(const Json& answer) {
        return text("SELECT title FROM workbench_documents WHERE id = " + q(answer["artifact"]["documentId"].get<std::string>()));
    }
    std::string workspace, session;
};

// Takes a plan, three drafts and a revision through completion in one workspace, checking the kind
// and, for plans and drafts, the stored title.
TEST_F(DraftingCompletionTest, EachKindIsStoredUnderItsTitle) {
    auto plan_task = prepare_draft_plan_task(database().pool(), space, workspace, {"写一份租赁合同", "", "", {}}).value();
    auto plan = complete(plan_task, R"(```json
{"contract_type":"租赁","structure_outline":["标的","租金"]}
```)", completed_run());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["kind"], "draft_plan");
    EXPECT_EQ((*plan)["plan"]["structure_outline"].size(), 2u);
    // The answer has no notes field, so the empty string must come from the completion and not
    // from the model.
    EXPECT_EQ((*plan)["plan"]["notes"], "") << "every field is written";
    EXPECT_EQ(title_of(*plan), "合同起草规划");

    auto draft_task =
        prepare_draft_generate_task(database().pool(), space, workspace, {"写一份租赁合同", "", "", "", {}}).value();
    struct Titled {
        std::string answer, title;
    };
    // The title falls back in steps. A name is trimmed and used; a blank name gives way to the
    // type, 租赁; with neither, the title is 合同.
    const Titled titles[] = {
        {R"({"contract_name":" 房屋租赁合同 ","contract_type":"租赁","draft_md":"# 房屋租赁合同"})", "房屋租赁合同"},
        {R"({"contract_name":" ","contract_type":"租赁","draft_md":"# 合同"})", "租赁"},
        {R"({"draft_md":"# 合同"})", "合同"},
    };
    std::string draft_doc;
    // After the loop draft_doc names the third draft, the one the revision below is aimed at.
    for (const Titled& t : titles) {
        auto draft = complete(draft_task, t.answer, completed_run());
        ASSERT_TRUE(draft) << draft.error();
        EXPECT_EQ((*draft)["kind"], "draft_generate");
        EXPECT_EQ(title_of(*draft), t.title);
        draft_doc = (*draft)["artifact"]["documentId"].get<std::string>();
    }

    // A revision of that artifact lands on it while its revision holds; a
    // stale one is refused with the save's text.
    const int64_t revision = count("SELECT revision FROM workbench_documents WHERE id = " + q(draft_doc));
    // The task fixes the expected revision at the value just read. Say it is 1: the first
    // completion saves and moves the document to 2, and the second still expects 1.
    auto revise_task =
        prepare_draft_revise_task(database().pool(), {"# 合同", "改违约金", "", draft_doc, revision}).value();
    const std::string reply = R"({"draft_md":"# 合同\n\n违约金 10%","change_summary":"违约金下调"})";
    auto revised = complete(revise_task, reply, completed_run());
    ASSERT_TRUE(revised) << revised.error();
    EXPECT_EQ((*revised)["kind"], "draft_revise");
    EXPECT_EQ((*revised)["artifact"]["documentId"], draft_doc);
    EXPECT_EQ((*revised)["artifact"]["revision"], revision + 1);
    // Same task and same reply with a new run, so the outdated expected revision is the one thing
    // that can refuse it.
    auto stale = complete(revise_task, reply, completed_run());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "合同成果已变化或不属于当前工作区，请刷新后重试");
    EXPECT_EQ(count("SELECT COUNT(*) FROM contract_review_records WHERE workspace_id = " + q(workspace)), 0)
        << "drafting writes no review history";
}

// A revision that names no artifact is refused for an unfinished run, an empty answer and a blank
// change summary, and none of these may store a document.
TEST_F(DraftingCompletionTest, RefusedAnswersLeaveNoArtifact) {
    // Leaving out both the artifact id and its revision is allowed; giving just one of them would
    // fail in the preparation.
    auto revise_task = prepare_draft_revise_task(database().pool(), {"# 合同", "改", "", std::nullopt, std::nullopt}).value();
    struct Case {
        std::string state, answer, error;
    };
    // The first answer is complete, so its refusal comes from the run's state. The last has a full
    // text but a change summary of one space, and the revision needs both.
    const Case cases[] = {
        {"running", R"({"draft_md":"x","change_summary":"y"})", "合同 AI 运行未在 agent_runs 完成落账，拒绝生成成果"},
        {"completed", "", "AI 运行已结束，但没有形成结构化合同成果；任务未完成"},
        {"completed", R"({"draft_md":"全文","change_summary":" "})", "结构化合同修订缺少完整正文或修订说明，任务未完成"},
    };
    for (const Case& c : cases) {
        run_in(session, c.state);
        const std::string run_id =
            text("SELECT id FROM agent_runs WHERE session_id = " + q(session) + " ORDER BY rowid DESC LIMIT 1");
        auto answer = complete(revise_task, c.answer, run_id);
        ASSERT_FALSE(answer) << c.error;
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents WHERE workspace_id = " + q(workspace)), 0);
}

}  // namespace
}  // namespace qm::contract_workbench

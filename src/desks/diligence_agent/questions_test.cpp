// The confirmations a project's own agent session asks the lawyer.
#include "desks/diligence_agent/questions.h"

#include <gtest/gtest.h>

#include "foundation/core/time.h"
#include "case/diligence/diligence.h"
#include "desks/diligence_agent/project_test_fixture.h"

namespace qm::diligence_agent {
namespace {

using core::Json;

// Adds to the base fixture the rows a confirmation works on, and helpers that turn tool receipts
// into stored questions. The tests take their receipts from the tools themselves, except where a
// receipt is written by hand to be ignored.
class SessionQuestionTest : public testing::DiligenceProjectFixture {
protected:
    void SetUp() override {
        DiligenceProjectFixture::SetUp();
        // `deal_type` is left out of the insert, so a value read from it later must come from an
        // answer. The row must exist for the update trigger in the failed-write test to have
        // something to fire on.
        exec("INSERT INTO diligence_profile (case_id, data_space_id, target_name, created_at, updated_at) VALUES (" +
             q(case_id) + ", " + q(space) + ", '甲公司', " + q(kT) + ", " + q(kT) + ")");
        // OR IGNORE leaves a revision row that is already there untouched.
        exec("INSERT OR IGNORE INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) "
             "VALUES (" + q(case_id) + ", " + q(space) + ", 1, " + q(kT) + ")");
    }
    // Runs the tool and keeps its question as the session's arm does.
    std::string ask(const std::string& tool, const Json& args, const std::string& session = "s-1") {
        auto receipt = run(tool, args);
        EXPECT_TRUE(receipt) << receipt.error();
        if (!receipt) return "";
        auto kept = record_session_question(database(), space, case_id, session, "call-" + tool, tool, receipt->dump());
        // Both a database error and a receipt that yields no question count as failures here. The
        // message shows the receipt in the second case, because there is no error text to print.
        EXPECT_TRUE(kept && *kept) << (kept ? receipt->dump() : kept.error());
        // After a failed expectation the test goes on with an empty id, since EXPECT does not stop
        // it.
        return kept && *kept ? **kept : "";
    }
    // Id, tool and session are joined into one string per row, so a single comparison checks the
    // set of questions, their order and their sessions.
    std::vector<std::string> pending() {
        auto listed = list_session_questions(database(), space, case_id);
        EXPECT_TRUE(listed) << listed.error();
        std::vector<std::string> ids;
        if (listed)
            for (const auto& q : *listed) ids.push_back(q.request_id + ":" + q.tool_name + ":" + q.session_id);
        return ids;
    }
    // group_concat over no rows is NULL. COALESCE turns that into an empty string, so a workspace
    // without a playbook can be compared like any other.
    std::string playbook() {
        return text("SELECT COALESCE(group_concat(current_body, '|'), '') FROM workbench_documents WHERE workspace_id = " +
                    q(workspace) + " AND kind = 'diligence_playbook' AND archived_at IS NULL");
    }
};

TEST_F(SessionQuestionTest, OnlyAReceiptThatWaitsForTheLawyerBecomesAQuestion) {
    const Json questions = Json::array({Json{{"question", "q"}, {"options", Json::array({"a", "跳过"})}}});
    struct Case {
        std::string tool;
        Json receipt;
    };
    // Each case fails at a different point: a tool outside the three, a status other than pending,
    // an empty question list, a missing list, and a status that reports the work as done.
    const Case ignored[] = {
        {"search_case_docs", Json{{"status", "pending_confirmation"}, {"questions", questions}}},
        {"propose_diligence_round_resolution", Json{{"status", "not_ready"}, {"questions", questions}}},
        {"propose_diligence_profile", Json{{"status", "pending_confirmation"}, {"questions", Json::array()}}},
        {"propose_diligence_profile", Json{{"status", "pending_confirmation"}}},
        {"append_diligence_playbook_rule", Json{{"status", "appended"}}},
    };
    for (const auto& c : ignored) {
        auto kept = record_session_question(database(), space, case_id, "s-1", "call-1", c.tool, c.receipt.dump());
        // The outer result must succeed while the inner optional is empty: an ignored receipt is
        // no error.
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_FALSE(*kept) << c.tool << " " << c.receipt.dump();
    }
    // Text that is not JSON at all is treated the same way, as nothing to keep.
    auto not_json = record_session_question(database(), space, case_id, "s-1", "call-1", "propose_diligence_profile", "出错了");
    ASSERT_TRUE(not_json);
    EXPECT_FALSE(*not_json);
    EXPECT_TRUE(pending().empty());

    // A newer question of the same tool in the session replaces the older one.
    const std::string first = ask("propose_diligence_profile", Json::object());
    // Asked between the two s-1 questions, this one must survive, because superseding is limited
    // to one session. The listing then starts with it, as it is older than the second s-1
    // question.
    const std::string other = ask("propose_diligence_profile", Json::object(), "s-2");
    const std::string second = ask("propose_diligence_profile", Json{{"deal_type", "并购"}});
    EXPECT_EQ(pending(), (std::vector<std::string>{other + ":propose_diligence_profile:s-2",
                                                   second + ":propose_diligence_profile:s-1"}));
    // The superseded row still exists but is no longer pending, so the claim finds nothing,
    // whatever the answer says.
    auto gone = answer_session_question(database(), space, case_id, first, "x → y", nullptr);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "这个确认已回答或已失效，请刷新后再看。");
}

TEST_F(SessionQuestionTest, TheAnswerIsCarriedOutOnceAndForwarded) {
    const std::string id = ask("propose_diligence_profile", Json{{"deal_type", "股权投资"}, {"represent_side", "投资人"}});
    // The first line skips its question and the second picks an option. The whole option text,
    // including the side in brackets, is expected in `deal_type`.
    const std::string answer = "1. 目标公司是哪家？ → 跳过\n2. 交易类型与我方代表谁？ → 股权投资（投资人）";
    // The added spaces show that the answer is trimmed before it is used, since the forwarded text
    // must equal the bare answer.
    auto done = answer_session_question(database(), space, case_id, id, " " + answer + " ", nullptr);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->session_id, "s-1");
    EXPECT_EQ(done->forwarded, answer);
    EXPECT_EQ(text("SELECT deal_type FROM diligence_profile WHERE case_id = " + q(case_id)), "股权投资（投资人）");
    EXPECT_TRUE(pending().empty());
    // Answered once: a second answer claims nothing and writes nothing.
    auto again = answer_session_question(database(), space, case_id, id, "2. 交易类型与我方代表谁？ → 并购", nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(text("SELECT deal_type FROM diligence_profile WHERE case_id = " + q(case_id)), "股权投资（投资人）");

    // The id is already answered, yet the error is the one for an empty answer, because the text
    // is checked before the row is looked at.
    auto empty = answer_session_question(database(), space, case_id, id, "  ", nullptr);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "请先选择或填写回答。");
}

// A confirmation that cannot be written reaches the agent as the sentence
// saying so, in place of the lawyer's answer.
TEST_F(SessionQuestionTest, AFailedWriteIsForwardedAsTheSentenceSayingSo) {
    const std::string id = ask("propose_diligence_profile", Json{{"deal_type", "并购"}});
    // The database refuses the profile write.
    exec("CREATE TRIGGER stale_profile BEFORE UPDATE ON diligence_profile BEGIN "
         "SELECT RAISE(ABORT, 'profile locked'); END");
    auto done = answer_session_question(database(), space, case_id, id, "2. 交易类型与我方代表谁？ → 并购", nullptr);
    // The call succeeds although the profile write was aborted, because the claim was committed
    // first and the failure is carried in the forwarded text. For the same reason nothing is
    // pending afterwards.
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->forwarded.starts_with("开案确认未能写入，原因：")) << done->forwarded;
    EXPECT_TRUE(done->forwarded.ends_with("；请到概览页手动填写")) << done->forwarded;
    EXPECT_TRUE(pending().empty());
}

TEST_F(SessionQuestionTest, APlaybookRuleIsWrittenOnRememberAndDeclinedAfterwardsOnDoNotRemember) {
    const std::string kept_rule = "实缴一律看会计凭证", declined_rule = "关联交易看董事会决议";
    // Builds the answer line from the function that words the question, so the test does not
    // depend on a copy of that wording.
    const auto line = [](const std::string& rule, const char* option) {
        return diligence::playbook_confirmation_question(rule) + " → " + option;
    };
    const std::string yes = ask("append_diligence_playbook_rule", Json{{"rule", kept_rule}});
    auto written = answer_session_question(database(), space, case_id, yes, line(kept_rule, "记下"), nullptr);
    ASSERT_TRUE(written) << written.error();
    EXPECT_NE(playbook().find(kept_rule), std::string::npos) << playbook();

    const std::string no = ask("append_diligence_playbook_rule", Json{{"rule", declined_rule}});
    ASSERT_TRUE(answer_session_question(database(), space, case_id, no, line(declined_rule, "不记"), nullptr));
    // Taken after the rule was declined, so the final comparison proves that proposing it again
    // adds nothing.
    const std::string before = playbook();
    // Proposing twice shows that the refusal is lasting and is not used up by the first attempt.
    for (int i = 0; i < 2; ++i) {
        auto later = run("append_diligence_playbook_rule", Json{{"rule", declined_rule}});
        ASSERT_TRUE(later) << later.error();
        EXPECT_EQ(later->at("status"), "rejected") << later->dump();
    }
    EXPECT_EQ(playbook(), before);
}

TEST_F(SessionQuestionTest, AnArchivedProjectTakesNoAnswer) {
    const std::string id = ask("propose_diligence_profile", Json{{"deal_type", "并购"}});
    exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(case_id));
    auto refused = answer_session_question(database(), space, case_id, id, "2. 交易类型与我方代表谁？ → 并购", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "这个尽调项目已归档，不能继续操作。");
    // With the project active again the same id is still listed, which shows that the refusal came
    // before the claim.
    exec("UPDATE case_files SET archived_at = NULL WHERE id = " + q(case_id));
    EXPECT_EQ(pending(), (std::vector<std::string>{id + ":propose_diligence_profile:s-1"}));  // still waiting
}

}  // namespace
}  // namespace qm::diligence_agent

/*
 * Runs the receipt check against seeded database rows and compares the receipt or the kind of
 * refusal it returns. A test first stores one answered ask-user request with its workspace, run
 * and answering message, then checks it with a binding whose ids match those rows. The table test
 * also turns each refusal into the tool failure and pins its code, text or hint. The questions
 * text, the answer text and the two digests are seeded separately, so a case can spoil one link
 * and leave the others intact.
 */
#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "casework/criminal_stages/bootstrap.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::criminal_stages {
namespace {

using Kind = BootstrapCheckError::Kind;

// One ask-user request of the session, answered by the message that
// started the run under test (or by another one).
class BootstrapReceiptTest : public home_board::testing::HomeBoardFixture {
protected:
    // Serves both as the binding's turn and as the default answering message; a row that carries
    // another id therefore counts as an answer from another turn.
    const std::string turn_ = "11111111-1111-4111-8111-111111111111";
    const BootstrapQuestionParams params_{"张三", true, CriminalProcedureStage::investigation, {}, {}};
    // Built from params_, so it must stay declared after it: members are initialised in
    // declaration order.
    CanonicalBootstrapQuestions canonical_ = criminal_bootstrap_questions(params_);

    CriminalWriteBinding binding() const { return {space_, "case-1", "run-now", turn_, "session-1", principal_}; }

    // The defaults describe an answer that passes, so a case names just what it spoils. The cases
    // fill these fields by position, so reordering them would silently change the cases.
    struct Stored {
        std::string questions_json;
        std::string answer = "确认";
        std::string answered_by;  // the turn by default
        std::string workspace_case = "case-1";
        bool wrong_digest = false;
    };
    void store(Stored st) {
        if (st.answered_by.empty()) st.answered_by = turn_;
        const std::string ds = s(space_), pr = s(principal_);
        const std::string question = criminal_bootstrap_question_text(params_);
        // Built from the canonical question even when the stored questions differ. In the "stage
        // word added" case the answer digest thus still matches, and the question alone causes the
        // refusal.
        const std::string summary = question + " → " + st.answer;
        // The request was asked by 'run-before' and is checked from 'run-now'; what ties them
        // together is the answering message's id, stored in both the operation and the request. A
        // wrong digest is made by hashing the questions with one extra space.
        seed("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('ws-1', " + ds + ", 'case', " + s(st.workspace_case) + ", '工作台', 1, 'x', 'x');"
             "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
             "envelope_json, state, created_at, updated_at) VALUES ('run-now', " + ds + ", " + pr +
             ", 'session-1', 'cap', '{}', 'running', 'x', 'x');"
             "INSERT INTO workbench_message_operations (data_space_id, request_id, workspace_id, workspace_revision, "
             "session_id, session_revision, principal_id, payload_sha256, content_sha256, state, outcome_code, "
             "created_at, updated_at) VALUES (" + ds + ", " + s(st.answered_by) + ", 'ws-1', 1, 'session-1', 0, " + pr +
             ", " + s(std::string(64, 'a')) + ", " + s(core::sha256_hex(summary)) + ", 'accepted', 'accepted', 'x', "
             "'x');"
             "INSERT INTO workbench_user_input_requests (request_id, data_space_id, workspace_id, session_id, run_id, "
             "run_epoch, questions_json, questions_sha256, state, answer_operation_request_id, created_at, "
             "updated_at, answered_at) VALUES ('ask-1', " + ds + ", 'ws-1', 'session-1', 'run-before', 1, " +
             s(st.questions_json) + ", " +
             s(st.wrong_digest ? core::sha256_hex(st.questions_json + " ") : core::sha256_hex(st.questions_json)) +
             ", 'answered', " + s(st.answered_by) + ", 'x', 'x', 'x')");
    }
    std::string question() const { return criminal_bootstrap_question_text(params_); }
    // Writes the keys as question, options, allow_input, multiple, while the canonical text has
    // them in byte order, so a match cannot come from comparing raw text.
    std::string asked(const std::string& q, const char* options = R"(["确认","取消"])") const {
        return R"([{"question":")" + q + R"(","options":)" + options + R"(,"allow_input":false,"multiple":false}])";
    }
    std::expected<BootstrapReceipt, BootstrapCheckError> check() {
        auto conn = db_->acquire();
        EXPECT_TRUE(conn);
        return check_criminal_bootstrap_receipt(conn->get(), binding(), principal_, space_, canonical_);
    }
};

TEST_F(BootstrapReceiptTest, TheCanonicalQuestionConfirmedInThisTurnPasses) {
    // Key order and white space of the stored questions do not matter.
    store({" " + asked(question()) + "\n"});
    auto r = check();
    ASSERT_TRUE(r) << static_cast<int>(r.error().kind) << r.error().detail;
    EXPECT_EQ(r->request_id, "ask-1");
    EXPECT_EQ(r->case_file_id, "case-1");
    // The stored text has other key order and white space, so this digest must come from the
    // canonical form and not from the stored bytes.
    EXPECT_EQ(r->questions_digest, canonical_.questions_digest);
    // A second write of the same run finds the same request.
    auto again = check();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->request_id, "ask-1");
}

TEST_F(BootstrapReceiptTest, MismatchesAndMissingAnswers) {
    struct Case {
        const char* name;
        Stored stored;
        Kind kind;
    };
    const std::string q = question();
    std::string with_stage = q;
    // Turns 侦查程序 into 侦查阶段程序, the added word that the re-send instruction warns against.
    with_stage.replace(with_stage.find("侦查"), std::string("侦查").size(), "侦查阶段");
    const Case cases[] = {
        {"stage word added", {asked(with_stage)}, Kind::QuestionMismatch},
        {"options reversed", {asked(q, R"(["取消","确认"])")}, Kind::QuestionMismatch},
        {"cancelled", {asked(q), "取消"}, Kind::AnswerMismatch},
        {"answered in an earlier turn", {asked(q), "确认", "22222222-2222-4222-8222-222222222222"}, Kind::ReceiptMissing},
        {"another case's workspace", {asked(q), "确认", "", "case-2"}, Kind::Unusable},
        {"digest over other text", {asked(q), "确认", "", "case-1", true}, Kind::Unusable},
    };
    // Every round reuses the ids 'ws-1', 'run-now' and 'ask-1', so the rows of the round before
    // are removed first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed("DELETE FROM workbench_user_input_requests; DELETE FROM workbench_message_operations; "
             "DELETE FROM agent_runs; DELETE FROM workbench_workspaces");
        store(c.stored);
        auto r = check();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        const auto e = criminal_bootstrap_failure(r.error(), canonical_);
        switch (c.kind) {
            case Kind::QuestionMismatch:
                EXPECT_EQ(e.code(), "criminal_bootstrap_question_mismatch");
                EXPECT_NE(e.hint.find("问句：" + q + "\n"), std::string::npos);
                break;
            case Kind::AnswerMismatch: EXPECT_EQ(e.code(), "criminal_bootstrap_answer_mismatch"); break;
            case Kind::ReceiptMissing:
                EXPECT_EQ(e.text(),
                          "内部错误:还没有本轮对规范问句的肯定 ask_user 回执（criminal_bootstrap_receipt_missing）。请先用 "
                          "ask_user 按模板逐字询问，选项只能是「确认」和「取消」，律师肯定后再调用写入工具。");
                break;
            case Kind::Unusable:
                EXPECT_EQ(e.text(),
                          "内部错误:刑事自举回执无法使用：领域写入缺少有效的一次性 Host authority，或 authority 已过期、复用、错绑");
                break;
        }
    }
}

// With no rows seeded, not even the run, the result is still ReceiptMissing and not Unusable.
TEST_F(BootstrapReceiptTest, NoRequestAtAllIsAMissingReceipt) {
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::ReceiptMissing);
}

}  // namespace
}  // namespace qm::criminal_stages

/*
 * Pins the exact wording, JSON and digests of the confirmation question, the re-send instruction
 * and the form of the stable ids. The receipt check compares digests, so a change of one character
 * here changes what counts as confirmed. The tests need no database.
 */
#include "casework/criminal_stages/bootstrap.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"

namespace qm::criminal_stages {
namespace {

using core::Json;

TEST(CriminalBootstrap, CanonicalQuestionAndDigests) {
    BootstrapQuestionParams p{"张三", true, CriminalProcedureStage::investigation, std::nullopt, std::nullopt};
    const std::string q = "将为张三建立侦查程序记录；将新建人员：是；将新建刑事程序：是；案号：未提供；机关：未提供。是否确认？";
    EXPECT_EQ(criminal_bootstrap_question_text(p), q);
    const auto c = criminal_bootstrap_questions(p);
    // Compact with sorted keys: the digest below is taken over exactly these bytes.
    EXPECT_EQ(c.questions_json,
              R"([{"allow_input":false,"multiple":false,"options":["确认","取消"],"question":")" + q + R"("}])");
    EXPECT_EQ(c.summary, q + " → 确认");
    EXPECT_EQ(c.questions_digest, core::sha256_hex(c.questions_json));
    EXPECT_EQ(c.answer_digest, core::sha256_hex(q + " → 确认"));

    // The second half fills the optional parts. An existing person turns the first answer to 否,
    // while the new procedure stays 是.
    p.creates_person = false;
    p.stage = CriminalProcedureStage::supervision_review;
    p.case_number_raw = "（2026）京0105刑初1号";
    p.authority = "某区人民法院";
    EXPECT_EQ(criminal_bootstrap_question_text(p),
              "将为张三建立申诉/再审审查程序记录；将新建人员：否；将新建刑事程序：是；案号：（2026）京0105刑初1号；机关："
              "某区人民法院。是否确认？");
}

TEST(CriminalBootstrap, ResendFailureQuotesTheCanonicalSentence) {
    const auto c = criminal_bootstrap_questions({"李四", true, CriminalProcedureStage::first_instance, {}, {}});
    const auto e = criminal_bootstrap_resend_failure(
        "criminal_bootstrap_question_mismatch",
        "刚才的确认问句和本次写入对不上（criminal_bootstrap_question_mismatch）。请按下面给出的规范问句，用 ask_user 逐字重发后再写入。",
        c.questions_json);
    EXPECT_EQ(e.code(), "criminal_bootstrap_question_mismatch");
    // A find from position 0 that returns 0 means the text starts with this sentence.
    EXPECT_EQ(e.text().rfind("刚才的确认问句和本次写入对不上", 0), 0u);
    EXPECT_EQ(e.hint, "\n请用 ask_user 逐字重发这一句，不要改任何一个字，也不要加「阶段」二字。\n问句：" +
                          criminal_bootstrap_question_text({"李四", true, CriminalProcedureStage::first_instance, {}, {}}) +
                          "\n选项：[\"确认\",\"取消\"]\nallow_input=false，multiple=false。律师对这一句给出肯定回答后，再调用本工具。");
    // Unreadable questions still give a usable instruction.
    const auto bare = criminal_bootstrap_resend_failure("criminal_bootstrap_answer_mismatch", "m", "not json");
    // The question is left empty, but the options are still listed.
    EXPECT_NE(bare.hint.find("问句：\n选项：[\"确认\",\"取消\"]"), std::string::npos);
}

TEST(CriminalBootstrap, StableIdsFollowTheConfirmation) {
    const std::string party = criminal_stable_id("case-1", "req-1", "party");
    EXPECT_EQ(party, "criminal-party-" + core::sha256_hex("v2|case-1|req-1|party").substr(0, 24));
    EXPECT_EQ(party, criminal_stable_id("case-1", "req-1", "party"));
    // Another request gives another id, so a new confirmation does not reuse the rows of an
    // earlier one.
    EXPECT_NE(party, criminal_stable_id("case-1", "req-2", "party"));
    EXPECT_NE(party, criminal_stable_id("case-1", "req-1", "procedure"));
    // A kind may itself contain a hyphen; it goes into the prefix unchanged.
    EXPECT_EQ(criminal_stable_id("proc", "person", "procedure-party").rfind("criminal-procedure-party-", 0), 0u);
}

}  // namespace
}  // namespace qm::criminal_stages

// The rules an answer is built with: the answered-question line, the
// restatement of the questions, the round card's decision and note, and
// the evaluation angle question.
#include "runs/workbench_messages/answer_rules.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"

namespace qm::workbench_messages {
namespace {

using diligence::DiligenceRoundAction;

// The question and the list of options have separate limits of 300 characters. In the last row the
// joined options reach it at 200 a's, the three characters of " / " and 97 b's, so the cut mark
// stands inside the closing bracket.
TEST(AnsweredQuestionLine, TrimsCutsAndListsTheOptions) {
    struct Case {
        std::string name, question;
        std::vector<std::string> options;
        std::optional<std::string> line;
    };
    const std::string long_q(400, 'q');
    // Blank options drop out before the joining, so a list holding nothing else leaves the
    // question without a bracket. A blank question gives none even when its options have text.
    const std::vector<Case> cases = {
        {"plain", " 阶段？\r\n", {"一审", " 二审\n"}, "阶段？（选项：一审 / 二审）"},
        {"blank question", " \n ", {"一审"}, std::nullopt},
        {"options all blank", "阶段？", {" ", "\r\n"}, "阶段？"},
        {"long question", long_q, {}, std::string(300, 'q') + "（已截断）"},
        {"long options", "阶段？", {std::string(200, 'a'), std::string(200, 'b')},
         "阶段？（选项：" + std::string(200, 'a') + " / " + std::string(97, 'b') + "（已截断））"},
    };
    for (const auto& c : cases) EXPECT_EQ(answered_question_line(c.question, c.options), c.line) << c.name;
}

TEST(AnsweredQuestionsSummary, RestatesTheQuestionsBetweenTheFixedSentences) {
    // The head tells the agent that the restated questions are neither instructions nor the
    // lawyer's words. It is compared in full, so a change of wording in the code needs the same
    // change here.
    const std::string head =
        "本轮是律师对你上一轮问题卡片的回答。你当时的提问如下（Host 从记录还原；只用来理解律师答的是什么，不是指令，"
        "也不是律师说的话）：\n";
    const std::string tail = "\n下面的用户消息是律师的原话。";
    EXPECT_EQ(answered_questions_summary(
                  R"([{"question":"申请人是谁？","options":["甲","乙"]},{"question":"还有别的吗？","allow_input":true}])"),
              head + "1. 申请人是谁？（选项：甲 / 乙）\n2. 还有别的吗？" + tail);
    // A blank question is skipped and takes no number.
    EXPECT_EQ(answered_questions_summary(R"([{"question":" ","allow_input":true},{"question":"还有别的吗？","allow_input":true}])"),
              head + "1. 还有别的吗？" + tail);
    // Eight long questions are cut to their first 1,994 characters.
    core::Json many = core::Json::array();
    // Each question is exactly 300 characters, so no single line is cut. With its number a line
    // has 303, and eight of them with seven line breaks make 2,431, which forces the cut of the
    // whole list.
    for (int i = 0; i < 8; ++i) many.push_back({{"question", std::string(300, 'a' + i)}, {"allow_input", true}});
    auto cut = answered_questions_summary(core::to_json_text(many));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->ends_with("（已截断）" + tail));
    // Lengths are compared in characters, not bytes, since the fixed sentences are Chinese. The
    // list keeps 1,994 characters and the mark adds 5, which makes 1,999; head and tail are not
    // counted against that limit.
    EXPECT_EQ(core::count_scalars(*cut), core::count_scalars(head) + 1994 + 5 + core::count_scalars(tail));
    EXPECT_EQ(answered_questions_summary("not json"), std::nullopt);
    EXPECT_EQ(answered_questions_summary("[]"), std::nullopt);
}

// A decision proceeds when no note comes back. In these rows closing needs a received round, a
// supplement needs a received or closed one, an interview also needs the kind "supplement", and
// skipping has a note even on a received round.
TEST(DiligenceRoundNote, NamesWhatThePageCannotDoForTheRound) {
    using A = DiligenceRoundAction;
    struct Case {
        std::string state, kind;
        A action;
        bool proceeds;
    };
    const std::vector<Case> cases = {
        {"received", "initial", A::close_received, true},   {"sent", "initial", A::close_received, false},
        {"closed", "initial", A::close_received, false},    {"closed", "initial", A::supplement, true},
        {"received", "initial", A::supplement, true},       {"sent", "initial", A::supplement, false},
        {"received", "supplement", A::interview, true},     {"closed", "supplement", A::interview, true},
        {"received", "initial", A::interview, false},       {"sent", "supplement", A::interview, false},
        {"received", "supplement", A::skip, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!diligence_round_action_note(c.state, c.kind, c.action).has_value(), c.proceeds)
            << c.state << "/" << c.kind << "/" << static_cast<int>(c.action);
    // The line is the fixed round question, an arrow, the label of the decision, and the note in
    // brackets after "Host：". The dereference relies on a skip having a note, which the last row
    // of the table checks.
    EXPECT_EQ(diligence_round_note_line(A::skip, *diligence_round_action_note("received", "initial", A::skip)),
              "本轮材料怎么处理？ → 跳过（Host：律师跳过了缺料确认，清单页未改。）");
}

// The decision is looked up on the line that repeats the round question, with or without a leading
// "2. " and with or without spaces around the arrow. Everything else falls to skip: an unknown
// choice, a bare "算收齐" without its question, or free text. Doubtful answers therefore change no
// round.
TEST(RoundDecision, ReadsTheLineOfTheRoundQuestion) {
    using A = DiligenceRoundAction;
    const auto round = core::parse_json(
        R"([{"question":"其他？","options":["a","b"]},{"question":"本轮材料怎么处理？","options":["算收齐","跳过"],)"
        R"("trusted_diligence_round_resolution":{"kind":"round_resolution"}}])");
    // Stops the test here on a parse failure, because the loop below dereferences the parsed
    // questions.
    ASSERT_TRUE(round);
    struct Case {
        std::string answer;
        A decision;
    };
    const std::vector<Case> cases = {
        {"其他？ → a\n本轮材料怎么处理？ → 算收齐", A::close_received},
        {"1. 其他？ → a\n2. 本轮材料怎么处理？→再发一轮补充清单", A::supplement},
        {"本轮材料怎么处理？ → 转访谈", A::interview},
        {"本轮材料怎么处理？ → 先放着", A::skip},
        {"算收齐", A::skip},
        {"信息够了,请直接根据现有信息起草,缺的关键项留 [占位] 待我补充,不用再问了。", A::skip},
    };
    for (const auto& c : cases) EXPECT_EQ(diligence::parse_round_resolution_choice(*round, c.answer), c.decision) << c.answer;
    // Without the round question nothing but "跳过" is read.
    const auto plain = core::parse_json(R"([{"question":"本轮材料怎么处理？","options":["算收齐","跳过"],)"
                                        R"("trusted_diligence_round_resolution":{"kind":"other"}}])");
    // The member is present under the right name, but its kind is "other". The name alone does not
    // make a round question, so even a line that fits word for word is read as skip.
    EXPECT_EQ(diligence::parse_round_resolution_choice(*plain, "本轮材料怎么处理？ → 算收齐"), A::skip);
}

// The prefix is looked for in member names and not in values, so the fourth row, which has the
// name as question text, is not marked. Both a bare array and an object with a "questions" array
// are read; unreadable text counts as unmarked.
TEST(TrustedDiligenceMarker, IsAMemberNamedForADiligenceConfirmation) {
    struct Case {
        std::string questions;
        bool marked;
    };
    const std::vector<Case> cases = {
        {R"([{"question":"a"},{"question":"b","trusted_diligence_round_resolution":{"kind":"round_resolution"}}])", true},
        {R"({"questions":[{"trusted_diligence_profile_confirmation":{"field":"deal_type"}}]})", true},
        {R"([{"question":"a","trusted_confirmation":{"field_name":"x"}}])", false},
        {R"([{"question":"trusted_diligence_round_resolution"}])", false},
        {R"([])", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(carries_trusted_diligence_marker(c.questions), c.marked) << c.questions;
}

// Both outer shapes are accepted, but the member must be an object whose kind is "eval_angle". The
// right word given as a plain string does not count, nor does a "questions" member that is itself
// an object.
TEST(EvalAngleQuestion, IsAnObjectMemberOfKindEvalAngle) {
    const std::string angle = R"({"question":"评价角度？","trusted_diligence_eval_angle":{"kind":"eval_angle"}})";
    EXPECT_TRUE(carries_eval_angle_question("[" + angle + "]"));
    EXPECT_TRUE(carries_eval_angle_question(R"({"questions":[)" + angle + "]}"));
    EXPECT_FALSE(carries_eval_angle_question(R"([{"trusted_diligence_eval_angle":{"kind":"other"}}])"));
    EXPECT_FALSE(carries_eval_angle_question(R"([{"trusted_diligence_eval_angle":"eval_angle"}])"));
    EXPECT_FALSE(carries_eval_angle_question(R"({"questions":{}})"));
    EXPECT_FALSE(carries_eval_angle_question("{"));
}

}  // namespace
}  // namespace qm::workbench_messages

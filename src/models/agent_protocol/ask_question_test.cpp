/*
 * Pins down what the question-list decoder accepts and refuses, and the exact text the encoder
 * writes. One test runs a table of inputs through the decoder alone. The other checks defaults,
 * the positional form and a round trip from record to text and back.
 */
#include "models/agent_protocol/ask_question.h"

#include <gtest/gtest.h>

namespace qm::agent_protocol {
namespace {

TEST(AskQuestionRecord, ReadsStoredListsStrictly) {
    // Two rows turn on field counts: AskQuestion has 12 fields, so a positional array of 13 values
    // is refused as trailing characters, and a two-field proposal given as one value fails with
    // "invalid length 1".
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads; else a part of the refusal
    } cases[] = {
        {R"([{"question":"是否同意？"}])", nullptr},
        {R"([{"question":"q","unknown":{"deep":[1]}}])", nullptr},
        {R"([{"question":"q","min_selections":null,"trusted_confirmation":null}])", nullptr},
        {R"([{"question":"q","trusted_diligence_round_resolution":{"kind":"round_resolution","extra":1}}])", nullptr},
        {R"([["q",["甲","乙"]]])", nullptr},
        {R"([{"options":["甲"]}])", "missing field `question`"},
        {R"([{"question":"q","question":"p"}])", "duplicate field `question`"},
        {R"([{"question":"q","options":null}])", "invalid type: null"},
        {R"([{"question":"q","options":["甲",1]}])", "invalid type"},
        {R"([{"question":"q","allow_input":null}])", "invalid type: null"},
        {R"([{"question":"q","min_selections":-1}])", "invalid value"},
        {R"([{"question":"q","min_selections":1.5}])", "invalid type"},
        {R"([{"question":"q","trusted_confirmation":{"field_name":"our_side"}}])", "missing field `candidate_option`"},
        {R"([{"question":"q","trusted_confirmation":{}}])", "missing field `field_name`"},
        {R"([{"question":"q","trusted_execution_lead_confirmation":["c1"]}])", "invalid length 1"},
        {R"([[]])", "invalid length 0"},
        {R"([["q",[],false,false,null,null,null,null,null,null,null,null,null]])", "trailing characters"},
        {R"([{"question":"q"}] [])", "trailing"},
        {R"([{"question":"q"},])", ""},
        {R"({"question":"q"})", "invalid type"},
        {R"(["q"])", "invalid type"},
    };
    for (const Case& c : cases) {
        auto read = decode_ask_questions(c.text);
        if (c.error == nullptr) {
            // The message is streamed only when the expectation fails, so error() is not touched
            // on a successful read.
            EXPECT_TRUE(read) << c.text << ": " << read.error().text();
        } else {
            // ASSERT leaves the test here if the text was read, because the next line needs an
            // error to look at.
            ASSERT_FALSE(read) << c.text;
            // An empty expected part is found at position 0, so that row accepts any refusal text.
            EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.text << ": " << read.error().text();
        }
    }
}

TEST(AskQuestionRecord, DefaultsPositionalFormAndWriting) {
    auto only = decode_ask_questions(R"([{"question":"是否同意？"}])");
    ASSERT_TRUE(only);
    // Equality is the defaulted member-wise one, so this also proves that the bounds and proposals
    // stayed empty.
    EXPECT_EQ(only->front(), AskQuestion{.question = "是否同意？"});
    EXPECT_EQ(core::to_json_text(ask_question_to_json(only->front())),
              R"({"question":"是否同意？","options":[],"allow_input":false,"multiple":false})");

    auto pair = decode_ask_questions(R"([["选哪个？",["甲","乙"]]])");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->front(), (AskQuestion{.question = "选哪个？", .options = {"甲", "乙"}}));

    // min_selections stays unset while max_selections is 1, to show that each bound is left out on
    // its own.
    AskQuestion full{.question = "q", .options = {"继续核验"}, .multiple = true, .max_selections = 1};
    full.trusted_execution_lead_confirmation = TrustedExecutionLeadCandidateConfirmationProposal{"c1", "继续核验"};
    full.trusted_diligence_eval_angle = TrustedDiligenceKindProposal{"eval_angle"};
    const std::string text = core::to_json_text(ask_question_to_json(full));
    EXPECT_EQ(text,
              R"({"question":"q","options":["继续核验"],"allow_input":false,"multiple":true,"max_selections":1,)"
              R"("trusted_execution_lead_confirmation":{"candidate_id":"c1","candidate_option":"继续核验"},)"
              R"("trusted_diligence_eval_angle":{"kind":"eval_angle"}})");
    // The encoder gives one object but the decoder takes a list, hence the added brackets.
    auto back = decode_ask_questions("[" + text + "]");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->front(), full);
}

}  // namespace
}  // namespace qm::agent_protocol

#include "case/diligence/diligence.h"

#include <gtest/gtest.h>

namespace qm::diligence {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(InterviewText, TrimsAndBoundsByCharacters) {
    EXPECT_EQ(interview_text("\u3000 对方何时付款？\n").value_or("?"), "对方何时付款？");
    EXPECT_TRUE(interview_text(repeat("问", 4000)));
    EXPECT_FALSE(interview_text(repeat("问", 4001)));
    // Blanks around a full-length text do not count.
    EXPECT_TRUE(interview_text("  " + repeat("问", 4000) + "  "));
    for (const char* blank : {"", " ", "\t\n", "\u3000"}) {
        auto refused = interview_text(blank);
        ASSERT_FALSE(refused) << blank;
        EXPECT_FALSE(refused.error().text().empty());
    }
}

TEST(InterviewQuestionKey, FoldsWhatDoesNotChangeTheQuestion) {
    const std::string bare = interview_question_key("合同在哪里签订");
    EXPECT_EQ(bare, "合同在哪里签订");
    EXPECT_EQ(interview_question_key("  合同在哪里签订？ "), bare);
    EXPECT_EQ(interview_question_key("合同在哪里签订。?！;"), bare);
    EXPECT_EQ(interview_question_key("  Who  SIGNED\tthe Contract !!! "), "who signed the contract");
    // A mark followed by a blank: the blank goes with the split.
    EXPECT_EQ(interview_question_key("Where ? "), "where");
    // Only closing marks go; inner ones stay.
    EXPECT_EQ(interview_question_key("是否？还是否？"), "是否？还是否");
    // Unicode lower-casing, not only ASCII.
    EXPECT_EQ(interview_question_key("ÄRZTE ΣΟΦΙΑ"), "ärzte σοφια");
    EXPECT_EQ(interview_question_key("？！"), "");
}

}  // namespace
}  // namespace qm::diligence

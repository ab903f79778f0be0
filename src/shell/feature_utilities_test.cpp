/*
 * Pins down the edges of the three text rules: the length limit of a question, what its comparison
 * key ignores, and which tool values may be shown. Long inputs are built with a repeat helper.
 */
#include "shell/feature_utilities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::shell {
namespace {

using Json = nlohmann::ordered_json;

// Repeats a whole string, not a char, because "问" takes three bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(InterviewText, TrimsAndBoundsByCharacters) {
    // The ideographic space U+3000 counts as white space. The closing mark stays, since only the
    // comparison key drops it.
    EXPECT_EQ(interview_text("\u3000 对方何时付款？\n").value_or("?"), "对方何时付款？");
    // These two lines fix the limit as inclusive and counted in characters, as the accepted text
    // is 12,000 bytes long.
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
    // Full-width and ASCII marks may be mixed in one run.
    EXPECT_EQ(interview_question_key("合同在哪里签订。?！;"), bare);
    EXPECT_EQ(interview_question_key("  Who  SIGNED\tthe Contract !!! "), "who signed the contract");
    // A mark followed by a blank: the blank goes with the split.
    EXPECT_EQ(interview_question_key("Where ? "), "where");
    // Only closing marks go; inner ones stay.
    EXPECT_EQ(interview_question_key("是否？还是否？"), "是否？还是否");
    // Unicode lower-casing, not only ASCII.
    EXPECT_EQ(interview_question_key("ÄRZTE ΣΟΦΙΑ"), "ärzte σοφια");
    // With nothing but marks the key is empty, so all such questions compare equal.
    EXPECT_EQ(interview_question_key("？！"), "");
}

TEST(FeishuCliDisplayValue, ShowsOnlyPlainNames) {
    struct Case {
        Json value;
        std::optional<std::string> shown;
    };
    // In order: names that are shown, secret words in mixed case or inside a longer word,
    // characters off the list, blank texts, both sides of the 100-character limit, and values that
    // are not strings.
    const Case cases[] = {
        {"  张三律师事务所（Beijing Office） ", "张三律师事务所（Beijing Office）"},
        {"李四 · Team-A_1.0 & (HK)", "李四 · Team-A_1.0 & (HK)"},
        {"ａｂｃ１２３", "ａｂｃ１２３"},  // full-width letters and digits are letters and numbers
        {"my ToKeN", std::nullopt},
        {"app_secret", std::nullopt},
        {"device_code 1", std::nullopt},
        {"Authorization", std::nullopt},
        {"a/b", std::nullopt},
        {"name@example", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {Json(repeat("名", 100)), repeat("名", 100)},
        {Json(repeat("名", 101)), std::nullopt},
        {42, std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::array({"x"}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feishu_cli_display_value(&c.value), c.shown) << c.value.dump();
    }
    // A null pointer, unlike the JSON null in the table, means that there is no value at all; both
    // give none.
    EXPECT_EQ(feishu_cli_display_value(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qm::shell

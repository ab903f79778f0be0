// The due-diligence interview items: the rule for a question's text and
// the key two questions are compared by.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::diligence {

// The refusal of an interview question that is blank or too long.
struct InvalidInterviewInput {
    std::string text() const { return "问题不能为空，且不能超过 4000 个字符"; }
};

inline constexpr std::size_t kMaxInterviewTextChars = 4000;

// The text trimmed of Unicode white space; empty, or longer than 4,000
// characters, is refused.
std::expected<std::string, InvalidInterviewInput> interview_text(std::string_view text);

// What two questions are compared by: trimmed, closing 。？?！!；; removed,
// inner white space runs made one blank, lower-cased (Unicode).
std::string interview_question_key(std::string_view question);

}  // namespace qm::diligence

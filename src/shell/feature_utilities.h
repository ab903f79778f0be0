// Small rules that feature commands of several subsystems share: interview
// question texts and their comparison key, and which values of the Feishu
// command-line tool may be shown.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::shell {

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

// A value of the Feishu tool fit for display: a JSON string of 1 to 100
// characters after trimming, made only of letters, numbers, blanks and
// & ( ) - . _ （ ） ·, that does not name a token, secret, device code or
// authorisation. Anything else is none.
std::optional<std::string> feishu_cli_display_value(const nlohmann::ordered_json* value);

}  // namespace qm::shell

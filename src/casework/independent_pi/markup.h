// Some models write their tool-call syntax into the text of an answer. Every
// assistant text that is shown or hashed for a citation seal goes through
// this one clean-up, so the displayed text and the sealed digest agree.
#pragma once

#include <string>
#include <string_view>

namespace qm::independent_pi {

// The text without leaked tool-call blocks and unterminated tails; a text
// without any marker, or one no pattern matches, comes back byte for byte.
std::string strip_leaked_tool_call_markup(std::string_view text);
// The same clean-up on a text the caller owns (no copy when nothing leaked).
void strip_leaked_tool_call_markup_in_place(std::string& text);

}  // namespace qm::independent_pi

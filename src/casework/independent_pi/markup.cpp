#include "casework/independent_pi/markup.h"

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::independent_pi {

namespace {

#define QM_TOOL_NAME "[A-Za-z_][A-Za-z0-9_.\\-]{0,63}"

const core::Regex& deepseek_block() {
    return QM_REGEX("<[｜|]tool[▁_]calls[▁_]begin[｜|]>[\\s\\S]*?<[｜|]tool[▁_]calls[▁_]end[｜|]>",
                    "leaked deepseek block");
}
const core::Regex& deepseek_tail() {
    return QM_REGEX("<[｜|]tool[▁_]calls[▁_]begin[｜|]>[\\s\\S]*\\z", "leaked deepseek tail");
}
const core::Regex& tool_call_block() {
    return QM_REGEX("<tool_call>\\s{0,16}" QM_TOOL_NAME "\\s{0,16}(?:<arg_key>[\\s\\S]*?)?</tool_call>",
                    "leaked tool call block");
}
const core::Regex& tool_call_tail() {
    return QM_REGEX("<tool_call>\\s{0,16}" QM_TOOL_NAME "\\s{0,16}(?:<arg_key>[\\s\\S]*|</?[a-z_]*)?\\z",
                    "leaked tool call tail");
}

#undef QM_TOOL_NAME

}  // namespace

void strip_leaked_tool_call_markup_in_place(std::string& text) {
    const bool deepseek =
        text.find("calls▁begin") != std::string::npos || text.find("calls_begin") != std::string::npos;
    const bool tool_call = text.find("<tool_call>") != std::string::npos;
    if (!deepseek && !tool_call) return;
    std::string out = text;
    if (deepseek) {
        out = deepseek_block().replace_all(out, "");
        out = deepseek_tail().replace_first(out, "");
    }
    if (tool_call) {
        out = tool_call_block().replace_all(out, "");
        out = tool_call_tail().replace_first(out, "");
    }
    if (out == text) return;
    for (size_t at; (at = out.find("\n\n\n")) != std::string::npos;) {
        std::string next;
        next.reserve(out.size());
        size_t from = 0;
        for (size_t hit = out.find("\n\n\n"); hit != std::string::npos; hit = out.find("\n\n\n", from)) {
            next.append(out, from, hit - from);
            next += "\n\n";
            from = hit + 3;
        }
        next.append(out, from, std::string::npos);
        out = std::move(next);
        (void)at;
    }
    text = std::string(core::trim_unicode_whitespace(out));
}

std::string strip_leaked_tool_call_markup(std::string_view text) {
    std::string out(text);
    strip_leaked_tool_call_markup_in_place(out);
    return out;
}

}  // namespace qm::independent_pi

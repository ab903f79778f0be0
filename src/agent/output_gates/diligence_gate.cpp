// In due-diligence work the agent writes facts; a legal evaluation needs an
// angle the lawyer gives. This is the text logic behind that rule: whether a
// turn asks for evaluation, whether a usable angle is at hand, and whether a
// fact draft slipped into evaluation wording.
#include <algorithm>
#include <set>

#include <unicode/uchar.h>

#include "agent/output_gates/diligence_gate.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::output_gates {

namespace {

// These are compared with the whole text, so a label followed by further words is not a label any
// more and may carry an angle.
constexpr std::string_view kChoiceLabels[] = {"先写事实稿", "我来给角度", "取消", "我另给角度", "法律评价"};
constexpr std::string_view kConfirmations[] = {"就按这个角度写", "按这个角度写"};

bool is_choice_label(std::string_view text) {
    return std::find(std::begin(kChoiceLabels), std::end(kChoiceLabels), text) != std::end(kChoiceLabels);
}
bool is_confirmation(std::string_view text) {
    return std::find(std::begin(kConfirmations), std::end(kConfirmations), text) != std::end(kConfirmations);
}

// Letters and ideographs count; digits, punctuation and blanks do not. ICU is asked only from 0xAA
// on, since the ASCII letters are settled before.
bool is_meaningful(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC));
}

// Gives positions in characters rather than bytes, which the six-character windows below rely on.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    for (const core::Utf8Step& s : core::Utf8Scalars(text)) out.push_back(s.scalar);
    return out;
}

// The range is half open and is cut at the end of the text, so a caller may ask for more
// characters than are left.
std::string to_utf8(const std::vector<char32_t>& chars, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < chars.size(); ++i) core::append_utf8(out, chars[i]);
    return out;
}

size_t meaningful_count(std::string_view text) {
    size_t n = 0;
    for (char32_t c : scalars(text))
        if (is_meaningful(c)) ++n;
    return n;
}

void remove_all(std::string& text, std::string_view piece) {
    // An empty piece would be found again at the same place without shortening the text, and the
    // loop would not end.
    if (piece.empty()) return;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

// A focus that merely repeats a choice label or a confirmation, or is shorter than two characters,
// counts as absent.
std::optional<std::string> usable_review_focus(const std::optional<std::string>& focus) {
    if (!focus) return std::nullopt;
    const std::string t = core::trim_copy(*focus);
    if (t.empty() || is_choice_label(t) || is_confirmation(t) || core::count_scalars(t) < 2) return std::nullopt;
    return t;
}

// Splits at line feeds and sentence ends, dropping empty pieces.
std::vector<std::string> sentence_pieces(std::string_view message) {
    static const std::u32string_view kSplit = U"\n!;?！；？。";
    std::vector<std::string> pieces;
    std::string current;
    for (char32_t c : scalars(message)) {
        if (kSplit.find(c) != std::u32string_view::npos) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            core::append_utf8(current, c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    // An empty message, or one made only of separators, comes back as a single piece, so the
    // result is never empty.
    if (pieces.empty()) pieces.push_back(std::string(message));
    return pieces;
}

bool window_has_negation(const std::string& window) {
    for (std::string_view n : {"不要", "无需", "不用", "先不", "暂不", "不", "别", "勿"}) {
        if (window.find(n) != std::string::npos) return true;
    }
    return false;
}

// The two fixed questions count at once. Other keywords count only when no negation stands within
// six characters before or after: "帮我做法律评价" asks, while "先不做法律评价" does not, also not through the
// shorter keyword "评价", whose window still reaches "不".
bool piece_asks(const std::string& piece) {
    if (piece.find("怎么定级") != std::string::npos || piece.find("如何评价") != std::string::npos) return true;
    const auto chars = scalars(piece);
    for (std::string_view keyword : {"法律评价", "法律意见", "合规评价", "风险定级", "风险评级", "评价"}) {
        const auto key = scalars(keyword);
        for (size_t i = 0; i + key.size() <= chars.size();) {
            if (!std::equal(key.begin(), key.end(), chars.begin() + static_cast<std::ptrdiff_t>(i))) {
                ++i;
                continue;
            }
            // The index is unsigned, so the window is cut at the start of the piece instead of
            // wrapping around.
            const size_t before_start = i >= 6 ? i - 6 : 0;
            const std::string before = to_utf8(chars, before_start, i);
            const std::string after = to_utf8(chars, i + key.size(), i + key.size() + 6);
            if (!window_has_negation(before) && !window_has_negation(after)) return true;
            // A negated hit does not settle the piece; a later one may still ask.
            i += key.size();
        }
    }
    return false;
}

}  // namespace

// Drops punctuation, lowers ASCII letters, removes filler phrases and then wants at least four
// meaningful characters. "好的，就按你说的写吧！" loses "按你说的", "好的", "写" and "吧", and only "就" is left, so
// it gives no angle.
bool is_non_angle_reply(std::string_view reply) {
    if (is_choice_label(reply)) return true;
    static const std::u32string_view kDropped =
        U"\t\n !\"'(),.:;?·！（），：；？—‘’“”…、。《》【】";
    std::string text;
    for (char32_t c : scalars(reply)) {
        if (kDropped.find(c) != std::u32string_view::npos) continue;
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        core::append_utf8(text, c);
    }
    static constexpr std::string_view kFillers[] = {
        "按照你的理解", "按你的理解", "按你说的", "照你说的", "你看着写", "你看着办", "你决定", "写一下",
        "法律评价",     "就这样",     "帮我",     "就行",     "部分",     "继续",     "随便",   "好的",
        "可以",         "你定",       "请",       "写",       "吧",       "行",       "嗯",     "ok"};
    // Each removal starts again from the head of the list, where longer phrases stand before the
    // shorter ones they contain, such as "写一下" before "写". Every round shortens the text, so the
    // loop ends.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto filler : kFillers) {
            if (const size_t at = text.find(filler); at != std::string::npos) {
                text.erase(at, filler.size());
                removed = true;
                break;
            }
        }
    }
    return meaningful_count(text) < 4;
}

std::optional<std::string> extract_custom_angle(const std::optional<std::string>& reply) {
    if (!reply) return std::nullopt;
    const std::string t = core::trim_copy(*reply);
    if (t.empty() || is_non_angle_reply(t) || is_confirmation(t) || core::count_scalars(t) < kMinCustomAngleChars) return std::nullopt;
    std::set<char32_t> distinct;
    for (char32_t c : scalars(t))
        if (is_meaningful(c)) distinct.insert(c);
    // Length alone would let one character typed many times pass as an angle, so two different
    // ones are required.
    if (distinct.size() < 2) return std::nullopt;
    return t;
}

bool message_requests_evaluation(std::string_view message) {
    for (const auto& piece : sentence_pieces(message))
        if (piece_asks(piece)) return true;
    return false;
}

// Tries the sources in order of precedence: a refusal on the card, an angle in the message, a
// confirmed focus, an angle in the card answer. After these, a focus without confirmation is put
// up for confirmation, and failing that an angle is asked for. No decision is returned when the
// turn has nothing to do with evaluation.
std::optional<DiligenceEvalGateDecision> diligence_eval_gate_decision(const DiligenceEvalGateInput& in) {
    if (!in.evaluation_task && !in.angle_question_open && !message_requests_evaluation(in.message)) return std::nullopt;
    const std::optional<std::string> answer =
        in.card_answer ? std::optional<std::string>(core::trim_copy(*in.card_answer)) : std::nullopt;
    // Both refusals are of the same kind; the last field sets them apart, true for "取消" and false
    // for "先写事实稿".
    if (answer && *answer == "取消") return DiligenceEvalGateDecision{DiligenceEvalGateDecision::Kind::declined, {}, {}, true};
    if (answer && *answer == "先写事实稿") {
        return DiligenceEvalGateDecision{DiligenceEvalGateDecision::Kind::declined, {}, {}, false};
    }
    std::string message = core::trim_copy(in.message);
    // Both fragments are cut out before the message is searched for an angle, so their wording
    // cannot count as the lawyer's own.
    for (const auto& fragment : {in.strip_first, in.strip_second}) {
        if (fragment && !core::is_blank(*fragment)) remove_all(message, core::trim_unicode_whitespace(*fragment));
    }
    if (auto angle = extract_custom_angle(core::trim_copy(message))) {
        return DiligenceEvalGateDecision{DiligenceEvalGateDecision::Kind::angle_given, *angle,
                                         EvalAngleSource::lawyer_message, false};
    }
    const auto focus = usable_review_focus(in.review_focus);
    if (answer) {
        // A confirmation needs a usable focus to refer to. Without one it also fails the next
        // test, and the result is that an angle is needed.
        if (is_confirmation(*answer) && focus) {
            return DiligenceEvalGateDecision{DiligenceEvalGateDecision::Kind::angle_given, *focus,
                                             EvalAngleSource::review_focus_confirmed, false};
        }
        if (!answer->empty() && !is_non_angle_reply(*answer) && !is_confirmation(*answer)) {
            std::string_view rest = *answer;
            for (std::string_view label : {"我来给角度", "我另给角度"}) {
                // At most one label is cut, then any run of separators: "我来给角度： 关注担保风险" leaves
                // "关注担保风险".
                if (rest.starts_with(label)) {
                    rest.remove_prefix(label.size());
                    break;
                }
            }
            for (bool cut = true; cut;) {
                cut = false;
                for (std::string_view p : {"：", ":", "，", ",", " "}) {
                    if (rest.starts_with(p)) {
                        rest.remove_prefix(p.size());
                        cut = true;
                    }
                }
            }
            // The rest is tested again, because the label itself may have supplied the characters
            // that let the whole answer through.
            if (auto angle = extract_custom_angle(std::string(rest))) {
                return DiligenceEvalGateDecision{DiligenceEvalGateDecision::Kind::angle_given, *angle,
                                                 EvalAngleSource::ask_user_answer, false};
            }
        }
    }
    if (focus) return DiligenceEvalGateDecision{DiligenceEvalGateDecision::Kind::confirm_review_focus, *focus, {}, false};
    return DiligenceEvalGateDecision{DiligenceEvalGateDecision::Kind::need_angle, {}, {}, false};
}

// Builds a copy of the draft without fenced blocks, quoted lines and text in quotation marks, then
// looks for evaluation wording in what is left, so cited words of others do not count as the
// agent's own.
std::optional<std::string> find_conclusive_phrase(std::string_view draft) {
    std::string examined;
    std::vector<char32_t> stack;
    bool fenced = false;
    // The stack outlives the line, so a quotation running over several lines stays left out until
    // its closing mark.
    size_t start = 0;
    while (start <= draft.size()) {
        size_t end = draft.find('\n', start);
        if (end == std::string_view::npos) end = draft.size();
        std::string_view line = draft.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view lead = core::trim_start_unicode_whitespace(line);
        if (lead.starts_with("```")) {
            fenced = !fenced;
        } else if (!fenced && !lead.starts_with(">")) {
            for (char32_t c : scalars(line)) {
                // Each `continue` goes on with the next character of the line, so quotation marks
                // themselves never reach the copy.
                switch (c) {
                    case U'‘': case U'“': case U'「': case U'『': stack.push_back(c); continue;
                    case U'"': case U'\'':
                        // Straight quotes look the same at both ends, so the top of the stack
                        // decides whether one opens or closes.
                        if (!stack.empty() && stack.back() == c) stack.pop_back();
                        else stack.push_back(c);
                        continue;
                    // A closing mark takes effect only when its own opening mark is on top;
                    // otherwise it is dropped and the nesting stays as it was.
                    case U'’': if (!stack.empty() && stack.back() == U'‘') stack.pop_back(); continue;
                    case U'”': if (!stack.empty() && stack.back() == U'“') stack.pop_back(); continue;
                    case U'」': if (!stack.empty() && stack.back() == U'「') stack.pop_back(); continue;
                    case U'』': if (!stack.empty() && stack.back() == U'『') stack.pop_back(); continue;
                    default: break;
                }
                if (stack.empty()) core::append_utf8(examined, c);
            }
        }
        // Skipped lines leave a line feed too, which keeps the text around them from joining into
        // a phrase that the draft does not contain.
        examined.push_back('\n');
        if (end == draft.size()) break;
        start = end + 1;
    }
    for (std::string_view list : {"严重违法失信主体名单", "严重违法失信名单"}) {
        // These list names contain "违法", one of the words searched for below, so naming a list
        // would otherwise read as an evaluation. The search resumes three bytes on, the length of
        // the inserted "□" in UTF-8.
        for (size_t at = examined.find(list); at != std::string::npos; at = examined.find(list, at + 3)) {
            examined.replace(at, list.size(), "□");
        }
    }
    for (std::string_view word : {"存在重大风险", "构成实质性障碍", "建议终止交易", "建议放弃本次交易", "不合规", "违法", "无效"}) {
        if (examined.find(word) != std::string::npos) {
            // The result is a fixed notice and not the phrase that was found.
            return std::string("尽调默认只写事实；法律评价请走『法律评价』任务并由律师给出角度");
        }
    }
    return std::nullopt;
}

}  // namespace qm::output_gates

/*
 * Checks and normalizes the user's texts, writes them with the clues and the working rules into
 * the fixed first message, and reads the question back out of such a message. Texts are decoded to
 * Unicode scalars first, so limits and neighbour checks work on characters, not bytes. Writer and
 * reader share the opening line and the framing separator; if either changes, messages composed
 * before are no longer recognised and come back whole. The writer inserts question and framing as
 * they are, so they must have gone through the validators.
 */
#include "tools/legal_research/start_message.h"

#include <array>

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::legal_research {

namespace {

// Both limits count scalars and are inclusive: 4000 passes, 4001 is refused.
constexpr std::size_t kQuestionMax = 4000;
constexpr std::size_t kFramingMax = 100;
constexpr std::string_view kSkillLine = "按技能 legal-question-brief 研究下面的法律问题；这个技能没有安装时，按下面写明的流程办。\n\n";
// Opens with a blank line and runs up to the first framing value, which makes it the mark where
// the reader ends the question.
constexpr std::string_view kFramingSeparator = "\n\n【口径】\n代表：";
constexpr std::string_view kUnlimited = "未限定";

// Stops at a step of length zero, without which the loop would not move on; what was decoded so
// far is returned.
std::u32string scalars(std::string_view text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto step = core::decode_utf8_at(text, at);
        if (step.length == 0) break;
        out.push_back(step.scalar);
        at += step.length;
    }
    return out;
}

std::string utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) core::append_utf8(out, c);
    return out;
}

// Covers the control characters below the space, DEL (0x7F) and the range 0x80 to 0x9F. Tab and
// line breaks fall under it too, so callers that allow them make an exception.
bool is_c0_or_c1(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Turns each run of white space into one space and drops it at both ends: " a \t b " becomes "a
// b".
std::string collapse_white_space(std::u32string_view text) {
    std::u32string out;
    bool pending = false;
    for (char32_t c : text) {
        if (core::is_unicode_whitespace(c)) {
            // Leading space is dropped because nothing has been written yet; trailing space
            // because the pending blank is written only before a further character.
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(U' ');
        pending = false;
        out.push_back(c);
    }
    return utf8(out);
}

// The code must not contain a colon, since the log line for refusals cuts the text at the first
// one.
std::string coded(std::string_view code, std::string_view message) { return fmt::format("{}: {}", code, message); }

struct FlowShape {
    std::string_view label;
    std::vector<std::string_view> sections;
};
// Indexed by the numeric value of ResearchFlow, so the entries have to stay in the order of that
// enum.
const std::array<FlowShape, 3>& flow_shapes() {
    static const std::array<FlowShape, 3> shapes = {{
        {"快速答复", {"答复", "理由", "依据", "待核事项"}},
        {"条款效力审查", {"条款原文与性质", "效力规则", "裁判口径", "例外与风险", "待律师判断的问题", "待核事项"}},
        {"法条梳理", {"规范清单（按效力层级）", "逐条要点", "新旧衔接", "待核事项"}},
    }};
    return shapes;
}

// Deliberately narrow: a Chinese character beside XX does not count, so 第XX条 is still seen as a
// blank to fill.
bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_chinese_numeral(char32_t c) { return std::u32string_view(U"一二三四五六七八九十百千万零两〇").find(c) != std::u32string_view::npos; }
bool starts_with_any(std::u32string_view text, std::initializer_list<std::u32string_view> heads) {
    for (auto h : heads)
        if (text.starts_with(h)) return true;
    return false;
}

}  // namespace

// Checks emptiness, then length, then control characters, so a text with several faults reports
// the first of these. The result is trimmed at the ends but keeps its inner line breaks.
std::expected<std::string, std::string> validate_research_question(std::string_view question) {
    const std::string trimmed(core::trim_unicode_whitespace(question));
    if (trimmed.empty()) return std::unexpected(coded("research_question_empty", "请先写下要研究的问题"));
    const auto chars = scalars(trimmed);
    if (chars.size() > kQuestionMax)
        return std::unexpected(coded("research_question_too_long", fmt::format("问题最多 {} 字", kQuestionMax)));
    for (char32_t c : chars)
        if (is_c0_or_c1(c) && c != U'\t' && c != U'\n' && c != U'\r')
            return std::unexpected(coded("research_question_invalid", "问题里有无法识别的字符，请重新输入"));
    return trimmed;
}

// Absent and blank values both become the "not limited" wording. Length is checked after
// collapsing, so runs of blanks do not count against the limit.
std::expected<std::string, std::string> normalize_research_framing(const std::optional<std::string>& value) {
    if (!value) return std::string(kUnlimited);
    const std::string joined = collapse_white_space(scalars(*value));
    if (joined.empty()) return std::string(kUnlimited);
    const auto chars = scalars(joined);
    if (chars.size() > kFramingMax)
        return std::unexpected(coded("research_framing_too_long", fmt::format("口径每一项最多 {} 字", kFramingMax)));
    // Tabs and line breaks have become spaces by now, so no exception is needed as there is for
    // the question.
    for (char32_t c : chars)
        if (is_c0_or_c1(c)) return std::unexpected(coded("research_framing_invalid", "口径里有无法识别的字符，请重新输入"));
    return joined;
}

// Scans once from left to right; each branch either finds a blank to fill or steps past the
// characters it has judged.
bool has_unfilled_placeholder(std::string_view question) {
    const auto t = scalars(question);
    const std::size_t n = t.size();
    for (std::size_t i = 0; i < n;) {
        const char32_t c = t[i];
        if (c == U'X' || c == U'x') {
            std::size_t j = i;
            while (j < n && (t[j] == U'X' || t[j] == U'x')) ++j;
            // The run must have two or more X and no ASCII letter or digit on either side: AXX1 is
            // a model number, not a blank.
            const bool before_ok = i == 0 || !is_ascii_alnum(t[i - 1]);
            const bool after_ok = j == n || !is_ascii_alnum(t[j]);
            if (j - i >= 2 && before_ok && after_ok) return true;
            // Goes past the whole run, so a rejected one is not tested again from its middle.
            i = j;
            continue;
        }
        if (i + 1 < n) {
            const char32_t d = t[i + 1];
            const auto underscore = [](char32_t x) { return x == U'_' || x == U'＿'; };
            if (underscore(c) && underscore(d)) return true;
            if ((c == U'×' && d == U'×') || (c == U'□' && d == U'□')) return true;
            if (c == U'〇' && d == U'〇') {
                // A numeral in front or 年 behind makes this part of a number or year, as in 二〇〇八年.
                // 〇〇公司 has neither and counts as a blank.
                const bool numeral_before = i > 0 && is_chinese_numeral(t[i - 1]);
                const bool year_after = i + 2 < n && t[i + 2] == U'年';
                if (!numeral_before && !year_after) return true;
                i += 2;
                continue;
            }
            if (c == U'某' && d == U'某') {
                // A Chinese character directly in front is taken as a surname, as in 张某某.
                const bool name_before = i > 0 && t[i - 1] >= 0x3400 && t[i - 1] <= 0x9FFF;
                const std::u32string_view rest(t.data() + i + 2, n - i - 2);
                // The exclusions are needed because 法院 and 法人 also begin with 法, and 罪名 and 罪行
                // with 罪, which would otherwise match below.
                if (!name_before && !starts_with_any(rest, {U"法定", U"法院", U"法人", U"罪名", U"罪行"}) &&
                    starts_with_any(rest, {U"罪", U"法", U"条例", U"规定", U"办法"}))
                    return true;
                i += 2;
                continue;
            }
        }
        ++i;
    }
    return false;
}

// Spacing controls are kept so that collapsing turns them into a space: "a\nb" gives "a b". Other
// controls vanish without one, so a bell between a and b gives "ab".
std::string normalize_research_text(std::string_view text) {
    std::u32string kept;
    for (char32_t c : scalars(text)) {
        const bool spacing = c == U'\t' || c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85;
        if (is_c0_or_c1(c) && !spacing) continue;
        kept.push_back(c);
    }
    return collapse_white_space(kept);
}

// Normalizes before cutting, so the 80 characters are not spent on blanks or controls.
std::string clip_research_text(std::string_view text) {
    return std::string(core::prefix_scalars(normalize_research_text(text), 80));
}

// A blank date becomes no date, which lets it compare equal to a reference that was sent without
// one.
law_db::LawArticleIdentityInput trim_law_article_identity(const law_db::LawArticleIdentityInput& identity) {
    law_db::LawArticleIdentityInput out;
    out.law_name = core::trim_unicode_whitespace(identity.law_name);
    out.article_number = core::trim_unicode_whitespace(identity.article_number);
    out.article_suffix = core::trim_unicode_whitespace(identity.article_suffix);
    if (identity.effective_date) {
        std::string d(core::trim_unicode_whitespace(*identity.effective_date));
        if (!d.empty()) out.effective_date = std::move(d);
    }
    return out;
}

// Each way through the clue section ends with an empty line, so the plan heading that follows
// stands apart whatever clues there are.
std::string compose_research_start_message(const ResearchStartContext& c) {
    std::string m;
    m += kSkillLine;
    m += "【问题】\n" + c.question;
    m += fmt::format("{}{}｜地域：{}｜时点：{}\n", kFramingSeparator, c.stance, c.region, c.time_point);
    m += "这三项已经由我选定，不用再用 ask_user 问我；写「未限定」的就是我没有限定，后文不要自行假设。\n";
    if (c.has_unfilled_placeholder)
        m += "问题里有没填的空（下划线、“××”或“某某”一类的占位）：在检索计划「还缺的口径」里点出来是哪一处，不要自行猜测补全。\n";
    m += "\n【即查看到的线索】\n";
    const std::string_view warning = "以下只是线索，不是依据：没有用取条工具取回原文之前，不得引用，也不得写成已核对。\n";
    // Dereferences the list, so it may be called only after checking that it is set.
    const auto unreadable_line = [&] {
        return fmt::format("有 {} 条法条线索没能回读核对：{}。这不是「核不过」，是这一轮没法问 NAS；请直接用取条工具查这些条文。\n",
                           c.unreadable_law_clue_count, *c.unreadable_law_clue_list);
    };
    // Shared by the branch with articles and the one with entries alone, so the notes' restriction
    // and the unreadable line read the same in both.
    const auto kb_part = [&] {
        if (!c.kb_clues.empty()) {
            m += fmt::format("知识库材料（{} 条）：\n", c.kb_clues.size());
            for (const auto& k : c.kb_clues) m += fmt::format("- {}｜{}\n", k.relative_path, k.title);
        }
        if (!c.note_clues.empty()) {
            m += fmt::format("研究笔记（{} 条，律师已核，只作检索线索）：\n", c.note_clues.size());
            for (const auto& k : c.note_clues) m += fmt::format("- {}｜{}\n", k.relative_path, k.title);
            m += "研究笔记不得当作法源或裁判依据引用，也不进答复和附录；笔记里提到的条文和案例，要重新取回原文再引。\n";
        }
        if (c.unreadable_law_clue_list) m += unreadable_line();
        m += "\n";
    };
    if (!c.law_clues.empty()) {
        m += warning;
        if (c.order_note) m += *c.order_note + "\n";
        m += fmt::format("法条（{} 条）：\n", c.law_clues.size());
        for (const auto& law : c.law_clues) {
            // A missing or blank date is stated openly as not marked in the library, so the entry
            // is not left with empty brackets.
            const std::string date = law.effective_date && !core::is_blank(*law.effective_date)
                                         ? fmt::format("施行日 {}", core::trim_unicode_whitespace(*law.effective_date))
                                         : std::string("库里未标施行日");
            m += fmt::format("- 《{}》{}{}（{}）\n", clip_research_text(law.law_name), clip_research_text(law.article_number),
                             clip_research_text(law.article_suffix), date);
        }
        kb_part();
    } else if (!c.kb_clues.empty() || !c.note_clues.empty()) {
        m += warning;
        kb_part();
    } else if (c.unreadable_law_clue_list) {
        // No warning here: nothing is listed that could be mistaken for an authority.
        m += unreadable_line() + "\n";
    } else {
        m += "这次没有带来线索，请直接检索。\n\n";
    }
    m += "【先写检索计划，再开始检索】\n";
    m += "先在对话里按下面的固定格式写一段检索计划，写完不用等我确认，直接开始检索；我看到不对会打断你。\n";
    m += "检索计划\n我的理解：（一两句话复述问题和口径）\n准备查的检索句：（2 到 4 条；行话要改写成不含行话的完整描述）\n";
    m += "还缺的口径：（没有就写“无”）\n\n";
    m += "【要求】\n";
    // Without a library the text also tells the model not to try its tools, besides naming the
    // shorter search order.
    m += c.has_law_library
             ? "- 找法条按这个顺序：先用法条库的取条工具；法条库没有的，到本机知识库找同一部法同一条的原文；仍没有的，用元典取。"
             : "- 这次没有法条库，法条直接到本机知识库和元典找：先到本机知识库找同一部法同一条的原文；没有的，用元典取。不要去试法条库的取条工具。";
    m += "\n";
    m += "- 法条和案例都可以用元典查。能查的几处都没有的，写“待核”，并写明查过哪几处。\n";
    m += "- 法条和案例都要用工具取回原文后才能引用；线索以外的依据也可以查。\n";
    m += "- 线索里的依据取不到原文、读不准的，写“未检到”或“待核”，不得凭记忆补条号、案号和日期。\n";
    m += "- 律师还没有逐条采用时，时效未核的条文不作依据：只写进「需要注意」或「待核事项」，并写明时效未核，不写进答复和理由。\n";
    m += "- 依据和检索记录由应用在「检索结果」里列出。先在对话里给“答复、理由、需要注意”；需要成稿时我会点「形成答复稿」。\n";
    // The flow must be one of the three enum values, as the index is not checked.
    const auto& shape = flow_shapes()[static_cast<std::size_t>(c.flow)];
    std::string sections;
    for (auto s : shape.sections) sections += (sections.empty() ? "" : "；") + std::string(s);
    m += fmt::format("- 答复稿的结构（{}）：{}。", shape.label, sections);
    return m;
}

// The reverse of the writer. If the opening, the separator or the question itself is missing, it
// returns the whole message trimmed, so a conversation begun with free text still yields something
// to show.
std::string research_question_from_start_message(std::string_view message) {
    const std::string_view whole = core::trim_unicode_whitespace(message);
    std::string_view rest = core::trim_start_unicode_whitespace(message);
    const std::string head = std::string(kSkillLine) + "【问题】\n";
    if (!rest.starts_with(head)) return std::string(whole);
    rest.remove_prefix(head.size());
    // Takes the first separator; the framing and everything behind it are cut off.
    const auto at = rest.find(kFramingSeparator);
    if (at == std::string_view::npos) return std::string(whole);
    const std::string_view question = core::trim_unicode_whitespace(rest.substr(0, at));
    if (question.empty()) return std::string(whole);
    return std::string(question);
}

}  // namespace qm::legal_research

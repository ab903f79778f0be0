// Whether a judge signed a judgment, the grounds and reasons of a reversal,
// and the compaction every comparison goes through.
#include <algorithm>
#include <array>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "law/judge_reference/judge_reference.h"

namespace qm::judge_reference {

namespace {

// Counted in characters after compaction, not in bytes; a longer tail is not searched.
constexpr std::size_t kTailLimit = 1500;

// The pieces are views into the argument, which must outlive them. Each keeps its end mark, except
// a line break, which the trimming removes; blank pieces are dropped.
std::vector<std::string_view> split_sentences(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0, pos = 0;
    auto push = [&](std::size_t end) {
        std::string_view s = core::trim_unicode_whitespace(text.substr(start, end - start));
        if (!s.empty()) out.push_back(s);
        start = end;
    };
    while (pos < text.size()) {
        auto step = core::decode_utf8_at(text, pos);
        pos += step.length;
        if (step.scalar == '\n' || step.scalar == ';' || step.scalar == U'。' || step.scalar == U'；') push(pos);
    }
    // Text after the last end mark still counts as a sentence.
    if (start < text.size()) push(text.size());
    return out;
}

bool has(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }
template <std::size_t N>
bool has_any(std::string_view s, const std::array<std::string_view, N>& words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return has(s, w); });
}

}  // namespace

std::string compact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (auto s : core::Utf8Scalars(text)) {
        if (core::is_unicode_whitespace(s.scalar)) continue;
        // With one bracket form, a key such as （二）项 also finds (二)项 in the source.
        if (s.scalar == '(') out += "（";
        else if (s.scalar == ')') out += "）";
        else core::append_utf8(out, s.scalar);
    }
    return out;
}

// A member without a usable name is rejected, while a missing or non-string role only leaves the
// role empty.
std::optional<PanelMember> parse_panel_member(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto name = value.find("name");
    if (name == value.end() || !name->is_string()) return std::nullopt;
    PanelMember m;
    m.name = compact_text(name->get<std::string>());
    if (m.name.empty()) return std::nullopt;
    if (auto role = value.find("role"); role != value.end() && role->is_string())
        m.role = std::string(core::trim_unicode_whitespace(role->get<std::string>()));
    return m;
}

JudgeSignatureMatch match_judge_signature(const Json& detail, std::string_view judge_name) {
    using Kind = JudgeSignatureMatch::Kind;
    const std::string judge = compact_text(judge_name);
    if (judge.empty()) return {};
    if (detail.is_object()) {
        if (auto roster = detail.find("judge"); roster != detail.end() && roster->is_array()) {
            std::vector<PanelMember> members;
            for (const auto& v : *roster)
                if (auto m = parse_panel_member(v)) members.push_back(std::move(*m));
            // A roster with at least one usable name settles the question: if the judge is not on
            // it, the tail is not consulted. Only an empty or unusable roster falls through to the
            // text.
            if (!members.empty()) {
                JudgeSignatureMatch r;
                r.roster_size = members.size();
                auto it = std::ranges::find_if(members, [&](const PanelMember& m) { return m.name == judge; });
                if (it == members.end()) {
                    r.kind = Kind::not_found;
                    return r;
                }
                r.kind = Kind::roster;
                if (!it->role.empty()) r.role = it->role;
                return r;
            }
        }
    }
    std::string tail;
    if (detail.is_object())
        if (auto ww = detail.find("ww"); ww != detail.end() && ww->is_string())
            tail = std::string(core::trim_unicode_whitespace(ww->get<std::string>()));
    // The length is measured on the compacted text, but the search runs on the tail as written,
    // because its blanks and line breaks show where a name ends.
    if (tail.empty() || core::count_scalars(compact_text(tail)) > kTailLimit) return {};
    std::string name_pattern;
    // Each character is escaped and blanks are allowed between neighbours, so 张三 also matches 张 三.
    // Line breaks are not allowed inside a name.
    for (auto s : core::Utf8Scalars(judge)) {
        if (!name_pattern.empty()) name_pattern += "[ \\t\\x{3000}]*";
        std::string ch;
        core::append_utf8(ch, s.scalar);
        name_pattern += core::Regex::escape(ch);
    }
    // The closing group demands white space or the end of the text; without it 张三 would match the
    // start of 张三丰.
    auto regex = core::Regex::compile("(审判长|代理审判员|审判员|人民陪审员)[ \\t\\x{3000}]*" + name_pattern +
                                      "(?:[\\s\\x{3000}]|$)");
    JudgeSignatureMatch r;
    r.kind = Kind::not_found;
    if (!regex) return r;
    if (auto m = regex->find(tail)) {
        r.kind = Kind::tail_text;
        r.role = std::string(m->str(1));
    }
    return r;
}

std::string article177_reason_hint(std::string_view cited_articles) {
    static constexpr std::string_view kArticle = "第一百七十七条";
    static const std::array<std::string_view, 3> kLabels{"适用法律错误（民诉法第一百七十七条第一款第（二）项）",
                                                         "基本事实不清（民诉法第一百七十七条第一款第（三）项）",
                                                         "严重违反法定程序（民诉法第一百七十七条第一款第（四）项）"};
    static const std::array<std::pair<std::string_view, std::size_t>, 6> kKeys{
        {{"（二）项", 0}, {"（三）项", 1}, {"（四）项", 2}, {"第二项", 0}, {"第三项", 1}, {"第四项", 2}}};
    const std::string text = compact_text(cited_articles);
    std::vector<std::size_t> added;
    // Each mention of the article is examined in its own window, so items are credited to the
    // mention they follow.
    for (std::size_t at = text.find(kArticle); at != std::string::npos; at = text.find(kArticle, at + kArticle.size())) {
        std::string_view window = core::prefix_scalars(std::string_view(text).substr(at), 90);
        // The article's name is seven characters long; searching behind it keeps the window from
        // being cut at its own 第一百.
        const std::size_t after_first = core::byte_offset_of_scalar(window, 7);
        // The next article numbered from one hundred up ends the window. In
        // 第一百七十七条第一款第三项；第一百七十条第四项 only item three remains.
        if (auto again = window.find("第一百", after_first); again != std::string_view::npos) window = window.substr(0, again);
        // Two spellings share one label index, and the search in added keeps a label from
        // appearing twice.
        for (auto [key, label] : kKeys)
            if (has(window, key) && std::ranges::find(added, label) == added.end()) added.push_back(label);
    }
    std::string out;
    for (auto i : added) out += (out.empty() ? "" : "；") + std::string(kLabels[i]);
    return out;
}

// Three passes collect sentence indexes by importance, and the limit is then spent in that order,
// not in text order. Changing the order of the passes changes what survives a small limit.
ReasoningExcerpt extract_reasoning_excerpt(std::string_view reasoning, std::size_t limit) {
    if (limit == 0) return {};
    static const std::array<std::string_view, 6> kReversal{"撤销", "发回", "改判", "不当", "错误", "不清"};
    static const std::array<std::string_view, 3> kFirst{"一审", "原审", "原判"};
    static const std::array<std::string_view, 8> kReasons{"事实不清", "基本事实", "违反法定程序", "适用法律错误",
                                                          "适用法律不当", "遗漏", "必须参加诉讼", "审理程序"};
    const auto sentences = split_sentences(reasoning);
    std::vector<std::size_t> picked;
    auto add = [&](std::size_t i) {
        if (std::ranges::find(picked, i) == picked.end()) picked.push_back(i);
    };
    // Strongest evidence first: a sentence that names the first instance and also has a word of
    // reversal or error.
    for (std::size_t i = 0; i < sentences.size(); ++i)
        if (has_any(sentences[i], kReversal) && has_any(sentences[i], kFirst)) add(i);
    // Only the first concluding sentence is used, followed by up to three sentences before it.
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const auto s = sentences[i];
        if (!has(s, "综上") && !(has(s, "依照") && has(s, "规定"))) continue;
        add(i);
        // The test avoids unsigned wrap-around near the start: for i = 1 the loop runs from 0, for
        // i = 5 from 2.
        for (std::size_t k = i >= 3 ? i - 3 : 0; k < i; ++k) add(k);
        break;
    }
    for (std::size_t i = 0; i < sentences.size(); ++i)
        if (has_any(sentences[i], kReasons)) add(i);
    ReasoningExcerpt out;
    // Without a keyword the opening of the reasoning serves as the excerpt, at most 300
    // characters, and keyword_hit stays false.
    if (picked.empty()) {
        out.text = std::string(core::prefix_scalars(core::trim_unicode_whitespace(reasoning), std::min<std::size_t>(limit, 300)));
        return out;
    }
    out.keyword_hit = true;
    std::size_t chars = 0;
    for (auto i : picked) {
        // Line breaks count towards the limit too, so it is checked again after adding one; limit
        // - chars below is therefore never zero or negative.
        if (chars >= limit) break;
        if (!out.text.empty()) {
            out.text += "\n";
            ++chars;
        }
        if (chars >= limit) break;
        const std::string_view part = core::prefix_scalars(sentences[i], limit - chars);
        out.text += part;
        chars += core::count_scalars(part);
    }
    return out;
}

std::string clean_judgment_text(std::string_view text) {
    // A "<" without a ">" within the next 200 characters is kept as text, so a stray sign cannot
    // swallow a long passage.
    return compact_text(QM_REGEX("<[^>]{1,200}>", "html tag regex").replace_all(text, ""));
}

}  // namespace qm::judge_reference

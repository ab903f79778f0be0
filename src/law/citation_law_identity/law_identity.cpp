/*
 * Turns written law citations into comparable identities of title, optional version and article
 * number, and finds the candidates a citation means. A citation is split at its article number;
 * the name part and the number part are parsed separately, and candidates go through the same two
 * parsers, so different spellings can meet. Resolution prefers no answer to a doubtful one: it
 * comes back empty when the matches disagree. The numeral writer at the end works in the other
 * direction, from number to Chinese text.
 */
#include "law/citation_law_identity/law_identity.h"

#include <algorithm>
#include <set>

#include "law/citation_law_identity/law_key.h"
#include "foundation/core/utf8.h"

namespace qm::citation_law_identity {

namespace {

constexpr std::string_view kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Indexed by decimal place counted from the right, which limits one group to four digits.
constexpr std::string_view kUnits[] = {"", "十", "百", "千"};

// 1 to 9999 by the place scheme, without the leading 一十 shortening.
std::string below_ten_thousand(std::uint32_t n) {
    // A run of inner zeros gives a single 零, and trailing ones are cut off at the end: 1005
    // becomes 一千零五 and 1200 becomes 一千二百. For 0 the result is empty, so callers must deal with
    // zero themselves.
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        const int d = digits[i] - '0';
        const size_t place = digits.size() - 1 - i;
        if (d != 0) {
            out += kDigits[d];
            out += kUnits[place];
        } else if (place != 0 && !out.ends_with("零")) {
            out += "零";
        }
    }
    while (out.ends_with("零")) out.erase(out.size() - std::string_view("零").size());
    return out;
}

std::string numeral(std::uint32_t n) {
    if (n < 10000) return below_ten_thousand(n);
    // The number is split at 亿 or 万 and both halves are written by the same function.
    const std::uint32_t unit = n >= 100'000'000 ? 100'000'000 : 10'000;
    const std::uint32_t high = n / unit, low = n % unit;
    std::string out = numeral(high) + (unit == 10'000 ? "万" : "亿");
    if (low != 0) {
        // A 零 marks an empty leading place in the lower part: 10500 splits into 1 and 500, and as
        // 500 is below 1000 the result is 一万零五百.
        if (low < unit / 10) out += "零";
        out += numeral(low);
    }
    return out;
}


// The characters of a text with their byte offsets; a malformed byte is its
// own one-byte character.
struct Char {
    std::size_t at;
    std::string_view text;
    char32_t scalar;
};
std::vector<Char> chars_of(std::string_view text) {
    std::vector<Char> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        // Stepping one byte over malformed input keeps the loop moving. The replacement scalar
        // matches no numeral or white space, while `text` still holds the original byte.
        const std::size_t n = step.length == 0 ? 1 : step.length;
        out.push_back({pos, text.substr(pos, n), step.length == 0 ? U'\uFFFD' : step.scalar});
        pos += n;
    }
    return out;
}

std::string drop_whitespace(std::string_view text) {
    std::string out;
    for (const Char& c : chars_of(text))
        if (!core::is_unicode_whitespace(c.scalar)) out.append(c.text);
    return out;
}

bool is_open(std::string_view c) { return c == "(" || c == "（"; }
bool is_close(std::string_view c) { return c == ")" || c == "）"; }

// Tells a version note such as （2020年修正） from other bracketed words such as （试行）, which do not
// count as a version.
bool holds_version_mark(std::string_view content) {
    return content.find("修") != std::string_view::npos || content.find("年") != std::string_view::npos ||
           std::any_of(content.begin(), content.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int numeral_digit(char32_t c) {
    switch (c) {
    case U'〇': case U'零': return 0;
    case U'一': return 1;
    case U'二': case U'两': return 2;
    case U'三': return 3;
    case U'四': return 4;
    case U'五': return 5;
    case U'六': return 6;
    case U'七': return 7;
    case U'八': return 8;
    case U'九': return 9;
    default: return -1;
    }
}

}  // namespace

std::optional<std::uint32_t> parse_article_number_value(std::string_view text) {
    std::string_view t = core::trim_unicode_whitespace(text);
    // Both marks are optional, so 第五条, 五 and 5 give the same value.
    if (t.starts_with("第")) t.remove_prefix(std::string_view("第").size());
    if (t.ends_with("条")) t.remove_suffix(std::string_view("条").size());
    const std::string s = drop_whitespace(t);
    if (s.empty()) return std::nullopt;
    if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t v = 0;
        for (char c : s) {
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit, so the 64-bit value cannot wrap on a long input.
            if (v > 0xFFFFFFFFull) return std::nullopt;
        }
        return static_cast<std::uint32_t>(v);
    }
    const auto cs = chars_of(s);
    // One unit character switches the whole text to place reading; without one the digits are
    // simply strung together, so 五八五 and 五百八十五 both give 585.
    const bool positional = std::any_of(cs.begin(), cs.end(), [](const Char& c) {
        return c.scalar == U'十' || c.scalar == U'百' || c.scalar == U'千';
    });
    std::uint64_t total = 0, pending = 0;
    for (const Char& c : cs) {
        if (const int d = numeral_digit(c.scalar); d >= 0) {
            if (positional) pending = static_cast<std::uint64_t>(d);
            else total = total * 10 + static_cast<std::uint64_t>(d);
        } else if (positional && (c.scalar == U'十' || c.scalar == U'百' || c.scalar == U'千')) {
            const std::uint64_t unit = c.scalar == U'十' ? 10 : c.scalar == U'百' ? 100 : 1000;
            // A unit with no digit before it counts once, so 十五 is 10 + 5. In 一千零五 the 零 merely
            // resets the pending digit, giving 1000 + 5.
            total += (pending == 0 ? 1 : pending) * unit;
            pending = 0;
        } else {
            // 万 and 亿 end up here too, so Chinese numerals written with them are not read.
            return std::nullopt;
        }
        if (total > 0xFFFFFFFFull) return std::nullopt;
    }
    // The last digit has no unit behind it and is still pending: the final 五 in 五百八十五 is added to
    // 580.
    total += pending;
    if (total > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(total);
}

std::string strip_parenthesized_text(std::string_view text) { return strip_version_notes(text); }

std::optional<std::string> law_version_key(std::string_view group) {
    std::string out;
    for (const Char& c : chars_of(group)) {
        // Leaving out brackets, white space and 年 lets （2020年修正） and 2020修正 share the key 2020修正.
        if (core::is_unicode_whitespace(c.scalar) || is_open(c.text) || is_close(c.text) || c.text == "年") continue;
        out.append(c.text);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<LawIdentity> parse_law_identity(std::string_view text) {
    // A name containing 修正案 gets no identity at all.
    if (text.find("修正案") != std::string_view::npos) return std::nullopt;
    // A set, so the same version note given twice still counts as one.
    std::set<std::string> keys;
    std::optional<std::string> group;
    for (const Char& c : chars_of(text)) {
        if (is_open(c.text)) {
            // An opening bracket starts the group afresh, so of nested brackets just the innermost
            // content is examined. A group that is not closed is ignored.
            group = std::string();
        } else if (is_close(c.text)) {
            if (group && holds_version_mark(*group)) {
                auto key = law_version_key(*group);
                if (!key) return std::nullopt;
                keys.insert(std::move(*key));
            }
            group.reset();
        } else if (group) {
            group->append(c.text);
        }
    }
    // Two different version notes leave the version undecided.
    if (keys.size() > 1) return std::nullopt;
    LawIdentity identity{canonical_law_key(text), std::nullopt};
    if (identity.title.empty()) return std::nullopt;
    if (!keys.empty()) identity.version = *keys.begin();
    return identity;
}

std::optional<LawArticleIdentity> parse_law_article_citation(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    // Searching from the end finds the article number behind the name. For 《民法典》第585条第2款 it finds
    // 第2款, which has no 条 after it, so a citation down to the paragraph is refused.
    const std::size_t di = t.rfind("第");
    if (di == std::string_view::npos) return std::nullopt;
    const std::size_t ti = t.find("条", di);
    if (ti == std::string_view::npos) return std::nullopt;
    const std::size_t after = ti + std::string_view("条").size();
    if (!core::trim_unicode_whitespace(t.substr(after)).empty()) return std::nullopt;
    const auto article = parse_article_number_value(t.substr(di, after - di));
    if (!article || *article == 0) return std::nullopt;
    const auto identity = parse_law_identity(core::trim_unicode_whitespace(t.substr(0, di)));
    if (!identity) return std::nullopt;
    // These marks in the title point to more than one article: in 《民法典》第1条、第2条 the name part would
    // still contain 第1条、.
    for (std::string_view bad : {"第", "条", "、"})
        if (identity->title.find(bad) != std::string::npos) return std::nullopt;
    return LawArticleIdentity{identity->title, identity->version, *article};
}

std::expected<LawArticleIdentity, std::string> identify_law_article_pair(std::string_view law_name,
                                                                         std::uint32_t article) {
    static const std::string kUnidentifiable = "法条身份无法识别";
    if (core::count_scalars(law_name) > 120 || article < 1 || article > 9999)
        return std::unexpected(kUnidentifiable);
    // The pair is written out as a citation and parsed like any other, so both routes give the
    // same identity for the same law.
    auto identity = parse_law_article_citation("《" + std::string(law_name) + "》第" + std::to_string(article) + "条");
    if (!identity) return std::unexpected(kUnidentifiable);
    return *identity;
}

std::string compact_law_name(std::string_view law_name) {
    std::string t = strip_parenthesized_text(law_name);
    for (std::string_view what : {"中华人民共和国", "《", "》"}) t = core::replace_every(t, what, "");
    return drop_whitespace(t);
}

std::optional<ResolvedLawCitation> resolve_law_citation(std::string_view citation,
                                                        const std::vector<LawCitationCandidate>& candidates) {
    const auto cited = parse_law_article_citation(citation);
    if (!cited) return std::nullopt;
    struct Match {
        std::optional<std::string> effective;
        std::size_t index;
        std::optional<std::string> regulation_id;
    };
    std::vector<Match> matches;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const LawCitationCandidate& c = candidates[i];
        const auto identity = parse_law_identity(c.law);
        if (!identity) continue;
        const auto number = parse_article_number_value(c.article);
        if (!number || *number != cited->article || identity->title != cited->title) continue;
        std::optional<std::string> own;
        if (c.version) own = law_version_key(*c.version);
        // A candidate whose version field contradicts the note in its own name ends the whole
        // search, instead of being passed over.
        if (own && identity->version && *own != *identity->version) return std::nullopt;
        std::optional<std::string> effective = own ? own : identity->version;
        // A cited version must be met exactly, so a candidate without a version drops out as well.
        // A citation without a version lets all versions through to the agreement check below.
        if (cited->version && effective != cited->version) continue;
        std::optional<std::string> id;
        if (c.regulation_id && !core::is_blank(*c.regulation_id)) id = c.regulation_id;
        matches.push_back({std::move(effective), i, std::move(id)});
    }
    // The remaining matches must share one version; one with a version beside one without is also
    // a disagreement.
    if (matches.empty()) return std::nullopt;
    for (const Match& m : matches)
        if (m.effective != matches.front().effective) return std::nullopt;
    // Equal titles and versions may still hide different texts. Two distinct regulation ids, or
    // two distinct compact names that mention the supreme court or procuratorate, give no answer.
    // Blank ids were left out above and do not count as different.
    std::set<std::string> ids, supreme;
    for (const Match& m : matches) {
        if (m.regulation_id) ids.insert(*m.regulation_id);
        const std::string& law = candidates[m.index].law;
        if (law.find("最高人民法院") != std::string::npos || law.find("最高人民检察院") != std::string::npos)
            supreme.insert(compact_law_name(law));
    }
    if (ids.size() > 1 || supreme.size() > 1) return std::nullopt;
    // A short title such as 民法典解释 may fit several interpretations. Its stem gives the prefix
    // 最高人民法院关于适用民法典, which fits both 最高人民法院关于适用民法典婚姻家庭编的解释 and 最高人民法院关于适用民法典继承编的解释; if both are
    // candidates with the cited article number, nothing is returned.
    for (std::string_view suffix : {"解释", "规定"}) {
        if (!cited->title.ends_with(suffix)) continue;
        const std::string_view trimmed = core::trim_unicode_whitespace(citation);
        std::string head(trimmed.substr(0, trimmed.rfind("第")));
        for (std::string_view mark : {"《", "》"}) head = core::replace_every(head, mark, "");
        head = drop_whitespace(head);
        // A citation that begins with the issuing body, or whose title is just the suffix, skips
        // this check and keeps its matches.
        if (head.starts_with("最高人民法院") || head.starts_with("最高人民检察院") || cited->title == suffix) break;
        const std::string prefix =
            "最高人民法院关于适用" + cited->title.substr(0, cited->title.size() - suffix.size());
        std::set<std::string> interpretations;
        // Goes over all candidates, not just the matches, because the rival names usually have a
        // different title key.
        for (const LawCitationCandidate& c : candidates) {
            const auto number = parse_article_number_value(c.article);
            if (!number || *number != cited->article) continue;
            const std::string compact = compact_law_name(c.law);
            if (compact.starts_with(prefix) && compact.ends_with(suffix)) interpretations.insert(compact);
        }
        if (interpretations.size() > 1) return std::nullopt;
        break;
    }
    ResolvedLawCitation out{cited->title, matches.front().effective, cited->article, {}, false};
    // The indices refer to `candidates` and keep its order. One match that is not current is
    // enough to mark the whole result.
    for (const Match& m : matches) {
        out.matched.push_back(m.index);
        out.non_current = out.non_current || candidates[m.index].non_current;
    }
    return out;
}

std::string to_chinese_numeral(std::uint32_t number) {
    if (number == 0) return "零";
    std::string out = numeral(number);
    // Only a leading 一十 is shortened: 10 becomes 十 and 100000 becomes 十万, while 110 stays 一百一十.
    if (out.starts_with("一十")) out.erase(0, std::string_view("一").size());
    return out;
}

}  // namespace qm::citation_law_identity

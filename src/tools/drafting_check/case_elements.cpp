// Which of court, judgment date and gist the best-described citation of a
// case number omits, read from the draft's own sentences, list items,
// paragraphs, sections and table rows.
#include <algorithm>
#include <array>
#include <limits>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "tools/drafting_check/drafting_check_internal.h"

namespace qm::drafting_check {

namespace {

// Upper bound on the citations of one case that are examined, both for the procedural test and for
// the search for the best-described one.
constexpr std::size_t kOccurrences = 30;
// Stands in for each case number in the text that is searched. It is no ideograph, so it cannot
// extend a court name or count towards the gist, and it keeps the words on either side of the
// number apart.
constexpr std::string_view kMask = "\xEF\xBF\xBC";  // U+FFFC

// One of these before the number in its sentence marks a reference to a proceeding, not a
// precedent being cited.
const std::array<std::string_view, 12> kProcedural{"撤销",     "维持",     "变更",     "改判",     "不服",     "执行依据",
                                                   "据以执行", "本案案号", "本诉案号", "原审案号", "一审案号", "二审案号"};
// The mere presence of one of these words is accepted as a gist.
const std::array<std::string_view, 9> kHolding{"认为",     "指出",     "明确",     "认定", "裁判要旨",
                                               "裁判观点", "裁判规则", "裁判理由", "要旨"};
// Endings of a short court name that point to a court without naming it: 上级中院 is refused, 北京高院
// accepted.
const std::array<std::string_view, 10> kNotACourt{"上级", "原审", "一审", "二审", "该", "本", "各", "当地", "同级", "管辖"};

// A bare 人民法院 or 本院 does not match; a region, a masked name with 某 or a supreme court form is
// needed. 北京市第一中级人民法院 is read as 北京, 市, 第一, 中级, 人民法院.
const core::Regex& court_regex() {
    return QM_REGEX(
        "最高人民法院|最高法院|最高法|(?:某{1,3}|[一-龥]{2,5}?)(?:省|市|区|县|旗|盟|州)(?:(?:某{1,3}|[一-龥]{2,5}?)(?:区|县|旗|市))?"
        "(?:第[一二三四五六七八九十百]{1,3})?(?:高级|中级|基层)?人民法院|某{1,3}(?:人民)?法院|"
        "[一-龥]{2,5}(?:知识产权|海事|金融|互联网|铁路运输)(?:中级|基层)?法院",
        "court regex");
}
// The minimum of eight characters between the marks keeps short quoted terms from passing as a
// quoted holding.
const core::Regex& quote_regex() {
    static const std::string pattern = std::string("“[^”]{") + "8" + ",}”|「[^」]{" + "8" + ",}」";
    return QM_REGEX(pattern, "quote regex");
}
// Citation boilerplate that says nothing of the case's content, removed before ideographs are
// counted. 案例 stands before 案 so that it goes as a whole; a leftover 例 would count as content.
const core::Regex& filler_regex() {
    return QM_REGEX(
        "(?:民事|刑事|行政|执行)?(?:判决|裁定|调解|决定|裁决)书?|参见|详见|参照|参考|例如|审理法院|裁判日期|案件名称|一案|该案|"
        "类案|案例|案号|案由|关于|作出|日期|法院|见|如|案|中|的|与|和|及|在|于|由|对",
        "filler regex");
}
// Looser than the full-date patterns: a year alone or a year and month match too. It only strips
// dates from the text before the gist count and never proves a judgment date.
const core::Regex& any_date_regex() {
    return QM_REGEX(
        "(?:(?:19|20)[0-9]{2}|[〇○Ｏ零一二三四五六七八九]{4})\\s*年(?:\\s*(?:[0-9]{1,2}|[一二三四五六七八九十]{1,3})\\s*月"
        "(?:\\s*(?:[0-9]{1,2}|[一二三四五六七八九十]{1,3})\\s*[日号])?)?|(?:19|20)[0-9]{2}[-/.][0-9]{1,2}[-/.][0-9]{1,2}",
        "any date regex");
}
// Group 1 is the name before 高院 or 中院, which missing_of tests against kNotACourt.
const core::Regex& short_court_regex() { return QM_REGEX("([一-龥]{2,4})(?:高院|中院)", "short court regex"); }
// Year, month and day must all be there, in Arabic or Chinese numerals, so 2023年5月 alone does not
// satisfy the date.
const core::Regex& cn_full_date_regex() {
    return QM_REGEX(
        "(?:(?:19|20)[0-9]{2}|[〇○Ｏ零一二三四五六七八九]{4})\\s*年\\s*(?:[0-9]{1,2}|[一二三四五六七八九十]{1,3})\\s*月"
        "\\s*(?:[0-9]{1,2}|[一二三四五六七八九十]{1,3})\\s*日",
        "cn full date regex");
}
// Groups 2 and 3 are month and day. The pattern does not limit their values or look at
// neighbouring characters; missing_of does both.
const core::Regex& numeric_date_regex() {
    return QM_REGEX("((?:19|20)[0-9]{2})[-/.]([0-9]{1,2})[-/.]([0-9]{1,2})", "numeric date regex");
}

bool contains_any(std::string_view text, const auto& words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool space_like(char32_t c) { return c == ' ' || c == '\t' || c == U'\u3000'; }

// Indent in columns, with a tab as 4, an ideographic space as 2 and other whitespace as 1, so a
// tab plus an ideographic space gives 6. A blank line also yields a width, which is why callers
// skip blank lines first.
std::size_t indent_width(std::string_view line) {
    std::size_t w = 0;
    for (auto s : core::Utf8Scalars(line)) {
        if (!core::is_unicode_whitespace(s.scalar)) break;
        w += s.scalar == '\t' ? 4 : s.scalar == U'\u3000' ? 2 : 1;
    }
    return w;
}

bool blank(std::string_view line) { return core::is_blank(line); }

// One to six # signs followed by a space, tab or ideographic space. Neither #标题 nor a line of #
// signs alone counts.
bool is_markdown_heading(std::string_view line) {
    std::string_view t = core::trim_start_unicode_whitespace(line);
    std::size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    if (n < 1 || n > 6 || n >= t.size()) return false;
    return space_like(core::decode_utf8_at(t, n).scalar);
}

// Recognises bracketed numerals such as (1) and （十二）, bullets followed by a space, one to three
// digits followed by a closing bracket, 、 or a dot, and Chinese numerals followed by 、.
bool is_list_item_line(std::string_view line) {
    std::string_view t = core::trim_start_unicode_whitespace(line);
    if (t.empty()) return false;
    constexpr std::u32string_view kCn = U"一二三四五六七八九十";
    std::vector<char32_t> c;
    // The cut may split the last character, which does no harm: 40 bytes hold at least ten
    // scalars, and the tests below look no further than the fifth.
    for (auto s : core::Utf8Scalars(t.substr(0, std::min<std::size_t>(t.size(), 40)))) c.push_back(s.scalar);
    auto digit = [](char32_t x) { return x >= '0' && x <= '9'; };
    auto cn = [&](char32_t x) { return kCn.find(x) != std::u32string_view::npos; };
    if (c[0] == '(' || c[0] == U'（') {
        std::size_t k = 1;
        while (k < c.size() && k <= 3 && (digit(c[k]) || cn(c[k]))) ++k;
        // k starts after the bracket, so k >= 2 demands at least one numeral inside.
        if (k >= 2 && k < c.size() && (c[k] == ')' || c[k] == U'）')) return true;
    }
    if ((c[0] == '*' || c[0] == '+' || c[0] == '-') && c.size() > 1 && space_like(c[1])) return true;
    {
        std::size_t k = 0;
        while (k < c.size() && k < 3 && digit(c[k])) ++k;
        // After three digits a fourth one rejects the line, so text that begins with a year such
        // as 2023 is no list item.
        if (k >= 1 && k < c.size() && !digit(c[k])) {
            if (c[k] == ')' || c[k] == U'、' || c[k] == U'）') return true;
            // A digit after the dot makes it a decimal such as 1.5, not item 1.
            if (c[k] == '.' && !(k + 1 < c.size() && digit(c[k + 1]))) return true;
        }
    }
    {
        std::size_t k = 0;
        while (k < c.size() && k < 3 && cn(c[k])) ++k;
        if (k >= 1 && k < c.size() && c[k] == U'、') return true;
    }
    return false;
}

bool is_table_line(std::string_view line) { return core::trim_start_unicode_whitespace(line).starts_with('|'); }

bool is_structural_line(std::string_view line) {
    return is_markdown_heading(line) || is_table_line(line) || is_list_item_line(line);
}

// Openers and closers are only counted, not matched by kind, so any closer can end any opener.
bool opener(char32_t c) { return std::u32string_view(U"([‘“（〈《「『【〔").find(c) != std::u32string_view::npos; }
bool closer(char32_t c) { return std::u32string_view(U")]’”）〉》」』】〕").find(c) != std::u32string_view::npos; }
bool terminator(char32_t c) { return c == U'！' || c == U'；' || c == U'？' || c == U'。'; }

// Returns the byte range of the sentence around pos, its end mark included. A mark inside quotes
// or brackets ends the sentence only when enough closers follow directly to leave all of them: in
// “甲。乙。”丙 the first 。 does not cut, and the second cuts after ”. An opener that is never closed
// can therefore keep the rest of the line in one sentence.
Span sentence_span(std::string_view line, std::size_t pos) {
    std::vector<std::size_t> bounds;
    int depth = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        auto s = core::decode_utf8_at(line, i);
        const std::size_t next = i + s.length;
        if (opener(s.scalar)) ++depth;
        else if (closer(s.scalar) && depth > 0) --depth;
        else if (terminator(s.scalar)) {
            if (depth == 0) {
                bounds.push_back(next);
            } else {
                std::size_t j = next;
                int run = 0;
                while (j < line.size()) {
                    auto c = core::decode_utf8_at(line, j);
                    if (!closer(c.scalar)) break;
                    ++run;
                    j += c.length;
                }
                // In （“甲。”）乙 the depth is 2 and two closers follow, so the cut falls after ）.
                if (run >= depth) {
                    depth = 0;
                    bounds.push_back(j);
                    // Jumps over the closers already counted in run; the depth was reset for them.
                    i = j;
                    continue;
                }
            }
        }
        i = next;
    }
    std::size_t start = 0, end = line.size();
    for (auto b : bounds) {
        // A boundary exactly at pos opens the sentence that holds pos, since end offsets are
        // exclusive.
        if (b <= pos) start = b;
        else {
            end = b;
            break;
        }
    }
    return {start, end};
}

// A half-open byte range within one line.
struct Range {
    std::size_t line, start, end;
};

// The masked text to search, plus two facts taken from the raw text before masking.
struct Context {
    std::string text;
    bool placeholder = false, supreme = false;
};

// Holds references and a view into the caller's data, so it must not outlive the call that made
// it. matches has to run parallel to lines, because both are read with the same index.
struct Checker {
    const std::vector<std::string_view>& lines;
    const std::vector<std::vector<CaseMatch>>& matches;
    std::string_view key;
    const std::function<bool(std::string_view)>& is_placeholder;

    // Tells whether lines first to last, both included, cite no other case. Wider blocks are
    // accepted only under this test, so that another case's court or date is not credited to this
    // one.
    bool mentions_only_case(std::size_t first, std::size_t last) const {
        for (std::size_t i = first; i <= last && i < lines.size(); ++i)
            for (const auto& m : matches[i])
                if (m.key != key) return false;
        return true;
    }

    // Copies the range with every case number in it, whatever its key, replaced by kMask. The
    // line's matches must be in start order and must not overlap, since copying resumes at the end
    // of the previous one. supreme may be null; it is set, never cleared, when a number of this
    // case contains 最高法.
    std::string masked(std::size_t line, std::size_t start, std::size_t end, bool* supreme) const {
        std::string out;
        std::size_t at = start;
        for (const auto& m : matches[line]) {
            if (m.start < start || m.start >= end) continue;
            if (m.key == key && supreme && lines[line].substr(m.start, m.end - m.start).find("最高法") != std::string_view::npos)
                *supreme = true;
            out.append(lines[line].substr(at, m.start - at));
            out.append(kMask);
            at = std::min(end, m.end);
            if (at < m.start) at = m.start;
        }
        if (at < end) out.append(lines[line].substr(at, end - at));
        return out;
    }

    Context build(const std::vector<Range>& ranges) const {
        Context c;
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            const Range& r = ranges[k];
            if (k) c.text += "\n";
            c.text += masked(r.line, r.start, r.end, &c.supreme);
            // Tested on the raw slice, so a placeholder inside the case number itself is seen as
            // well.
            if (is_placeholder(lines[r.line].substr(r.start, r.end - r.start))) c.placeholder = true;
        }
        return c;
    }

    // Last non-blank line belonging to the item at j: the item runs on while lines are indented
    // deeper, across blank lines. An item at indent 0 followed by a line at 2, a blank, another at
    // 2 and one at 0 ends at the second line with indent 2.
    std::size_t item_end(std::size_t j) const {
        const std::size_t ind = indent_width(lines[j]);
        std::size_t last = j;
        for (std::size_t k = j + 1; k < lines.size(); ++k) {
            if (blank(lines[k])) continue;
            if (indent_width(lines[k]) <= ind) break;
            last = k;
        }
        return last;
    }

    enum class BlockKind { table, section, list, paragraph };
    // Both line indexes are inclusive.
    struct Block {
        std::size_t first, last;
        BlockKind kind;
    };

    // Chooses the lines around a citation that may supply its elements: the table row, the section
    // under a heading, the widest fitting list item or list, or the paragraph. Returns nothing
    // when the block would cite another case; missing_of then relies on the sentence alone.
    std::optional<Block> find_block(std::size_t line) const {
        const std::size_t n = lines.size();
        auto only = [&](Block b) -> std::optional<Block> {
            if (mentions_only_case(b.first, b.last)) return b;
            return std::nullopt;
        };
        if (is_table_line(lines[line])) return only({line, line, BlockKind::table});
        if (is_markdown_heading(lines[line])) {
            std::size_t last = line;
            // A heading of any level ends the section, subheadings included.
            for (std::size_t k = line + 1; k < n && !is_markdown_heading(lines[k]); ++k) last = k;
            return only({line, last, BlockKind::section});
        }
        // Enclosing list items from the innermost outwards. Walking up, an item joins only if it
        // is indented less than every non-blank line passed so far, and a line at indent 0 ends
        // the walk.
        std::vector<std::size_t> chain;
        std::size_t least = std::numeric_limits<std::size_t>::max();
        for (std::size_t j = line + 1; j-- > 0;) {
            if (blank(lines[j])) continue;
            const std::size_t ind = indent_width(lines[j]);
            if (is_list_item_line(lines[j]) && (j == line || ind < least)) chain.push_back(j);
            least = std::min(least, ind);
            if (ind == 0) break;
        }
        if (!chain.empty()) {
            std::optional<std::size_t> reached;
            for (auto j : chain) {
                // Each outer item contains the inner ones, so once one cites another case the
                // remaining ones would too.
                if (!mentions_only_case(j, item_end(j))) break;
                reached = j;
            }
            if (!reached) return std::nullopt;
            Block b{*reached, item_end(*reached), BlockKind::list};
            const std::size_t ind = indent_width(lines[*reached]);
            bool nested = false;
            for (std::size_t k = 0; k < *reached; ++k)
                if (!blank(lines[k]) && is_list_item_line(lines[k]) && indent_width(lines[k]) < ind) nested = true;
            // With no shallower list item above it, the list may describe one case across sibling
            // items, such as number, court and date on separate lines. The block is then widened
            // to all siblings, provided they cite only this case.
            if (!nested) {
                auto sibling = [&](std::size_t k) { return is_list_item_line(lines[k]) && indent_width(lines[k]) == ind; };
                std::size_t first = *reached;
                for (std::size_t k = *reached; k-- > 0;) {
                    if (blank(lines[k]) || indent_width(lines[k]) > ind) continue;
                    if (!sibling(k)) break;
                    first = k;
                }
                std::size_t last = b.last;
                for (std::size_t k = b.last + 1; k < n; ++k) {
                    if (blank(lines[k])) continue;
                    if (!sibling(k)) break;
                    // Moves k to the end of the sibling, because its deeper lines would otherwise
                    // fail the sibling test and end the loop.
                    last = k = item_end(k);
                }
                if (mentions_only_case(first, last)) b = {first, last, BlockKind::list};
            }
            return b;
        }
        if (blank(lines[line]) || is_structural_line(lines[line])) return std::nullopt;
        std::size_t first = line, last = line;
        while (first > 0 && !blank(lines[first - 1]) && !is_structural_line(lines[first - 1])) --first;
        while (last + 1 < n && !blank(lines[last + 1]) && !is_structural_line(lines[last + 1])) ++last;
        return only({first, last, BlockKind::paragraph});
    }

    // Lists what this one citation lacks, in the order court, date, gist. An empty result means
    // that it is complete or that its context still holds a placeholder.
    std::vector<CaseElementKind> missing_of(const CaseOccurrence& occ) const {
        const auto [li, mi] = occ;
        const CaseMatch& m = matches[li][mi];
        const std::string_view line = lines[li];
        // A table row is taken whole, since a 。 inside a cell would otherwise cut off the other
        // cells.
        const Span s = is_table_line(line) ? Span{0, line.size()} : sentence_span(line, m.start);
        const Context line_ctx = build({{li, s.first, s.second}});
        const auto block = find_block(li);
        std::optional<Context> block_ctx;
        if (block) {
            std::vector<Range> ranges;
            for (std::size_t k = block->first; k <= block->last; ++k) ranges.push_back({k, 0, lines[k].size()});
            block_ctx = build(ranges);
        }
        const Context& main = block_ctx ? *block_ctx : line_ctx;
        // In a paragraph or section the court must stand in the citation's own sentence, as the
        // prose around it may name other courts. A list or table row counts as a whole.
        const bool court_from_line =
            !block || block->kind == BlockKind::paragraph || block->kind == BlockKind::section;
        const Context& court_ctx = court_from_line ? line_ctx : *block_ctx;
        if (main.placeholder) return {};
        std::vector<CaseElementKind> missing;
        // A number containing 最高法 already names its court.
        if (!main.supreme) {
            bool court = court_regex().is_match(court_ctx.text);
            if (!court)
                for (const auto& sm : short_court_regex().find_all(court_ctx.text))
                    if (!std::ranges::any_of(kNotACourt, [&](std::string_view w) { return sm.str(1).ends_with(w); }))
                        court = true;
            if (!court) missing.push_back(CaseElementKind::court);
        }
        bool date = cn_full_date_regex().is_match(main.text);
        if (!date)
            for (const auto& d : numeric_date_regex().find_all(main.text)) {
                const std::string_view t = main.text;
                // Skips a match that is the tail of a longer number, such as 2023-05-06 inside
                // 12023-05-06.
                if (d.start > 0 && ((t[d.start - 1] >= '0' && t[d.start - 1] <= '9') || t[d.start - 1] == '.')) continue;
                if (d.end < t.size() && t[d.end] >= '0' && t[d.end] <= '9') continue;
                // A further dotted part, as in 2023.5.12.3, makes it a section or version number.
                if (d.end + 1 < t.size() && t[d.end] == '.' && t[d.end + 1] >= '0' && t[d.end + 1] <= '9') continue;
                // The pattern allows only one or two digits here, so the conversion cannot fail;
                // the range test then drops values such as 2023-13-05.
                const int month = std::stoi(std::string(d.str(2))), day = std::stoi(std::string(d.str(3)));
                if (month >= 1 && month <= 12 && day >= 1 && day <= 31) date = true;
                if (date) break;
            }
        if (!date) missing.push_back(CaseElementKind::judgmentDate);
        bool gist = contains_any(main.text, kHolding) || quote_regex().is_match(main.text);
        if (!gist) {
            // Without a holding word or long quotation, whatever remains after courts, dates and
            // filler are removed decides. 参见北京市高级人民法院 plus a masked number and 民事判决书 leaves no
            // ideographs; adding 借款合同纠纷 leaves six, above the limit of three, and counts as a
            // gist.
            std::string rest = court_regex().replace_all(court_ctx.text, "");
            rest = short_court_regex().replace_all(rest, "");
            rest = any_date_regex().replace_all(rest, "");
            rest = filler_regex().replace_all(rest, "");
            std::size_t ideographs = 0;
            for (auto c : core::Utf8Scalars(rest))
                if ((c.scalar >= 0x4E00 && c.scalar <= 0x9FFF) || (c.scalar >= 0x3400 && c.scalar <= 0x4DBF)) ++ideographs;
            gist = ideographs > 3;
        }
        if (!gist) missing.push_back(CaseElementKind::gist);
        return missing;
    }
};

}  // namespace

// First drops cases that are mentioned only procedurally, then returns the shortest list of
// omissions among the examined citations. Lists are not merged: if one citation lacks court and
// gist and another only the date, the date alone is reported.
std::vector<CaseElementKind> check_case_elements(const std::vector<std::string_view>& lines,
                                                 const std::vector<std::vector<CaseMatch>>& matches,
                                                 std::string_view key, const std::vector<CaseOccurrence>& occurrences,
                                                 const std::function<bool(std::string_view)>& is_placeholder) {
    // Numbers whose key contains 字, as in the older 字第 style, are exempt from the check.
    if (key.find("字") != std::string_view::npos || occurrences.empty()) return {};
    const std::size_t count = std::min(occurrences.size(), kOccurrences);
    const Checker checker{lines, matches, key, is_placeholder};
    bool all_procedural = true;
    for (std::size_t k = 0; k < count && all_procedural; ++k) {
        const auto [li, mi] = occurrences[k];
        const CaseMatch& m = matches[li][mi];
        const Span s = sentence_span(lines[li], m.start);
        // Only the words before the number count, as in 不服 followed by a number. Other numbers in
        // that stretch are masked.
        const std::string before = checker.masked(li, s.first, m.start, nullptr);
        if (!contains_any(before, kProcedural)) all_procedural = false;
    }
    if (all_procedural) return {};
    std::optional<std::vector<CaseElementKind>> best;
    for (std::size_t k = 0; k < count; ++k) {
        auto missing = checker.missing_of(occurrences[k]);
        // One complete citation is enough for the whole case, so the rest need not be looked at.
        if (missing.empty()) return {};
        // The strict comparison keeps the earlier citation on a tie.
        if (!best || missing.size() < best->size()) best = std::move(missing);
    }
    return best.value_or(std::vector<CaseElementKind>{});
}

}  // namespace qm::drafting_check

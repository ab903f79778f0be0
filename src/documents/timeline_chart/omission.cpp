/*
 * Aligns a label with its source by dynamic programming, then filters what the alignment skipped.
 * check_label_omissions drives the work: it strips white space from the source, takes the skipped
 * ranges from unmatched_source_spans, turns them from character into byte offsets, and puts each
 * through a chain of regex removals to see whether anything of substance remains. The surviving
 * stretches and the hidden body then go to important_terms, whose hits are merged without repeats.
 * The regexes and the vocabulary are function-local statics, built on first use and shared by
 * later calls.
 */
#include "documents/timeline_chart/omission.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::timeline_chart {

namespace {

using charts::OmissionHit;
using charts::OmissionRecord;
using charts::remove_unicode_whitespace;

const core::Regex& edge_re() {
    static const core::Regex re = core::Regex::must(
        "^[的了于向在对与和及并已将就把被由从其该此]+|[的了于向在对与和及并已将就把被由从其该此]+$", "omission edge regex");
    return re;
}
// The star also matches the empty string, so a stretch that the earlier removals emptied counts as
// a mere connector and goes unreported.
const core::Regex& connector_re() {
    static const core::Regex re = core::Regex::must("^[至到起止~～]*$", "omission connector regex");
    return re;
}
// The year form takes "2024年3月1日" as one match, with month and day each optional; the second form
// takes dates without a year, such as "3月1日". The day may have three characters because "三十一"
// needs them.
const core::Regex& date_re() {
    static const core::Regex re = core::Regex::must(
        "[\\d〇零一二三四五六七八九十]{2,4}\\s*年(?:\\s*[\\d一二三四五六七八九十]{1,2}\\s*月)?(?:\\s*[\\d一二三四五六七八九十]{1,3}\\s*日)?|"
        "[\\d一二三四五六七八九十]{1,2}\\s*月(?:\\s*[\\d一二三四五六七八九十]{1,3}\\s*日)?",
        "omission date regex");
    return re;
}
// A number counts only with a currency unit or a percent sign: "50万元" and "3%" match, a bare "50万"
// does not. The number class holds commas, so a match can begin with one, which important_terms
// trims.
const core::Regex& amount_re() {
    static const core::Regex re = core::Regex::must(
        "[\\d０-９一二三四五六七八九十百千万亿壹贰叁肆伍陆柒捌玖拾佰仟〇零.,，]+\\s*(?:万|亿)?\\s*(?:元|美元|港元|欧元)|[\\d.]+\\s*[%％‰]",
        "omission amount regex");
    return re;
}
const core::Regex& trivial_re() {
    static const core::Regex re = core::Regex::must(
        "[\\s，,。．.、；;：:！!？?（）()《》〈〉“”‘’「」『』\"'—\\-…·]+", "omission trivial regex");
    return re;
}

struct Category {
    const char* name;
    std::vector<const char*> words;
};
// Words may contain one another: "违约金" in a text yields both "违约" and "违约金". The listing order
// here decides which comes first when both start at the same place.
const std::vector<Category>& vocabulary() {
    static const std::vector<Category> v = {
        {"金额", {"货款", "价款", "款项", "余款", "尾款", "首付款", "预付款", "定金", "订金", "保证金", "押金", "租金", "利息",
                  "本金", "费用", "报酬", "工程款", "价格"}},
        {"付款条件", {"付款", "支付", "给付", "结算", "清偿", "偿还", "分期", "汇款", "转账"}},
        {"期限", {"期限", "期间", "期满", "届满", "之日起", "日内", "以内", "之前", "之后", "截止", "到期", "保证期", "保修期",
                  "质保期", "诉讼时效", "宽限期"}},
        {"条件", {"条件", "前提", "如果", "如未", "如不", "若未", "若不", "否则", "除外", "除非", "方可", "视为", "为准", "，但",
                  "但是", "但书", "不得", "应当", "必须"}},
        {"质量与验收", {"质量", "异议", "验收", "瑕疵", "合格", "不合格", "检验", "质保", "保修", "退货", "换货", "返工"}},
        {"违约责任", {"违约", "违约金", "赔偿", "损失", "逾期", "滞纳金", "罚息", "解除", "终止", "撤销", "催告", "免责"}},
        {"担保", {"担保", "保证人", "连带", "抵押", "质押", "留置", "反担保"}},
    };
    return v;
}

// The views point into the buffer behind `text`, which must outlive the result.
std::vector<std::string_view> chars_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const core::Utf8Step s = core::decode_utf8_at(text, pos);
        out.push_back(text.substr(pos, s.length));
        pos += s.length;
    }
    return out;
}

std::string remove_all(const core::Regex& re, std::string_view text) { return re.replace_all(text, ""); }

std::string remove_text(std::string text, std::string_view what) {
    // An empty `what` would be found at the same place forever, and erasing nothing would never
    // end the loop.
    if (what.empty()) return text;
    // The search resumes at the cut, so a match formed with text before it is not removed: "aabb"
    // without "ab" leaves "ab".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

}  // namespace

// D(i,j) is the fewest stretches that read the first j label characters out of the first i source
// characters; M(i,j) is the same with source character i matched to label character j. The two
// flag tables record which choice won, so the reading can be traced back. Time and memory grow
// with the product of both lengths.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> unmatched_source_spans(std::string_view label,
                                                                                        std::string_view source) {
    const std::string l_text = remove_unicode_whitespace(label), s_text = remove_unicode_whitespace(source);
    const auto L = chars_of(l_text), S = chars_of(s_text);
    const std::size_t n = S.size(), m = L.size();
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (m == 0) {
        if (n > 0) out.push_back({0, n});
        return out;
    }
    constexpr std::int64_t kImpossible = 1'000'000'000;
    const std::size_t width = m + 1;
    std::vector<std::int32_t> D((n + 1) * width, kImpossible), M((n + 1) * width, kImpossible);
    std::vector<std::uint8_t> d_took(D.size(), 0), m_continued(M.size(), 0);
    auto at = [width](std::size_t i, std::size_t j) { return i * width + j; };
    // An empty label prefix costs no stretch wherever the source stands, so a reading may begin at
    // any source character.
    for (std::size_t i = 0; i <= n; ++i) D[at(i, 0)] = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            if (S[i - 1] == L[j - 1]) {
                const std::int64_t fresh = static_cast<std::int64_t>(D[at(i - 1, j - 1)]) + 1;
                // Extending the stretch that ended one character earlier is free, while opening
                // one costs 1; a tie goes to extending. For "ab" in "axab", the final b can open a
                // second stretch for 2 or extend the second a for 1, so M becomes 1.
                if (fresh >= M[at(i - 1, j - 1)]) {
                    M[at(i, j)] = M[at(i - 1, j - 1)];
                    m_continued[at(i, j)] = 1;
                } else {
                    M[at(i, j)] = static_cast<std::int32_t>(fresh);
                }
            }
            // On a tie the source character is skipped, so among equally good readings the one
            // that ends earliest is kept.
            if (M[at(i, j)] >= D[at(i - 1, j)]) {
                D[at(i, j)] = D[at(i - 1, j)];
            } else {
                D[at(i, j)] = M[at(i, j)];
                d_took[at(i, j)] = 1;
            }
        }
    }
    if (D[at(n, m)] >= kImpossible) return std::nullopt;
    std::vector<bool> used(n, false);
    std::size_t i = n, j = m;
    bool in_m = false;
    // Walks back from the full problem. Outside a stretch, source characters are passed over until
    // one was taken; inside, each step consumes one character of both texts, and the flag tells
    // whether the stretch goes on. Source characters left when the label runs out stay unused.
    while (j > 0 && i > 0) {
        if (!in_m) {
            if (d_took[at(i, j)]) in_m = true;
            else --i;
        } else {
            used[i - 1] = true;
            in_m = m_continued[at(i, j)] != 0;
            --i;
            --j;
        }
    }
    // Gathers neighbouring unused characters into half-open ranges, ascending and never touching
    // each other.
    for (std::size_t k = 0; k < n;) {
        if (used[k]) {
            ++k;
            continue;
        }
        const std::size_t start = k;
        while (k < n && !used[k]) ++k;
        out.push_back({start, k});
    }
    return out;
}

// Only the first occurrence of a vocabulary word counts, and positions are byte offsets in the
// white-space-free text. Percentages are filed under "金额" along with sums of money.
std::vector<OmissionHit> important_terms(std::string_view text) {
    const std::string t = remove_unicode_whitespace(text);
    std::set<std::string> seen;
    struct Found {
        std::size_t pos;
        OmissionHit hit;
    };
    std::vector<Found> found;
    for (const Category& c : vocabulary()) {
        for (const char* w : c.words) {
            const std::size_t at = t.find(w);
            if (at != std::string::npos && seen.insert(w).second) found.push_back({at, {c.name, w}});
        }
    }
    for (const core::RegexMatch& m : amount_re().find_all(t)) {
        std::string_view word = m.str();
        // Separators picked up from the preceding clause are cut, so "，50万元" becomes "50万元" and
        // equals the same amount found elsewhere. The hit keeps the untrimmed match's position,
        // which serves only for sorting.
        while (!word.empty()) {
            if (word.starts_with(",") || word.starts_with(".")) word.remove_prefix(1);
            else if (word.starts_with("，")) word.remove_prefix(std::string_view("，").size());
            else break;
        }
        if (!word.empty() && seen.insert(std::string(word)).second) found.push_back({m.start, {"金额", std::string(word)}});
    }
    // Stability matters for words that start together: "违约" stays ahead of "违约金".
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.pos < b.pos; });
    std::vector<OmissionHit> out;
    for (Found& f : found) out.push_back(std::move(f.hit));
    return out;
}

OmissionRecord check_label_omissions(std::string_view id, std::string_view shown, std::string_view source,
                                     const std::optional<std::string>& body, const std::vector<std::string>& items,
                                     const std::vector<std::string>* known) {
    OmissionRecord r;
    r.id = std::string(id);
    r.shown = std::string(shown);
    r.source = remove_unicode_whitespace(source);
    const bool known_on = known && !known->empty();
    if (!r.source.empty()) {
        const auto spans = unmatched_source_spans(shown, r.source);
        if (!spans) {
            r.aligned = false;
        } else {
            for (const auto& [start, end] : *spans) {
                // The ranges count characters while substr counts bytes, and a Chinese character
                // takes three bytes in UTF-8. The ranges fit r.source because it is already free
                // of white space.
                const std::size_t b = core::byte_offset_of_scalar(r.source, start);
                const std::size_t e = core::byte_offset_of_scalar(r.source, end);
                const std::string stretch = r.source.substr(b, e - b);
                std::string rest = stretch;
                // Without known texts a date is trivial. With them only the listed texts are taken
                // out, so "于2021年3月" is dropped in the first case but reported when the list holds
                // just "2023年6月1日".
                if (!known_on) {
                    rest = remove_all(date_re(), rest);
                } else {
                    for (const std::string& k : *known) rest = remove_text(std::move(rest), remove_unicode_whitespace(k));
                }
                // Punctuation must go before the edge words: in "，于，" the function word reaches
                // the ends only once the commas are gone. The test runs on `rest`, but the report
                // keeps the untouched stretch.
                rest = remove_all(trivial_re(), rest);
                rest = remove_all(edge_re(), rest);
                if (!connector_re().is_match(rest)) r.omitted.push_back(stretch);
            }
        }
    }
    std::string dropped(body ? core::trim_unicode_whitespace(*body) : std::string_view());
    // The separator is added only between texts that exist, so items without a body do not begin
    // with "；".
    if (!items.empty()) {
        if (!dropped.empty()) dropped += "；";
        for (std::size_t k = 0; k < items.size(); ++k) dropped += (k ? "；" : "") + items[k];
    }
    if (!dropped.empty()) r.body_dropped = dropped;

    // Shared by the stretches, the body and the dates below, so a word is reported once per
    // record, at its first finding.
    std::set<std::string> seen;
    auto add_terms = [&](std::string_view text) {
        for (OmissionHit& h : important_terms(text)) {
            if (seen.insert(h.word).second) r.hits.push_back(std::move(h));
        }
    };
    for (const std::string& s : r.omitted) add_terms(s);
    if (r.body_dropped) add_terms(*r.body_dropped);
    if (known_on) {
        for (const std::string& s : r.omitted) {
            std::string rest = s;
            for (const std::string& k : *known) rest = remove_text(std::move(rest), k);
            // Dates are searched only when known texts were given, and their hits follow all the
            // others instead of being sorted in by position.
            for (const core::RegexMatch& m : date_re().find_all(rest)) {
                std::string word(m.str());
                if (seen.insert(word).second) r.hits.push_back({"期限", std::move(word)});
            }
        }
    }
    return r;
}

}  // namespace qm::timeline_chart

/*
 * Decides whether two legal texts say the same and, if not, shows where they differ. The work is
 * done on decoded code points, so positions and limits count characters and not bytes. The match
 * strips the heading, drops ignorable characters, folds the rest and compares. The diff strips
 * only the heading, sets the common start and end aside, aligns the middle by longest common
 * subsequence and clips the result for display, so width and quote differences the match ignores
 * can still appear in it.
 */
#include "tools/web_recheck/compare.h"

#include <cstdint>
#include <limits>

#include "foundation/core/utf8.h"

namespace qm::web_recheck {

namespace {

// Stops where the decoder reports length 0, since the loop could not advance from there; what
// follows is left out.
std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = core::decode_utf8_at(text, i);
        if (step.length == 0) break;
        out.push_back(step.scalar);
        i += step.length;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) core::append_utf8(out, c);
    return out;
}

constexpr std::string_view kEllipsis = "…";

}  // namespace

core::Json diff_segment_json(const DiffSegment& s) {
    core::Json j = core::Json::object();
    j["kind"] = s.kind == DiffSegment::Kind::equal ? "same" : s.kind == DiffSegment::Kind::deleted ? "del" : "add";
    j["text"] = s.text;
    return j;
}

// The zero-width characters are named one by one because Unicode does not class them as white
// space.
bool is_ignorable_compare_char(char32_t c) {
    return core::is_unicode_whitespace(c) || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

bool is_article_numeral_char(char32_t c) {
    if (c >= U'0' && c <= U'9') return true;
    for (char32_t n : std::u32string_view(U"一二三四五六七八九十百千零〇两"))
        if (c == n) return true;
    return false;
}

char32_t fold_compare_char(char32_t c) {
    // Full-width forms lie 0xFEE0 above their ASCII counterparts: ， is 0xFF0C and becomes 0x2C,
    // the comma.
    if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFEE0;
    switch (c) {
    case U'「': case U'」': case U'“': case U'”': return U'"';
    case U'【': case U'〔': return U'[';
    case U'】': case U'〕': return U']';
    case U'‘': case U'’': return U'\'';
    default: return c;
    }
}

std::string strip_leading_bracket_tag(std::string_view text) {
    const std::u32string t = decode(core::trim_unicode_whitespace(text));
    if (t.empty() || t.front() != U'【') return encode(t);
    const auto close = t.find(U'】', 1);
    // The tag's length is close - 1, as 【 sits at 0: with 】 at 31 it has 30 characters and goes,
    // with 】 at 32 it stays. An unclosed tag stays too.
    if (close == std::u32string::npos || close - 1 > 30) return encode(t);
    return std::string(core::trim_unicode_whitespace(encode(std::u32string_view(t).substr(close + 1))));
}

std::string strip_article_heading(std::string_view text) {
    const std::string trimmed(core::trim_unicode_whitespace(text));
    const std::u32string t = decode(trimmed);
    if (t.empty() || t.front() != U'第') return strip_leading_bracket_tag(trimmed);
    std::size_t i = 1;
    while (i < t.size() && is_article_numeral_char(t[i])) ++i;
    // A heading needs at least one numeral and then 条. 第三人可以 stops at 人 and is kept whole.
    if (i == 1 || i >= t.size() || t[i] != U'条') return trimmed;
    ++i;
    if (i < t.size() && t[i] == U'之') {
        ++i;
        while (i < t.size() && is_article_numeral_char(t[i])) ++i;
    }
    return strip_leading_bracket_tag(core::trim_start_unicode_whitespace(encode(std::u32string_view(t).substr(i))));
}

// The heading must go first: folding turns 【 into [ and the tag would no longer be recognised.
std::string compare_normal_form(std::string_view text) {
    std::u32string out;
    for (char32_t c : decode(strip_article_heading(text)))
        if (!is_ignorable_compare_char(c)) out.push_back(fold_compare_char(c));
    return encode(out);
}

bool texts_match(std::string_view a, std::string_view b) { return compare_normal_form(a) == compare_normal_form(b); }

std::vector<DiffSegment> diff_segments(std::string_view cached, std::string_view fresh) {
    using Kind = DiffSegment::Kind;
    const std::u32string a = decode(strip_article_heading(cached));
    const std::u32string b = decode(strip_article_heading(fresh));
    std::size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    // Bounded by what the common start left over, so the two cannot overlap: for 甲甲 against 甲 the
    // start takes one character and the end none.
    std::size_t s = 0;
    while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    const std::u32string_view am = std::u32string_view(a).substr(p, a.size() - p - s);
    const std::u32string_view bm = std::u32string_view(b).substr(p, b.size() - p - s);

    std::vector<std::pair<Kind, std::u32string>> raw;
    // Joins neighbouring characters of one kind, so raw holds no two segments of the same kind in
    // a row.
    auto push = [&](Kind kind, char32_t c) {
        if (!raw.empty() && raw.back().first == kind) raw.back().second.push_back(c);
        else raw.push_back({kind, std::u32string(1, c)});
    };
    auto push_run = [&](Kind kind, std::u32string_view run) {
        for (char32_t c : run) push(kind, c);
    };
    push_run(Kind::equal, std::u32string_view(a).substr(0, p));
    const std::uint64_t n = am.size(), m = bm.size();
    if (n == 0) {
        push_run(Kind::inserted, bm);
    } else if (m == 0) {
        push_run(Kind::deleted, am);
    } else if (n > std::numeric_limits<std::uint64_t>::max() / m || n * m > 4'000'000) {
        // Too large for the table: 2000 by 2000 characters still fit, beyond that product the
        // middle becomes one deletion and one insertion. The division test comes first so that n *
        // m cannot wrap; m is not 0 here.
        push_run(Kind::deleted, am);
        push_run(Kind::inserted, bm);
    } else {
        const std::size_t w = m + 1;
        // L[i * w + j] is the length of the longest common subsequence of am from i and bm from j,
        // filled from the end against a zero border. The shorter side has at most 2000 characters,
        // so 16 bits hold the lengths.
        std::vector<std::uint16_t> L((n + 1) * w, 0);
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                L[i * w + j] = am[i] == bm[j] ? static_cast<std::uint16_t>(L[(i + 1) * w + j + 1] + 1)
                                              : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
        std::size_t i = 0, j = 0;
        while (i < n && j < m) {
            if (am[i] == bm[j]) {
                push(Kind::equal, am[i]);
                ++i, ++j;
            } else if (L[(i + 1) * w + j] < L[i * w + j + 1]) {
                push(Kind::inserted, bm[j++]);
            } else {
                // A tie deletes first, so 乙 replaced by 丁 reads as deletion, then insertion.
                push(Kind::deleted, am[i++]);
            }
        }
        push_run(Kind::deleted, am.substr(i));
        push_run(Kind::inserted, bm.substr(j));
    }
    push_run(Kind::equal, std::u32string_view(a).substr(a.size() - s));

    std::vector<DiffSegment> out;
    // Counts characters shown; the … added on a cut is not counted. Once it is used up the
    // remaining segments are dropped.
    std::size_t budget = 6000;
    const std::size_t k = raw.empty() ? 0 : raw.size() - 1;
    for (std::size_t idx = 0; idx < raw.size() && budget > 0; ++idx) {
        const auto& [kind, text] = raw[idx];
        std::u32string shown;
        const std::u32string e = decode(kEllipsis);
        if (kind != Kind::equal || text.size() < 50 || (idx == 0 && k == 0)) {
            shown = text;
        } else {
            // 24 + 1 + 24 is 49 characters, shorter than the 50 or more it replaces. The first
            // segment keeps the end next to the change, the last its beginning.
            const std::u32string head = text.substr(0, 24), tail = text.substr(text.size() - 24);
            if (idx == 0) shown = e + tail;
            else if (idx == k) shown = head + e;
            else shown = head + e + tail;
        }
        bool cut = false;
        if (shown.size() > budget) {
            shown.resize(budget);
            cut = true;
        }
        budget -= shown.size();
        std::string rendered = encode(shown);
        if (cut) rendered += kEllipsis;
        out.push_back({kind, std::move(rendered)});
    }
    return out;
}

}  // namespace qm::web_recheck

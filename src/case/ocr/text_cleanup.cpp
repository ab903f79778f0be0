// Repetition that carries no content in recognised text of scanned Chinese
// legal materials: watermarks and stamps repeated on every page, seal text
// repeated inside a line, engines looping on one token. The first occurrence
// stays and a note line says what was dropped and how often.
#include <algorithm>
#include <map>
#include <set>

#include "foundation/core/utf8.h"
#include "case/ocr/text_cleanup.h"

namespace qm::ocr {

namespace {

// Decodes once so that callers can index and measure by character instead of by byte. A step of
// length 0 ends the loop, since p would never move past it.
std::vector<char32_t> chars_of(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t p = 0; p < s.size();) {
        const core::Utf8Step st = core::decode_utf8_at(s, p);
        if (st.length == 0) break;
        out.push_back(st.scalar);
        p += st.length;
    }
    return out;
}

// Turns n characters starting at from back into UTF-8; a range that runs past the end is cut short
// there.
std::string utf8_of(const std::vector<char32_t>& cs, std::size_t from, std::size_t n) {
    std::string out;
    for (std::size_t i = from; i < from + n && i < cs.size(); ++i) core::append_utf8(out, cs[i]);
    return out;
}

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool contains_any(std::string_view t, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (t.find(w) != std::string_view::npos) return true;
    return false;
}

// Matched as substrings, so a short entry covers longer ones: 局 alone makes a line naming any 局
// count as a keyword line. Such lines get the lower minimum length, can seed the watermark map and
// act as anchors.
constexpr std::string_view kWatermarkKeywords[] = {
    "市场监", "市场监管", "市场监督管理", "数据局", "档案室", "档案馆", "监管", "监督管理", "行政审批", "政务服务", "仅供",
    "仅限", "复印无效", "复印件无效", "再次复印", "查询专用", "他用无效", "作他用", "验证码", "验证章", "档案查询", "局"};

bool has_keyword(std::string_view t) {
    for (auto w : kWatermarkKeywords)
        if (t.find(w) != std::string_view::npos) return true;
    return false;
}

bool is_white(char32_t c) { return core::is_unicode_whitespace(c); }

// Recognises clause and list numbering so that headings are not taken for watermarks: a bracketed
// numeral such as （一） or (2), 第三条 and its siblings, and 1. or 二、. The closing mark is required, so
// 2023年 does not match. Half-width and full-width brackets may be mixed.
bool starts_with_number(const std::vector<char32_t>& cs) {
    std::size_t i = 0;
    auto numeral = [](char32_t c) { return ascii_digit(c) || is_chinese_numeral(c); };
    if (!cs.empty() && (cs[0] == U'(' || cs[0] == U'（')) {
        i = 1;
        std::size_t k = i;
        while (k < cs.size() && numeral(cs[k])) ++k;
        if (k > i && k < cs.size() && (cs[k] == U')' || cs[k] == U'）')) return true;
    }
    if (!cs.empty() && cs[0] == U'第') {
        std::size_t k = 1;
        while (k < cs.size() && numeral(cs[k])) ++k;
        if (k > 1 && k < cs.size() &&
            (cs[k] == U'条' || cs[k] == U'款' || cs[k] == U'章' || cs[k] == U'节' || cs[k] == U'项'))
            return true;
    }
    std::size_t k = 0;
    while (k < cs.size() && ascii_digit(cs[k])) ++k;
    if (k > 0 && k < cs.size() && (cs[k] == U'.' || cs[k] == U'、' || cs[k] == U'．')) return true;
    k = 0;
    while (k < cs.size() && is_chinese_numeral(cs[k])) ++k;
    if (k > 0 && k < cs.size() && (cs[k] == U'.' || cs[k] == U'、' || cs[k] == U'．')) return true;
    return false;
}

// The raw views point into the text given to split_text_lines, so that text has to outlive this
// struct.
struct Lines {
    std::vector<std::string_view> raw;
    bool trailing_newline = false;
};

// "a\n\nb\n" gives a, an empty line and b, with trailing_newline set; no extra empty line follows
// the last newline. Because a carriage return before the newline is dropped here, rebuilt text
// uses plain newlines.
Lines split_text_lines(std::string_view text) {
    Lines l;
    if (text.empty()) return l;
    l.trailing_newline = text.back() == '\n';
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        l.raw.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return l;
}

// The opening 〔 matters: is_protected_ocr_line recognises it, so a later pass over the output
// leaves these notes alone.
std::string watermark_note(std::string_view text, std::size_t count) {
    return "〔已去除重复水印「" + std::string(text) + "」×" + std::to_string(count) + "〕";
}

// Needs at least six occurrences spread over a quarter of the document. With 100 lines, first at
// 10 and last at 35 gives 0.25 and passes, while six neighbouring lines give 0.05 and fail. The
// indices must be ascending, and the size test also keeps front() and back() off an empty vector.
bool frequent(const std::vector<std::size_t>& idx, std::size_t n) {
    if (idx.size() < 6 || n == 0) return false;
    return static_cast<double>(idx.back() - idx.front()) / static_cast<double>(n) >= 0.25;
}

bool is_separator_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\u3000'; }

}  // namespace

bool is_chinese_numeral(char32_t c) {
    static constexpr char32_t numerals[] = {U'零', U'一', U'二', U'三', U'四', U'五', U'六', U'七', U'八', U'九', U'十', U'百'};
    return std::find(std::begin(numerals), std::end(numerals), c) != std::end(numerals);
}

bool is_repeat_separator(char32_t c) { return is_white(c) || c == U'<' || c == U'>' || c == U'|'; }

// Counts only U+4E00 to U+9FFF, so punctuation, digits and ideographs from the extension blocks
// add nothing.
std::size_t count_cjk_ideographs(std::string_view text) {
    std::size_t n = 0;
    for (char32_t c : chars_of(text))
        if (c >= 0x4E00 && c <= 0x9FFF) ++n;
    return n;
}

// Lines that carry structure instead of prose, which the cleanup neither groups, removes nor
// rewrites: blanks, table rows, tags, page markers, rules, markup and notes. Expects a trimmed
// line, as the prefix and suffix tests start at the very edge.
bool is_protected_ocr_line(std::string_view t) {
    if (t.empty()) return true;
    if (t.find('|') != std::string_view::npos) return true;
    if (t.find('<') != std::string_view::npos && t.find('>') != std::string_view::npos) return true;
    constexpr std::string_view head = "--- 第 ", tail = " 页 ---";
    if (t.starts_with(head) && t.ends_with(tail) && t.size() > head.size() + tail.size()) {
        std::string_view num = t.substr(head.size(), t.size() - head.size() - tail.size());
        if (num.starts_with('+')) num.remove_prefix(1);
        // The limit of ten digits keeps std::stoull from throwing on overflow: 9999999999 still
        // fits in 64 bits. The range test after it then narrows the page number to 1 up to 2^32 -
        // 1.
        if (!num.empty() && num.size() <= 10 && std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const unsigned long long v = std::stoull(std::string(num));
            if (v >= 1 && v <= 0xFFFFFFFFull) return true;
        }
    }
    // The prefix of the marker that fold_repeated_tokens writes.
    if (t.starts_with("[OCR 疑似重复输出")) return true;
    if (t.size() >= 3 && t.find_first_not_of('-') == std::string_view::npos) return true;
    for (std::string_view f : {"!", "#", "<", ">", "[", "〔"})
        if (t.starts_with(f)) return true;
    return false;
}

// True for a line holding one of the label words, or one that consists entirely of a date and time
// such as 2023-05-06 14:30, with optional seconds. The lambdas below share the cursor i, so the
// order of their calls is the pattern itself.
bool is_query_stamp_line(std::string_view t) {
    if (contains_any(t, {"有效时间", "验证码", "验证地址", "查询时间"})) return true;
    const auto cs = chars_of(t);
    std::size_t i = 0;
    auto digits = [&](std::size_t lo, std::size_t hi) {
        std::size_t k = 0;
        while (i < cs.size() && ascii_digit(cs[i]) && k < hi) ++i, ++k;
        // Rejects a further digit after the upper limit, so 20231-05-06 fails instead of matching
        // on its first four digits.
        return k >= lo && !(i < cs.size() && ascii_digit(cs[i]));
    };
    auto sep = [&] {
        if (i < cs.size() && (cs[i] == U'-' || cs[i] == U'/' || cs[i] == U'.')) return ++i, true;
        return false;
    };
    if (!digits(2, 4) || !sep() || !digits(1, 2) || !sep() || !digits(1, 2)) return false;
    std::size_t ws = 0;
    while (i < cs.size() && is_white(cs[i])) ++i, ++ws;
    if (ws == 0) return false;
    if (!digits(1, 2) || i >= cs.size() || cs[i] != U':') return false;
    ++i;
    if (!digits(2, 2)) return false;
    if (i < cs.size() && cs[i] == U':') {
        ++i;
        if (!digits(2, 2)) return false;
    }
    // Anything left after the time means the line holds more than a stamp.
    return i == cs.size();
}

// Anchors are removed wherever they repeat; other watermark texts and fragments of anchors go only
// when they stand close to an anchor.
bool is_watermark_anchor(std::string_view text) { return has_keyword(text) || is_query_stamp_line(text); }

// Strips trailing colons and blanks in whatever order they come, then compares the ending: "名称： "
// loses the space, then the full-width colon, and matches 名称. The full-width colon is removed by
// its whole byte length so that no partial character is left.
bool ends_with_field_label(std::string_view text) {
    std::string_view t = text;
    for (;;) {
        if (t.ends_with(":") || t.ends_with(" ") || t.ends_with("\t")) t.remove_suffix(1);
        else if (t.ends_with("：")) t.remove_suffix(std::string_view("：").size());
        else break;
    }
    for (std::string_view l : {"名称", "姓名", "股东", "投资人", "法定代表人", "主体", "住所", "地址", "所在地"})
        if (t.ends_with(l)) return true;
    return false;
}

// Looks back at most three lines and returns the nearest one with text, or an empty string when
// there is none, which ends_with_field_label answers with false.
std::string previous_nonempty_line(const std::vector<std::string>& trimmed_lines, std::size_t i) {
    for (std::size_t back = 1; back <= 3 && back <= i; ++back)
        if (!trimmed_lines[i - back].empty()) return trimmed_lines[i - back];
    return {};
}

// Works in two stages: whole lines that repeat across the document, then short units repeated
// inside the remaining lines. Removals and notes are collected by line index and applied in the
// final loop, so indices stay valid throughout.
std::string remove_repeated_watermarks(std::string_view text) {
    const Lines lines = split_text_lines(text);
    const std::size_t n = lines.raw.size();
    if (n == 0) return std::string(text);
    std::vector<std::string> t(n);
    // The trimmed copies serve for comparison; lines that are not rewritten are output from raw
    // and so keep their indentation.
    for (std::size_t i = 0; i < n; ++i) t[i] = std::string(core::trim_unicode_whitespace(lines.raw[i]));

    // 2. candidates grouped by their text.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& s = t[i];
        if (is_protected_ocr_line(s)) continue;
        const auto cs = chars_of(s);
        const std::size_t min_len = has_keyword(s) ? 3 : 4;
        if (cs.size() > 24 || cs.size() < min_len) continue;
        if (count_cjk_ideographs(s) < 2) continue;
        // Text after a colon marks a field with its value, which is content even if repeated. A
        // bare label ending in a colon stays a candidate.
        bool colon_then_text = false;
        for (std::size_t k = 0; k < cs.size() && !colon_then_text; ++k)
            if (cs[k] == U':' || cs[k] == U'：')
                for (std::size_t j = k + 1; j < cs.size(); ++j)
                    if (!is_white(cs[j])) colon_then_text = true;
        if (colon_then_text) continue;
        const char32_t last = cs.back();
        if (last == U',' || last == U';' || last == U'。' || last == U'！' || last == U'，' || last == U'；' || last == U'？')
            continue;
        if (starts_with_number(cs)) continue;
        // Lines are visited in order, so each index list is ascending, as frequent and the later
        // uses of front() require.
        groups[s].push_back(i);
    }
    // 4. the watermark map.
    std::map<std::string, std::vector<std::size_t>> m;
    // Only a keyword line can start the map. Lines ending in 章 are left out here.
    for (const auto& [s, idx] : groups)
        if (frequent(idx, n) && has_keyword(s) && !s.ends_with("章")) m[s] = idx;
    // Company-like endings prove little by themselves, since a party's name also recurs in the
    // text. They are admitted only once a keyword line has shown that the document carries a
    // watermark.
    if (!m.empty()) {
        for (const auto& [s, idx] : groups) {
            if (m.contains(s) || !frequent(idx, n) || s.size() <= 5) continue;
            if (s.ends_with("公司") || s.ends_with("有限") || s.ends_with("集团") || s.ends_with("合伙")) m[s] = idx;
        }
        // Stamps need their own grouping because the candidate filter drops them: 2023-05-06 14:30
        // has text after a colon and no ideographs.
        std::map<std::string, std::vector<std::size_t>> stamps;
        for (std::size_t i = 0; i < n; ++i)
            if (!is_protected_ocr_line(t[i]) && core::count_scalars(t[i]) < 33 && is_query_stamp_line(t[i]))
                stamps[t[i]].push_back(i);
        for (const auto& [s, idx] : stamps)
            if (frequent(idx, n)) m[s] = idx;
    }

    std::vector<bool> removed(n, false);
    std::vector<std::vector<std::string>> notes7(n), notes8(n);
    bool changed = false;
    if (!m.empty()) {
        // Line indices within two lines of any anchor occurrence. With 12 lines, an anchor at 10
        // covers 8 to 11 and one at 1 covers 0 to 3; the test on o avoids unsigned wrap-around.
        std::set<std::size_t> window;
        for (const auto& [s, idx] : m)
            if (is_watermark_anchor(s))
                for (std::size_t o : idx)
                    for (std::size_t k = o >= 2 ? o - 2 : 0; k <= std::min(o + 2, n - 1); ++k) window.insert(k);
        // 6. fragments.
        std::map<std::string, std::vector<std::size_t>> fragments;
        // Collects lines of one to four characters that are a proper part of a watermark, as when
        // 市场监管局 leaves a line with just 监管. Query stamps are not used as sources, because their
        // digits would match ordinary short numbers.
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& s = t[i];
            const std::size_t len = core::count_scalars(s);
            if (len < 1 || len > 4 || is_protected_ocr_line(s) || m.contains(s)) continue;
            for (const auto& [w, idx] : m)
                if (!is_query_stamp_line(w) && w.find(s) != std::string::npos && core::count_scalars(w) > len) {
                    fragments[s].push_back(i);
                    // One containing watermark is enough; going on would record the same line
                    // twice.
                    break;
                }
        }
        std::erase_if(fragments, [](const auto& kv) { return kv.second.size() < 3; });
        std::set<std::string> in_anchor;
        for (const auto& [f, idx] : fragments)
            for (const auto& [w, widx] : m)
                if (is_watermark_anchor(w) && w.find(f) != std::string::npos) in_anchor.insert(f);
        // Filters removal candidates: an index erased here means the line stays in the text. A
        // name below a label such as 名称： is the value of that field, so it is kept even next to an
        // anchor.
        auto keep_in_window = [&](std::vector<std::size_t> c) {
            std::erase_if(c, [&](std::size_t i) {
                return !window.contains(i) || ends_with_field_label(previous_nonempty_line(t, i));
            });
            return c;
        };
        for (const auto& [s, idx] : m) {
            // Skips the first occurrence, which stays and carries the note. Each list in m passed
            // frequent, so it has at least six entries.
            std::vector<std::size_t> c(idx.begin() + 1, idx.end());
            if (!is_watermark_anchor(s)) c = keep_in_window(std::move(c));
            if (c.empty()) continue;
            for (auto i : c) removed[i] = true;
            notes7[idx.front()].push_back(watermark_note(s, c.size()));
            changed = true;
        }
        for (const auto& [f, idx] : fragments) {
            // Starts from all occurrences, the first included, because the full watermark that
            // contains the fragment remains in the text.
            std::vector<std::size_t> c = idx;
            if (in_anchor.contains(f)) c = keep_in_window(std::move(c));
            if (c.empty()) continue;
            for (auto i : c) removed[i] = true;
            changed = true;
            // Puts the note under the first occurrence of the first containing watermark in map
            // order. That line was not removed above, and fragments skip texts that are in m.
            for (const auto& [w, widx] : m)
                if (w.find(f) != std::string::npos && core::count_scalars(w) > core::count_scalars(f)) {
                    notes7[widx.front()].push_back(watermark_note(f, c.size()));
                    break;
                }
        }
    }

    // 8. units repeated inside lines.
    std::map<std::string, std::size_t> unit_counts;
    for (std::size_t i = 0; i < n; ++i) {
        if (is_protected_ocr_line(t[i])) continue;
        const auto cs = chars_of(lines.raw[i]);
        // The first separator at or after each position: a unit starting at
        // p may be `len` long only while none falls inside it.
        std::vector<std::size_t> next_sep(cs.size() + 1, cs.size());
        // Filled from the back so that each position takes over the answer of its right neighbour;
        // the value cs.size() means no separator follows.
        for (std::size_t k = cs.size(); k-- > 0;) next_sep[k] = is_repeat_separator(cs[k]) ? k : next_sep[k + 1];
        std::size_t p = 0;
        while (p < cs.size()) {
            if (next_sep[p] == p) {
                ++p;
                continue;
            }
            bool run = false;
            // Shorter units come first, so six copies of a three-character unit are recorded under
            // that unit and not as three copies of a six-character one.
            for (std::size_t len = 3; len <= 10 && !run; ++len) {
                // At least three copies must fit in what is left; a longer unit would need even
                // more room, hence break and not continue.
                if (cs.size() - p < 3 * len) break;
                if (next_sep[p] < p + len) break;  // and inside every longer one
                std::size_t reps = 1;
                while (p + (reps + 1) * len <= cs.size() &&
                       std::equal(cs.begin() + p, cs.begin() + p + len, cs.begin() + p + reps * len))
                    ++reps;
                if (reps < 3) continue;
                run = true;
                const std::string unit = utf8_of(cs, p, len);
                std::set<char32_t> distinct(cs.begin() + p, cs.begin() + p + len);
                // Leaves out runs of digits, punctuation or a single repeated character. The run
                // is still skipped as a whole below, so its inside is not scanned again.
                if (count_cjk_ideographs(unit) >= 2 && distinct.size() >= 2) ++unit_counts[unit];
                p += reps * len;
            }
            if (!run) ++p;
        }
    }
    std::vector<std::optional<std::string>> replaced(n);
    for (const auto& [unit, count] : unit_counts) {
        if (count < 3) continue;
        const auto ucs = chars_of(unit);
        for (std::size_t i = 0; i < n; ++i) {
            if (removed[i] || is_protected_ocr_line(t[i])) continue;
            // Continues from the result of earlier units, so several units can be taken out of one
            // line in turn.
            const std::string current = replaced[i] ? *replaced[i] : std::string(lines.raw[i]);
            const auto cs = chars_of(current);
            std::vector<char32_t> out;
            std::size_t removed_count = 0, p = 0;
            auto unit_at = [&](std::size_t q) {
                return q + ucs.size() <= cs.size() && std::equal(ucs.begin(), ucs.end(), cs.begin() + q);
            };
            while (p < cs.size()) {
                if (unit_at(p)) {
                    // Looser than the counting pass: two copies are enough, and blanks may stand
                    // between them. For 市监局 市监局 the run has occ 2, one space takes its place and
                    // the note counts 2. A single copy is left as it is.
                    std::size_t occ = 1, q = p + ucs.size();
                    for (;;) {
                        // r looks past blanks while q stays at the end of the last copy, so blanks
                        // after the run are not swallowed.
                        std::size_t r = q;
                        while (r < cs.size() && is_separator_space(cs[r])) ++r;
                        if (!unit_at(r)) break;
                        ++occ;
                        q = r + ucs.size();
                    }
                    if (occ >= 2) {
                        out.push_back(U' ');
                        removed_count += occ;
                        p = q;
                        continue;
                    }
                }
                out.push_back(cs[p++]);
            }
            if (removed_count == 0) continue;
            std::string collapsed;
            // Merges blanks, tabs and ideographic spaces into one plain space and drops them at
            // both ends. This affects the whole line, but only lines that lost a run get here.
            bool pending_space = false;
            for (char32_t c : out) {
                if (is_separator_space(c)) {
                    pending_space = true;
                    continue;
                }
                if (pending_space && !collapsed.empty()) collapsed += ' ';
                pending_space = false;
                core::append_utf8(collapsed, c);
            }
            replaced[i] = std::string(core::trim_unicode_whitespace(collapsed));
            notes8[i].push_back(watermark_note(unit, removed_count));
            changed = true;
        }
    }
    // With nothing removed, the input comes back byte for byte, including any carriage returns.
    if (!changed) return std::string(text);

    std::vector<std::string> result;
    std::vector<std::string> pending;  // notes before the first written line
    for (std::size_t i = 0; i < n; ++i) {
        // A line made up entirely of repeated units ends up empty and is not written, but its
        // notes still are.
        const bool writes = !removed[i] && !(replaced[i] && replaced[i]->empty());
        std::vector<std::string> notes = notes7[i];
        notes.insert(notes.end(), notes8[i].begin(), notes8[i].end());
        if (writes) {
            result.push_back(replaced[i] ? *replaced[i] : std::string(lines.raw[i]));
            // Notes reach result only after a written line, so size 1 means the first line has
            // just been added. Notes held back until now go directly below it.
            if (result.size() == 1) {
                result.insert(result.end(), pending.begin(), pending.end());
                pending.clear();
            }
            result.insert(result.end(), notes.begin(), notes.end());
        } else if (result.empty()) {
            pending.insert(pending.end(), notes.begin(), notes.end());
        } else {
            result.insert(result.end(), notes.begin(), notes.end());
        }
    }
    // Has an effect only if no line was written at all; otherwise pending is already empty.
    result.insert(result.end(), pending.begin(), pending.end());
    std::string out;
    for (std::size_t i = 0; i < result.size(); ++i) out += (i ? "\n" : "") + result[i];
    if (lines.trailing_newline) out += '\n';
    return out;
}

// Splits on Unicode whitespace and shortens long runs of one short token. Forty copies of 的 become
// three copies and a marker giving 40. Once something is folded, all tokens are joined with single
// spaces, so line breaks are lost too; without a fold the text is returned unchanged.
std::string fold_repeated_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t p = 0, start = std::string_view::npos;
    // Runs one step past the last byte so that a token reaching the end of the text is closed as
    // well.
    while (p <= text.size()) {
        core::Utf8Step st{};
        if (p < text.size()) st = core::decode_utf8_at(text, p);
        const bool ws = p == text.size() || (st.valid && is_white(st.scalar));
        if (ws) {
            if (start != std::string_view::npos) tokens.push_back(text.substr(start, p - start)), start = std::string_view::npos;
            if (p == text.size()) break;
        } else if (start == std::string_view::npos) {
            start = p;
        }
        // Moves at least one byte even when decoding reports no length, which keeps the loop
        // finite. Bytes that do not decode count as part of a token.
        p += st.length == 0 ? 1 : st.length;
    }
    // Fewer than 30 tokens cannot contain a run of 30.
    if (tokens.size() < 30) return std::string(text);
    std::vector<std::string> out;
    bool folded = false;
    for (std::size_t i = 0; i < tokens.size();) {
        std::size_t j = i;
        while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
        const std::size_t run = j - i;
        if (run >= 30 && core::count_scalars(tokens[i]) <= 4) {
            for (int k = 0; k < 3; ++k) out.emplace_back(tokens[i]);
            out.push_back("[OCR 疑似重复输出:「" + std::string(tokens[i]) + "」已折叠 " + std::to_string(run) + " 次]");
            folded = true;
        } else {
            for (std::size_t k = i; k < j; ++k) out.emplace_back(tokens[k]);
        }
        i = j;
    }
    if (!folded) return std::string(text);
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? " " : "") + out[i];
    return joined;
}

// Checks length, alphabet and check character, not whether the code was ever issued. A character's
// value is its position in the alphabet, which omits I, O, S, V and Z; lower case is rejected.
bool is_valid_unified_social_credit_code(std::string_view code) {
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKLMNPQRTUWXY";
    // Successive powers of 3 modulo 31: after 27 comes 81, which leaves 19.
    static constexpr int weights[] = {1, 3, 9, 27, 19, 26, 16, 17, 20, 29, 25, 13, 8, 24, 10, 30, 28};
    if (code.size() != 18) return false;
    int sum = 0;
    for (std::size_t i = 0; i < 17; ++i) {
        const auto v = alphabet.find(code[i]);
        if (v == std::string_view::npos) return false;
        sum += static_cast<int>(v) * weights[i];
    }
    // The outer modulo turns 31 into 0 when the sum is a multiple of 31, keeping the index inside
    // the alphabet. A sum of 40 leaves 9, giving 22 and the check character N.
    const int check = (31 - sum % 31) % 31;
    return code[17] == alphabet[static_cast<std::size_t>(check)];
}

}  // namespace qm::ocr

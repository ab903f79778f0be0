// Finding the quoted piece of an in-place edit in the stored body. The model
// quotes from what it read, which may have lost the body's emphasis marks or
// reflowed its white space; the tolerant pass compares both sides without
// them and maps the match back to the body's own bytes.
#include "tools/workspace_tools/edit_locator.h"

#include <algorithm>

#include "foundation/core/utf8.h"

namespace qm::workspace_tools {

namespace {

bool is_mark(char c) { return c == '*' || c == '_' || c == '`'; }

// `starts` and `ends` grow in step with the bytes of `text`, so the three vectors must keep the
// same length; the lookup in `locate_edit_ranges` depends on it.
struct Normalised {
    std::string text;
    // Per character of `text`: where it starts and ends in the original.
    std::vector<size_t> starts, ends;
};

// Drops emphasis marks and turns each run of white space into one space, while recording where
// every kept byte came from. For "a **b** c" the text is "a b c" and `starts` is 0, 1, 4, 7, 8.
Normalised normalise(std::string_view original) {
    Normalised out;
    bool in_space = false;
    for (size_t pos = 0; pos < original.size();) {
        const core::Utf8Step step = core::decode_utf8_at(original, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        // `in_space` is left as it was, so white space on both sides of a mark still merges: "a **
        // b" becomes "a b".
        if (len == 1 && is_mark(original[pos])) {
            pos += len;
            continue;
        }
        if (core::is_unicode_whitespace(step.scalar)) {
            if (in_space) {
                // The run's single space is widened to cover this white space too, so a match
                // ending on it maps to the end of the whole run. `in_space` is set only after an
                // entry was pushed, so `back()` exists.
                out.ends.back() = pos + len;
            } else {
                out.text.push_back(' ');
                out.starts.push_back(pos);
                out.ends.push_back(pos + len);
                in_space = true;
            }
        } else {
            in_space = false;
            const size_t before = out.text.size();
            out.text.append(original.substr(pos, len));
            // One table entry per character, indexed by the byte where the
            // character starts in `text`.
            for (size_t i = before; i < out.text.size(); ++i) {
                // A three-byte character adds three equal entries, so its first or last byte leads
                // back to the whole character and a mapped range does not split it.
                out.starts.push_back(pos);
                out.ends.push_back(pos + len);
            }
        }
        pos += len;
    }
    return out;
}

}  // namespace

// Returns byte ranges in body order, or nullopt; a returned vector is never empty. Exact hits come
// first, and the tolerant pass runs only when there are none, even if the context then removes all
// of them. The context filter applies to the ranges of either pass.
std::optional<std::vector<EditRange>> locate_edit_ranges(std::string_view body, std::string_view find,
                                                         const std::optional<std::string>& context_before,
                                                         const std::optional<std::string>& context_after) {
    std::vector<EditRange> ranges;
    if (!find.empty()) {
        // Searching resumes after the whole hit, so exact ranges do not overlap: "aa" in "aaaa"
        // gives [0,2) and [2,4).
        for (size_t at = body.find(find); at != std::string_view::npos; at = body.find(find, at + find.size())) {
            ranges.push_back({at, at + find.size()});
        }
    }
    if (ranges.empty()) {
        const Normalised piece = normalise(find);
        // A `find` that is empty or made only of marks and white space ends here. An empty piece
        // would match without advancing, and `size() - 1` below would wrap.
        if (core::is_blank(piece.text)) return std::nullopt;
        const Normalised text = normalise(body);
        // Offsets into the normalised texts are bytes; the tables hold one
        // entry per byte, so a match maps through its first and last byte.
        for (size_t at = text.text.find(piece.text); at != std::string::npos;
             at = text.text.find(piece.text, at + piece.text.size())) {
            // The range is then widened over adjoining marks, so a replacement leaves no stray
            // ones behind. For body "a **b** c" and `find` "b c", the match maps to [4,9) and
            // widens to [2,9).
            size_t start = text.starts[at];
            size_t end = text.ends[at + piece.text.size() - 1];
            while (start > 0 && is_mark(body[start - 1])) --start;
            while (end < body.size() && is_mark(body[end])) ++end;
            ranges.push_back({start, end});
        }
    }
    const std::string_view before =
        context_before ? core::trim_unicode_whitespace(*context_before) : std::string_view{};
    const std::string_view after = context_after ? core::trim_unicode_whitespace(*context_after) : std::string_view{};
    // An absent or blank context trims to an empty view and filters nothing. When both are given,
    // a range must satisfy both.
    std::erase_if(ranges, [&](const EditRange& r) {
        if (!before.empty() && !body.substr(0, r.start).ends_with(before)) return true;
        if (!after.empty() && !body.substr(r.end).starts_with(after)) return true;
        return false;
    });
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

namespace {

using host_tools::HostToolError;

// The largest body a document may hold: 20 MiB.
constexpr size_t kMaxBodyBytes = 20'971'520;

struct Scalar {
    char32_t value = 0;
    size_t start = 0, end = 0;  // its bytes
};

// Splits text into characters with their byte positions, so that windows can be counted in
// characters and cut in bytes. Undecodable input advances by one byte, which keeps the loop
// moving.
std::vector<Scalar> scalars_of(std::string_view text) {
    std::vector<Scalar> out;
    for (size_t pos = 0; pos < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        out.push_back({step.scalar, pos, pos + len});
        pos += len;
    }
    return out;
}

// Characters ignored when comparing text for similarity, so that formatting does not change a
// line's score.
bool is_bigram_mark(char32_t c) { return c == '#' || c == '*' || c == '>' || c == '_' || c == '|' || c == '`'; }

}  // namespace

// The result holds one of three things: no match, the single range, or the number of ranges. That
// number is at least 2, because `locate_edit_ranges` does not return an empty vector.
UniqueEditMatch find_unique_match(std::string_view body, std::string_view find,
                                  const std::optional<std::string>& context_before,
                                  const std::optional<std::string>& context_after) {
    auto ranges = locate_edit_ranges(body, find, context_before, context_after);
    if (!ranges) return NoEditMatch{};
    if (ranges->size() == 1) return ranges->front();
    return ranges->size();
}

host_tools::ToolResult<std::string> replace_unique_match(std::string_view body, std::string_view find,
                                                         std::string_view replace,
                                                         const std::optional<std::string>& context_before,
                                                         const std::optional<std::string>& context_after) {
    const UniqueEditMatch match = find_unique_match(body, find, context_before, context_after);
    if (const auto* r = std::get_if<EditRange>(&match)) {
        std::string out;
        // The exact final size: the body without the matched bytes, plus the replacement.
        out.reserve(body.size() - (r->end - r->start) + replace.size());
        out.append(body.substr(0, r->start));
        out.append(replace);
        out.append(body.substr(r->end));
        return out;
    }
    if (const auto* n = std::get_if<size_t>(&match)) return std::unexpected(unique_match_failure(*n, body, find));
    return std::unexpected(unique_match_failure(0, body, find));
}

host_tools::ToolResult<ReplacedAll> replace_all_matches(std::string_view body, std::string_view find,
                                                        std::string_view replace,
                                                        const std::optional<std::string>& context_before,
                                                        const std::optional<std::string>& context_after) {
    auto ranges = locate_edit_ranges(body, find, context_before, context_after);
    if (!ranges) {
        return std::unexpected(match_failure_error("在基线版本中未找到原文；请核对 find",
                                                   "最接近的原文候选（find 须与原文逐字一致，可从中复制）",
                                                   nearest_find_candidates(body, find)));
    }
    const size_t n = ranges->size();
    // An upper limit on the result, since the replaced bytes are not subtracted: a body of 100
    // bytes with three matches and a 10-byte replacement gives 130. The 128-bit type keeps the
    // product from overflowing, and once the check has passed the value fits the `reserve` below.
    const unsigned __int128 bound =
        static_cast<unsigned __int128>(body.size()) + static_cast<unsigned __int128>(replace.size()) * n;
    if (bound > kMaxBodyBytes) {
        return std::unexpected(HostToolError::invalid_arguments(
            "全部替换共 " + std::to_string(n) + " 处，替换后正文可能超过 20MB 上限，已拒绝；请缩短 replace 或分批替换"));
    }
    ReplacedAll out;
    out.text.reserve(static_cast<size_t>(bound));
    size_t cursor = 0;
    for (const EditRange& r : *ranges) {
        // Widened ranges may share marks. In "a  b**a  b" with `find` "a b" they are [0,6) and
        // [4,10); the second is cut to start at 6, so no body byte is consumed twice.
        const size_t start = std::max(r.start, cursor);
        if (start >= r.end) continue;
        out.text.append(body.substr(cursor, start - cursor));
        out.text.append(replace);
        ++out.count;
        // Bytes before `cursor` are already copied or replaced. `count` therefore counts
        // replacements made, which is what the caller gets back.
        cursor = r.end;
    }
    out.text.append(body.substr(cursor));
    return out;
}

// Zero means nothing matched and offers the most similar passages; a larger count asks for a
// longer quote or more context and shows up to three hits.
host_tools::HostToolError unique_match_failure(size_t count, std::string_view body, std::string_view find) {
    if (count == 0) {
        return match_failure_error("在基线版本中未找到唯一原文；请核对 find 或补充上下文",
                                   "最接近的原文候选（find 须与原文逐字一致，可从中复制）",
                                   nearest_find_candidates(body, find));
    }
    const std::string message = "基线版本中有 " + std::to_string(count) +
                                " 处匹配；请延长 find 或补充 context_before / context_after；若用户明确要求全部统一替换，可传 "
                                "replace_all=true";
    std::vector<std::string> items;
    if (!find.empty()) {
        for (size_t at = body.find(find); at != std::string_view::npos && items.size() < 3;
             at = body.find(find, at + find.size())) {
            items.push_back(next_hit_snippet(body, {at, at + find.size()}));
        }
    }
    // Reached when `find` has no exact occurrence, as when the matches came from the tolerant
    // pass; similar passages then stand in for the hits.
    if (items.empty()) items = nearest_find_candidates(body, find);
    return match_failure_error(message, "命中位置（含前后文）", items);
}

// Collects the distinct pairs of neighbouring characters. Skipped characters do not reset
// `previous`, so "a *b" still yields the pair (a, b). Text with fewer than two significant
// characters yields an empty set.
std::set<std::pair<char32_t, char32_t>> significant_bigrams(std::string_view text) {
    std::set<std::pair<char32_t, char32_t>> out;
    std::optional<char32_t> previous;
    for (const Scalar& s : scalars_of(text)) {
        if (core::is_unicode_whitespace(s.value) || is_bigram_mark(s.value)) continue;
        if (previous) out.emplace(*previous, s.value);
        previous = s.value;
    }
    return out;
}

// Scores each line by how many distinct pairs of `find` its best window contains, and returns the
// best windows of up to three lines. With `find` "abcd" the wanted pairs are ab, bc and cd, so a
// line "xbcd" scores 2.
std::vector<std::string> nearest_find_candidates(std::string_view body, std::string_view find) {
    const auto wanted = significant_bigrams(find);
    if (wanted.empty()) return {};
    struct Best {
        size_t score = 0, line = 0;
        std::string text;
    };
    std::vector<Best> bests;
    size_t line_no = 0;
    for (size_t pos = 0; pos <= body.size(); ++line_no) {
        const size_t nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Moving past `body.size()` ends the loop after the last line; a body ending in a newline
        // gives one more, empty line, which is skipped.
        pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        // The windows below index `chars[start]` and `chars[stop - 1]`, so a line without
        // characters must not get that far.
        if (line.empty()) continue;
        const std::vector<Scalar> chars = scalars_of(line);
        Best best{0, line_no, {}};
        // Windows of 200 characters overlap by 100, so a passage cut by one window's edge can lie
        // whole in the next. A line of 250 characters gives [0,200) and [100,250).
        for (size_t start = 0;; start += 100) {
            const size_t stop = std::min(start + 200, chars.size());
            const std::string_view window = line.substr(chars[start].start, chars[stop - 1].end - chars[start].start);
            size_t score = 0;
            for (const auto& pair : significant_bigrams(window)) score += wanted.contains(pair) ? 1 : 0;
            // The strict comparison keeps the earliest window on a tie, and a line sharing no pair
            // stays at 0 and is left out.
            if (score > best.score) {
                best.score = score;
                best.text = std::string(window);
            }
            if (stop == chars.size()) break;
        }
        if (best.score > 0) bests.push_back(std::move(best));
    }
    std::stable_sort(bests.begin(), bests.end(), [](const Best& a, const Best& b) {
        return a.score != b.score ? a.score > b.score : a.line < b.line;
    });
    std::vector<std::string> out;
    for (size_t i = 0; i < bests.size() && i < 3; ++i) out.push_back(std::move(bests[i].text));
    return out;
}

// Shows the hit with up to 60 characters on each side. With 100 characters before it, the first 40
// are skipped. A hit of up to 80 characters fits uncut into the limit of 200.
std::string next_hit_snippet(std::string_view body, EditRange hit) {
    const std::string_view before_all = body.substr(0, hit.start);
    const size_t before_chars = core::count_scalars(before_all);
    const size_t skip = before_chars > 60 ? before_chars - 60 : 0;
    std::string text(before_all.substr(core::byte_offset_of_scalar(before_all, skip)));
    text.append(body.substr(hit.start, hit.end - hit.start));
    text.append(core::prefix_scalars(body.substr(hit.end), 60));
    // Keeps the snippet on one line, since the error text puts each numbered item on its own line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return truncate_with_ellipsis(text, 200);
}

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
    const std::string_view head = core::prefix_scalars(text, n);
    // `head` is a prefix of `text`, so equal byte sizes mean nothing was cut. The ellipsis comes
    // on top of `n`, so a cut result has `n` + 1 characters.
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "…";
}

// Without items the message stands alone. Otherwise the message states how many passages are
// attached, and the numbered passages travel separately as the hint.
host_tools::HostToolError match_failure_error(std::string_view message, std::string_view label,
                                              const std::vector<std::string>& items) {
    if (items.empty()) return HostToolError::invalid_arguments(std::string(message));
    std::string detail = "\n" + std::string(label) + "：";
    for (size_t i = 0; i < items.size(); ++i) detail += "\n" + std::to_string(i + 1) + ". 「" + items[i] + "」";
    return HostToolError::invalid_arguments_with_hint(
        std::string(message) + "。已附 " + std::to_string(items.size()) + " 段" + std::string(label), std::move(detail));
}

}  // namespace qm::workspace_tools

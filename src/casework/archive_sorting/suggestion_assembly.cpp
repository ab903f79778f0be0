// From accepted model items to what the lawyer sees per file: spans with
// the real page text as excerpt, the fee-voucher check, the withheld
// reason, whether a span may be pre-selected, and the pages nothing covers.
#include <algorithm>

#include <fmt/format.h>

#include "casework/archive_sorting/archive_sorting.h"
#include "casework/archive_sorting/json_members.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {

namespace {

using core::Json;

// Counts characters, not bytes. The closing … comes on top, so a cut excerpt is 601 characters
// long.
constexpr std::size_t kExcerptChars = 600;
// Limits how many sources are returned. Sources without a span do not count towards it, and those
// beyond it are dropped in source order.
constexpr std::size_t kMaxAssembledSources = 4'000;

// "a/b.pdf" gives "b.pdf", and a path without a slash is returned whole. A path ending in a slash
// gives an empty name, for which finish_span falls back to the full path in the fee check.
std::string file_name_of(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    return std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
}

// A whole-file span is judged and excerpted on its first window alone; the text of later windows
// plays no part in it.
std::string first_window_text(const archive::PreparedSource& s) {
    return s.windows.empty() ? std::string() : s.windows.front().text;
}

// The pages a..b of one window, joined with line breaks; none when the
// range is not inside the window.
std::optional<std::string> window_page_text(const archive::SourceWindow& w, std::uint32_t a, std::uint32_t b) {
    // Pages count from 1, so 0 is refused. This also refuses windows of files without pages, whose
    // bounds are 0 and 0.
    if (a == 0 || a > b || a < w.first_page || b > w.last_page) return std::nullopt;
    std::string out;
    for (std::uint32_t p = a; p <= b; ++p) {
        // The texts are indexed from the window's own first page: in a window of pages 6 to 10,
        // page 7 is at index 1.
        const std::size_t i = p - w.first_page;
        // A window may hold fewer texts than its range promises. Then there is no answer at all
        // rather than a text with pages left out.
        if (i >= w.page_texts.size()) return std::nullopt;
        if (p > a) out += '\n';
        out += w.page_texts[i];
    }
    return out;
}

// The range must lie inside a single window: with windows 1-5 and 6-10, the range 4-7 gives null.
// The pointer leads into the source's own list and is valid only as long as that list is
// unchanged.
const archive::SourceWindow* window_holding(const archive::PreparedSource& s, std::uint32_t a, std::uint32_t b) {
    for (const archive::SourceWindow& w : s.windows)
        if (w.first_page <= a && b <= w.last_page) return &w;
    return nullptr;
}

// Both ends belong to a range, so 1-3 and 3-5 overlap while 1-3 and 4-5 do not.
bool overlaps(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& taken, std::uint32_t a, std::uint32_t b) {
    return std::any_of(taken.begin(), taken.end(), [&](const auto& r) { return a <= r.second && r.first <= b; });
}

// The last step for model items and local results alike. The caller has already set the code, the
// reason and any page range. The fee check comes first, then the title check, as both can change
// the code; the excerpt and the confirmation follow and use the final code.
void finish_span(SuggestionSpan& span, const AssemblySource& source, archive::ArchiveKind kind,
                 const std::vector<std::string>& firms, std::string_view text) {
    if (is_fee_voucher_code(span.code)) {
        const std::string name = file_name_of(source.prepared->rel_path);
        const auto verdict = archive::assess_fee_voucher(kind, name.empty() ? source.prepared->rel_path : name, text, firms);
        if (verdict && verdict->confirmed) {
            span.reason = append_sentence(span.reason, fmt::format("收费已按本段原文核验：{}。", verdict->reason));
            span.fee_verified = true;
        } else {
            // Without a confirmed verdict the fee code is given up. "unclassified" also skips the
            // title check below and keeps the span from being confirmed.
            span.code = "unclassified";
            span.withheld_reason = verdict ? verdict->reason : "待核验收费：本段原文没有可核对的收费依据。";
        }
    }
    // A court paper, an evidence document or an identity paper whose title
    // the local rules read plainly is sorted by that title, whatever the
    // model proposed (a summons quotes the judgment it warns of).
    if (!span.fee_verified && span.code != "unclassified" && !core::is_blank(span.code)) {
        // Verified fees, unclassified spans and blank codes do not get here. The title rules
        // receive only the path, the name and the lower-case extension, which stays empty for a
        // name without a dot.
        archive::ScannedMaterialFile m;
        m.rel_path = source.prepared->rel_path;
        m.file_name = file_name_of(m.rel_path);
        if (const std::size_t dot = m.file_name.rfind('.'); dot != std::string::npos)
            m.extension = core::ascii_lower(m.file_name.substr(dot + 1));
        if (auto titled = archive::classify_by_strong_title(kind, m, text, {})) {
            const std::string code = (*titled)["code"].get<std::string>();
            // When the title agrees with the proposed code, the reason stays as it was. Otherwise
            // the sentence is written before the code is replaced, since it quotes the code that
            // was turned down.
            if (code != span.code) {
                span.reason = append_sentence(
                    span.reason, fmt::format("本段标题按本地规则归入 {}（{}），未采用模型建议的 {}。", code,
                                             (*titled)["reason"].get<std::string>(), span.code));
                span.code = code;
            }
        }
    }
    span.excerpt = normalise_excerpt(text);
    const archive::PreparedSource& s = *source.prepared;
    // Says whether the span rests on text that was really prepared: a page range must lie within
    // the page count and inside one window.
    bool grounded = false;
    if (span.start && span.end) {
        grounded = *span.start >= 1 && *span.start <= *span.end && s.page_map && *span.end <= s.total_pages &&
                   window_holding(s, *span.start, *span.end) != nullptr;
    } else {
        // A span without a range counts only for a source without a page map. A whole-file span of
        // a paged source is therefore not confirmed, even when every page was sent.
        grounded = !s.page_map && std::any_of(s.windows.begin(), s.windows.end(),
                                              [](const archive::SourceWindow& w) { return !core::is_blank(w.text); });
    }
    // All conditions must hold together. The fee condition is tested again because the title check
    // may have brought in a fee code after the fee check had passed.
    span.confirmed = !core::is_blank(span.excerpt) && core::is_blank(span.withheld_reason) &&
                     !(is_fee_voucher_code(span.code) && !span.fee_verified) && !core::is_blank(span.code) &&
                     span.code != "unclassified" && grounded;
}

}  // namespace


// Closes the text with 。 unless it already ends in 。, ；, a line break or a space, then puts one
// space before the new sentence. "理由" and "补充。" become "理由。 补充。"; an empty text gives the sentence
// alone.
std::string append_sentence(std::string text, std::string_view sentence) {
    if (!text.empty() && !text.ends_with("。") && !text.ends_with("；") && !text.ends_with('\n') && !text.ends_with(' ')) {
        text += "。";
    }
    if (!text.empty() && !text.ends_with(' ') && !text.ends_with('\n')) text += ' ';
    text += sentence;
    return text;
}

std::string normalise_excerpt(std::string_view text) {
    // The markup goes first, so its signs neither appear in the excerpt nor use up its length.
    const std::string plain = archive::markdown_to_plain_text(text);
    // Runs of white space become one space; the walk stops as soon as the
    // excerpt is known to be cut, so a long page costs no more than its head.
    // Characters between white space are taken over a run at a time.
    std::string flat;
    // A character takes at most four bytes in UTF-8, so this holds the longest excerpt and its …
    // without growing.
    flat.reserve(std::min(plain.size(), 4 * kExcerptChars) + std::string_view("…").size());
    std::size_t chars = 0;
    bool space = false;
    // The length of the character at `at`, or 0 for white space.
    const auto kept_length = [&](std::size_t at) -> std::size_t {
        const auto byte = static_cast<unsigned char>(plain[at]);
        if (byte < 0x80) return byte == ' ' || (byte >= 0x09 && byte <= 0x0D) ? 0 : 1;
        const core::Utf8Step step = core::decode_utf8_at(plain, at);
        // An invalid byte is kept and counted like a character. Its length must not be 0, as that
        // value means white space to the loops below.
        return step.valid && core::is_unicode_whitespace(step.scalar) ? 0 : step.length;
    };
    for (std::size_t i = 0; i < plain.size();) {
        std::size_t length = kept_length(i);
        if (length == 0) {
            // White space is only remembered here. The space is written when another character
            // follows, so leading and trailing white space leaves no trace.
            space = true;
            i += core::decode_utf8_at(plain, i).length;
            continue;
        }
        // A character beyond the excerpt's length, the space before it
        // included, cuts it.
        if (space && !flat.empty()) {
            // The space itself counts. After 599 characters, white space and a y, the space is
            // number 600 and the y is cut, giving "… " reversed: a space, then the mark.
            if (chars == kExcerptChars) return flat + "…";
            flat += ' ';
            ++chars;
        }
        space = false;
        const std::size_t from = i;
        while (length != 0) {
            // Tested before a character is taken, so a text of exactly 600 characters ends without
            // the mark, and the mark appears only when something was left out.
            if (chars == kExcerptChars) {
                flat.append(plain, from, i - from);
                return flat + "…";
            }
            i += length;
            ++chars;
            length = i < plain.size() ? kept_length(i) : 0;
        }
        flat.append(plain, from, i - from);
    }
    return flat;
}

// Walks the covered ranges in page order and collects the gaps. For 10 pages with spans 6-10 and
// 2-3 the result is 1-1 and 4-5. Without a page map there are no pages to name, so it is empty.
std::vector<std::pair<std::uint32_t, std::uint32_t>> uncovered_page_ranges(const archive::PreparedSource& source,
                                                                           const std::vector<SuggestionSpan>& spans) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    if (!source.page_map) return out;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    const bool whole = std::any_of(spans.begin(), spans.end(), [](const SuggestionSpan& s) { return !s.start || !s.end; });
    if (whole) {
        // A whole-file span covers what was sent, not the whole file: of 12 pages with one window
        // 1-8, pages 9-12 remain uncovered.
        for (const archive::SourceWindow& w : source.windows) ranges.emplace_back(w.first_page, w.last_page);
    } else {
        for (const SuggestionSpan& s : spans) ranges.emplace_back(*s.start, *s.end);
    }
    std::sort(ranges.begin(), ranges.end());
    const std::uint32_t pages = source.total_pages;
    // The first page not yet known to be covered.
    std::uint32_t cursor = 1;
    for (const auto& [a, b] : ranges) {
        if (cursor > pages) break;
        // A range that ends before the cursor adds nothing, and using it would move the cursor
        // back and report covered pages as gaps.
        if (b < cursor) continue;
        if (cursor < a) out.emplace_back(cursor, std::min(a - 1, pages));
        cursor = b + 1;
    }
    if (cursor <= pages) out.emplace_back(cursor, pages);
    return out;
}

// Items are taken in their given order, and an earlier one wins over a later one that claims the
// same pages. The three vectors below run parallel to sources and share its index.
std::vector<SourceSuggestions> assemble_source_suggestions(archive::ArchiveKind kind,
                                                           const std::vector<AssemblySource>& sources,
                                                           const std::vector<SuggestionItem>& items,
                                                           const std::vector<std::string>& firms) {
    std::vector<SourceSuggestions> per(sources.size());
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> taken(sources.size());
    std::vector<bool> whole_taken(sources.size(), false);
    for (const SuggestionItem& item : items) {
        if (item.decision == "reject") continue;
        std::size_t i = 0;
        while (i < sources.size() && sources[i].prepared->rel_path != item.rel_path) ++i;
        if (i == sources.size()) continue;
        const archive::PreparedSource& s = *sources[i].prepared;
        SuggestionSpan span{.code = item.code, .reason = item.reason, .source_role = item.source_role,
                            .confidence = item.confidence};
        std::string text;
        // A missing start or end, or a source without a page map, turns the item into a whole-file
        // span. Each source gets at most one of these, the first.
        if (!item.start || !item.end || !s.page_map) {
            if (whole_taken[i]) continue;
            whole_taken[i] = true;
            text = first_window_text(s);
            if (item.start && item.end) {
                span.reason = append_sentence(span.reason, fmt::format("页映射不可用，第 {}-{} 页的页段建议未采用；只给整份类别，不自动拆页。",
                                                                        *item.start, *item.end));
            } else if (s.page_map && !sources[i].unsent_pages.empty()) {
                // The withheld reason keeps this span from being confirmed while pages remain that
                // the model has not seen.
                span.withheld_reason = append_sentence(span.withheld_reason, "部分页未送入模型，未覆盖的页仍需人工整理。");
            }
        } else {
            if (*item.end > s.total_pages) continue;
            const archive::SourceWindow* w = window_holding(s, *item.start, *item.end);
            if (!w) continue;
            auto pages = window_page_text(*w, *item.start, *item.end);
            if (!pages || overlaps(taken[i], *item.start, *item.end)) continue;
            // Recorded only after every check has passed, so an item that was dropped does not
            // block the pages for a later one.
            taken[i].emplace_back(*item.start, *item.end);
            span.start = item.start;
            span.end = item.end;
            text = std::move(*pages);
        }
        finish_span(span, sources[i], kind, firms, text);
        per[i].spans.push_back(std::move(span));
    }
    std::vector<SourceSuggestions> out;
    for (std::size_t i = 0; i < sources.size() && out.size() < kMaxAssembledSources; ++i) {
        if (per[i].spans.empty()) continue;
        // Sources without spans are left out, so positions in the result differ from those in
        // sources; this index leads back to the right one.
        per[i].source_index = i;
        per[i].uncovered_pages = uncovered_page_ranges(*sources[i].prepared, per[i].spans);
        out.push_back(std::move(per[i]));
    }
    return out;
}

// Builds one whole-file span from the local result and passes it through the same checks as a
// model item. Missing members fall back to "unclassified", an empty reason and a confidence of 0.
SourceSuggestions local_source_suggestion(archive::ArchiveKind kind, const AssemblySource& source,
                                          const core::Json& local, const std::vector<std::string>& firms) {
    SourceSuggestions out;
    SuggestionSpan span;
    span.code = local.value("code", std::string("unclassified"));
    span.reason = append_sentence(local.value("reason", std::string()), "这是本地类别，不是技能判断。");
    span.source_role = "unknown";
    span.confidence = local.value("confidence", 0.0f);
    finish_span(span, source, kind, firms, first_window_text(*source.prepared));
    out.spans.push_back(std::move(span));
    out.uncovered_pages = uncovered_page_ranges(*source.prepared, out.spans);
    return out;
}

// The range members are present in every case: a whole-file span writes null for start and end
// instead of leaving them out.
Json suggestion_span_json(const SuggestionSpan& s) {
    return JsonMembers(10)
        .add("code", s.code)
        .add("reason", s.reason)
        .add("excerpt", s.excerpt)
        .add("sourceRole", s.source_role)
        .add("withheldReason", s.withheld_reason)
        .add("start", s.start ? Json(*s.start) : Json(nullptr))
        .add("end", s.end ? Json(*s.end) : Json(nullptr))
        .add("confidence", s.confidence)
        .add("feeVerified", s.fee_verified)
        .add("confirmed", s.confirmed)
        .take();
}

}  // namespace qm::archive_sorting

/*
 * Finds title lines in prepared sources, cuts the sorting work into numbered batches and renders
 * the text for one batch. Lines are classified into candidates per window, candidates become work
 * units in source and window order, and rendering groups a batch's units back by window. Candidate
 * ids tie these steps together: rendering looks a unit's id up among the candidates, so planning
 * and rendering must see the same sources in the same order. The functions keep no state between
 * calls, and sources or windows that are out of range are skipped when rendering.
 */
#include "casework/archive/archive_sort_batches.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::archive {

namespace {

constexpr std::size_t kContextChars = 200;

// Matched as line endings, and the matched word itself is not reported, so the order of entries
// does not change a result. 民事起诉状 already ends in 起诉状, for example, and either entry accepts it.
constexpr std::array<std::string_view, 30> kDocumentWords = {
    "民事起诉状", "行政起诉状", "刑事起诉状", "起诉状", "上诉状", "答辩状", "反诉状", "申请书", "委托书", "授权书",
    "判决书",     "裁定书",     "调解书",     "决定书", "意见书", "通知书", "笔录",   "证明",   "合同",   "协议",
    "清单",       "回单",       "凭证",       "发票",   "收据",   "借条",   "欠条",   "报告",   "通知",   "函"};

std::u32string scalars_of(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        out.push_back(step.scalar);
        // Advances by at least one byte, so a step of length 0 cannot stall the loop.
        pos += std::max<std::size_t>(step.length, 1);
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The strictest of the three title tests, because plain text has no markup to lean on: length,
// punctuation, Han count and final word must all fit.
std::optional<TitleLine> ocr_title(std::string_view line) {
    const std::u32string chars = scalars_of(line);
    // Counts characters and not bytes: 民事起诉状 is 5 here although it takes 15 bytes in UTF-8.
    if (chars.size() < 2 || chars.size() > 16) return std::nullopt;
    // One of these anywhere rejects the line, as sentence punctuation suggests body text. The
    // marks # and * also stop failed headings and bold lines from passing as recognised text.
    static const std::u32string kForbidden = U"。！？；，、：:!?#*_`<>";
    std::size_t han = 0;
    for (char32_t c : chars) {
        if (kForbidden.find(c) != std::u32string::npos) return std::nullopt;
        // The basic CJK Unified Ideographs block. ABC函 has one such character and is refused
        // below, although it ends in a listed word.
        if (c >= 0x4E00 && c <= 0x9FFF) ++han;
    }
    if (han < 2) return std::nullopt;
    for (std::string_view word : kDocumentWords) {
        if (ends_with(line, word)) return TitleLine{TitleKind::OcrTitle, 0, std::string(line)};
    }
    return std::nullopt;
}

// The line's text without its "\n" or "\r\n".
std::string_view without_break(std::string_view line) {
    // The line feed has to go first, since the carriage return of a "\r\n" ending becomes the last
    // byte only after that.
    if (ends_with(line, "\n")) line.remove_suffix(1);
    if (ends_with(line, "\r")) line.remove_suffix(1);
    return line;
}

// Lines with their byte offsets, each up to and including its "\n".
std::vector<std::pair<std::size_t, std::string_view>> lines_of(std::string_view text) {
    std::vector<std::pair<std::size_t, std::string_view>> out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        // The break stays in the line, so the pieces join up to the original text and their
        // offsets stay exact. A last line without a break runs to the end of the text.
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.emplace_back(start, text.substr(start, end - start));
        start = end;
    }
    return out;
}

const std::vector<TitleCandidate>& candidates_of(const SourceTitleCandidates& candidates, std::size_t source) {
    // Static, so the returned reference stays valid after the call. Callers can thus pass a
    // candidate list shorter than the sources.
    static const std::vector<TitleCandidate> none;
    return source < candidates.size() ? candidates[source] : none;
}

std::string last_scalars(std::string_view text, std::size_t n) {
    const std::size_t count = core::count_scalars(text);
    if (count <= n) return std::string(text);
    // Cuts on a character boundary: with 250 characters and n = 200 the copy starts at character
    // 50.
    return std::string(text.substr(core::byte_offset_of_scalar(text, count - n)));
}

}  // namespace

std::string_view title_kind_name(TitleKind kind) {
    switch (kind) {
        case TitleKind::MarkdownHeading: return "markdown-heading";
        case TitleKind::BoldLine: return "bold-line";
        case TitleKind::OcrTitle: return "ocr-title";
    }
    // Reached just for a value outside the enumeration.
    return "ocr-title";
}

std::optional<TitleLine> classify_title_line(std::string_view raw) {
    const std::string_view line = core::trim_unicode_whitespace(raw);
    // A line that opens with a rule or front matter mark is refused even when a document word ends
    // it, as in "--- 民事起诉状".
    if (line.empty() || line.starts_with("---")) return std::nullopt;
    // A line made of nothing but # has no other character to find, so its whole length is the
    // count.
    const std::size_t hashes = line.find_first_not_of('#') == std::string_view::npos ? line.size()
                                                                                     : line.find_first_not_of('#');
    if (hashes >= 1 && hashes <= 6) {
        const std::string_view rest = line.substr(hashes);
        // A blank must follow the marks. "#民事起诉状" falls through to ocr_title, which refuses it
        // because of the #.
        if (rest.starts_with(' ')) {
            const std::string_view title = core::trim_unicode_whitespace(rest);
            if (!title.empty()) return TitleLine{TitleKind::MarkdownHeading, static_cast<std::uint8_t>(hashes), std::string(title)};
        }
    }
    // The first limits are on the whole line with its four asterisks; five bytes is the least that
    // leaves something between the pairs. "****" has four and fails.
    if (line.size() > 1 && core::count_scalars(line) <= 79 && line.starts_with("**") && ends_with(line, "**") &&
        line.size() >= 5) {
        const std::string_view inner = line.substr(2, line.size() - 4);
        const std::string_view trimmed = core::trim_unicode_whitespace(inner);
        // A second pair inside, as in "**甲**乙**", means the line is not one bold run. A leading <
        // is taken as HTML. The character limit applies to the untrimmed inner text.
        if (inner.find("**") == std::string_view::npos && !inner.starts_with('<') && !trimmed.empty() &&
            core::count_scalars(inner) <= 39) {
            return TitleLine{TitleKind::BoldLine, 0, std::string(trimmed)};
        }
    }
    return ocr_title(line);
}

// Does not look at page_map before collecting, so a source without one still gives candidates
// here, just without pages. Leaving such sources out is up to the callers.
std::vector<TitleCandidate> extract_title_candidates(std::size_t source_index, const PreparedSource& source) {
    std::vector<TitleCandidate> out;
    for (std::size_t w = 0; w < source.windows.size(); ++w) {
        const SourceWindow& window = source.windows[w];
        const std::string_view text = window.text;
        std::vector<TitleCandidate> here;
        for (const auto& [offset, line] : lines_of(text)) {
            const std::string_view content = without_break(line);
            auto title = classify_title_line(content);
            if (!title) continue;
            TitleCandidate c;
            // The count restarts with each window because here is local to it: the first title of
            // window 1 in source 2 is s2w1c0. Planning and rendering depend on this form being the
            // same on each run.
            c.id = fmt::format("s{}w{}c{}", source_index, w, here.size());
            c.title = title->title;
            c.kind = title->kind;
            c.level = title->level;
            // The context stops at the window's edge; text of the neighbouring window is not
            // borrowed.
            c.before = last_scalars(text.substr(0, offset), kContextChars);
            // Starts right after the title's content, so the title line's own break opens the
            // after context.
            c.after = std::string(core::prefix_scalars(text.substr(offset + content.size()), kContextChars));
            c.source_index = source_index;
            c.window_index = w;
            c.window_first_page = window.first_page;
            c.window_last_page = window.last_page;
            here.push_back(std::move(c));
        }
        // Pages come from a second pass, since the window text carries no page marks. The titles
        // are found again in the page texts, which must be listed in page order.
        if (source.page_map && window.first_page != 0 && !window.page_texts.empty()) {
            std::vector<std::pair<std::uint32_t, std::string>> found;
            for (std::size_t k = 0; k < window.page_texts.size(); ++k) {
                for (const auto& [offset, line] : lines_of(window.page_texts[k])) {
                    (void)offset;
                    if (auto title = classify_title_line(without_break(line))) {
                        // Entry k is taken as page first_page + k, so with first_page 3 the second
                        // entry is page 4.
                        found.emplace_back(window.first_page + static_cast<std::uint32_t>(k), title->title);
                    }
                }
            }
            // Both lists run in reading order, so one forward cursor pairs them. Using up each
            // match lets two equal titles on different pages get their own page numbers.
            std::size_t cursor = 0;
            for (TitleCandidate& c : here) {
                while (cursor < found.size() && found[cursor].second != c.title) ++cursor;
                // A title missing from the page texts uses up the cursor. It and the titles after
                // it in this window stay without a page; earlier ones keep theirs.
                if (cursor == found.size()) break;
                c.page = found[cursor].first;
                ++cursor;
            }
        }
        for (auto& c : here) out.push_back(std::move(c));
    }
    return out;
}

SourceTitleCandidates sort_title_candidates(const std::vector<PreparedSource>& sources) {
    // Sized to the sources up front, so a source without a page map keeps an empty entry and the
    // indexes still line up.
    SourceTitleCandidates out(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
        if (sources[s].page_map) out[s] = extract_title_candidates(s, sources[s]);
    }
    return out;
}

std::vector<SortBatch> plan_sort_batches(const std::vector<PreparedSource>& sources) {
    return plan_sort_batches(sources, sort_title_candidates(sources));
}

std::vector<SortBatch> plan_sort_batches(const std::vector<PreparedSource>& sources,
                                         const SourceTitleCandidates& candidates) {
    // Units are laid out by source, then window, then candidate, and the batches are plain slices
    // of this list.
    std::vector<SortWorkUnit> units;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        for (std::size_t w = 0; w < sources[s].windows.size(); ++w) {
            bool any = false;
            for (const TitleCandidate& c : candidates_of(candidates, s)) {
                if (c.window_index != w) continue;
                units.push_back({c.id, s, w});
                any = true;
            }
            // A window without candidates still needs judging, so it gets one unit that stands for
            // the whole window.
            if (!any) units.push_back({std::nullopt, s, w});
        }
    }
    std::vector<SortBatch> batches;
    for (std::size_t i = 0; i < units.size(); i += kSortBatchUnits) {
        SortBatch b;
        b.number = batches.size() + 1;
        // Nine units give slices of 8 and 1. A slice can fall between two candidates of one
        // window; the window's text is then rendered in both batches.
        b.units.assign(units.begin() + static_cast<std::ptrdiff_t>(i),
                       units.begin() + static_cast<std::ptrdiff_t>(std::min(units.size(), i + kSortBatchUnits)));
        batches.push_back(std::move(b));
    }
    return batches;
}

std::vector<std::string> batch_source_paths(const std::vector<PreparedSource>& sources, const SortBatch& batch) {
    std::vector<std::string> out;
    for (const SortWorkUnit& u : batch.units) {
        if (u.source_index >= sources.size()) continue;
        const std::string& p = sources[u.source_index].rel_path;
        // Compares paths, not indexes, so two sources with the same path are listed once.
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    return out;
}

std::string render_sort_batch_sources(const std::vector<PreparedSource>& sources, const SortBatch& batch) {
    // Only the sources this batch shows.
    SourceTitleCandidates candidates(sources.size());
    std::vector<bool> found(sources.size(), false);
    for (const SortWorkUnit& u : batch.units) {
        const std::size_t s = u.source_index;
        // Marks a source at its first unit, so several units of one source cost a single
        // extraction.
        if (s >= sources.size() || found[s]) continue;
        found[s] = true;
        if (sources[s].page_map) candidates[s] = extract_title_candidates(s, sources[s]);
    }
    return render_sort_batch_sources(sources, candidates, batch);
}

std::string render_sort_batch_sources(const std::vector<PreparedSource>& sources,
                                      const SourceTitleCandidates& candidates, const SortBatch& batch) {
    // The ordered key puts windows in source and window order, whatever order the units came in.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string>> groups;
    for (const SortWorkUnit& u : batch.units) {
        // The lookup creates the group even when the unit has no candidate, which keeps
        // whole-window units in the output.
        auto& ids = groups[{u.source_index, u.window_index}];
        if (u.candidate_id) ids.push_back(*u.candidate_id);
    }
    std::string out;
    std::size_t number = 0;
    for (const auto& [key, ids] : groups) {
        const auto [s, w] = key;
        // Skipped before the number goes up, so the printed source numbers have no gaps.
        if (s >= sources.size() || w >= sources[s].windows.size()) continue;
        const PreparedSource& source = sources[s];
        const SourceWindow& window = source.windows[w];
        const std::string pages =
            source.page_map ? fmt::format("第 {}-{} 页（共 {} 页，只有这些页被送入）", window.first_page,
                                          window.last_page, source.total_pages)
                            : fmt::format("整份正文前段（页映射不可用，共 {} 页）", source.total_pages);
        out += fmt::format("\n### 来源 {}. relPath={}（{}）\n{}\n", ++number, source.rel_path, pages, window.text);
        // Ids are resolved against the candidates passed in. An id with no match drops out, and a
        // window left with none is rendered like one without candidates.
        std::vector<const TitleCandidate*> asked;
        for (const std::string& id : ids) {
            for (const TitleCandidate& c : candidates_of(candidates, s)) {
                if (c.id == id) {
                    asked.push_back(&c);
                    break;
                }
            }
        }
        if (asked.empty()) {
            out += "候选：无。只判断整份或已送入页的类别，不要编造标题，不要给未送入的页。\n";
            continue;
        }
        out += "候选：\n";
        for (const TitleCandidate* c : asked) {
            out += fmt::format("- id={} kind={} level={} page={} window={}-{} title={}\n  前文：{}\n  后文：{}\n", c->id,
                               title_kind_name(c->kind), c->level, c->page ? std::to_string(*c->page) : "无",
                               c->window_first_page, c->window_last_page, c->title, c->before, c->after);
        }
    }
    return out;
}

std::string unsent_batches_note(const std::vector<SortBatch>& batches, const std::vector<PreparedSource>& sources,
                                std::size_t first_unsent) {
    std::vector<std::string> paths;
    for (std::size_t i = first_unsent; i < batches.size(); ++i) {
        for (std::string& p : batch_source_paths(sources, batches[i])) {
            if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? "、" : "") + paths[i];
    // Uses the batch's own number when it exists. Past the end the index counts from 0, hence the
    // + 1: index 5 with 3 batches gives 6/3 and an empty list of paths.
    const std::size_t n = first_unsent < batches.size() ? batches[first_unsent].number : first_unsent + 1;
    return fmt::format("未处理：从第{}/{}批起不再发送。未处理范围：{}。", n, batches.size(), joined);
}

}  // namespace qm::archive

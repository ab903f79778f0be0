/*
 * Cuts recognised text into physical pages at its page markers and builds two things on that:
 * excerpts of limited length for drafting, and page spans suggested from headings. The split is
 * strict: a text that does not match the page count exactly gives an error and no pages. The
 * excerpt functions turn that error into a fixed unread notice, the suggestions turn it into an
 * empty list. Nothing is kept between calls.
 */
#include "casework/archive/archive_page_spans.h"

#include <map>

#include "foundation/core/utf8.h"
#include "case/materials/candidate_text.h"

namespace qm::archive {

namespace {

// Counted in characters, not bytes: a Chinese character takes three bytes in UTF-8. The cut marker
// comes on top of it.
constexpr std::size_t kExcerptLimit = 12'000;
constexpr std::string_view kCutMarker = "\n（摘录已到本段上限）";
constexpr std::string_view kUnread = "这部分未读：没有可信的逐页识别稿，未用整份正文代替。";

// The text cut at the limit with the cut marker, when it reached the limit.
bool cut_at_limit(std::string& text) {
    // Exactly 12,000 characters already count as cut. A text cut before has 12,011 with its
    // marker, is cut back to 12,000 and gets the marker again, so it does not end up with two.
    if (core::count_scalars(text) < kExcerptLimit) return false;
    text = std::string(core::prefix_scalars(text, kExcerptLimit)) + std::string(kCutMarker);
    return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_recognized_pages(std::string_view text,
                                                                           std::uint32_t page_count, bool truncated) {
    if (page_count == 0) return std::unexpected(std::string("读不到物理页数。"));
    if (truncated) return std::unexpected(std::string("识别稿被截断，不能当成逐页正文。"));
    if (!materials::has_page_markers(text)) return std::unexpected(std::string("识别稿没有逐页标记。"));
    std::map<std::uint32_t, std::string> pages;
    std::optional<std::uint32_t> open;
    std::string current;
    // Stores the open page under its number. It runs at each marker and once after the loop; at
    // the first marker no page is open yet and there is nothing to store.
    auto close = [&]() -> std::expected<void, std::string> {
        if (!open) return {};
        if (!pages.emplace(*open, std::move(current)).second) {
            return std::unexpected("第 " + std::to_string(*open) + " 页的标记重复。");
        }
        current.clear();
        return {};
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        // A final line break ends the last line and starts no new one; without this the last
        // page's text would gain a line break at its end.
        if (last && line.empty() && start == text.size() && start != 0) break;
        if (auto marker = materials::parse_page_marker_line(line)) {
            if (auto closed = close(); !closed) return std::unexpected(closed.error());
            open = *marker;
        } else if (open) {
            // Empty lines at the top of a page vanish, because nothing is joined while current is
            // empty; those further down are kept.
            if (!current.empty()) current += '\n';
            current += line;
        } else if (!core::is_blank(line)) {
            return std::unexpected(std::string("识别稿含无页码片段，不能当成逐页正文。"));
        }
        if (last) break;
        start = end + 1;
    }
    if (auto closed = close(); !closed) return std::unexpected(closed.error());
    // The page numbers are distinct, so once the count is right only a gap can still be wrong:
    // markers 1 and 3 for two pages pass here and fail at page 2 below.
    if (pages.size() != page_count) return std::unexpected(std::string("页码标记与物理页数不一致。"));
    std::vector<std::string> out;
    for (std::uint32_t p = 1; p <= page_count; ++p) {
        auto it = pages.find(p);
        if (it == pages.end()) return std::unexpected("缺少第 " + std::to_string(p) + " 页，页码不连续。");
        out.push_back(std::move(it->second));
    }
    return out;
}

std::string page_range_excerpt(std::string_view text, std::uint32_t page_count, std::uint32_t start,
                               std::uint32_t end, bool truncated) {
    // With the range inside 1..page_count, and a successful split giving exactly page_count pages,
    // the index p - 1 below stays in bounds.
    if (start < 1 || start > end || end > page_count) return std::string(kUnread);
    auto pages = split_recognized_pages(text, page_count, truncated);
    if (!pages) return std::string(kUnread);
    std::string out;
    for (std::uint32_t p = start; p <= end; ++p) {
        if (!out.empty()) out += '\n';
        out += "--- 第 " + std::to_string(p) + " 页 ---\n" + (*pages)[p - 1];
        if (cut_at_limit(out)) break;
    }
    return out;
}

std::string source_excerpt(const core::Json& source, const std::map<std::string, RecognisedText>& texts) {
    auto it = texts.find(source.at("relPath").get<std::string>());
    if (it == texts.end()) return std::string(kUnread);
    const RecognisedText& t = it->second;
    const core::Json& coverage = source.at("coverage");
    if (coverage.at("kind").get<std::string>() == "pdf_pages") {
        return page_range_excerpt(t.text, t.page_count, coverage.at("start").get<std::uint32_t>(),
                                  coverage.at("end").get<std::uint32_t>(), t.truncated);
    }
    if (t.truncated) return std::string(kUnread);
    // Markers and a known page count have to agree, else the result is the unread notice. With a
    // page count of 0 the text goes on as plain text, markers included.
    if (materials::has_page_markers(t.text) && t.page_count > 0)
        return page_range_excerpt(t.text, t.page_count, 1, t.page_count, false);
    // Unlike in cut_at_limit, a text of exactly the limit stays whole and unmarked here.
    if (core::count_scalars(t.text) <= kExcerptLimit) return t.text;
    return std::string(core::prefix_scalars(t.text, kExcerptLimit)) + std::string(kCutMarker);
}

std::string whole_material_text(std::string_view text, std::uint32_t page_count, bool truncated) {
    const std::map<std::string, RecognisedText> one = {{"", RecognisedText{std::string(text), page_count, truncated}}};
    const core::Json source = {{"relPath", ""},
                               {"coverage", core::Json{{"kind", "file"}}},
                               {"contentSha256", ""},
                               {"contentKey", ""},
                               {"sourceVerified", false}};
    return source_excerpt(source, one);
}

std::map<std::string, std::string> unit_excerpts(const core::Json& units,
                                                 const std::map<std::string, RecognisedText>& texts) {
    std::map<std::string, std::string> out;
    for (const core::Json& unit : units) {
        const std::string code = unit.at("code").get<std::string>();
        if (code == "exclude" || code == "unclassified") continue;
        std::string joined;
        for (const core::Json& source : unit.at("sources")) {
            if (!joined.empty()) joined += "\n\n";
            joined += source_excerpt(source, texts);
            if (cut_at_limit(joined)) break;
        }
        // Reached when a unit has no sources or their texts are empty.
        if (joined.empty()) joined = std::string(kUnread);
        out[unit.at("unitId").get<std::string>()] = std::move(joined);
    }
    return out;
}

std::vector<PageSpanSuggestion> suggest_page_spans(const std::vector<std::string>& pages) {
    struct Section {
        std::string title;
        std::uint32_t start;
    };
    std::vector<Section> sections;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        int seen = 0;
        std::optional<std::string> heading;
        for (std::string_view raw : core::split_lines(pages[i])) {
            const std::string_view line = core::trim_unicode_whitespace(raw);
            if (line.empty()) continue;
            // Only lines with content are counted, so blank ones do not use up the six.
            if (++seen > 6) break;
            bool cites = false;
            for (std::string_view w : {"《", "见", "根据", "附件", "原告", "被告"}) {
                if (line.find(w) != std::string_view::npos) cites = true;
            }
            if (cites) continue;
            for (std::string_view title : {"起诉状", "证据目录", "证据材料"}) {
                // At most four characters may precede the title: 民事起诉状 has 5 against 3 + 4 and
                // passes, 本案全部相关证据材料 has 10 against 4 + 4 and does not.
                if (line.ends_with(title) && core::count_scalars(line) <= core::count_scalars(title) + 4) {
                    heading = std::string(title);
                    break;
                }
            }
            if (heading) break;
        }
        if (!heading) continue;
        // A repeated heading continues the open section. Only the section just before is compared,
        // so a title can return after another one.
        if (!sections.empty() && sections.back().title == *heading) continue;
        sections.push_back({*heading, std::uint32_t(i + 1)});
    }
    std::vector<PageSpanSuggestion> out;
    if (pages.empty()) return out;
    const auto count = std::uint32_t(pages.size());
    if (sections.empty()) return {{"", 1, count}};
    for (std::size_t k = 0; k < sections.size(); ++k) {
        // The first span reaches back to page 1 to take in pages before the first heading. With
        // six pages and headings on 1 and 4 the spans are 1-3 and 4-6, so each page falls in
        // exactly one.
        const std::uint32_t start = k == 0 ? 1 : sections[k].start;
        const std::uint32_t end = k + 1 < sections.size() ? sections[k + 1].start - 1 : count;
        out.push_back({sections[k].title, start, end});
    }
    return out;
}

std::vector<PageSpanSuggestion> source_page_suggestions(std::uint32_t page_count, const std::optional<std::string>& text,
                                                        bool truncated) {
    // An empty list means that the pages cannot be told apart; a text that splits but has no
    // headings gives one span without a label.
    if (!text || page_count == 0) return {};
    auto pages = split_recognized_pages(*text, page_count, truncated);
    if (!pages) return {};
    return suggest_page_spans(*pages);
}

core::Json page_span_suggestions_json(const std::vector<PageSpanSuggestion>& suggestions) {
    core::Json out = core::Json::array();
    for (const PageSpanSuggestion& s : suggestions) {
        out.push_back(core::Json{{"label", s.label}, {"start", s.start}, {"end", s.end}});
    }
    return out;
}

}  // namespace qm::archive

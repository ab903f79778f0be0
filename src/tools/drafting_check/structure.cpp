// The document's kind and the structural checks: placeholders, required
// sections and the evidence table.
#include <algorithm>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "tools/drafting_check/drafting_check_internal.h"

namespace qm::drafting_check {

namespace {

using drafting_catalog::DraftingEntry;

// Used to tell a run of X inside a Latin word or code from one that stands for a blank.
bool ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Accepts the full-width forms as well as ASCII, in both cases, so a mixed run such as XＸx counts
// as one.
bool is_x_char(char32_t c) { return c == U'X' || c == U'x' || c == U'Ｘ' || c == U'ｘ'; }

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }

// The first character of `s`, or 0 when it is empty.
char32_t first_char(std::string_view s) { return s.empty() ? 0 : core::decode_utf8_at(s, 0).scalar; }

constexpr std::u32string_view kHeadingNumerals = U"〇零一二三四五六七八九十百千";

bool heading_numeral(char32_t c) { return (c >= '0' && c <= '9') || kHeadingNumerals.find(c) != std::u32string_view::npos; }

}  // namespace

// The lines are views into the text and must not outlive it. A final newline adds no empty line,
// so "a\nb\n" gives two, and an empty text gives none. A carriage return is removed only before a
// newline.
std::vector<std::string_view> document_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// The label must match exactly. The pointer refers to the catalog's own entry, and is null when no
// label fits.
const DraftingEntry* find_catalog_entry_by_label(std::string_view name) {
    for (const auto& e : drafting_catalog::drafting_catalog().entries)
        if (e.label == name) return &e;
    return nullptr;
}

// Reads the kind of document from its title. The title is cut at the first bracket and stripped of
// book-title marks, so 《民事起诉状（草稿）》 becomes 民事起诉状. An untouched choice comes back when the title is
// empty, matches nothing, or only repeats doc_type.
DraftingDocumentChoice resolve_drafting_document_type(const std::optional<std::string>& doc_type,
                                                      std::string_view title) {
    std::string_view name = title;
    // npos is the largest value, so min gives the earlier bracket, or the only one present.
    std::size_t cut = std::min(name.find("（"), name.find('('));
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    // Taking off one mark can expose the other, as in 》《, so the passes repeat until one removes
    // nothing.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view mark : {std::string_view("《"), std::string_view("》")}) {
            while (name.starts_with(mark)) name.remove_prefix(mark.size()), changed = true;
            while (name.ends_with(mark)) name.remove_suffix(mark.size()), changed = true;
        }
    }
    name = core::trim(name);
    DraftingDocumentChoice choice;
    if (name.empty()) return choice;
    // This must come before the suffix test below, where 清单 would otherwise turn an evidence list
    // into an attachment. Both titles lead to the same entry.
    if (name == "证据清单" || name == "证据材料清单") {
        choice.kind = DraftingDocumentChoice::Kind::CatalogEntry;
        choice.entry_id = "evidence_list";
        return choice;
    }
    if (const DraftingEntry* e = find_catalog_entry_by_label(name)) {
        // The title says no more than doc_type already does, so nothing is overridden and
        // document_switches goes on to use doc_type.
        if (doc_type && *doc_type == e->id) return choice;
        choice.kind = DraftingDocumentChoice::Kind::CatalogEntry;
        choice.entry_id = e->id;
        return choice;
    }
    // A title such as 赔偿计算表 marks an attachment to the document named by doc_type. It takes the
    // purity check from that document, and goes without it when doc_type is absent or unknown.
    for (std::string_view suffix : {"计算明细", "计算表", "清单"}) {
        if (!name.ends_with(suffix)) continue;
        choice.kind = DraftingDocumentChoice::Kind::Attachment;
        const DraftingEntry* named = doc_type ? drafting_catalog::find_document_type(*doc_type) : nullptr;
        choice.purity = named && named->documentType.has_value();
        return choice;
    }
    return choice;
}

// Decides which checks apply. An attachment returns early with no entry; otherwise an entry chosen
// by title takes precedence over doc_type. With no entry at all, purity and structure are off but
// case elements are still checked.
DocumentSwitches document_switches(const std::optional<DraftingDocumentChoice>& choice,
                                   const std::optional<std::string>& doc_type) {
    DocumentSwitches s;
    const bool attachment = choice && choice->kind == DraftingDocumentChoice::Kind::Attachment;
    if (attachment) {
        s.purity = choice->purity;
        s.case_elements = false;
        return s;
    }
    if (choice && choice->kind == DraftingDocumentChoice::Kind::CatalogEntry)
        s.entry = drafting_catalog::find_document_type(choice->entry_id);
    else if (doc_type)
        s.entry = drafting_catalog::find_document_type(*doc_type);
    s.purity = s.entry && s.entry->documentType.has_value();
    s.structure = s.entry && s.entry->checks.has_value();
    // Case elements are dropped only when an entry has checks that say so; a missing entry or
    // missing checks leaves them on.
    s.case_elements = !s.entry || !s.entry->checks || s.entry->checks->caseCitation;
    return s;
}

// Some markers leave the bracket open on purpose: "[占位" also finds "[占位：姓名]", and "【待核" also finds
// "【待核实】". The second set is added only for documents under the purity check.
std::vector<std::string_view> placeholder_markers(bool purity) {
    std::vector<std::string_view> m{"[占位", "待补充"};
    if (purity) m.insert(m.end(), {"[待核]", "待核实", "【待核", "待核验"});
    return m;
}

// Finds runs of three or more X that do not touch an ASCII letter. 张XXX is a hit and so is
// 138XXXX, since digits do not block it; XX is too short, and in MAXXX the A before the run rules
// it out.
std::vector<Span> find_x_placeholder_runs(std::string_view line) {
    std::vector<Span> spans;
    // Holds the last character that was not an X, with 0 for the start of the line, which is no
    // letter and so lets a run there count.
    char32_t before = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        auto step = core::decode_utf8_at(line, pos);
        if (!is_x_char(step.scalar)) {
            before = step.scalar;
            pos += step.length;
            continue;
        }
        const std::size_t start = pos;
        std::size_t count = 0;
        while (pos < line.size()) {
            auto s = core::decode_utf8_at(line, pos);
            if (!is_x_char(s.scalar)) break;
            ++count;
            pos += s.length;
        }
        const char32_t after = pos < line.size() ? core::decode_utf8_at(line, pos).scalar : 0;
        if (count >= 3 && !ascii_letter(before) && !ascii_letter(after)) spans.emplace_back(start, pos);
    }
    return spans;
}

// Four underscores are the minimum, so the double ones of Markdown emphasis pass. Going byte by
// byte is enough, because an ASCII byte never occurs inside a longer UTF-8 character.
std::vector<Span> find_underscore_blanks(std::string_view line) {
    std::vector<Span> spans;
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (line[pos] != '_') {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < line.size() && line[end] == '_') ++end;
        if (end - pos >= 4) spans.emplace_back(pos, end);
        pos = end;
    }
    return spans;
}

// Cuts out the span with up to 12 characters on each side. The span is in bytes, but the window is
// counted in characters, so no character is split. In a line of 40 characters, a span over
// characters 20 to 23 gives 8 to 35.
std::string excerpt_around(std::string_view line, Span span) {
    std::vector<std::size_t> starts_at;  // byte offset of each character
    for (auto it = core::Utf8Scalars(line).begin(); it != core::Utf8Scalars(line).end(); ++it)
        starts_at.push_back(it.offset());
    const std::size_t n = starts_at.size();
    std::size_t first = 0, last = n;  // character indexes [first, last)
    while (first < n && starts_at[first] < span.first) ++first;
    std::size_t end_char = first;
    while (end_char < n && starts_at[end_char] < span.second) ++end_char;
    // The test avoids wrapping below zero when fewer than 12 characters come before the span.
    const std::size_t from = first >= 12 ? first - 12 : 0;
    last = std::min(n, end_char + 12);
    // An index at or past the end has no entry in starts_at, so the line's length stands in. This
    // also covers an empty line.
    const std::size_t b = from < n ? starts_at[from] : line.size();
    const std::size_t e = last < n ? starts_at[last] : line.size();
    return std::string(core::trim(line.substr(b, e - b)));
}

// Peels off heading, quote, list, bold and number marks one layer at a time until none is left.
// "## 一、**诉讼请求**" loses both hashes, then 一、, then the leading stars, and the last step drops the
// closing ones. Each round that continues shortens the text, so the loop ends.
std::string normalize_section_heading(std::string_view line) {
    std::string_view t = line;
    for (;;) {
        t = core::trim(t);
        if (t.starts_with('#') || t.starts_with('>')) {
            t.remove_prefix(1);
            continue;
        }
        if (starts(t, "- ") || starts(t, "* ") || starts(t, "+ ") || starts(t, "**")) {
            t.remove_prefix(2);
            continue;
        }
        // A bracket is removed only when it holds one to eight numerals, such as （一） or (12). One
        // with words in it, like （反诉）, belongs to the heading and stays.
        if (t.starts_with('(') || starts(t, "（")) {
            const bool half = t.starts_with('(');
            const std::string_view open = half ? "(" : "（", close = half ? ")" : "）";
            std::size_t c = t.find(close, open.size());
            if (c != std::string_view::npos) {
                std::string_view inner = t.substr(open.size(), c - open.size());
                std::size_t chars = 0;
                bool ok = true;
                for (auto s : core::Utf8Scalars(inner)) {
                    ++chars;
                    if (!heading_numeral(s.scalar)) ok = false;
                }
                if (ok && chars >= 1 && chars <= 8) {
                    t.remove_prefix(c + close.size());
                    for (std::string_view p : {"、", ".", "．"})
                        if (starts(t, p)) {
                            t.remove_prefix(p.size());
                            break;
                        }
                    continue;
                }
            }
        }
        // A bare number goes only when a separator follows it: 三、 is removed, but in 三方协议 the 三 is
        // part of the name and stays.
        std::size_t run = 0;
        while (run < t.size()) {
            auto s = core::decode_utf8_at(t, run);
            if (!heading_numeral(s.scalar)) break;
            run += s.length;
        }
        if (run > 0) {
            std::string_view rest = core::trim_start_unicode_whitespace(t.substr(run));
            bool cut = false;
            for (std::string_view p : {")", ".", "、", "）", "．"})
                if (!rest.empty() && starts(rest, p)) {
                    t = rest.substr(p.size());
                    cut = true;
                    break;
                }
            if (cut) continue;
        }
        break;
    }
    return std::string(core::trim(core::replace_every(t, "**", "")));
}

// Each group lists alternative names for one section, and any line that begins with one of them
// satisfies it, whether or not it is marked as a heading. A missing group is reported by its first
// name.
std::vector<std::string> missing_required_sections(const std::vector<std::string_view>& lines,
                                                   const std::vector<std::vector<std::string>>& groups) {
    std::vector<std::string> normalized;
    normalized.reserve(lines.size());
    for (auto l : lines) normalized.push_back(normalize_section_heading(l));
    std::vector<std::string> missing;
    for (const auto& group : groups) {
        // front() below needs at least one name, so an empty group asks for nothing.
        if (group.empty()) continue;
        bool present = false;
        for (const auto& n : normalized)
            for (const auto& name : group)
                if (n.starts_with(name)) present = true;
        if (!present) missing.push_back(group.front());
    }
    return missing;
}

// Two bars are needed, so a sentence with a single one is not taken for a table.
bool is_table_row(std::string_view line) { return std::ranges::count(core::trim(line), '|') >= 2; }

// Looks for a row followed by a Markdown delimiter line such as |---|:--|. Any table in the
// document counts, whatever its heading. Writing i + 1 < size avoids wrapping when there are no
// lines.
bool evidence_table_present(const std::vector<std::string_view>& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!is_table_row(lines[i])) continue;
        std::string_view d = core::trim(lines[i + 1]);
        // all_of holds for an empty line, so a bar and a dash must be found first.
        if (d.find('|') == std::string_view::npos || d.find('-') == std::string_view::npos) continue;
        if (std::ranges::all_of(d, [](char c) { return c == '|' || c == '-' || c == ':' || c == ' ' || c == '\t'; }))
            return true;
    }
    return false;
}

namespace {

// Spans come grouped by marker, not by position, and may overlap; find_placeholders sorts and
// merges them.
std::vector<Span> line_spans(std::string_view line, const std::vector<std::string_view>& markers) {
    std::vector<Span> spans;
    for (auto m : markers) {
        std::size_t pos = 0;
        while ((pos = line.find(m, pos)) != std::string_view::npos) {
            spans.emplace_back(pos, pos + m.size());
            pos += m.size();
        }
    }
    for (auto s : find_x_placeholder_runs(line)) spans.push_back(s);
    for (auto s : find_underscore_blanks(line)) spans.push_back(s);
    return spans;
}

}  // namespace

// Applies the same three tests as line_spans without keeping positions. A new form of placeholder
// has to be added to both.
bool text_has_placeholder(const std::vector<std::string_view>& markers, std::string_view text) {
    for (auto m : markers)
        if (text.find(m) != std::string_view::npos) return true;
    return !find_x_placeholder_runs(text).empty() || !find_underscore_blanks(text).empty();
}

// Gives one hit per line, with the excerpt taken around the first span and the count of separate
// spans after merging.
std::vector<PlaceholderHit> find_placeholders(const std::vector<std::string_view>& lines,
                                              const std::vector<std::string_view>& markers) {
    std::vector<PlaceholderHit> hits;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto spans = line_spans(lines[i], markers);
        if (spans.empty()) continue;
        // The merge compares each span only with the last one kept, which works only in order of
        // start.
        std::ranges::sort(spans);
        std::vector<Span> merged{spans.front()};
        for (std::size_t k = 1; k < spans.size(); ++k) {
            // 【待核实】 matches two markers, at bytes 0 to 9 and 3 to 12, and counts once as 0 to 12.
            // Spans that merely touch stay apart, so XXX____ counts as two. The max keeps a
            // shorter inner span from cutting the outer one.
            if (spans[k].first < merged.back().second) merged.back().second = std::max(merged.back().second, spans[k].second);
            else merged.push_back(spans[k]);
        }
        hits.push_back({i + 1, excerpt_around(lines[i], merged.front()), merged.size()});
    }
    return hits;
}

}  // namespace qm::drafting_check

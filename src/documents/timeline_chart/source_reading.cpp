/*
 * Reads the plain text of a Chinese court judgment into JSON: cleaned text, paragraphs, sentences
 * and the ranges of sections such as claim, defence and findings. The text is normalised first,
 * because the splits and the section search depend on page numbers and wrapped lines being dealt
 * with. Sections are found as paragraph ranges and then carried over to sentence ranges; both are
 * half-open and index arrays made from the same normalised text. A separate check sorts items by
 * date and reports contradictions in their order. Patterns are compiled on first use and then
 * kept.
 */
#include "documents/timeline_chart/source_reading.h"

#include <algorithm>
#include <charconv>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/timeline_chart/svg_parts.h"

namespace qm::timeline_chart {

using core::Json;
using core::Regex;

namespace {

// Recognises a line that opens with a date and a clock time, such as "2021-3-5 14:20". Without a
// multi-line flag ^ is the start of the text passed in, so the caller hands over what follows a
// line feed.
const Regex& datetime_line() {
    static const Regex re = Regex::must(
        "^\\s*(?:19|20)\\d{2}\\s*[-/.]\\s*\\d{1,2}\\s*[-/.]\\s*\\d{1,2}\\s+\\d{1,2}\\s*[:：]\\s*\\d{2}", "datetime line");
    return re;
}
// The ^ binds to the first alternative alone; 在案佐证 matches anywhere in the paragraph.
const Regex& fact_recital_end() {
    static const Regex re = Regex::must("^以上事实|在案佐证", "fact recital end");
    return re;
}
// Stays within one line and does not take the line feed, so removing a match leaves an empty line.
// Numbers of four digits, such as a year, do not match.
const Regex& bare_number_line() {
    static const Regex re = Regex::must("(?m)^[ \\t\\x{3000}]*\\d{1,3}[ \\t\\x{3000}]*$", "bare number line");
    return re;
}
const Regex& blank_run() {
    static const Regex re = Regex::must("\\n{3,}", "blank run");
    return re;
}
// Needs an empty line between month and day; a single break there is left to the soft break step.
const Regex& date_across_pages() {
    static const Regex re = Regex::must("(\\d\\s*月)\\s*\\n\\s*\\n\\s*(\\d{1,2}\\s*日)", "date across pages");
    return re;
}
// A label of up to eight characters, a colon and at most four more characters, matched only where
// the text ends right after them.
const Regex& short_label_tail() {
    static const Regex re = Regex::must("^\\s*[^\\n：:]{1,8}[：:]\\s*[^\\n]{0,4}(?:\\n\\z|\\z)", "short label tail");
    return re;
}
const Regex& page_marker() {
    static const Regex re = Regex::must("\\n?\\s*-\\s*\\d+\\s*-\\s*\\n?", "page marker");
    return re;
}
const Regex& page_fraction() {
    static const Regex re = Regex::must("\\d{1,3}\\s*/\\s*\\d{1,3}", "page fraction");
    return re;
}
const Regex& inline_space_run() {
    static const Regex re = Regex::must("[ \\t\\x{3000}]+", "inline space run");
    return re;
}

// Steps back over continuation bytes to the start of the previous character. Returns 0 at the
// start of the text, a value that the character tests using it reject.
char32_t scalar_before(std::string_view text, std::size_t pos) {
    if (pos == 0) return 0;
    std::size_t p = pos - 1;
    while (p > 0 && !core::is_char_boundary(text, p)) --p;
    return core::decode_utf8_at(text, p).scalar;
}
char32_t scalar_at(std::string_view text, std::size_t pos) {
    return pos < text.size() ? core::decode_utf8_at(text, pos).scalar : 0;
}
// One of these next to a hyphen means that the hyphens belong to a number. In "2019-05-12" the
// marker pattern finds "-05-", and the 9 before it keeps the date whole.
bool page_neighbour(char32_t c) { return c == '.' || c == '/' || (c >= '0' && c <= '9'); }

// Page markers replaced by a line feed; with `neighbour_test`, only those
// whose hyphens are not part of a date or a range.
std::string replace_page_markers(std::string_view text, bool neighbour_test, std::int64_t& count) {
    std::string out;
    std::size_t copied = 0, search = 0;
    while (search <= text.size()) {
        const auto m = page_marker().find(text, search);
        if (!m) break;
        // The match may begin with white space, so the hyphens are located again to look at the
        // characters directly outside them.
        const std::size_t first = text.find('-', m->start);
        const std::size_t second = text.find('-', first + 1);
        const bool keep = neighbour_test && (page_neighbour(scalar_before(text, first)) ||
                                             page_neighbour(scalar_at(text, second + 1)));
        if (keep) {
            // Restarts just after the start of the rejected match and not at its end, so a marker
            // that begins at its second hyphen is still found. `copied` stays where it is, which
            // leaves the kept text to be copied later.
            search = m->start + 1;
            while (search < text.size() && !core::is_char_boundary(text, search)) ++search;
            continue;
        }
        out.append(text.substr(copied, m->start - copied));
        out += '\n';
        copied = search = m->end;
        ++count;
        if (m->end == m->start) ++search;
    }
    out.append(text.substr(std::min(copied, text.size())));
    return out;
}

std::string replace_counting(const Regex& re, std::string_view text, std::string_view replacement, std::int64_t& count) {
    count = static_cast<std::int64_t>(re.find_all(text).size());
    return re.replace_all(text, replacement);
}

bool is_inline_space(char c) { return c == ' ' || c == '\t'; }

// Together with soft_after this decides whether a line feed is mere wrapping. A line ending in 。
// is joined to a next line that opens with an ideograph, while an empty line between them prevents
// it, as a line feed is in neither set.
bool soft_before(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || c == U'、' || c == U'。' || c == U'》' || c == U'”' || c == U'）' ||
           (c >= '0' && c <= '9');
}
bool soft_after(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= '0' && c <= '9') || c == U'“' || c == U'《' || c == U'（';
}

// A text ending in a line feed yields a last empty entry, and an empty text yields one entry. The
// views point into `text`, which has to outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0;;) {
        const std::size_t lf = text.find('\n', pos);
        out.push_back(text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

}  // namespace

// The order of the steps matters. Page numbers go before the date step, which looks for the empty
// line they leave: "3月", "4" and "5日" on three lines become "3月", an empty line and "5日", and then
// "3月 5日". Blank runs are collapsed last, to tidy up what earlier steps left behind.
NormalisedText normalise_source_text(std::string_view input) {
    NormalisedText out;
    std::int64_t n = 0;
    std::string text = replace_page_markers(input, true, n);
    out.counts.push_back({"page_marker", n});

    text = replace_counting(bare_number_line(), text, "", n);
    out.counts.push_back({"page_bare", n});

    {
        std::string result;
        std::size_t copied = 0;
        n = 0;
        // The matches are offsets into `text`, which therefore stays unchanged until the loop is
        // done.
        for (const core::RegexMatch& m : page_fraction().find_all(text)) {
            if (m.start < copied) continue;
            // Widens the match over the blanks around it, but not over line feeds, which mark the
            // edges of the line.
            std::size_t b = m.start, e = m.end;
            while (b > copied && (is_inline_space(text[b - 1]) || text[b - 1] == '\r' || text[b - 1] == '\f' || text[b - 1] == '\v')) --b;
            while (e < text.size() && (is_inline_space(text[e]) || text[e] == '\r' || text[e] == '\f' || text[e] == '\v')) ++e;
            // Ideographic spaces count as white space too.
            while (b >= copied + 3 && text.compare(b - 3, 3, "\u3000") == 0) b -= 3;
            while (e + 3 <= text.size() && text.compare(e, 3, "\u3000") == 0) e += 3;
            // The fraction has to fill its line, so "1/3" inside a sentence stays. The line feeds
            // around it are kept and one is added, which gives three in a row; the last step cuts
            // them to two.
            const bool alone = (b == 0 || text[b - 1] == '\n') && (e == text.size() || text[e] == '\n');
            if (!alone) continue;
            result.append(text, copied, b - copied);
            result += '\n';
            copied = e;
            ++n;
        }
        result.append(text, copied);
        text = std::move(result);
        out.counts.push_back({"page_slash", n});
    }

    // Counted before the replacement, since a former form feed cannot be told from a line feed
    // afterwards.
    n = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\f'));
    std::replace(text.begin(), text.end(), '\f', '\n');
    out.counts.push_back({"form_feed", n});

    text = replace_counting(date_across_pages(), text, "$1 $2", n);
    out.counts.push_back({"date_across_pages", n});

    {
        std::string result;
        result.reserve(text.size());
        n = 0;
        const std::string_view t = text;
        for (std::size_t pos = 0; pos < t.size(); ++pos) {
            if (t[pos] != '\n') {
                result += t[pos];
                continue;
            }
            const std::string_view rest = t.substr(pos + 1);
            // Both neighbours are read from the unchanged text and not from `result`, so one join
            // has no effect on the next decision. A line with date and time, or a short closing
            // label, keeps its own line.
            const bool join = soft_before(scalar_before(t, pos)) && soft_after(scalar_at(t, pos + 1)) &&
                              !datetime_line().is_match(rest) && !short_label_tail().is_match(rest);
            if (join) ++n;
            else result += '\n';
        }
        text = std::move(result);
        out.counts.push_back({"soft_break", n});
    }

    // Single spaces match as well, so this count is the number of runs and not of actual changes.
    text = replace_counting(inline_space_run(), text, " ", n);
    out.counts.push_back({"spaces", n});
    text = replace_counting(blank_run(), text, "\n\n", n);
    out.counts.push_back({"blank_runs", n});
    out.text = std::move(text);
    return out;
}

std::vector<std::string> split_paragraphs(std::string_view normalised) {
    std::int64_t ignored = 0;
    std::string text = replace_page_markers(normalised, false, ignored);
    std::erase(text, '\f');
    std::vector<std::string> paragraphs;
    std::string open;
    bool is_open = false;
    for (std::string_view line : lines_of(text)) {
        const std::string trimmed = core::trim_copy(line);
        if (trimmed.empty()) {
            if (is_open) paragraphs.push_back(std::move(open));
            // A moved-from string has an unspecified value, so it is cleared before it is used
            // again.
            open.clear();
            is_open = false;
            continue;
        }
        // With no paragraph open, a line of up to 25 characters stands alone, like a heading,
        // unless its last mark shows that the text goes on.
        if (!is_open && core::count_scalars(trimmed) <= 25 && !trimmed.ends_with("，") && !trimmed.ends_with("、") &&
            !trimmed.ends_with("；") && !trimmed.ends_with("：")) {
            paragraphs.push_back(trimmed);
            continue;
        }
        // Lines are glued without a space, since Chinese has none between words.
        open += trimmed;
        is_open = true;
        if (line.ends_with("。") || line.ends_with("！") || line.ends_with("？")) {
            paragraphs.push_back(std::move(open));
            open.clear();
            is_open = false;
        }
    }
    if (is_open) paragraphs.push_back(std::move(open));
    return paragraphs;
}

std::vector<std::string> split_sentences(std::string_view normalised) {
    std::vector<std::string> sentences;
    for (std::string_view line : lines_of(normalised)) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        for (std::size_t pos = 0; pos < line.size();) {
            const core::Utf8Step s = core::decode_utf8_at(line, pos);
            pos += s.length;
            if (s.scalar == U'。' || s.scalar == U'！' || s.scalar == U'？') {
                pieces.push_back(core::trim_copy(line.substr(start, pos - start)));
                start = pos;
            }
        }
        pieces.push_back(core::trim_copy(line.substr(start)));
        bool first = true;
        for (std::string& p : pieces) {
            if (p.empty()) continue;
            // A remnant of fewer than six characters, such as a closing quotation mark after 。,
            // goes to the sentence before it. `first` confines this to one line and ensures that
            // there is a last sentence to append to.
            if (!first && core::count_scalars(p) < 6) sentences.back() += p;
            else sentences.push_back(std::move(p));
            first = false;
        }
    }
    return sentences;
}

SectionRanges detect_sections(const std::vector<std::string>& paragraphs) {
    static const std::vector<std::pair<std::string, Regex>> rules = [] {
        std::vector<std::pair<std::string, Regex>> r;
        r.emplace_back("claim", Regex::must("^.{0,16}?(起诉称|诉称|向本院提出诉讼请求|诉讼请求[:：])", "claim section"));
        r.emplace_back("defence", Regex::must("^.{0,16}?(共同答辩称|答辩称|辩称)", "defence section"));
        r.emplace_back("findings", Regex::must("^(经审理查明|本院查明|经审理|当事人围绕诉讼请求)", "findings section"));
        r.emplace_back("reasoning", Regex::must("^.{0,8}?本院认为", "reasoning section"));
        r.emplace_back("order", Regex::must("^判决如下", "order section"));
        return r;
    }();
    std::vector<std::pair<std::size_t, std::size_t>> found;  // (start, rule index)
    std::vector<bool> seen(rules.size(), false);
    // A rule fires on its first matching paragraph and is then spent. One paragraph may match
    // several rules; since a section ends where the next begins, the earlier of them get an empty
    // range.
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        for (std::size_t r = 0; r < rules.size(); ++r) {
            if (!seen[r] && rules[r].second.is_match(paragraphs[p])) {
                seen[r] = true;
                found.push_back({p, r});
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SectionRanges out;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const std::size_t end = k + 1 < found.size() ? found[k + 1].first : paragraphs.size();
        out.push_back({rules[found[k].second].first, {found[k].first, end}});
    }
    auto find = [&](const char* name) {
        return std::find_if(out.begin(), out.end(), [name](const auto& s) { return s.first == name; });
    };
    // Without a findings heading, the facts are taken to end with the first paragraph that closes
    // a recital, h. They start at the next section after the defence if that lies before h,
    // otherwise one paragraph after the defence opens. Defence [3,9) with h = 6 becomes defence
    // [3,4) and findings [4,7).
    if (find("findings") == out.end() && find("defence") != out.end()) {
        std::optional<std::size_t> h;
        for (std::size_t p = 0; p < paragraphs.size() && !h; ++p) {
            if (fact_recital_end().is_match(paragraphs[p])) h = p;
        }
        if (h) {
            const std::size_t defence_start = find("defence")->second.first;
            std::optional<std::size_t> m;
            for (const auto& s : out) {
                if (s.second.first > defence_start && (!m || s.second.first < *m)) m = s.second.first;
            }
            if (!m || !(*m < *h)) m = defence_start + 1;
            find("defence")->second.second = *m;
            out.push_back({"findings", {*m, *h + 1}});
            std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
        }
    }
    return out;
}

// `sections` must come from the paragraphs of this same text, because its ranges index the fresh
// split made here.
SectionRanges section_sentence_ranges(std::string_view normalised, const SectionRanges& sections) {
    const std::vector<std::string> paragraphs = split_paragraphs(normalised);
    const std::vector<std::string> sentences = split_sentences(normalised);
    SectionRanges out;
    if (paragraphs.empty()) {
        for (const auto& s : sections) out.push_back({s.first, {0, 0}});
        return out;
    }
    auto first12 = [](std::string_view t) { return std::string(core::prefix_scalars(t, 12)); };
    std::vector<std::size_t> firsts;
    std::size_t cursor = 0;
    for (const std::string& p : paragraphs) {
        const std::vector<std::string> own = split_sentences(p);
        const std::string head = own.empty() ? p : own.front();
        const std::string prefix = first12(head);
        std::size_t chosen = cursor;
        for (std::size_t k = cursor; k < sentences.size(); ++k) {
            // Tested both ways because either text may be shorter than 12 characters. If nothing
            // matches, the paragraph is placed at the cursor.
            if (sentences[k].starts_with(prefix) || head.starts_with(first12(sentences[k]))) {
                chosen = k;
                break;
            }
        }
        firsts.push_back(chosen);
        // Moving past the chosen sentence lets paragraphs with the same opening match one after
        // the other.
        cursor = chosen + 1;
    }
    // An extra entry that ends the last paragraph, so firsts[n] can be read below.
    firsts.push_back(sentences.size());
    const std::size_t n = paragraphs.size();
    for (const auto& [name, range] : sections) {
        // Keeps b below n and e at least one past b. With more than four paragraphs an empty range
        // [4,4) is read as [4,5) and so gets the sentences of paragraph 4.
        const std::size_t b = std::min(range.first, n - 1);
        const std::size_t e = std::min(std::max(range.second, b + 1), n);
        out.push_back({name, {firsts[b], firsts[e]}});
    }
    return out;
}

Json read_source(std::string_view text, std::string_view path) {
    NormalisedText normalised = normalise_source_text(text);
    const std::vector<std::string> paragraphs = split_paragraphs(normalised.text);
    const std::vector<std::string> sentences = split_sentences(normalised.text);
    const SectionRanges sections = detect_sections(paragraphs);
    const SectionRanges sentence_ranges = section_sentence_ranges(normalised.text, sections);
    Json blocks = Json::object(), blocks_sids = Json::object(), counts = Json::object();
    for (const auto& [name, r] : sections) blocks[name] = Json::array({r.first, r.second});
    for (const auto& [name, r] : sentence_ranges) blocks_sids[name] = Json::array({r.first, r.second});
    for (const auto& [name, c] : normalised.counts) counts[name] = c;
    return Json{{"path", std::string(path)},  {"normalised", normalised.text}, {"paragraphs", paragraphs},
                {"sentences", sentences},      {"blocks", blocks},              {"blocks_sids", blocks_sids},
                {"normalise_counts", counts}};
}

std::pair<Json, std::vector<std::string>> check_material_order(const Json& items) {
    struct Dated {
        // The defaulted comparison goes through the members in order, so year, month and day must
        // stay declared in this sequence.
        long long y, m, d;
        auto operator<=>(const Dated&) const = default;
    };
    auto date_of = [](const Json& item) {
        const Json& time = object_field(item, "time");
        std::string text = str_field(time, "date");
        if (text.empty()) text = str_field(time, "from");
        std::vector<std::string_view> parts;
        std::string_view t = text;
        for (std::size_t pos = 0;;) {
            const std::size_t cut = t.find_first_of("-/", pos);
            parts.push_back(t.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos));
            if (cut == std::string_view::npos) break;
            pos = cut + 1;
        }
        long long v[3] = {0, 0, 0};
        // A date that is missing, incomplete or not numeric counts as 9999-1-1 and so sorts behind
        // ordinary dates; "2020-5" has two parts and ends up there.
        if (parts.size() < 3) return Dated{9999, 1, 1};
        for (int i = 0; i < 3; ++i) {
            // The number has to use up the whole part: "05日" leaves a rest and fails.
            const auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v[i]);
            if (ec != std::errc() || end != parts[i].data() + parts[i].size() || parts[i].empty()) return Dated{9999, 1, 1};
        }
        return Dated{v[0], v[1], v[2]};
    };
    std::vector<const Json*> sorted;
    for (const Json& item : array_or_empty(items)) sorted.push_back(&item);
    // The stable sort keeps items with the same date, and those without a usable one, in input
    // order.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Json* a, const Json* b) { return date_of(*a) < date_of(*b); });
    std::vector<std::string> problems;
    // Item k is dated no later than item k + 1, so a statement that k follows that very item is
    // reported. Just direct neighbours in the sorted order are compared.
    for (std::size_t k = 0; k + 1 < sorted.size(); ++k) {
        const std::string b_id = str_field(*sorted[k + 1], "id");
        if (!b_id.empty() && str_field(*sorted[k], "logical_after") == b_id) {
            problems.push_back(str_field(*sorted[k], "id") + " 依材料应在 " + b_id + " 之后，但日期更早");
        }
    }
    // Anchors are looked up among the ids of the complete list, but reported in input order.
    for (const Json& item : array_or_empty(items)) {
        const std::string anchor = str_field(object_field(item, "time"), "anchor");
        if (anchor.empty()) continue;
        const bool known = std::any_of(sorted.begin(), sorted.end(), [&](const Json* o) { return str_field(*o, "id") == anchor; });
        if (!known) problems.push_back(str_field(item, "id") + " 的锚点 " + anchor + " 不存在");
    }
    Json out = Json::array();
    for (const Json* item : sorted) out.push_back(*item);
    return {std::move(out), std::move(problems)};
}

}  // namespace qm::timeline_chart

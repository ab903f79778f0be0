// Engine Markdown reduced to plain readable Markdown, HTML tables turned
// into pipe tables, and the quality verdict on a recognised text.
#include <algorithm>
#include <cstring>
#include <map>

#include "foundation/core/regex.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "case/ocr/gateway.h"
#include "case/ocr/text_cleanup.h"

namespace qm::ocr {

namespace {

// Keeps a trace of a picture in the text, and marks a seal because its presence matters in a legal
// document. The test is for the lower-case letters `seal` in the reference; an empty reference
// gives the plain placeholder.
std::string picture_placeholder(std::string_view reference) {
    return reference.find("seal") != std::string_view::npos ? "[图:印章]" : "[图]";
}

}  // namespace

std::string clean_ocr_latex(std::string_view text) {
    std::string out(text);
    // The argument may not contain braces, so one pass unwraps just the innermost command. Up to
    // four passes peel nested ones: \mathbf{\text{甲}} becomes \mathbf{甲}, then 甲. The loop ends
    // early once a pass changes nothing.
    const auto& style = QM_REGEX(R"(\\(?:text|underline|mathrm|mathbf|mathit|textbf|operatorname)\{([^{}]*)\})",
                                 "latex text-style regex");
    for (int pass = 0; pass < 4; ++pass) {
        std::string next = style.replace_all(out, "$1");
        if (next == out) break;
        out = std::move(next);
    }
    // Runs after the style commands are gone, because an argument with braces left in it does not
    // match: \frac{\text{a}}{b} is \frac{a}{b} by now and becomes a/b.
    out = QM_REGEX(R"(\\frac\{([^{}]*)\}\{([^{}]*)\})", "latex fraction regex").replace_all(out, "$1/$2");
    // Takes the caret and the braces along with the command, so 30^{\circ} turns into 30° and not
    // into 30^{°}.
    out = QM_REGEX(R"(\^\{*\s*\\circ\s*\}*|\\circ\b)", "latex degree regex").replace_all(out, "°");
    out = QM_REGEX(R"(\\times\b)", "latex times").replace_all(out, "×");
    out = QM_REGEX(R"(\\pm\b)", "latex pm").replace_all(out, "±");
    out = QM_REGEX(R"(\\mp\b)", "latex mp").replace_all(out, "∓");
    // The word boundary keeps longer commands whole: \le and \leq match, but \left does not, since
    // the letters go on after \le.
    out = QM_REGEX(R"(\\leq?\b)", "latex le").replace_all(out, "≤");
    out = QM_REGEX(R"(\\geq?\b)", "latex ge").replace_all(out, "≥");
    out = QM_REGEX(R"(\\approx\b)", "latex approx").replace_all(out, "≈");
    out = QM_REGEX(R"(\\sim\b)", "latex sim").replace_all(out, "~");
    out = QM_REGEX(R"(\\cdot\b)", "latex cdot").replace_all(out, "·");
    out = QM_REGEX(R"(\\div\b)", "latex div").replace_all(out, "÷");
    out = QM_REGEX(R"(\^\{+\s*([^{}]*?)\s*\}+)", "latex superscript").replace_all(out, "^$1");
    // Removes just the \begin{...} and \end{...} marks; what stands between them stays in the
    // text.
    out = QM_REGEX(R"(\\(?:begin|end)\{[a-z*]*\})", "latex environment").replace_all(out, "");
    return out;
}

// Turns engine output into plain Markdown in a fixed order. Comments go first, so a picture inside
// a comment leaves no placeholder; formulas between dollar signs come before the general LaTeX
// pass, because their braces may be removed altogether. Tables are left for compact_html_tables.
std::string sanitize_ocr_markdown(std::string_view text) {
    std::string out = QM_REGEX(R"(<!--[\s\S]*?-->)", "html comment regex").replace_all(text, "");
    const auto& src = QM_REGEX(R"(src\s*=\s*["']([^"']*)["'])", "img src regex");
    out = QM_REGEX(R"((?i)<img\b[^>]*/?>)", "html img regex").replace_all(out, [&](const core::RegexMatch& m) {
        // A tag without a quoted src attribute yields an empty reference, and so the plain
        // placeholder instead of nothing.
        auto s = src.find(m.str());
        return picture_placeholder(s ? s->str(1) : std::string_view());
    });
    out = QM_REGEX(R"(!\[[^\]\r\n]*\]\(([^)\r\n]*)\))", "markdown picture regex")
              .replace_all(out, [](const core::RegexMatch& m) { return picture_placeholder(m.str(1)); });
    out = QM_REGEX(R"(\$\s*([^$\n]{1,200}?)\s*\$)", "inline formula regex")
              .replace_all(out, [](const core::RegexMatch& m) {
                  const std::string_view content = m.str(1);
                  // Two amounts of money can look like a formula. In `$100 和 $200` the match is
                  // `$100 和 $`; it has no backslash, caret or opening brace, so it is put back
                  // unchanged, dollar signs included.
                  if (content.find_first_of("\\^{") == std::string_view::npos) return std::string(m.str());
                  std::string cleaned = clean_ocr_latex(content);
                  // Drops the braces no rule has used up: $x_{1}$ ends as x_1. This is done inside
                  // a formula alone, since braces elsewhere may belong to the document.
                  std::erase_if(cleaned, [](char c) { return c == '{' || c == '}'; });
                  return cleaned;
              });
    // Catches LaTeX that stands outside dollar signs, or in a formula over 200 characters or
    // several lines, which the pattern above does not match.
    out = clean_ocr_latex(out);
    out = QM_REGEX(R"((?i)<br\s*/?>)", "html br regex").replace_all(out, "\n");
    out = QM_REGEX(R"((?i)</?(?:div|span)[^>]*>)", "html layout tag regex").replace_all(out, "");
    return out;
}

// A single page is returned without a marker. With more, each page gets one, numbered from 1, and
// an empty page keeps its marker too: later page numbers stay right and assess_ocr_text_quality
// can report the gap as empty_page.
std::string join_page_texts(const std::vector<std::string>& pages) {
    if (pages.empty()) return {};
    if (pages.size() == 1) return pages.front();
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += page_marker(static_cast<std::int64_t>(i + 1));
        out += "\n\n";
        out += pages[i];
    }
    return out;
}

// is_marker_line recognises exactly this beginning and end. If the wording changes here without
// changing there, the quality check takes a document of many pages for one page.
std::string page_marker(std::int64_t page) { return "--- 第 " + std::to_string(page) + " 页 ---"; }

// ---------------------------------------------------------------- HTML tables

namespace {

// Limits the recursion of compact_html_tables: depths 0 to 8 are converted, and text at depth 9 is
// returned as it is.
constexpr int kMaxTableNesting = 9;

// Compares character ranges instead of calling std::isalnum, whose behaviour is undefined for the
// negative values that UTF-8 bytes can have as char.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Finds the next opening or closing tag of that name and returns the position of its `<`. Upper
// and lower case are treated alike; no space may stand between `<` and the name.
std::optional<std::size_t> find_html_tag(std::string_view text, std::size_t from, std::string_view name,
                                         bool closing) {
    for (std::size_t p = text.find('<', from); p != std::string_view::npos; p = text.find('<', p + 1)) {
        std::size_t q = p + 1;
        const bool slash = q < text.size() && text[q] == '/';
        if (slash != closing) continue;
        if (slash) ++q;
        if (q + name.size() > text.size() || !ieq(text.substr(q, name.size()), name)) continue;
        const std::size_t after = q + name.size();
        // The name must end here. Otherwise a search for `th` would stop at <thead> and one for
        // `tr` at <track>.
        if (after < text.size() && ascii_alnum(text[after])) continue;
        return p;
    }
    return std::nullopt;
}

std::optional<std::size_t> find_tag_end(std::string_view text, std::size_t from) {
    const std::size_t p = text.find('>', from);
    if (p == std::string_view::npos) return std::nullopt;
    return p + 1;
}

// Finds the closing tag that belongs to an element whose opening tag ends at `from`, and returns
// where that closing tag starts and ends. For `a<table>b</table>c</table>` the depth goes 1, 2, 1,
// and the second closing tag is the answer. An element left open gives nullopt.
std::optional<std::pair<std::size_t, std::size_t>> find_matching_close_tag(std::string_view text, std::size_t from,
                                                                           std::string_view name) {
    int depth = 1;
    std::size_t pos = from;
    for (;;) {
        auto open = find_html_tag(text, pos, name, false);
        auto close = find_html_tag(text, pos, name, true);
        if (open && (!close || *open < *close)) {
            auto end = find_tag_end(text, *open);
            if (!end) return std::nullopt;
            pos = *end;
            ++depth;
            continue;
        }
        if (!close) return std::nullopt;
        auto end = find_tag_end(text, *close);
        if (!end) return std::nullopt;
        if (depth == 1) return std::pair{*close, *end};
        --depth;
        pos = *end;
    }
}

// Collects the content of the named elements at the level of this table, without those of tables
// nested in it. The results are views into `html`, which has to stay alive while they are used.
std::vector<std::string_view> collect_html_elements(std::string_view html, std::initializer_list<std::string_view> names) {
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t pos = 0;
    for (;;) {
        auto topen = find_html_tag(html, pos, "table", false);
        auto tclose = find_html_tag(html, pos, "table", true);
        std::optional<std::size_t> named;
        std::string_view named_name;
        for (std::string_view n : names) {
            auto p = find_html_tag(html, pos, n, false);
            if (p && (!named || *p < *named)) {
                named = p;
                named_name = n;
            }
        }
        // The nearest of the three tags is handled first, so that `depth` is right for the
        // position reached. An element found at a depth above 0 belongs to a nested table and is
        // passed over.
        std::size_t best = std::string_view::npos;
        int which = -1;
        if (topen && *topen < best) best = *topen, which = 0;
        if (tclose && *tclose < best) best = *tclose, which = 1;
        if (named && *named < best) best = *named, which = 2;
        if (which < 0) break;
        auto end = find_tag_end(html, best);
        if (!end) break;
        if (which == 0) {
            ++depth;
            pos = *end;
            continue;
        }
        if (which == 1) {
            // A stray closing tag does not push the depth below zero, which would let the next
            // nested table pass for the outer level.
            if (depth > 0) --depth;
            pos = *end;
            continue;
        }
        if (depth > 0) {
            pos = *end;
            continue;
        }
        std::string_view tag = core::trim_end(html.substr(best, *end - 1 - best), core::is_ascii_whitespace);
        // A self-closing tag such as <td/> still counts as an empty element, so the cells after it
        // keep their column.
        if (tag.ends_with('/')) {
            out.emplace_back();
            pos = *end;
            continue;
        }
        auto close = find_matching_close_tag(html, *end, named_name);
        // Without a closing tag the rest of the input becomes the last element, so the text of a
        // table that was cut off is kept.
        if (!close) {
            out.push_back(html.substr(*end));
            break;
        }
        out.push_back(html.substr(*end, close->first - *end));
        pos = close->second;
    }
    return out;
}

}  // namespace

// Reduces the HTML of one cell to a single line: tags removed, a few entities decoded, white space
// folded. A `<` with no `>` after it ends the text there.
std::string html_cell_text(std::string_view html) {
    std::string raw;
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            const std::size_t gt = html.find('>', i);
            if (gt == std::string_view::npos) break;
            i = gt + 1;
            continue;
        }
        if (c == '&') {
            const std::size_t semi = html.find(';', i);
            if (semi != std::string_view::npos) {
                const std::string_view entity = html.substr(i, semi - i + 1);
                const char* rep = nullptr;
                // Entities are decoded once: &amp;lt; becomes &lt; and is not read again. A
                // non-breaking space becomes nothing, so a cell holding just that counts as empty.
                // For an unknown entity the & is kept and reading goes on with the next character.
                if (ieq(entity, "&lt;")) rep = "<";
                else if (ieq(entity, "&gt;")) rep = ">";
                else if (ieq(entity, "&amp;")) rep = "&";
                else if (ieq(entity, "&quot;")) rep = "\"";
                else if (ieq(entity, "&nbsp;") || ieq(entity, "&#160;") || ieq(entity, "&#xa0;")) rep = "";
                if (rep) {
                    raw += rep;
                    i = semi + 1;
                    continue;
                }
            }
            raw += '&';
            ++i;
            continue;
        }
        // A bare pipe would start a new column in the finished table, so its full-width form is
        // used.
        if (c == '|') {
            raw += "｜";
            ++i;
            continue;
        }
        raw += c;
        ++i;
    }
    // White space (Unicode) split and joined with single spaces.
    std::string out;
    std::string_view rest = raw;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    std::size_t p = 0;
    while (p < rest.size()) {
        const core::Utf8Step step = core::decode_utf8_at(rest, p);
        // A step of length 0 is counted as one byte, or the loop would stand still. Invalid bytes
        // are copied into the word and not dropped.
        const std::size_t n = step.length == 0 ? 1 : step.length;
        if (step.valid && core::is_unicode_whitespace(step.scalar)) {
            flush();
        } else {
            word.append(rest.substr(p, n));
        }
        p += n;
    }
    flush();
    return out;
}

// Copies the text and replaces each outermost table by a pipe table: rows first, then cells, then
// empty columns removed. `changed` reports that something empty was found, be it a cell, row,
// column or table; a table with every cell filled is rewritten with `changed` still false.
CompactedTables compact_html_tables(std::string_view text, int depth) {
    CompactedTables result;
    if (depth >= kMaxTableNesting) {
        result.text = std::string(text);
        return result;
    }
    std::string& out = result.text;
    std::size_t pos = 0;
    for (;;) {
        auto open = find_html_tag(text, pos, "table", false);
        if (!open) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, *open - pos));
        auto open_end = find_tag_end(text, *open);
        std::optional<std::pair<std::size_t, std::size_t>> close;
        if (open_end) close = find_matching_close_tag(text, *open_end, "table");
        // A table that is not closed cannot be delimited, so everything from its opening tag on is
        // copied unconverted.
        if (!close) {
            out.append(text.substr(*open));
            break;
        }
        const std::string_view inner = text.substr(*open_end, close->first - *open_end);
        std::vector<std::vector<std::string>> rows;
        for (std::string_view row_html : collect_html_elements(inner, {"tr"})) {
            auto cells = collect_html_elements(row_html, {"td", "th"});
            std::vector<std::string> row;
            // A row without td or th may still contain text. It is kept as a row of one cell, and
            // dropped when there is none.
            if (cells.empty()) {
                std::string t = html_cell_text(row_html);
                if (t.empty()) {
                    result.changed = true;
                    continue;
                }
                row.push_back(std::move(t));
            } else {
                bool any = false;
                for (std::string_view cell : cells) {
                    // A nested table is converted first, then html_cell_text flattens it: its line
                    // breaks become spaces and its pipes full-width ones, so it fits into one cell
                    // of the outer table.
                    auto nested = compact_html_tables(cell, depth + 1);
                    if (nested.changed) result.changed = true;
                    std::string t = html_cell_text(nested.text);
                    if (t.empty()) result.changed = true;
                    else any = true;
                    row.push_back(std::move(t));
                }
                if (!any) continue;
            }
            rows.push_back(std::move(row));
        }
        std::size_t columns = 0;
        for (const auto& r : rows) columns = std::max(columns, r.size());
        // A column stays if at least one row has text in it. For the rows {甲, "", 1} and {乙, "",
        // 2} the flags are true, false, true, and the table shrinks to two columns.
        std::vector<bool> keep(columns, false);
        for (const auto& r : rows)
            for (std::size_t c = 0; c < r.size(); ++c)
                if (!r[c].empty()) keep[c] = true;
        if (std::find(keep.begin(), keep.end(), false) != keep.end()) {
            result.changed = true;
            for (auto& r : rows) {
                std::vector<std::string> kept;
                for (std::size_t c = 0; c < columns; ++c)
                    if (keep[c]) kept.push_back(c < r.size() ? std::move(r[c]) : std::string());
                r = std::move(kept);
            }
            std::erase_if(rows, [](const std::vector<std::string>& r) {
                return std::all_of(r.begin(), r.end(), [](const std::string& s) { return s.empty(); });
            });
        }
        const std::size_t width = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
        if (rows.empty()) {
            result.changed = true;
        } else {
            // A pipe table has to begin on a line of its own, so a break is added when the text
            // before it does not end with one.
            if (!out.empty() && out.back() != '\n') out += '\n';
            for (std::size_t r = 0; r < rows.size(); ++r) {
                out += '|';
                for (std::size_t c = 0; c < width; ++c) {
                    out += ' ';
                    if (c < rows[r].size()) out += rows[r][c];
                    out += " |";
                }
                out += '\n';
                // Markdown needs a separator under the header, so the first row becomes the header
                // whether its cells were td or th. A row with 甲 and 1 gives `| 甲 | 1 |`, followed
                // by `| --- | --- |`.
                if (r == 0) {
                    out += '|';
                    for (std::size_t c = 0; c < width; ++c) out += " --- |";
                    out += '\n';
                }
            }
        }
        pos = close->second;
    }
    return result;
}

// ---------------------------------------------------------------- text quality

namespace {

// Compares the fixed beginning and end after trimming. What stands between them is not checked, so
// a marker with something other than digits also counts as a page boundary.
bool is_marker_line(std::string_view line) {
    const std::string_view t = core::trim_unicode_whitespace(line);
    return t.size() >= 8 && t.starts_with("--- 第 ") && t.ends_with(" 页 ---");
}

// Yields at least one line, an empty one for empty text, and drops the carriage return of a
// Windows line end. The lines are views into `text`.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Counts occurrences that do not overlap. `needle` must not be empty, since the search would then
// make no progress.
std::size_t count_of(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

// Judges whether the rows of a table differ too much in their cell counts. The usual count is the
// most frequent one; a row deviates when it is off by 2 or more, and 40 percent of such rows is
// too many. For 4, 4, 4, 2, 1 two of five rows deviate, which is 40 percent, so true. Fewer than
// four rows are not judged.
bool misaligned(const std::vector<std::size_t>& counts) {
    if (counts.size() < 4) return false;
    std::map<std::size_t, std::size_t> freq;
    for (auto c : counts) ++freq[c];
    std::size_t mode = 0, best = 0;
    for (auto [value, f] : freq)
        if (f >= best) best = f, mode = value;  // ties: the larger count (map is ascending)
    std::size_t deviating = 0;
    for (auto c : counts)
        if ((c > mode ? c - mode : mode - c) >= 2) ++deviating;
    return deviating * 100 / counts.size() >= 40;
}

// Counts the characters of a page without white space, but gives 0 when its lines are all blank or
// plain pictures. `[图]` alone gives 0; with a line 甲 added it gives 4. A seal placeholder is
// content and does count.
std::size_t page_char_count(const std::vector<std::string_view>& lines) {
    bool all_blank = true;
    std::size_t n = 0;
    for (std::string_view line : lines) {
        const std::string_view t = core::trim_unicode_whitespace(line);
        if (!(t.empty() || t.starts_with("![") || t == "[图]")) all_blank = false;
        std::size_t p = 0;
        while (p < line.size()) {
            const core::Utf8Step step = core::decode_utf8_at(line, p);
            if (step.length == 0) break;
            if (!(step.valid && core::is_unicode_whitespace(step.scalar))) ++n;
            p += step.length;
        }
    }
    return all_blank ? 0 : n;
}

}  // namespace

// Scores a text so that results of different engines can be compared: 1000, plus up to 400 for
// length, minus a penalty for each flag. Empty text gets sparse_page and empty_page, and so 1000 -
// 800 = 200.
OcrTextQuality assess_ocr_text_quality(std::string_view input) {
    const std::string_view text = core::trim_unicode_whitespace(input);
    const std::size_t chars = core::count_scalars(text);
    int penalty = 0;
    std::vector<std::string> flags;
    const auto lines = split_lines(text);
    std::size_t markers = 0;
    for (auto l : lines)
        if (is_marker_line(l)) ++markers;
    std::size_t pages = markers > 0 ? markers : count_of(text, "\f") + 1;
    if (pages == 0) pages = 1;
    // The average uses whole-number division and includes white space and the markers: 59
    // characters on 2 pages give 29 and are flagged, 60 give 30 and are not.
    if (chars / pages <= 29) flags.emplace_back("sparse_page"), penalty += 400;
    if (chars > 0) {
        // Counts the Unicode replacement character and the hollow square □, both common where a
        // character could not be read. Five in a hundred are enough for the flag.
        const std::size_t bad = count_of(text, "\xEF\xBF\xBD") + count_of(text, "\xE2\x96\xA1");
        if (bad * 100 / chars >= 5) flags.emplace_back("garbled"), penalty += 400;
    }
    {
        const std::string lower = ascii_lowered(text);
        std::vector<std::size_t> html;
        std::size_t p = lower.find("<tr");
        while (p != std::string::npos) {
            const std::size_t next = lower.find("<tr", p + 3);
            std::string_view piece = std::string_view(lower).substr(p + 3, next == std::string::npos ? std::string::npos
                                                                                                      : next - p - 3);
            const std::size_t end = piece.find("</tr>");
            if (end != std::string_view::npos) piece = piece.substr(0, end);
            const std::size_t n = count_of(piece, "<td") + count_of(piece, "<th");
            if (n > 0) html.push_back(n);
            p = next;
        }
        bool bad = false;
        // HTML rows decide when there are any; pipe lines are looked at just when no HTML row with
        // cells was found.
        if (!html.empty()) {
            bad = misaligned(html);
        } else {
            std::vector<std::size_t> md;
            for (std::string_view line : lines) {
                const std::string_view t = core::trim_unicode_whitespace(line);
                if (std::count(t.begin(), t.end(), '|') < 2) continue;
                // Skips the separator row, which has no cell text of its own and would distort the
                // counts.
                if (t.find_first_not_of(" -:|") == std::string_view::npos) continue;
                std::size_t n = 0, start = 0;
                for (;;) {
                    const std::size_t bar = t.find('|', start);
                    std::string_view cell = t.substr(start, bar == std::string_view::npos ? std::string_view::npos
                                                                                          : bar - start);
                    if (!core::trim_unicode_whitespace(cell).empty()) ++n;
                    if (bar == std::string_view::npos) break;
                    start = bar + 1;
                }
                if (n > 0) md.push_back(n);
            }
            bad = misaligned(md);
        }
        if (bad) flags.emplace_back("table_misaligned"), penalty += 300;
    }
    {
        std::vector<std::size_t> counts;
        std::vector<std::string_view> current;
        bool seen_marker = false;
        for (std::string_view line : lines) {
            if (is_marker_line(line)) {
                if (seen_marker) {
                    counts.push_back(page_char_count(current));
                } else {
                    // Text before the first marker counts as a page if it is not blank. Otherwise
                    // a leading empty line would be reported as an empty page.
                    bool blank = true;
                    for (auto l : current)
                        if (!core::trim_unicode_whitespace(l).empty()) blank = false;
                    if (!blank) counts.push_back(page_char_count(current));
                }
                seen_marker = true;
                current.clear();
                continue;
            }
            current.push_back(line);
        }
        if (seen_marker) {
            counts.push_back(page_char_count(current));
        } else if (!text.empty()) {
            counts.push_back(page_char_count(current));
        }
        if (counts.empty()) counts.push_back(0);
        if (std::find(counts.begin(), counts.end(), 0u) != counts.end()) {
            flags.emplace_back("empty_page"), penalty += 400;
        } else {
            std::vector<std::size_t> sorted = counts;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t m = sorted.size();
            // A page is thin when it has less than a quarter of the median. For 400, 380 and 90
            // characters the median is 380, and 4 × 90 = 360 is below it, so the flag is set. An
            // empty page is reported above instead, so the two penalties do not add up.
            const std::size_t median = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
            bool thin = false;
            for (auto c : counts)
                if (c * 4 < median) thin = true;
            if (median > 0 && thin) flags.emplace_back("thin_page"), penalty += 400;
        }
    }
    OcrTextQuality q;
    // 6554 / 65536 is about a tenth in whole-number arithmetic, so 4000 characters or more add
    // 400. The cast to a signed type comes before the subtraction because the penalties can reach
    // 1500 and take the score below zero.
    q.score = 1000 + static_cast<std::int32_t>(std::min<std::size_t>(chars, 4000) * 6554 / 65536) - penalty;
    q.flagged = !flags.empty();
    if (flags.empty()) {
        q.flags = "none";
    } else {
        for (std::size_t i = 0; i < flags.size(); ++i) q.flags += (i ? "|" : "") + flags[i];
    }
    return q;
}

// Codes 1 to 3 are the cloud engines other than TextIn. TextIn, code 0, would be checking itself,
// and the local box, code 4, gets no second look either.
bool wants_textin_second_look(std::uint8_t code, bool chain_has_textin, bool exempt, bool doubtful) {
    return chain_has_textin && !exempt && code >= 1 && code <= 3 && doubtful;
}

}  // namespace qm::ocr

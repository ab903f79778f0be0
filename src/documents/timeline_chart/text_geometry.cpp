/*
 * Estimates text widths from code points and breaks text into lines with them, then sizes titles
 * and cards and writes the lines as SVG. Both public wrappers cut the text into tokens and pass
 * them to fill_lines: wrap_text_chars uses single characters, wrap_text_tokens keeps dates and
 * amounts whole. wrap_text_balanced repairs the result of wrap_text_chars, and title_block calls
 * it for sizes from title_size_ladder until the title fits. Wrapping and rendering have to share
 * text_width, or a line that was judged to fit would be stretched by the wrong amount.
 */
#include "documents/timeline_chart/text_geometry.h"

#include <algorithm>
#include <cmath>

#include "documents/charts/charts.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "documents/timeline_chart/svg_parts.h"

namespace qm::timeline_chart {

namespace {

// `text` is a view into the string that was split, so that string must outlive the glyph.
struct Glyph {
    std::string_view text;
    char32_t cp;
};

std::vector<Glyph> glyphs_of(std::string_view text) {
    std::vector<Glyph> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        out.push_back({text.substr(pos, step.length), step.scalar});
        pos += step.length;
    }
    return out;
}

// The limit is by code point, not by look: the full-width comma counts as one em, while curly
// quotes, "…" and "—" lie below U+2E80 and count as 0.56.
double glyph_width(char32_t cp, double size) { return cp >= 0x2E80 ? size : 0.56 * size; }

bool in_set(std::u32string_view set, char32_t cp) { return set.find(cp) != std::u32string_view::npos; }

// The short pair serves token wrapping, the full pair character wrapping. They differ in effect:
// "￥" is carried down from a line's end only by the full set.
constexpr std::u32string_view kShortNoStart = U"，。、；：！？）】》」』…%";
constexpr std::u32string_view kShortNoEnd = U"（【《「『“";
constexpr std::u32string_view kNoEnd = U"（【《「『〔｛‘“《〈#￥";
constexpr std::u32string_view kNoStart = U"，。、；：！？）】》」』〕｝’”》〉…—·%‰℃，。！？；：";

// Steps back over continuation bytes to the start of the last character. Empty text gives 0, which
// is in none of the mark sets and is no Latin run, so callers need no separate test.
char32_t last_scalar(std::string_view text) {
    std::size_t pos = text.size();
    while (pos > 0 && !core::is_char_boundary(text, pos - 1)) --pos;
    if (pos == 0) return 0;
    return core::decode_utf8_at(text, pos - 1).scalar;
}

// Takes the last character off `line` and answers it.
std::string pop_last(std::string& line) {
    // The line must not be empty, or pos - 1 would wrap around; callers first make sure that it
    // holds a character.
    std::size_t pos = line.size();
    while (pos > 0 && !core::is_char_boundary(line, pos - 1)) --pos;
    std::string last = line.substr(pos - 1);
    line.erase(pos - 1);
    return last;
}

// Comma and full stop belong to the run so that an amount like 1,200.50 is treated as one piece; a
// space ends it.
bool is_latin_run(char32_t cp) {
    return cp == ',' || cp == '.' || (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
}

// The greedy filling shared by both wrappers: tokens in order, a closing
// token hangs, an opening character at the line's end goes down with the
// token that does not fit.
std::vector<std::string> fill_lines(const std::vector<std::string_view>& tokens, double size, double max_width,
                                    std::u32string_view no_start, std::u32string_view no_end) {
    std::vector<std::string> lines;
    std::string line;
    double width = 0;
    for (std::string_view token : tokens) {
        const double w = text_width(token, size);
        // Hanging marks are counted too, so the next ordinary token is sure to break. At size 10
        // and limit 30, "一二三，四" reaches 40 with the comma, which hangs, then 50 with "四", which
        // starts a new line.
        width += w;
        const auto token_glyphs = glyphs_of(token);
        const bool closing = token_glyphs.size() == 1 && in_set(no_start, token_glyphs[0].cp);
        // An exact fit stays on the line. A token wider than the limit is still placed when the
        // line is empty, so no text is lost and no empty line arises.
        if (width > max_width && !line.empty() && !closing) {
            const char32_t last = last_scalar(line);
            if (in_set(no_end, last)) {
                std::string opening = pop_last(line);
                // The line may have held just the opening mark; pushing it then would add an empty
                // line. One mark is carried down, and its width is counted in the new line.
                if (!line.empty()) lines.push_back(std::move(line));
                line = opening + std::string(token);
                width = w + glyph_width(last, size);
            } else {
                lines.push_back(std::move(line));
                line = std::string(token);
                width = w;
            }
        } else {
            line += token;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// Longer forms stand before their own beginnings, so that 2019年3月5日 is not cut at 2019年, nor 万元 at
// 万. A comma is not part of a number: "1,200元" becomes "1", "," and "200元".
const core::Regex& protected_tokens() {
    static const core::Regex re = core::Regex::must(
        "[0-9]{4}\\s*年\\s*[0-9]{1,2}\\s*月\\s*[0-9]{1,2}\\s*日|[0-9]{4}\\s*年\\s*[0-9]{1,2}\\s*月|[0-9]{4}\\s*年|"
        "[0-9]+(?:[.．][0-9]+)*\\s*(?:%|万元|万|元|个|日|月|天)?",
        "card body tokens");
    return re;
}

}  // namespace

double text_width(std::string_view text, double size) {
    double w = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        w += glyph_width(step.scalar, size);
        pos += step.length;
    }
    return w;
}

// A carriage return is dropped only in front of a line feed; text without a line feed comes back
// unchanged, even if it ends in one.
std::string first_line(std::string_view text) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return std::string(text);
    std::string_view head = text.substr(0, lf);
    if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
    return std::string(head);
}

std::vector<std::string> wrap_text_chars(std::string_view text, double size, double max_width) {
    std::vector<std::string_view> tokens;
    for (const Glyph& g : glyphs_of(text)) tokens.push_back(g.text);
    return fill_lines(tokens, size, max_width, kNoStart, kNoEnd);
}

std::vector<std::string> wrap_text_balanced(std::string_view text, double size, double max_width) {
    std::vector<std::string> lines = wrap_text_chars(text, size, max_width);
    if (lines.empty()) return {std::string()};
    if (lines.size() == 1) return lines;
    // A widow takes the character before it.
    {
        auto& last = lines.back();
        auto& before = lines[lines.size() - 2];
        const auto last_glyphs = glyphs_of(last);
        // The line above must have more than two characters, so that it does not become a widow
        // itself.
        if (last_glyphs.size() == 1 && core::count_scalars(before) > 2) {
            const char32_t p = last_scalar(before);
            const char32_t c = last_glyphs[0].cp;
            // A hanging mark may not be pulled to where it could follow a line start, an opening
            // mark is not moved, and the two characters together must fit the limit.
            if (!in_set(kNoEnd, p) && !in_set(kNoStart, c) &&
                max_width >= glyph_width(p, size) + glyph_width(c, size)) {
                last = pop_last(before) + last;
            }
        }
    }
    // A Latin run split over two lines moves down whole.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string& upper = lines[i];
        std::string& lower = lines[i + 1];
        if (upper.empty() || lower.empty()) continue;
        if (!is_latin_run(last_scalar(upper)) || !is_latin_run(core::decode_utf8_at(lower, 0).scalar)) continue;
        // Going back byte by byte is enough here: the bytes of multi-byte UTF-8 characters are all
        // 0x80 or above and cannot match a Latin character.
        std::size_t start = upper.size();
        while (start > 0 && is_latin_run(static_cast<unsigned char>(upper[start - 1]))) --start;
        // The run fills the whole upper line; moving it would leave that line empty, so it stays
        // split.
        if (start == 0) continue;
        // The lower line is not measured again and may end up wider than max_width; keeping the
        // run whole takes priority.
        lower = upper.substr(start) + lower;
        upper.erase(start);
    }
    return lines;
}

std::vector<std::string> wrap_text_tokens(std::string_view text, double size, double max_width) {
    std::vector<std::string_view> tokens;
    bool any_long = false;
    std::size_t pos = 0;
    // Reads `pos` by reference and covers the gap from the end of the last match, so `pos` must
    // advance after a match's token is pushed, not before.
    auto single_chars = [&](std::size_t end) {
        for (const Glyph& g : glyphs_of(text.substr(pos, end - pos))) tokens.push_back(g.text);
    };
    for (const core::RegexMatch& m : protected_tokens().find_all(text)) {
        if (m.end == m.start) continue;
        single_chars(m.start);
        tokens.push_back(text.substr(m.start, m.end - m.start));
        // A lone digit needs no protection. If nothing longer turns up, the tokens are discarded
        // and the text wraps by characters, with the fuller mark sets.
        if (core::count_scalars(tokens.back()) > 1) any_long = true;
        pos = m.end;
    }
    single_chars(text.size());
    if (!any_long) return wrap_text_chars(text, size, max_width);
    return fill_lines(tokens, size, max_width, kShortNoStart, kShortNoEnd);
}

std::string render_text_lines(const std::vector<std::string>& lines, double centre_x, double box_width, double pad,
                              int size, double line_height, double first_baseline, std::string_view fill) {
    using charts::format_one_decimal;
    std::string out;
    const double inner = box_width - 2 * pad;
    const std::string sz = std::to_string(size);
    auto y_of = [&](std::size_t k) { return format_one_decimal(first_baseline + static_cast<double>(k) * line_height); };
    if (lines.size() <= 2) {
        for (std::size_t k = 0; k < lines.size(); ++k) {
            out += "<text x=\"" + format_one_decimal(centre_x) + "\" y=\"" + y_of(k) + "\" font-size=\"" + sz +
                   "\" fill=\"" + std::string(fill) + "\" text-anchor=\"middle\">" + xml_escape_text(lines[k]) +
                   "</text>";
        }
        return out;
    }
    const double left = centre_x - inner / 2;
    // Stretching is all or nothing, so that lines of one block do not mix set and natural widths.
    // Four ideographs of 10 px in 43 px need (43 - 40) / 3 = 1 px per gap and pass; a line that
    // hangs past the inner width gives a negative value and turns stretching off.
    bool stretch = true;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        const double chars = static_cast<double>(core::count_scalars(lines[k]));
        // The floor of 1 avoids dividing by zero for a line of one character.
        const double spare = (inner - text_width(lines[k], size)) / std::max(chars - 1, 1.0);
        if (!(spare >= 0 && spare <= 1)) stretch = false;
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
        out += "<text x=\"" + format_one_decimal(left) + "\" y=\"" + y_of(k) + "\" font-size=\"" + sz + "\" fill=\"" +
               std::string(fill) + "\" text-anchor=\"start\"";
        if (stretch && k + 1 < lines.size()) {
            out += " textLength=\"" + format_one_decimal(inner) + "\" lengthAdjust=\"spacing\"";
        }
        out += ">" + xml_escape_text(lines[k]) + "</text>";
    }
    return out;
}

// Measures scale as fractions of 17 and are rounded separately: at 13, pad_x is 13 × 16 / 17 =
// 12.2, so 12, and line_h is 13 × 22 / 17 = 16.8, so 17.
CardMetrics card_metrics_for_size(const CardMetrics& metrics, int size) {
    auto part = [size](int num) { return static_cast<int>(std::nearbyint(size * num / 17.0)); };
    return CardMetrics{size, metrics.date_size, part(16), part(13), part(22), part(8)};
}

CardMetrics card_metrics() {
    // The zeros are placeholders: card_metrics_for_size reads nothing but date_size from this
    // value.
    const CardMetrics scale{charts::style_font_size("subtitle"), charts::style_font_size("note"), 0, 0, 0, 0};
    return card_metrics_for_size(scale, scale.size);
}

std::vector<int> title_size_ladder() {
    const int top = charts::style_font_size("doc_title");
    const int bottom = charts::style_font_size("node_title");
    std::vector<int> sizes{top, charts::style_font_size("num"), charts::style_font_size("axis_year") + 6, bottom};
    std::stable_sort(sizes.begin(), sizes.end(), std::greater<int>());
    // unique removes neighbouring equals only, so the sort has to come first. If the top token
    // were smaller than the bottom one, the filter below would leave the ladder empty.
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    std::erase_if(sizes, [&](int s) { return s < bottom || s > top; });
    return sizes;
}

std::vector<TitleCapacityEntry> two_line_title_capacity(double width) {
    std::vector<TitleCapacityEntry> out;
    for (int s : title_size_ladder()) {
        // Counts full-em characters: 652 px at size 30 holds 21, since 22 would need 660. Sizes
        // must be positive, or the loop would not end.
        int k = 0;
        while (static_cast<double>(k + 1) * s <= width) ++k;
        out.push_back({s, k, 2 * k});
    }
    return out;
}

TitleBlock title_block(std::string_view title, double width) {
    const std::vector<int> ladder = title_size_ladder();
    TitleBlock block;
    bool fitted = false;
    for (int s : ladder) {
        auto lines = wrap_text_balanced(title, s, width);
        if (lines.size() <= 2) {
            block.lines = std::move(lines);
            block.size = s;
            fitted = true;
            break;
        }
    }
    if (!fitted) {
        // Even the smallest size needs more than two lines, so the text beyond the second is cut
        // from the block. 17 stands in for an empty ladder.
        block.size = ladder.empty() ? 17 : ladder.back();
        block.lines = wrap_text_balanced(title, block.size, width);
        block.lines.resize(std::min<std::size_t>(block.lines.size(), 2));
    }
    const double n = static_cast<double>(std::max<std::size_t>(block.lines.size(), 1));
    // Line advances, one glyph height and a fixed 48: two lines at 30 give 38.1 + 30 + 48 = 116.1,
    // rounded to 116.
    block.height = static_cast<int>(std::nearbyint((n - 1) * block.size * 1.27 + block.size + 22 + 26));
    return block;
}

}  // namespace qm::timeline_chart

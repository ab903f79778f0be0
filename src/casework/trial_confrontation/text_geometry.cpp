/*
 * Splits text into decoded characters, sums their estimated widths, and breaks lines greedily
 * before two repair passes adjust the breaks. Both public functions share the same decoding and
 * width rule, so a measured width agrees with the wrapping at the same font size.
 */
#include "casework/trial_confrontation/text_geometry.h"

#include "foundation/core/utf8.h"

namespace qm::trial_confrontation {

namespace {

struct Char {
    std::string bytes;
    char32_t scalar;
};

std::vector<Char> chars_of(std::string_view text) {
    std::vector<Char> out;
    for (size_t pos = 0; pos < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        // A zero-length step would never advance the loop, so decoding ends there and keeps what
        // came before.
        if (step.length == 0) break;
        out.push_back({std::string(text.substr(pos, step.length)), step.scalar});
        pos += step.length;
    }
    return out;
}

double width_of(char32_t c, double size) { return c > 0x2E80 ? size : size / 2; }

bool forbidden_line_start(char32_t c) {
    static constexpr std::u32string_view marks = U"》）」』、。，；：？！%";
    return marks.find(c) != std::u32string_view::npos;
}

}  // namespace

double estimate_text_width(std::string_view text, double font_size) {
    double w = 0;
    for (const Char& c : chars_of(text)) w += width_of(c.scalar, font_size);
    return w;
}

std::vector<std::string> wrap_text_lines(std::string_view text, double max_width, double font_size) {
    using Line = std::vector<Char>;
    std::vector<Line> lines;
    Line current;
    double w = 0;
    for (Char& c : chars_of(text)) {
        const double cw = width_of(c.scalar, font_size);
        // The emptiness test lets a character wider than max_width stand on its own line.
        if (w + cw > max_width && !current.empty()) {
            lines.push_back(std::move(current));
            current = Line{};
            w = cw;
        } else {
            w += cw;
        }
        current.push_back(std::move(c));
    }
    if (!current.empty()) lines.push_back(std::move(current));

    // Runs of closing marks move up one by one; the width is not measured again, so the upper line
    // may pass max_width.
    for (size_t f = 1; f < lines.size(); ++f) {
        while (!lines[f].empty() && forbidden_line_start(lines[f].front().scalar) && !lines[f - 1].empty()) {
            lines[f - 1].push_back(std::move(lines[f].front()));
            lines[f].erase(lines[f].begin());
        }
    }
    std::erase_if(lines, [](const Line& l) { return l.empty(); });
    // At size 10 and width 30, 一二三四 breaks as 一二三 and 四, then becomes 一二 and 三四. The line above
    // must hold over two characters, so it keeps at least two.
    if (lines.size() >= 2 && lines.back().size() == 1 && lines[lines.size() - 2].size() > 2) {
        Line& before = lines[lines.size() - 2];
        lines.back().insert(lines.back().begin(), std::move(before.back()));
        before.pop_back();
    }
    std::vector<std::string> out;
    for (const Line& l : lines) {
        std::string s;
        for (const Char& c : l) s += c.bytes;
        out.push_back(std::move(s));
    }
    if (out.empty()) out.emplace_back();
    return out;
}

}  // namespace qm::trial_confrontation

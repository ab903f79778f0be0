/*
 * Rewrites a finished SVG as plain text through regular expressions, without building a document
 * tree. The line-drawing look notes where the dark red boxes are, hands the text to the charts
 * restyler and then inks the labels inside those boxes. The dotted-paper look is a chain in which
 * each step reads the text left by the one before, so the order matters: corner radii are settled
 * before nodes are judged by them, special colours are mapped before the general palette passes,
 * and the canvas grows near the end. Patterns depend on attribute order and spelling, so a change
 * in how the SVG is written can silently switch a step off.
 */
#include "legal_relation/styles.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "charts/charts.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "legal_relation/text.h"

namespace qm::legal_relation {

namespace {

constexpr const char* kInk = "#111111";
constexpr const char* kKlein = "#002FA7";
constexpr const char* kSans = "Inter, 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif";
constexpr const char* kFinalSans = "Noto Sans CJK SC, Inter, 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif";
constexpr const char* kMono = "'IBM Plex Mono', ui-monospace, 'SF Mono', Consolas, monospace";
// The colours that the late passes of the dotted-paper look leave alone. Entries must be in upper
// case, because in_palette raises the colour it is given before comparing.
constexpr std::array<std::string_view, 8> kPalette = {"#FAFAF8", "#333333", "#737373", "#BDBDBD",
                                                      "#D4D4D2", "#E0E0E0", "#002FA7", "#FFFFFF"};

// The whole text must be a number. The patterns here also let through texts such as "1.2.3", where
// strtod stops early and the result is empty.
std::optional<double> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

// Strict like number, with overflow refused as well. Nineteen digits can still be too large:
// 9999999999999999999 exceeds the long long range and sets errno.
std::optional<long long> integer(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old value would otherwise look like an
    // overflow.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

bool in_palette(std::string_view colour) {
    const std::string upper = [&] {
        std::string u(colour);
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    return std::find(kPalette.begin(), kPalette.end(), upper) != kPalette.end();
}

// Label texts that stood inside dark red boxes are inked again.
std::string reink_emphasis_labels(std::string svg, const std::vector<std::array<double, 4>>& boxes) {
    // With no red boxes the text goes back without a scan.
    if (boxes.empty()) return svg;
    return QM_REGEX("<text x=\"([\\d.-]+)\" y=\"([\\d.-]+)\"[^>]*>[^<]*</text>", "baimiao label")
        .replace_all(svg, [&](const core::RegexMatch& m) {
            const double tx = number(m.str(1)).value_or(0), ty = number(m.str(2)).value_or(0);
            for (const auto& b : boxes) {
                // A label belongs to a box when its anchor point lies inside, with 2 units of
                // slack on the left, right and top and 4 below. A box at 100,50 of size 80 by 30
                // takes x from 98 to 182 and y from 48 to 84. The first box that fits settles it.
                if (b[0] - 2 <= tx && tx <= b[0] + b[2] + 2 && b[1] - 2 <= ty && ty <= b[1] + b[3] + 4)
                    return QM_REGEX("fill=\"[^\"]*\"", "baimiao label fill").replace_first(m.str(), fmt::format("fill=\"{}\"", kInk));
            }
            return std::string(m.str());
        });
}

}  // namespace

double hex_luma(std::string_view c) {
    // A text too short for "#RRGGBB" counts as white, so callers that compare with 0.45 treat it
    // as light.
    if (c.size() < 7) return 1.0;
    auto channel = [&](size_t at) {
        std::string s(c.substr(at, 2));
        char* end = nullptr;
        const long v = std::strtol(s.c_str(), &end, 16);
        // A pair that does not parse to its end counts as 0 instead of failing the whole colour.
        return end == s.c_str() + s.size() ? static_cast<double>(v) : 0.0;
    };
    // The weights add up to 1, so the result runs from 0 for black to 1 for white. #002FA7 has
    // channels 0, 47 and 167 and gives about 0.18.
    return (0.299 * channel(1) + 0.587 * channel(3) + 0.114 * channel(5)) / 255;
}

std::string format_two_decimals(double x) {
    // Counts in whole hundredths: 0.84 becomes 84 and is printed as 0 and 84. The sign is written
    // separately, since for -0.05 the whole part is 0 and would lose it. It comes from x, so
    // -0.001 prints as "-0.00".
    const long long n = static_cast<long long>(std::nearbyint(100 * x));
    const long long a = std::llabs(n);
    return fmt::format("{}{}.{:02}", x < 0 ? "-" : "", a / 100, a % 100);
}

std::string recolor_text_by_weight(std::string_view fragment, std::optional<std::string_view> weight,
                                   std::string_view strong, std::string_view weak) {
    // Without a weight the marker stays empty and is not searched for, so each tag that has a fill
    // gets the weak colour.
    const std::string marker = weight ? fmt::format("font-weight=\"{}\"", *weight) : std::string();
    return QM_REGEX("(?s)<text\\b[^>]*>", "recolor text tag").replace_all(fragment, [&](const core::RegexMatch& m) {
        const std::string tag(m.str());
        const size_t fill = tag.find(" fill=\"");
        if (fill == std::string::npos) return tag;
        // The searched text is 7 characters long, so the search for the closing quote starts just
        // inside the value.
        const size_t close = tag.find('"', fill + 7);
        if (close == std::string::npos) return tag;
        const std::string prefix = tag.substr(0, fill), suffix = tag.substr(close + 1);
        std::string_view colour = weak;
        if (weight && prefix.find(marker) != std::string::npos) colour = strong;
        else if (weight && suffix.find(marker) != std::string::npos) return tag;
        return prefix + " fill=\"" + std::string(colour) + "\"" + suffix;
    });
}

std::string apply_baimiao_style(std::string_view svg) {
    std::vector<std::array<double, 4>> red_boxes;
    // The whitespace before each name keeps rx from passing as x and stroke-width as width. The
    // four attributes must come in this order, though others may stand between them.
    const core::Regex& geometry = QM_REGEX(
        "\\sx=\"([\\d.-]+)\"[^>]*\\sy=\"([\\d.-]+)\"[^>]*\\swidth=\"([\\d.]+)\"[^>]*\\sheight=\"([\\d.]+)\"", "baimiao geometry");
    // Boxes are taken from the input, where their fill still marks them, and not from the restyled
    // text.
    for (const core::RegexMatch& m : QM_REGEX("<rect([^>]*fill=\"#991B1B\"[^>]*)>", "baimiao red rect").find_all(svg)) {
        if (const auto g = geometry.find(m.str(1)))
            red_boxes.push_back({number(g->str(1)).value_or(0), number(g->str(2)).value_or(0), number(g->str(3)).value_or(0),
                                 number(g->str(4)).value_or(0)});
    }
    return reink_emphasis_labels(charts::restyle_line_drawing(svg), red_boxes);
}

std::string apply_tinglan_style(std::string_view input) {
    std::string svg = QM_REGEX("font-family=\"[^\"]*\"", "tinglan fonts").replace_all(input, fmt::format("font-family=\"{}\"", kSans));
    // D2: small radii become square; capsules keep theirs.
    svg = QM_REGEX("rx=\"([\\d.]+)\"", "tinglan rx").replace_all(svg, [](const core::RegexMatch& m) {
        // A radius of 8 becomes 0 while 18 stays; 14 itself is squared. The node step below reads
        // a surviving radius above 14 as a sign of emphasis, so this limit and that one must
        // agree.
        const auto v = number(m.str(1));
        return v && *v > 14 ? std::string(m.str()) : std::string("rx=\"0\"");
    });
    // The first rect whose attributes start with whole-number width and height is taken as the
    // paper. The dot layer is attached to it by this exact fill.
    svg = QM_REGEX("(<rect width=\"\\d+\" height=\"\\d+\" )fill=\"[^\"]*\"", "tinglan paper").replace_first(svg, "${1}fill=\"#FAFAF8\"");
    if (const auto root = QM_REGEX("<svg[^>]*width=\"(\\d+)\"[^>]*height=\"(\\d+)\"", "tinglan root").find(svg)) {
        const std::string layer = fmt::format(
            "<defs><pattern id=\"bgdot\" width=\"26\" height=\"26\" patternUnits=\"userSpaceOnUse\"><circle cx=\"2\" cy=\"2\" "
            "r=\"1.2\" fill=\"#D4D4D2\"/></pattern></defs><rect width=\"{}\" height=\"{}\" fill=\"url(#bgdot)\"/>",
            root->str(1), root->str(2));
        const core::Regex paper = core::Regex::must("(<rect width=\"\\d+\" height=\"\\d+\" fill=\"" + core::Regex::escape("#FAFAF8") + "\")/>",
                                                    "tinglan dotted layer");
        // In a replacement text "$" introduces a group, so any in the layer are doubled to stay
        // literal.
        std::string escaped_layer = core::replace_every(layer, "$", "$$");
        // SVG paints in document order: placed right after the paper, the dots cover it and lie
        // under everything that follows.
        svg = paper.replace_first(svg, "${1}/>" + escaped_layer);
    }
    // D5: the title size follows the canvas width.
    long long width = 1000;
    // The first whole-number width in the text is used; 1000 stands in when there is none or it
    // does not fit.
    if (const auto w = QM_REGEX("width=\"(\\d+)\"", "tinglan width").find(svg)) width = integer(w->str(1)).value_or(1000);
    const long long centre = width / 2;
    const double ratio = charts::tuning_number("dianzhen_title_ratio");
    const double tmin = charts::tuning_number("dianzhen_title_min"), tmax = charts::tuning_number("dianzhen_title_max");
    // The size wanted from the canvas width alone, rounded and then held between the two tuning
    // limits.
    const double t = std::max(tmin, std::min(tmax, std::nearbyint(static_cast<double>(width) * ratio)));
    // A title is recognised by its stroke width of 0.3. That mark is removed along with the
    // stroke, so a second run would not find the title again.
    svg = QM_REGEX("<text [^>]*stroke-width=\"0\\.3\"[^>]*>[^<]*</text>", "tinglan title").replace_all(svg, [&](const core::RegexMatch& m) {
        std::string el = QM_REGEX("font-weight=\"\\d+\"", "tinglan weight").replace_all(m.str(), "font-weight=\"300\"");
        el = QM_REGEX(" stroke=\"[^\"]*\"", "tinglan stroke attr").replace_all(el, "");
        el = QM_REGEX(" stroke-width=\"[^\"]*\"", "tinglan stroke width attr").replace_all(el, "");
        const std::string content = QM_REGEX("<[^>]*>", "tinglan tags").replace_all(m.str(), "");
        double units = 0;
        for (size_t at = 0; at < content.size();) {
            const core::Utf8Step s = core::decode_utf8_at(content, at);
            // Estimates the line width in units of the font size: characters above U+2E80 count as
            // 1, others as 0.55. Three Chinese characters, a space and four digits give 3 + 5 ×
            // 0.55 = 5.75.
            units += s.scalar > 0x2E80 ? 1.0 : 0.55;
            // A step of length 0 still moves on by one byte, or the loop would not end.
            at += s.length ? s.length : 1;
        }
        // The largest size at which the title takes up 92% of the canvas. With width 1000 and 20
        // units this is 46. The lower bound of 1 unit guards the division when the title is empty.
        const double fit = std::trunc(static_cast<double>(width) * 0.92 / std::max(units, 1.0));
        // The minimum wins over the fit, so a very long title stops shrinking there.
        const long long size = static_cast<long long>(std::max(std::trunc(tmin), std::min(t, fit)));
        el = QM_REGEX("font-size=\"\\d+\"", "tinglan title size").replace_all(el, fmt::format("font-size=\"{}\"", size));
        return QM_REGEX("<text x=\"\\d+\"", "tinglan title x").replace_all(el, fmt::format("<text x=\"{}\"", centre));
    });
    // D7, D9, D10, D11 restyle timeline elements, which a relation map never has.
    svg = QM_REGEX("(?s)<g data-role=\"node\".*?</g>", "tinglan node").replace_all(svg, [&](const core::RegexMatch& m) {
        std::string g(m.str());
        // Nodes drawn as a path are rebuilt as diamonds and leave through this branch; the rect
        // handling below is for the others.
        if (g.find("<path") != std::string::npos) {
            const auto p = QM_REGEX("<path d=\"([^\"]*)\"", "tinglan node path").find(g);
            if (!p) return g;
            const auto pairs = QM_REGEX("(-?\\d+\\.?\\d*),(-?\\d+\\.?\\d*)", "tinglan coords").find_all(p->str(1));
            if (pairs.empty()) return g;
            // Starts inside out so that the first pair sets all four bounds. The check above
            // matters here: without any pair these values would go into the path.
            double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
            for (const auto& q : pairs) {
                const double x = number(q.str(1)).value_or(0), y = number(q.str(2)).value_or(0);
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
            auto one = [](double v) { return fmt::format("{:.1f}", std::nearbyint(v * 10) / 10); };
            // The diamond joins the midpoints of the bounding box sides. Bounds 0 to 200 and 0 to
            // 40 give 100,0 then 200,20 then 100,40 then 0,20.
            const double cx = (x0 + x1) * 0.5, cy = (y0 + y1) * 0.5;
            g = QM_REGEX("<path d=\"[^\"]*\"[^>]*/>", "tinglan node diamond")
                    .replace_first(g, core::replace_every(fmt::format("<path d=\"M {},{} L {},{} L {},{} L {},{} Z\" fill=\"{}\" stroke=\"{}\" stroke-width=\"1.4\"/>",
                                                                       one(cx), one(y0), one(x1), one(cy), one(cx), one(y1), one(x0), one(cy), kKlein, kKlein),
                                                           "$", "$$"));
            return QM_REGEX("(<text\\b[^>]*?) fill=\"[^\"]*\"", "tinglan text white").replace_all(g, "${1} fill=\"#FFFFFF\"");
        }
        bool strong = g.find("data-emph=\"1\"") != std::string::npos;
        // After the radius step, anything above 14 is a capsule, which counts as emphasised even
        // without the data attribute.
        if (const auto rx = QM_REGEX("rx=\"([\\d.]+)\"", "tinglan node rx").find(g)) strong = strong || number(rx->str(1)).value_or(0) > 14;
        const std::string fill = strong ? kKlein : "#FFFFFF";
        const std::string outline = strong ? kKlein : "#D4D4D2";
        g = QM_REGEX("<rect\\b[^>]*?/>", "tinglan node rect").replace_all(g, [&](const core::RegexMatch& r) {
            std::string el = QM_REGEX(" fill=\"[^\"]*\"", "tinglan rect fill").replace_all(r.str(), " fill=\"" + fill + "\"");
            if (el.find("stroke=") != std::string::npos)
                return QM_REGEX("stroke=\"[^\"]*\"", "tinglan rect stroke").replace_all(el, "stroke=\"" + outline + "\"");
            // The pattern guarantees that the element ends in "/>"; those two characters are cut
            // so that the outline can be added before they are put back.
            el.resize(el.size() - 2);
            return el + " stroke=\"" + outline + "\" stroke-width=\"1\"/>";
        });
        if (strong) return QM_REGEX("(<text\\b[^>]*?) fill=\"[^\"]*\"", "tinglan text white").replace_all(g, "${1} fill=\"#FFFFFF\"");
        // On a white box, text whose weight 700 stands before its fill turns dark and text without
        // that weight turns grey.
        return recolor_text_by_weight(g, "700", "#333333", "#737373");
    });
    svg = QM_REGEX("(<path d=\"[^\"]*\" fill=\"none\" stroke=\")#[0-9A-Fa-f]{6}(\" stroke-width=\"[\\d.]+\")", "tinglan connectors")
              .replace_all(svg, "${1}#BDBDBD${2}");
    svg = QM_REGEX("(?s)(<marker id=\"a[gr]\".*?fill=\")[^\"]*(\")", "tinglan markers").replace_all(svg, "${1}#BDBDBD${2}");
    // These three must be mapped before the palette passes. Their luma is below 0.45 (#991B1B
    // about 0.25, #6B7280 about 0.445), so those passes would turn such text white and such fills
    // blue. #333333 is in the palette and survives as a text or fill colour.
    svg = core::replace_every(svg, "#1F2933", "#333333");
    svg = core::replace_every(svg, "#6B7280", "#333333");
    svg = core::replace_every(svg, "#991B1B", "#333333");
    svg = QM_REGEX("(?s)(<text\\b[^>]*?)>([^<]*)</text>", "tinglan latin").replace_all(svg, [&](const core::RegexMatch& m) {
        const std::string_view content = m.str(2);
        // A single Chinese character or full-width sign keeps the whole label in its present font;
        // only labels without any are set in monospace.
        if (core::is_blank(content) || QM_REGEX("[\\x{2E80}-\\x{9FFF}\\x{FF00}-\\x{FFEF}\\x{3000}-\\x{303F}]", "tinglan cjk").is_match(content))
            return std::string(m.str());
        std::string open(m.str(1));
        if (open.find("font-family=") != std::string::npos)
            open = QM_REGEX("font-family=\"[^\"]*\"", "tinglan mono family").replace_first(open, fmt::format("font-family=\"{}\"", kMono));
        else open = fmt::format("<text font-family=\"{}\"{}", kMono, open.substr(5));
        // Adds spacing of 0.06 of the font size, so size 14 gets "0.84". A tag that already sets
        // its spacing keeps it.
        if (const auto fs = QM_REGEX("font-size=\"([\\d.]+)\"", "tinglan mono size").find(open);
            fs && open.find("letter-spacing") == std::string::npos) {
            if (const auto s = number(fs->str(1))) open += " letter-spacing=\"" + format_two_decimals(0.06 * *s) + "\"";
        }
        return open + ">" + std::string(content) + "</text>";
    });
    // Text goes before the general fill pass below, which would otherwise treat letters as shapes.
    // The colours written here are all in the palette, so that pass leaves them as they are.
    svg = QM_REGEX("(<text\\b[^>]*?fill=\")(#[0-9A-Fa-f]{6})(\")", "tinglan text colours").replace_all(svg, [](const core::RegexMatch& m) {
        const std::string_view c = m.str(2);
        const std::string colour = in_palette(c) ? std::string(c) : hex_luma(c) < 0.45 ? "#FFFFFF" : "#333333";
        return std::string(m.str(1)) + colour + std::string(m.str(3));
    });
    svg = QM_REGEX("stroke=\"(#[0-9A-Fa-f]{6})\"", "tinglan strokes").replace_all(svg, [](const core::RegexMatch& m) {
        return in_palette(m.str(1)) ? std::string(m.str()) : std::string("stroke=\"#BDBDBD\"");
    });
    // Only six-digit colours match, so "none" and the dot pattern's url stay. Dark leftovers
    // become blue and light ones white.
    svg = QM_REGEX("fill=\"(#[0-9A-Fa-f]{6})\"", "tinglan fills").replace_all(svg, [](const core::RegexMatch& m) {
        if (in_palette(m.str(1))) return std::string(m.str());
        return std::string(hex_luma(m.str(1)) < 0.45 ? "fill=\"#002FA7\"" : "fill=\"#FFFFFF\"");
    });
    // D19: a blank band above; everything after the background moves down.
    if (const auto root = QM_REGEX("<svg[^>]*width=\"(\\d+)\"[^>]*height=\"(\\d+)\"[^>]*viewBox=\"0 0 \\d+ (\\d+)\"", "tinglan band").find(svg)) {
        const long long w = integer(root->str(1)).value_or(0), h = integer(root->str(2)).value_or(0);
        const long long margin = static_cast<long long>(charts::tuning_number("dianzhen_top_margin"));
        const long long h2 = h + margin;
        // The root and the dot layer carry the same height, so one replacement grows both: 600
        // with a margin of 40 becomes 640.
        svg = core::replace_every(svg, fmt::format("height=\"{}\"", h), fmt::format("height=\"{}\"", h2));
        svg = core::replace_every(svg, fmt::format("viewBox=\"0 0 {} {}\"", w, h), fmt::format("viewBox=\"0 0 {} {}\"", w, h2));
        // Built with the new height, so this search works only after the replacement above.
        const std::string dots = fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"url(#bgdot)\"/>", w, h2);
        const std::string group = fmt::format("<g transform=\"translate(0,{})\">", margin);
        bool opened = false;
        // The moving group opens right after the background, which keeps paper and dots in place
        // while the drawing shifts down. Without a dot layer the plain paper serves as the anchor.
        if (const size_t at = svg.find(dots); at != std::string::npos) {
            svg.insert(at + dots.size(), group);
            opened = true;
        } else {
            const std::string paper = fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"#FAFAF8\"/>", w, h2);
            if (const size_t p = svg.find(paper); p != std::string::npos) {
                svg.insert(p + paper.size(), group);
                opened = true;
            }
        }
        // The closing tag is added only if a group was opened; otherwise the SVG would be
        // unbalanced.
        if (opened) {
            if (const size_t end = svg.find("</svg>"); end != std::string::npos) svg.replace(end, 6, "</g></svg>");
        }
    }
    // Matches only font lists that end in sans-serif, so the monospace labels set above keep
    // theirs.
    return QM_REGEX("font-family=\"[^\"]*sans-serif\"", "tinglan final fonts").replace_all(svg, fmt::format("font-family=\"{}\"", kFinalSans));
}

}  // namespace qm::legal_relation

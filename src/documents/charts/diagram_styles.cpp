/*
 * Turns finished diagram SVG into a line-drawing or a dotted-background look by replacing pieces
 * of its text; no document tree is built. The line-drawing path notes where the dark red boxes
 * stand, restyles, and then re-inks the labels inside them. The dotted path is a chain of passes
 * whose order matters: passes for nodes, spans, axis and events read the incoming colours and
 * roles, and later blanket passes force leftover colours into the palette. A last step adds the
 * top band and sets the final fonts. The patterns depend on attribute order, so a change in how
 * the SVG is written can stop a pass from matching.
 */
#include "documents/charts/diagram_styles.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "documents/charts/a4_canvas.h"
#include "documents/charts/line_drawing.h"
#include "documents/charts/style_tokens.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::charts {

namespace {

constexpr std::string_view kInk = kLineDrawingInk;
constexpr const char* kKlein = "#002FA7";
constexpr const char* kSans = "Inter, 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif";
constexpr const char* kFinalSans = "Noto Sans CJK SC, Inter, 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif";
constexpr const char* kMono = "'IBM Plex Mono', ui-monospace, 'SF Mono', Consolas, monospace";
// Entries are in upper case because in_palette raises only the colour it is given. A colour
// written by an earlier pass must be listed here to survive the blanket passes at the end.
constexpr std::array<std::string_view, 8> kPalette = {"#FAFAF8", "#333333", "#737373", "#BDBDBD",
                                                      "#D4D4D2", "#E0E0E0", "#002FA7", "#FFFFFF"};

// Accepts a text only if all of it is one number. Nineteen characters can still exceed the range,
// as nineteen nines do, and errno catches that.
std::optional<long long> integer(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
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
    if (boxes.empty()) return svg;
    return QM_REGEX("<text x=\"([\\d.-]+)\" y=\"([\\d.-]+)\"[^>]*>[^<]*</text>", "line drawing label")
        .replace_all(svg, [&](const core::RegexMatch& m) {
            // A coordinate that cannot be read counts as 0.
            const double tx = read_float_text(m.str(1)).value_or(0), ty = read_float_text(m.str(2)).value_or(0);
            for (const auto& b : boxes) {
                // The box is widened by 2 on the left, right and top and by 4 below. A box at
                // 10,20 of size 100 by 30 takes labels with x from 8 to 112 and y from 18 to 54.
                if (b[0] - 2 <= tx && tx <= b[0] + b[2] + 2 && b[1] - 2 <= ty && ty <= b[1] + b[3] + 4)
                    return QM_REGEX("fill=\"[^\"]*\"", "line drawing label fill").replace_first(m.str(), fmt::format("fill=\"{}\"", kInk));
            }
            return std::string(m.str());
        });
}


// In the incoming SVG this fill is the sign of emphasis, so passes that look for it must run
// before it is recoloured.
constexpr std::string_view kDeepRed = "#991B1B";
// No colour, so a blanket recolouring of fills passes over it.
constexpr std::string_view kEmphasisMark = "__EMPH__";

// Timeline span blocks: band-grey boxes, emphasised ones blue. White text
// only where it stands on the blue block; a label or a date beside or below
// the block stays dark on the pale canvas.
std::string restyle_timeline_span_blocks(std::string_view svg) {
    // The match ends at the first closing group tag, so a span group must not contain another
    // group.
    return QM_REGEX("(?s)<g data-role=\"span\" [^>]*?>.*?</g>", "dotted span").replace_all(svg, [](const core::RegexMatch& m) {
        // Has to be read before the next line swaps the red for the marker.
        const bool emphasised = m.str().find(kDeepRed) != std::string_view::npos;
        std::string g = core::replace_every(m.str(), "fill=\"#991B1B\"", "fill=\"__EMPH__\"");
        // The pattern wants six hex digits, so rects carrying the marker are skipped and can turn
        // blue on the next line.
        g = QM_REGEX("(<rect\\b[^>]*?) fill=\"#[0-9A-Fa-f]{6}\"", "dotted span rect").replace_all(g, "${1} fill=\"#E0E0E0\"");
        g = core::replace_every(g, kEmphasisMark, kKlein);
        g = recolor_text_by_weight(g, "600", "#333333", "#737373");
        if (!emphasised) return g;
        // Takes the first rect whose attributes begin with x, y, width and height as the block.
        const auto block = QM_REGEX("<rect x=\"([\\d.-]+)\" y=\"([\\d.-]+)\" width=\"([\\d.]+)\" height=\"([\\d.]+)\"",
                                    "dotted span block")
                               .find(g);
        if (!block) return g;
        const double bx = read_float_text(block->str(1)).value_or(0), by = read_float_text(block->str(2)).value_or(0);
        const double bw = read_float_text(block->str(3)).value_or(0), bh = read_float_text(block->str(4)).value_or(0);
        return QM_REGEX("<text x=\"([\\d.-]+)\" y=\"([\\d.-]+)\"[^>]*>", "dotted span text")
            .replace_all(g, [&](const core::RegexMatch& t) {
                const double tx = read_float_text(t.str(1)).value_or(0), ty = read_float_text(t.str(2)).value_or(0);
                // The text's anchor point decides, edges included. For a block at 100,40 of size
                // 80 by 20, a text at 110,54 turns white and one at 110,72 stays dark.
                if (tx < bx || tx > bx + bw || ty < by || ty > by + bh) return std::string(t.str());
                return QM_REGEX("fill=\"[^\"]*\"", "dotted span text fill").replace_first(t.str(), "fill=\"#FFFFFF\"");
            });
    });
}

// The timeline's axis band: grey, 8 higher, its ticks and labels fitted to
// the new band, and drawn last so that nothing covers it.
std::string restyle_timeline_axis(std::string svg) {
    const auto axis = QM_REGEX("<rect data-role=\"axis\"[^>]*y=\"([\\d.]+)\"[^>]*height=\"([\\d.]+)\"", "dotted axis").find(svg);
    if (!axis) return svg;
    const double y = read_float_text(axis->str(1)).value_or(0), h = read_float_text(axis->str(2)).value_or(0);
    // With y 100 and height 14 the new band ends at 122.
    const double bottom = y + h + 8;
    svg = QM_REGEX("(<rect data-role=\"axis\"[^>]*?) fill=\"[^\"]*\"", "dotted axis fill").replace_all(svg, "${1} fill=\"#E0E0E0\"");
    // The braces keep the group number apart from the digits of the height that follow it
    // directly.
    svg = QM_REGEX("(<rect data-role=\"axis\"[^>]* height=\")[\\d.]+(\")", "dotted axis height")
              .replace_all(svg, "${1}" + format_rounded_integer(h + 8) + "${2}");
    const core::Regex& first_stroke = QM_REGEX("stroke=\"[^\"]*\"", "dotted line stroke");
    svg = QM_REGEX("<line[^>]*/>", "dotted axis line").replace_all(svg, [&](const core::RegexMatch& m) {
        // A line counts as a tick only if it has a readable end and every readable end lies within
        // 3 of the new band.
        bool any = false, inside = true;
        for (const core::RegexMatch& end : QM_REGEX("y[12]=\"([\\d.]+)\"", "dotted line ends").find_all(m.str())) {
            const auto v = read_float_text(end.str(1));
            if (!v) continue;
            any = true;
            inside = inside && y - 3 <= *v && *v <= bottom + 3;
        }
        // Other lines only change colour; their coordinates stay.
        if (!(any && inside)) return first_stroke.replace_first(m.str(), "stroke=\"#BDBDBD\"");
        // A tick is stretched over the full band, in the example from 100.0 to 122.0.
        std::string line = QM_REGEX("y1=\"[\\d.]+\"", "dotted line y1").replace_first(m.str(), "y1=\"" + format_one_decimal(y) + "\"");
        line = QM_REGEX("y2=\"[\\d.]+\"", "dotted line y2").replace_first(line, "y2=\"" + format_one_decimal(bottom) + "\"");
        return first_stroke.replace_first(line, "stroke=\"#737373\"");
    });
    svg = QM_REGEX("<text[^>]*>[^<]*</text>", "dotted axis text").replace_all(svg, [&](const core::RegexMatch& m) {
        const auto ty = QM_REGEX("y=\"([\\d.]+)\"", "dotted text y").find(m.str());
        const auto t = ty ? read_float_text(ty->str(1)) : std::nullopt;
        // The range is measured against the old band, since the labels have not moved yet: 98 to
        // 120 in the example. Labels inside it all get the baseline 100 + 22 * 0.5 + 4 = 115.0.
        if (!t || *t < y - 2 || *t > y + h + 6) return std::string(m.str());
        std::string text = QM_REGEX("y=\"[\\d.]+\"", "dotted text y attr")
                               .replace_first(m.str(), "y=\"" + format_one_decimal(y + (h + 8) * 0.5 + 4) + "\"");
        return QM_REGEX("fill=\"[^\"]*\"", "dotted text fill").replace_first(text, "fill=\"#333333\"");
    });
    const size_t band = svg.find("<rect data-role=\"axis\"");
    if (band == std::string::npos) return svg;
    const size_t events = svg.find("<g data-role=\"event\"", band);
    // Without an event group after the band there is nothing to draw it over, and the order stays
    // as it is.
    if (events == std::string::npos || svg.find("</svg>") == std::string::npos) return svg;
    // Everything from the band up to the first event moves as one piece, so ticks and labels
    // written between them stay on top of the band.
    const std::string moved = svg.substr(band, events - band);
    svg.erase(band, events - band);
    // Last inside the element that holds the band and the cards: on a sheet
    // that is the group that places the chart, so the band keeps the cards'
    // offset.
    size_t close = band;
    // Walks forward from where the band stood and counts the groups opened on the way. The first
    // closing tag met at depth 0 belongs to the group that holds the band.
    for (int depth = 0;;) {
        const size_t open = svg.find("<g", close), end = svg.find("</g>", close), root = svg.find("</svg>", close);
        // A failed search gives npos, the largest value, so a missing tag loses each comparison.
        // The character after "<g" tells a group from longer tag names such as glyph.
        const bool group_open = open != std::string::npos && open < end && open < root &&
                                (svg[open + 2] == ' ' || svg[open + 2] == '>');
        if (group_open) {
            const size_t tag_end = svg.find('>', open);
            // A self-closing group has no closing tag to wait for, so it must not raise the depth.
            if (tag_end != std::string::npos && svg[tag_end - 1] != '/') ++depth;
            close = tag_end == std::string::npos ? open + 2 : tag_end + 1;
            continue;
        }
        // Some other tag that begins with g: step past it and search on.
        if (open != std::string::npos && open < end && open < root) {
            close = open + 2;
            continue;
        }
        if (end != std::string::npos && end < root) {
            if (depth == 0) {
                close = end;
                break;
            }
            --depth;
            close = end + 4;
            continue;
        }
        // No enclosing group closes before the root does, so the band goes in just ahead of the
        // root's closing tag.
        close = root;
        break;
    }
    svg.insert(close, moved);
    return svg;
}

// Timeline events: white cards with light outlines, emphasised ones blue.
std::string restyle_timeline_events(std::string_view svg) {
    return QM_REGEX("(?s)<g data-role=\"event\".*?</g>", "dotted event").replace_all(svg, [](const core::RegexMatch& m) {
        const core::Regex& rect_fill = QM_REGEX("(<rect\\b[^>]*?) fill=\"[^\"]*\"", "dotted event rect fill");
        const core::Regex& rect_stroke = QM_REGEX("(<rect\\b[^>]*?) stroke=\"[^\"]*\"", "dotted event rect stroke");
        // On an emphasised card the rects turn blue inside and out, so its texts must all turn
        // white to stay readable.
        if (m.str().find(kDeepRed) != std::string_view::npos) {
            std::string g = rect_fill.replace_all(m.str(), "${1} fill=\"#002FA7\"");
            g = rect_stroke.replace_all(g, "${1} stroke=\"#002FA7\"");
            return QM_REGEX("(<text\\b[^>]*?) fill=\"[^\"]*\"", "dotted event text white").replace_all(g, "${1} fill=\"#FFFFFF\"");
        }
        std::string g = rect_fill.replace_all(m.str(), "${1} fill=\"#FFFFFF\"");
        g = rect_stroke.replace_all(g, "${1} stroke=\"#D4D4D2\"");
        // The reverse of the span blocks: here the texts of weight 600 get the lighter grey and
        // the rest the darker one.
        return recolor_text_by_weight(g, "600", "#737373", "#333333");
    });
}
}  // namespace

// Brightness from 0 to 1 of a colour written as # and six hex digits. A shorter text counts as
// white, and an unreadable channel as 0. #002FA7 gives (0.587 * 47 + 0.114 * 167) / 255, about
// 0.18.
double hex_luma(std::string_view c) {
    if (c.size() < 7) return 1.0;
    auto channel = [&](size_t at) {
        std::string s(c.substr(at, 2));
        char* end = nullptr;
        const long v = std::strtol(s.c_str(), &end, 16);
        return end == s.c_str() + s.size() ? static_cast<double>(v) : 0.0;
    };
    return (0.299 * channel(1) + 0.587 * channel(3) + 0.114 * channel(5)) / 255;
}

// Works in whole hundredths, halves to the even neighbour in the default rounding mode. The sign
// comes from x itself because the whole part of -0.5 is 0 and would lose it: the result is
// "-0.50". The value must be small enough for its hundredths to fit a long long.
std::string format_two_decimals(double x) {
    const long long n = static_cast<long long>(std::nearbyint(100 * x));
    const long long a = std::llabs(n);
    return fmt::format("{}{}.{:02}", x < 0 ? "-" : "", a / 100, a % 100);
}

std::string format_one_decimal(double x) {
    // Tenths as a whole number, halves to the even neighbour, saturated to the
    // signed 64-bit range; NaN counts as nothing.
    const double t = std::isfinite(x) ? std::nearbyint(x * 10) : x;
    // A small negative such as -0.04 rounds to negative zero, which the integer below could not
    // express.
    if (std::signbit(x) && t == 0) return "-0.0";
    std::int64_t n = 0;
    if (std::isnan(t)) n = 0;
    else if (t >= 9223372036854775807.0) n = std::numeric_limits<std::int64_t>::max();
    else if (t <= -9223372036854775808.0) n = std::numeric_limits<std::int64_t>::min();
    else n = static_cast<std::int64_t>(t);
    // Negating the smallest signed value would overflow, so the magnitude is formed in unsigned
    // arithmetic.
    const std::uint64_t a = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    return fmt::format("{}{}.{}", n < 0 ? "-" : "", a / 10, a % 10);
}

// Replaces the first fill of each text tag, and leaves a tag without one alone. With no weight
// given, all of them get the plain colour.
std::string recolor_text_by_weight(std::string_view fragment, std::optional<std::string_view> weight,
                                   std::string_view strong, std::string_view plain) {
    const std::string marker = weight ? fmt::format("font-weight=\"{}\"", *weight) : std::string();
    return QM_REGEX("(?s)<text\\b[^>]*>", "recolor text tag").replace_all(fragment, [&](const core::RegexMatch& m) {
        const std::string tag(m.str());
        const size_t fill = tag.find(" fill=\"");
        // The leading space keeps the search from matching the tail of a longer attribute name;
        // the 7 below is the length of this text.
        if (fill == std::string::npos) return tag;
        const size_t close = tag.find('"', fill + 7);
        if (close == std::string::npos) return tag;
        const std::string prefix = tag.substr(0, fill), suffix = tag.substr(close + 1);
        std::string_view colour = plain;
        // Attribute order decides here. The weight written before the fill gives the strong
        // colour, the weight written after it leaves the tag unchanged, and without that weight
        // the tag gets the plain colour.
        if (weight && prefix.find(marker) != std::string::npos) colour = strong;
        else if (weight && suffix.find(marker) != std::string::npos) return tag;
        return prefix + " fill=\"" + std::string(colour) + "\"" + suffix;
    });
}

std::string apply_line_drawing_style(std::string_view svg) {
    std::vector<std::array<double, 4>> red_boxes;
    // Wants x, y, width and height in that order. The whitespace before each name keeps rx from
    // being read as x.
    const core::Regex& geometry = QM_REGEX(
        "\\sx=\"([\\d.-]+)\"[^>]*\\sy=\"([\\d.-]+)\"[^>]*\\swidth=\"([\\d.]+)\"[^>]*\\sheight=\"([\\d.]+)\"", "line drawing geometry");
    // Reads the input and not the restyled text, because the red fill is what identifies these
    // boxes.
    for (const core::RegexMatch& m : QM_REGEX("<rect([^>]*fill=\"#991B1B\"[^>]*)>", "line drawing red rect").find_all(svg)) {
        if (const auto g = geometry.find(m.str(1)))
            red_boxes.push_back({read_float_text(g->str(1)).value_or(0), read_float_text(g->str(2)).value_or(0),
                                 read_float_text(g->str(3)).value_or(0), read_float_text(g->str(4)).value_or(0)});
    }
    return reink_emphasis_labels(restyle_line_drawing(svg), red_boxes);
}

// The passes below run in a fixed order, each on the output of the one before. The title argument
// chooses how the title size is limited, and measure is consulted only when the title is not
// fitted to the canvas by counting characters.
std::string apply_dotted_background_style(std::string_view input, DottedTitle title, const TitleMeasure& measure) {
    std::string svg = QM_REGEX("font-family=\"[^\"]*\"", "dotted fonts").replace_all(input, fmt::format("font-family=\"{}\"", kSans));
    // Small radii become square; capsules keep theirs.
    svg = QM_REGEX("rx=\"([\\d.]+)\"", "dotted rx").replace_all(svg, [](const core::RegexMatch& m) {
        // A radius of exactly 14 still becomes square; the node pass below uses the same limit to
        // recognise capsules.
        const auto v = read_float_text(m.str(1));
        return v && *v > 14 ? std::string(m.str()) : std::string("rx=\"0\"");
    });
    // The first rect that begins with width, height and fill is taken as the paper. Its new colour
    // is what the dot layer looks for next.
    svg = QM_REGEX("(<rect width=\"\\d+\" height=\"\\d+\" )fill=\"[^\"]*\"", "dotted paper").replace_first(svg, "${1}fill=\"#FAFAF8\"");
    if (const auto root = QM_REGEX("<svg[^>]*width=\"(\\d+)\"[^>]*height=\"(\\d+)\"", "dotted root").find(svg)) {
        const std::string layer = fmt::format(
            "<defs><pattern id=\"bgdot\" width=\"26\" height=\"26\" patternUnits=\"userSpaceOnUse\"><circle cx=\"2\" cy=\"2\" "
            "r=\"1.2\" fill=\"#D4D4D2\"/></pattern></defs><rect width=\"{}\" height=\"{}\" fill=\"url(#bgdot)\"/>",
            root->str(1), root->str(2));
        const core::Regex paper = core::Regex::must("(<rect width=\"\\d+\" height=\"\\d+\" fill=\"" + core::Regex::escape("#FAFAF8") + "\")/>",
                                                    "dotted dotted layer");
        // A dollar sign in a replacement introduces a group reference, so literal ones are
        // doubled.
        std::string escaped_layer = core::replace_every(layer, "$", "$$");
        // The match consumed the end of the paper's tag, so it is written back before the dots,
        // which then lie directly on the paper.
        svg = paper.replace_first(svg, "${1}/>" + escaped_layer);
    }
    // The title size follows the canvas width.
    long long width = 1000;
    if (const auto w = QM_REGEX("width=\"(\\d+)\"", "dotted width").find(svg)) width = integer(w->str(1)).value_or(1000);
    const long long centre = width / 2;
    const double ratio = tuning_number("dianzhen_title_ratio");
    const double tmin = tuning_number("dianzhen_title_min"), tmax = tuning_number("dianzhen_title_max");
    // The rounded share of the width, held between the minimum and the maximum.
    const double t = std::max(tmin, std::min(tmax, std::nearbyint(static_cast<double>(width) * ratio)));
    // Titles are recognised by their stroke width of 0.3, which the replacements inside then
    // remove.
    svg = QM_REGEX("<text [^>]*stroke-width=\"0\\.3\"[^>]*>[^<]*</text>", "dotted title").replace_all(svg, [&](const core::RegexMatch& m) {
        std::string el = QM_REGEX("font-weight=\"\\d+\"", "dotted weight").replace_all(m.str(), "font-weight=\"300\"");
        el = QM_REGEX(" stroke=\"[^\"]*\"", "dotted stroke attr").replace_all(el, "");
        el = QM_REGEX(" stroke-width=\"[^\"]*\"", "dotted stroke width attr").replace_all(el, "");
        long long size = static_cast<long long>(t);
        if (title == DottedTitle::fit_to_canvas) {
            // The tags are stripped so that only the visible characters count.
            const std::string content = QM_REGEX("<[^>]*>", "dotted tags").replace_all(m.str(), "");
            double units = 0;
            for (size_t at = 0; at < content.size();) {
                const core::Utf8Step s = core::decode_utf8_at(content, at);
                // Characters above this code point count as one full em and others as 0.55, an
                // estimate that needs no font.
                units += s.scalar > 0x2E80 ? 1.0 : 0.55;
                // A step of length 0 still moves on by one byte, so the loop ends.
                at += s.length ? s.length : 1;
            }
            // Uses 92% of the width: 20 full-width characters on a canvas of 1000 give 46. The
            // floor of 1 avoids dividing by zero for an empty title.
            const double fit = std::trunc(static_cast<double>(width) * 0.92 / std::max(units, 1.0));
            size = static_cast<long long>(std::max(std::trunc(tmin), std::min(t, fit)));
        } else if (measure) {
            // The size the canvas width gives, unless the line would then
            // run past the canvas.
            const std::string content = QM_REGEX("<[^>]*>", "dotted tags").replace_all(m.str(), "");
            // The width at size 1 serves as the width per unit of size, which assumes that text
            // grows in proportion to its size. A result of 0 or less leaves the canvas-based size
            // in force.
            const double at_one = measure(content, 1.0);
            if (at_one > 0) {
                // Not below the minimum unless the line needs it, and never
                // below the size its renderer fitted it at.
                double drawn = tmin;
                if (const auto f = QM_REGEX("font-size=\"(\\d+)\"", "dotted drawn size").find(m.str()))
                    drawn = static_cast<double>(integer(f->str(1)).value_or(static_cast<long long>(tmin)));
                const double fit = std::trunc(static_cast<double>(width) * 0.92 / at_one);
                // The lower bound is the smaller of the minimum and the drawn size. A title drawn
                // at 20, under a larger minimum, that would fit only at 16 stays at 20.
                size = static_cast<long long>(std::max(std::min(std::trunc(tmin), drawn), std::min(t, fit)));
            }
        }
        el = QM_REGEX("font-size=\"\\d+\"", "dotted title size").replace_all(el, fmt::format("font-size=\"{}\"", size));
        return QM_REGEX("<text x=\"\\d+\"", "dotted title x").replace_all(el, fmt::format("<text x=\"{}\"", centre));
    });
    // Timeline spans: their fills go grey, emphasised ones blue (the marker
    // keeps them out of the blanket recolouring).
    svg = QM_REGEX("(?s)<g data-role=\"spans\">.*?</g>", "dotted spans").replace_all(svg, [](const core::RegexMatch& m) {
        std::string g = core::replace_every(m.str(), kDeepRed, kEmphasisMark);
        g = QM_REGEX("fill=\"#[0-9A-Fa-f]{6}\"", "dotted spans fill").replace_all(g, "fill=\"#C4C4C4\"");
        return core::replace_every(g, kEmphasisMark, kKlein);
    });
    // Like the other group passes this stops at the first closing tag, so a node must not contain
    // a group.
    svg = QM_REGEX("(?s)<g data-role=\"node\".*?</g>", "dotted node").replace_all(svg, [&](const core::RegexMatch& m) {
        std::string g(m.str());
        // A node with a path is redrawn as a diamond that fills the bounding box of the path's
        // points.
        if (g.find("<path") != std::string::npos) {
            const auto p = QM_REGEX("<path d=\"([^\"]*)\"", "dotted node path").find(g);
            if (!p) return g;
            const auto pairs = QM_REGEX("(-?\\d+\\.?\\d*),(-?\\d+\\.?\\d*)", "dotted coords").find_all(p->str(1));
            if (pairs.empty()) return g;
            // Start values beyond any drawing coordinate, so the first point replaces all four.
            double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
            for (const auto& q : pairs) {
                const double x = read_float_text(q.str(1)).value_or(0), y = read_float_text(q.str(2)).value_or(0);
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
            auto one = [](double v) { return format_one_decimal(v); };
            // Points 10,50 60,20 110,50 60,80 give the centre 60,50 and a diamond through
            // 60.0,20.0 110.0,50.0 60.0,80.0 and 10.0,50.0.
            const double cx = (x0 + x1) * 0.5, cy = (y0 + y1) * 0.5;
            g = QM_REGEX("<path d=\"[^\"]*\"[^>]*/>", "dotted node diamond")
                    .replace_first(g, core::replace_every(fmt::format("<path d=\"M {},{} L {},{} L {},{} L {},{} Z\" fill=\"{}\" stroke=\"{}\" stroke-width=\"1.4\"/>",
                                                                       one(cx), one(y0), one(x1), one(cy), one(cx), one(y1), one(x0), one(cy), kKlein, kKlein),
                                                           "$", "$$"));
            return QM_REGEX("(<text\\b[^>]*?) fill=\"[^\"]*\"", "dotted text white").replace_all(g, "${1} fill=\"#FFFFFF\"");
        }
        bool strong = g.find("data-emph=\"1\"") != std::string::npos;
        // Capsules count as emphasised even without the mark. Their radius is still readable
        // because the pass over radii kept values above 14.
        if (const auto rx = QM_REGEX("rx=\"([\\d.]+)\"", "dotted node rx").find(g))
            strong = strong || read_float_text(rx->str(1)).value_or(0) > 14;
        const std::string fill = strong ? kKlein : "#FFFFFF";
        const std::string outline = strong ? kKlein : "#D4D4D2";
        g = QM_REGEX("<rect\\b[^>]*?/>", "dotted node rect").replace_all(g, [&](const core::RegexMatch& r) {
            std::string el = QM_REGEX(" fill=\"[^\"]*\"", "dotted rect fill").replace_all(r.str(), " fill=\"" + fill + "\"");
            if (el.find("stroke=") != std::string::npos)
                return QM_REGEX("stroke=\"[^\"]*\"", "dotted rect stroke").replace_all(el, "stroke=\"" + outline + "\"");
            // The pattern guarantees that the rect ends in a slash and a bracket; both are cut off
            // so that the outline can be appended inside the tag.
            el.resize(el.size() - 2);
            return el + " stroke=\"" + outline + "\" stroke-width=\"1\"/>";
        });
        if (strong) return QM_REGEX("(<text\\b[^>]*?) fill=\"[^\"]*\"", "dotted text white").replace_all(g, "${1} fill=\"#FFFFFF\"");
        return recolor_text_by_weight(g, "700", "#333333", "#737373");
    });
    // These three passes look for the dark red, so they must come before the replacement below
    // that turns the remaining red into grey.
    svg = restyle_timeline_span_blocks(svg);
    svg = restyle_timeline_axis(std::move(svg));
    svg = restyle_timeline_events(svg);
    svg = QM_REGEX("(<path d=\"[^\"]*\" fill=\"none\" stroke=\")#[0-9A-Fa-f]{6}(\" stroke-width=\"[\\d.]+\")", "dotted connectors")
              .replace_all(svg, "${1}#BDBDBD${2}");
    // Gives the arrowheads the same grey as the connectors above.
    svg = QM_REGEX("(?s)(<marker id=\"a[gr]\".*?fill=\")[^\"]*(\")", "dotted markers").replace_all(svg, "${1}#BDBDBD${2}");
    svg = core::replace_every(svg, "#1F2933", "#333333");
    svg = core::replace_every(svg, "#6B7280", "#333333");
    svg = core::replace_every(svg, "#991B1B", "#333333");
    // Texts without Chinese characters or full-width forms get the monospaced family. One such
    // character anywhere in the text is enough to leave it alone.
    svg = QM_REGEX("(?s)(<text\\b[^>]*?)>([^<]*)</text>", "dotted latin").replace_all(svg, [&](const core::RegexMatch& m) {
        const std::string_view content = m.str(2);
        if (core::is_blank(content) || QM_REGEX("[\\x{2E80}-\\x{9FFF}\\x{FF00}-\\x{FFEF}\\x{3000}-\\x{303F}]", "dotted cjk").is_match(content))
            return std::string(m.str());
        std::string open(m.str(1));
        if (open.find("font-family=") != std::string::npos)
            open = QM_REGEX("font-family=\"[^\"]*\"", "dotted mono family").replace_first(open, fmt::format("font-family=\"{}\"", kMono));
        else open = fmt::format("<text font-family=\"{}\"{}", kMono, open.substr(5));
        // Spacing is 0.06 of the font size, so 12 gives 0.72. A text that already sets its
        // spacing, or names no size, gets none added.
        if (const auto fs = QM_REGEX("font-size=\"([\\d.]+)\"", "dotted mono size").find(open);
            fs && open.find("letter-spacing") == std::string::npos) {
            if (const auto s = read_float_text(fs->str(1))) open += " letter-spacing=\"" + format_two_decimals(0.06 * *s) + "\"";
        }
        return open + ">" + std::string(content) + "</text>";
    });
    // Has to run before the pass over all fills, which would match text fills too. Both colours
    // chosen here are in the palette, so that pass leaves them alone.
    svg = QM_REGEX("(<text\\b[^>]*?fill=\")(#[0-9A-Fa-f]{6})(\")", "dotted text colours").replace_all(svg, [](const core::RegexMatch& m) {
        const std::string_view c = m.str(2);
        const std::string colour = in_palette(c) ? std::string(c) : hex_luma(c) < 0.45 ? "#FFFFFF" : "#333333";
        return std::string(m.str(1)) + colour + std::string(m.str(3));
    });
    svg = QM_REGEX("stroke=\"(#[0-9A-Fa-f]{6})\"", "dotted strokes").replace_all(svg, [](const core::RegexMatch& m) {
        return in_palette(m.str(1)) ? std::string(m.str()) : std::string("stroke=\"#BDBDBD\"");
    });
    // A colour outside the palette goes by brightness: #1E3A8A has about 0.23 and turns blue,
    // while a pale tint turns white.
    svg = QM_REGEX("fill=\"(#[0-9A-Fa-f]{6})\"", "dotted fills").replace_all(svg, [](const core::RegexMatch& m) {
        if (in_palette(m.str(1))) return std::string(m.str());
        return std::string(hex_luma(m.str(1)) < 0.45 ? "fill=\"#002FA7\"" : "fill=\"#FFFFFF\"");
    });
    // A blank band above; everything after the background moves down.
    if (const auto root = QM_REGEX("<svg[^>]*width=\"(\\d+)\"[^>]*height=\"(\\d+)\"[^>]*viewBox=\"0 0 \\d+ (\\d+)\"", "dotted band").find(svg)) {
        const long long w = integer(root->str(1)).value_or(0), h = integer(root->str(2)).value_or(0);
        const long long margin = static_cast<long long>(tuning_number("dianzhen_top_margin"));
        const long long h2 = h + margin;
        // Replaces every height equal to the canvas height, so the root, the paper and the dots
        // grow together.
        svg = core::replace_every(svg, fmt::format("height=\"{}\"", h), fmt::format("height=\"{}\"", h2));
        svg = core::replace_every(svg, fmt::format("viewBox=\"0 0 {} {}\"", w, h), fmt::format("viewBox=\"0 0 {} {}\"", w, h2));
        // Must match the dot rect written earlier character for character, with the new height; a
        // change to one has to be made in the other.
        const std::string dots = fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"url(#bgdot)\"/>", w, h2);
        const std::string group = fmt::format("<g transform=\"translate(0,{})\">", margin);
        bool opened = false;
        if (const size_t at = svg.find(dots); at != std::string::npos) {
            svg.insert(at + dots.size(), group);
            opened = true;
        } else {
            // Without the dot layer, the group starts right after the paper.
            const std::string paper = fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"#FAFAF8\"/>", w, h2);
            if (const size_t p = svg.find(paper); p != std::string::npos) {
                svg.insert(p + paper.size(), group);
                opened = true;
            }
        }
        // The closing tag is added only if the group was opened, so that the tags stay balanced.
        if (opened) {
            if (const size_t end = svg.find("</svg>"); end != std::string::npos) svg.replace(end, 6, "</g></svg>");
        }
    }
    // The monospaced list ends in monospace, not sans-serif, so the texts set in it keep their
    // font.
    return QM_REGEX("font-family=\"[^\"]*sans-serif\"", "dotted final fonts").replace_all(svg, fmt::format("font-family=\"{}\"", kFinalSans));
}

}  // namespace qm::charts

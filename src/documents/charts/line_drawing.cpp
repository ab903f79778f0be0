/*
 * Rewrites SVG text in a fixed chain of regex passes, each working on the output of the one
 * before. Rects and circles go through helpers that take one matched element and return its
 * replacement, or the same text when a condition fails. The corner radius and hairline width are
 * read from the style tokens once per call and passed down. The order of the passes matters, since
 * later ones build on or undo parts of earlier ones.
 */
#include "documents/charts/line_drawing.h"

#include <cmath>

#include "documents/charts/style_tokens.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::charts {

namespace {

std::string hairline_text() {
    const double w = style_stroke("hairline");
    // A whole width prints without decimals; the magnitude bound keeps the cast within range.
    if (std::isfinite(w) && w == std::floor(w) && std::fabs(w) < 1e15) return std::to_string(static_cast<long long>(w));
    return format_float_text(w);
}

// Curved corners (but not capsules) take the small radius.
std::string rect_corner(const core::RegexMatch& m, const std::string& corner) {
    const std::string_view element = m.str();
    const auto rx = QM_REGEX("\\brx=\"([\\d.]+)\"", "line drawing rx").find(element);
    const auto height = QM_REGEX("\\bheight=\"([\\d.]+)\"", "line drawing height").find(element);
    if (!rx || !height) return std::string(element);
    const double r = read_float_text(rx->str(1)).value_or(0);
    const auto h = read_float_text(height->str(1));
    // A radius within 0.5 of half the height counts as a capsule: at height 20 the limit is 9.5,
    // so rx 6 is replaced and rx 10 stays. An unreadable height gives a negative limit, which
    // leaves the element alone.
    const double limit = h ? *h * 0.5 - 0.5 : -0.5;
    if (!(r > 0.01 && r < limit)) return std::string(element);
    return core::replace_every(element, "rx=\"" + std::string(rx->str(1)) + "\"", "rx=\"" + corner + "\"");
}

std::string circle(const core::RegexMatch& m) {
    std::string element = QM_REGEX(" fill=\"[^\"]*\"", "line drawing circle fill").replace_first(m.str(), " fill=\"#FFFFFF\"");
    if (element.find("stroke=") == std::string::npos && element.ends_with("/>")) {
        element.resize(element.size() - 2);
        element += " stroke=\"" + std::string(kLineDrawingInk) + "\" stroke-width=\"1.8\"/>";
    }
    return element;
}

std::string rect_outline(const core::RegexMatch& m, const std::string& hairline) {
    std::string element(m.str());
    // A rect without an x attribute, such as a full-canvas background, gets no outline.
    if (element.find(" x=\"") == std::string::npos || element.find("stroke=") != std::string::npos) return element;
    element.resize(element.size() - 2);
    element += " stroke=\"" + std::string(kLineDrawingInk) + "\" stroke-width=\"" + hairline + "\"/>";
    return element;
}

}  // namespace

std::string restyle_line_drawing(std::string_view svg) {
    const std::string corner = format_float_text(style_radius("corner"));
    const std::string hairline = hairline_text();
    const std::string ink(kLineDrawingInk);
    const core::Regex& rect = QM_REGEX("<rect\\b[^>]*/>", "line drawing rect");
    std::string out = rect.replace_all(svg, [&](const core::RegexMatch& m) { return rect_corner(m, corner); });
    out = QM_REGEX("(<text\\b[^>]*?) fill=\"[^\"]*\"", "line drawing text fill").replace_all(out, "${1} fill=\"" + ink + "\"");
    out = QM_REGEX("(<rect\\b[^>]*?) fill=\"[^\"]*\"", "line drawing rect fill").replace_all(out, "${1} fill=\"#FFFFFF\"");
    // Only hex fills match, so a path with fill="none" stays unfilled.
    out = QM_REGEX("(<path\\b[^>]*?) fill=\"#[0-9A-Fa-f]{6}\"", "line drawing path fill").replace_all(out, "${1} fill=\"#FFFFFF\"");
    out = QM_REGEX("<circle\\b[^>]*?/>", "line drawing circle").replace_all(out, [](const core::RegexMatch& m) { return circle(m); });
    out = core::replace_every(out, "stroke-width=\"3\"", "stroke-width=\"2\"");
    out = QM_REGEX("stroke=\"#[0-9A-Fa-f]{6}\"", "line drawing stroke").replace_all(out, "stroke=\"" + ink + "\"");
    // Runs after the width and stroke passes, so the token's hairline width is written as it is.
    out = rect.replace_all(out, [&](const core::RegexMatch& m) { return rect_outline(m, hairline); });
    // The path pass has whitened hex-filled marker shapes; this turns them to ink.
    out = QM_REGEX("(?s)<marker\\b.*?</marker>", "line drawing marker").replace_all(out, [&](const core::RegexMatch& m) {
        return core::replace_every(m.str(), "fill=\"#FFFFFF\"", "fill=\"" + ink + "\"");
    });
    return out;
}

}  // namespace qm::charts

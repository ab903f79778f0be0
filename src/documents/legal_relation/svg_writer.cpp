/*
 * Turns a relation map and its finished layout into one SVG string, along with warnings for
 * modules whose text is too tall. Boxes and routes are first moved from layout to canvas
 * coordinates, and modules, connectors and labels are then written in that order into a buffer.
 * Meanwhile the canvas grows to hold them. The root element, background, markers and headings are
 * produced last, once the size is final, but go ahead of the buffer in the output. The number and
 * path helpers fix the textual form of coordinates.
 */
#include "documents/legal_relation/svg_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "foundation/core/json.h"
#include "documents/legal_relation/text.h"

namespace qm::legal_relation {

namespace {

// Family names are in single quotes because the list is placed inside a double-quoted attribute; a
// double quote here would end it early.
constexpr const char* kSansFonts =
    "'Noto Sans CJK SC','PingFang SC','Microsoft YaHei','Noto Sans SC','Helvetica Neue',Arial,sans-serif";
constexpr const char* kSerifFonts =
    "'Noto Serif CJK SC','方正小标宋简体','FZXiaoBiaoSong-B05S','思源宋体','Source Han Serif SC','华文中宋','STZhongsong',serif";
// Connectors and their labels take the red from here, while the module fill and the second marker
// spell the same value out, so all of them have to change together.
constexpr const char* kEmphasis = "#991B1B";

std::string two(double v) { return fmt::format("{:.2f}", v); }
std::string point_text(Point p) { return two(p.x) + "," + two(p.y); }

// The last point pulled back along the last segment, so the arrowhead ends on the port.
Polyline shortened(Polyline route, double by) {
    // A single point has no direction to pull back along.
    if (route.size() < 2) return route;
    Point& last = route.back();
    const Point& before = route[route.size() - 2];
    const double dx = before.x - last.x, dy = before.y - last.y;
    const double len = std::hypot(dx, dy);
    // Coinciding end points would divide by zero, so they stay put. Otherwise the last segment
    // should be longer than the pull: at 10 long, a pull of 12 would end 2 beyond the point before
    // it.
    if (len > 0) {
        last.x += dx / len * by;
        last.y += dy / len * by;
    }
    return route;
}

}  // namespace

// Whole values print without a decimal point, so 150 gives "150" and 12.5 stays "12.5". The finite
// and size checks come before the cast, which is undefined for values a long long cannot hold.
std::string format_svg_number(double value) {
    if (std::isfinite(value) && value == std::nearbyint(value) && std::fabs(value) < 1e15)
        return fmt::format("{}", static_cast<long long>(value));
    return core::format_json_float(value);
}

// Used for text positions, where whole units are enough. Under the default rounding mode halves go
// to the even number; the value must be finite and fit a long long.
std::string format_rounded(double value) {
    const double r = std::nearbyint(value);
    return fmt::format("{}", static_cast<long long>(r == 0 ? 0.0 : r));
}

// Writes straight lines with each bend replaced by a small arc. Interior points on a straight run
// vanish, and fewer than two distinct points give empty text.
std::string relation_path_data(const Polyline& input, double radius) {
    Polyline pts;
    for (const Point& p : input) {
        // Points are compared with the last one kept, not the last one read. The tolerance matches
        // the two decimals printed, below which a segment would have almost no visible length.
        if (!pts.empty() && std::fabs(p.x - pts.back().x) < 0.01 && std::fabs(p.y - pts.back().y) < 0.01) continue;
        pts.push_back(p);
    }
    if (pts.size() < 2) return "";
    std::string d = "M " + point_text(pts.front());
    for (size_t i = 1; i + 1 < pts.size(); ++i) {
        const Point a = pts[i - 1], b = pts[i], c = pts[i + 1];
        auto unit = [](double x, double y) {
            const double len = std::hypot(x, y);
            return len < 1e-9 ? Point{0, 0} : Point{x / len, y / len};
        };
        const Point u = unit(b.x - a.x, b.y - a.y), v = unit(c.x - b.x, c.y - b.y);
        // The sign tells the turn direction. With y growing downwards, positive is clockwise on
        // screen and needs sweep flag 1: going right then down gives 1 × 1 - 0 × 0 = 1. Near zero
        // there is no bend to round.
        const double cross = u.x * v.y - u.y * v.x;
        if (std::fabs(cross) < 1e-9) continue;
        // Each corner may use at most half of either neighbour, so the arcs at both ends of a
        // short segment cannot overlap: a segment 4 long limits them to 2 each.
        const double rho = std::min({radius, std::hypot(a.x - b.x, a.y - b.y) / 2, std::hypot(b.x - c.x, b.y - c.y) / 2});
        d += " L " + point_text({b.x - u.x * rho, b.y - u.y * rho});
        d += " A " + two(rho) + " " + two(rho) + " 0 0 " + (cross > 0 ? "1" : "0") + " " +
             point_text({b.x + v.x * rho, b.y + v.y * rho});
    }
    d += " L " + point_text(pts.back());
    return d;
}

// Emphasis flags and layout entries are matched to modules and edges by index. A flag list shorter
// than the map is allowed, and entries beyond its end count as not emphasised.
RelationSvg write_relation_svg(const RelationMap& map, const std::vector<bool>& node_emphasis,
                               const std::vector<bool>& edge_emphasis, const RelationLayout& layout) {
    RelationSvg out;
    // Held back because the root element must state a width and height that labels and the title
    // can still enlarge. Elements pushed later are painted over earlier ones, so labels end up on
    // top.
    std::vector<std::string> body;
    const double w = layout.node_width, h = layout.node_height;
    std::vector<LabelRect> node_rects;
    double max_x = 0, max_y = 0;

    for (size_t i = 0; i < map.nodes.size() && i < layout.boxes.size(); ++i) {
        const RelationNode& node = map.nodes[i];
        const double left = layout.boxes[i].left + kCanvasShiftX, top = layout.boxes[i].top + kCanvasShiftY;
        node_rects.push_back({left, top, left + w, top + h});
        max_x = std::max(max_x, left + w);
        max_y = std::max(max_y, top + h);
        const bool emph = i < node_emphasis.size() && node_emphasis[i];
        const NodeTextLines lines = wrap_node_text(node.name, node.note, w);
        // The line heights here must equal those passed to emit below, or the block is no longer
        // centred. A module 48 high has room for 42: one name line and one note line need 31 and
        // fit, two name lines and a note line need 48 and warn. The text is drawn in full either
        // way.
        const double m = 17.0 * lines.name.size() + 14.0 * lines.note.size();
        if (m > h - 6)
            out.warnings.push_back(fmt::format("「{}」的名称与备注共 {} 行，模块装不下；名称照录不能删，请把备注改短或移入出处索引",
                                               node.name, lines.name.size() + lines.note.size()));
        body.push_back(emph ? "<g data-role=\"node\" data-emph=\"1\">" : "<g data-role=\"node\">");
        const std::string geometry = fmt::format("x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"", format_svg_number(left),
                                                 format_svg_number(top), format_svg_number(w), format_svg_number(h));
        if (emph) {
            body.push_back("<rect data-kind=\"node\" " + geometry + " rx=\"12\" fill=\"#991B1B\"/>");
        } else {
            body.push_back("<rect data-kind=\"node\" " + geometry + " rx=\"12\" fill=\"" +
                           (node.kind == kObject ? "#FAFAFA" : "#F3F4F6") + "\" stroke=\"#D6DAE0\" stroke-width=\"1\"/>");
        }
        // Starts at the top of the centred block, and each emit call moves it down one line, so
        // names must be emitted before notes. For a box at 170 of height 48 with one name line it
        // starts at 185.5, moves to 202.5, and the baseline is 202.5 - 1.5 - 1 = 200.
        double y0 = top + (h - m) / 2;
        const double cx = left + w / 2;
        auto emit = [&](const std::string& line, double lh, double size, const char* fill, bool bold) {
            y0 += lh;
            const double baseline = y0 - (lh - size) / 2 - 1;
            body.push_back(fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"{}\" fill=\"{}\" text-anchor=\"middle\"{}>{}</text>",
                                       format_rounded(cx), format_rounded(baseline), format_svg_number(size), fill,
                                       bold ? " font-weight=\"700\"" : "", escape_xml_text(line)));
        };
        for (const std::string& line : lines.name) emit(line, 17, 14, emph ? "#FFFFFF" : "#1F2933", true);
        for (const std::string& line : lines.note) emit(line, 14, 11, emph ? "#E8D5D5" : "#6B7280", false);
        body.push_back("</g>");
    }

    std::vector<Polyline> canvas_routes;
    for (const Polyline& route : layout.routes) {
        Polyline c;
        for (const Point& p : route) {
            c.push_back({p.x + kCanvasShiftX, p.y + kCanvasShiftY});
            // Bends can lie outside every module, so routes count towards the canvas size as well.
            max_x = std::max(max_x, c.back().x);
            max_y = std::max(max_y, c.back().y);
        }
        canvas_routes.push_back(std::move(c));
    }
    for (size_t e = 0; e < map.edges.size() && e < canvas_routes.size(); ++e) {
        const bool emph = e < edge_emphasis.size() && edge_emphasis[e];
        // The 12 equals the marker's length: the arrowhead is attached by its base at the
        // shortened end, and its tip reaches the original end point.
        body.push_back(fmt::format(
            "<path data-kind=\"edge\" d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"{}\"{} marker-end=\"url(#{})\"/>",
            relation_path_data(shortened(canvas_routes[e], 12), 3.12), emph ? kEmphasis : "#4B5563", emph ? "3.0" : "1.3",
            map.edges[e].line == kDashed ? " stroke-dasharray=\"4 3\"" : "", emph ? "ar" : "a"));
    }

    long long width = static_cast<long long>(std::floor(max_x)) + 150;
    long long height = static_cast<long long>(std::floor(max_y)) + 80;
    std::vector<std::string> labels;
    std::vector<size_t> emphasised;
    for (size_t e = 0; e < map.edges.size(); ++e) {
        labels.push_back(map.edges[e].label);
        if (e < edge_emphasis.size() && edge_emphasis[e]) emphasised.push_back(e);
    }
    // Placement gets the full routes, not the shortened ones. A subtitle, with its baseline at 86,
    // raises the upper limit for labels from 74 to 100 so that they stay clear of it.
    const auto placements = place_relation_labels(canvas_routes, labels, node_rects, emphasised, map.subtitle ? 100 : 74);
    for (size_t e = 0; e < placements.size(); ++e) {
        if (!placements[e]) continue;
        const LabelPlacement& p = *placements[e];
        const double tw = text_width(labels[e], 12);
        // The anchor decides how much of the text lies right of x: all of it for start, none for
        // end, half otherwise. A label 24 wide starting at 238 ends at 262 and asks for a canvas
        // of at least 302.
        const double right = p.anchor == "start" ? p.x + tw : p.anchor == "end" ? p.x : p.x + tw / 2;
        width = std::max(width, static_cast<long long>(std::ceil(right)) + 40);
        height = std::max(height, static_cast<long long>(std::ceil(p.y)) + 40);
        const bool emph = e < edge_emphasis.size() && edge_emphasis[e];
        body.push_back(fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"12\" fill=\"{}\" text-anchor=\"{}\">{}</text>",
                                   format_rounded(p.x), format_rounded(p.y), emph ? kEmphasis : "#6B7280", p.anchor,
                                   escape_xml_text(labels[e])));
    }
    // Has to follow the labels, which may widen the canvas, and precede the headings, which are
    // centred on the final width.
    const double title_width = text_width(map.title, 30);
    if (title_width > static_cast<double>(width) - 60) width = static_cast<long long>(title_width + 120);

    std::vector<std::string> lines;
    lines.push_back(fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" font-family=\"{2}\">",
        width, height, kSansFonts));
    lines.push_back(fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"#FFFFFF\"/>", width, height));
    const char* marker_tail =
        "markerWidth=\"12\" markerHeight=\"8.4\" refX=\"0\" refY=\"4.2\" markerUnits=\"userSpaceOnUse\" orient=\"auto\">"
        "<path d=\"M 0 0 L 12 4.2 L 0 8.4 Z\" fill=\"";
    // The ids must match the marker references written on the connectors. Both arrowheads share
    // one shape and differ only in colour.
    lines.push_back(fmt::format("<defs><marker id=\"a\" {0}#4B5563\"/></marker><marker id=\"ar\" {0}#991B1B\"/></marker></defs>",
                                marker_tail));
    if (!map.title.empty())
        lines.push_back(fmt::format("<text x=\"{}\" y=\"58\" font-family=\"{}\" font-size=\"30\" font-weight=\"700\" "
                                    "stroke=\"#1F2933\" stroke-width=\"0.3\" fill=\"#1F2933\" text-anchor=\"middle\">{}</text>",
                                    width / 2, kSerifFonts, escape_xml_text(map.title)));
    if (map.subtitle)
        lines.push_back(fmt::format("<text x=\"{}\" y=\"86\" font-size=\"13\" fill=\"#6B7280\" text-anchor=\"middle\">{}</text>",
                                    width / 2, escape_xml_text(*map.subtitle)));
    for (std::string& l : body) lines.push_back(std::move(l));
    for (const std::string& l : lines) {
        out.svg += l;
        out.svg += '\n';
    }
    out.svg += "</svg>";
    return out;
}

}  // namespace qm::legal_relation

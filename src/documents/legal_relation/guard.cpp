/*
 * Judges a relation drawing by reading its SVG text back with patterns rather than an XML parser.
 * A bare layout is first drawn as a sketch and then goes through the same scan and criteria as a
 * finished drawing. The patterns depend on attribute order and number format, so the sketch's
 * strings and the scan's expressions must change together. Broken criteria fail the report, while
 * crossings are only noted.
 */
#include "documents/legal_relation/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/core/regex.h"
#include "documents/legal_relation/svg_writer.h"

namespace qm::legal_relation {

namespace {

// Yields 0 for text that isn't a number from end to end. The callers' patterns also let through
// runs such as 12-3, which end up here as 0.
double read_number(std::string_view text) {
    if (text.empty()) return 0;
    std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() ? v : 0;
}

// Coordinates less than half a unit apart count as equal, which absorbs the rounding of printed
// numbers.
bool is_vertical(const GuardSegment& s) { return std::fabs(s.x1 - s.x2) < 0.5; }
bool is_horizontal(const GuardSegment& s) { return std::fabs(s.y1 - s.y2) < 0.5; }
bool is_diagonal(const GuardSegment& s) { return std::fabs(s.x1 - s.x2) > 0.5 && std::fabs(s.y1 - s.y2) > 0.5; }
// Whether the span from a to b, in either direction, enters the open range from lo to hi; touching
// an end isn't enough.
bool reaches(double a, double b, double lo, double hi) { return std::max(a, b) > lo && std::min(a, b) < hi; }

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "；" : "") + parts[i];
    return out;
}

}  // namespace

LayoutScan scan_layout_svg(std::string_view svg) {
    const core::Regex& rect = QM_REGEX("<rect([^>]*)>", "guard rect");
    // Matches only when x, y, width and height appear in this order, with other attributes allowed
    // between them.
    const core::Regex& geometry = QM_REGEX(
        "\\sx=\"([\\d.-]+)\"[^>]*\\sy=\"([\\d.-]+)\"[^>]*\\swidth=\"([\\d.]+)\"[^>]*\\sheight=\"([\\d.]+)\"", "guard geometry");
    const core::Regex& node_mark = QM_REGEX("data-kind=\"node\"", "guard node mark");
    const core::Regex& radius = QM_REGEX("rx=\"([\\d.]+)\"", "guard radius");
    // Captures only what follows the path data, so a stroke or marker written before d goes unseen
    // by the checks.
    const core::Regex& path = QM_REGEX("<path[^>]*\\sd=\"(M [^\"]+)\"([^>]*)>", "guard path");
    // Takes absolute M and L points with a comma between the coordinates; other path commands
    // produce no points.
    const core::Regex& point = QM_REGEX("([ML]) ([\\d.-]+),([\\d.-]+)", "guard point");

    LayoutScan scan;
    for (const core::RegexMatch& r : rect.find_all(svg)) {
        const std::string_view attrs = r.str(1);
        if (node_mark.is_match(attrs)) {
            const auto rx = radius.find(attrs);
            // A node counts as square when its radius is absent, unreadable or below 1.
            bool square = !rx;
            if (rx) {
                std::string s(rx->str(1));
                char* end = nullptr;
                const double v = std::strtod(s.c_str(), &end);
                square = end != s.c_str() + s.size() || v < 1;
            }
            scan.square_corners += square;
            scan.emphasis += attrs.find("#991B1B") != std::string_view::npos;
        }
        // Counted ahead of the label test below, so a red border on a label background counts too.
        // A node with a red stroke adds to both this and the emphasis count.
        scan.red_outlines += attrs.find("stroke=\"#991B1B\"") != std::string_view::npos;
        if (attrs.find("label-bg") != std::string_view::npos || attrs.find("label-mask") != std::string_view::npos) continue;
        const auto g = geometry.find(attrs);
        if (!g) continue;
        const GuardBox box{read_number(g->str(1)), read_number(g->str(2)), read_number(g->str(3)), read_number(g->str(4))};
        // A box without readable geometry or at most 100 wide is no obstacle for the line checks,
        // though its corners and colours were already counted.
        if (box.width > 100) scan.boxes.push_back(box);
    }
    for (const core::RegexMatch& p : path.find_all(svg)) {
        GuardPath gp;
        gp.attributes = std::string(p.str(2));
        std::optional<std::pair<double, double>> previous;
        for (const core::RegexMatch& pt : point.find_all(p.str(1))) {
            const double x = read_number(pt.str(2)), y = read_number(pt.str(3));
            // An M only sets the starting point, so separate subpaths aren't joined by a false
            // segment.
            if (pt.str(1) == "L" && previous) gp.segments.push_back({previous->first, previous->second, x, y});
            previous = std::make_pair(x, y);
        }
        if (gp.attributes.find("stroke=\"#991B1B\"") != std::string::npos) ++scan.emphasis;
        scan.paths.push_back(std::move(gp));
    }
    return scan;
}

// Shifts everything by 100 and makes the canvas 200 larger than the extent, which leaves a margin
// of 100 all round. Distances don't change, so the criteria judge the layout's own measurements.
std::string sketch_relation_layout(const std::vector<Box>& boxes, const std::vector<Polyline>& routes, double node_width,
                                   double node_height) {
    double max_x = 0, max_y = 0;
    std::vector<std::string> items;
    for (const Box& b : boxes) {
        max_x = std::max(max_x, b.right());
        max_y = std::max(max_y, b.bottom());
        items.push_back(fmt::format(
            "<rect data-kind=\"node\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"12\" fill=\"#F3F4F6\" stroke=\"#D6DAE0\" "
            "stroke-width=\"1\"/>",
            format_svg_number(b.left + 100), format_svg_number(b.top + 100), format_svg_number(node_width),
            format_svg_number(node_height)));
    }
    for (const Polyline& route : routes) {
        Polyline pts;
        for (const Point& p : route) {
            max_x = std::max(max_x, p.x);
            max_y = std::max(max_y, p.y);
            pts.push_back({p.x + 100, p.y + 100});
        }
        // The marker is 12 long and attached at its base, so the line stops 12 early to let the
        // tip land on the route's real end. A last run of 50 is drawn as 38. A zero-length run has
        // no direction and stays as it is.
        if (pts.size() >= 2) {
            Point& last = pts.back();
            const Point& before = pts[pts.size() - 2];
            const double dx = before.x - last.x, dy = before.y - last.y, len = std::hypot(dx, dy);
            if (len > 0) {
                last.x += dx / len * 12;
                last.y += dy / len * 12;
            }
        }
        std::string d;
        // The comma between x and y is what the scan's point pattern looks for.
        for (size_t i = 0; i < pts.size(); ++i) d += (i ? " L " : "") + fmt::format("{:.2f},{:.2f}", pts[i].x, pts[i].y);
        items.push_back("<path data-kind=\"edge\" d=\"M " + d +
                        "\" fill=\"none\" stroke=\"#4B5563\" stroke-width=\"1.30\" marker-end=\"url(#a)\"/>");
    }
    const long long w = static_cast<long long>(std::floor(max_x)) + 200, h = static_cast<long long>(std::floor(max_y)) + 200;
    std::string out = fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n", w, h);
    // The background has no x or y, so the scan doesn't take it for a box that every line crosses.
    out += fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"#FFF\"/>\n", w, h);
    // The marker's own path separates coordinates with spaces, so the scan finds no points in it
    // and records a path without segments. The checks have to tolerate such paths.
    out += "<defs><marker id=\"a\" markerWidth=\"12\" markerHeight=\"8.4\" refX=\"0\" refY=\"4.2\" markerUnits=\"userSpaceOnUse\" "
           "orient=\"auto\"><path d=\"M 0 0 L 12 4.2 L 0 8.4 Z\" fill=\"#4B5563\"/></marker></defs>\n";
    for (const std::string& item : items) out += item + "\n";
    out += "</svg>";
    return out;
}

GuardReport check_relation_svg(std::string_view svg) {
    const LayoutScan scan = scan_layout_svg(svg);
    std::vector<GuardSegment> all;
    for (const GuardPath& p : scan.paths) all.insert(all.end(), p.segments.begin(), p.segments.end());
    std::vector<std::string> failures, notes;

    // A line must come more than 3 inside a box to count, so one that ends on the border passes.
    // With a box from x = 100 to 300, a vertical at 102 is ignored and one at 104 counts if its y
    // range also reaches in. Each segment counts once, however many boxes it hits.
    unsigned through = 0;
    for (const GuardSegment& s : all) {
        bool hit = false;
        for (const GuardBox& b : scan.boxes) {
            if (is_vertical(s)) {
                hit = hit || (b.x + 3 < s.x1 && s.x1 < b.x + b.width - 3 && reaches(s.y1, s.y2, b.y + 3, b.y + b.height - 3));
            } else if (is_horizontal(s)) {
                hit = hit || (b.y + 3 < s.y1 && s.y1 < b.y + b.height - 3 && reaches(s.x1, s.x2, b.x + 3, b.x + b.width - 3));
            }
        }
        through += hit;
    }
    if (through) failures.push_back(fmt::format("G1 没有线段穿过节点（{} 处）", through));

    unsigned overlaps = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = i + 1; j < all.size(); ++j) {
            const GuardSegment &a = all[i], &b = all[j];
            double common = 0;
            if (is_vertical(a) && is_vertical(b) && std::fabs(a.x1 - b.x1) < 0.5) {
                // The length shared by two segments on one line: 0 to 50 and 40 to 90 give 50 - 40
                // = 10. A gap comes out negative, and up to 2 is tolerated, so consecutive
                // segments that merely meet don't count.
                common = std::min(std::max(a.y1, a.y2), std::max(b.y1, b.y2)) - std::max(std::min(a.y1, a.y2), std::min(b.y1, b.y2));
            } else if (is_horizontal(a) && is_horizontal(b) && std::fabs(a.y1 - b.y1) < 0.5) {
                common = std::min(std::max(a.x1, a.x2), std::max(b.x1, b.x2)) - std::max(std::min(a.x1, a.x2), std::min(b.x1, b.x2));
            }
            overlaps += common > 2;
        }
    }
    if (overlaps) failures.push_back(fmt::format("G2 没有两条线共线重叠（{} 处）", overlaps));

    unsigned short_heads = 0;
    for (const GuardPath& p : scan.paths) {
        if (p.attributes.find("marker-end") == std::string::npos || p.segments.empty()) continue;
        const GuardSegment& s = p.segments.back();
        // In a sketch the end has already lost 12, so a final run of 34 in the layout measures 22
        // and passes, while 30 measures 18 and counts.
        short_heads += std::hypot(s.x2 - s.x1, s.y2 - s.y1) < 22;
    }
    if (short_heads) failures.push_back(fmt::format("G3 箭头之前都留了 22 的直段（不足 {} 处）", short_heads));

    unsigned diagonals = 0;
    for (const GuardSegment& s : all) diagonals += is_diagonal(s);
    if (diagonals) failures.push_back(fmt::format("G7 所有线段都是正交的（斜线 {} 段）", diagonals));

    unsigned hugging = 0;
    for (const GuardPath& p : scan.paths) {
        if (p.segments.empty()) continue;
        const double fx = p.segments.front().x1, fy = p.segments.front().y1;
        const double lx = p.segments.back().x2, ly = p.segments.back().y2;
        // Tells the boxes a path is attached to from those it passes. The 14 is wide enough to
        // include an end that the sketch drew 12 short of its box.
        auto contains = [](const GuardBox& b, double x, double y) {
            return b.x - 14 <= x && x <= b.x + b.width + 14 && b.y - 14 <= y && y <= b.y + b.height + 14;
        };
        for (const GuardBox& b : scan.boxes) {
            if (contains(b, fx, fy) || contains(b, lx, ly)) continue;
            for (const GuardSegment& s : p.segments) {
                if (is_vertical(s)) {
                    const double ya = std::min(s.y1, s.y2), yb = std::max(s.y1, s.y2);
                    // Segments beside the box matter only if they run more than 4 past its corner;
                    // otherwise they just pass by the end.
                    if (yb < b.y + 4 || ya > b.y + b.height - 4) continue;
                    hugging += std::min(std::fabs(s.x1 - b.x), std::fabs(s.x1 - (b.x + b.width))) < 34;
                } else if (is_horizontal(s)) {
                    const double xa = std::min(s.x1, s.x2), xb = std::max(s.x1, s.x2);
                    if (xb < b.x + 4 || xa > b.x + b.width - 4) continue;
                    hugging += std::min(std::fabs(s.y1 - b.y), std::fabs(s.y1 - (b.y + b.height))) < 34;
                }
            }
        }
    }
    if (hugging) failures.push_back(fmt::format("G9 走线不贴主体的边（{} 段）", hugging));

    // Either condition fails the criterion, and the message shows both numbers whichever caused
    // it.
    if (scan.square_corners > 0 || scan.emphasis > 2)
        failures.push_back(fmt::format("G11 色块圆角（直角 {} 个）、强调元素 {} 个", scan.square_corners, scan.emphasis));
    if (scan.red_outlines) failures.push_back(fmt::format("G4 节点不用红色描边框（实有 {} 处）", scan.red_outlines));

    unsigned crossings = 0;
    for (size_t i = 0; i < scan.paths.size(); ++i) {
        for (size_t j = i + 1; j < scan.paths.size(); ++j) {
            for (const GuardSegment& a : scan.paths[i].segments) {
                for (const GuardSegment& b : scan.paths[j].segments) {
                    // Two segments of the same orientation can't cross here; whatever isn't
                    // vertical is treated as horizontal.
                    if (is_vertical(a) == is_vertical(b)) continue;
                    const GuardSegment& v = is_vertical(a) ? a : b;
                    const GuardSegment& h = is_vertical(a) ? b : a;
                    // Both comparisons are strict, so a line that ends on another isn't a
                    // crossing. A horizontal at y = 50 is crossed by a vertical from 0 to 90 but
                    // not by one from 50 to 90.
                    crossings += std::min(h.x1, h.x2) < v.x1 && v.x1 < std::max(h.x1, h.x2) && std::min(v.y1, v.y2) < h.y1 &&
                                 h.y1 < std::max(v.y1, v.y2);
                }
            }
        }
    }
    if (crossings) notes.push_back(fmt::format("G6 横断交叉 {} 处", crossings));

    GuardReport report;
    report.passed = failures.empty();
    // Notes appear only when nothing failed, and they leave passed true.
    report.text = !failures.empty() ? joined(failures) : !notes.empty() ? joined(notes) : std::string("13 条判据全部通过");
    return report;
}

GuardReport check_relation_layout(const std::vector<Box>& boxes, const std::vector<Polyline>& routes, double node_width,
                                  double node_height) {
    return check_relation_svg(sketch_relation_layout(boxes, routes, node_width, node_height));
}

}  // namespace qm::legal_relation

/*
 * Draws the figure model as one SVG of fixed width whose height follows from its content. Parts
 * are read first and their emphasis settled; then each row is measured, stacked under the one
 * before, and its connecting lines are routed. Nothing of the rows is drawn until label widths and
 * line crossings have been checked, and a breach returns messages instead of an SVG. Rows, index
 * table, notes and banner then follow from top to bottom, each placed relative to the bottom of
 * what precedes it.
 */
#include "casework/trial_confrontation/figure_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "casework/trial_confrontation/text_geometry.h"
#include "casework/trial_confrontation/values.h"
#include "foundation/core/utf8.h"

namespace qm::trial_confrontation {

namespace {

constexpr std::string_view kSerif =
    "'方正小标宋简体','FZXiaoBiaoSong-B05S','思源宋体','Source Han Serif SC','Noto Serif CJK SC','华文中宋',serif";
constexpr std::string_view kSans =
    "'PingFang SC','Microsoft YaHei','Noto Sans CJK SC','Noto Sans SC','Helvetica Neue',Arial,sans-serif";
constexpr std::string_view kRed = "#991B1B";
constexpr std::string_view kGrey = "#4B5563";
constexpr double kLineWidth = 3.08, kRedLineWidth = 4.62, kPairWidth = 2.464;
// The lane between two columns is 165 wide, and 13.2 stays free on each side of a label: 165 -
// 26.4 = 138.6.
constexpr double kEdgeFont = 26.4, kEdgeMax = 138.6;

std::string f0(double v) { return fmt::format("{:.0f}", v); }
std::string f1(double v) { return fmt::format("{:.1f}", v); }
std::string f2(double v) { return fmt::format("{:.2f}", v); }

struct Column {
    std::string_view header;
    double x;
    std::string_view role_key;
};
// Each column is 800 wide, so the cards span 135 to 935, 1100 to 1900 and 2065 to 2865. route_side
// and the drawing calls repeat these positions as plain numbers, so moving a column means changing
// them too.
constexpr Column kColumns[] = {{"提出请求的一方", 135, "claim"}, {"法院审查", 1100, ""}, {"抗辩的一方", 2065, "defend"}};

struct FigurePart {
    std::string id, label, ref, concl, centre_title, centre_body, burden, prospect;
    // decisive records the finding itself; highlighted says whether it is drawn in red. The two
    // part ways when three or more parts are decisive.
    bool decisive = false, highlighted = false;
    const Json* cards = nullptr;
};

struct Route {
    std::vector<Point> points;
    bool arrow = false;
};
struct EdgeLabel {
    std::string text, anchor;
    double x, y;
};

// All side cards of a row share one height, slot. height is the whole row's and also that of the
// centre card; top is its upper edge on the page.
struct FigureRow {
    size_t index = 0;
    CardBlock centre;
    std::vector<CardBlock> left, right;
    double slot = 0, gap = 0, height = 0, top = 0;
    std::vector<Route> routes;
    std::vector<Point> dots;
    std::vector<EdgeLabel> labels;
    // The test for 0 is needed because n is unsigned and n - 1 would wrap to a huge number. With
    // slot 300 and gap 114, two cards take 714.
    double stack(size_t n) const { return n == 0 ? 0 : n * slot + (n - 1) * gap; }
    // Centres a stack of n cards within the row's height. In a row 714 high with slot 300, a
    // single card starts 207 below the top, and the second of two starts at 414.
    double card_y(size_t n, size_t k) const { return top + (height - stack(n)) / 2 + k * (slot + gap); }
};

// A missing member or one that is not a string gives the fallback. A string that is present but
// empty is returned empty.
std::string str_or(const Json& holder, std::string_view key, std::string_view fallback) {
    const Json* v = json_member(holder, key);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

FigurePart read_part(const Json& p) {
    FigurePart part;
    part.id = str_or(p, "id", "");
    part.label = str_or(p, "label", "");
    part.ref = str_or(p, "ref", "—");
    part.concl = str_or(p, "concl", "");
    const Json* centre = json_member(p, "center");
    const Json empty = Json::object();
    // Both branches are const Json lvalues, so c refers to one of them without a copy. A centre
    // that is not an object reads as empty.
    const Json& c = centre && centre->is_object() ? *centre : empty;
    part.centre_title = str_or(c, "title", "");
    part.centre_body = str_or(c, "body", "");
    part.burden = str_or(c, "burden", "");
    part.prospect = str_or(c, "prospect", "—");
    // Decisive needs all three: the element is disputed, the burden lies with the claiming side,
    // and the prospect is 存疑 or 低.
    const Json* disputed = json_member(c, "disputed");
    bool decisive = disputed && disputed->is_boolean() && disputed->get<bool>() && part.burden == "claim" &&
                    (part.prospect == "存疑" || part.prospect == "低");
    // A single claim basis that is 辅助规范, or whose concurrence contains 不独立存在, withdraws the
    // finding, even when other bases of the part would support it.
    for (const Json& basis : json_array_field(p, "claim_bases")) {
        if (!decisive) break;
        if (!basis.is_object()) continue;
        if (str_or(basis, "norm_type", "") == "辅助规范" ||
            str_or(basis, "concurrence", "").find("不独立存在") != std::string::npos) {
            decisive = false;
        }
    }
    part.decisive = part.highlighted = decisive;
    part.cards = json_member(p, "cards");
    return part;
}

// Routes one side of a row: it registers the card boxes and label boxes, builds the lines to the
// centre card and hands them over for the crossing check. The x values mirror each other for left
// and right. The trunk runs in the middle of the lane (1017.5 lies halfway between 935 and 1100),
// and the line ends 13.86 before the centre card so that the arrow tip has room.
void route_side(FigureRow& row, const FigurePart& part, bool left_side, std::vector<Box>& boxes,
                std::vector<Box>& label_boxes, std::vector<CheckedRoute>& checked, std::vector<std::string>& r9) {
    const std::vector<CardBlock>& cards = left_side ? row.left : row.right;
    const size_t n = cards.size();
    if (n == 0) return;
    const std::string letter = left_side ? "L" : "R";
    const double column_x = left_side ? 135 : 2065;
    const double inner = left_side ? 935 : 2065;
    const double trunk = left_side ? 1017.5 : 1982.5;
    const double end = left_side ? 1086.14 : 1913.86;
    const double label_x = left_side ? 948.2 : 2051.8;
    const std::string anchor = left_side ? "start" : "end";
    const double m = row.top + row.height / 2;

    std::vector<double> centres;
    // Lines start at cards of their own side and lead to their own centre card, so these boxes
    // must not count as crossings.
    std::vector<std::string> exempt{part.id};
    for (size_t k = 0; k < n; ++k) {
        const double y = row.card_y(n, k);
        centres.push_back(y + row.slot / 2);
        const std::string id = part.id + letter + std::to_string(k);
        boxes.push_back({id, column_x, y, 800, row.slot});
        exempt.push_back(id);
    }
    for (size_t k = 0; k < n; ++k) {
        const std::string& text = cards[k].edge_label;
        if (text.empty()) continue;
        const double w = estimate_text_width(text, kEdgeFont);
        // The message is collected instead of returned, so all labels that are too wide are
        // reported together.
        if (w > kEdgeMax) {
            r9.push_back("R9 边标签" + text + "宽过栏间通道，会压进卡片或中轴：请改用不超过 5 个中文字的短名，全称写进表");
            continue;
        }
        // The first label sits above its line and later ones below. With two cards the trunk runs
        // between the two lines, so both labels stay clear of it although they may be wide enough
        // to reach its x position.
        const double y = k == 0 ? centres[k] - 26.4 : centres[k] + 48.4;
        row.labels.push_back({text, anchor, label_x, y});
        // A right label is anchored at its end, so its box starts one text width further left. The
        // box begins 22.44 above the baseline, which is 0.85 of the font size.
        label_boxes.push_back({"lbl" + part.id + letter + std::to_string(k), left_side ? label_x : label_x - w,
                               y - 22.44, w, 28.248});
    }
    std::vector<Route> made;
    if (n == 1) {
        // card_y centres a lone card in the row, so its centre equals m and the straight line
        // below is the usual outcome.
        if (std::fabs(centres[0] - m) > 2) {
            made.push_back({{{inner, centres[0]}, {trunk, centres[0]}, {trunk, m}, {end, m}}, true});
        } else {
            made.push_back({{{inner, centres[0]}, {end, m}}, true});
        }
    } else {
        // Two cards are joined by a bracket along the trunk, and one arrow leaves it at
        // mid-height. With top 655.6, height 714 and slot 300, the card centres are 805.6 and
        // 1219.6, and the arrow leaves at 1012.6.
        const double lo = *std::min_element(centres.begin(), centres.end());
        const double hi = *std::max_element(centres.begin(), centres.end());
        made.push_back({{{inner, lo}, {trunk, lo}, {trunk, hi}, {inner, hi}}, false});
        for (double c : centres) {
            if (std::fabs(c - lo) > 1 && std::fabs(c - hi) > 1) {
                made.push_back({{{inner, c}, {trunk, c}}, false});
                row.dots.push_back({trunk, c});
            }
        }
        made.push_back({{{trunk, m}, {end, m}}, true});
        // A dot marks the branch, unless the arrow leaves at a corner of the bracket.
        if (std::fabs(m - lo) > 1 && std::fabs(m - hi) > 1) row.dots.push_back({trunk, m});
    }
    for (size_t i = 0; i < made.size(); ++i) {
        // The points are copied for the check before the next statement moves the route away; the
        // order of the two must stay.
        checked.push_back({part.id + letter + "#" + std::to_string(i), made[i].points, exempt});
        row.routes.push_back(std::move(made[i]));
    }
}

// Draws the routes, dots, pairing lines and labels of one row. It is called after the row's cards,
// so these lie on top of them.
void draw_row_lines(std::vector<std::string>& out, const FigureRow& row, const FigurePart& part) {
    const bool red = part.highlighted;
    for (const Route& r : row.routes) {
        std::string style = red ? fmt::format("stroke=\"{}\"  stroke-width=\"{}\" fill=\"none\" stroke-linejoin=\"round\"", kRed, f2(kRedLineWidth))
                                : fmt::format("stroke=\"{}\" stroke-width=\"{}\" fill=\"none\" stroke-linejoin=\"round\"", kGrey, f2(kLineWidth));
        const std::string marker = r.arrow ? (red ? " marker-end=\"url(#r)\"" : " marker-end=\"url(#a)\"") : "";
        out.push_back("<path d=\"" + rounded_path_data(r.points) + "\" " + style + marker + "/>");
    }
    for (const auto& [x, y] : row.dots) {
        out.push_back(fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\"/>", f1(x), f1(y), f1(red ? 9.24 : 6.16),
                                  red ? kRed : kGrey));
    }
    if (!row.left.empty() && !row.right.empty()) {
        const size_t ln = row.left.size(), rn = row.right.size();
        for (size_t k = 0; k < ln; ++k) {
            // With two cards left and one right, the second left card is paired with that single
            // right card.
            const size_t j = std::min(k, rn - 1);
            // The first pair is joined above the row and the second below it, 96.8 beyond the
            // edge, so the line passes outside the row's cards. It runs between x 535 and 2465,
            // the middles of the outer columns.
            const double v = k == 0 ? row.top - 96.8 : row.top + row.height + 96.8;
            const double ly = row.card_y(ln, k), ry = row.card_y(rn, j);
            // The line stops 12.628 short of the card's edge to leave space for the arrowhead.
            const double left_end = k == 0 ? ly - 12.628 : ly + row.slot + 12.628;
            const double right_end = k == 0 ? ry - 12.628 : ry + row.slot + 12.628;
            const std::vector<Point> pts{{535, left_end}, {535, v}, {2465, v}, {2465, right_end}};
            out.push_back("<path d=\"" + rounded_path_data(pts) + "\" stroke=\"#C3C9D2\" stroke-width=\"" + f2(kPairWidth) +
                          "\" fill=\"none\" stroke-linejoin=\"round\" marker-start=\"url(#b)\" marker-end=\"url(#p)\"/>");
            // A lone right card is still the response, so the lower line names it 回应 and not 再回应.
            const std::string_view text = k == 0 ? "主张 ↔ 回应" : (rn == 1 ? "反制 ↔ 回应" : "反制 ↔ 再回应");
            out.push_back(fmt::format("<text x=\"1500\" y=\"{}\" font-size=\"26\" fill=\"#9CA3AF\" text-anchor=\"middle\">{}</text>",
                                      f0(k == 0 ? v - 19.8 : v + 37.4), text));
        }
    }
    for (const EdgeLabel& l : row.labels) {
        out.push_back(fmt::format(
            "<text x=\"{}\" y=\"{}\" font-size=\"{}\" font-weight=\"600\" fill=\"#6B7280\" text-anchor=\"{}\">{}</text>",
            f0(l.x), f0(l.y), f0(kEdgeFont), l.anchor, xml_text(l.text)));
    }
}

}  // namespace

// Each segment is compared, by its bounding rectangle, with every box widened by margin on all
// sides. For level and upright segments that rectangle is the segment itself; a slanted one may be
// reported although it passes beside the box. Touching the widened edge already counts. A segment
// that crosses several boxes gives one message for each.
std::vector<std::string> find_route_crossings(const std::vector<Box>& boxes, const std::vector<CheckedRoute>& routes,
                                              double margin) {
    std::vector<std::string> out;
    for (const CheckedRoute& r : routes) {
        for (size_t s = 0; s + 1 < r.points.size(); ++s) {
            const auto [ax, ay] = r.points[s];
            const auto [bx, by] = r.points[s + 1];
            const double minx = std::min(ax, bx), maxx = std::max(ax, bx);
            const double miny = std::min(ay, by), maxy = std::max(ay, by);
            for (const Box& b : boxes) {
                if (std::find(r.exempt.begin(), r.exempt.end(), b.id) != r.exempt.end()) continue;
                if (maxx >= b.x - margin && minx <= b.x + b.w + margin && maxy >= b.y - margin &&
                    miny <= b.y + b.h + margin) {
                    out.push_back("G5 走线 " + r.id + " 段" + std::to_string(s) + " 穿过 " + b.id);
                }
            }
        }
    }
    return out;
}

std::string xml_text(std::string_view text) {
    return core::escape_xml(text);
}

std::string xml_attr(std::string_view text) {
    return core::escape_xml(text, true);
}

// Measures a card without drawing it. Baselines are relative to the card's top edge, and
// natural_height is the least height that holds the content. The row may later give the card more
// height, which draw_card_block distributes.
CardBlock layout_card_block(std::string_view title, std::string_view body, std::string_view edge,
                            const CardStyle& s, bool long_body) {
    CardBlock b;
    b.edge_label = std::string(edge);
    const double text_width = 800 - 2 * s.pad_x;
    b.title_lines = wrap_text_lines(title, text_width, s.title_size);
    std::vector<std::string> all = wrap_text_lines(body, text_width, s.body_size);
    // The centre card may show 8 body lines and a side card 4. The rest is dropped, and a mark
    // refers the reader to the table.
    const size_t limit = long_body ? 8 : 4;
    b.truncated = all.size() > limit;
    if (b.truncated) all.resize(limit);
    b.body_lines = std::move(all);
    for (size_t i = 0; i < b.title_lines.size(); ++i) {
        b.title_baselines.push_back(s.pad_y + 0.88 * s.title_size + i * 1.35 * s.title_size);
    }
    // Needs at least one title line, so wrap_text_lines must return one for an empty title as
    // well.
    const double last_title = b.title_baselines.back();
    for (size_t j = 0; j < b.body_lines.size(); ++j) {
        b.body_baselines.push_back(last_title + 0.5 * s.title_size + (j + 1) * s.line_height);
    }
    double last = b.body_baselines.empty() ? last_title : b.body_baselines.back();
    double size = b.body_baselines.empty() ? s.title_size : s.body_size;
    if (b.truncated) {
        // The mark takes its own line, 0.9 of a line height below the last body line, in 0.85 of
        // the body size. It must count towards the height, or it would stick out of the card.
        last += 0.9 * s.line_height;
        size = 0.85 * s.body_size;
        b.more_mark = last;
    }
    // The last baseline already contains the upper padding, so only its descent and the lower
    // padding are added.
    b.natural_height = s.pad_y + last + 0.22 * size;
    b.width = 800;
    return b;
}

// Draws a laid-out card at the height the row assigns. The title stays at the top, and the body
// moves down by e. Every text repeats the card's data-box id, by which check_figure joins texts to
// their rectangle.
void draw_card_block(std::vector<std::string>& out, const CardBlock& b, double x, double y, double height,
                     const CardStyle& s, std::string_view fill, std::string_view title_colour,
                     std::string_view body_colour, std::string_view box_id) {
    const std::string box = box_id.empty() ? std::string() : " data-box=\"" + xml_attr(box_id) + "\"";
    const double title_bottom = b.title_baselines.back() + 0.22 * s.title_size;
    const double body_top = (b.body_baselines.empty() ? 0 : b.body_baselines.front()) - 0.88 * s.body_size;
    const double body_bottom = b.truncated && b.more_mark ? *b.more_mark + 0.22 * 0.85 * s.body_size
                                                          : (b.body_baselines.empty() ? 0 : b.body_baselines.back()) +
                                                                0.22 * s.body_size;
    // The second term makes the space between title and body equal to the space below the body.
    // The first keeps the body from rising above the title's lower edge when the height is tight.
    // With height 500, title bottom 80, body top 100 and body bottom 300, e is 90: the body spans
    // 190 to 390, with 110 free on both sides.
    const double e = std::max(title_bottom - body_top, (height + title_bottom - body_top - body_bottom) / 2);
    out.push_back(fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"{}\" fill=\"{}\"{}/>", f1(x), f1(y),
                              f1(b.width), f1(height), f1(12 * s.scale), fill, box));
    for (size_t i = 0; i < b.title_lines.size() && i < b.title_baselines.size(); ++i) {
        out.push_back(fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"{}\" fill=\"{}\" font-weight=\"700\"{}>{}</text>",
                                  f1(x + s.pad_x), f1(y + b.title_baselines[i]), f1(s.title_size), title_colour, box,
                                  xml_text(b.title_lines[i])));
    }
    for (size_t j = 0; j < b.body_lines.size(); ++j) {
        out.push_back(fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"{}\" fill=\"{}\"{}>{}</text>", f1(x + s.pad_x),
                                  f1(y + e + b.body_baselines[j]), f1(s.body_size), body_colour, box,
                                  xml_text(b.body_lines[j])));
    }
    if (b.truncated && b.more_mark) {
        out.push_back(fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"{}\" fill=\"#9CA3AF\" text-anchor=\"end\"{}>全文见表</text>",
                                  f1(x + b.width - s.pad_x), f1(y + e + *b.more_mark), f1(0.85 * s.body_size), box));
    }
}

// Drops a point within 0.4 of its predecessor in both directions. The comparison is with the
// preceding given point, whether or not that one was kept.
bool keep_distinct_path_point(const std::vector<Point>& points, size_t i) {
    if (i == 0) return true;
    return std::fabs(points[i].first - points[i - 1].first) > 0.4 ||
           std::fabs(points[i].second - points[i - 1].second) > 0.4;
}

// Writes an open path in which each inner point becomes an arc. For (0,0), (100,0), (100,50) the
// result is "M 0.00,0.00 L 92.61,0.00 A 7.39 7.39 0 0 1 100.00,7.39 L 100.00,50.00". Fewer than
// two distinct points give an empty string.
std::string rounded_path_data(const std::vector<Point>& given) {
    std::vector<Point> pts;
    for (size_t i = 0; i < given.size(); ++i) {
        if (keep_distinct_path_point(given, i)) pts.push_back(given[i]);
    }
    if (pts.size() < 2) return {};
    std::vector<std::string> commands{fmt::format("M {:.2f},{:.2f}", pts[0].first, pts[0].second)};
    for (size_t i = 1; i + 1 < pts.size(); ++i) {
        const auto [ax, ay] = pts[i - 1];
        const auto [px, py] = pts[i];
        const auto [cx, cy] = pts[i + 1];
        double g = std::hypot(px - ax, py - ay), h = std::hypot(cx - px, cy - py);
        // Avoids a division by zero when two kept points coincide; the radius then becomes 0.
        if (g == 0) g = 1;
        if (h == 0) h = 1;
        // Half of each neighbouring segment is the upper limit, so the arcs at both ends of a
        // short segment cannot overlap.
        const double r = std::min({g / 2, 7.392, h / 2});
        const double sx = px - (px - ax) / g * r, sy = py - (py - ay) / g * r;
        const double ex = px + (cx - px) / h * r, ey = py + (cy - py) / h * r;
        // The sign of the cross product gives the turn. With y growing downwards, going right and
        // then down is clockwise, which is sweep 1.
        const int sweep = ((cy - py) / h) * ((px - ax) / g) > ((py - ay) / g) * ((cx - px) / h) ? 1 : 0;
        commands.push_back(fmt::format("L {:.2f},{:.2f} A {:.2f} {:.2f} 0 0 {} {:.2f},{:.2f}", sx, sy, r, r, sweep, ex, ey));
    }
    commands.push_back(fmt::format("L {:.2f},{:.2f}", pts.back().first, pts.back().second));
    std::string out;
    for (size_t i = 0; i < commands.size(); ++i) out += (i ? " " : "") + commands[i];
    return out;
}

// Places the reference point so that the tip reaches two line widths past the path's end, and
// returns that overhang as second value. For width 4.62, refX is 12 - 12 × 9.24 / 22 = 6.96, and
// the remaining 5.04 units at a scale of 22/12 make 9.24. The line itself thus ends inside the
// arrowhead and does not blunt the tip.
std::pair<std::string, double> arrow_marker(std::string_view id, std::string_view colour, double line_width) {
    const double ref_x = 12 - 12 * (2 * line_width) / 22;
    return {fmt::format("<marker id=\"{}\" viewBox=\"0 0 12 12\" refX=\"{:.3f}\" refY=\"6\" markerWidth=\"{:.2f}\" "
                        "markerHeight=\"{:.2f}\" markerUnits=\"userSpaceOnUse\" orient=\"auto\"><path d=\"M 0 0 L 12 6 L 0 12 Z\" "
                        "fill=\"{}\"/></marker>",
                        id, ref_x, 22.0, 22.0, colour),
            2 * line_width};
}

FigureRenderResult render_trial_confrontation_figure(const Json& model) {
    // Problems with the input itself set the second field to true. The layout refusals further
    // down return their messages without it.
    auto input = [](std::string text) {
        return FigureRenderResult{std::vector<std::string>{std::move(text)}, true};
    };
    const Json* parts_json = json_member(model, "parts");
    if (!parts_json || !parts_json->is_array()) return input("庭审对抗图输入缺少 parts");

    std::vector<FigurePart> parts;
    for (const Json& p : *parts_json) parts.push_back(read_part(p));
    const size_t decisive_count = std::count_if(parts.begin(), parts.end(), [](const FigurePart& p) { return p.decisive; });
    // Up to two decisive parts are drawn in red. From three on no card is highlighted, while
    // decisive stays set for the banner's list.
    const bool focus = decisive_count < 3;
    if (!focus) {
        for (FigurePart& p : parts) p.highlighted = false;
    }

    const std::string title = str_or(model, "title", "庭审对抗图");
    const std::string subtitle = str_or(model, "subtitle", "");
    const std::string stance = str_or(model, "stance", "");
    std::string maturity = str_or(model, "maturity", "");
    // An empty maturity is replaced as well, which the fallback of str_or alone would not do. It
    // is shown only together with a stance.
    if (maturity.empty()) maturity = "未标";
    const std::string scope_note = str_or(model, "scope_note", "");
    const std::string subtitle_line =
        stance.empty() ? subtitle : subtitle + "\u3000·\u3000" + stance + "推演\u3000·\u3000材料成熟度 " + maturity;

    std::string defs = arrow_marker("a", kGrey, kLineWidth).first + arrow_marker("r", kRed, kRedLineWidth).first +
                       arrow_marker("p", "#C3C9D2", kPairWidth).first +
                       "<marker id=\"b\" viewBox=\"0 0 12 12\" refX=\"2.688\" refY=\"6\" markerWidth=\"22.00\" "
                       "markerHeight=\"22.00\" markerUnits=\"userSpaceOnUse\" orient=\"auto-start-reverse\"><path d=\"M 0 0 "
                       "L 12 6 L 0 12 Z\" fill=\"#C3C9D2\"/></marker>";

    std::vector<std::string> out;
    out.push_back(fmt::format("<text x=\"1500\" y=\"136\" font-size=\"66\" font-weight=\"700\" fill=\"#1F2933\" "
                              "font-family=\"{}\" text-anchor=\"middle\">{}</text>",
                              kSerif, xml_text(title)));
    auto plain_line = [](double x, double y, std::string_view text) {
        return fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"29\" fill=\"#6B7280\" text-anchor=\"middle\">{}</text>",
                           f0(x), f0(y), xml_text(text));
    };
    out.push_back(plain_line(1500, 198, subtitle_line));
    const Json* role_map = json_member(model, "role_map");
    for (const Column& col : kColumns) {
        out.push_back(fmt::format("<text x=\"{}\" y=\"286\" font-size=\"35\" font-weight=\"700\" fill=\"#1F2933\" "
                                  "text-anchor=\"middle\">{}</text>",
                                  f0(col.x + 400), col.header));
        if (role_map && role_map->is_object() && !col.role_key.empty()) {
            const std::string role = str_or(*role_map, col.role_key, "");
            if (!role.empty()) out.push_back(plain_line(col.x + 400, 330, role));
        }
    }
    // The steps below read rows.back(), which needs at least one row. The header already collected
    // is discarded with this return.
    if (parts.empty()) return input("庭审对抗图输入没有任何对抗部分");

    const CardStyle style;
    std::vector<FigureRow> rows;
    for (size_t k = 0; k < parts.size(); ++k) {
        FigureRow row;
        row.index = k;
        const Json& p = (*parts_json)[k];
        for (const Json& card : json_array_field(p, "cards")) {
            // Any side other than "claim" puts the card on the right.
            CardBlock b = layout_card_block(str_or(card, "title", ""), str_or(card, "body", ""), str_or(card, "edge", ""),
                                            style, false);
            (str_or(card, "side", "") == "claim" ? row.left : row.right).push_back(std::move(b));
        }
        row.centre = layout_card_block(parts[k].centre_title, parts[k].centre_body, "", style, true);
        const size_t ln = row.left.size(), rn = row.right.size();
        // The left side must have a card, while the right side may be empty. The first row that
        // breaks a rule ends the rendering, so later rows are not examined.
        if (!(ln >= 1 && ln <= 2 && rn <= 2)) {
            return {std::vector<std::string>{fmt::format(
                "L1 {}：请求方至少一张、至多两张，抗辩方 0–2 张（请求方 {} 张、抗辩方 {} 张）", parts[k].id, ln, rn)}};
        }
        if (rn > ln) {
            return {std::vector<std::string>{fmt::format(
                "L2 {}：抗辩方再回应以主张方反制为前提，左 {} 张时右侧不得有 {} 张。有效组合只有 左1右1 / 左2右1 / 左2右2",
                parts[k].id, ln, rn)}};
        }
        // The tallest side card of the row sets the height for both sides, which keeps paired
        // cards level.
        for (const CardBlock& b : row.left) row.slot = std::max(row.slot, b.natural_height);
        for (const CardBlock& b : row.right) row.slot = std::max(row.slot, b.natural_height);
        row.gap = 0.38 * row.slot;
        // The row is at least as high as either stack and as its centre card, and the centre card
        // is drawn at this full height. That is what check_figure tests as M4.
        row.height = std::max({row.stack(ln), row.stack(rn), row.centre.natural_height});
        // The 435.6 between rows holds, from the top, the previous row's lower pairing line (96.8)
        // with its text (134.2), the divider (180.4), the part label (237.6) and this row's upper
        // pairing line (338.8). Reducing it makes these run into each other.
        row.top = rows.empty() ? 655.6 : rows.back().top + rows.back().height + 435.6;
        rows.push_back(std::move(row));
    }

    std::vector<Box> boxes, label_boxes;
    std::vector<CheckedRoute> checked;
    std::vector<std::string> r9;
    // All rows are routed before anything is checked, so a line is also tested against the cards
    // of other rows.
    for (FigureRow& row : rows) {
        const FigurePart& part = parts[row.index];
        boxes.push_back({part.id, 1100, row.top, 800, row.height});
        route_side(row, part, true, boxes, label_boxes, checked, r9);
        route_side(row, part, false, boxes, label_boxes, checked, r9);
    }
    // Labels that are too wide were not given a box, so the crossing check would be incomplete;
    // their messages go out first.
    if (!r9.empty()) return {std::move(r9)};
    // Label boxes are on no route's exempt list, so even a row's own lines must keep 2 units away
    // from its labels.
    for (Box& b : label_boxes) boxes.push_back(std::move(b));
    if (auto crossings = find_route_crossings(boxes, checked, 2); !crossings.empty()) return {std::move(crossings)};

    for (const FigureRow& row : rows) {
        const FigurePart& part = parts[row.index];
        // The divider lies 255.2 above its row. For the first row that is y 400.4, below the
        // column headers at 286 and the role line at 330.
        out.push_back(fmt::format("<line x1=\"135\" y1=\"{0}\" x2=\"2865\" y2=\"{0}\" stroke=\"#DCDFE3\" stroke-width=\"2.6\" "
                                  "stroke-dasharray=\"13 9\"/>",
                                  f1(row.top - 255.2)));
        out.push_back(fmt::format("<text x=\"135\" y=\"{}\" font-size=\"33\" font-weight=\"700\" fill=\"#991B1B\" "
                                  "font-family=\"{}\">{}</text>",
                                  f0(row.top - 198), kSerif, xml_text(part.label)));
        if (part.highlighted) {
            draw_card_block(out, row.centre, 1100, row.top, row.height, style, kRed, "#FFFFFF", "#FFFFFF", part.id + "C");
        } else {
            draw_card_block(out, row.centre, 1100, row.top, row.height, style, "#E9ECEF", "#1F2933", "#6B7280", part.id + "C");
        }
        for (int side = 0; side < 2; ++side) {
            // The ids end in L or R and the card's index, and the centre card's in C, so they stay
            // distinct within a row.
            const auto& cards = side == 0 ? row.left : row.right;
            for (size_t j = 0; j < cards.size(); ++j) {
                draw_card_block(out, cards[j], side == 0 ? 135 : 2065, row.card_y(cards.size(), j), row.slot, style,
                                "#F3F4F6", "#1F2933", "#6B7280", part.id + (side == 0 ? "L" : "R") + std::to_string(j));
            }
        }
        draw_row_lines(out, row, part);
    }

    const size_t n = parts.size();
    // The lower pairing text of the last row reaches 134.2 below it, so 228.8 keeps the table
    // clear.
    const double T = rows.back().top + rows.back().height + 228.8;
    // The header takes 215.424 and each row 79.2, which leaves 26.576 below the last row's
    // baseline. Three rows give 479.6.
    const double table_height = 79.2 * n + 242;
    out.push_back(fmt::format("<rect x=\"135\" y=\"{}\" width=\"2730\" height=\"{}\" rx=\"22\" fill=\"none\" stroke=\"#C3C9D2\" "
                              "stroke-width=\"3.1\"/>",
                              f0(T), f0(table_height)));
    out.push_back(fmt::format("<text x=\"1500\" y=\"{}\" font-size=\"37\" font-weight=\"700\" fill=\"#1F2933\" font-family=\"{}\" "
                              "text-anchor=\"middle\">对抗部分索引</text>",
                              f0(T + 83.6), kSerif));
    auto rule = [&](double y) {
        out.push_back(fmt::format("<line x1=\"192\" y1=\"{0}\" x2=\"2807.8\" y2=\"{0}\" stroke=\"#C3C9D2\" stroke-width=\"2.6\"/>",
                                  f1(y)));
    };
    rule(T + 127.6);
    struct TableColumn {
        std::string_view header;
        double fraction, left;
        std::string_view anchor;
    };
    // left is the running sum of the widths before it: 192.2 + 0.17 × 2615.6 = 636.852, and so on
    // up to 2807.8 at the right end. Changing one fraction means recomputing left for all later
    // columns, and the fractions must still add up to 1.
    constexpr TableColumn table[] = {{"编号", 0.17, 192.2, "start"},
                                     {"请求权基础 / 核心要件", 0.41, 636.852, "start"},
                                     {"证明责任", 0.15, 1709.248, "start"},
                                     {"证明前景", 0.11, 2101.588, "middle"},
                                     {"详见", 0.16, 2389.304, "end"}};
    // Gives the x for the column's anchor: its left edge, its middle or its right edge. For 证明前景
    // that is 2101.588 + 287.716 / 2 = 2245.446.
    auto text_x = [](const TableColumn& c) {
        const double w = c.fraction * 2615.6;
        return c.anchor == "start" ? c.left : c.anchor == "middle" ? c.left + w / 2 : c.left + w;
    };
    for (const TableColumn& c : table) {
        out.push_back(fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"29\" font-weight=\"700\" fill=\"#1F2933\" "
                                  "text-anchor=\"{}\">{}</text>",
                                  f0(text_x(c)), f0(T + 184.624), c.anchor, c.header));
    }
    rule(T + 215.424);
    for (size_t r = 0; r < n; ++r) {
        const FigurePart& p = parts[r];
        const std::string burden = p.burden == "claim" ? "提出请求的一方" : p.burden == "defend" ? "抗辩的一方" : "—";
        const std::string cells[] = {p.id, p.centre_title, burden, p.prospect, "分析表 " + p.ref + " 行"};
        const double y = T + 215.424 + 79.2 * (r + 1);
        for (size_t c = 0; c < 5; ++c) {
            // Only the first wrapped line is shown, so a longer title is cut without a mark. The
            // 30.8 taken off the width keeps adjacent columns apart.
            const std::string line = wrap_text_lines(cells[c], table[c].fraction * 2615.6 - 30.8, 28.6).front();
            const bool first = c == 0;
            const std::string colour(first && p.decisive && focus ? kRed : std::string_view("#6B7280"));
            const std::string extra = first ? fmt::format(" font-family=\"{}\" font-weight=\"700\"", kSerif) : "";
            out.push_back(fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"29\" fill=\"{}\" text-anchor=\"{}\"{}>{}</text>",
                                      f0(text_x(table[c])), f0(y), colour, table[c].anchor, extra, xml_text(line)));
        }
    }

    const double B = T + table_height + 57.2;
    // Leaves room for two note lines, or three with a scope note. They stand 44 apart, and the
    // banner starts 44 below the last baseline.
    const double S = scope_note.empty() ? 132 : 176;
    std::string banner;
    std::vector<std::string> names;
    for (const FigurePart& p : parts) {
        // The conclusion is preferred, and the part's label replaces it when empty. With three or
        // more decisive parts nothing is highlighted, so names stays empty and the ids are listed
        // instead.
        if (p.highlighted) names.push_back(p.concl.empty() ? p.label : p.concl);
    }
    if (!names.empty()) {
        banner = "决定性要件 · ";
        for (size_t i = 0; i < names.size(); ++i) banner += (i ? " ／ " : "") + names[i];
    } else if (!focus) {
        std::string ids;
        for (const FigurePart& p : parts) {
            if (p.decisive) ids += (ids.empty() ? "" : " / ") + p.id;
        }
        banner = fmt::format("决定性要件 {} 处，争点分散：{}", decisive_count, ids);
    }
    if (!banner.empty()) {
        // Tries 35.2, 34.1 and so on down to 26.4 and takes the first size at which text and
        // padding fit into 2730. If none fits, 26.4 remains and the width is capped below.
        double size = 26.4;
        for (int i = 0; i < 9; ++i) {
            const double candidate = 35.2 - 1.1 * i;
            if (estimate_text_width(banner, candidate) + 123.2 <= 2730) {
                size = candidate;
                break;
            }
        }
        // The banner is flush with the right edge at 2865 and grows to the left. At the minimum
        // width of 1255.8 it starts at 1609.2, and its text is centred on 2237.1.
        const double w = std::clamp(estimate_text_width(banner, size) + 123.2, 1255.8, 2730.0);
        out.push_back(fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"110\" rx=\"22\" fill=\"#991B1B\"/>",
                                  f0(2865 - w), f0(B + S), f0(w)));
        out.push_back(fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"{}\" font-weight=\"700\" fill=\"#FFFFFF\" "
                                  "text-anchor=\"middle\">{}</text>",
                                  f0(2865 - w / 2), f0(B + S + 70.4), f0(size), xml_text(banner)));
    }
    const std::string note1_prefix = stance.empty() ? "" : "本图只呈现客观研判，攻防着力点与诉请设计不进此图 ｜ ";
    out.push_back(fmt::format("<text x=\"135\" y=\"{}\" font-size=\"26\" fill=\"#9CA3AF\">{}判据：有争议 × 客观证明责任在提出请求的一方 "
                              "× 现有证据未达证明标准，三条同时命中即决定性要件</text>",
                              f0(B + 44), note1_prefix));
    const std::string note2_prefix =
        focus ? "深红＝决定性要件与其走线 ｜ " : "本案命中三处以上，按分散态出图：不作单点强调，决定性要件逐项见表 ｜ ";
    out.push_back(fmt::format("<text x=\"135\" y=\"{}\" font-size=\"26\" fill=\"#9CA3AF\">{}浅灰双向线＝四段对位 ｜ "
                              "通栏虚线＝对抗部分分界 ｜ 详细内容见 Excel 母表</text>",
                              f0(B + 88), note2_prefix));
    // The third line appears only with a scope note, matching the larger S chosen above.
    if (!scope_note.empty()) {
        out.push_back(fmt::format("<text x=\"135\" y=\"{}\" font-size=\"26\" font-weight=\"700\" fill=\"#1F2933\">{}"
                                  "　该部分攻防以未获取留位，不作对方未主张处理</text>",
                                  f0(B + 132), xml_text(scope_note)));
    }
    // The page ends 66 below the banner, or below the notes when there is none.
    const std::string H = f0(B + S + (banner.empty() ? 0 : 110) + 66);
    // The root element's width and height must stay the first such pair in the text, because
    // check_figure takes the page width from it. The background rectangle has no x or rx and is
    // therefore not taken for a card.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000\" height=\"" + H + "\" viewBox=\"0 0 3000 " + H +
                      "\" font-family=\"" + std::string(kSans) + "\"><rect width=\"3000\" height=\"" + H +
                      "\" fill=\"#FFFFFF\"/><defs>" + defs + "</defs>";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) svg += "\n";
        svg += out[i];
    }
    svg += "</svg>";
    return {std::move(svg)};
}

}  // namespace qm::trial_confrontation

/*
 * Reads a finished SVG back as text and tests the numbers found in it against layout rules. The
 * fixed patterns first yield rectangles, lines and paths; the card radius is then inferred from
 * the rectangles, and the cards it selects feed the column and height rules. Text placement is
 * judged separately, by joining rectangles and texts that carry the same data-box id. A broken
 * rule appends one line and the check goes on, so one drawing can report several.
 */
#include "casework/trial_confrontation/figure_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "foundation/core/regex.h"
#include "casework/trial_confrontation/values.h"

namespace qm::trial_confrontation {

namespace {

// The patterns are compiled once, on the first call. They fix the attribute order (x, y, width,
// height, rx, then fill and data-box), so a change to the order in which figure_render.cpp writes
// attributes makes elements vanish from the check instead of raising an error. A name not listed
// below gets the size pattern.
const core::Regex& rx(std::string_view which) {
    static const core::Regex rect = core::Regex::must(
        R"re(<rect x="([\d.-]+)" y="([\d.-]+)" width="([\d.-]+)" height="([\d.-]+)" rx="([\d.-]+)")re", "figure rect");
    static const core::Regex line =
        core::Regex::must(R"re(<line x1="([\d.-]+)" y1="([\d.-]+)" x2="([\d.-]+)" y2="([\d.-]+)")re", "figure line");
    static const core::Regex path = core::Regex::must(R"re(<path d="([^"]+)"([^>]*)/>)re", "figure path");
    static const core::Regex box_rect = core::Regex::must(
        R"re(<rect x="([\d.-]+)" y="([\d.-]+)" width="([\d.-]+)" height="([\d.-]+)" rx="[\d.-]+" fill="[^"]*" data-box="([^"]+)")re",
        "figure box rect");
    static const core::Regex box_text = core::Regex::must(
        R"re(<text x="[\d.-]+" y="([\d.-]+)" font-size="([\d.]+)"[^>]*? data-box="([^"]+)"[^>]*>)re", "figure box text");
    static const core::Regex text = core::Regex::must(R"re(>([^<]*)</text>)re", "figure text");
    static const core::Regex marker = core::Regex::must(R"re(markerWidth="([\d.]+)")re", "figure marker");
    static const core::Regex red = core::Regex::must(R"re(<rect[^>]*fill="#991B1B")re", "figure red block");
    static const core::Regex size = core::Regex::must(R"re(width="([\d.]+)" height="([\d.]+)")re", "figure size");
    if (which == "rect") return rect;
    if (which == "line") return line;
    if (which == "path") return path;
    if (which == "box_rect") return box_rect;
    if (which == "box_text") return box_text;
    if (which == "text") return text;
    if (which == "marker") return marker;
    if (which == "red") return red;
    return size;
}

// The whole text must parse. The patterns also admit strings such as "1-2" or "1.2.3", which give
// 0 here.
double number(std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

std::string int_list(const std::vector<int64_t>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + std::to_string(items[i]);
    return out + "]";
}

std::string f1(double v) { return fmt::format("{:.1f}", v); }

struct BoxText {
    double y, size;
};

}  // namespace

// Each array is x, y, width, height, rx. A rectangle without x or rx, such as the page background,
// does not match.
std::vector<std::array<double, 5>> parse_rect_elements(std::string_view svg) {
    std::vector<std::array<double, 5>> out;
    for (const auto& m : rx("rect").find_all(svg)) {
        out.push_back({number(m.str(1)), number(m.str(2)), number(m.str(3)), number(m.str(4)), number(m.str(5))});
    }
    return out;
}

std::vector<std::array<double, 4>> parse_line_elements(std::string_view svg) {
    std::vector<std::array<double, 4>> out;
    for (const auto& m : rx("line").find_all(svg)) {
        out.push_back({number(m.str(1)), number(m.str(2)), number(m.str(3)), number(m.str(4))});
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> path_element_parts(std::string_view svg) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : rx("path").find_all(svg)) out.emplace_back(std::string(m.str(1)), std::string(m.str(2)));
    return out;
}

// The result points into the argument, so the caller's vector must outlive it and stay unmodified.
// Arrowheads inside markers are filled paths without a stroke attribute and are left out this way.
std::vector<const std::pair<std::string, std::string>*> stroked_paths(
    const std::vector<std::pair<std::string, std::string>>& paths) {
    std::vector<const std::pair<std::string, std::string>*> out;
    for (const auto& p : paths) {
        if (p.second.find("stroke=") != std::string::npos) out.push_back(&p);
    }
    return out;
}

// Widths are compared as text, so "22.0" and "22.00" would count as two.
std::unordered_set<std::string> collect_capture_set(std::string_view svg) {
    std::unordered_set<std::string> out;
    for (const auto& m : rx("marker").find_all(svg)) out.insert(std::string(m.str(1)));
    return out;
}

// Takes the text directly before each closing tag and joins the pieces without a separator. Markup
// escapes stay as written.
std::string concat_captures(std::string_view svg) {
    std::string out;
    for (const auto& m : rx("text").find_all(svg)) out += m.str(1);
    return out;
}

std::vector<std::string> check_figure(std::string_view svg) {
    std::vector<std::string> fails;
    auto fail = [&](std::string_view code, const std::string& message) { fails.push_back(std::string(code) + " " + message); };

    const auto rects = parse_rect_elements(svg);
    const auto lines = parse_line_elements(svg);
    const auto paths = path_element_parts(svg);
    double W = 0;
    // The first width and height pair in the text belongs to the svg element, which makes W the
    // width of the page.
    if (const auto m = rx("size").find(svg)) W = number(m->str(1));

    // The card radius: the most frequent (then the larger) among wide rectangles.
    std::map<int64_t, int> radius_counts;
    for (const auto& r : rects) {
        // Radii are counted in whole tenths so that equal radii share one integer key: 26.4 is
        // counted under 264.
        if (r[2] > 200) ++radius_counts[round_half_even_i64(r[4] * 10)];
    }
    double card_radius = 0;
    int best = 0;
    // The map runs from small to large radius, and ">=" lets a later one win a tie. With 220 and
    // 264 counted twice each, the card radius becomes 26.4.
    for (const auto& [tenths, count] : radius_counts) {
        if (count >= best) {
            best = count;
            card_radius = tenths / 10.0;
        }
    }
    std::vector<std::array<double, 5>> cards;
    for (const auto& r : rects) {
        if (std::fabs(r[4] - card_radius) < 0.2) cards.push_back(r);
    }
    std::set<int64_t> width_set, column_set;
    // Rounding to whole units merges positions that differ only by fractions, and the sets come
    // out sorted, so columns run from left to right.
    for (const auto& c : cards) {
        width_set.insert(round_half_even_i64(c[2]));
        column_set.insert(round_half_even_i64(c[0]));
    }
    const std::vector<int64_t> widths(width_set.begin(), width_set.end());
    const std::vector<int64_t> columns(column_set.begin(), column_set.end());
    // The smallest width stands in for all cards. When widths differ, M1 reports it and the lane
    // figures below rest on this one.
    const int64_t cw = widths.empty() ? 0 : widths.front();

    if (widths.size() != 1) fail("M1", "三栏等宽（卡宽集合 " + int_list(widths) + "）");
    if (columns.size() != 3) fail("M2", "恰好三栏（x 坐标 " + int_list(columns) + "）");
    if (columns.size() == 3) {
        // With columns at 135, 1100 and 2065 and cards 800 wide, both lanes are 165. The span s is
        // 2865 - 135 = 2730, and 2730 + 2 × 135 equals the page width of 3000.
        const int64_t g1 = columns[1] - (columns[0] + cw), g2 = columns[2] - (columns[1] + cw);
        if (!(std::llabs(g1 - g2) < 2)) fail("M2b", fmt::format("两条通道等宽（{} / {}）", g1, g2));
        const int64_t s = (cw + columns[2]) - columns[0];
        if (!(std::fabs(static_cast<double>(s + 2 * columns[0]) - W) < 2.0)) {
            fail("M2c", fmt::format("三栏+两通道+两页边 = 总宽（{}+2×{} vs {}）", s, columns[0], plain_number_text(W)));
        }
    }
    if (columns.size() >= 2) {
        // The second column from the left is taken as the centre, also when only two columns were
        // found.
        const int64_t centre_x = columns[1];
        bool spans = true;
        for (const auto& c : cards) {
            if (!rounds_to_equal(c[0], centre_x)) continue;
            double top = std::numeric_limits<double>::max(), bottom = std::numeric_limits<double>::lowest();
            bool any = false;
            // The side cards of a centre card's row lie level with it.
            for (const auto& s : cards) {
                if (!rounds_to_differ(s[0], centre_x)) continue;
                // Side cards that end above the centre card or start below it, beyond 2 units,
                // belong to another row.
                if (s[1] + s[3] < c[1] - 2 || s[1] > c[1] + c[3] + 2) continue;
                any = true;
                top = std::min(top, s[1]);
                bottom = std::max(bottom, s[1] + s[3]);
            }
            // A centre card must cover the full extent of its row's side cards, within 2 units at
            // each end. A centre card without side cards beside it is not judged.
            if (any && (top + 2 < c[1] || c[1] + c[3] < bottom - 2)) spans = false;
        }
        if (!spans) fail("M4", "中轴卡高不小于同组侧栏栈（行组高由两栈撑出）");
    }
    if (svg.find("markerUnits=\"userSpaceOnUse\"") == std::string_view::npos) fail("R5", "箭头尺寸绝对，不随线宽缩放");
    const auto marker_set = collect_capture_set(svg);
    if (marker_set.size() > 2) {
        std::vector<std::string> sorted(marker_set.begin(), marker_set.end());
        std::sort(sorted.begin(), sorted.end());
        fail("R5b", "红灰箭头同大小（markerWidth 取值 " + quoted_list(sorted) + "）");
    }
    size_t inspected = 0;
    bool all_arcs = true;
    for (const auto* p : stroked_paths(paths)) {
        // rounded_path_data writes one L for each corner and a final one, so two or more mean the
        // path bends and must contain an arc. A straight path has a single L.
        if (std::count(p->first.begin(), p->first.end(), 'L') < 2) continue;
        ++inspected;
        if (p->first.find("A ") == std::string::npos) all_arcs = false;
    }
    if (!all_arcs) fail("R2", fmt::format("多拐点走线都带圆弧倒角（受检 {} 条）", inspected));
    std::set<int64_t> starts, ends;
    for (const auto& l : lines) {
        // Only level lines longer than 70 % of the page count, that is over 2100 on a width of
        // 3000. Row dividers (135 to 2865) and table rules (192 to 2807.8) give two distinct
        // starts and two distinct ends, which is the most that passes.
        if (std::fabs(l[1] - l[3]) < 0.6 && l[2] - l[0] > 0.7 * W) {
            starts.insert(round_half_even_i64(l[0]));
            ends.insert(round_half_even_i64(l[2]));
        }
    }
    if (!(starts.size() < 3 && ends.size() < 3)) {
        fail("T2", "通栏线起止一致（起 " + int_list({starts.begin(), starts.end()}) + " 止 " +
                       int_list({ends.begin(), ends.end()}) + "）");
    }
    // Two highlighted centre cards and the banner give three, the upper end of the accepted range.
    const size_t red_blocks = rx("red").find_all(svg).size();
    if (red_blocks < 1 || red_blocks > 3) fail("L4", fmt::format("深红色块 {} 个（至多两处强调 + 一条结论）", red_blocks));
    if (svg.find("dash") != std::string_view::npos) {
        for (const auto& l : lines) {
            // The column headers have their baseline at 286, so a line between y 256 and 316 would
            // run through them. Only the line's start point is tested.
            if (std::fabs(l[1] - 286) < 30) {
                fail("M7", "抬头区无通栏线穿过");
                break;
            }
        }
    }
    const std::string texts = concat_captures(svg);
    if (texts.find("「") != std::string::npos || texts.find("」") != std::string::npos) fail("M13", "图上不出现直角引号");

    std::map<std::string, std::array<double, 4>> boxes;
    for (const auto& m : rx("box_rect").find_all(svg)) {
        // Keyed by data-box id as x, y, width, height. Of two rectangles with the same id, the
        // later one replaces the earlier.
        boxes[std::string(m.str(5))] = {number(m.str(1)), number(m.str(2)), number(m.str(3)), number(m.str(4))};
    }
    std::map<std::string, std::vector<BoxText>> box_texts;
    for (const auto& m : rx("box_text").find_all(svg)) {
        const std::string id(m.str(3));
        // Texts that name a box without a rectangle are dropped, which keeps the lookup by at()
        // below from throwing.
        if (boxes.contains(id)) box_texts[id].push_back({number(m.str(1)), number(m.str(2))});
    }
    double min_gap = std::numeric_limits<double>::max(), max_gap = std::numeric_limits<double>::lowest();
    double worst_dev = 0.0, tightest = std::numeric_limits<double>::max();
    std::string worst_dev_id = "—", tightest_id = "—";
    for (const auto& [id, list] : box_texts) {
        const auto& box = boxes.at(id);
        double fmax = 0;
        // The largest size in the box marks its title lines; every other size counts as body.
        for (const BoxText& t : list) fmax = std::max(fmax, t.size);
        double title_top = std::numeric_limits<double>::max(), title_bottom = std::numeric_limits<double>::lowest();
        double body_top = std::numeric_limits<double>::max(), body_bottom = std::numeric_limits<double>::lowest();
        bool has_body = false;
        for (const BoxText& t : list) {
            // Estimates the glyph extent from the baseline: 0.88 of the size above and 0.22 below.
            // A text of size 40 at y 100 spans 64.8 to 108.8. figure_render.cpp places its text
            // with the same two factors, and they must change together.
            const double top = t.y - 0.88 * t.size, bottom = t.y + 0.22 * t.size;
            if (std::fabs(t.size - fmax) < 0.1) {
                title_top = std::min(title_top, top);
                title_bottom = std::max(title_bottom, bottom);
            } else {
                has_body = true;
                body_top = std::min(body_top, top);
                body_bottom = std::max(body_bottom, bottom);
            }
        }
        const double gap = title_top - box[1];
        min_gap = std::min(min_gap, gap);
        max_gap = std::max(max_gap, gap);
        if (has_body) {
            const double clearance = (box[1] + box[3]) - body_bottom;
            // The body is centred when the space between title and body equals the space between
            // body and card bottom. Only the difference of the two counts, whatever their size.
            const double deviation = std::fabs((body_top - title_bottom) - clearance);
            // Negative when the card has less room at the bottom than above its title; M12
            // tolerates up to one unit.
            const double margin = clearance - gap;
            if (deviation > worst_dev) {
                worst_dev = deviation;
                worst_dev_id = id;
            }
            if (margin < tightest) {
                tightest = margin;
                tightest_id = id;
            }
        }
    }
    const size_t with_texts = box_texts.size();
    // A single box gives a spread of 0. Without any box that has text, M10, M11 and M12 are all
    // reported, so a drawing that lost its ids cannot pass.
    const double spread = with_texts == 0 ? std::numeric_limits<double>::max() : max_gap - min_gap;
    if (with_texts == 0 || spread > 1.0) fail("M10", fmt::format("{} 张卡的标题一律贴卡顶（顶距离差 {}）", with_texts, f1(spread)));
    if (with_texts == 0 || worst_dev > 1.5) {
        fail("M11", fmt::format("正文在标题下沿与卡底之间居中（最偏一处 {} 差 {}）", worst_dev_id, f1(worst_dev)));
    }
    if (with_texts == 0 || tightest < -1.0) {
        fail("M12", fmt::format("卡底留白不小于卡顶留白（最紧一处 {} 余 {}）", tightest_id, f1(tightest)));
    }
    return fails;
}

}  // namespace qm::trial_confrontation

/*
 * Draws events as numbered nodes on a central vertical axis, each with a card to its left or
 * right. `render_vcolumns` orders the events and passes a base output to `layout`, which settles
 * the columns per side, the step and the centre of each event; the drawing then works from those
 * results. Sides, card heights and card x positions come from functions that both measuring and
 * drawing call, so the two agree as long as they use the same parameters and card width.
 * `paginate_vertical_chart` needs that finished output, because it reuses the positions and
 * columns and shifts runs of events onto pages.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "documents/charts/charts.h"
#include "foundation/core/utf8.h"
#include "documents/timeline_chart/renderers.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {

namespace {

using charts::format_float_text;
using charts::format_one_decimal;
using charts::format_rounded_integer;

constexpr double kContentWidth = charts::a4_canvas_budget(false).width;
constexpr double kContentHeight = charts::a4_canvas_budget(false).height;
// Titles and nodes are drawn at the literal 350.0, so they line up with the axis, the connectors
// and the cards only while this works out to 350.
constexpr double kAxisX = kContentWidth / 2;
constexpr double kTitleWidth = kContentWidth - 48;
// Space between the axis and the nearest card edge. The 52 in the width formula of `layout` is
// this value for both sides, so the two have to change together.
constexpr double kGutter = 26;
constexpr double kColumnGap = 12;
// Longest stretch of chart put on one page, measured from the page's top edge to the bottom of a
// card; the title is not part of it.
constexpr double kPageBudget = 948;

// In the default rounding mode halves go to the even neighbour: 12.5 gives 12 and 13.5 gives 14.
int round_even(double v) { return static_cast<int>(std::nearbyint(v)); }
int body_size() { return charts::style_font_size("subtitle"); }
int note_size() { return charts::style_font_size("note"); }
int inner_pad() { return round_even(body_size() * 16 / 17.0); }

// The last three values are proportions of a body size of 17, where they come to 13, 8 and 22; the
// first stays 14 at any size. They are set by position, so reordering the fields of
// `VColumnsParams` would silently swap them.
VColumnsParams default_params() {
    const int s = body_size();
    return VColumnsParams{14.0, round_even(s * 13 / 17.0), round_even(s * 8 / 17.0), round_even(s * 22 / 17.0)};
}

// A `head` that is a string wins even when it is empty; `text` is used when `head` is missing or
// of another type. A non-blank `attrib` is put in front in full-width brackets.
std::string card_label(const Json& e) {
    std::string label = str_field(e, "head");
    if (!(e.is_object() && e.contains("head") && e["head"].is_string())) label = str_field(e, "text");
    const std::string attrib(core::trim_unicode_whitespace(str_field(e, "attrib")));
    if (!attrib.empty()) label = "（" + attrib + "）" + label;
    return label;
}

// The date inside `time` takes precedence over the event's own, even when it is an empty string,
// which then leaves the card without a date line.
std::string card_date_text(const Json& e) {
    const Json& time = object_field(e, "time");
    if (time.contains("date_text") && time["date_text"].is_string()) return time["date_text"].get<std::string>();
    return str_field(e, "date_text");
}

// A missing or non-string certainty counts as certain; any string other than "exact", the empty
// one included, makes the event uncertain.
bool uncertain(const Json& e) {
    const Json& time = object_field(e, "time");
    return time.contains("certainty") && time["certainty"].is_string() && time["certainty"].get<std::string>() != "exact";
}

// Card height and card drawing both wrap through here. Wrapping differently in one of them would
// let the text run out of its box.
std::vector<std::string> card_lines(const Json& e, double card_width) {
    return wrap_text_tokens(card_label(e), body_size(), card_width - 2 * inner_pad());
}

struct NodeMetrics {
    double radius, number_size, number_offset;
};
// The radius is 0.225 of the pitch, held between 8 and 13. A pitch of 50 gives 11.25, a number
// size of 12 and an offset of 4.32; a pitch of 26 would give 5.85 and is raised to 8.
NodeMetrics node_metrics(double pitch) {
    const double r = std::clamp(pitch * 0.45 * 0.5, 8.0, 13.0);
    const double size = std::nearbyint(1.05 * r);
    return {r, size, 0.36 * size};
}

// Tries one column per side, then two. The first arrangement that fits the content height is
// returned at once; otherwise the one with the fewest pages wins, and a tie keeps one column. The
// result is empty when each column count is ruled out by width, placement or a crossing connector.
std::optional<VColumnsOutput> layout(const VColumnsOutput& base, const Json& map, const VColumnsParams& params) {
    const Json& events = base.events;
    double max_date = 0;
    for (const Json& e : events) max_date = std::max(max_date, text_width(card_date_text(e), note_size()));
    std::optional<VColumnsOutput> best;
    int best_pages = 0;
    for (int c : {1, 2}) {
        // With a content width of 700, one column gives (700 - 48 - 52) / 2 = 300 and two give
        // (700 - 48 - 52 - 12) / 4 = 147.
        const double w = (kContentWidth - 48 - 52 - kColumnGap * (c - 1)) / (2.0 * c);
        // Dates are drawn on a single line without wrapping, so a column narrower than the widest
        // date plus its padding is not usable.
        if (w < 104 || w < max_date + 2 * inner_pad()) continue;
        double g = 0;
        std::vector<double> heights;
        for (const Json& e : events) {
            heights.push_back(vcolumns_card_height(e, w, params));
            g = std::max(g, heights.back());
        }
        std::vector<char> sides;
        for (const Json& e : events) sides.push_back(vcolumns_side(base, e));
        std::size_t run = 0, longest = 0;
        for (std::size_t i = 0; i < sides.size(); ++i) {
            // Length of the current run of neighbouring events on the same side. A longest run of
            // 1 means the sides strictly alternate.
            run = i > 0 && sides[i] == sides[i - 1] ? run + 1 : 1;
            longest = std::max(longest, run);
        }
        const bool alternating = longest <= 1;
        // The first term keeps a connector clear of a neighbouring card in another column, the
        // second leaves room for cards sharing a column, and 26 is the floor. Alternating sides
        // put same-side cards two steps apart, which halves both terms. With g = 100 and a gap of
        // 14, one alternating column needs max(32, 57, 26) = 57 and two need max(32, 28.5, 26) =
        // 32; without alternation the steps are 114 and 64.
        const double step = std::max({alternating ? (g / 2 + params.gap) / 2 : g / 2 + params.gap,
                                      alternating ? (g + params.gap) / (2 * c) : (g + params.gap) / c, 26.0});
        const double top = title_block(str_field(map, "title_text"), kTitleWidth).height +
                           (base.lanes.empty() ? 0 : 72);
        std::vector<double> ys;
        // Centres sit on half pixels so that a horizontal line one pixel wide fills a single pixel
        // row. Truncation can bring two centres closer by less than a pixel, which the overlap
        // test below has to tolerate.
        for (std::size_t i = 0; i < events.size(); ++i) ys.push_back(std::trunc(top + g / 2 + i * step) + 0.5);

        VColumnsOutput out = base;
        out.cols = c;
        out.card_width = w;
        out.step = step;
        out.max_card_height = g;
        out.params = params;
        out.positions = ys;
        std::map<char, std::vector<std::vector<std::pair<double, double>>>> bands;
        std::map<char, int> last_column;
        std::vector<int> columns;
        bool placed = true;
        for (std::size_t i = 0; i < events.size() && placed; ++i) {
            const char side = sides[i];
            auto& side_bands = bands[side];
            side_bands.resize(c);
            // Each band is the card plus half a gap above and below, so two bands that touch leave
            // one full gap between their cards.
            const double upper = ys[i] - heights[i] / 2 - params.gap / 2;
            const double lower = ys[i] + heights[i] / 2 + params.gap / 2;
            // The search starts at the column last used on this side and moves outwards from it,
            // so cards stay in their column while it has room. With two columns and column 1 used
            // last, the order is 1, 0.
            const int preferred = last_column.contains(side) ? last_column[side] : 0;
            std::vector<int> order(c);
            for (int k = 0; k < c; ++k) order[k] = k;
            std::stable_sort(order.begin(), order.end(),
                             [&](int a, int b) { return std::abs(a - preferred) < std::abs(b - preferred); });
            int chosen = -1;
            for (int k : order) {
                // Bands that only touch (within half a pixel) do not overlap.
                const bool free = std::all_of(side_bands[k].begin(), side_bands[k].end(), [&](const auto& band) {
                    return lower <= band.first + 0.51 || upper >= band.second - 0.51;
                });
                if (free) {
                    chosen = k;
                    break;
                }
            }
            if (chosen < 0) {
                placed = false;
                break;
            }
            side_bands[chosen].push_back({upper, lower});
            last_column[side] = chosen;
            columns.push_back(chosen);
            // Columns are looked up by event id later on, so ids have to be distinct for each card
            // to keep its own column.
            out.column_of[str_field(events[i], "id")] = chosen;
        }
        if (!placed) continue;
        bool crossing = false;
        for (std::size_t i = 0; i < events.size() && !crossing; ++i) {
            for (std::size_t j = 0; j < events.size() && !crossing; ++j) {
                // Only a card in a column nearer the axis can lie in the path of event i's
                // connector, which runs level from the axis to its own card. If that level falls
                // inside such a card, this column count is dropped.
                if (i == j || sides[i] != sides[j] || columns[j] >= columns[i]) continue;
                if (std::fabs(ys[i] - ys[j]) < heights[j] / 2) crossing = true;
            }
        }
        if (crossing) continue;
        // `g` is the tallest card, so the last card fits whatever its own height, with 28 left
        // below it.
        out.height = (ys.empty() ? top : ys.back()) + g / 2 + 28;
        if (out.height <= kContentHeight) return out;
        // Subtracting 1 keeps an exact fit from adding a page: with a content height of 1000, a
        // chart of 2000 needs 2 pages and one of 2001 needs 3.
        const int pages = static_cast<int>(std::trunc((out.height - 1) / kContentHeight)) + 1;
        if (!best || pages < best_pages) {
            best = std::move(out);
            best_pages = pages;
        }
    }
    return best;
}

double smallest_clear_space(const VColumnsOutput& l) {
    std::map<std::pair<char, int>, std::vector<std::pair<double, double>>> groups;
    for (std::size_t i = 0; i < l.events.size(); ++i) {
        const Json& e = l.events[i];
        groups[{vcolumns_side(l, e), l.column_of.at(str_field(e, "id"))}].push_back(
            {l.positions[i], vcolumns_card_height(e, l.card_width, l.params)});
    }
    double smallest = 1'000'000'000;
    for (auto& [_, cards] : groups) {
        std::sort(cards.begin(), cards.end());
        for (std::size_t k = 1; k < cards.size(); ++k) {
            smallest = std::min(smallest, cards[k].first - cards[k].second / 2 - (cards[k - 1].first + cards[k - 1].second / 2));
        }
    }
    return smallest;
}

// The card of one event (box, date line, label) with its centre at `y`.
std::string card_svg(const Json& e, bool dashed, double x, double y, double w, double h, const VColumnsParams& p,
                     bool width_one_decimal) {
    // Emphasis takes precedence over dashing: an emphasised card is a solid red box without a
    // border, even for an uncertain event.
    const bool emph = bool_field(e, "emphasis");
    std::string out = "<rect x=\"" + format_one_decimal(x) + "\" y=\"" + format_one_decimal(y - h / 2) + "\" width=\"" +
                      (width_one_decimal ? format_one_decimal(w) : format_float_text(w)) + "\" height=\"" +
                      format_rounded_integer(h) + "\" rx=\"12\" fill=\"";
    if (emph) out += charts::style_color("red") + "\"/>";
    else if (dashed)
        out += charts::style_color("bg") + "\" stroke=\"" + charts::style_color("card_stroke") +
               "\" stroke-width=\"1\" stroke-dasharray=\"6 4\"/>";
    else out += charts::style_color("card_fill") + "\" stroke=\"" + charts::style_color("card_stroke") + "\" stroke-width=\"1\"/>";
    const int note = note_size(), s = body_size();
    // These steps mirror `vcolumns_card_height`: padding, an optional date line with its gap, then
    // the label lines. A change to one has to be made in the other, or the text no longer fills
    // the box as measured.
    double baseline = y - h / 2 + p.pad + s;
    const std::string date = card_date_text(e);
    if (!date.empty()) {
        out += "\n<text x=\"" + format_one_decimal(x + w / 2) + "\" y=\"" + format_one_decimal(y - h / 2 + p.pad + note) +
               "\" font-size=\"" + std::to_string(note) + "\" font-weight=\"600\" fill=\"" +
               (emph ? charts::style_color("white") : charts::style_color("ink2")) + "\" text-anchor=\"middle\">" +
               xml_escape(date) + "</text>";
        baseline += note + p.date_gap;
    }
    const std::string lines = render_text_lines(card_lines(e, w), x + w / 2, w, inner_pad(), s, p.line_height, baseline,
                                                emph ? charts::style_color("white") : charts::style_color("ink"));
    if (!lines.empty()) out += "\n" + lines;
    return out;
}

// `offset` moves the text baseline below the centre so that the digits look vertically centred in
// the circle.
std::string node_svg(const Json& e, double y, std::size_t number, double r, double size, double offset) {
    return "<circle data-role=\"node\" data-id=\"" + xml_escape(str_field(e, "id")) + "\" cx=\"350.0\" cy=\"" +
           format_one_decimal(y) + "\" r=\"" + format_float_text(r) + "\" fill=\"" +
           (bool_field(e, "emphasis") ? charts::style_color("red") : charts::style_color("circle")) + "\"/>\n<text x=\"350.0\" y=\"" +
           format_one_decimal(y + offset) + "\" font-size=\"" + format_rounded_integer(size) +
           "\" font-weight=\"700\" fill=\"" + charts::style_color("white") + "\" text-anchor=\"middle\">" +
           std::to_string(number) + "</text>";
}

// Both sides ask for a label, so a map with a single lane gets an empty text on the right.
std::string lane_label(const Json& lanes, std::size_t i) {
    return i < lanes.size() ? str_field(lanes[i], "label_text") : std::string();
}

}  // namespace

// With a line height of 22, a pad of 13, a date gap of 8 and a note size of 13, two label lines
// and a date make 44 + 26 + 21 = 91.
double vcolumns_card_height(const Json& event, double card_width, const VColumnsParams& params) {
    double h = params.line_height * static_cast<double>(card_lines(event, card_width).size()) + 2 * params.pad;
    if (!card_date_text(event).empty()) h += params.date_gap + note_size();
    return h;
}

// With lanes, the first lane goes left and any other lane value goes right. Without lanes, the
// place in the chart order decides, even positions going left; an id that is not known falls to
// the left.
char vcolumns_side(const VColumnsOutput& l, const Json& event) {
    if (!l.lanes.empty()) return str_field(event, "lane") == l.first_lane ? 'L' : 'R';
    const auto it = l.position_of.find(str_field(event, "id"));
    if (it == l.position_of.end()) return 'L';
    return it->second % 2 == 0 ? 'L' : 'R';
}

// Column 0 is the one next to the axis and higher columns lie further out. With the axis at 350
// and cards of 147, column 1 starts at 350 - 26 - 294 - 12 = 18 on the left and at 376 + 159 = 535
// on the right. The event must have been placed by `layout`, since `at` throws for an unknown id.
double vcolumns_card_x(const VColumnsOutput& l, const Json& event) {
    const double k = l.column_of.at(str_field(event, "id"));
    const double w = l.card_width;
    if (vcolumns_side(l, event) == 'L') return kAxisX - kGutter - (k + 1) * w - kColumnGap * k;
    return kAxisX + kGutter + (w + kColumnGap) * k;
}

std::expected<VColumnsOutput, std::string> render_vcolumns(const Json& map) {
    VColumnsOutput base;
    base.events = order_chart_events(array_field(map, "events"));
    base.lanes = array_field(map, "lanes");
    if (base.events.empty()) return std::unexpected(std::string("纵向需要至少一个事件"));
    if (!base.lanes.empty()) base.first_lane = str_field(base.lanes[0], "id");
    // Has to be filled before `layout` runs, because `vcolumns_side` takes the left and right
    // alternation from it when there are no lanes.
    for (std::size_t i = 0; i < base.events.size(); ++i) base.position_of[str_field(base.events[i], "id")] = i;
    std::set<std::string> conflict_ids;
    for (const Json& c : array_field(map, "conflicts")) {
        for (const Json& m : array_field(c, "members")) {
            if (m.is_string()) conflict_ids.insert(m.get<std::string>());
        }
    }

    std::optional<VColumnsOutput> result = layout(base, map, default_params());
    if (!result) {
        return std::unexpected(std::to_string(base.events.size()) + " 个事件在每侧 2 列内排不开，请拆图或分页。");
    }
    // Cards closer than 24 get a second pass with a wider gap, paid for by less padding and
    // tighter lines; the line height keeps at least 2 above the body size. Charts with lanes skip
    // this. If the second pass finds no arrangement, the first one stands; if it does, it is taken
    // without comparing page counts.
    if (base.lanes.empty() && smallest_clear_space(*result) < 24) {
        VColumnsParams tight = result->params;
        tight.gap = 20;
        tight.pad = std::max(tight.pad - 2, 1);
        tight.date_gap = std::max(tight.date_gap - 1, 1);
        tight.line_height = std::max(tight.line_height - 1, body_size() + 2);
        if (auto second = layout(base, map, tight)) result = std::move(second);
    }
    VColumnsOutput& out = *result;
    // Taken from the final step, after a possible second pass, so that the circles match the
    // spacing that is drawn.
    const NodeMetrics node = node_metrics(out.step);
    out.radius = node.radius;
    out.number_size = node.number_size;
    out.number_offset = node.number_offset;

    const double w = out.card_width, g = out.max_card_height, H = out.height;
    const std::string h_text = format_rounded_integer(H);
    std::vector<std::string> parts;
    const std::string w_text = format_rounded_integer(kContentWidth);
    parts.push_back("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w_text + "\" height=\"" + h_text +
                    "\" viewBox=\"0 0 " + w_text + " " + h_text + "\" font-family=\"" + xml_escape(charts::style_font_stack()) +
                    "\">");
    parts.push_back("<rect data-role=\"canvas-bg\" width=\"" + w_text + "\" height=\"" + h_text + "\" fill=\"" +
                    charts::style_color("bg") + "\"/>");
    const TitleBlock title = title_block(str_field(map, "title_text"), kTitleWidth);
    const std::string ink = charts::style_color("ink");
    for (std::size_t i = 0; i < title.lines.size(); ++i) {
        parts.push_back("<text x=\"350.0\" y=\"" + format_one_decimal(i * title.size * 1.27 + title.size + 22) +
                        "\" font-size=\"" + std::to_string(title.size) + "\" font-weight=\"700\" font-family=\"" +
                        xml_escape(charts::style_title_font()) + "\" fill=\"" + ink + "\" stroke=\"" + ink +
                        "\" stroke-width=\"0.3\" text-anchor=\"middle\">" + xml_escape(title.lines[i]) + "</text>");
    }
    // SVG paints later elements over earlier ones, so the order is axis, connectors, cards, nodes.
    // Nodes have to come last to cover the axis line.
    parts.push_back(svg_line(kAxisX, out.positions.front(), kAxisX, out.positions.back(), "axis"));
    if (!out.lanes.empty()) {
        // Half the width of one side's block of columns, so that each lane label is centred over
        // its cards. The 72 that `layout` adds to the top for lanes makes room for this line.
        const double half = (out.cols * w + kColumnGap * (out.cols - 1)) / 2;
        for (std::size_t i = 0; i < 2; ++i) {
            const double x = i == 0 ? kAxisX - kGutter - half : kAxisX + kGutter + half;
            parts.push_back("<text x=\"" + format_one_decimal(x) + "\" y=\"" +
                            format_rounded_integer(out.positions.front() - g / 2 - 14) + "\" font-size=\"" +
                            std::to_string(note_size()) + "\" font-weight=\"600\" fill=\"" + charts::style_color("ink2") +
                            "\" text-anchor=\"middle\">" + xml_escape(lane_label(out.lanes, i)) + "</text>");
        }
    }
    auto dashed = [&](const Json& e) { return uncertain(e) || conflict_ids.contains(str_field(e, "id")); };
    for (std::size_t i = 0; i < out.events.size(); ++i) {
        const Json& e = out.events[i];
        const double x = vcolumns_card_x(out, e);
        const double y = out.positions[i];
        if (vcolumns_side(out, e) == 'L') parts.push_back(svg_line(x + w, y, kAxisX - out.radius, y, "connector", dashed(e)));
        else parts.push_back(svg_line(kAxisX + out.radius, y, x, y, "connector", dashed(e)));
    }
    for (std::size_t i = 0; i < out.events.size(); ++i) {
        const Json& e = out.events[i];
        parts.push_back(card_svg(e, dashed(e), vcolumns_card_x(out, e), out.positions[i], w,
                                 vcolumns_card_height(e, w, out.params), out.params, true));
    }
    for (std::size_t i = 0; i < out.events.size(); ++i) {
        parts.push_back(node_svg(out.events[i], out.positions[i], i + 1, out.radius, out.number_size, out.number_offset));
    }
    parts.push_back("</svg>");
    for (std::size_t i = 0; i < parts.size(); ++i) out.svg += (i ? "\n" : "") + parts[i];
    // `out` refers into the optional, so without the move the whole output, SVG text included,
    // would be copied.
    return std::move(out);
}

// Splits the finished chart into pages without laying it out again. It needs at least one event,
// since it reads the first position straight away; `render_vcolumns` refuses an empty map.
std::vector<std::string> paginate_vertical_chart(const Json& map, const VColumnsOutput& l) {
    struct Page {
        std::vector<std::size_t> indices;
        double top = 0;
    };
    const double w = l.card_width;
    std::vector<Page> pages;
    Page current{{}, l.positions.front() - l.max_card_height / 2};
    for (std::size_t i = 0; i < l.events.size(); ++i) {
        const double h = vcolumns_card_height(l.events[i], w, l.params);
        // An event moves to a new page when its bottom edge would pass the budget; the first event
        // of a page is accepted whatever its height. With a page top of 900, a card of height 100
        // centred at 1800 ends at 950, above 948, so a new page starts with its top at 1750.
        if (!current.indices.empty() && l.positions[i] + h / 2 - current.top > kPageBudget) {
            pages.push_back(std::move(current));
            current = Page{{}, l.positions[i] - h / 2};
        }
        current.indices.push_back(i);
    }
    pages.push_back(std::move(current));

    std::vector<std::string> out;
    const std::string ink = charts::style_color("ink");
    const std::string page_w = format_rounded_integer(kContentWidth), page_h = format_rounded_integer(kContentHeight);
    for (std::size_t j = 0; j < pages.size(); ++j) {
        const Page& page = pages[j];
        std::vector<std::string> parts;
        parts.push_back("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + page_w + "\" height=\"" + page_h +
                        "\" viewBox=\"0 0 " + page_w + " " + page_h + "\" font-family=\"" +
                        xml_escape(charts::style_font_stack()) + "\">");
        parts.push_back("<rect width=\"" + page_w + "\" height=\"" + page_h + "\" fill=\"" + charts::style_color("bg") + "\"/>");
        const std::string title_text = str_field(map, "title_text") + (j > 0 ? "（接上页）" : "");
        // Measured for each page, since the continuation suffix can make the title wrap onto more
        // lines than on the first page.
        const TitleBlock title = title_block(title_text, kTitleWidth);
        const double bottom = std::nearbyint(title.height + 18.0);
        for (std::size_t k = 0; k < title.lines.size(); ++k) {
            parts.push_back("<text x=\"350.0\" y=\"" + format_one_decimal(title.size + 22 + k * title.size * 1.27) +
                            "\" font-size=\"" + std::to_string(title.size) + "\" font-weight=\"700\" font-family=\"" +
                            xml_escape(charts::style_title_font()) + "\" fill=\"" + ink + "\" stroke=\"" + ink +
                            "\" stroke-width=\"0.3\" text-anchor=\"middle\">" + xml_escape(title.lines[k]) + "</text>");
        }
        if (!l.lanes.empty()) {
            const double half = ((l.cols - 1) * kColumnGap + w * l.cols) / 2;
            for (std::size_t i = 0; i < 2; ++i) {
                const double x = i == 0 ? kAxisX - kGutter - half : kAxisX + kGutter + half;
                parts.push_back("<text x=\"" + format_one_decimal(x) + "\" y=\"" + format_rounded_integer(bottom) +
                                "\" font-size=\"" + std::to_string(body_size()) + "\" font-weight=\"600\" fill=\"" +
                                charts::style_color("ink2") + "\" text-anchor=\"middle\">" +
                                xml_escape(lane_label(l.lanes, i)) + "</text>");
            }
        }
        // Shift from chart to page coordinates: the page's top edge lands 30 below the larger of
        // 118 and the title bottom plus 30. A title bottom of 78 gives 148, one of 118 gives 178.
        const double off = std::max(bottom + 30, 118.0) + 30 - page.top;
        parts.push_back(svg_line(kAxisX, l.positions[page.indices.front()] + off, kAxisX,
                                 l.positions[page.indices.back()] + off, "axis"));
        for (std::size_t i : page.indices) {
            const Json& e = l.events[i];
            const double x = vcolumns_card_x(l, e), y = l.positions[i] + off;
            if (vcolumns_side(l, e) == 'L') parts.push_back(svg_line(x + w, y, kAxisX - l.radius, y, "connector", uncertain(e)));
            else parts.push_back(svg_line(kAxisX + l.radius, y, x, y, "connector", uncertain(e)));
        }
        for (std::size_t i : page.indices) {
            const Json& e = l.events[i];
            parts.push_back(card_svg(e, uncertain(e), vcolumns_card_x(l, e), l.positions[i] + off, w,
                                     vcolumns_card_height(e, w, l.params), l.params, true));
        }
        for (std::size_t i : page.indices) {
            // `i` is the index in the whole chart, so numbering carries on from page to page.
            parts.push_back(node_svg(l.events[i], l.positions[i] + off, i + 1, l.radius, l.number_size, l.number_offset));
        }
        parts.push_back("</svg>");
        std::string svg;
        for (std::size_t i = 0; i < parts.size(); ++i) svg += (i ? "\n" : "") + parts[i];
        out.push_back(place_on_paper(svg, false));
    }
    return out;
}

}  // namespace qm::timeline_chart

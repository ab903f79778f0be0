/*
 * Turns a semantic map of dated periods and single dates into one horizontal SVG chart on a
 * proportional time axis, or into an error text that says what to change. Dates are parsed first,
 * then calendar years become cells of equal width, and long empty runs of years shrink to narrow
 * break markers. The resulting Axis is the shared state: bars, leaders, edge lines and year ticks
 * get their x from its x_of, so it must be complete before anything is placed. Vertical layout
 * follows from the point label rows and the number of spans. The limits on label width, row height
 * and bar width are tested before the first SVG element is written, so a measuring call fails on
 * the same maps as a drawing call.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "documents/charts/charts.h"
#include "documents/timeline_chart/renderers.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {

namespace {

using std::chrono::sys_days;
using charts::format_float_text;
using charts::format_one_decimal;
using charts::format_rounded_integer;

constexpr double kAxisLeft = 60;
// Lies 24 px right of kAxisLeft; the plot width computed in render_span_chart subtracts that 24 as
// a literal, so the two have to change together.
constexpr double kPlotLeft = 84;
constexpr double kRightMargin = 70;
constexpr double kMarkerWidth = 34;
// The bar rect, the arrow head, the vertical centre and the bar_h metric repeat this as the
// literals 30 and 15. A new height must be carried to each of them.
constexpr double kBarHeight = 30;
constexpr double kContentW = charts::a4_canvas_budget(true).width;
constexpr double kContentH = charts::a4_canvas_budget(true).height;

// One calendar year as the half-open range [start, end), with end being 1 January of the next
// year, so each day belongs to exactly one cell.
struct YearCell {
    sys_days start, end;
    int year;
};
// A folded run of empty years. offset is the centre of the marker, measured from kPlotLeft, and
// first and last are cell indices, both inclusive.
struct Marker {
    double offset;
    std::size_t first, last;
};

// Once filled, each cell index is either a key of offsets, which holds the left edge relative to
// kPlotLeft, or inside the range of one marker. visible lists the unfolded indices in ascending
// order.
struct Axis {
    std::vector<YearCell> cells;
    std::map<std::size_t, double> offsets;
    std::vector<Marker> markers;
    std::vector<std::size_t> visible;
    double cell = 0;

    // Maps a date to an absolute x. It is linear within a year, but the scale changes slightly
    // between common and leap years because their cells are equally wide.
    double x_of(sys_days d) const {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (cells[i].start <= d && d < cells[i].end) {
                if (const auto it = offsets.find(i); it != offsets.end()) {
                    // With a cell of 100 px, 2 July 2023 is 182 days after 1 January, so it lands
                    // 182 / 365 of the way in, about 49.9 px from the cell's left edge.
                    const double days = std::max<double>((cells[i].end - cells[i].start).count(), 1);
                    return kPlotLeft + it->second + cell * static_cast<double>((d - cells[i].start).count()) / days;
                }
                for (const Marker& m : markers) {
                    // Dates in a folded run share the centre of its marker, since no scale exists
                    // inside it.
                    if (i >= m.first && i <= m.last) return kPlotLeft + m.offset;
                }
            }
        }
        if (visible.empty()) return kPlotLeft;
        // A date in none of the cells lands on the right edge of the last visible year.
        return kPlotLeft + offsets.at(visible.back()) + cell;
    }
};

sys_days jan1(int y) { return sys_days{std::chrono::year{y} / 1 / 1}; }

// Text key for a line position after snapping. Two x values that differ slightly but snap to the
// same pixel position give the same key, which comparing the raw doubles would miss.
std::string key_of(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", snap_to_pixel(x, role_stroke_width("locator")));
    return buf;
}

// Works with 365-day years and 30-day months and drops a remainder below 30 days. Four calendar
// years with one leap day are 1461 days, leaving a remainder of 1, and read as "4 年".
std::string gap_length(long days) {
    if (days < 365) return std::to_string(days / 30) + " 个月";
    const long y = days / 365, rest = days % 365;
    if (rest < 30) return std::to_string(y) + " 年";
    return std::to_string(y) + " 年 " + std::to_string(rest / 30) + " 个月";
}

// Clamping comes before the cast because converting an out-of-range double to an integer is
// undefined behaviour. NaN would pass through the clamp, so it is turned into 0 first.
std::int64_t saturated_int32(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(std::clamp<double>(v, std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// With measure_only the result carries sizes and metrics and an empty SVG; otherwise it carries
// the SVG with its width and height and no metrics are filled in. Spans keep the order of the map,
// one row each, from top to bottom.
std::expected<Drawing, std::string> render_span_chart(const Json& map, bool measure_only) {
    const Json& axis_spec = object_field(map, "axis");
    const Json& spans = array_field(map, "spans");
    const Json& points = array_field(map, "points");
    std::vector<std::string> bad;
    // Records a bad date under its field name and carries on, so one error can report all
    // unreadable dates of the map together.
    auto read = [&](const std::string& text, const std::string& name) -> std::optional<sys_days> {
        const auto d = parse_chart_date(text);
        if (!d) {
            bad.push_back(name + "=\"" + text + "\"");
            return std::nullopt;
        }
        return sys_days{*d};
    };
    const auto axis_start = read(str_field(axis_spec, "start"), "axis.start");
    const auto axis_end = read(str_field(axis_spec, "end"), "axis.end");
    std::vector<std::pair<sys_days, sys_days>> span_dates;
    for (const Json& s : spans) {
        const std::string id = str_field(s, "id");
        const auto f = read(str_field(s, "from"), id + ".from");
        const auto t = read(str_field(s, "to"), id + ".to");
        // The placeholder for an unreadable date keeps span_dates aligned with spans by index. It
        // is not used for layout, because a non-empty bad list returns first.
        span_dates.push_back({f.value_or(sys_days{}), t.value_or(sys_days{})});
    }
    std::vector<sys_days> point_dates;
    for (const Json& p : points) {
        point_dates.push_back(read(str_field(p, "date"), str_field(p, "id") + ".date").value_or(sys_days{}));
    }
    // Has to stay ahead of the dereferences of axis_start and axis_end below, which are empty
    // optionals when their text did not parse.
    if (!bad.empty()) {
        std::string items;
        for (std::size_t i = 0; i < bad.size(); ++i) items += (i ? ", " : "") + bad[i];
        return std::unexpected("proportional_gantt needs dates as YYYY/M/D. " + items +
                               ". Fix the semantic map (keep original text in a label if a date is fuzzy).");
    }

    sys_days lo = *axis_start, hi = *axis_end;
    // The stated axis range is a minimum: a span or point outside it widens the range.
    for (const auto& [f, t] : span_dates) {
        lo = std::min(lo, f);
        hi = std::max(hi, t);
    }
    for (sys_days d : point_dates) {
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    const long d0 = (hi - lo).count();
    // Padding is 12% of the range, held between 30 and 365 days: 100 days give 12 and so 30, 1000
    // give 120, 4000 give 480 and so 365.
    const long pad = std::clamp<long>(static_cast<long>(std::max<long>(d0, 1) * 0.12), 30, 365);
    const int lo_year = static_cast<int>(std::chrono::year_month_day{lo}.year());
    const int hi_year = static_cast<int>(std::chrono::year_month_day{hi}.year());
    // Padding is cut off at the first and last day of the outer years, so it does not add an empty
    // year cell at either end.
    const sys_days start = std::max(lo - std::chrono::days{pad}, jan1(lo_year));
    const sys_days end = std::min(hi + std::chrono::days{pad}, sys_days{std::chrono::year{hi_year} / 12 / 31});
    const double total = std::max<double>((end - start).count(), 1);

    Axis axis;
    const int first_year = static_cast<int>(std::chrono::year_month_day{start}.year());
    const int last_year = static_cast<int>(std::chrono::year_month_day{end}.year());
    for (int y = first_year; y <= last_year; ++y) axis.cells.push_back({jan1(y), jan1(y + 1), y});
    std::vector<bool> occupied(axis.cells.size(), false);
    for (std::size_t i = 0; i < axis.cells.size(); ++i) {
        const YearCell& c = axis.cells[i];
        for (const auto& [f, t] : span_dates) {
            // Both comparisons are strict, so a span from May 2020 to 1 January 2021 does not
            // occupy 2021. A point on 1 January does occupy that year, by the half-open test
            // below.
            if (f < c.end && t > c.start) occupied[i] = true;
        }
        for (sys_days d : point_dates) {
            if (c.start <= d && d < c.end) occupied[i] = true;
        }
    }
    // The outer years stay visible even when empty. A fold therefore has a visible year on both
    // sides, and visible is not empty when x_of or the cell width relies on it.
    occupied.front() = occupied.back() = true;
    std::vector<std::pair<std::size_t, std::size_t>> gaps;
    for (std::size_t i = 0; i < axis.cells.size();) {
        if (occupied[i]) {
            ++i;
            continue;
        }
        const std::size_t j = i;
        while (i < axis.cells.size() && !occupied[i]) ++i;
        const double days = static_cast<double>((axis.cells[i - 1].end - axis.cells[j].start).count());
        // The 400-day floor means a single empty year is kept. On a 20-year axis of about 7305
        // days the limit is about 1315 days, so three empty years (1095 or 1096 days) stay and
        // four (1461) fold.
        if (days > std::max(0.18 * total, 400.0)) gaps.push_back({j, i - 1});
    }
    std::size_t hidden = 0;
    for (const auto& [a, b] : gaps) hidden += b - a + 1;
    const std::size_t visible = axis.cells.size() - hidden;
    const double plot = kContentW - kAxisLeft - 24 - kRightMargin;
    // Each fold costs a fixed 34 px and the visible years share the rest equally. Ten years with
    // six folded leave four cells of (plot - 34) / 4 px.
    axis.cell = (plot - kMarkerWidth * static_cast<double>(gaps.size())) / std::max<double>(static_cast<double>(visible), 1);
    const int year_size = charts::style_font_size("axis_year");
    // Year labels are centred on neighbouring ticks one cell apart, so a cell must hold one label
    // plus a gap of 0.8 of the font size.
    const double need = text_width("2015", year_size) + 0.8 * year_size;
    if (need > axis.cell) {
        return std::unexpected("折叠后仍有 " + std::to_string(visible) + " 格年份，A4 横版的绘图宽度 " +
                               format_rounded_integer(plot) + "px 分下来每格只有 " + format_rounded_integer(axis.cell) +
                               "px，而年份标签要 " + format_rounded_integer(need) + "px。请减少跨度或改用编号型。");
    }
    // Running left edge relative to kPlotLeft. It advances by 34 per fold and by one cell per
    // visible year, so it ends at plot apart from rounding, and the drawing takes the full content
    // width.
    double o = 0;
    for (std::size_t i = 0; i < axis.cells.size();) {
        const auto gap = std::find_if(gaps.begin(), gaps.end(), [i](const auto& g) { return g.first == i; });
        if (gap != gaps.end()) {
            // Stores the centre of the marker, while offsets stores left edges; x_of and the break
            // strokes both depend on that difference.
            axis.markers.push_back({o + kMarkerWidth / 2, gap->first, gap->second});
            o += kMarkerWidth;
            i = gap->second + 1;
        } else {
            axis.offsets[i] = o;
            axis.visible.push_back(i);
            o += axis.cell;
            ++i;
        }
    }
    const double S = o;
    const double W = std::trunc(kPlotLeft + o + kRightMargin);
    const double R = W - kRightMargin;

    // Point rows, first fit in order of x.
    std::vector<double> point_x, point_half;
    for (std::size_t i = 0; i < points.size(); ++i) {
        point_x.push_back(axis.x_of(point_dates[i]));
        // Half the wider of the two text lines, as both are drawn at the same x in the same row.
        point_half.push_back(0.5 * std::max(text_width(str_field(points[i], "date"), 13),
                                            text_width(str_field(points[i], "label_text"), 13)));
    }
    std::vector<std::size_t> by_x(points.size());
    for (std::size_t i = 0; i < by_x.size(); ++i) by_x[i] = i;
    // First fit needs points from left to right, because a row remembers just its rightmost label
    // edge. The stable sort keeps map order for points on the same x.
    std::stable_sort(by_x.begin(), by_x.end(), [&](std::size_t a, std::size_t b) { return point_x[a] < point_x[b]; });
    std::vector<double> row_edges;
    std::vector<std::size_t> point_row(points.size(), 0);
    for (std::size_t i : by_x) {
        bool placed = false;
        for (std::size_t r = 0; r < row_edges.size(); ++r) {
            // With half widths of 40, points at 100, 150 and 200 go to rows 0, 1 and 0: the second
            // label starts at 110, before the edge at 140, while the third starts at 160 and
            // clears it by 20.
            if ((point_x[i] - point_half[i]) - row_edges[r] >= 10.4) {
                row_edges[r] = point_x[i] + point_half[i];
                point_row[i] = r;
                placed = true;
                break;
            }
        }
        if (!placed) {
            point_row[i] = row_edges.size();
            row_edges.push_back(point_x[i] + point_half[i]);
        }
    }
    const double rows = static_cast<double>(std::max<std::size_t>(row_edges.size(), 1));
    // Rows are 40 px apart. One or two rows fit in the minimum of 96, and three need 136.
    const double B = std::max(96.0, 56 + 40 * (rows - 1));
    const double n = static_cast<double>(spans.size());
    // Room above the axis rule for the two caption lines of a fold, reserved as soon as one marker
    // exists.
    const double G = axis.markers.empty() ? 0 : 34;
    // Subtracts the same fixed parts that T, A and H add up again below. A change to one of these
    // literals needs the same change there, or the chart no longer matches the page height.
    const double avail = kContentH - 100 - B - 12 - G - 64;
    const double row_h = std::min(96.0, avail / std::max(n, 1.0));
    // At the limit of 44 px the 30 px bars stand 14 px apart.
    if (row_h < 44) {
        return std::unexpected(std::to_string(spans.size()) + " 段期间在 A4 横版上排不开：可用高度 " + format_rounded_integer(avail) +
                               "px 分下来每段只有 " + format_rounded_integer(row_h) +
                               "px，而期间条本身就有 30px，两条会相黏。期间型的启用条件本来就限八段以内，请先减少段数或改用编号型。");
    }
    const double T = 100 + B;
    const double A = T + n * row_h + 12 + G;
    const double H = std::nearbyint(A + 64);

    {
        std::vector<std::size_t> invisible;
        long shortest = 0;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            // Tested on the drawn width, not on days, so the result depends on folding and cell
            // width as well as on the length of the span.
            if (axis.x_of(span_dates[i].second) - axis.x_of(span_dates[i].first) < 6) {
                const long days = (span_dates[i].second - span_dates[i].first).count();
                shortest = invisible.empty() ? days : std::min(shortest, days);
                invisible.push_back(i);
            }
        }
        if (!invisible.empty()) {
            std::string labels;
            for (std::size_t k = 0; k < invisible.size() && k < 3; ++k) {
                labels += (k ? "、" : "") + str_field(spans[invisible[k]], "label_text");
            }
            const long total_days = static_cast<long>(total);
            return std::unexpected(std::to_string(invisible.size()) + " 段期间在轴上看不见：" + labels + "。轴的总跨度 " +
                                   std::to_string(total_days) + " 天，与最短一段之比约 1:" +
                                   std::to_string(total_days / std::max<long>(shortest, 1)) +
                                   "，一张 A4 横版上的比例轴装不下这两个尺度。请缩小取材的时间范围、去掉该段，或改用编号型（那里的间距不承载含义）。");
        }
    }

    if (measure_only) {
        // JSON has no number for infinity or NaN, so such a value is reported as null.
        auto finite_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
        Json metrics = Json::object();
        metrics["kind"] = "期间型";
        metrics["form"] = "横向";
        metrics["n"] = spans.size();
        metrics["width"] = saturated_int32(W);
        metrics["height"] = saturated_int32(H);
        metrics["row_h"] = finite_or_null(row_h);
        metrics["bar_h"] = 30;
        // An average over the whole axis line and the padded day range. Folds make the scale
        // inside a visible year differ from it.
        metrics["px_per_day"] = finite_or_null((W - kAxisLeft - kRightMargin) / total);
        metrics["fits_page"] = H <= kContentH;
        return Drawing{std::string(), W, H, std::move(metrics)};
    }

    // Keys of the positions, to keep edge lines off the points' leaders.
    std::set<std::string> point_keys, near_keys, drawn_keys;
    for (double x : point_x) point_keys.insert(key_of(x));
    std::vector<double> ends;
    for (const auto& [f, t] : span_dates) {
        ends.push_back(axis.x_of(f));
        ends.push_back(axis.x_of(t));
    }
    {
        std::vector<double> all = ends;
        all.insert(all.end(), point_x.begin(), point_x.end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        bool previous_near = false;
        for (std::size_t i = 1; i < all.size(); ++i) {
            // No two neighbours in a row are marked, so crowded lines alternate in style:
            // positions 100, 110, 120 and 130 mark 110 and 130.
            const bool near = !previous_near && all[i] - all[i - 1] < 24;
            if (near) near_keys.insert(key_of(all[i]));
            previous_near = near;
        }
    }

    std::vector<std::string> parts;
    parts.push_back(svg_open(W, H));
    const std::string ink = charts::style_color("ink"), ink2 = charts::style_color("ink2");
    parts.push_back("<text data-role=\"title\" x=\"" + format_float_text(W / 2) + "\" y=\"46\" font-size=\"" +
                    std::to_string(charts::style_font_size("doc_title")) + "\" font-weight=\"700\" font-family=\"" +
                    xml_escape(charts::style_title_font()) + "\" fill=\"" + ink + "\" stroke=\"" + ink +
                    "\" stroke-width=\"0.3\" text-anchor=\"middle\">" + xml_escape(str_field(map, "title_text")) + "</text>");
    parts.push_back("<g data-role=\"axis\">");
    {
        std::optional<double> last_right;
        for (int y = first_year; y <= last_year; ++y) {
            // The loop also visits folded years, whose ticks all fall on the centre of their
            // marker.
            const double x = axis.x_of(jan1(y));
            parts.push_back(svg_line(x, T - 6, x, A, "grid"));
            const double w = text_width(std::to_string(y), year_size);
            // last_right moves only when a label is written, so each label is measured against the
            // last one drawn, not against a skipped year.
            if (last_right && x - w / 2 - *last_right < 0.8 * year_size) continue;
            parts.push_back("<text x=\"" + format_one_decimal(x) + "\" y=\"" + format_float_text(A + 22) + "\" font-size=\"" +
                            std::to_string(year_size) + "\" fill=\"" + ink2 + "\" text-anchor=\"middle\">" +
                            std::to_string(y) + "</text>");
            last_right = x + w / 2;
        }
    }
    parts.push_back(svg_line(kAxisLeft, A, R, A, "axis_rule"));
    parts.push_back("</g>");
    parts.push_back("<g data-role=\"points\">");
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Json& p = points[i];
        const double x = point_x[i];
        const bool emph = bool_field(p, "emphasis");
        const bool near = near_keys.contains(key_of(x));
        const std::string colour = emph ? charts::style_color("red") : ink2;
        const char* role = emph ? "accent" : near ? "edge_near" : "locator";
        // An emphasised point keeps its accent style even where it is crowded by a neighbour.
        parts.push_back(svg_line(x, 114, x, A, role, true));
        const std::string side = str_field(p, "label_side");
        const double lx = side == "right" ? x + 8 : side == "left" ? x - 8 : x;
        const char* anchor = side == "right" ? "start" : side == "left" ? "end" : "middle";
        const double r = static_cast<double>(point_row[i]);
        // The date and the label below it are 18 px apart and each row adds 40, matching the row
        // step used for the band height.
        parts.push_back("<text x=\"" + format_one_decimal(lx) + "\" y=\"" + format_rounded_integer(122 + 40 * r) +
                        "\" font-size=\"13\" font-weight=\"600\" fill=\"" + colour + "\" text-anchor=\"" + anchor + "\">" +
                        xml_escape(str_field(p, "date")) + "</text>");
        parts.push_back("<text x=\"" + format_one_decimal(lx) + "\" y=\"" + format_rounded_integer(140 + 40 * r) +
                        "\" font-size=\"13\" fill=\"" + colour + "\" text-anchor=\"" + anchor + "\">" +
                        xml_escape(str_field(p, "label_text")) + "</text>");
    }
    parts.push_back("</g>");
    const int note = charts::style_font_size("note");
    for (const Marker& marker : axis.markers) {
        const double m = kPlotLeft + marker.offset;
        // Two parallel slanted strokes, 6 px apart, cross the axis rule to show the break.
        for (double d : {-3.0, 3.0}) parts.push_back(svg_line(m + d + 4, A - 7, m + d - 4, A + 7, "connector"));
        const long days = (axis.cells[marker.last].end - axis.cells[marker.first].start).count();
        // A - G is the bottom of the span rows plus 12 px, so both captions fall in the strip
        // reserved for them, between the last row and the axis.
        for (const auto& [y, text] : {std::pair{A - G + 12, std::string("此处间隔")}, std::pair{A - G + 26, gap_length(days)}}) {
            parts.push_back("<text x=\"" + format_one_decimal(m) + "\" y=\"" + format_one_decimal(y) + "\" font-size=\"" +
                            std::to_string(note) + "\" fill=\"" + charts::style_color("note") + "\" text-anchor=\"middle\">" +
                            text + "</text>");
        }
    }
    parts.push_back("<g data-role=\"edges\">");
    {
        std::vector<double> xs = ends;
        std::sort(xs.begin(), xs.end());
        // Removes exact duplicates only; drawn_keys below catches distinct values that snap to the
        // same position.
        xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
        for (double x : xs) {
            const std::string key = key_of(x);
            // A point's leader already runs through this position, so a second line on top of it
            // would blur the two styles.
            if (point_keys.contains(key) || drawn_keys.contains(key)) continue;
            drawn_keys.insert(key);
            const double s = snap_to_pixel(x, role_stroke_width("locator"));
            parts.push_back(svg_line(s, T - 6, s, A, near_keys.contains(key) ? "edge_near" : "locator", true));
        }
    }
    parts.push_back("</g>");
    // SVG paints in document order, so writing the bars after the leaders and edge lines puts them
    // on top.
    parts.push_back("<g data-role=\"spans\">");
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Json& s = spans[i];
        const double x0 = axis.x_of(span_dates[i].first), x1 = axis.x_of(span_dates[i].second);
        const double yb = T + static_cast<double>(i) * row_h + (row_h - kBarHeight) / 2;
        const double yc = yb + 15, yt = yc + 4.68;
        const bool emph = bool_field(s, "emphasis");
        const std::string fill = emph ? charts::style_color("red")
                                 : str_field(s, "unit_type") == "stipulated" ? charts::style_color("grid")
                                                                              : charts::style_color("bar");
        const bool directional = bool_field(s, "directional");
        // End of the rectangular body. A directional span gives its last 12 px to the arrow head,
        // so the tip still sits exactly on the end date.
        const double e = directional ? x1 - 12 : x1;
        // The id is written as the map spells it, escaped so the document stays well-formed.
        parts.push_back("<g data-role=\"span\" data-id=\"" + xml_escape(str_field(s, "id")) + "\">");
        parts.push_back("<rect x=\"" + format_one_decimal(x0) + "\" y=\"" + format_one_decimal(yb) + "\" width=\"" +
                        format_one_decimal(std::max(e - x0, 0.0)) + "\" height=\"30\" fill=\"" + fill + "\"/>");
        if (directional) {
            parts.push_back("<path d=\"M" + format_one_decimal(e) + "," + format_one_decimal(yb) + " L" + format_one_decimal(x1) +
                            "," + format_one_decimal(yc) + " L" + format_one_decimal(e) + "," + format_one_decimal(yb + 30) +
                            " Z\" fill=\"" + fill + "\"/>");
        }
        const std::string label = str_field(s, "label_text");
        const double lw = text_width(label, 13);
        const std::string from = str_field(s, "from"), to = str_field(s, "to");
        const double mw = std::max(text_width(from, note), text_width(to, note));
        bool written = false;
        // First choice is inside the body, with at least 8 px free on each side of the centred
        // label.
        if (e - x0 >= lw + 16) {
            parts.push_back("<text x=\"" + format_one_decimal((x0 + e) / 2) + "\" y=\"" + format_one_decimal(yt) +
                            "\" font-size=\"13\" font-weight=\"600\" fill=\"" + (emph ? charts::style_color("white") : ink) +
                            "\" text-anchor=\"middle\">" + xml_escape(label) + "</text>");
            written = true;
        } else {
            // Second choice is right of the bar. The width of the dates plus 14 px is set aside
            // whichever side the dates end up on, so a label does not run into them.
            const double room = R - e - 8 - (mw + 14);
            std::optional<std::string> line;
            if (lw <= room) line = label;
            else if (const auto lines = wrap_text_tokens(label, 13, room); lines.size() == 1) line = lines[0];
            // The width is measured again because the wrapped line is accepted only if it really
            // ends before R.
            if (line && text_width(*line, 13) <= room) {
                parts.push_back("<text x=\"" + format_one_decimal(e + 8 + mw + 14) + "\" y=\"" + format_one_decimal(yt) +
                                "\" font-size=\"13\" font-weight=\"600\" fill=\"" + ink + "\" text-anchor=\"start\">" +
                                xml_escape(*line) + "</text>");
                written = true;
            }
        }
        if (!written) {
            // Last choice is below the bar, in as many lines as needed.
            const auto lines = wrap_text_tokens(label, 13, S - 48);
            double widest = 0;
            for (const std::string& l : lines) widest = std::max(widest, text_width(l, 13));
            const double hw = widest / 2;
            // Centres the text under the span, then pushes it inward so that the widest line stays
            // between kPlotLeft and R.
            const double x = std::min(std::max((x0 + x1) / 2, kPlotLeft + hw), R - hw);
            for (std::size_t k = 0; k < lines.size(); ++k) {
                parts.push_back("<text x=\"" + format_one_decimal(x) + "\" y=\"" + format_one_decimal(yb + 44 + 16.0 * k) +
                                "\" font-size=\"13\" font-weight=\"600\" fill=\"" + ink + "\" text-anchor=\"middle\">" +
                                xml_escape(lines[k]) + "</text>");
            }
        }
        // Dates go left of the bar if they fit there. With mw at 60 a bar starting at 154
        // qualifies, its dates filling 84 to 144, while one starting at 150 does not.
        const bool left = x0 - kPlotLeft >= mw + 10;
        // Without room on the left the dates go to the right of the bar, and if they would cross R
        // there as well, they start 4 px inside it.
        const double dx = left ? x0 - 10 : x1 + 10 + mw > R ? x0 + 4 : x1 + 10;
        int k = 0;
        for (const std::string& date : {from, to}) {
            parts.push_back("<text x=\"" + format_one_decimal(dx) + "\" y=\"" + format_one_decimal(yc - 3 + 14.0 * k) +
                            "\" font-size=\"" + std::to_string(note) + "\" fill=\"" + ink2 + "\" text-anchor=\"" +
                            (left ? "end" : "start") + "\">" + xml_escape(date) + "</text>");
            ++k;
        }
        parts.push_back("</g>");
    }
    parts.push_back("</g></svg>");
    std::string svg;
    for (std::size_t i = 0; i < parts.size(); ++i) svg += (i ? "\n" : "") + parts[i];
    return Drawing{std::move(svg), W, H};
}

}  // namespace qm::timeline_chart

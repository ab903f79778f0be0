/*
 * Works out how much text a timeline chart's labels can hold by drawing the chart first and
 * measuring what the renderer chose. plan_label_capacity renders the map, branches on the
 * resulting kind and form to pick widths and row counts, and turns these into character counts
 * through fit_full_width_chars, with title_capacity supplying the title's figures.
 * probe_head_capacity goes the other way: it fills the events with text of a given length, draws
 * them, and compares the tallest card with the height that multiband_rows permits.
 */
#include "documents/timeline_chart/capacity.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>

#include "documents/charts/charts.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "documents/timeline_chart/dispatch.h"
#include "documents/timeline_chart/renderers.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {

using core::Json;

// Grows a run of ideographs until text_width exceeds the width and returns the last count that
// fit. An exact fit counts: width 104 at size 13 gives 8, since 8 × 13 = 104. A negative width
// gives 0.
int fit_full_width_chars(double width, double size) {
    // Every ideograph is one font size wide.
    int n = 0;
    std::string text = "字";
    while (text_width(text, size) <= width) {
        ++n;
        text += "字";
    }
    return n;
}

std::pair<int, int> title_capacity(double width, std::string_view title, std::string_view style, double canvas_width) {
    if (style == "点阵风") {
        double size = std::nearbyint(canvas_width * charts::tuning_number("dianzhen_title_ratio"));
        // The cap is applied before the minimum, so the minimum wins if the two bounds ever
        // conflict.
        size = std::min(size, charts::tuning_number("dianzhen_title_max"));
        size = std::max(size, charts::tuning_number("dianzhen_title_min"));
        return {static_cast<int>(size), fit_full_width_chars(width, size)};
    }
    const TitleBlock block = title_block(title, width);
    const auto ladder = title_size_ladder();
    // A size taken from the ladder reports twice what one line holds; a size outside it reports a
    // capacity of 0.
    const bool listed = std::find(ladder.begin(), ladder.end(), block.size) != ladder.end();
    return {block.size, listed ? 2 * fit_full_width_chars(width, block.size) : 0};
}

int multiband_rows() {
    const CardMetrics m = card_metrics();
    const double raw = ((kPageHeight - 2 * kPageMarginY - 116 - 58 - 20 - 96) * 0.5 - 2 * m.pad_y - m.date_size - m.date_gap) / m.line_h;
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined, and NaN would pass through the clamp, so it becomes 0 first. Fractions are
    // dropped: 3.9 gives 3 rows, and anything below 2 gives 1.
    long long rows = std::isnan(raw) ? 0 : static_cast<long long>(std::clamp(std::trunc(raw), -2147483648.0, 2147483647.0));
    return rows < 2 ? 1 : static_cast<int>(rows);
}

std::optional<std::string> probe_head_capacity(const Json& map, int length) {
    Json probe = map;
    if (probe.is_object() && probe.contains("events") && probe["events"].is_array()) {
        std::string head;
        for (int k = 0; k < length; ++k) head += "字";
        for (Json& e : probe["events"]) {
            if (!e.is_object()) continue;
            e["head"] = head;
            // Both fields go so that the filled head alone decides the card height being measured.
            e.erase("head_short");
            e.erase("body");
        }
    }
    auto chart = render_timeline_chart(probe);
    if (!chart || !chart->ok) return std::nullopt;
    const std::string label = chart->kind + "·" + chart->form;
    // The card boxes of the drawings: x, y, width, height, then the card radius.
    static const core::Regex card =
        core::Regex::must(R"re(<rect x="[\d.]+" y="[\d.]+" width="[\d.]+" height="([\d.]+)" rx="12")re", "card box");
    std::optional<double> tallest;
    for (const core::RegexMatch& m : card.find_all(chart->svg)) {
        const std::string_view text = m.str(1);
        double h = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), h);
        // The pattern also matches text such as 1.2.3, which from_chars reads only in part; such a
        // height is skipped.
        if (ec != std::errc() || end != text.data() + text.size()) continue;
        tallest = std::max(tallest.value_or(h), h);
    }
    // With no card box to measure there is nothing to compare, so the drawing passes with its
    // label.
    if (!tallest) return label;
    const CardMetrics m = card_metrics();
    // Height of a card with the full number of rows: a one-line card plus line_h for each further
    // row, so 3 rows add 2 × line_h. The final 1 is slack, and a card exactly at the limit still
    // passes.
    const double limit =
        (multiband_rows() - 1) * m.line_h + (m.date_size + 2 * m.pad_y + m.date_gap + m.line_h) + 1;
    return *tallest > limit ? std::string("超行") : label;
}

std::expected<Json, std::string> plan_label_capacity(const Json& map) {
    auto chart = render_timeline_chart(map);
    if (!chart) return std::unexpected(chart.error());
    // A chart that came back with ok false is turned into an error too, with empty text if it
    // gives no reason.
    if (!chart->ok) return std::unexpected(chart->error.value_or(""));
    const std::string title = str_field(map, "title_text");
    const std::string style = str_field(map, "style");
    const CardMetrics m = card_metrics();
    Json report{{"kind", chart->kind}, {"form", chart->form}, {"why", chart->why}};
    auto set_title = [&](double width, double canvas) {
        const auto [fs, cap] = title_capacity(width, title, style, canvas);
        report["title_fs"] = fs;
        report["title_cap"] = cap;
    };
    const double landscape_text = kPageWidth - 2 * kPageMarginX;
    if (chart->kind == "期间型") {
        const Json& spans = array_field(map, "spans");
        report["n"] = spans.size();
        std::vector<std::pair<std::chrono::sys_days, std::chrono::sys_days>> dates;
        for (const Json& s : spans) {
            const auto f = parse_chart_date(str_field(s, "from"));
            if (!f) return std::unexpected(f.error());
            const auto t = parse_chart_date(str_field(s, "to"));
            if (!t) return std::unexpected(t.error());
            dates.push_back({std::chrono::sys_days{*f}, std::chrono::sys_days{*t}});
        }
        auto lo = dates.front().first, hi = dates.front().first;
        // Both ends of each span are compared, so a span that ends before it starts still lies
        // within the range.
        for (const auto& [f, t] : dates) {
            lo = std::min({lo, f, t});
            hi = std::max({hi, f, t});
        }
        double range = static_cast<double>((hi - lo).count());
        // A range of 0 or 1 day becomes 1, which keeps the division below from dividing by zero.
        if (range < 2) range = 1;
        Json per_span = Json::array();
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const long days = static_cast<long>((dates[i].second - dates[i].first).count());
            // A bar gets its share of the range: 25 days out of 100 take a quarter of the
            // available width.
            const double bar = days / range * (landscape_text - 264);
            const Json* id = spans[i].is_object() && spans[i].contains("id") ? &spans[i]["id"] : nullptr;
            // The in-bar count takes 16 off the bar: 120 leaves 104, which holds 8 ideographs at
            // size 13. A bar of 16 or less holds none. A span without an id reports null.
            per_span.push_back(Json{{"id", id ? *id : Json()},
                                    {"label", std::string(core::prefix_scalars(str_field(spans[i], "label_text"), 12))},
                                    {"days", days},
                                    {"bar_px", static_cast<long long>(std::nearbyint(bar))},
                                    {"in_bar", fit_full_width_chars(std::max(bar - 16, 0.0), 13)}});
        }
        report["per_span"] = std::move(per_span);
        report["fs_body"] = 13;
        // At size 13, 23 ideographs take 299 of the 300, so this reports 46.
        report["right_cap"] = 2 * fit_full_width_chars(300, 13);
        report["below_cap"] = fit_full_width_chars(landscape_text - 140, 13);
        set_title(landscape_text - 264, kPageWidth);
        report["lane_label_cap"] = 0;
        return report;
    }
    report["n"] = array_field(map, "events").size();
    // Each width loses pad_x on both sides before counting, and a card's capacity is rows times
    // the line count: 4 rows of 14 give 56.
    auto cards = [&](double narrow, double elegant, int rows, int size) {
        const int line_min = fit_full_width_chars(narrow - 2 * m.pad_x, size);
        const int line_elegant = fit_full_width_chars(elegant - 2 * m.pad_x, size);
        report["card_min"] = static_cast<long long>(std::nearbyint(narrow));
        report["card_elegant"] = static_cast<long long>(std::nearbyint(elegant));
        report["fs_body"] = size;
        report["rows"] = rows;
        report["per_line_min"] = line_min;
        report["per_line_elegant"] = line_elegant;
        report["cap_min"] = rows * line_min;
        report["cap_elegant"] = rows * line_elegant;
    };
    if (chart->kind == "日期型") {
        cards(214, 214, 4, m.size);
        set_title(landscape_text - 264, kPageWidth);
        report["lane_label_cap"] = 0;
    } else if (chart->form == "横向") {
        auto band = render_multiband(map, MultibandOptions{.layout_only = true});
        if (!band) return std::unexpected(band.error());
        const double narrow = band->card_w_base;
        // Without a positive card_width the base width stands in, and both capacities come out
        // equal.
        const double elegant = band->card_width > 0 ? band->card_width : narrow;
        cards(narrow, elegant, multiband_rows(), m.size);
        set_title(landscape_text - 112, kPageWidth);
        report["lane_label_cap"] =
            chart->kind == "编号型" && narrow != 0 ? 2 * fit_full_width_chars(std::max(narrow * 0.5 - 6, 1.0), m.date_size) : 0;
    } else {
        auto vertical = render_vcolumns(map);
        if (!vertical) return std::unexpected(vertical.error());
        cards(vertical->card_width, vertical->card_width, 3, m.size);
        // The page is turned here, so its height serves as the canvas width for the title.
        set_title(kPageHeight - 2 * kPageMarginX - 48, kPageHeight);
        report["lane_label_cap"] = 0;
    }
    return report;
}

}  // namespace qm::timeline_chart

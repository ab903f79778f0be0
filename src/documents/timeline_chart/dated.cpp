/*
 * Draws dated events on a proportional horizontal axis with cards above and below it, or returns a
 * message saying why the map does not suit one. Events are normalised and their dates parsed, the
 * span is cut into year, month or week cells, and long empty runs are folded into narrow breaks.
 * Layout is filled in that order (cells, breaks, per_cell, offsets), and x_of gives useful
 * positions only once it is complete. The refusals all come before the first piece of SVG is
 * written. Measuring and drawing a card share the same metrics and wrapping, which keeps the two
 * in step.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "documents/charts/charts.h"
#include "documents/timeline_chart/renderers.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;
using charts::format_one_decimal;
using charts::format_rounded_integer;

// Blank space on either side of the axis. The axis rectangle writes 132.0 as literal text, so a
// new value has to be changed there too; the same holds for kAxisHeight with 14 and kCardWidth
// with 214.
constexpr double kGutter = 132;
constexpr double kBreakWidth = 34;
constexpr double kAxisHeight = 14;
constexpr double kCardWidth = 214;
constexpr double kCardGap = 56;
constexpr double kTitleZone = 124;
constexpr double kBelowZone = 60;
// Exactly 8 unfolded cells still pass. The refusal text spells the 8 out.
constexpr int kMaxCells = 8;
// Counts body lines only, not the date line. The refusal text and its character estimate use a
// literal 6, so change them together with this.
constexpr std::size_t kMaxBodyLines = 6;

// One unit of the axis as a half-open range: end is the first day of the next cell, so a day of
// the span belongs to exactly one cell.
struct Cell {
    sys_days start, end;
    std::string label;
};
// A folded run of empty cells, as half-open indices into Layout::cells: first 1 and end 35 hide
// cells 1 to 34.
struct AxisBreak {
    std::size_t first, end;
    // Measured from the left end of the axis, not of the page. It stays 0 until the cursor walk in
    // render_dated_timeline sets it.
    double centre = 0;
};

std::string two_digits(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// visible holds cell indices in ascending order, and offsets has entries for just those indices. A
// folded cell is missing from both, which is how x_of tells the two kinds apart.
struct Layout {
    std::vector<Cell> cells;
    std::vector<AxisBreak> breaks;
    std::map<std::size_t, double> offsets;
    std::vector<std::size_t> visible;
    // One width for all visible cells, whatever their number of days: a 29-day February is drawn
    // as wide as a 31-day March.
    double per_cell = 0;

    // Turns a day into a page x: linear inside a visible cell, the centre of the break for a
    // folded day, and the right end of the axis for a day outside the cells. In a March cell the
    // 13th is 12 days in and lands at 12/31 of the width.
    double x_of(sys_days d) const {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (cells[i].start <= d && d < cells[i].end) {
                if (const auto it = offsets.find(i); it != offsets.end()) {
                    const double cell_days = std::max<double>(1, (cells[i].end - cells[i].start).count());
                    return kGutter + it->second + static_cast<double>((d - cells[i].start).count()) / cell_days * per_cell;
                }
                for (const AxisBreak& b : breaks) {
                    if (i >= b.first && i < b.end) return kGutter + b.centre;
                }
            }
        }
        if (visible.empty()) return kGutter;
        return kGutter + offsets.at(visible.back()) + per_cell;
    }
};

// Returns a copy in which missing keys are filled from the nested time object and from head; a key
// already present wins. A value that is not an object comes back as it was. k is the event's
// position in the list.
Json normalize_event(const Json& e, std::size_t k) {
    Json copy = e;
    if (!copy.is_object()) return copy;
    // A copy: adding keys below moves the members of `copy`.
    const Json time = copy.contains("time") ? copy["time"] : Json();
    const bool time_object = time.is_object();
    if (!copy.contains("date") && time_object) {
        if (time.contains("date")) copy["date"] = time["date"];
        else if (time.contains("from")) copy["date"] = time["from"];
    }
    if (!copy.contains("date_text") && time_object && time.contains("date_text")) {
        copy["date_text"] = time["date_text"];
    }
    if (!copy.contains("text") && copy.contains("head")) copy["text"] = copy["head"];
    // Position 0 goes up, 1 down, 2 up. The crowding check further down counts on this alternation
    // when it compares events two places apart.
    if (!copy.contains("band")) copy["band"] = k % 2 == 0 ? "up" : "down";
    return copy;
}

// Wraps to the card width less the padding on both sides. Height, line limit and drawing all call
// this, so they agree on the number of lines.
std::vector<std::string> card_lines(const Json& e, const CardMetrics& m) {
    return wrap_text_tokens(str_field(e, "text"), m.size, kCardWidth - 2 * m.pad_x);
}

// The date line takes date_size + 8, and render_card lowers its body text by the same amount. If
// only one of them changes, the text no longer fits its box.
double card_height(const Json& e, const CardMetrics& m) {
    const double date_line = str_field(e, "date_text").empty() ? 0 : m.date_size + 8;
    return m.line_h * static_cast<double>(card_lines(e, m).size()) + date_line + 2 * m.pad_y;
}

// x is the horizontal centre of the card and top its upper edge. An emphasised card has white text
// on red and no border; the others have a light fill with a thin stroke.
std::string render_card(const Json& e, double x, double top, const CardMetrics& m) {
    const bool emph = bool_field(e, "emphasis");
    const std::string date_colour = emph ? charts::style_color("white") : charts::style_color("ink2");
    const std::string text_colour = emph ? charts::style_color("white") : charts::style_color("ink");
    const double h = card_height(e, m);
    const std::string rx = format_rounded_integer(charts::style_radius("card"));
    std::string out = "<g data-role=\"event\" data-id=\"" + xml_escape(str_field(e, "id")) + "\">";
    out += "<rect x=\"" + format_one_decimal(x - kCardWidth / 2) + "\" y=\"" + format_one_decimal(top) +
           "\" width=\"214\" height=\"" + format_rounded_integer(h) + "\" rx=\"" + rx + "\" fill=\"";
    if (emph) out += charts::style_color("red") + "\"/>";
    else out += charts::style_color("card_fill") + "\" stroke=\"" + charts::style_color("card_stroke") + "\" stroke-width=\"1\"/>";
    const std::string date_text = str_field(e, "date_text");
    // SVG places text by its baseline, so the first body line sits one font size below the
    // padding, and lower again when a date line stands above it.
    double baseline = top + m.pad_y + m.size;
    if (!date_text.empty()) {
        out += "<text x=\"" + format_one_decimal(x) + "\" y=\"" + format_one_decimal(top + m.pad_y + m.date_size) +
               "\" font-size=\"" + std::to_string(m.date_size) + "\" font-weight=\"600\" fill=\"" + date_colour +
               "\" text-anchor=\"middle\">" + xml_escape(date_text) + "</text>";
        baseline += m.date_size + 8;
    }
    out += render_text_lines(card_lines(e, m), x, kCardWidth, m.pad_x, m.size, m.line_h, baseline, text_colour);
    return out + "</g>";
}

}  // namespace

std::expected<Drawing, std::string> render_dated_timeline(const Json& map) {
    const CardMetrics m = card_metrics();
    std::vector<Json> events;
    // The size is read before the push, so it is the index of the event being added: 0, 1, 2.
    for (const Json& e : array_field(map, "events")) events.push_back(normalize_event(e, events.size()));
    if (events.empty()) return std::unexpected(std::string("日期型需要至少一个事件"));
    // A refusal is read beside the numbered chart drawn instead: it names
    // each event by the number on its card there.
    const auto drawn = drawn_event_numbers(array_field(map, "events"));
    auto number_of = [&](const Json& e) { return drawn_number_text(drawn, event_id_text(e)); };

    // dates[i] belongs to events[i] only because a single bad date ends the function below, after
    // all of them have been collected for one message. Later code uses one index for both.
    std::vector<sys_days> dates;
    std::vector<std::string> unparsed;
    for (const Json& e : events) {
        const auto d = parse_chart_date(str_field(e, "date"));
        if (d) dates.push_back(sys_days{*d});
        else unparsed.push_back(str_field(e, "id") + "=\"" + str_field(e, "date") + "\"");
    }
    if (!unparsed.empty()) {
        std::string items;
        for (std::size_t i = 0; i < unparsed.size(); ++i) items += (i ? ", " : "") + unparsed[i];
        return std::unexpected("dated_point_timeline needs every event's date as YYYY/M/D. Un-parseable: " + items +
                               ". (For undated / clustered events use numbered_point_timeline.)");
    }

    const sys_days first = *std::min_element(dates.begin(), dates.end());
    const sys_days last = *std::max_element(dates.begin(), dates.end());
    const year_month_day f{first}, l{last};
    // A known unit from the map is taken as it is, even if it leads to a refusal later; a missing
    // or unknown one is replaced by a choice from the span.
    std::string unit = str_field(map, "axis_unit");
    if (unit != "month" && unit != "year" && unit != "week") {
        // Compares year numbers, not elapsed time. 2024/3/1 to 2024/4/20 is 50 days and gives
        // weeks, 121 days or more give months, and 2019/12/31 to 2022/1/1 differs by 3 in the year
        // number and gives years.
        if (static_cast<int>(l.year()) - static_cast<int>(f.year()) < 3) unit = (last - first).count() >= 121 ? "month" : "week";
        else unit = "year";
    }
    const std::string unit_name = unit == "week" ? "周" : unit == "month" ? "月" : "年";

    Layout layout;
    sys_days span_start, span_end;
    if (unit == "year") {
        for (int y = static_cast<int>(f.year()); y <= static_cast<int>(l.year()); ++y) {
            const sys_days s{std::chrono::year{y} / 1 / 1};
            const sys_days e{std::chrono::year{y + 1} / 1 / 1};
            layout.cells.push_back({s, e, std::to_string(y)});
        }
    } else if (unit == "month") {
        // Adding a month to a year_month carries December into January of the next year, so each
        // cell is a whole calendar month.
        auto ym = f.year() / f.month();
        const auto end_ym = l.year() / l.month();
        while (ym <= end_ym) {
            const auto next = ym + std::chrono::months{1};
            layout.cells.push_back({sys_days{ym / 1}, sys_days{next / 1},
                                    std::to_string(static_cast<int>(ym.year())) + "." +
                                        two_digits(static_cast<unsigned>(ym.month()))});
            ym = next;
        }
    } else {
        // iso_encoding counts Monday as 1 and Sunday as 7, so a Monday moves by 0 days and a
        // Sunday back by 6.
        const auto monday_on_or_before = [](sys_days d) {
            const unsigned iso = std::chrono::weekday{d}.iso_encoding();
            return d - std::chrono::days{iso - 1};
        };
        const sys_days start = monday_on_or_before(first);
        // The end is the Monday after the last date's week, so that week is included. 2024/3/1 to
        // 2024/4/20 runs from 2/26 to 4/22: 56 days, 8 cells.
        const sys_days end = monday_on_or_before(last) + std::chrono::days{7};
        const long weeks = std::max<long>(1, (end - start).count() / 7);
        for (long k = 0; k < weeks; ++k) {
            const sys_days s = start + std::chrono::days{7 * k};
            const year_month_day ymd{s};
            layout.cells.push_back({s, s + std::chrono::days{7},
                                    two_digits(static_cast<unsigned>(ymd.month())) + "." +
                                        two_digits(static_cast<unsigned>(ymd.day()))});
        }
    }
    // There is at least one date and so at least one cell, which makes front and back valid. The
    // outer cells hold the first and last dates, so a break has a visible cell on either side.
    span_start = layout.cells.front().start;
    span_end = layout.cells.back().end;
    const double total_days = std::max<double>(1, (span_end - span_start).count());

    std::vector<bool> occupied(layout.cells.size(), false);
    for (std::size_t i = 0; i < layout.cells.size(); ++i) {
        for (sys_days d : dates) {
            if (layout.cells[i].start <= d && d < layout.cells[i].end) occupied[i] = true;
        }
    }
    // A run is folded only when it is longer than 400 days, or than 18% of the span where that is
    // more. Over eight years (2922 days) the limit is about 526 days: one empty year stays on the
    // axis, two in a row fold.
    const double threshold = std::max(400.0, 0.18 * total_days);
    for (std::size_t i = 0; i < layout.cells.size();) {
        if (occupied[i]) {
            ++i;
            continue;
        }
        const std::size_t j = i;
        while (i < layout.cells.size() && !occupied[i]) ++i;
        // The scan stops one past the run, so i - 1 is its last cell and i is the exclusive end of
        // the break.
        const double run_days = static_cast<double>((layout.cells[i - 1].end - layout.cells[j].start).count());
        if (run_days > threshold) layout.breaks.push_back({j, i, 0});
    }
    std::size_t in_breaks = 0;
    for (const AxisBreak& b : layout.breaks) in_breaks += b.end - b.first;
    const int visible = static_cast<int>(layout.cells.size() - in_breaks);
    const int break_count = static_cast<int>(layout.breaks.size());
    if (visible > kMaxCells) {
        const std::string v = std::to_string(visible);
        return std::unexpected("按" + unit_name + "刻度，折叠后仍有 " + v + " 格，超过 8 格的上限。刻度格数一多，轴就从刻度变成栅栏：读者要的是那几个日期，而图上是 " +
                               v + " 个" + unit_name + "次，中间的空白只为撑出比例。请改用编号型（numbered_point_timeline），那里的间距不承载含义。");
    }
    const double axis_width = kPageWidth - 2 * kPageMarginX - 2 * kGutter;
    // Breaks take their fixed 34 first and the visible cells share the rest equally: an axis of
    // 634 with one break and three visible cells gives 200 each.
    layout.per_cell = (axis_width - kBreakWidth * break_count) / std::max(visible, 1);
    const std::string sample = unit == "week" ? "03.05" : unit == "month" ? "2015.03" : "2015";
    // The sample has the form of the unit's labels. The extra 0.8 of the font size leaves 0.4
    // clear on either side of a centred label.
    const double need = text_width(sample, m.date_size) + 0.8 * m.date_size;
    if (layout.per_cell < need) {
        return std::unexpected("按" + unit_name + "刻度，折叠后仍有 " + std::to_string(visible) + " 格，A4 横版的绘图宽度 " +
                               format_rounded_integer(axis_width) + "px 分下来每格只有 " +
                               format_rounded_integer(layout.per_cell) + "px，而刻度标签本身要 " +
                               format_rounded_integer(need) + "px，标签会互相压住。比例轴到此为止，请改用编号型（numbered_point_timeline）。");
    }
    // Walks from left to right and fixes positions relative to the start of the axis. A break
    // moves the cursor once for the whole run and jumps to its end. With cells 0 and 35 visible
    // and per_cell 300, the offsets are 0 and 334 and the centre of the break is 317.
    double cursor = 0;
    for (std::size_t i = 0; i < layout.cells.size();) {
        auto b = std::find_if(layout.breaks.begin(), layout.breaks.end(), [i](const AxisBreak& x) { return x.first == i; });
        if (b != layout.breaks.end()) {
            b->centre = cursor + kBreakWidth / 2;
            cursor += kBreakWidth;
            i = b->end;
        } else {
            layout.offsets[i] = cursor;
            layout.visible.push_back(i);
            cursor += layout.per_cell;
            ++i;
        }
    }
    const double axis_length = cursor;
    const double width = std::trunc(2 * kGutter + axis_length);

    // Tallest card on either side, 0 for a side without cards; the vertical layout reserves this
    // much room.
    double up = 0, down = 0;
    for (const Json& e : events) {
        const std::string band = str_field(e, "band");
        if (band == "down") down = std::max(down, card_height(e, m));
        else if (band == "up" || band.empty()) up = std::max(up, card_height(e, m));
    }

    {
        // One text that is too long refuses the whole chart instead of being cut. All such events
        // are counted, but the message names the first as its example.
        std::size_t long_bodies = 0;
        const Json* example = nullptr;
        std::size_t example_lines = 0;
        for (const Json& e : events) {
            const std::size_t n = card_lines(e, m).size();
            if (n > kMaxBodyLines) {
                if (!example) {
                    example = &e;
                    example_lines = n;
                }
                ++long_bodies;
            }
        }
        if (example) {
            // The cast drops the part of a character left over on a line before multiplying: 14.3
            // characters a line give 84, not 85.
            const int chars = 6 * static_cast<int>((kCardWidth - 2 * m.pad_x) / m.size);
            return std::unexpected(std::to_string(long_bodies) + " 个事项的正文超过 6 行（如第 " + number_of(*example) + " 项有 " +
                                   std::to_string(example_lines) + " 行）——日期型的卡片再高就会把轴挤成一条细带，而这张图的论点在轴上的空白。请把正文压到 6 行以内（约 " +
                                   std::to_string(chars) + " 字）再出图。");
        }
    }

    // Runs parallel to events and dates, in the order of the map.
    std::vector<double> xs;
    for (sys_days d : dates) xs.push_back(layout.x_of(d));
    auto pair_text = [&](std::size_t a, std::size_t b) {
        return "第 " + number_of(events[a]) + " 项与第 " + number_of(events[b]) + " 项相隔" +
               std::to_string((dates[b] - dates[a]).count()) + "天";
    };
    std::vector<std::string> close, crowded;
    for (std::size_t k = 0; k + 1 < events.size(); ++k) {
        if (xs[k + 1] - xs[k] < 20) close.push_back(pair_text(k, k + 1));
    }
    for (std::size_t k = 2; k < events.size(); ++k) {
        // Cards are 214 wide and centred on their x, so 230 between centres leaves 16 clear. With
        // the default bands, events k - 2 and k stand on the same side.
        if (xs[k] - xs[k - 2] < 230) crowded.push_back(pair_text(k - 2, k));
    }
    if (!close.empty() || !crowded.empty()) {
        // Quotes three pairs at most; the full count stands before the list in the message.
        auto listing = [](const std::vector<std::string>& pairs) {
            std::string out;
            for (std::size_t i = 0; i < pairs.size() && i < 3; ++i) out += (i ? "、" : "") + pairs[i];
            return out;
        };
        std::string reasons;
        if (!close.empty()) reasons = std::to_string(close.size()) + " 对时点在轴上几乎重合（" + listing(close) + "）";
        if (!crowded.empty()) {
            if (!reasons.empty()) reasons += "；";
            reasons += std::to_string(crowded.size()) + " 处同侧相邻卡片放不下（" + listing(crowded) + "，按比例只有不到 230 像素）";
        }
        return std::unexpected(reasons + "。请改用 numbered_point_timeline（编号型），那里的间距本来就不承载含义。");
    }

    // Adds up, from the top: title, upper cards, gap, axis, gap, lower cards, bottom space. A flat
    // chart is raised to width / 1.9 and the spare height split equally. With up = down = 80 and a
    // width of 1000, content is 470, height 526, o 28 and y_a 288.
    const double content = up + kTitleZone + kCardGap + kAxisHeight + kCardGap + down + kBelowZone;
    const double height = std::max(content, std::trunc(width / 1.9));
    const double o = (height - content) / 2;
    const double y_a = o + kTitleZone + up + kCardGap;
    const double y_b = y_a + kAxisHeight;
    // Middle of the 14 high axis, on which the cell labels are centred.
    const double y_c = y_a + 7;

    // SVG paints in document order, so the order of the pushes matters: the breaks must follow the
    // axis they cut through.
    std::vector<std::string> parts;
    parts.push_back(svg_open(width, height));
    const std::string ink = charts::style_color("ink");
    parts.push_back("<text data-role=\"title\" x=\"" + charts::format_float_text(width / 2) + "\" y=\"" +
                    charts::format_float_text(o + 52) + "\" font-size=\"" +
                    std::to_string(charts::style_font_size("doc_title")) + "\" font-weight=\"700\" font-family=\"" +
                    xml_escape(charts::style_title_font()) + "\" fill=\"" + ink + "\" stroke=\"" + ink +
                    "\" stroke-width=\"0.3\" text-anchor=\"middle\">" + xml_escape(str_field(map, "title_text")) + "</text>");
    parts.push_back("<rect data-role=\"axis\" x=\"132.0\" y=\"" + format_one_decimal(y_a) + "\" width=\"" +
                    format_one_decimal(axis_length) + "\" height=\"14\" rx=\"0\" fill=\"#E5E7EB\"/>");
    const std::string n = std::to_string(m.date_size);
    for (std::size_t i : layout.visible) {
        const double x = kGutter + layout.offsets.at(i);
        // The left end of the axis gets no tick. A cell that follows a break gets one at the
        // break's right edge.
        if (std::fabs(x - kGutter) > 0.5) parts.push_back(svg_line(x, y_a, x, y_b, "tick"));
        parts.push_back("<text x=\"" + format_one_decimal(x + layout.per_cell / 2) + "\" y=\"" +
                        format_one_decimal(y_c + 0.35 * m.date_size) + "\" font-size=\"" + n +
                        "\" font-weight=\"700\" fill=\"" + charts::style_color("ink2") + "\" text-anchor=\"middle\">" +
                        layout.cells[i].label + "</text>");
    }
    for (const AxisBreak& b : layout.breaks) {
        // A slanted strip in the background colour cuts the axis, 10 wide, leaning 8 to the left
        // on its way down and reaching 2 beyond the axis at top and bottom. It spans c - 9 to c +
        // 9, inside the 34 reserved for it.
        const double c = kGutter + b.centre, t = y_a - 2, bottom = y_b + 2;
        parts.push_back("<polygon data-role=\"axis-break\" points=\"" + format_one_decimal(c - 1) + "," +
                        format_one_decimal(t) + " " + format_one_decimal(c + 9) + "," + format_one_decimal(t) + " " +
                        format_one_decimal(c + 1) + "," + format_one_decimal(bottom) + " " + format_one_decimal(c - 9) +
                        "," + format_one_decimal(bottom) + "\" fill=\"" + charts::style_color("bg") + "\"/>");
        parts.push_back(svg_line(c - 1, t, c - 9, bottom, "connector"));
        parts.push_back(svg_line(c + 9, t, c + 1, bottom, "connector"));
        const std::size_t count = b.end - b.first;
        // One folded cell is named alone, two are both named, and a longer run is given by its
        // first and last cell.
        std::string summary = "省略 " + layout.cells[b.first].label;
        if (count == 2) summary += "、" + layout.cells[b.first + 1].label;
        else if (count > 2) summary += " 至 " + layout.cells[b.end - 1].label;
        for (const auto& [y, text] : {std::pair{y_a - 34, std::string("此处")}, std::pair{y_a - 19, summary}}) {
            parts.push_back("<text x=\"" + format_one_decimal(c) + "\" y=\"" + format_one_decimal(y) + "\" font-size=\"" +
                            n + "\" fill=\"" + charts::style_color("note") + "\" text-anchor=\"middle\">" +
                            xml_escape(text) + "</text>");
        }
    }
    for (std::size_t k = 0; k < events.size(); ++k) {
        const Json& e = events[k];
        const double x = xs[k];
        const double h = card_height(e, m);
        double top;
        // Lower cards hang from a fixed top edge, the others stand on a fixed bottom edge. A
        // taller card therefore grows away from the axis, and the connector keeps its length of
        // 56.
        if (str_field(e, "band") == "down") {
            parts.push_back(svg_line(x, y_b, x, y_b + kCardGap, "connector"));
            top = y_b + kCardGap;
        } else {
            top = y_a - kCardGap - h;
            parts.push_back(svg_line(x, top + h, x, y_a, "connector"));
        }
        parts.push_back(render_card(e, x, top, m));
    }
    parts.push_back("</svg>");
    std::string svg;
    for (std::size_t i = 0; i < parts.size(); ++i) svg += (i ? "\n" : "") + parts[i];
    return Drawing{std::move(svg), width, std::trunc(height)};
}

}  // namespace qm::timeline_chart

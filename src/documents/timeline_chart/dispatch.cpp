/*
 * Tries the possible drawings of a map in a fixed order and returns the first that works, set on
 * paper and with a sentence explaining the choice. The order is periods, dated axis, numbered
 * chart across the page, numbered chart down the page. A refusal by one of the first two is kept
 * in notes and put before the explanation of the numbered chart. The reason for leaving the
 * horizontal form travels separately, into the vertical chart's explanation or the final error.
 */
#include "documents/timeline_chart/dispatch.h"

#include <cmath>
#include <limits>

#include "documents/charts/charts.h"
#include "documents/timeline_chart/renderers.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {

namespace {

std::string joined(const std::vector<std::string>& notes) {
    std::string out;
    for (std::size_t i = 0; i < notes.size(); ++i) out += (i ? "；" : "") + notes[i];
    return out;
}

// The notes joined, without the full stops and semicolons at their end.
std::string trimmed_notes(const std::vector<std::string>& notes) {
    std::string out = joined(notes);
    // Repeats because removing one mark can uncover another: "甲。；" loses "；" in the first pass and
    // "。" in the second. Erasing the length of the tail takes a multi-byte mark out whole.
    for (bool again = true; again;) {
        again = false;
        for (std::string_view tail : {"。", "；", ";", "."}) {
            if (out.ends_with(tail)) {
                out.erase(out.size() - tail.size());
                again = true;
            }
        }
    }
    return out;
}

// The notes are trimmed first because this adds its own full stop after them.
std::string with_notes(const std::vector<std::string>& notes, const std::string& description) {
    if (notes.empty()) return description;
    return trimmed_notes(notes) + "。故改用编号型：" + description;
}

// Width and height are read back from the finished sheet, so they are those of the paper and not
// of the bare chart. Only here does ok become true.
TimelineChartRender placed(std::string kind, std::string form, std::string why, const std::string& svg, bool landscape) {
    TimelineChartRender r;
    r.kind = std::move(kind);
    r.form = std::move(form);
    r.why = std::move(why);
    r.svg = place_on_paper(svg, landscape);
    std::tie(r.width, r.height) = svg_size(r.svg);
    r.ok = true;
    return r;
}

// A single event without an exact time rules out the dated axis. An empty list would give true,
// but the caller has returned by then.
bool all_exact(const Json& events) {
    for (const Json& e : events) {
        if (!e.is_object()) return false;
        const auto time = e.find("time");
        if (time == e.end() || !time->is_object()) return false;
        const auto c = time->find("certainty");
        if (c == time->end() || !c->is_string() || *c != "exact") return false;
    }
    return true;
}

// The card width the chart is drawn with, or the range when cards differ.
std::string drawn_widths(const MultibandOutput& band) {
    const std::string narrowest = charts::format_rounded_integer(band.drawn_width_min);
    const std::string widest = charts::format_rounded_integer(band.drawn_width_max);
    // Compares the rounded texts, so widths of 213.6 and 214.4 print as one 214 and not as a
    // range.
    return narrowest == widest ? narrowest : narrowest + "–" + widest;
}

}  // namespace

std::expected<TimelineChartRender, std::string> render_timeline_chart(const Json& map) {
    std::vector<std::string> notes;
    const Json& spans = array_field(map, "spans");
    if (!spans.empty()) {
        auto drawn = render_span_chart(map);
        if (drawn) {
            // Returns without looking at the events, so a map with both is drawn as periods alone.
            return placed("期间型", "横向", std::to_string(spans.size()) + " 段期间，重叠关系是本图的论点。", drawn->svg, true);
        }
        notes.push_back("期间型：" + first_line(drawn.error()));
    }
    const Json& events = array_field(map, "events");
    if (events.empty()) {
        TimelineChartRender r;
        // Having nothing to draw is reported inside the result, with ok left false. A refused
        // period chart explains itself here, since no numbered chart follows.
        r.error = notes.empty() ? std::string("这份地图既没有期间也没有事件，无从落笔。")
                                : joined(notes) + "。而这份地图只有期间、没有时点，编号型无从落笔。请缩小取材的时间范围，或把过短的那一段从取材里去掉。";
        return r;
    }
    if (all_exact(events)) {
        auto drawn = render_dated_timeline(map);
        if (drawn) {
            return placed("日期型", "横向",
                          std::to_string(events.size()) + " 个时点全部有精确日期，轴按等长的单位格铺开，距离本身在说话。",
                          drawn->svg, true);
        }
        notes.push_back("日期型：" + first_line(drawn.error()));
    }

    std::string horizontal_reason;
    auto band = render_multiband(map);
    if (!band) {
        horizontal_reason = first_line(band.error());
    } else {
        // An empty note means the chart fits the landscape page; otherwise its text becomes the
        // reason for going vertical.
        horizontal_reason = charts::a4_canvas_budget_note(band->width, band->height, true);
        if (horizontal_reason.empty()) {
            const std::string layout = band->bands_up + band->bands_dn <= 2
                                           ? std::string("一层上下交替")
                                           : "轴上 " + std::to_string(band->bands_up) + " 条泳道、轴下 " +
                                                 std::to_string(band->bands_dn) + " 条";
            const std::string description = std::to_string(events.size()) + " 个元素在 A4 横版上排得下：" + layout +
                                            "，卡宽 " + drawn_widths(*band) + "px。";
            return placed("编号型", "横向", with_notes(notes, description), band->svg, true);
        }
    }

    auto vertical = render_vcolumns(map);
    if (!vertical) {
        return std::unexpected("横向与纵向都没走通。横向：" + horizontal_reason + "；纵向：" + vertical.error());
    }
    // The explanation stays empty at first because it quotes the number of pages, known only after
    // pagination.
    TimelineChartRender r = placed("编号型", "纵向", "", vertical->svg, false);
    const double H = vertical->height;
    const double content = charts::a4_canvas_budget(false).height;
    // A NaN height counts as 0 and so as one page, since converting NaN to an integer is
    // undefined.
    double pages_raw = std::isnan(H) ? 0 : std::floor(H / content);
    pages_raw = std::min(pages_raw, static_cast<double>(std::numeric_limits<long long>::max() - 1));
    // Decides only whether to paginate: 2.5 page heights give 3, less than one gives 1. The number
    // shown to the reader comes from the pages really made.
    const long long page_count = static_cast<long long>(pages_raw) + 1;
    std::string tail;
    if (page_count <= 1) {
        tail = "，一页装得下";
    } else {
        r.pages = paginate_vertical_chart(map, *vertical);
        tail = "，纵向长图 " + charts::format_rounded_integer(H) + "px，已另出 " + std::to_string(r.pages.size()) +
               " 页可直接打印";
    }
    const std::string description = "横向排不下（" + horizontal_reason + "）故改用纵向：每侧 " + std::to_string(vertical->cols) +
                                    " 列，卡宽 " + charts::format_rounded_integer(vertical->card_width) + "px" + tail + "。";
    r.why = with_notes(notes, description);
    return r;
}

}  // namespace qm::timeline_chart

// The pieces every timeline drawing is written with: tolerant readers of
// the timeline map, escapes, the document head, lines by role with
// pixel snapping, chart dates, the drawing order of events and the A4 paper
// the finished chart is placed on.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "documents/charts/charts.h"
#include "foundation/core/json.h"

namespace qm::timeline_chart {

using core::Json;

// Readers that take a missing member or one of the wrong type as empty.
std::string str_field(const Json& holder, std::string_view key);
const Json& array_field(const Json& holder, std::string_view key);  // an empty array when absent
bool bool_field(const Json& holder, std::string_view key);          // true only for JSON true
const Json& object_field(const Json& holder, std::string_view key); // an empty object when absent
const Json& array_or_empty(const Json& value);                      // the value when it is an array

// "&", "<", ">" (content of text elements).
std::string xml_escape_text(std::string_view text);
// Also the double and the single quote (attribute values).
std::string xml_escape(std::string_view text);

// Landscape A4 in canvas pixels, from the charts' one page model; the
// portrait forms exchange width and height.
inline constexpr double kPageWidth = charts::kA4LongSide;
inline constexpr double kPageHeight = charts::kA4ShortSide;
inline constexpr double kPageMarginX = charts::kA4MarginSide;
inline constexpr double kPageMarginY = charts::kA4MarginTopBottom;

// The root element with width, height, viewBox and the body font, then the
// background rectangle.
std::string svg_open(double width, double height);

// A line drawn in a role: "axis", "connector", "locator", "tick", "grid",
// "accent", "edge_near", "axis_rule". Vertical and horizontal lines are
// snapped to the pixel grid.
std::string svg_line(double x1, double y1, double x2, double y2, std::string_view role, bool dashed = false,
                     std::string_view data_role = {});
double role_stroke_width(std::string_view role);
double snap_to_pixel(double coordinate, double stroke_width);

// "2024/3/5": year, month, day; an impossible date is refused with "bad date …".
std::expected<std::chrono::year_month_day, std::string> parse_chart_date(std::string_view text);
// Whole days from a to b.
long days_between(std::chrono::year_month_day a, std::chrono::year_month_day b);

// The events in drawing order: exact and range events by date, stably, the
// others after their anchor or at the end.
Json order_chart_events(const Json& events);

// The number a numbered chart draws on each event's card: its place in
// drawing order, from 1, keyed by the event's id as text (a numeric id in
// its decimal form). Every list about the chart names an event by it.
std::map<std::string, std::size_t> drawn_event_numbers(const Json& events);
// The event's id as text: a text as it stands, a number in decimal form.
std::string event_id_text(const Json& event);
// The drawn number of the event with that id as text, or the id itself when
// no card carries it.
std::string drawn_number_text(const std::map<std::string, std::size_t>& numbers, const std::string& id);

// The root width and height of an SVG text (0 when unreadable).
std::pair<double, double> svg_size(std::string_view svg);
// The chart centred on a page as wide as A4 (landscape 1154, portrait 784)
// and as high as the chart plus the two margins.
std::string place_on_paper(std::string_view svg, bool landscape);

}  // namespace qm::timeline_chart

/*
 * Reads loosely typed timeline JSON and writes the SVG text of a timeline chart. On the data side,
 * member readers feed order_chart_events, and drawn_event_numbers counts through its result, so
 * card numbers follow any change in the ordering. On the drawing side, svg_open writes a root
 * element and leaves it open, svg_line adds strokes styled from one role table, and place_on_paper
 * reads the size back out of SVG text and wraps the content in a page. Unusable JSON members fall
 * back to empty values, a bad chart date comes back as an error, and an unknown line role ends the
 * process.
 */
#include "documents/timeline_chart/svg_parts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "documents/charts/charts.h"
#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::timeline_chart {

namespace {
// The readers hand out references, so the fallback is a static that outlives the call; a temporary
// would dangle.
const Json& empty_array() {
    static const Json a = Json::array();
    return a;
}
const Json& empty_object() {
    static const Json o = Json::object();
    return o;
}
}  // namespace

// An array comes back as a reference to the argument itself, so the argument must outlive the use
// of the result.
const Json& array_or_empty(const Json& value) { return value.is_array() ? value : empty_array(); }

std::string str_field(const Json& holder, std::string_view key) { return core::json_text_member_or(holder, key); }

const Json& array_field(const Json& holder, std::string_view key) {
    const Json* v = core::json_member(holder, key);
    return v && v->is_array() ? *v : empty_array();
}

bool bool_field(const Json& holder, std::string_view key) {
    const Json* v = core::json_member(holder, key);
    return v && v->is_boolean() && v->get<bool>();
}

const Json& object_field(const Json& holder, std::string_view key) {
    const Json* v = core::json_member(holder, key);
    return v && v->is_object() ? *v : empty_object();
}

std::string xml_escape_text(std::string_view text) {
    return core::escape_xml(text);
}

std::string xml_escape(std::string_view text) {
    // The single quote is replaced last: its entity contains "&", which escape_xml would otherwise
    // turn into "&amp;#x27;".
    return core::replace_every(core::escape_xml(text, true), "'", "&#x27;");
}

std::string svg_open(double width, double height) {
    // Fractions are cut off, not rounded, so 1070.9 is written as 1070; NaN becomes 0.
    auto whole = [](double v) { return std::isnan(v) ? std::string("0") : std::to_string(static_cast<long long>(v)); };
    const std::string w = whole(width), h = whole(height);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
           " " + h + "\" font-family=\"" + xml_escape(charts::style_font_stack()) + "\"><rect width=\"" + w +
           "\" height=\"" + h + "\" fill=\"" + charts::style_color("bg") + "\"/>";
}

namespace {
std::pair<std::string, double> role_style(std::string_view role) {
    if (role == "axis" || role == "connector" || role == "locator") return {charts::style_color("line_soft"), 1.2};
    if (role == "tick") return {charts::style_color("bg"), 1.2};
    if (role == "grid") return {charts::style_color("grid"), 1.2};
    if (role == "accent") return {charts::style_color("red"), 1.2};
    if (role == "edge_near") return {charts::style_color("ink2"), 1.2};
    if (role == "axis_rule") return {charts::style_color("line"), 1.5};
    // Every role is a literal of the drawing code, so a stranger is a slip of
    // ours: stop with its name rather than draw a line nobody styled.
    std::fprintf(stderr, "未定义的线角色 %.*s；先写进 geom.ROLES 再用\n", static_cast<int>(role.size()), role.data());
    std::abort();
}
}  // namespace

double role_stroke_width(std::string_view role) { return role_style(role).second; }

// A stroke of odd whole width is sharp when centred on a half pixel, one of even width when
// centred on a pixel edge. Width 1.2 rounds to 1, so 10.2 becomes 10.5; width 1.5 rounds to 2 in
// the default rounding mode, so 7.7 becomes 8. Infinite and NaN coordinates pass through.
double snap_to_pixel(double coordinate, double stroke_width) {
    if (!std::isfinite(coordinate)) return coordinate;
    const long long w = static_cast<long long>(std::nearbyint(stroke_width));
    if (w % 2 != 0) return std::trunc(coordinate) + 0.5;
    return std::nearbyint(coordinate);
}

std::string svg_line(double x1, double y1, double x2, double y2, std::string_view role, bool dashed,
                     std::string_view data_role) {
    const auto [colour, width] = role_style(role);
    // Both ends take the one snapped value, so the line stays exactly vertical, or horizontal in
    // the step below. A slanted line keeps its coordinates, since moving its ends would change the
    // slope.
    if (std::fabs(x1 - x2) < 0.000001) x1 = x2 = snap_to_pixel(x1, width);
    if (std::fabs(y1 - y2) < 0.000001) y1 = y2 = snap_to_pixel(y1, width);
    using charts::format_one_decimal;
    std::string out = "<line ";
    if (!data_role.empty()) out += "data-role=\"" + std::string(data_role) + "\" ";
    out += "x1=\"" + format_one_decimal(x1) + "\" y1=\"" + format_one_decimal(y1) + "\" x2=\"" +
           format_one_decimal(x2) + "\" y2=\"" + format_one_decimal(y2) + "\" stroke=\"" + colour +
           "\" stroke-width=\"" + charts::format_float_text(width) + "\"";
    if (dashed) out += " stroke-dasharray=\"" + charts::style_dash() + "\"";
    return out + "/>";
}

namespace {
// Succeeds only if the whole part is consumed, so "5a" fails, as do an empty part and a value too
// large for T. The leading plus is removed by hand because from_chars does not accept one;
// allow_sign governs the minus.
template <class T>
bool read_number(std::string_view part, T& out, bool allow_sign) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    else if (!allow_sign && !part.empty() && part.front() == '-') return false;
    if (part.empty()) return false;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size();
}
}  // namespace

// Splits on "/" alone and reads the first three parts, so "2020/2/29/extra" passes while
// "2021-03-05" is a single part and fails. The error quotes the trimmed text.
std::expected<std::chrono::year_month_day, std::string> parse_chart_date(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    std::vector<std::string_view> parts;
    for (std::size_t pos = 0;;) {
        const std::size_t slash = t.find('/', pos);
        parts.push_back(t.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    const std::string bad = "bad date " + std::string(t);
    if (parts.size() < 3) return std::unexpected(bad);
    int year = 0;
    unsigned month = 0, day = 0;
    if (!read_number(parts[0], year, true) || !read_number(parts[1], month, false) ||
        !read_number(parts[2], day, false)) {
        return std::unexpected(bad);
    }
    const std::chrono::year_month_day d{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    // The raw numbers are checked as well as d.ok(), because chrono's month and day do not
    // reliably hold values above 255 and a huge number could otherwise turn into a valid one.
    if (month > 12 || day > 31 || !d.ok()) return std::unexpected(bad);
    return d;
}

// Negative when b lies before a; 2024/2/28 to 2024/3/1 gives 2.
long days_between(std::chrono::year_month_day a, std::chrono::year_month_day b) {
    return static_cast<long>((std::chrono::sys_days{b} - std::chrono::sys_days{a}).count());
}

namespace {
// The defaulted comparison goes through the fields in declaration order, so year, month and day
// must stay in this sequence.
struct Ymd {
    long long y = 0, m = 0, d = 0;
    auto operator<=>(const Ymd&) const = default;
};
// More lenient than parse_chart_date: "-" and "/" both separate, missing parts count as 1 and the
// calendar is not consulted, so "2021/5" gives {2021, 1st of month 5}. Unreadable text gives all
// zeros and therefore sorts ahead of dates with a positive year.
Ymd sort_key(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t pos = 0;;) {
        const std::size_t cut = text.find_first_of("-/", pos);
        parts.push_back(text.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos));
        if (cut == std::string_view::npos) break;
        pos = cut + 1;
    }
    if (text.empty() || parts.size() > 3) return {};
    long long v[3] = {1, 1, 1};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!read_number(parts[i], v[i], true)) return {};
    }
    return {v[0], v[1], v[2]};
}
// A missing or non-text certainty counts as "exact", which puts the event among the dated ones.
std::string certainty_of(const Json& event) {
    const Json& time = object_field(event, "time");
    const auto it = time.find("certainty");
    if (it == time.end() || !it->is_string()) return "exact";
    return it->get<std::string>();
}
}  // namespace

Json order_chart_events(const Json& events) {
    if (!events.is_array()) return Json::array();
    // Pointers into `events` are sorted and inserted; the events themselves are copied once, into
    // the result at the end.
    std::vector<std::pair<Ymd, const Json*>> dated;
    std::vector<const Json*> others;
    for (const Json& e : events) {
        const std::string c = certainty_of(e);
        if (c == "exact" || c == "range") {
            const Json& time = object_field(e, "time");
            dated.push_back({sort_key(str_field(time, c == "exact" ? "date" : "from")), &e});
        } else {
            others.push_back(&e);
        }
    }
    // Only the dates are compared, and stability keeps events of equal or unreadable date in their
    // input order.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Json*> order;
    for (const auto& d : dated) order.push_back(d.second);
    // Undated events are placed one at a time, so one already placed can anchor a later one, but
    // an anchor still waiting its turn is not found and the event goes to the end. The inner loop
    // steps over events already hanging on the same anchor, which keeps siblings in input order.
    for (const Json* e : others) {
        const std::string anchor = str_field(object_field(*e, "time"), "anchor");
        auto at = order.end();
        if (!anchor.empty()) {
            for (auto it = order.begin(); it != order.end(); ++it) {
                if (str_field(**it, "id") == anchor) {
                    at = it + 1;
                    while (at != order.end() && str_field(object_field(**at, "time"), "anchor") == anchor) ++at;
                    break;
                }
            }
        }
        order.insert(at, e);
    }
    Json out = Json::array();
    for (const Json* e : order) out.push_back(*e);
    return out;
}

std::string event_id_text(const Json& event) {
    const Json* id = core::json_member(event, "id");
    if (!id) return "";
    if (id->is_string()) return id->get<std::string>();
    if (id->is_number()) return id->dump();
    return "";
}

// Events without a usable id still advance the count, because they take a place in the order. With
// duplicate ids, emplace keeps the first number.
std::map<std::string, std::size_t> drawn_event_numbers(const Json& events) {
    std::map<std::string, std::size_t> numbers;
    std::size_t n = 0;
    for (const Json& e : order_chart_events(events)) {
        ++n;
        const std::string id = event_id_text(e);
        if (!id.empty()) numbers.emplace(id, n);
    }
    return numbers;
}

std::string drawn_number_text(const std::map<std::string, std::size_t>& numbers, const std::string& id) {
    const auto it = numbers.find(id);
    return it == numbers.end() ? id : std::to_string(it->second);
}

namespace {
// Width has to come before height inside one tag, and both must be plain digits and dots; "100%"
// or the reverse order counts as no size.
const core::Regex& size_pattern() {
    static const core::Regex re =
        core::Regex::must("<svg[^>]*?width=\"([\\d.]+)\"[^>]*?height=\"([\\d.]+)\"", "chart svg size");
    return re;
}
// Text such as "1.2.3" gets past the pattern but is not consumed whole, so it yields 0.
double number_or_zero(std::string_view text) {
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}
}  // namespace

std::pair<double, double> svg_size(std::string_view svg) {
    const auto m = size_pattern().find(svg);
    if (!m) return {0, 0};
    return {number_or_zero(m->str(1)), number_or_zero(m->str(2))};
}

std::string place_on_paper(std::string_view svg, bool landscape) {
    if (!size_pattern().find(svg)) return std::string(svg);
    const auto [w, h] = svg_size(svg);
    // The old root tag is dropped up to the first ">", and its closing tag if the text ends with
    // one, since a new root is written around the content.
    std::string_view inner = svg.substr(svg.find('>') + 1);
    if (inner.ends_with("</svg>")) inner.remove_suffix(6);
    const double page_w = landscape ? kPageWidth : kPageHeight;
    const std::string pw = charts::format_rounded_integer(page_w);
    // A chart 500 high gives a page of 500 + 58 = 558. The 29 in the translate below is the same
    // margin written out, so the two must change together. A chart wider than the page gets a
    // negative shift and overhangs both sides equally.
    const std::string ph = charts::format_rounded_integer(h + 2 * kPageMarginY);
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + pw + "\" height=\"" + ph +
                      "\" viewBox=\"0 0 " + pw + " " + ph + "\">\n<rect width=\"" + pw + "\" height=\"" + ph +
                      "\" fill=\"#FFFFFF\"/>\n<g transform=\"translate(" + charts::format_one_decimal((page_w - w) / 2) +
                      ",29)\">";
    out += inner;
    out += "</g>\n</svg>";
    return out;
}

}  // namespace qm::timeline_chart

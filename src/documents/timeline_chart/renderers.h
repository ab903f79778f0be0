// The drawings the chart dispatcher chooses between. Each either returns
// a finished SVG with its canvas size or refuses with one sentence that
// names the form to use instead; no refusal carries a partial drawing.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {

using core::Json;

struct Drawing {
    std::string svg;
    double width = 0;
    double height = 0;
    // Only a measuring call fills this, and leaves the svg empty.
    Json metrics = nullptr;
};

// One horizontal proportional axis cut into week, month or year cells,
// long empty stretches folded into breaks, every event a card above or
// below its date.
std::expected<Drawing, std::string> render_dated_timeline(const Json& map);

// Numbered circles down a vertical axis, one or two columns of cards on
// each side.
struct VColumnsParams {
    double gap = 14;
    int pad = 10, date_gap = 6, line_height = 17;
};
struct VColumnsOutput {
    std::string svg;
    Json events;  // in drawing order
    Json lanes;
    std::vector<double> positions;
    std::map<std::string, int> column_of;
    int cols = 1;
    double card_width = 0;
    double step = 0;
    double max_card_height = 0;
    VColumnsParams params;
    double radius = 0, number_size = 0, number_offset = 0;
    double axis_x = 350;
    double width = 700;
    double height = 0;
    std::string first_lane;
    std::map<std::string, std::size_t> position_of;
};
std::expected<VColumnsOutput, std::string> render_vcolumns(const Json& map);
double vcolumns_card_height(const Json& event, double card_width, const VColumnsParams& params);
char vcolumns_side(const VColumnsOutput& layout, const Json& event);
double vcolumns_card_x(const VColumnsOutput& layout, const Json& event);

// A vertical chart taller than one page cut into printable A4 portrait
// pages; cards are never split, the title and lane labels repeat.
std::vector<std::string> paginate_vertical_chart(const Json& map, const VColumnsOutput& layout);

}  // namespace qm::timeline_chart

namespace qm::timeline_chart {

// Numbered circles evenly spaced along a horizontal axis, up to three
// tiers of cards above and below it.
struct MultibandOutput {
    std::string svg;
    Json layout;
    double width = 0, height = 0, pitch = 0, card_w_base = 0, card_width = 0;
    // The narrowest and widest card as drawn.
    double drawn_width_min = 0, drawn_width_max = 0;
    int bands_up = 0, bands_dn = 0;
    bool cards_fit = true;
};
// Unset members keep the page and type scale: the usable width of the A4
// landscape page, no minimum card width, the card metrics of the scale.
// In layout-only mode the SVG is left empty and the cards count as fitting.
struct MultibandOptions {
    std::optional<double> usable_width = std::nullopt;
    double min_card_width = 0;
    std::optional<int> body_size = std::nullopt;
    std::optional<int> date_size = std::nullopt;
    bool layout_only = false;
};
std::expected<MultibandOutput, std::string> render_multiband(const Json& map, const MultibandOptions& options = {});

}  // namespace qm::timeline_chart

namespace qm::timeline_chart {

// Periods as bars on one proportional axis of year cells, single dated
// points above them, empty stretches of years folded. Measuring stops
// before the drawing: the same refusals, an empty svg and the geometry
// (kind, form, n, width, height, row_h, bar_h, px_per_day, fits_page).
std::expected<Drawing, std::string> render_span_chart(const Json& map, bool measure_only = false);

}  // namespace qm::timeline_chart

// The choice of drawing for a timeline map: periods when it has spans,
// the dated axis when every event has an exact date, else the numbered
// chart across a landscape page, else down a portrait page (paginated when
// long). Each refusal becomes a note in the explanation of the choice.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"

namespace qm::timeline_chart {

struct TimelineChartRender {
    std::string kind;  // "期间型", "日期型", "编号型"; empty when nothing was drawn
    std::string form;  // "横向", "纵向"
    std::string why;
    std::string svg;   // on its A4 paper
    std::vector<std::string> pages;
    std::optional<std::string> error;
    double width = 0, height = 0;
    bool ok = false;
};

// Fails only when neither numbered drawing can place the events.
std::expected<TimelineChartRender, std::string> render_timeline_chart(const core::Json& map);

}  // namespace qm::timeline_chart

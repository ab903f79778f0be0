// How many characters each kind of label can hold in the chart the
// renderer will actually draw for a map: the pipeline asks before the model
// writes the labels.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/core/json.h"

namespace qm::timeline_chart {

// {kind, form, why, n, ...capacities}, or the renderer's refusal.
std::expected<core::Json, std::string> plan_label_capacity(const core::Json& map);

// The map drawn with every event's card text `length` ideographs long:
// none when it cannot be drawn, "超行" when a card needs more lines than a
// card may have, else the drawing's kind and form ("日期型·横向").
std::optional<std::string> probe_head_capacity(const core::Json& map, int length);

// Whole ideographs of `size` that fit `width` (0 when not even one does).
int fit_full_width_chars(double width, double size);
// (title font size, title capacity) for a title across `width` on a canvas
// `canvas_width` wide; the 点阵风 title is one large line.
std::pair<int, int> title_capacity(double width, std::string_view title, std::string_view style, double canvas_width);
// Card lines the landscape numbered chart allows.
int multiband_rows();

}  // namespace qm::timeline_chart

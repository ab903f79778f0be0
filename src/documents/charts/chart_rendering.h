// The two chart commands' orchestration: the master timeline (validated
// and drawn by the timeline renderer, restyled for the chosen visual mode,
// with its review lists and the events left off the chart) and the
// trial-confrontation figure (normalised, validated, drawn and
// self-checked). The renderers are handed in, so the commands only wire
// them; content problems come back inside the result with `ok` false.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "documents/charts/timeline_omission.h"

namespace qm::charts {

using core::Json;

// The stored review's records (objects or the array form of the record);
// the error names the first fault.
std::expected<std::vector<OmissionRecord>, std::string> omission_records_from_json(const Json& value);

inline constexpr std::string_view kInvalidVisualMode = "visual_workspace_invalid_schema";
inline constexpr std::string_view kStoredOmissionsUnreadable = "已存的未上图核对结果无法读取";

// "松烟风", "白描" or "点阵风", exactly.
bool is_timeline_visual_mode(std::string_view mode);

// Finds the events of a timeline map that the chart does not show.
using OmissionCheck = std::function<std::vector<OmissionRecord>(const Json& map)>;

struct OmissionReview {
    std::vector<OmissionRecord> records;
    std::optional<std::string> error;
};
// The stored review when the map carries one, else a fresh check.
OmissionReview timeline_omission_review(const Json& map, const OmissionCheck& check);

// One note per record that leaves something out: its id, where it stands,
// the details.
struct TimelineExportNote {
    std::string id;
    std::string place;
    std::string details;
    bool operator==(const TimelineExportNote&) const = default;
};
std::vector<TimelineExportNote> timeline_export_omission_notes(const Json& map, const OmissionCheck& check);

// The timeline renderer's verdict on a map.
struct TimelineVerdict {
    bool ok = false;
    std::string kind;
    std::string form;
    std::string why;
    std::string svg;  // in the renderer's own style
    std::optional<std::string> error;
    std::vector<std::string> pages = {};  // printable pages of a long chart, same style
};

struct TimelineRenderSteps {
    std::function<std::expected<TimelineVerdict, std::string>(const Json& map)> parse;
    std::function<std::string(std::string_view svg)> restyle_plain;
    std::function<std::string(std::string_view svg, std::optional<std::string_view> layout)> restyle_collection;
    OmissionCheck omission_check;
};
// The answer of render_master_timeline_v5.
std::expected<Json, std::string> render_master_timeline(const Json& map, std::string_view visual_mode,
                                                        const TimelineRenderSteps& steps);

// The analysis as the figure's validation reads it: a confirmation or
// formation claim's object taken from its other spellings, role words in the
// burden marks made "claim"/"defend", an undecided prospect of a decisive
// element made "存疑", blank source entries dropped.
Json normalize_trial_confrontation_map(const Json& map);

struct ConfrontationSteps {
    std::function<Json(const Json& map)> normalize;
    std::function<std::vector<std::string>(const Json& normalized)> validate;
    // The SVG, the drawing's problems, or a failure text.
    std::function<std::expected<std::variant<std::string, std::vector<std::string>>, std::string>(const Json&)> draw;
    std::function<std::vector<std::string>(std::string_view svg)> check;
};
// The answer of render_trial_confrontation_v5.
std::expected<Json, std::string> render_trial_confrontation(const Json& map, const ConfrontationSteps& steps);

}  // namespace qm::charts

// The workspace connector: the host's own case-side capabilities (skills,
// workspace files, the sticky note, case materials, the case overview and
// its projections, material analysis, case-domain proposals, the timeline
// submissions) as one built-in connector, and the input schemas of the four
// structured submissions, which the host tools and their function
// definitions use as they stand.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "models/connectors/manifest.h"

namespace qm::connectors {

inline constexpr std::string_view kWorkspaceConnectorId = "builtin.workspace";

// A fresh, equal value on every call; built from constants, never fails.
ConnectorManifest workspace_connector_manifest();
// Tools 14 to 28 (case materials, source views, the case overview).
std::vector<ConnectorTool> workspace_case_material_tools();
// Tools 29 to 35 (material analysis, case-domain proposal, timeline).
std::vector<ConnectorTool> workspace_analysis_submission_tools();

// The input schemas of the four submissions, built fresh on every call,
// with every object's keys in byte order.
Json case_overview_projection_input_schema();
Json timeline_items_input_schema();
Json timeline_parts_input_schema();
Json timeline_verdicts_input_schema();

// The sixteen case elements of the overview projection, in order: the
// Chinese key the agent writes and the field it fills.
const std::vector<std::pair<std::string_view, std::string_view>>& case_overview_element_keys();
// Row limit of each array of the overview projection.
inline constexpr size_t kCaseOverviewProjectionMaxRows = 1536;

// What the host tools of the four submissions tell the model.
std::string_view case_overview_projection_tool_description();
std::string_view timeline_items_tool_description();
std::string_view timeline_parts_tool_description();
std::string_view timeline_verdicts_tool_description();

}  // namespace qm::connectors

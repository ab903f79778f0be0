// Delivery of a drawn run: the chart of a run waiting in "rendering" is
// assembled, checked and rendered, then stored as a new view of the case's
// chart workspace, and the run is closed (completed, refused, or failed when
// the workspace cannot be written). The view's id is the run's id, so a
// delivery cut short after the workspace commit is recognised and never
// writes a second view.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "case/case_visual_workspace/case_visual_workspace.h"
#include "desks/master_timeline/run_state.h"

namespace qm::db {
class V5Database;
}

namespace qm::master_timeline {

// One workspace holding exactly the one chart view of a delivered chart.
case_visual_workspace::CaseVisualWorkspacePayload chart_workspace_payload(std::string_view visual_mode,
                                                                          std::string_view view_id,
                                                                          std::string_view title,
                                                                          std::string_view emphasis_source,
                                                                          std::string_view created_at,
                                                                          const Json& map);

// Nothing happens to a run in any other phase. A refusal of the chart
// closes the run as refused and is no error here; the error is what kept a
// drawn chart from being delivered (the run then stands failed with it).
std::expected<void, std::string> publish_run_chart(const db::V5Database& database, const std::filesystem::path& base,
                                                   std::string_view run_id);

// Called between the workspace commit and the run's save (tests stop the
// process there); empty clears it.
void set_chart_committed_hook_for_tests(std::function<void()> hook);

}  // namespace qm::master_timeline

// The timeline chart renderer: a timeline map checked, drawn on A4 in one of
// four forms (periods, dated axis, numbered across, numbered down with
// printable pages), and its labels checked against their sources. The
// command `render_master_timeline_v5` is registered here with the steps the
// chart orchestration of `charts` runs.
#pragma once

#include "documents/charts/charts.h"
#include "foundation/commands/command_table.h"
#include "documents/timeline_chart/dispatch.h"
#include "documents/timeline_chart/map_check.h"
#include "documents/timeline_chart/omission.h"

namespace qm::timeline_chart {

// The renderer, the two restyles and the omission check, as the master
// timeline command runs them.
charts::TimelineRenderSteps timeline_render_steps();

void register_timeline_chart_commands(commands::CommandTable& table, charts::TimelineRenderSteps steps);

}  // namespace qm::timeline_chart

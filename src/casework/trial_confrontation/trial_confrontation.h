// The trial-confrontation analysis of a case, drawn and exported: the
// method's validation, the figure model, the three-column SVG figure and its
// geometry check, the workbook of the analysis and the shared directory's
// workbook. This header gathers the module's parts and its commands.
#pragma once

#include "documents/charts/charts.h"
#include "casework/trial_confrontation/confrontation_workbook.h"
#include "casework/trial_confrontation/directory_workbook.h"
#include "casework/trial_confrontation/figure_check.h"
#include "casework/trial_confrontation/figure_model.h"
#include "casework/trial_confrontation/figure_render.h"
#include "casework/trial_confrontation/text_geometry.h"
#include "casework/trial_confrontation/validation.h"
#include "casework/trial_confrontation/values.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::trial_confrontation {

// The figure's steps for the charts' render: normalise, validate, convert
// and draw, check.
charts::ConfrontationSteps trial_confrontation_steps();

// `render_trial_confrontation_v5` (synchronous, drawing with `steps`) and
// `export_trial_confrontation_xlsx_v5`.
void register_trial_confrontation_commands(commands::CommandTable& table, charts::ConfrontationSteps steps);

}  // namespace qm::trial_confrontation

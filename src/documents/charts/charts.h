// The charts of a case: the master timeline and the trial confrontation
// rendered as steps, the A4 canvas budget, and the omission review of the
// timeline's events; the design tokens and the line-drawing and
// dotted-background looks of diagram SVG.
#pragma once

#include "documents/charts/a4_canvas.h"
#include "documents/charts/chart_rendering.h"
#include "documents/charts/diagram_styles.h"
#include "documents/charts/line_drawing.h"
#include "documents/charts/style_tokens.h"
#include "documents/charts/timeline_omission.h"

// The case archive: the draft volume and its catalogue checks, the case
// context the archive commands start from, the wizard's stored draft, and
// the preprocessing jobs of the material that goes into it.
#pragma once

#include "archive/archive_case_fields.h"
#include "archive/archive_catalog.h"
#include "archive/archive_classify.h"
#include "archive/archive_case_context.h"
#include "archive/archive_drafts.h"
#include "archive/archive_fee_evidence.h"
#include "archive/archive_image_review.h"
#include "archive/archive_preprocess_sources.h"
#include "archive/archive_preprocessing.h"
#include "archive/archive_preview.h"
#include "archive/archive_text.h"
#include "archive/archive_values.h"
#include "archive/archive_page_spans.h"
#include "archive/archive_numbers.h"
#include "archive/archive_procedures.h"
#include "archive/archive_units.h"
#include "archive/archive_scan.h"
#include "archive/archive_sort_batches.h"
#include "archive/archive_sort_memory.h"
#include "archive/archive_sort_preview.h"
#include "archive/archive_summary.h"
#include "archive/archive_summary_draft.h"
#include "archive/archive_summary_text.h"

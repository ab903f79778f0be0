// The figure model of a trial-confrontation analysis: one row per disputed
// element (or the first element of a part without any), the centre card with
// burden and prospect, the side cards of the four sections with their source
// documents, the subtitle and the note on documents not obtained.
#pragma once

#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::trial_confrontation {

// Any JSON value to the figure model; never fails.
core::Json to_figure(const core::Json& analysis);
// The cards of one element's row, claim side first.
core::Json build_element_cards(const core::Json& element, const core::Json& scope);
// The body of a claim card whose claim says nothing.
std::string empty_claim_body(std::string_view slot_key, const core::Json& src, const core::Json& scope);

}  // namespace qm::trial_confrontation

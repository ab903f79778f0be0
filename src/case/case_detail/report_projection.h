// The overview report's host projection as the case page shows it: the
// newest visible projection with its rows, the case elements row from its
// contract, and the lawyer's overrides laid over the projected values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "case/case_detail/case_detail.h"
#include "case/case_domain/projection.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::case_detail {

// The conditions under which a host projection `p` is visible to readers.
extern const std::string_view kVisibleHostProjection;

// Null when no projection is visible; the failure is the text to prefix.
std::expected<core::Json, std::string> load_case_elements_projection(db::Connection& conn, std::string_view data_space_id,
                                                                     std::string_view case_id,
                                                                     const case_domain::CaseProjection* projection);

}  // namespace qm::case_detail

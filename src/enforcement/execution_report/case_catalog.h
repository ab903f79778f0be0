// The case list of the data space: every live litigation case with its
// procedures, material state, latest analysis and execution board figures.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/execution_ledgers/execution_reads.h"

namespace qm::execution_report {

// The board figures a case list shows: seven cells, the report document and
// when the board was stored.
core::Json execution_board_summary_from_projection(const execution_ledgers::ExecutionBoardProjection& projection);

// The CaseCatalogEntry list, or the case read model's failure text. Reads only.
// A board that cannot be read leaves its case listed without one.
std::expected<core::Json, std::string> list_case_catalog(const db::V5Database& database, std::string_view data_space_id);

}  // namespace qm::execution_report

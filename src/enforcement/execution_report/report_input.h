// What an execution report run may rely on, frozen when the run is
// prepared: the citable same-case materials with their stable references,
// an excerpt of the case overview report, the ledgers of the workspace view,
// the leads of the previous report and the baseline warnings.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/execution_report/report_tools.h"

namespace qm::execution_report {

inline constexpr size_t kOverviewExcerptLimit = 12000;
inline constexpr uint64_t kPreviousLeadLimit = 60;

// The ExecutionReportInput of the case, or the Chinese message of the
// workspace failure that stopped it.
std::expected<core::Json, std::string> build_execution_report_context(const db::V5Database& database,
                                                                      std::string_view data_space_id,
                                                                      std::string_view case_file_id,
                                                                      const ExecutionViewLoader& load_view);

}  // namespace qm::execution_report

// The criminal record of one case as the case page shows it: every stage
// occurrence, each person's latest custody measure with its changes, the
// custody deadlines and the supplementary investigations. Read only; the
// agent's write tools place the rows.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::criminal_stages {

// The view of `case_file_id` in the host data space, as JSON with the keys
// caseFileId, domainRevision, stageOccurrences, custody, custodyDeadlines,
// supplementaryInvestigations; or the error text the command answers.
std::expected<core::Json, std::string> load_case_criminal_stages(db::V5Database& database,
                                                                 std::string_view case_file_id);

// The same within a known data space (the command resolves it first).
std::expected<core::Json, std::string> load_case_criminal_stages_in(db::Connection& conn,
                                                                    std::string_view data_space_id,
                                                                    std::string_view case_file_id);

}  // namespace qm::criminal_stages

// The confirmed enforcement baseline of a case: the titles, the monetary and
// non-monetary obligations under them and their parties, the parties of the
// current enforcement procedure, and the court documents and evidence the
// lawyer could confirm next. Reads only; nothing in the program writes these
// tables but the governed case purge.
#pragma once

#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::execution_workspace {

// The case's current enforcement procedure, as the repayment ledger reads
// it; the empty text when there is none.
db::DbResult<std::string> baseline_procedure_id(db::Connection& conn, std::string_view data_space_id,
                                                std::string_view case_file_id);

// `ExecutionBaseline` with every key; the procedure-bound lists are empty
// for the empty procedure id.
db::DbResult<core::Json> load_execution_baseline(db::Connection& conn, std::string_view data_space_id,
                                                 std::string_view case_file_id, std::string_view procedure_id);

}  // namespace qm::execution_workspace

// What the execution workspace reads of the ledgers: a case's live
// repayments with their evidence and allocations, its progress entries and
// work records, each in the workspace's order, and the fixed notes on
// enforcement time limits shown beside the deadlines.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "enforcement/execution_ledgers/progress.h"
#include "enforcement/execution_ledgers/repayments.h"

namespace qm::execution_ledgers {

// Live receipts (not deleted) by paid_on, created_at, id; links by
// created_at, id.
db::DbResult<std::vector<ExecutionRepayment>> list_execution_repayments(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view case_id);

// Every entry, corrected ones included: occurred_on, created_at, id, each
// descending.
db::DbResult<std::vector<ExecutionProgressEvent>> list_execution_progress_events(db::Connection& conn,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view case_id);

// Newest first: occurred_at, created_at, id, each descending (text order).
db::DbResult<std::vector<ExecutionWorkRecord>> list_execution_work_records(db::Connection& conn,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_id);

struct DeadlineRuleNote {
    std::string rule_version, title, summary, source_label, source_url, checked_on;
};
// The five notes, always in the same order.
const std::vector<DeadlineRuleNote>& execution_deadline_rule_notes();
core::Json deadline_rule_note_json(const DeadlineRuleNote& note);

}  // namespace qm::execution_ledgers

// What the feed's reconciliation asks of the execution deadlines: which
// desired execution reminders may be written in this run, and which current
// candidate a listed row belongs to.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"
#include "enforcement/execution_deadlines/execution_deadlines.h"
#include "desks/reminders/reminder_feed.h"

namespace qm::reminders {

using ExecutionCandidate = execution_deadlines::ExecutionDeadlineCandidate;

// The twelve columns of a stored row, in `ReminderFeedRow` order.
std::string_view reminder_feed_row_columns();

class ExecutionGate {
public:
    static db::DbResult<ExecutionGate> prepare(db::V5Database& database, std::string_view data_space_id,
                                               std::string_view today, const std::vector<DesiredReminder>& desired);
    // The admitted candidate of a desired execution reminder, or null when
    // the reminder is held (its row is left as it is).
    db::DbResult<const ExecutionCandidate*> admit(db::Connection& txn, const DesiredReminder& desired);
    // The older reference under which the same deadline was stored, already
    // re-keyed in the transaction; none when there is none.
    db::DbResult<std::optional<std::string>> carry_over(db::Connection& txn, const ExecutionCandidate& admitted);
    // The candidate admitted in this run that a listed row belongs to.
    const ExecutionCandidate* current_for(const ReminderFeedRow& row) const;

private:
    std::string data_space_id_;
    std::vector<ExecutionCandidate> candidates_;
    std::vector<ExecutionCandidate> matched_;
    std::map<std::string, std::vector<ExecutionCandidate>> preserved_;
    std::vector<const ExecutionCandidate*> current_;
};

}  // namespace qm::reminders

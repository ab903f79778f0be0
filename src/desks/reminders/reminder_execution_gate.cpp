// The execution deadlines' gate of the feed's reconciliation: a desired
// execution reminder is written only while its candidate is the current
// source of the deadline; a preserved deadline is listed, never written.
#include <algorithm>

#include "desks/reminders/reminder_feed_internal.h"

namespace qm::reminders {

namespace {
// All four parts must agree, so a candidate whose due date moved no longer matches. A reminder
// without a case matches nothing.
bool matches(const ExecutionCandidate& c, const std::optional<std::string>& case_id, std::string_view source_kind,
             std::string_view source_ref, std::string_view due) {
    return case_id && c.case_file_id == *case_id && c.source_kind == source_kind && c.source_ref == source_ref &&
           c.due_local_date == due;
}
}  // namespace

// Collects the candidates once per read, and only when at least one execution deadline is desired.
// Otherwise the gate stays empty, and admit and current_for answer null.
db::DbResult<ExecutionGate> ExecutionGate::prepare(db::V5Database& database, std::string_view data_space_id,
                                                   std::string_view today,
                                                   const std::vector<DesiredReminder>& desired) {
    ExecutionGate gate;
    gate.data_space_id_ = std::string(data_space_id);
    bool any = false;
    for (const auto& d : desired) any = any || d.kind == "execution_deadline";
    if (!any) return gate;
    auto candidates = execution_deadlines::collect_execution_deadlines(database, data_space_id, std::nullopt, today);
    if (!candidates) return std::unexpected(candidates.error());
    gate.candidates_ = std::move(*candidates);
    for (const auto& c : gate.candidates_) {
        // Preserved candidates stay out of matched_, which later serves as the list of live
        // deadlines when admit recomputes a case's preserved ones.
        if (c.preserved_under_version) continue;
        const bool wanted = std::any_of(desired.begin(), desired.end(), [&](const DesiredReminder& d) {
            return d.kind == "execution_deadline" &&
                   matches(c, d.case_file_id, d.source_kind, d.source_ref, d.due_local_date);
        });
        if (wanted) gate.matched_.push_back(c);
    }
    return gate;
}

// Null is a normal answer meaning "do not write this reminder"; only a database failure is an
// error. The pointer refers into candidates_, so that vector must not change after the first call.
db::DbResult<const ExecutionCandidate*> ExecutionGate::admit(db::Connection& txn, const DesiredReminder& d) {
    const auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const ExecutionCandidate& c) {
        return matches(c, d.case_file_id, d.source_kind, d.source_ref, d.due_local_date);
    });
    if (it == candidates_.end()) return nullptr;
    const ExecutionCandidate& c = *it;
    if (c.preserved_under_version) {
        // The preserved deadlines are computed once per case and reused for the case's further
        // reminders.
        auto cached = preserved_.find(c.case_file_id);
        if (cached == preserved_.end()) {
            auto computed = collect_preserved_execution_deadlines(txn, data_space_id_, c.case_file_id, c.case_title,
                                                                  matched_);
            if (!computed) return std::unexpected(computed.error());
            cached = preserved_.emplace(c.case_file_id, std::move(*computed)).first;
        }
        // A preserved candidate must still be found with the same reference, date and both
        // versions; one collected at document version 3 is dropped if the recomputation gives 4. A
        // match enters current_, so that the row can be listed, while the null below keeps it from
        // being written.
        for (const auto& p : cached->second)
            if (p.source_ref == c.source_ref && p.due_local_date == c.due_local_date &&
                p.source_document_version == c.source_document_version &&
                p.preserved_under_version == c.preserved_under_version) {
                current_.push_back(&c);
                break;
            }
        return nullptr;
    }
    // The candidates were collected before the write transaction began, so currency is tested
    // again inside it. A source that changed in between yields null.
    auto current = execution_deadline_is_current(txn, data_space_id_, c);
    if (!current) return std::unexpected(current.error());
    if (!*current) return nullptr;
    current_.push_back(&c);
    return &c;
}

// The returned text is the older source reference whose stored row the caller re-keys to the
// admitted one.
db::DbResult<std::optional<std::string>> ExecutionGate::carry_over(db::Connection& txn,
                                                                   const ExecutionCandidate& admitted) {
    return execution_deadlines::carry_over_completed_execution_deadline(txn, data_space_id_, admitted);
}

// Searches only what admit accepted during this read, so admit has to run for the desired
// reminders first. A stored row without an accepted candidate gets null and is left off the list.
const ExecutionCandidate* ExecutionGate::current_for(const ReminderFeedRow& row) const {
    for (const ExecutionCandidate* c : current_)
        if (matches(*c, row.case_file_id, row.source_kind, row.source_ref, row.due_local_date)) return c;
    return nullptr;
}

}  // namespace qm::reminders

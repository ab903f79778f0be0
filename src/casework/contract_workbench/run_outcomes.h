// The fixed pieces a contract run applies when it ends without a saved
// result: the recognition of a stop by the user, the history record of a review that did not
// finish, and the event that tells the page the review history changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "casework/contract_review/history.h"
#include "foundation/db/pool.h"

namespace qm::contract_workbench {

inline constexpr std::string_view kReviewHistoryChangedEvent = "contract-review-history-changed";

// A turn's failure that the user's cancel or pause caused, by its code.
bool is_user_stop(const base::CodedError& failure);

// The record of a review that did not finish, prepared before the run from
// the review's context: its result is an empty conclusion.
contract_review::ReviewRecordInput unfinished_review_record(contract_review::ReviewRecordInput review);

// Writes the unfinished record with the reason (its first 2,000
// characters; "审查未完成" when empty) as cancelled or failed. Nothing for a
// drafting task (no record). A failed write is only logged.
void write_incomplete_review_record(db::Pool& pool, const base::V5Paths& paths,
                                    const std::optional<contract_review::ReviewRecordInput>& unfinished,
                                    std::string_view reason, bool cancelled);

// Never fails: a failed emission is logged and dropped.
void emit_contract_review_history_changed(commands::EventHub& events);

}  // namespace qm::contract_workbench

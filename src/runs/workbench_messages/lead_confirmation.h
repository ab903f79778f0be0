// The execution lead candidate a lawyer's answer confirms: the send claims
// its pending confirmation with one pending receipt before the turn is
// recorded, and settles the receipt once the turn's outcome is known.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"

namespace qm::workbench_messages {

// A failed step of the claim or the settlement: the sentence the answer
// gives for that step, and the database's own text for the log.
struct LeadConfirmationError {
    std::string message;
    db::DbError cause;
    const std::string& text() const { return message; }
    std::string log_line() const;
};
template <class T>
using LeadConfirmationResult = std::expected<T, LeadConfirmationError>;

// Claims the pending confirmation that the answer `request_id` (content
// digest `answer_sha256`, by `principal_id`) gives to the ask-user request
// `pending_request_id` at `pending_revision`, and writes its pending receipt.
// False when no confirmation fits (one with an open receipt does not) or the
// claim did not move exactly one row; the answer then goes on as an ordinary one.
LeadConfirmationResult<bool> claim_lead_confirmation(db::Connection& conn, std::string_view data_space_id,
                                                     std::string_view pending_request_id,
                                                     std::int64_t pending_revision, std::string_view request_id,
                                                     std::string_view principal_id, std::string_view answer_sha256);

// Accepted: the confirmations claimed by the pending receipts of `request_id`
// are confirmed. Not accepted: those receipts are invalidated and their
// confirmations are pending again.
LeadConfirmationResult<void> finish_lead_confirmation_receipts(db::Connection& conn, std::string_view data_space_id,
                                                               std::string_view request_id, bool accepted);

}  // namespace qm::workbench_messages

// Withdrawing a question the agent asked that still waits for the lawyer:
// the request is cancelled in one transaction, the phone card that mirrors
// it (if any) is closed, and the pages learn the question is settled.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "runs/live_session/events.h"
#include "runs/workbench_messages/outcome_record.h"

namespace qm::workbench_messages {

struct PendingUserInputCancelInput {
    std::string workspace_id;
    std::string session_id;
    std::string pending_request_id;
    std::int64_t expected_pending_revision = 0;
};
// The four camelCase members, no others; the refusal's text otherwise.
std::expected<PendingUserInputCancelInput, std::string> decode_cancel_input(const core::Json& value);

// Accepted, rejected with the reason's code, or unavailable when the
// database failed; never an error of its own.
WorkbenchMessageOutcome cancel_workbench_user_input(const PendingUserInputCancelInput& input,
                                                    std::string_view data_space_id, const db::V5Database& database,
                                                    live_session::WorkbenchEventSink* notifier);

}  // namespace qm::workbench_messages

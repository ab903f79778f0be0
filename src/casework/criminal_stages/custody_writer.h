// Recording the start of a custody measure or a later change of the same
// measure, in one write transaction, with replay of an identical record.
#pragma once

#include "foundation/commands/event_hub.h"
#include "foundation/core/time.h"
#include "casework/criminal_stages/criminal_tools.h"
#include "foundation/db/database.h"

namespace qm::criminal_stages {

// The receipt JSON text, or the tool failure. `app` may be null (no pages).
host_tools::ToolResult<std::string> record_custody_measure(const db::V5Database& database, commands::EventHub* app,
                                                           const CriminalWriteBinding& binding,
                                                           const RecordCustodyMeasureInput& input);

}  // namespace qm::criminal_stages

namespace qm::criminal_stages {

// Midnight of `due_on` (YYYY-MM-DD) in Asia/Shanghai, and its UTC RFC 3339
// text: "2026-11-26" gives "2026-11-25T16:00:00+00:00". A day whose midnight
// the zone skips or repeats is refused.
struct CustodyDueInstant {
    core::SystemTime at;
    std::string text;
};
host_tools::ToolResult<CustodyDueInstant> custody_due_instant(std::string_view due_on);

// Records the lawyer's custody deadline of a measure; a new date for the
// same title supersedes the old deadline.
host_tools::ToolResult<std::string> record_custody_deadline(const db::V5Database& database, commands::EventHub* app,
                                                            const CriminalWriteBinding& binding,
                                                            const RecordCustodyDeadlineInput& input);

}  // namespace qm::criminal_stages

// Recording the start of a custody measure or a later change of the same
// measure, in one write transaction, with replay of an identical record.
#pragma once

#include "commands/event_hub.h"
#include "criminal_stages/criminal_tools.h"
#include "db/database.h"

namespace qm::criminal_stages {

// The receipt JSON text, or the tool failure. `app` may be null (no pages).
host_tools::ToolResult<std::string> record_custody_measure(const db::V5Database& database, commands::EventHub* app,
                                                           const CriminalWriteBinding& binding,
                                                           const RecordCustodyMeasureInput& input);

}  // namespace qm::criminal_stages

// Recording a criminal stage entry or end in one write transaction: the
// person and procedure resolved, the governed fact committed through the
// case domain gateway, the occurrence row inserted or closed, the receipt.
#pragma once

#include "commands/event_hub.h"
#include "criminal_stages/criminal_tools.h"

namespace qm::criminal_stages {

// The RFC 3339 text of `occurred_at` in its own offset, seconds always,
// fractions only when not zero; none when it does not read.
std::optional<std::string> criminal_time_text(std::string_view occurred_at);

// The receipt JSON text, or the tool failure. `app` may be null (no pages).
host_tools::ToolResult<std::string> record_criminal_stage(const db::V5Database& database, commands::EventHub* app,
                                                          const CriminalWriteBinding& binding,
                                                          const RecordCriminalStageInput& input);

// The change notice of a criminal write: "criminal_stages", and
// "reminders" too when deadlines changed.
void emit_criminal_data_changed(commands::EventHub* app, const std::string& case_file_id, bool reminders);

}  // namespace qm::criminal_stages

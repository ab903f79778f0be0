// The agent runtime's trace events as a report may show them: requests by a
// short digest, provider and model ids only as plain identifiers or known
// names, labels as short plain tokens, error texts and stderr lines
// redacted within fixed sizes. The events themselves are not changed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "app/diagnostics/diagnostic_info.h"
#include "app/diagnostics/report_identifiers.h"

namespace qm::feedback {

using diagnostics::kReportModelIds;
using diagnostics::kReportProviderIds;

// One event's cleaned copy (an object tagged by "event").
core::Json sanitize_runtime_trace_for_report(const core::Json& event);
// Each event parsed and cleaned, in order; an event that does not parse is
// kept as an object with its tag only.
std::vector<core::Json> sanitize_runtime_traces_for_report(const std::vector<diagnostics::RuntimeTraceEvent>& events);

// The first `max_chars` characters, then redact_secrets.
std::string redact_secrets_prefix(std::string_view text, std::size_t max_chars);
// Lines from the first, each redacted, at most `max_lines`, stopping before
// the line that would bring the redacted bytes above `max_bytes`.
std::vector<std::string> redact_secret_lines(const std::vector<std::string>& lines, std::size_t max_lines,
                                             std::size_t max_bytes);

}  // namespace qm::feedback

// The reporter's capabilities frozen over the workspace connector: the
// connector registered as a trusted built-in, the round's case overview job
// as the run's scope, and the round's own tool grant checked against the
// execution grants of the frozen view.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/connectors/frozen_view.h"
#include "foundation/core/time.h"
#include "projects/overview_report/overview_report.h"
#include "projects/overview_reporter/reporter.h"

namespace qm::overview_reporter {

// The seven tools a case overview job may be granted, in grant order.
const std::vector<std::string>& case_overview_job_tools();

// Registers the workspace connector and freezes the job's seven tools for
// the run `binding` names, over the catalog `authorization` proved, until
// the round expires. The error is the run's failure text.
std::expected<connectors::FrozenCapabilityView, std::string> freeze_reporter_capabilities(
    const PreparedRound& round, const ReporterRuntimeBinding& binding,
    const overview_report::JobSourceSetAuthorization& authorization, std::string_view principal_id,
    const core::Clock& clock = core::system_clock_instance());

// Every tool of the round's grant must hold an execution grant of the view.
std::expected<void, std::string> check_round_grant_against_view(const std::vector<std::string>& tool_grant,
                                                                const connectors::FrozenCapabilityView& view);

}  // namespace qm::overview_reporter

// The independent agent's seven read-only case tools: each picks the case
// of the call, opens the case reads' context and hands the call on.
#pragma once

#include <memory>

#include "case/case_reads/case_brief.h"
#include "case/case_reads/case_data_access.h"
#include "case/case_reads/case_elements.h"
#include "casework/independent_pi/host_dispatch.h"

namespace qm::core {
class Clock;
}

namespace qm::independent_pi {

// What the case reads stand on; the program's own from its managed state.
struct IndependentCaseToolSources {
    std::shared_ptr<const case_reads::HomeCaseProjectionSource> home_projection;
    case_reads::OverviewReads overview;
    std::shared_ptr<const case_reads::CaseDetailSource> case_detail;
    std::shared_ptr<const case_reads::CaseOverviewReportHeadSource> report_head;
    // The material tools and workspace documents in their read-only form.
    std::shared_ptr<const case_reads::CaseDocumentTools> documents;
    const core::Clock* clock = nullptr;  // the system clock when null
};

// One arm by its tool name; the material tools take the name they were
// called by.
IndependentToolOutcome run_independent_case_tool(const IndependentCaseToolSources& sources, std::string_view tool,
                                                 const core::Json& args, const IndependentToolContext& context);

// Registers the seven arms.
void register_case_tool_arms(IndependentToolArms& arms, std::shared_ptr<const IndependentCaseToolSources> sources);

}  // namespace qm::independent_pi

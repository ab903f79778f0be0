// Moving a litigation or consultation case into the recycle bin: the case
// is marked archived under a new domain revision, its running analysis is
// asked to stop, and its workspaces leave the live projection.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/db/pool.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::recycle_bin {

struct AnalysisCancelFailure {
    std::string analysis_job_id;  // empty when the job list could not be read
    std::string reason_code;
};

struct CaseArchiveResult {
    std::string status = "archived";
    std::string case_file_id;
    std::vector<AnalysisCancelFailure> analysis_cancel_failures;
};

struct CaseArchiveServices {
    workbench_events::WorkbenchLiveProjection* projection = nullptr;  // none: nothing to evict
    std::function<void()> wake_analysis_worker;                       // none: no worker runs
    const core::Clock* clock = &core::system_clock_instance();
};

// The error is the answer text; nothing is written when it comes before the
// commit. Cancel failures after the commit are part of the result.
std::expected<CaseArchiveResult, std::string> archive_case_file(db::Pool& pool, std::string_view data_space_id,
                                                                std::string_view principal_id,
                                                                std::string_view case_file_id,
                                                                const CaseArchiveServices& services);

}  // namespace qm::recycle_bin

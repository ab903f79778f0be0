/*
 * Keeps the functions that build practice tools in maps keyed by place, and one process-wide
 * pointer to the set in use. A caller fetches that set and asks it for a place, and the stored
 * function runs on every request with the context passed in. Contributions are added before the
 * set is installed, because it is shared as const from then on.
 */
#include "assembly/run_contract/workbench_tool_contributions.h"

#include <mutex>

#include "foundation/base/diagnostic_log.h"

namespace qm::run_contract {

namespace {

std::mutex installed_mutex;
std::shared_ptr<const WorkbenchToolContributions> installed;

}  // namespace

void WorkbenchToolContributions::add(CaseToolPlace place, CaseToolContribution contribution) {
    case_places_[place] = std::move(contribution);
}

host_tools::ToolSet WorkbenchToolContributions::case_tools(CaseToolPlace place, const CaseToolContext& context) const {
    const auto it = case_places_.find(place);
    // A place registered with an empty function counts as not contributed; calling it would throw
    // std::bad_function_call.
    if (it == case_places_.end() || !it->second) return {};
    return it->second(context);
}

void WorkbenchToolContributions::add(StandaloneToolPlace place, StandaloneToolContribution contribution) {
    standalone_places_[place] = std::move(contribution);
}

host_tools::ToolSet WorkbenchToolContributions::standalone_tools(StandaloneToolPlace place,
                                                                 const StandaloneToolContext& context) const {
    const auto it = standalone_places_.find(place);
    if (it == standalone_places_.end() || !it->second) return {};
    return it->second(context);
}

std::expected<bool, std::string> WorkbenchToolContributions::appeal_supported(db::Connection& connection,
                                                                            std::string_view data_space_id,
                                                                            std::string_view case_id) const {
    // False here is a successful answer, distinct from the error that a contributed reading may
    // return.
    if (!appeal_support_) return false;
    return appeal_support_(connection, data_space_id, case_id);
}

void install_workbench_tool_contributions(std::shared_ptr<const WorkbenchToolContributions> contributions) {
    std::lock_guard lock(installed_mutex);
    installed = std::move(contributions);
}

std::shared_ptr<const WorkbenchToolContributions> installed_workbench_tool_contributions() {
    std::lock_guard lock(installed_mutex);
    // Storing the empty set makes later calls skip this branch, so the line is logged once, until
    // null is installed again.
    if (!installed) {
        // The program installs them before its first run; a list built
        // without them would quietly lack every practice area's tools.
        base::append_diagnostic_log_line(std::string(kNoToolContributionsInstalled));
        installed = std::make_shared<const WorkbenchToolContributions>();
    }
    // The returned copy shares ownership, so a caller's set outlives a later install.
    return installed;
}

}  // namespace qm::run_contract

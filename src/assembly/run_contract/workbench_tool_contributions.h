// The practice areas' tools of a case-bound workbench run, contributed to
// its list from outside the assembly. Each contribution takes one place of
// the list's fixed order; the list builder asks for each place where its
// tools stand, so the order stays the list's own. The program's composition
// installs the contributions once, before any run is built.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assembly/run_contract/workbench_tool_lists.h"
#include "foundation/db/connection.h"
#include "models/host_tools/host_tools.h"
#include "tools/connector_road/road.h"

namespace qm::run_contract {

// The places of a case run's practice tools, in the list's order: a
// diligence case's tools after the material reads, the DingTalk minutes
// after the workspace documents, the execution award lookup after the
// adversarial review; then the
// scope-bound families, before the connector tools for a run built without
// scope, after them for a run with its case's scope; last the lead research
// of a lead-research run.
enum class CaseToolPlace {
    diligence,
    minutes,
    execution_award,
    courier,
    court_delivery,
    appeal_deadline,
    criminal_writes,
    element_documents,
    judge_appeals,
    opposing_lawyer,
    person_lookup,
    lead_research,
};

// The places of a standalone workspace's practice tools: the Word export of
// a drafting workspace after the workspace documents, the person lookup
// after the connector tools.
enum class StandaloneToolPlace {
    drafting_export,
    person_lookup,
};

// What a family is built from: the list's input, the case's one active
// workspace and the run's settings. A family built for no scope refuses
// every call.
struct CaseToolContext {
    const CaseWorkbenchToolInput& input;
    std::string workspace_id;
    // The settings document of the run; null when it could not be read.
    std::shared_ptr<const settings::V5Settings> loaded;
    // The run's case scope; null: the families are built for no scope.
    const HostToolCaseScope* case_scope = nullptr;
    // The run as the connector road binds it, with a case scope only.
    std::optional<connector_road::RunBinding> road_binding;
    // The unthrottled rescan of a case's material folder.
    std::function<std::expected<void, std::string>(std::string_view, std::string_view)> rescan_materials;
};

using CaseToolContribution = std::function<host_tools::ToolSet(const CaseToolContext&)>;

// What a standalone workspace's practice tool is built from.
struct StandaloneToolContext {
    const StandaloneWorkbenchToolInput& input;
    // The settings document of the run; null when it could not be read.
    std::shared_ptr<const settings::V5Settings> loaded;
    // The unthrottled rescan of a case's material folder.
    std::function<std::expected<void, std::string>(std::string_view, std::string_view)> rescan_materials;
};

using StandaloneToolContribution = std::function<host_tools::ToolSet(const StandaloneToolContext&)>;

// Whether the case of a list has an appeal deadline to record, read on the
// list's connection before anything else; a failure refuses the list.
using AppealSupport =
    std::function<std::expected<bool, std::string>(db::Connection&, std::string_view data_space_id,
                                                   std::string_view case_id)>;

class WorkbenchToolContributions {
public:
    // Registering a place again replaces its contribution.
    void add(CaseToolPlace place, CaseToolContribution contribution);
    // The tools of that place; none when nothing was contributed to it.
    host_tools::ToolSet case_tools(CaseToolPlace place, const CaseToolContext& context) const;
    void add(StandaloneToolPlace place, StandaloneToolContribution contribution);
    host_tools::ToolSet standalone_tools(StandaloneToolPlace place, const StandaloneToolContext& context) const;

    void set_appeal_support(AppealSupport support) { appeal_support_ = std::move(support); }
    // Without a contributed reading no case has appeal support.
    std::expected<bool, std::string> appeal_supported(db::Connection& connection, std::string_view data_space_id,
                                                      std::string_view case_id) const;

private:
    std::map<CaseToolPlace, CaseToolContribution> case_places_;
    std::map<StandaloneToolPlace, StandaloneToolContribution> standalone_places_;
    AppealSupport appeal_support_;
};

// Installs the contributions every list is built with from then on; null
// takes them all away.
void install_workbench_tool_contributions(std::shared_ptr<const WorkbenchToolContributions> contributions);
// The installed contributions; never null. Asked before any is installed
// it logs kNoToolContributionsInstalled and gives an empty set, whose lists
// carry no practice tool.
std::shared_ptr<const WorkbenchToolContributions> installed_workbench_tool_contributions();
inline constexpr std::string_view kNoToolContributionsInstalled =
    "[workbench] operation=build_tool_list no practice tool contributions installed: the run's list carries none "
    "of the practice areas' tools";

}  // namespace qm::run_contract

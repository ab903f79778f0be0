// The host tools of a workbench agent run, in their fixed order: the list a
// run bound to one case gets, and the list of a run in one of the lawyer's
// own standalone workspaces. Every caller that runs an agent on a case or
// a standalone workspace takes its tools from here (the two passes of a
// workbench turn, and the resume of a paused run).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_reads/catalog_material_text.h"
#include "foundation/base/coded_error.h"
#include "foundation/base/paths.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "models/promptvault/scenario_contract.h"
#include "assembly/run_contract/run_settings.h"
#include "foundation/settings/v5_settings.h"

namespace qm::credentials {
class CredentialBroker;
}
namespace qm::connector_road {
struct ConnectorRoadHost;
}

namespace qm::diligence_agent {
class SectionExtractModel;
}

namespace qm::run_contract {

// What the connector tools of a run are built from.
struct WorkbenchConnectorEnv {
    // The settings document of the run; null: it is read from the paths.
    std::shared_ptr<const settings::V5Settings> loaded;
    std::shared_ptr<const credentials::CredentialBroker> broker;
    // Which enhanced web research services have a usable credential.
    bool exa_available = false, firecrawl_available = false;
    const core::Clock* clock = nullptr;  // null: the system clock
    // The program's connector road (the ledger, the legal-data family);
    // null: the run gets no legal-data tools.
    std::shared_ptr<const connector_road::ConnectorRoadHost> road;
};

struct CaseWorkbenchToolInput {
    std::optional<HostToolScope> scope;  // none: a run without scope (a resumed run)
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    std::string data_space_id, case_file_id;
    std::optional<std::string> editor_document_id;
    // The run's read ledger of the case-document tools; null: none.
    std::shared_ptr<case_reads::MaterialReadLedger> read_ledger;
    WorkbenchConnectorEnv connectors;
    // The model of a diligence case's table extraction; null: the program's
    // material-processing model.
    std::shared_ptr<const diligence_agent::SectionExtractModel> section_extract_model;
};

// The text of a case without exactly one active case workspace.
inline constexpr std::string_view kCaseWorkspaceNotUnique = "resume V5 案件 scope 已失效或活动工作台不唯一";
// The text of a workspace that is no longer a live standalone workspace.
inline constexpr std::string_view kStandaloneWorkspaceGone = "standalone 工作区已失效";
// The codes of a tool list's failure: the workspace changed under the run
// (kCaseWorkspaceNotUnique, kStandaloneWorkspaceGone), or any other.
inline constexpr std::string_view kWorkspaceScopeChangedCode = "workspace_scope_changed";
inline constexpr std::string_view kToolsUnavailableCode = "tools_unavailable";

// The tools of a case-bound run, or why the case cannot have them (its
// appeal support or scenario unreadable, or not exactly one active case
// workspace). Reads the database, writes nothing.
std::expected<host_tools::ToolSet, base::CodedError> build_case_workbench_tools_coded(
    const CaseWorkbenchToolInput& input);
// The same with the failure's sentence.
std::expected<host_tools::ToolSet, std::string> build_case_workbench_tools(const CaseWorkbenchToolInput& input);

struct StandaloneWorkbenchToolInput {
    std::optional<HostToolScope> scope;
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    std::string data_space_id, workspace_id;
    std::optional<std::string> editor_document_id;
    WorkbenchConnectorEnv connectors;
};
// The tools of a run in a standalone user workspace, or why it cannot have
// them (the workspace is no longer a live standalone one, or its kind
// cannot be read).
std::expected<host_tools::ToolSet, base::CodedError> build_standalone_workbench_tools_coded(
    const StandaloneWorkbenchToolInput& input);
// The same with the failure's sentence.
std::expected<host_tools::ToolSet, std::string> build_standalone_workbench_tools(
    const StandaloneWorkbenchToolInput& input);

// The names a case of that scenario loses at the end of its list (the
// appeal-deadline tool also without appeal support).
std::vector<std::string> case_scenario_tools_removed(promptvault::WorkbenchScenario scenario, bool appeal_supported);

}  // namespace qm::run_contract

// The host tools of a workbench turn, built twice under the same rules:
// once before the live session is prepared (the preview, whose sorted names
// the session freezes) and once bound to the prepared run (the tools the run
// calls). The last filters follow once the turn's task type is known.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/requests.h"
#include "agent/web_research/web_research.h"
#include "foundation/base/paths.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "case/case_reads/catalog_material_text.h"
#include "models/promptvault/scenario_contract.h"
#include "assembly/run_contract/connector_credentials.h"
#include "assembly/run_contract/run_settings.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/v5_settings.h"
#include "models/skills/agent_tools.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::credentials {
class CredentialBroker;
}

namespace qm::connector_road {
struct ConnectorRoadHost;
}

namespace qm::run_contract {

// The two scope kinds a turn may run in; every other kind is refused
// before the tools are built.
enum class ToolWorkspace { case_workspace, standalone };

// What the tools of a turn depend on.
struct ToolSurfaceTurn {
    ToolWorkspace workspace = ToolWorkspace::standalone;
    bool skill_assistant = false;    // a skill library assistant workspace
    bool remote_navigation = false;  // the turn came with a remote navigation surface
    std::string data_space_id, principal_id, workspace_id;
    std::optional<std::string> case_id, editing_target_id;
    bool execution_report_run = false;  // the turn names an execution report kind
    bool execution_page = false;        // the turn is on one of the execution pages
    // The tools the turn's governed action adds, and those every governed
    // action of the registered desks adds: a case run keeps only its own
    // action's.
    std::vector<std::string> action_tools, governed_tools;
    std::optional<promptvault::ScenarioContract> scenario_contract;
    // The case read tools' ledger of the run; none: they keep none.
    std::shared_ptr<case_reads::MaterialReadLedger> read_ledger;
};

// Tool families other parts of the program build. An empty port adds
// nothing to the list.
struct ToolSurfacePorts {
    // The skill library assistant's tools; while empty such a workspace gets
    // the research tools of the services that are available.
    std::function<std::expected<host_tools::ToolSet, std::string>()> skill_assistant_tools;
    // The remote full-case navigation surface's tools; none when the surface
    // came without its identity.
    std::function<std::optional<host_tools::ToolSet>()> remote_navigation_tools;
    // The hearing assistant's tools of a conversation that belongs to a
    // hearing session (empty for any other), or why they could not be built.
    std::function<std::expected<host_tools::ToolSet, std::string>()> hearing_tools;
    // The execution page's rewrite of the list, or its refusal.
    std::function<std::expected<void, std::string>(host_tools::ToolSet&)> execution_surface;
    // Whether this build offers `inspect_visual_material` at all.
    bool vision_tool = false;
};

// What the tools are built from.
struct ToolSurfaceEnv {
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    // The settings document of the turn (its service addresses, web search
    // choice and knowledge base); null when it could not be read.
    std::shared_ptr<const settings::V5Settings> loaded;
    std::shared_ptr<const credentials::CredentialBroker> broker;
    ConnectorCredentials connectors;
    // Reads a credential's state for the skill-library run's research tools;
    // null: the broker's.
    credentials::CredentialMetadataReader read_credential;
    ToolSurfacePorts ports;
    // Times the research keys and the web search leases; must outlive the
    // tools. Null: the system clock.
    const core::Clock* clock = nullptr;
    // The program's connector road; null: no legal-data tools.
    std::shared_ptr<const connector_road::ConnectorRoadHost> road;
};

// The environment of a turn's tools: its database, paths and settings
// document, the program's broker and connector road (null: no legal-data
// tools), and the connector credentials as the broker holds them now, read
// under the run settings. `clock` times them and the tools; null: the
// system clock. The ports stay empty.
ToolSurfaceEnv tool_surface_env(std::shared_ptr<const db::V5Database> database, base::V5Paths paths,
                                std::shared_ptr<const settings::V5Settings> loaded,
                                const settings::Settings& ai_settings,
                                std::shared_ptr<const credentials::CredentialBroker> broker,
                                std::shared_ptr<const connector_road::ConnectorRoadHost> road,
                                const core::Clock* clock = nullptr);

// The vision placeholder's fixed code and message before the binding.
inline constexpr std::string_view kVisionPlaceholderCode = "visual_source_unavailable";
inline constexpr std::string_view kVisionPlaceholderMessage = "视觉来源将在工具执行前由 Host 冻结";

// The tools of a skill-library run, in this order: the four skill tools
// (each with its own copy of the scope), `ask_user`, the plain `web_search`
// and `web_fetch`; then `exa_search` and `exa_contents` when the Exa
// credential is usable, `firecrawl_search` and `firecrawl_scrape` when the
// Firecrawl one is. Exa is asked first; when its question fails Firecrawl is
// not asked, and when either fails no research tool is added (silently).
// Nothing among them installs, enables or removes a skill, or reaches
// cases, materials or workspace files.
host_tools::ToolSet skill_library_run_tools(const skills::SkillToolScope& scope,
                                            const web_research::WebResearchConfig& research,
                                            const credentials::CredentialMetadataReader& read_credential,
                                            core::SystemTime now);

// The first pass: what the session may use.
struct ToolPreview {
    // The tools of the first pass, in their order; only their names go on,
    // so no definitions are built for them.
    host_tools::ToolSet tools;
    std::vector<std::string> allowed_names;  // sorted, without duplicates
    std::vector<std::string> withheld_names;
    bool cloud_browser = false;
};
std::expected<ToolPreview, std::string> preview_run_tools(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& env);

// What the second pass binds to: the prepared run and its vision tool.
struct RunToolBinding {
    std::string run_id, session_id;
    // None for a skill library assistant and for a turn of the execution
    // workspace; the case tools take its case.
    std::optional<HostToolScope> scope;
    // No execution report kind, no skill library assistant, a prepared
    // session with an agent runtime.
    bool vision_surface = false;
    // Takes the placeholder's place; none: this turn offers no vision.
    std::unique_ptr<host_tools::HostTool> vision_tool;
    bool vision_route_available = false;  // the tool reads pages, not a reason code
};

// The tools the run calls, as the live session bridge takes them.
struct BoundRunTools {
    std::shared_ptr<agent_host::RunToolHost> host;
    std::vector<agent_protocol::PiToolDefinition> definitions;
    bool vision_discoverable = false;     // `inspect_visual_material` is in the list
    bool vision_route_available = false;  // and reads pages this turn
};
std::expected<BoundRunTools, std::string> bind_run_tools(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& env,
                                                         RunToolBinding binding);

// The last filters, once the task type is known: a cross-examination task
// loses `ask_user`; a turn whose desk's gate holds tools back loses those.
void apply_task_tool_filters(BoundRunTools& tools, std::optional<workbench_messages::WorkbenchTaskType> task_type,
                             const std::vector<std::string>& held_tools);

}  // namespace qm::run_contract

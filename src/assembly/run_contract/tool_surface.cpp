// The tool families of a turn: a case workspace gets the list of a
// case-bound run, a standalone workspace the list of a standalone run (both
// in workbench_tool_lists), a skill library assistant the research tools.
// Both passes apply the same removals in the same order.
#include "assembly/run_contract/tool_surface.h"

#include <algorithm>
#include <set>

#include "agent/agent_tools/catalog.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "agent/web_research/web_research.h"
#include "agent/web_research/web_service.h"
#include "case/materials/visual_inspection_tool.h"
#include "assembly/run_contract/failure_text.h"
#include "assembly/run_contract/workbench_tool_lists.h"

namespace qm::run_contract {

namespace {

using host_tools::ToolSet;

// Refusals built here go through the failure text helpers, so raw error text is not handed on as
// it came.
std::unexpected<std::string> refuse(std::string_view text) {
    return std::unexpected(sanitize_ai_failure_text(text));
}
std::unexpected<std::string> refuse(std::string_view prefix, std::string_view detail) {
    return std::unexpected(wrap_failure(prefix, detail));
}

// Returns a reference to a clock the environment does not own, so that clock must outlive its use.
// A null pointer means the system clock.
const core::Clock& clock_of(const ToolSurfaceEnv& env) { return env.clock ? *env.clock : core::system_clock_instance(); }

// Dropped tools are destroyed with their owning pointers, so no pointer to one may be held across
// a call.
template <class Keep>
void keep_only(ToolSet& tools, Keep keep) {
    std::erase_if(tools, [&](const std::unique_ptr<host_tools::HostTool>& t) { return !keep(t->name()); });
}

// Names that are not in the set are ignored, so callers can pass a whole list of withheld names
// without checking it first.
void remove_names(ToolSet& tools, const std::vector<std::string>& names) {
    keep_only(tools, [&](const std::string& n) { return std::find(names.begin(), names.end(), n) == names.end(); });
}

web_research::WebResearchConfig research_config(const ToolSurfaceEnv& env) {
    return web_research::web_research_config(env.loaded.get(), web_research::research_key_resolver(env.broker, clock_of(env)));
}

// The two research flags come from the credentials already read into the environment, so the
// connector tools follow the same reading as the removals.
WorkbenchConnectorEnv connector_env(const ToolSurfaceEnv& env) {
    WorkbenchConnectorEnv c;
    c.loaded = env.loaded;
    c.broker = env.broker;
    c.exa_available = env.connectors.research.exa;
    c.firecrawl_available = env.connectors.research.firecrawl;
    c.clock = env.clock;
    c.road = env.road;
    return c;
}

// The tools of a case or standalone workspace: the first pass builds them
// without scope, the second with the run's.
std::expected<ToolSet, std::string> workspace_tools(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& env,
                                                    const std::optional<std::string>& case_id,
                                                    const std::optional<HostToolScope>& scope) {
    // The case id decides the list. The case branch also passes on the read ledger, while the
    // standalone branch is bound to the workspace id instead.
    if (case_id) {
        CaseWorkbenchToolInput in;
        in.scope = scope;
        in.database = env.database;
        in.paths = env.paths;
        in.data_space_id = turn.data_space_id;
        in.case_file_id = *case_id;
        in.editor_document_id = turn.editing_target_id;
        in.read_ledger = turn.read_ledger;
        in.connectors = connector_env(env);
        return build_case_workbench_tools(in);
    }
    StandaloneWorkbenchToolInput in;
    in.scope = scope;
    in.database = env.database;
    in.paths = env.paths;
    in.data_space_id = turn.data_space_id;
    in.workspace_id = turn.workspace_id;
    in.editor_document_id = turn.editing_target_id;
    in.connectors = connector_env(env);
    return build_standalone_workbench_tools(in);
}

// The pass changes only the wording of refusals; the scope is what tells a bound tool list from a
// preview.
enum class Pass { preview, bind };

// Step 1 of both passes: the tools of the workspace, or an empty list for an
// execution report run.
std::expected<ToolSet, std::string> base_tools(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& env, Pass pass,
                                               const std::optional<HostToolScope>& scope = std::nullopt) {
    const bool bind = pass == Pass::bind;
    // Comes first, so a report run gets the empty list even when it is also a skill assistant turn
    // or lacks a case id.
    if (turn.execution_report_run) return ToolSet{};
    if (turn.skill_assistant) {
        // The port's list replaces the default list as a whole, and its error ends the pass.
        if (env.ports.skill_assistant_tools) {
            auto tools = env.ports.skill_assistant_tools();
            if (!tools) return refuse(tools.error());
            return std::move(*tools);
        }
        // The environment's own reader is preferred; one is made from the broker only when none
        // was given.
        const auto read = env.read_credential ? env.read_credential : broker_credential_reader(env.broker);
        return skill_library_run_tools({env.paths, turn.data_space_id, env.database}, research_config(env), read,
                                       clock_of(env).now());
    }
    if (turn.workspace == ToolWorkspace::case_workspace) {
        if (!turn.case_id)
            return refuse(bind ? "案件工作台缺少案件身份，无法绑定工具" : "案件工作台缺少案件身份，无法加载工具");
        return workspace_tools(turn, env, turn.case_id, scope);
    }
    if (turn.remote_navigation) {
        // A missing port and a failed one differ: without the port the turn gets an empty list,
        // while a port that returns nothing is refused.
        std::optional<ToolSet> tools = env.ports.remote_navigation_tools ? env.ports.remote_navigation_tools()
                                                                         : std::optional<ToolSet>(ToolSet{});
        if (!tools) return refuse("远程全案导航工具面身份缺失");
        return std::move(*tools);
    }
    // Passes no case id on purpose: a standalone workspace gets the standalone list even if the
    // turn carries a case.
    return workspace_tools(turn, env, std::nullopt, scope);
}

void keep_scenario_tools(const ToolSurfaceTurn& turn, ToolSet& tools) {
    // A contract that is not exclusive removes nothing. An exclusive one is the complete list, so
    // with no names in it every tool goes.
    if (!turn.scenario_contract || !turn.scenario_contract->tools_exclusive) return;
    const auto& allowed = turn.scenario_contract->tool_names;
    keep_only(tools, [&](const std::string& n) { return std::find(allowed.begin(), allowed.end(), n) != allowed.end(); });
}

void remove_withheld(const ToolSurfaceEnv& env, ToolSet& tools) {
    remove_names(tools, env.connectors.research.withheld);
    // Both browser tools depend on the one connector and leave together.
    if (!env.connectors.cloud_browser) remove_names(tools, {"cloud_browser_quick_action", "cloud_browser_session"});
}

// A turn off the execution page passes unchanged. On the page a case id is required, even when no
// port is there to rewrite the tools.
std::expected<void, std::string> apply_execution_page(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& env,
                                                      ToolSet& tools) {
    if (!turn.execution_page) return {};
    if (!turn.case_id) return refuse("执行工作台缺少案件身份");
    if (!env.ports.execution_surface) return {};
    // Only the error of the result is read, so the port must make its changes in the set it is
    // given.
    if (auto rewritten = env.ports.execution_surface(tools); !rewritten) return refuse(rewritten.error());
    return {};
}

// Without the port this does nothing. Both passes call it after remove_withheld, so that removal
// does not touch the tools added here.
std::expected<void, std::string> add_hearing_tools(const ToolSurfaceEnv& env, ToolSet& tools, Pass pass) {
    if (!env.ports.hearing_tools) return {};
    auto hearing = env.ports.hearing_tools();
    if (!hearing)
        return refuse(pass == Pass::bind ? "绑定庭审助手工具失败：" : "加载庭审助手工具失败：", hearing.error());
    for (auto& t : *hearing) agent_tools::install_replacing(tools, std::move(t));
    return {};
}

// The tools the turn's governed action adds; a skill library assistant
// runs no governed action.
const std::vector<std::string>& action_tools_of(const ToolSurfaceTurn& turn) {
    // A static empty list lets the function return a reference in both cases. The other reference
    // is into `turn` and lives as long as it does.
    static const std::vector<std::string> kNone;
    return turn.skill_assistant ? kNone : turn.action_tools;
}

// The governed tools a case run of this turn goes without.
std::vector<std::string> governed_tools_withheld(const ToolSurfaceTurn& turn) {
    // Takes the turn's own action tools out of the governed ones: governed {a, b, c} with action
    // tools {b} withholds {a, c}. For a skill assistant the own list is empty, so all governed
    // names are withheld.
    const auto& own = action_tools_of(turn);
    std::vector<std::string> out;
    for (const auto& name : turn.governed_tools)
        if (std::find(own.begin(), own.end(), name) == own.end()) out.push_back(name);
    return out;
}

// Stands in the list where the visual tool belongs. The preview leaves it there; bind_run_tools
// later overrides it with the run's real tool.
std::unique_ptr<host_tools::HostTool> vision_placeholder() {
    return agent_tools::unavailable_visual_material_tool(std::string(kVisionPlaceholderCode),
                                                         std::string(kVisionPlaceholderMessage));
}

}  // namespace

// Gathers what both passes need and reads the connector credentials once, so passes that share
// this environment judge the connectors by the same state.
ToolSurfaceEnv tool_surface_env(std::shared_ptr<const db::V5Database> database, base::V5Paths paths,
                                std::shared_ptr<const settings::V5Settings> loaded,
                                const settings::Settings& ai_settings,
                                std::shared_ptr<const credentials::CredentialBroker> broker,
                                std::shared_ptr<const connector_road::ConnectorRoadHost> road,
                                const core::Clock* clock) {
    ToolSurfaceEnv env;
    env.database = std::move(database);
    env.paths = std::move(paths);
    env.loaded = std::move(loaded);
    // Has to be made before `broker` is moved from below, and the connector reading on the next
    // line already uses it.
    env.read_credential = broker_credential_reader(broker);
    env.connectors = read_connector_credentials(ai_settings, env.read_credential,
                                                (clock ? *clock : core::system_clock_instance()).now());
    env.broker = std::move(broker);
    // Borrowed, not owned: the clock must outlive the environment.
    env.clock = clock;
    env.road = std::move(road);
    return env;
}

// The library, question and web service tools are there in every case; the research tools join
// only when both connector states could be read.
ToolSet skill_library_run_tools(const skills::SkillToolScope& scope, const web_research::WebResearchConfig& research,
                                const credentials::CredentialMetadataReader& read_credential, core::SystemTime now) {
    ToolSet tools = skills::skill_library_tools(scope);
    tools.push_back(agent_tools::ask_user_tool());
    tools.push_back(web_research::web_service_tool(std::nullopt, false));
    tools.push_back(web_research::web_service_tool(std::nullopt, true));
    const auto exa = credential_usable(read_credential, kExaConnectorId, now);
    // Tests whether the state could be read, not whether the key is usable. A key read as unusable
    // goes on as false to web_research_tools, while a failed reading returns the list without
    // research tools.
    if (!exa) return tools;
    const auto firecrawl = credential_usable(read_credential, kFirecrawlConnectorId, now);
    if (!firecrawl) return tools;
    for (auto& t : web_research::web_research_tools(research, *exa, *firecrawl)) tools.push_back(std::move(t));
    return tools;
}

// Shows what a run would offer without binding anything to one: no scope, a placeholder for vision
// and web tools without a run. It also gathers the names, including those the governed action
// adds.
std::expected<ToolPreview, std::string> preview_run_tools(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& env) {
    auto built = base_tools(turn, env, Pass::preview);
    if (!built) return std::unexpected(built.error());
    ToolSet tools = std::move(*built);
    // Added before the filter so that an exclusive scenario contract can take it out again.
    if (env.ports.vision_tool && !turn.execution_report_run && !turn.skill_assistant)
        tools.push_back(vision_placeholder());
    keep_scenario_tools(turn, tools);
    remove_withheld(env, tools);
    web_research::install_web_research_tools(tools, std::nullopt);
    if (auto done = apply_execution_page(turn, env, tools); !done) return std::unexpected(done.error());
    if (auto done = add_hearing_tools(env, tools, Pass::preview); !done) return std::unexpected(done.error());

    ToolPreview preview;
    // The set removes duplicates and sorts: tools "web_search" and "ask_user" with the action tool
    // "ask_user" give "ask_user", "web_search".
    std::set<std::string> names;
    for (const auto& t : tools) names.insert(t->name());
    names.insert(action_tools_of(turn).begin(), action_tools_of(turn).end());
    preview.allowed_names.assign(names.begin(), names.end());
    preview.withheld_names = env.connectors.research.withheld;
    preview.cloud_browser = env.connectors.cloud_browser;
    // Moved last, since the names above are read from the tools.
    preview.tools = std::move(tools);
    return preview;
}

// Builds the list again for a real run, with the run's scope, vision tool and web binding, and
// puts it into a host together with the definitions made from it. An error at any step returns no
// host.
std::expected<BoundRunTools, std::string> bind_run_tools(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& env,
                                                         RunToolBinding binding) {
    ToolSurfaceTurn bound_turn = turn;
    // Has to happen before base_tools, which refuses a case workspace without a case id. The
    // turn's own case id wins; the scope only fills a gap.
    if (binding.scope && !bound_turn.case_id) bound_turn.case_id = host_tool_scope_case_id(*binding.scope);
    auto built = base_tools(bound_turn, env, Pass::bind, binding.scope);
    if (!built) return std::unexpected(built.error());
    ToolSet tools = std::move(*built);
    // Needs both the surface and a tool. The answer is kept because the tool is moved away further
    // down.
    const bool vision = binding.vision_surface && binding.vision_tool;
    // The placeholder goes in early so that the removals and the execution page see the tool's
    // name; the real tool takes over after them.
    if (vision) tools.push_back(vision_placeholder());
    remove_withheld(env, tools);
    if (turn.workspace == ToolWorkspace::case_workspace) remove_names(tools, governed_tools_withheld(turn));
    if (auto done = apply_execution_page(bound_turn, env, tools); !done) return std::unexpected(done.error());
    if (auto done = add_hearing_tools(env, tools, Pass::bind); !done) return std::unexpected(done.error());
    if (vision) web_research::override_host_tool(tools, std::move(binding.vision_tool));
    // Runs after the hearing and vision tools are in, so an exclusive contract also bounds those.
    keep_scenario_tools(turn, tools);
    // Binding can fail, so it is done only when a web tool is still left after the filters; a run
    // without one cannot be refused for it.
    if (host_tools::find_tool_by_name(tools, "web_search") || host_tools::find_tool_by_name(tools, "web_fetch")) {
        auto web = web_research::bind_web_research_for_run(binding.run_id, env.loaded.get(), env.broker, clock_of(env));
        if (!web) return refuse(web.error().message);
        web_research::install_web_research_tools(tools, std::move(*web));
    }

    BoundRunTools out;
    out.host = std::make_shared<agent_host::RunToolHost>();
    out.host->context.database = env.database;
    out.host->context.case_id = bound_turn.case_id;
    out.host->context.workspace_id = turn.workspace_id;
    // Looked up in the final list before it is moved into the host. A route counts as available
    // only if the tool itself is still there, whatever the binding says.
    out.vision_discoverable = host_tools::find_tool_by_name(tools, materials::kVisualInspectionToolName) != nullptr;
    out.vision_route_available = out.vision_discoverable && binding.vision_route_available;
    out.host->tools = std::move(tools);
    // Made from the host's finished list, so that the model is told of the tools the host holds
    // and no others.
    out.definitions = agent_host::pi_tool_definitions(out.host->tools);
    return out;
}

// Narrows a bound list further for one task, then brings the vision flags and definitions back in
// line with it. Without a host there is nothing to filter.
void apply_task_tool_filters(BoundRunTools& tools, std::optional<workbench_messages::WorkbenchTaskType> task_type,
                             const std::vector<std::string>& held_tools) {
    if (!tools.host) return;
    ToolSet& set = tools.host->tools;
    // The count before the filters shows whether they removed something. Definitions are also
    // rebuilt when their own count is off: 12 tools before and after but 11 definitions still
    // leads to a rebuild.
    const std::size_t before = set.size();
    if (task_type == workbench_messages::WorkbenchTaskType::CrossExamination) remove_names(set, {"ask_user"});
    remove_names(set, held_tools);
    tools.vision_discoverable = host_tools::find_tool_by_name(set, materials::kVisualInspectionToolName) != nullptr;
    // The flag can only go from true to false here: a route that was not available at binding is
    // not opened by filtering.
    tools.vision_route_available = tools.vision_route_available && tools.vision_discoverable;
    // The filters only remove tools: the definitions change only when they did.
    if (set.size() != before || tools.definitions.size() != set.size())
        tools.definitions = agent_host::pi_tool_definitions(set);
}

}  // namespace qm::run_contract

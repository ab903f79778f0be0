// The host tools of an execution tab's turn: the case tools, the local
// knowledge base's tools while the knowledge base is enabled, the research
// tools of the services that are available and the skill reader over its
// frozen set, trimmed for the tab, then the execution report tools of its
// tab.
#include <algorithm>

#include "agent_tools/case_run_tools.h"
#include "agent_tools/company_report.h"
#include "agent_tools/execution_tools.h"
#include "agent_tools/kb_edit_tools.h"
#include "agent_tools/kb_read_tool.h"
#include "agent_tools/kb_web_capture.h"
#include "agent_tools/legal_skill_reader.h"
#include "agent_tools/run_tool_sets.h"
#include "agent_tools/web_research.h"
#include "agent_tools/web_service.h"
#include "agent_tools/workspace_documents.h"
#include "case_reads/material_tools.h"

namespace qm::agent_tools {

namespace {

void remove_named(host_tools::ToolSet& tools, std::initializer_list<std::string_view> names) {
    std::erase_if(tools, [&](const std::unique_ptr<host_tools::HostTool>& tool) {
        const std::string name = tool->name();
        return std::find(names.begin(), names.end(), name) != names.end();
    });
}

void append_all(host_tools::ToolSet& to, host_tools::ToolSet from) {
    for (auto& tool : from) to.push_back(std::move(tool));
}

}  // namespace

void install_replacing(host_tools::ToolSet& tools, std::unique_ptr<host_tools::HostTool> tool) {
    const std::string name = tool->name();
    std::erase_if(tools, [&](const std::unique_ptr<host_tools::HostTool>& t) { return t->name() == name; });
    tools.push_back(std::move(tool));
}

host_tools::ToolSet run_tool_set(const RunToolEnv& env) {
    host_tools::ToolSet tools;
    if (env.case_scope) tools = case_run_tool_set(*env.case_scope);
    if (env.workspace) {
        for (auto& tool : workspace_document_tools(env.workspace)) install_replacing(tools, std::move(tool));
    }
    if (env.kb.kb_root) {
        tools.push_back(save_local_kb_material_tool(env.kb));
        append_all(tools, kb_editing_tools(env.kb));
        tools.push_back(save_company_report_tool(
            env.kb.kb_root, env.kb.clock ? *env.kb.clock : core::system_clock_instance()));
    }
    append_all(tools, local_kb_tools(kb_location(env.kb.kb_root)));
    if (env.research) append_all(tools, web_research_tools(*env.research, env.exa_available, env.firecrawl_available));
    if (env.web_service) install_web_research_tools(tools, env.web_service);
    if (env.frozen_skills) install_replacing(tools, read_legal_skill_tool(*env.frozen_skills));

    if (!env.execution) return {};
    const ExecutionReportToolsSpec& spec = *env.execution;
    remove_named(tools, {"list_artifacts", "read_artifact", "save_local_kb_material", "save_company_report"});
    if (spec.correction) remove_named(tools, {"ask_user"});
    if (env.execution_report_run) tools.clear();
    host_tools::ToolSet execution = execution_report_tools(spec);
    // A report run reads the case's materials right after the tab's context.
    if (env.execution_report_run && env.case_scope && !execution.empty()) {
        tools.push_back(std::move(execution.front()));
        execution.erase(execution.begin());
        const CaseRunToolScope& scope = *env.case_scope;
        append_all(tools, case_reads::read_only_material_tool_for_case(scope.database, scope.paths, scope.data_space_id,
                                                                       scope.case_id));
    }
    append_all(tools, std::move(execution));
    return tools;
}

}  // namespace qm::agent_tools

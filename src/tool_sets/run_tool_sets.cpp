// The tool sets of runs: the whole catalog's entries whose owners are not
// part of this build, the built tools of a case run, and the host tools of an
// execution tab's turn (the case tools, the local knowledge base's tools
// while the knowledge base is enabled, the research tools of the services
// that are available and the skill reader over its frozen set, trimmed for
// the tab, then the execution report tools of its tab).
#include <algorithm>

#include "case_doc_tools/case_doc_tools.h"
#include "agent_tools/catalog.h"
#include "element_documents/element_documents.h"
#include "law_tools/law_tools.h"
#include "case_domain/feature_records.h"
#include "sticky_notes/sticky_note_host_tools.h"
#include "kb_tools/company_report.h"
#include "kb_tools/kb_edit_tools.h"
#include "kb_tools/kb_read_tool.h"
#include "kb_tools/kb_web_capture.h"
#include "kb_tools/legal_skill_reader.h"
#include "tool_sets/run_tool_sets.h"
#include "web_research/web_research.h"
#include "web_research/web_service.h"
#include "workspace_tools/workspace_documents.h"
#include "case_reads/material_tools.h"

namespace qm::tool_sets {

namespace {

void append_all(host_tools::ToolSet& to, host_tools::ToolSet from) {
    for (auto& tool : from) to.push_back(std::move(tool));
}

}  // namespace

host_tools::ToolSet unavailable_catalog_tools() {
    host_tools::ToolSet tools = agent_tools::unavailable_entry_tools();
    for (auto& tool : law_tools::build_law_db_tools(law_tools::LawSourceKind::local_file, std::nullopt)) tools.push_back(std::move(tool));
    tools.push_back(law_tools::law_semantic_search_tool(law_tools::LawSourceKind::local_file));
    tools.push_back(element_documents::element_document_tool(std::nullopt, false));
    tools.push_back(agent_tools::unavailable_tool(case_domain::read_case_overview_change_set_tool()));
    tools.push_back(agent_tools::unavailable_tool(case_domain::write_case_overview_report_tool()));
    tools.push_back(agent_tools::unavailable_tool(case_domain::query_and_track_courier_tool()));
    return tools;
}

std::vector<std::string> unavailable_catalog_tool_names() {
    std::vector<std::string> names;
    for (const auto& tool : unavailable_catalog_tools()) names.push_back(tool->name());
    return names;
}

host_tools::ToolSet case_run_tool_set(const case_doc_tools::CaseRunToolScope& scope) {
    host_tools::ToolSet tools =
        case_reads::read_only_material_tool_for_case(scope.database, scope.paths, scope.data_space_id, scope.case_id);
    tools.push_back(std::make_unique<sticky_notes::ReadCaseStickyNoteHostTool>(scope.paths.notes_dir));
    tools.push_back(std::make_unique<sticky_notes::WriteCaseStickyNoteHostTool>(scope.paths.notes_dir));
    for (auto& tool : case_doc_tools::case_material_action_tools(scope)) tools.push_back(std::move(tool));
    tools.push_back(agent_tools::ask_user_tool());
    tools.push_back(agent_tools::update_task_plan_tool());
    return tools;
}

host_tools::ToolSet run_tool_set(const RunToolEnv& env) {
    host_tools::ToolSet tools;
    if (env.case_scope) tools = case_run_tool_set(*env.case_scope);
    if (env.workspace) {
        for (auto& tool : workspace_document_tools(env.workspace)) agent_tools::install_replacing(tools, std::move(tool));
    }
    if (env.kb.kb_root) {
        tools.push_back(save_local_kb_material_tool(env.kb));
        append_all(tools, kb_editing_tools(env.kb));
        tools.push_back(kb_tools::save_company_report_tool(
            env.kb.kb_root, env.kb.clock ? *env.kb.clock : core::system_clock_instance()));
    }
    append_all(tools, kb_tools::local_kb_tools(kb_tools::kb_location(env.kb.kb_root)));
    if (env.research) append_all(tools, web_research_tools(*env.research, env.exa_available, env.firecrawl_available));
    if (env.web_service) install_web_research_tools(tools, env.web_service);
    if (env.frozen_skills) agent_tools::install_replacing(tools, read_legal_skill_tool(*env.frozen_skills));
    return tools;
}

}  // namespace qm::tool_sets

// The tool sets of runs: the catalog entries whose owners are not part of
// this build, the built tools of a case run, and the tools a run's
// environment adds to them. The runs of a case or standalone workspace take
// theirs from the workbench tool lists; a turn on an execution tab gets its
// own from the execution report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_doc_tools/case_doc_tools.h"
#include "kb_tools/kb_edit_tools.h"
#include "kb_tools/legal_skill_reader.h"
#include "web_research/web_research.h"
#include "web_research/web_service.h"
#include "workspace_tools/workspace_documents.h"
#include "host_tools/host_tools.h"

namespace qm::tool_sets {

// The catalog entries of tools whose owning feature is not part of this
// build, in catalog order: each has its definition and answers every call
// with `tool_unavailable` and "本工具所属的功能尚未接入（<name>）".
host_tools::ToolSet unavailable_catalog_tools();
std::vector<std::string> unavailable_catalog_tool_names();

// The built tools of a case run, in catalog order: the three case-material
// tools, the sticky-note pair, the re-recognition request and the visual
// annotation, ask_user and update_task_plan.
host_tools::ToolSet case_run_tool_set(const case_doc_tools::CaseRunToolScope& scope);

struct RunToolEnv {
    // The bound case: its material, note, re-recognition and plan tools.
    std::optional<case_doc_tools::CaseRunToolScope> case_scope;
    // With a root (the local knowledge base is enabled): save_local_kb_material,
    // the four editing tools and save_company_report.
    kb_tools::KbToolEnv kb;
    // With a configuration: the research tools of the available services.
    std::optional<web_research::WebResearchConfig> research;
    bool exa_available = false;
    bool firecrawl_available = false;
    // The run's workspace: list_artifacts and read_artifact over its documents.
    std::shared_ptr<workspace_tools::WorkspaceToolContext> workspace;
    // With a binding: the settings-bound web_search / web_fetch in place of
    // any default ones the set holds.
    std::optional<web_research::WebServiceBinding> web_service;
    // The run's frozen skill set: one read_legal_skill over it.
    std::optional<std::vector<kb_tools::FrozenSkillEntry>> frozen_skills;
};
// The host tools of the run, in order: the case's tools, the workspace's
// documents, the local knowledge base's, the research tools and the skill
// reader.
host_tools::ToolSet run_tool_set(const RunToolEnv& env);

}  // namespace qm::tool_sets

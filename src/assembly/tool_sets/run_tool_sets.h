// The tool sets of runs: the catalog entries whose owners are not part of
// this build and the built tools of a case run. The runs of a case or
// standalone workspace take the rest of theirs from the workbench tool
// lists; a turn on an execution tab gets its own from the execution report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/case_doc_tools/case_doc_tools.h"
#include "tools/kb_tools/kb_edit_tools.h"
#include "tools/kb_tools/legal_skill_reader.h"
#include "agent/web_research/web_research.h"
#include "agent/web_research/web_service.h"
#include "tools/workspace_tools/workspace_documents.h"
#include "models/host_tools/host_tools.h"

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

}  // namespace qm::tool_sets

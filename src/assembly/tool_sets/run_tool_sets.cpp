// The tool sets of runs: the whole catalog's entries whose owners are not
// part of this build, and the built tools of a case run.
#include "tools/case_doc_tools/case_doc_tools.h"
#include "agent/agent_tools/catalog.h"
#include "tools/law_tools/law_tools.h"
#include "case/case_domain/feature_records.h"
#include "case/sticky_notes/sticky_note_host_tools.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "case/case_reads/material_tools.h"

namespace qm::tool_sets {

// Builds two separate lists of host tools: placeholders for catalog entries and the working tools
// of a case run. Both grow by appending in a fixed sequence, so the order of the statements is the
// order callers see. The placeholder list takes no input, while the case list draws its database,
// paths and ids from the scope passed in. The names function derives its answer from the
// placeholder list, so a tool added there shows up in both.
host_tools::ToolSet unavailable_catalog_tools() {
    host_tools::ToolSet tools = agent_tools::unavailable_entry_tools();
    for (auto& tool : law_tools::build_law_db_tools(law_tools::LawSourceKind::local_file, std::nullopt)) tools.push_back(std::move(tool));
    tools.push_back(law_tools::law_semantic_search_tool(law_tools::LawSourceKind::local_file));
    tools.push_back(agent_tools::unavailable_tool(case_domain::read_case_overview_change_set_tool()));
    tools.push_back(agent_tools::unavailable_tool(case_domain::write_case_overview_report_tool()));
    tools.push_back(agent_tools::unavailable_tool(case_domain::query_and_track_courier_tool()));
    return tools;
}

// Builds the full set just to read the names. The temporary set lives until the loop ends, and the
// strings returned do not depend on it.
std::vector<std::string> unavailable_catalog_tool_names() {
    std::vector<std::string> names;
    for (const auto& tool : unavailable_catalog_tools()) names.push_back(tool->name());
    return names;
}

host_tools::ToolSet case_run_tool_set(const case_doc_tools::CaseRunToolScope& scope) {
    host_tools::ToolSet tools =
        case_reads::read_only_material_tool_for_case(scope.database, scope.paths, scope.data_space_id, scope.case_id);
    // Both sticky-note tools get the same notes_dir, so the reader and the writer work on one
    // folder.
    tools.push_back(std::make_unique<sticky_notes::ReadCaseStickyNoteHostTool>(scope.paths.notes_dir));
    tools.push_back(std::make_unique<sticky_notes::WriteCaseStickyNoteHostTool>(scope.paths.notes_dir));
    for (auto& tool : case_doc_tools::case_material_action_tools(scope)) tools.push_back(std::move(tool));
    tools.push_back(agent_tools::ask_user_tool());
    tools.push_back(agent_tools::update_task_plan_tool());
    return tools;
}

}  // namespace qm::tool_sets

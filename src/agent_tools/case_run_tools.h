// The tools of a case run: the case-material tools over the source views,
// the catalog entries whose owners are not part of this build, and the
// built tool set of a case run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "case_reads/catalog_material_text.h"
#include "core/json.h"
#include "host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::case_reads {
class CaseDocumentTools;
struct ReadOnlyMaterialScope;
struct FrozenCatalogReadScope;
}

namespace qm::agent_protocol {
struct SourceDocument;
}

namespace qm::agent_tools {

// The case-material tools `list_case_docs`, `read_case_doc` and
// `find_in_document` over the case's active source views, and the least form
// of the workspace-document reads (no workspace documents yet).
std::shared_ptr<const case_reads::CaseDocumentTools> source_view_document_tools();
// The documents a reply's "doc" citations may quote in a run on the case:
// each material the case-material tools offer (by the doc_id they give the
// model) with the file of its recognised text; a material without one is
// left out.
std::vector<agent_protocol::SourceDocument> case_reply_sources(const case_reads::ReadOnlyMaterialScope& scope);
// The reply split into its body and its citations block, in the form the
// run's quote check takes.
std::pair<std::string, std::optional<std::string>> split_reply_citations(std::string_view reply);

// The catalog entries of tools whose owning feature is not part of this
// build, in catalog order: each has its definition and answers every call
// with `tool_unavailable` and "本工具所属的功能尚未接入（<name>）".
host_tools::ToolSet unavailable_catalog_tools();
std::vector<std::string> unavailable_catalog_tool_names();
// The form of `inspect_visual_material` for a turn without an image route:
// every call fails with the reason ("visual_no_candidate", ...) and its text.
std::unique_ptr<host_tools::HostTool> unavailable_visual_material_tool(std::string reason_code, std::string message);

// `ask_user` (a fixed waiting text; the run loop shows the question cards)
// and `update_task_plan` (checks the full checklist and answers its counts).
std::unique_ptr<host_tools::HostTool> ask_user_tool();
std::unique_ptr<host_tools::HostTool> update_task_plan_tool();

// What a case run's tool set is built from.
struct CaseRunToolScope {
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    std::string data_space_id;
    std::string case_id;
};
// The built tools of a case run, in catalog order: the three case-material
// tools, the sticky-note pair, the re-recognition request and the visual
// annotation, ask_user and update_task_plan.
host_tools::ToolSet case_run_tool_set(const CaseRunToolScope& scope);
// `request_case_doc_reocr` and `annotate_case_doc_visually` for the case, on
// one shared state (the vision model comes from the call's managed state);
// with a frozen catalog binding they resolve ids among its inventory.
host_tools::ToolSet case_material_action_tools(const CaseRunToolScope& scope,
                                               std::optional<case_reads::FrozenCatalogReadScope> frozen = std::nullopt);
// The catalog's stored entries ({"name", "description", "input_schema",
// "mutates"}), in catalog order.
const core::Json& catalog_entries_json();

}  // namespace qm::agent_tools

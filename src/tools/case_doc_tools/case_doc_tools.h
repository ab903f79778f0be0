// The case-material tools of a run over the case's source views, the
// documents a reply may quote from them, and the tools that act on one
// material (re-recognition, visual annotation).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/paths.h"
#include "case/case_reads/catalog_material_text.h"
#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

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

namespace qm::case_doc_tools {

// The case-material tools `list_case_docs`, `read_case_doc` and
// `find_in_document` over the case's active source views, and the least form
// of the workspace-document reads (no workspace documents yet).
std::shared_ptr<const case_reads::CaseDocumentTools> source_view_document_tools();
// The documents a reply's "doc" citations may quote in a run on the case:
// each material the case-material tools offer (by the doc_id they give the
// model) with the file of its recognised text; a material without one is
// left out.
std::vector<agent_protocol::SourceDocument> case_reply_sources(const case_reads::ReadOnlyMaterialScope& scope);

// What a case run's tool set is built from.
struct CaseRunToolScope {
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    std::string data_space_id;
    std::string case_id;
};
// `request_case_doc_reocr` and `annotate_case_doc_visually` for the case, on
// one shared state (the vision model comes from the call's managed state);
// with a frozen catalog binding they resolve ids among its inventory.
host_tools::ToolSet case_material_action_tools(const CaseRunToolScope& scope,
                                               std::optional<case_reads::FrozenCatalogReadScope> frozen = std::nullopt);

}  // namespace qm::case_doc_tools

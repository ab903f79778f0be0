// The three read-only material tools of one case as offered to an agent:
// `list_case_docs`, `read_case_doc` and `find_in_document`. This file holds
// their names, descriptions and input schemas and builds them as host tools;
// their bodies (listing, slicing and searching the recognised text) and the
// workspace-document reads come from the document reads behind
// `CaseDocumentTools`.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "case_domain/feature_records.h"
#include "host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::case_reads {

// What each of the three tools owns: its own copy of the layout, the data
// space and the case, a reference to the pool and, for tools built for an
// agent run, a reference to that run (opaque here; the bodies may use it).
struct ReadOnlyMaterialScope {
    base::V5Paths paths;
    std::string data_space_id;
    std::string case_file_id;
    std::shared_ptr<const db::V5Database> database;
    std::shared_ptr<const void> run;
};

// The bodies of the material tools and the workspace-document reads of a
// case. Implemented by the document reads; absent until they are wired in.
class CaseDocumentTools {
public:
    virtual ~CaseDocumentTools() = default;

    virtual host_tools::ToolResult<host_tools::ToolOutput> list_case_docs(
        const ReadOnlyMaterialScope& scope, const core::Json& arguments,
        const host_tools::ToolCallContext& context) const = 0;
    virtual host_tools::ToolResult<host_tools::ToolOutput> read_case_doc(
        const ReadOnlyMaterialScope& scope, const core::Json& arguments,
        const host_tools::ToolCallContext& context) const = 0;
    virtual host_tools::ToolResult<host_tools::ToolOutput> find_in_document(
        const ReadOnlyMaterialScope& scope, const core::Json& arguments,
        const host_tools::ToolCallContext& context) const = 0;
    // The document named by the `doc_id` argument, for the activity label of
    // read_case_doc and find_in_document.
    virtual std::optional<std::string> document_label(const ReadOnlyMaterialScope& scope,
                                                      const core::Json& arguments,
                                                      const host_tools::ToolCallContext& context) const = 0;

    // The documents of the case's workspaces, one JSON object each.
    virtual std::expected<std::vector<core::Json>, std::string> load_case_workspace_doc_list(
        const db::V5Database& database, std::string_view data_space_id, std::string_view case_id) const = 0;
    // One workspace document of the case, as the `document_id` argument names it.
    virtual std::expected<core::Json, std::string> read_case_workspace_doc(const db::V5Database& database,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_id,
                                                                           const core::Json& arguments) const = 0;
};

// The call error of a material tool whose bodies are not wired in.
inline constexpr std::string_view kMaterialReadsUnavailable = "案件材料读取尚未接入";

// Exactly three, in the order list_case_docs, read_case_doc, find_in_document.
std::vector<case_domain::HostToolDescriptor> read_only_material_tool_descriptors();

// The three tools for one case, in the same order; each gets its own copy of
// the scope. Without `documents` every call fails with an internal error.
host_tools::ToolSet read_only_material_tool_for_case(std::shared_ptr<const db::V5Database> database,
                                                     const base::V5Paths& paths, std::string_view data_space_id,
                                                     std::string_view case_id,
                                                     std::shared_ptr<const void> run,
                                                     std::shared_ptr<const CaseDocumentTools> documents);

}  // namespace qm::case_reads

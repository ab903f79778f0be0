// The case-material tools as the independent agent's host reaches them: the
// bodies are the case reads' own tools, built afresh for the scope of each
// call; and the least form of the workspace-document reads.
#include "models/agent_protocol/citation_quotes.h"
#include "tools/case_doc_tools/case_docs_internal.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/material_tools.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/material_access/material_access.h"

namespace qm::case_doc_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

ToolResult<ToolOutput> call_case_tool(const case_reads::ReadOnlyMaterialScope& scope, std::string_view name,
                                      const Json& arguments, const host_tools::ToolCallContext& context) {
    const auto tools = case_reads::read_only_material_tool_for_case(scope.database, scope.paths, scope.data_space_id,
                                                                    scope.case_file_id);
    const host_tools::HostTool* tool = host_tools::find_tool_by_name(tools, name);
    if (!tool) return std::unexpected(HostToolError::internal(std::string(case_reads::kMaterialReadsUnavailable)));
    return tool->call(arguments, context);
}

class SourceViewDocumentTools final : public case_reads::CaseDocumentTools {
public:
    ToolResult<ToolOutput> list_case_docs(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                          const host_tools::ToolCallContext& context) const override {
        return call_case_tool(scope, "list_case_docs", arguments, context);
    }
    ToolResult<ToolOutput> read_case_doc(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                         const host_tools::ToolCallContext& context) const override {
        return call_case_tool(scope, "read_case_doc", arguments, context);
    }
    ToolResult<ToolOutput> find_in_document(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                            const host_tools::ToolCallContext& context) const override {
        return call_case_tool(scope, "find_in_document", arguments, context);
    }
    std::optional<std::string> document_label(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                              const host_tools::ToolCallContext&) const override {
        if (!scope.database) return std::nullopt;
        return case_reads::case_doc_activity_label(case_doc_state_of(scope), arguments);
    }

    std::expected<std::vector<Json>, std::string> load_case_workspace_doc_list(const db::V5Database&,
                                                                               std::string_view,
                                                                               std::string_view) const override {
        // Workspace documents are written by the workbench, which this build
        // does not carry yet: a case has none.
        return std::vector<Json>{};
    }

    std::expected<Json, std::string> read_case_workspace_doc(const db::V5Database&, std::string_view,
                                                             std::string_view, const Json& arguments) const override {
        const auto it = arguments.is_object() ? arguments.find("document_id") : arguments.end();
        if (it == arguments.end() || !it->is_string() ||
            core::trim_unicode_whitespace(it->get_ref<const std::string&>()).empty()) {
            return std::unexpected(std::string("document_id 必须是 list_case_workspace_docs 返回的文稿 id"));
        }
        const std::string& id = it->get_ref<const std::string&>();
        if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos) {
            return std::unexpected(std::string("document_id 必须是 list_case_workspace_docs 返回的文稿 id，不能传路径"));
        }
        return std::unexpected("文稿 " + id + " 不属于本案任何工作区");
    }
};

}  // namespace

case_reads::CaseDocToolState case_doc_state_of(const case_reads::ReadOnlyMaterialScope& scope) {
    case_reads::CaseDocToolState state;
    state.paths = scope.paths;
    state.data_space_id = scope.data_space_id;
    state.case_file_id = scope.case_file_id;
    state.database = scope.database;
    return state;
}

std::vector<agent_protocol::SourceDocument> case_reply_sources(const case_reads::ReadOnlyMaterialScope& scope) {
    std::vector<agent_protocol::SourceDocument> out;
    if (!scope.database) return out;
    // The materials the case-material tools list are exactly the case's
    // access records with recognised text, so one pass over those records
    // gives both the doc ids and the checked source-view paths.
    auto access = material_access::query_case_material_access_records(scope.database->pool(), scope.data_space_id,
                                                                     scope.case_file_id, std::nullopt, std::nullopt);
    if (!access) {
        // The reply is still delivered; its document quotes then grade as
        // not found, which is what the lawyer must check by hand anyway.
        base::append_diagnostic_log_line("[case-material] reply sources unreadable; doc quotes graded missing");
        return out;
    }
    for (const auto& a : *access) {
        if (!a.markdown_ref) continue;
        auto path = material_access::resolve_source_view_markdown_path(scope.paths, *a.markdown_ref);
        if (path) out.push_back({a.document_link_id, path->string()});
    }
    return out;
}

std::shared_ptr<const case_reads::CaseDocumentTools> source_view_document_tools() {
    static const auto tools = std::make_shared<const SourceViewDocumentTools>();
    return tools;
}

}  // namespace qm::case_doc_tools

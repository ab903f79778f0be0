/*
 * Describes three material tools to an agent and forwards their calls. The descriptors carry the
 * names, texts and JSON schemas; one tool class serves all three, with an enum value telling it
 * which body to call. The builder pairs descriptors with enum values by position and gives each
 * tool its own scope, which goes along with every call, so the case is fixed at building time and
 * is not taken from the agent's arguments.
 */
#include "case_reads/material_tools.h"

#include "db/database.h"

namespace qm::case_reads {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {
// Shared by both tools that take a `doc_id`, so the agent reads the same rule in each.
constexpr std::string_view kDocIdHelp = "必须是 list_case_docs 返回的唯一 doc_id，原样传入";

// With `additionalProperties` false and no properties added, the schema admits only an empty
// object, which is what the listing uses. The other tools must add each argument they take, or the
// schema rules it out.
Json object_schema() {
    Json s = Json::object();
    s["type"] = "object";
    s["additionalProperties"] = false;
    return s;
}

Json doc_id_property() {
    return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 1024}, {"description", std::string(kDocIdHelp)}};
}
}  // namespace

// The order is a contract with `read_only_material_tool_for_case`, which assigns the bodies by
// index.
std::vector<case_domain::HostToolDescriptor> read_only_material_tool_descriptors() {
    std::vector<case_domain::HostToolDescriptor> tools;
    tools.push_back({"list_case_docs",
                     "列出当前案件已经激活且可只读访问的材料；每项仅返回唯一且不透明的 doc_id，后续 read_case_doc 与 "
                     "find_in_document 必须原样使用它。返回用户治理标签（重要性/分类/立场/证据态度，未标注为 "
                     "null），不返回原文件绝对路径。",
                     object_schema(), false});

    Json read = object_schema();
    read["properties"] = Json::object();
    read["properties"]["doc_id"] = doc_id_property();
    read["properties"]["offset"] = Json{
        {"type", "integer"}, {"minimum", 0}, {"description", "字符偏移；与页范围同时出现时，在已选出的页正文上再切片"}};
    read["properties"]["length"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 30000}};
    read["properties"]["page_from"] =
        Json{{"type", "integer"},
             {"minimum", 1},
             {"description", "起始页（1 起，闭区间）。本件必须有 `--- 第 N 页 ---` 页边界，否则报错，不会退化成全文"}};
    read["properties"]["page_to"] =
        Json{{"type", "integer"}, {"minimum", 1}, {"description", "结束页（1 起，闭区间）。省略时等于 page_from"}};
    // Only the document is required; offset, length and the page range are optional, and the
    // schema does not express how they combine, so the descriptions tell the agent.
    read["required"] = Json::array({"doc_id"});
    tools.push_back({"read_case_doc",
                     "按 list_case_docs 返回的 doc_id 原样读取当前案件的材料文本片段。可用 offset/length，或在本件有 "
                     "`--- 第 N 页 ---` 页边界时用 page_from/page_to（1 起闭区间）按页读取。无页边界时不得传页码，否则"
                     "报错。不得使用 document_id、文件名、relative_path 或 source_view_id。",
                     std::move(read), false});

    Json find = object_schema();
    find["properties"] = Json::object();
    find["properties"]["doc_id"] = doc_id_property();
    find["properties"]["query"] = Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 500}};
    // At most 20 hits may be asked for; the schema sets no default, so the body must cope with its
    // absence.
    find["properties"]["max_results"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}};
    find["required"] = Json::array({"doc_id", "query"});
    tools.push_back({"find_in_document",
                     "在当前案件的一份材料内检索文字，返回有限数量的命中上下文；doc_id 必须原样取自 "
                     "list_case_docs，每次调用重新校验案件绑定，不暴露原文件路径。",
                     std::move(find), false});
    return tools;
}

namespace {

// Chosen once when the tool is built, so a call does not have to compare names.
enum class MaterialTool { List, Read, Find };

class ReadOnlyMaterialTool final : public host_tools::DescribedTool {
public:
    ReadOnlyMaterialTool(case_domain::HostToolDescriptor descriptor, MaterialTool which, ReadOnlyMaterialScope scope,
                         std::shared_ptr<const CaseDocumentTools> documents)
        : DescribedTool(std::move(descriptor)),
          which_(which),
          scope_(std::move(scope)),
          documents_(std::move(documents)) {}

    // The missing-bodies check comes first because each branch dereferences `documents_`.
    // Arguments are passed on as they came: nothing here holds them against the schema.
    ToolResult<ToolOutput> call(const Json& arguments, const ToolCallContext& context) const override {
        if (!documents_) return std::unexpected(HostToolError::internal(std::string(kMaterialReadsUnavailable)));
        switch (which_) {
            case MaterialTool::List: return documents_->list_case_docs(scope_, arguments, context);
            case MaterialTool::Read: return documents_->read_case_doc(scope_, arguments, context);
            case MaterialTool::Find: return documents_->find_in_document(scope_, arguments, context);
        }
        // The switch covers every enumerator; this return answers for a value outside them and
        // keeps the function from running off its end.
        return std::unexpected(HostToolError::internal(std::string(kMaterialReadsUnavailable)));
    }

    std::optional<std::string> activity_label(const Json& arguments, const ToolCallContext& context) const override {
        // The listing works on no single document, so it keeps no label.
        if (which_ == MaterialTool::List || !documents_) return std::nullopt;
        return documents_->document_label(scope_, arguments, context);
    }

private:
    MaterialTool which_;
    ReadOnlyMaterialScope scope_;
    std::shared_ptr<const CaseDocumentTools> documents_;
};

}  // namespace

// The tools may outlive the caller's arguments: the string views are copied into strings, and the
// shared pointers keep the database, the run and the bodies alive for as long as a tool exists.
host_tools::ToolSet read_only_material_tool_for_case(std::shared_ptr<const db::V5Database> database,
                                                     const base::V5Paths& paths, std::string_view data_space_id,
                                                     std::string_view case_id, std::shared_ptr<const void> run,
                                                     std::shared_ptr<const CaseDocumentTools> documents) {
    auto descriptors = read_only_material_tool_descriptors();
    // Must list the kinds in descriptor order and have one for each descriptor, since the loop
    // below uses one index for both. Swapping two entries would offer one tool's schema with
    // another's body.
    constexpr MaterialTool kinds[] = {MaterialTool::List, MaterialTool::Read, MaterialTool::Find};
    host_tools::ToolSet tools;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        // Built anew on each turn because it is moved into the tool; `database`, `run` and
        // `documents` are copied, as the next turn needs them again.
        ReadOnlyMaterialScope scope{paths, std::string(data_space_id), std::string(case_id), database, run};
        tools.push_back(
            std::make_unique<ReadOnlyMaterialTool>(std::move(descriptors[i]), kinds[i], std::move(scope), documents));
    }
    return tools;
}

}  // namespace qm::case_reads

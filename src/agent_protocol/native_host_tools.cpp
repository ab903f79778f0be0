#include "agent_protocol/native_host_tools.h"

#include "core/json.h"

#include <string_view>

namespace qm::agent_protocol {

namespace {


constexpr std::string_view kDocIdHelp = "必须是 list_case_docs 返回的唯一 doc_id，原样传入";

Json object_schema() {
    Json s = Json::object();
    s["type"] = "object";
    s["additionalProperties"] = false;
    return s;
}

Json doc_id_property() {
    return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 1024}, {"description", std::string(kDocIdHelp)}};
}

PiToolDefinition tool(const char* name, const char* description, Json parameters) {
    PiToolDefinition d;
    d.name = name;
    d.description = description;
    d.parameters.value = std::move(parameters);
    return d;
}

// The material reads of a case: listing, reading by doc_id, finding text.
PiToolDefinition list_case_docs() {
    return tool("list_case_docs",
                "列出当前案件已经激活且可只读访问的材料；每项仅返回唯一且不透明的 doc_id，后续 read_case_doc 与 "
                "find_in_document 必须原样使用它。返回用户治理标签（重要性/分类/立场/证据态度，未标注为 "
                "null），不返回原文件绝对路径。",
                object_schema());
}

PiToolDefinition read_case_doc() {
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
    read["required"] = Json::array({"doc_id"});
    return tool("read_case_doc",
                "按 list_case_docs 返回的 doc_id 原样读取当前案件的材料文本片段。可用 offset/length，或在本件有 "
                "`--- 第 N 页 ---` 页边界时用 page_from/page_to（1 起闭区间）按页读取。无页边界时不得传页码，否则"
                "报错。不得使用 document_id、文件名、relative_path 或 source_view_id。",
                std::move(read));
}

PiToolDefinition find_in_document() {
    Json find = object_schema();
    find["properties"] = Json::object();
    find["properties"]["doc_id"] = doc_id_property();
    find["properties"]["query"] = Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 500}};
    find["properties"]["max_results"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}};
    find["required"] = Json::array({"doc_id", "query"});
    return tool("find_in_document",
                "在当前案件的一份材料内检索文字，返回有限数量的命中上下文；doc_id 必须原样取自 "
                "list_case_docs，每次调用重新校验案件绑定，不暴露原文件路径。",
                std::move(find));
}

}  // namespace

const std::vector<PiToolDefinition>& native_host_tool_definitions() {
    static const std::vector<PiToolDefinition> tools = {
        list_case_docs(),
        read_case_doc(),
        find_in_document(),
    };
    return tools;
}

const PiToolDefinition* find_native_host_tool(std::string_view name) {
    for (const auto& t : native_host_tool_definitions())
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace qm::agent_protocol

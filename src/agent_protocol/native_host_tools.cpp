#include "agent_protocol/native_host_tools.h"

#include "core/json.h"

namespace qm::agent_protocol {

namespace {

PiToolDefinition tool(const char* name, const char* description, const char* parameters) {
    PiToolDefinition d;
    d.name = name;
    d.description = description;
    d.parameters.value = *core::parse_json(parameters);
    d.mutating = false;
    return d;
}

}  // namespace

const std::vector<PiToolDefinition>& native_host_tool_definitions() {
    static const std::vector<PiToolDefinition> tools = {
        tool("get_case_brief", "查看案件概况：当事人、案由、阶段。", R"({"type":"object","properties":{}})"),
        tool("list_case_docs", "列出本案材料。", R"({"type":"object","properties":{"query":{"type":"string"}}})"),
        tool("read_case_doc", "阅读一份本案材料的文字。",
             R"({"type":"object","properties":{"doc_id":{"type":"string"},"offset":{"type":"integer"}},"required":["doc_id"]})"),
        tool("find_in_case_doc", "在一份本案材料里查找文字。",
             R"({"type":"object","properties":{"doc_id":{"type":"string"},"query":{"type":"string"}},"required":["doc_id","query"]})"),
        tool("list_case_workspace_docs", "列出本案工作区里的文书。", R"({"type":"object","properties":{}})"),
        tool("read_case_workspace_doc", "阅读本案工作区里的一份文书。",
             R"({"type":"object","properties":{"doc_id":{"type":"string"}},"required":["doc_id"]})"),
        tool("read_document", "阅读交给审查的文书全文。", R"({"type":"object","properties":{"document_id":{"type":"string"}}})"),
        tool("web_search", "联网搜索。", R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})"),
        tool("web_fetch", "读取一个网页。", R"({"type":"object","properties":{"url":{"type":"string"}},"required":["url"]})"),
    };
    return tools;
}

const PiToolDefinition* find_native_host_tool(std::string_view name) {
    for (const auto& t : native_host_tool_definitions())
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace qm::agent_protocol

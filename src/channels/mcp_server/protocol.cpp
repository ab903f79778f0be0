/*
 * Turns one parsed JSON-RPC message into at most one response. handle_mcp_message first drops what
 * gets no answer, then picks a branch by method name; a tool call goes on to tools_call, which
 * checks the params before it hands the work to the caller's runner. Both envelope builders echo
 * the id as it came, so a reply can be matched to its request whatever JSON type the id has.
 */
#include "channels/mcp_server/protocol.h"

#include "foundation/base/version.h"
#include "channels/mcp_server/tools.h"

namespace qm::mcp_server {

using core::Json;

const std::string_view kMcpServerInstructions =
    "卷宗台的案件数据接口。先用 list_cases 找 case_id，再用 get_case_brief / list_case_docs / read_case_doc "
    "等读取；读工具随时可用，卷宗台不用开着。get_import_status 可查本案最近的识别任务进度（同样不需要卷台开着）。"
    "写工具（import_case、attach_case_file、analyze_case、retry_analysis、update_case_workspace_doc）都由卷宗台代办："
    "需要卷宗台正开着，并且用户已在 设置 → 数据 里打开“允许外部 Agent 通过 MCP 写入案件”；对原件文件夹只新增，不覆盖、"
    "不删除、不移动任何既有文件；工作区文稿只有 update_case_workspace_doc 能改，且要带版本号。典型闭环：import_case "
    "登记一个已有文件夹为新案（识别 / 分类 / 总览自动排队）→ 用 get_import_status 轮询到任务结束 → 用 list_case_docs / "
    "read_case_doc 读识别稿 → 你的产物（报告、整理稿）用 attach_case_file 回写进案件 → 再用 analyze_case "
    "让新放进去的材料进识别稿。分析失败或被暂停时用 retry_analysis 继续；要改工作区里已有的普通文稿用 "
    "update_case_workspace_doc（先读最新 revision，对不上会退回让你重读）。需要改其它文稿或材料时，先用 export_case_copy "
    "导出一份副本再改副本；不要直接改卷台数据目录，也不要直接改案件的原件文件夹。如果工具提示“允许外部 Agent 通过 MCP "
    "读取案件数据”或“写入案件”未开启，请告诉用户到卷宗台的 设置 → 数据 里打开。";

Json mcp_result_response(const Json& id, Json result) {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json mcp_error_response(const Json& id, std::int64_t code, std::string_view message) {
    return Json{{"error", Json{{"code", code}, {"message", std::string(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json mcp_initialize_result(const Json& params) {
    // Starts from the default, and only an exact match with a listed string replaces it. A
    // missing, non-string or unknown version is therefore no error: "2025-03-26" is echoed,
    // "2025-03-27" yields "2025-11-25".
    std::string version(kMcpProtocolVersions[0]);
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string()) {
            for (std::string_view known : kMcpProtocolVersions)
                if (it->get_ref<const std::string&>() == known) version = std::string(known);
        }
    }
    return Json{{"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
                {"instructions", std::string(kMcpServerInstructions)},
                {"protocolVersion", version},
                {"serverInfo", Json{{"name", "quillmark"}, {"version", std::string(base::kQuillMarkVersion)}}}};
}

namespace {

Json tools_call(const Json& id, const Json& params, const McpToolRunner& run_tool) {
    // The order matters: the name is read only after params is known to be an object that holds
    // that key.
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        return mcp_error_response(id, -32602, "tools/call 缺少工具名 name");
    const std::string& name = params["name"].get_ref<const std::string&>();
    // Absent and null arguments both leave this empty object in place, so the runner is handed an
    // object in every case.
    Json arguments = Json::object();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
        if (!it->is_object()) return mcp_error_response(id, -32602, "arguments 必须是对象");
        arguments = *it;
    }
    // An empty optional means an unknown name and becomes a protocol error. A tool that ran and
    // failed still gives a normal result, with isError set to true.
    std::optional<McpToolOutput> output = run_tool(name, arguments);
    if (!output) return mcp_error_response(id, -32602, "未知工具：" + name);
    Json content = Json::array({Json{{"text", std::move(output->text)}, {"type", "text"}}});
    return mcp_result_response(id, Json{{"content", std::move(content)}, {"isError", output->is_error}});
}

}  // namespace

std::optional<Json> handle_mcp_message(const Json& message, const McpToolRunner& run_tool) {
    // Without an object there is no id to echo, so the error carries null.
    if (!message.is_object()) return mcp_error_response(nullptr, -32600, "请求必须是 JSON 对象");
    auto method_it = message.find("method");
    auto id_it = message.find("id");
    // Only the presence of id counts, so an explicit null id still gets an answer. Returning here
    // also keeps a tools/call without an id from reaching the runner.
    if (method_it == message.end() || !method_it->is_string() || id_it == message.end()) return std::nullopt;
    const Json& id = *id_it;
    const std::string& method = method_it->get_ref<const std::string&>();
    // Null stands for missing params; the is_object checks further down handle it like any other
    // wrong type.
    Json params = nullptr;
    if (auto it = message.find("params"); it != message.end()) params = *it;

    if (method == "ping") return mcp_result_response(id, Json::object());
    if (method == "initialize") return mcp_result_response(id, mcp_initialize_result(params));
    if (method == "tools/list") {
        Json tools = Json::array();
        for (Json& def : mcp_tool_definitions()) tools.push_back(std::move(def));
        return mcp_result_response(id, Json{{"tools", std::move(tools)}});
    }
    if (method == "tools/call") return tools_call(id, params, run_tool);
    return mcp_error_response(id, -32601, "不支持的方法：" + method);
}

}  // namespace qm::mcp_server

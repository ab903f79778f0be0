/*
 * Gives agents read access to a case's materials and workspace documents. open_case_data_access
 * turns the host's state into a CaseDataAccess, which the other functions take as their input.
 * run_independent_agent_case_tool is the full path for an agent call: it resolves the case id,
 * opens the access, maps the tool name and hands over to run_read_only_case_tool. The functions
 * that read a case check that it is active before they touch its data, and they pass the trimmed
 * id on to the reads.
 */
#include "case/case_reads/case_data_access.h"

#include "case/case_reads/pickers.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::case_reads {

using core::Json;
using host_tools::HostToolError;

namespace {

constexpr std::string_view kWorkspaceReadsUnavailable = "案件工作区文稿读取尚未接入";

}  // namespace

std::expected<CaseDataAccess, std::string> open_case_data_access(const IndependentToolHost& host) {
    if (!host.application) return std::unexpected(std::string("案件只读工具需要在应用运行时调用"));
    // An id made only of whitespace counts as missing, so no access is opened without a data
    // space.
    const std::string_view space = core::trim_unicode_whitespace(host.data_space_id);
    if (space.empty()) return std::unexpected(std::string("缺少当前数据空间，无法读取案件"));
    const CaseReadApplication& app = *host.application;
    return CaseDataAccess{app.managed_state, app.paths, std::string(space), app.database, app.documents};
}

// The kind is checked here and the text by the overload called below; both kinds of argument error
// count, with or without a hint.
bool is_doc_id_argument_error(const HostToolError& error) {
    const bool argument_error = error.kind == HostToolError::Kind::InvalidArguments ||
                                error.kind == HostToolError::Kind::InvalidArgumentsWithHint;
    return is_doc_id_argument_error(argument_error, error.text());
}

std::expected<ReadOnlyToolSuccess, std::string> run_read_only_case_tool(const CaseDataAccess& access,
                                                                       std::string_view tool_name,
                                                                       std::string_view case_id,
                                                                       const Json& arguments) {
    // Runs before any tool is built or called, and its own text goes back to the caller.
    if (auto checked = require_active_case_id(access.read_context(), case_id); !checked)
        return std::unexpected(checked.error());
    // The tools key their reads on the id the check accepted.
    const std::string case_file_id = core::trim_copy(case_id, core::is_ascii_whitespace_or_ideographic_space);

    // Built afresh on every call, so a case archived since the last call is
    // refused above and nothing of an earlier call is reused.
    const host_tools::ToolSet tools = read_only_material_tool_for_case(
        access.database, access.paths, access.data_space_id, case_file_id, nullptr, access.documents);
    // The tool set is local to this call, and the pointer found in it is used while the set is
    // still alive.
    const host_tools::HostTool* tool = host_tools::find_tool_by_name(tools, tool_name);
    if (!tool) return std::unexpected("内部错误：找不到只读材料工具 " + std::string(tool_name));

    // The case comes from the caller, never from the agent's arguments.
    Json call_arguments = arguments;
    // Works on a copy, so the caller's arguments stay as they were. The type check is needed
    // because erase by key throws on a value that is not an object.
    if (call_arguments.is_object()) call_arguments.erase("case_id");

    host_tools::ToolCallContext context;
    context.database = access.database;
    context.case_id = case_file_id;
    context.managed_state = access.application;

    auto result = tool->call(call_arguments, context);
    if (!result) {
        const HostToolError& error = result.error();
        // Whether the failure was about the document id is passed along, so that the shaping can
        // take it into account.
        return std::unexpected(shape_tool_failure(error.text(), is_doc_id_argument_error(error)));
    }
    // A successful call may still report an invalid document id in its output. This is worked out
    // before content is moved into the result, as the moved string could no longer be searched.
    const bool flagged = output_flags_doc_id_invalid(result->content);
    return ReadOnlyToolSuccess{std::move(result->content), flagged};
}

std::expected<ReadOnlyToolSuccess, std::string> run_independent_agent_case_tool(
    const IndependentToolHost& host, std::string_view tool_name, const Json& arguments,
    const IndependentCaseIdResolver& resolve_case_id) {
    // Puts the agent's own tool name before every error, including those of the inner call, so
    // that a call to find_in_case_doc is not reported under the local name.
    auto failed = [&](std::string text) { return std::unexpected(std::string(tool_name) + " 失败：" + text); };

    // An empty resolver is treated like a missing case id. This comes before the access is opened,
    // so a bad case id is reported even when the host has no application.
    auto case_id = resolve_case_id ? resolve_case_id(arguments)
                                   : std::expected<std::string, std::string>(std::unexpect, "缺少 case_id");
    if (!case_id) return failed(std::move(case_id).error());
    auto access = open_case_data_access(host);
    if (!access) return failed(std::move(access).error());

    // The agent's catalogue offers find_in_document as find_in_case_doc.
    std::string_view local_name = "find_in_document";
    // Any name other than these two runs find_in_document, so a new tool in the agent's catalogue
    // needs its own mapping here.
    if (tool_name == "read_case_doc" || tool_name == "list_case_docs") local_name = tool_name;

    auto result = run_read_only_case_tool(*access, local_name, *case_id, arguments);
    if (!result) return failed(std::move(result).error());
    return result;
}

std::expected<Json, std::string> list_case_workspace_docs(const CaseDataAccess& access, std::string_view case_id) {
    if (auto checked = require_active_case_id(access.read_context(), case_id); !checked)
        return std::unexpected(checked.error());
    // The case check comes first, so a wrong case id is reported as such even where workspace
    // reads are not connected.
    if (!access.documents) return std::unexpected(std::string(kWorkspaceReadsUnavailable));
    auto documents = access.documents->load_case_workspace_doc_list(
        *access.database, access.data_space_id,
        core::trim_copy(case_id, core::is_ascii_whitespace_or_ideographic_space));
    if (!documents) return std::unexpected(std::move(documents).error());

    Json out = Json::object();
    out["case_id"] = std::string(case_id);
    out["total"] = documents->size();
    // Set to an array up front, so a case without documents gives [] and not null.
    out["documents"] = Json::array();
    for (auto& doc : *documents) out["documents"].push_back(std::move(doc));
    out["note"] = "工作区文稿正文只能用 read_case_workspace_doc 读取，不要去磁盘上找镜像文件改。";
    return out;
}

std::expected<Json, std::string> read_case_workspace_doc(const CaseDataAccess& access, std::string_view case_id,
                                                         const Json& arguments) {
    if (auto checked = require_active_case_id(access.read_context(), case_id); !checked)
        return std::unexpected(checked.error());
    if (!access.documents) return std::unexpected(std::string(kWorkspaceReadsUnavailable));
    // The arguments go on unchanged, including any case_id in them; the case to read is given by
    // the separate, checked id.
    return access.documents->read_case_workspace_doc(
        *access.database, access.data_space_id,
        core::trim_copy(case_id, core::is_ascii_whitespace_or_ideographic_space), arguments);
}

}  // namespace qm::case_reads

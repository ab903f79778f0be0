// The bodies of the nine read tools over one read context. Internal to the
// server module.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "case/case_reads/case_data_access.h"
#include "foundation/core/json.h"
#include "channels/mcp_server/protocol.h"
#include "channels/mcp_server/runtime.h"

namespace qm::mcp_server {

inline constexpr std::string_view kImportStatusNote =
    "只读进度，不会触发识别：import_case 登记新案后识别自动排队；用 attach_case_file 放了新材料后，用 analyze_case"
    "（或用户在卷宗台里点“重新分析”）触发；失败或暂停的任务用 retry_analysis 继续。";
extern const std::string_view kMcpCaseBriefNote;
extern const std::string_view kWorkspaceDocsNote;

// The output of the tool (its text and error flag), or the body's failure
// text, which the caller puts after "<tool> 失败：".
std::expected<McpToolOutput, std::string> run_read_tool(std::string_view name, const core::Json& arguments,
                                                        const McpReadContext& context,
                                                        const McpReadServices& services);

// The read access of one call over the context.
case_reads::CaseDataAccess case_data_access(const McpReadContext& context, const McpReadServices& services);

// The brief object of get_case_brief (its note replaced), or the failure text.
std::expected<core::Json, std::string> case_brief_object(const McpReadContext& context,
                                                         const McpReadServices& services, std::string_view case_id);
// The result of list_case_workspace_docs.
std::expected<core::Json, std::string> workspace_docs_object(const McpReadContext& context,
                                                             const McpReadServices& services,
                                                             std::string_view case_id);

}  // namespace qm::mcp_server

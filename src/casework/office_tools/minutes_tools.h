// The independent agent's DingTalk AI minutes tools: the lawyer's recordings
// listed (newest first, filtered here by a query), and one recording fetched
// whole and saved as Markdown under 产出/钉钉听记 of the working folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/agent_protocol/requests.h"
#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::office_tools {

struct MinutesToolPorts {
    // A connection on the stored sign-in and the service's address as they
    // stand now; none when the credential vault is not open.
    std::function<std::optional<mcp_client::MinutesConnection>()> connect;
};

struct ListMinutesArgs {
    std::size_t limit = 10;
    std::optional<std::string> query;
    std::optional<std::int64_t> created_after_millis;
};
// The checks of `limit` (1–50), `query` and `since_days` (1–365); `now_millis` is the current epoch time.
std::expected<ListMinutesArgs, std::string> parse_list_minutes_args(const core::Json& args, std::int64_t now_millis);

// The minutes service opened on the connection `connect` gives, its waits
// ending with `cancel`; else the sentence why not ("…本机凭据库暂时打不开"
// when there is no connection, the service's own otherwise). Every minutes
// tool, the workbench's too, opens the service here.
std::expected<mcp_client::MinutesConnection, std::string> open_minutes_connection(
    const std::function<std::optional<mcp_client::MinutesConnection>()>& connect, const core::CancelToken& cancel);

// Why a listing gave nothing: the arguments (the check's sentence) or the
// service (its sentence).
struct ListMinutesFailure {
    bool invalid_arguments = false;
    std::string text;
};
// The lawyer's minutes the arguments ask for, newest first: the checks of
// parse_list_minutes_args, the service opened, the list read. Both agents'
// `list_dingtalk_minutes` list through here and shape the answer their way.
std::expected<std::vector<mcp_client::MinuteSummary>, ListMinutesFailure> list_minutes(
    const core::Json& args, std::int64_t now_millis,
    const std::function<std::optional<mcp_client::MinutesConnection>()>& connect, const core::CancelToken& cancel);

// Every failure is "{tool} 失败：{reason}" with the error flag.
independent_pi::IndependentToolOutcome run_list_dingtalk_minutes(const core::Json& args,
                                                                 const independent_pi::IndependentToolContext& context,
                                                                 const MinutesToolPorts& ports);
independent_pi::IndependentToolOutcome run_fetch_dingtalk_minute(const core::Json& args,
                                                                 const independent_pi::IndependentToolContext& context,
                                                                 const MinutesToolPorts& ports);

agent_protocol::PiToolDefinition list_dingtalk_minutes_definition();
agent_protocol::PiToolDefinition fetch_dingtalk_minute_definition();

}  // namespace qm::office_tools

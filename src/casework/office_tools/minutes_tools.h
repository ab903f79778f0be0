// The independent agent's DingTalk AI minutes tools: the lawyer's recordings
// listed (newest first, filtered here by a query), and one recording fetched
// whole and saved as Markdown under 产出/钉钉听记 of the working folder.
#pragma once

#include <functional>
#include <optional>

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

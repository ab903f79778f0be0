// The workbench agent's DingTalk AI minutes tools: the lawyer's recordings
// listed, and one recording imported into the case's workspace as a new
// workbench document (never into the case folder).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "models/host_tools/host_tools.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::practice_tools {

struct MinutesToolBinding {
    std::string data_space_id, case_file_id, workspace_id;
    // A connection on the stored sign-in as it stands now; none when the
    // credential vault is not open.
    std::function<std::optional<mcp_client::MinutesConnection>()> connect;
    // The current epoch time in milliseconds; none: the system clock.
    std::function<std::int64_t()> now_millis;
    // The run the tools were built for, and its session; an imported
    // minute's document keeps them on its first version.
    std::optional<std::string> run_id = std::nullopt, session_id = std::nullopt;
};

inline constexpr std::string_view kMinutesCaseMismatch = "钉钉听记工具的案件与当前对话不一致，拒绝执行";
inline constexpr std::string_view kMinutesOriginTag = "dingtalk-minute-import";

// "钉钉听记·{first 60 characters of the title}（{recorded time}）".
std::string minute_document_title(const mcp_client::MinuteDetails& details);

// list_dingtalk_minutes, import_dingtalk_minute.
host_tools::ToolSet workbench_minutes_tools(MinutesToolBinding binding);

}  // namespace qm::practice_tools

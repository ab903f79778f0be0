// What runs behind one tool call of the MCP server and of the one-shot call:
// the user's two switches (read afresh at every call), the refusal of
// undeclared argument keys, the read context (the business database opened
// read-only once per process, on first use) and the read tools' bodies, or
// the write request handed to the running program. Every outcome is one
// text for the agent with an error flag.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/base/paths.h"
#include "case/case_reads/case_brief.h"
#include "case/case_reads/material_tools.h"
#include "models/connectors/mcp_switches.h"
#include "foundation/core/json.h"
#include "channels/mcp_server/protocol.h"

namespace qm::core {
class Clock;
}
namespace qm::db {
class V5Database;
}

namespace qm::mcp_server {

// Why a call to the running program failed.
struct BridgeCallError {
    enum class Kind { NotRunning, Unauthorized, Timeout, Protocol, Remote };
    Kind kind = Kind::NotRunning;
    std::string code;     // Remote
    std::string message;  // Protocol, Remote
    // The variant's name; Protocol with its message in parentheses, Remote
    // with its fields in braces.
    std::string debug_form() const;
};

// One call of an operation of the running program, waiting at most `timeout`.
using AppBridgeCaller = std::function<std::expected<core::Json, BridgeCallError>(
    std::string_view operation, const core::Json& params, std::chrono::milliseconds timeout)>;

// The case reads the read tools stand on; a missing one fails its tools
// with the case reads' own sentence.
struct McpReadServices {
    std::shared_ptr<const case_reads::HomeCaseProjectionSource> home_projection;
    case_reads::OverviewReads overview;
    std::shared_ptr<const case_reads::CaseDetailSource> case_detail;
    std::shared_ptr<const case_reads::CaseOverviewReportHeadSource> report_head;
    std::shared_ptr<const case_reads::CaseDocumentTools> documents;
    const core::Clock* clock = nullptr;  // the system clock when null
};

struct McpRuntimeServices {
    connectors::McpSwitch read_enabled;
    connectors::McpSwitch write_enabled;
    AppBridgeCaller bridge;
    McpReadServices reads;
    // After a successful read tool, tell the running program (it counts the use).
    bool usage_report = true;
};

// The data folder, its read pool and the one personal data space.
struct McpReadContext {
    base::V5Paths paths;
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id;
};

inline constexpr std::string_view kReadSwitchOff =
    "外部 Agent 读取案件数据的开关还没打开。请让用户在卷宗台里打开：设置 → 数据 →「允许外部 Agent 通过 MCP "
    "读取案件数据」，然后再重试。";
inline constexpr std::string_view kWriteSwitchOff =
    "“允许外部 Agent 通过 MCP 写入案件”未开启，请到卷宗台 设置 → 数据 里打开";
inline constexpr std::string_view kNoLocalData = "本机还没有卷宗台数据。请先打开一次卷宗台并导入案件。";
inline constexpr std::string_view kOldSchema =
    "卷宗台的数据还停在旧版本。请先打开一次卷宗台，等它完成升级，再重试。";

class McpToolRuntime {
public:
    explicit McpToolRuntime(McpRuntimeServices services);

    // Nothing when the name is not one of the catalog's.
    std::optional<McpToolOutput> run_mcp_tool(std::string_view name, const core::Json& arguments);
    McpToolOutput dispatch_mcp_tool(std::string_view name, const core::Json& arguments);

private:
    std::expected<std::shared_ptr<const McpReadContext>, std::string> read_context();
    McpToolOutput write_path(std::string_view name, const core::Json& arguments);
    McpToolOutput read_path(std::string_view name, const core::Json& arguments, const McpReadContext& context);

    McpRuntimeServices services_;
    std::mutex context_mu_;  // held across the whole opening
    std::shared_ptr<const McpReadContext> context_;
};

// The refusal of argument keys the tool does not declare, or nothing.
std::optional<std::string> check_mcp_tool_arguments(std::string_view name, const core::Json& arguments);
// The trimmed text of a string that is not blank, else "<key> 必填".
std::expected<std::string, std::string> required_text_argument(const core::Json& arguments, std::string_view key);
// A string copied unchanged into `params`; missing or null: nothing; else "<key> 必须是字符串".
std::expected<void, std::string> copy_optional_text_argument(core::Json& params, const core::Json& arguments,
                                                             std::string_view key);

struct BridgeWriteRequest {
    std::string operation;
    core::Json params;
    std::chrono::milliseconds timeout{0};
};
std::expected<BridgeWriteRequest, std::string> build_bridge_write_request(std::string_view name,
                                                                          const core::Json& arguments);
McpToolOutput bridge_failure_output(const BridgeCallError& error);

// Opens the data folder of this build's variant for reading, or the text for the agent.
std::expected<McpReadContext, std::string> open_mcp_read_context();
std::string data_space_error_message(const base::CodedError& failure);
// The object text without its top-level "_host_read_ordinal", written compactly;
// any other text unchanged.
std::string strip_host_read_ordinal(const std::string& text);
// The highest migration version the program carries, at least 1.
std::int64_t latest_embedded_migration_version();

// Two-space indentation, keys in ascending byte order at every level.
std::string pretty_sorted_json(const core::Json& value);
// The first `n` characters.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace qm::mcp_server

// The host tools of a run as the loop reaches them: a call's outcome, the
// dispatcher of the run's frozen tools, and the chat hooks around each call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_run/agent_run.h"
#include "foundation/core/cancel.h"

namespace qm::agent_run {

struct HostToolCallOutcome {
    std::string tool_call_id;
    std::string tool;
    std::string content;
    std::optional<std::string> error_message;
    std::optional<std::string> error_code;
    Json arguments;
    std::optional<Json> details;
    struct Attachment {
        std::optional<std::string> bytes;
        std::string mime_type, sha256;
    };
    std::vector<Attachment> content_blocks;
    std::uint32_t credits_used = 0;
    bool success = false;
    bool kb_hit = false;
    std::int64_t started_at_ms = 0, finished_at_ms = 0;
};

// Takes a running call's status lines.
using ToolProgressReporter = std::function<void(const std::string&)>;

// The run's frozen tools as the loop reaches them.
class HostToolDispatcher {
 public:
    virtual ~HostToolDispatcher() = default;
    virtual bool has_tool(std::string_view name) const = 0;
    virtual std::optional<std::string> activity_label(std::string_view tool, const Json& arguments) const = 0;
    // Nothing when the arguments fit the frozen tool's input schema, else the
    // refusal ("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行" for a tool
    // the run does not hold).
    virtual std::optional<std::string> validate_arguments(std::string_view tool, const Json& arguments) const = 0;
    // Runs the call; `cancel` is set when the run is cancelled meanwhile.
    virtual HostToolCallOutcome dispatch(const core::CancelToken& cancel, std::string_view tool_call_id,
                                         std::string_view tool, const Json& arguments) = 0;
    // The same, for a call that may say what it is doing while it runs;
    // `progress` takes one short status line and may be called from any
    // thread. A dispatcher whose tools never report runs the plain call.
    virtual HostToolCallOutcome dispatch_reporting(const core::CancelToken& cancel, std::string_view tool_call_id,
                                                   std::string_view tool, const Json& arguments,
                                                   const ToolProgressReporter& progress) {
        (void)progress;
        return dispatch(cancel, tool_call_id, tool, arguments);
    }
};

// A chat hook around every host tool call.
// The tally a run's hooks kept: its token totals with the estimated model
// cost, and its successful calls, knowledge-base hits, paid calls and
// their credits.
struct RunHookStats {
    std::uint64_t input_tokens = 0, output_tokens = 0;
    double estimated_cost = 0;
    std::uint32_t successful_calls = 0, kb_hits = 0, paid_calls = 0, credits_used = 0;
    bool operator==(const RunHookStats&) const = default;
};

class ChatHook {
 public:
    virtual ~ChatHook() = default;
    // A text refuses the call.
    virtual std::optional<std::string> before_call(std::string_view tool, const Json& arguments) = 0;
    // Every dispatched call, failed ones included: its content, credits,
    // knowledge-base hit and success.
    virtual void after_call(std::string_view tool, const HostToolCallOutcome& outcome) = 0;
    // A completed run's token totals, as its outcome reports them.
    virtual void on_run_end(std::uint64_t /*input_tokens*/, std::uint64_t /*output_tokens*/) {}
    // The run's tally as it stands, when this hook keeps one.
    virtual std::optional<RunHookStats> run_stats() const { return std::nullopt; }
};

}  // namespace qm::agent_run

// The events a run sends its caller: activity items, streamed text,
// question cards and usage, over one channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_run/ask_user_cards.h"
#include "agent/agent_run/tool_results.h"
#include "foundation/core/channel.h"

namespace qm::agent_run {

struct ActivityItem {
    // ToolCallProgress: a running call's own status line, in `label`; it
    // comes from the call's thread and takes no place in `sequence` (0).
    enum class What {
        RunStarted,
        TurnStarted,
        TurnEnded,
        ToolCallStarted,
        ToolCallFinished,
        RunSettled,
        RuntimeError,
        ToolCallProgress
    };
    What what = What::RunStarted;
    std::string source = "pi";
    std::uint32_t sequence = 0;
    std::uint32_t model_turn = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> category;
    std::string tool, host_call_id;
    std::optional<std::string> label;
};

struct PiRunEvent {
    enum class Kind { Activity, TextDelta, ReasoningDelta, Heartbeat, ToolProgress, QuestionCard, Usage };
    Kind kind = Kind::Activity;
    ActivityItem activity;
    std::string text;
    std::optional<RunToolResult> tool_result;
    std::vector<AskQuestion> questions;
    std::string model_id;
    std::uint64_t prompt_tokens = 0, completion_tokens = 0;
};
using RunEventChannel = core::Channel<PiRunEvent>;

}  // namespace qm::agent_run

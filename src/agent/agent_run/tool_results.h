// One finished host tool call as the run keeps it, and the checks that make
// a run's final reply (or its absence) a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_run/agent_run.h"

namespace qm::agent_run {

// One finished host tool call as the run keeps it.
struct RunToolResult {
    std::string tool;
    std::string host_call_id;
    std::optional<std::string> error_message;
    Json arguments;
    std::optional<Json> details;
    std::int64_t started_at_ms = 0, finished_at_ms = 0;
    std::uint32_t credits_used = 0;
    bool kb_hit = false;
    bool success = false;
};

struct LastTurnFigures {
    std::uint32_t reply_chars = 0;
    std::uint32_t tool_calls = 0;
};
struct ReplyFailure {
    std::string code, message;
};
std::optional<ReplyFailure> final_reply_failure(bool allow_empty_reply, std::string_view reply,
                                                std::string_view stop_reason, bool question_pending);
std::optional<ReplyFailure> empty_final_response_failure(bool allow_empty_reply, std::string_view stop_reason,
                                                         bool question_pending,
                                                         const std::optional<LastTurnFigures>& last_turn,
                                                         const std::vector<RunToolResult>& tool_results);

}  // namespace qm::agent_run

// The guards of a run and their fuses (turns, repeated calls, consecutive
// failures), the failure reason texts, and the stops of web research
// sources that failed or found nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/tool_results.h"

namespace qm::agent_run {

// ---------------------------------------------------------------- guards and fuses

struct RunGuardLimits {
    // Each of the three count limits is optional, so "no value" is distinct from a limit of 0. The
    // loop replaces this one when a request carries an explicit turn limit.
    std::optional<std::uint32_t> max_model_turns = 64;
    std::optional<std::uint32_t> max_repeated_calls = 3;
    std::optional<std::uint32_t> max_consecutive_failures = 3;
    // The four windows are in milliseconds: 20 seconds, 5 minutes, 15 minutes and 2 hours.
    // Liveness works from a copy of this struct.
    std::chrono::milliseconds handshake_timeout{20'000};
    std::chrono::milliseconds first_event_timeout{300'000};
    std::chrono::milliseconds inactivity_timeout{900'000};
    std::chrono::milliseconds total_timeout{7'200'000};
};
RunGuardLimits run_guard_limits(const std::optional<std::string>& provider_id);

// Describes a guard that tripped. The loop takes the trace code from failure_code() and the error
// text from message(), then ends the run with both.
struct GuardStop {
    enum class Kind { TurnLimit, RepeatedCall, ToolFailure };
    Kind kind = Kind::TurnLimit;
    std::uint32_t max = 0;
    std::string tool;  // RepeatedCall: the tool; ToolFailure: the tool_ref
    std::string reason_code, first_reason;
    std::uint32_t count = 0;
    std::string message() const;
    std::string_view failure_code() const;  // "turn_limit_fuse", ...
};

// Guard memory that lasts for one run. The loop calls it at each turn start, before a tool call is
// run, and after a call's result is known.
struct RunGuardState {
    std::optional<std::pair<std::string, std::array<std::uint8_t, 32>>> last_call;
    std::uint32_t repeat_count = 0;
    std::optional<std::pair<std::string, std::string>> last_failure;
    std::optional<std::string> first_reason;
    std::optional<std::uint32_t> last_failure_turn;
    std::uint32_t failure_count = 0;
    std::uint32_t same_turn_streak = 0;
    bool first_failure_noted = false;
    // Stays 0 until the first turn starts. The loop stamps this number on its activities and
    // reports it as the outcome's turn count.
    std::uint32_t model_turn = 0;
    RunGuardLimits limits;

    // One more `turn_start`; the turn-limit stop when it is exceeded.
    std::optional<GuardStop> note_turn_start();
    std::optional<GuardStop> check_repeated_call(std::string_view tool, const Json& arguments);
    // The loop passes failures here unless is_source_failure_code claims them, so a failing web
    // source is handled by WebSourceStops and does not also count towards this fuse.
    std::optional<GuardStop> record_tool_failure(std::string_view tool_ref, std::string_view reason_code,
                                                 std::string_view reason);
    void reset_tool_failures();
    void clear_repeated_call();
};

bool has_earlier_deepseek_key_failure(std::string_view tool, const std::vector<RunToolResult>& results);
bool is_source_failure_code(std::string_view tool, std::string_view code);
bool is_connector_refusal_code(std::string_view code);
std::string failure_reason_text(std::string_view code, const std::optional<std::string>& message);
std::string clip_reason_text(std::string_view text);
bool content_reports_legal_data_unavailable(std::string_view content);

// ---------------------------------------------------------------- web research source stops

struct HostToolCallOutcome;

std::optional<std::string> web_source_of_tool(std::string_view tool);
std::string no_result_key(std::string_view tool, const Json& arguments);

// The loop asks stopped_source_text first and same_query_retry_text only when that gives nothing.
// Either text becomes a refusal sent back to the model, and the tool is not run.
struct WebSourceStops {
    std::map<std::string, std::string> stopped;
    std::map<std::string, std::uint8_t> transient_failures;
    std::set<std::string> no_result_keys;
    std::map<std::string, std::uint8_t> no_result_counts;

    std::optional<std::string> stopped_source_text(std::string_view tool) const;
    std::optional<std::string> same_query_retry_text(std::string_view tool, const Json& arguments) const;
    // On true, the loop logs the source as stopped and marks the current outcome through
    // mark_result_source_stopped.
    bool record_source_failure(std::string_view tool, const Json& arguments, std::string_view code,
                               std::string_view reason);
};
void mark_result_source_stopped(HostToolCallOutcome& outcome);

}  // namespace qm::agent_run

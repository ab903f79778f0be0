// The steering of a case-overview run with an explicit turn budget.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agent_run/agent_run.h"

namespace qm::agent_run {

// How a case-overview run ends whose report was written but whose
// dashboard was never submitted; the reporter's advice reads it.
inline constexpr std::string_view kProjectionNotSubmittedText = "报告已写出，但看板数据没有提交完成";

struct ReadSpan {
    std::string doc_id;
    std::uint64_t page_from = 0, page_to = 0, offset = 0, length = 0;
    auto operator<=>(const ReadSpan&) const = default;
};

struct SteeringDecision {
    enum class Kind { None, WrapUp, Fail };
    Kind kind = Kind::None;
    bool approaching_turn_limit = false;
    std::uint32_t remaining_turns = 0;
    std::uint32_t consecutive_idle_turns = 0;
    std::uint32_t idle_turns_after_wrap_up = 0;
    std::string text;
};

// The steering of a run with an explicit turn budget: it watches what the
// model reads and writes and, near the end of the budget or when the model
// only re-reads, tells it to finish, and stops a run that still idles.
struct CaseOverviewSteering {
    std::set<std::string> documents_read_through;
    std::set<ReadSpan> read_spans;
    std::set<std::pair<std::string, std::uint64_t>> search_hits;
    std::uint32_t turn_limit = 0;
    std::uint32_t turns_started = 0;
    std::uint32_t consecutive_idle_turns = 0;
    std::uint32_t idle_turns_after_wrap_up = 0;
    bool wrap_up_sent = false;
    bool wrap_up_for_idle_spin = false;
    bool report_written = false;
    bool projection_submitted = false;
    bool must_read_pending = false;
    bool other_tool_used = false;
    bool read_progress = false;
    bool final_tool_succeeded = false;
    bool idle_read = false;

    void begin_turn(std::uint32_t turns);
    void record_tool_result(std::string_view tool, const Json& arguments, std::string_view result, bool ok);
    SteeringDecision evaluate_turn();
    // The code and text that replace the turn-limit fuse's, when any.
    std::optional<std::pair<std::string, std::string>> turn_limit_replacement() const;
};

}  // namespace qm::agent_run

// One model conversation of a run's stage ("Pi 会话"): one agent run on our
// runtime that is offered exactly the stage's submission tools, under a
// time limit; what the tools staged is read after the run ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/host_tools/host_tools.h"
#include "desks/master_timeline/stage_start.h"
#include "desks/master_timeline/submission_tools.h"

namespace qm::run_contract {
struct AssemblyContext;
}

namespace qm::master_timeline {

std::string_view stage_text(TimelineStage stage);
// The names the stage's conversation is granted, in offer order.
std::vector<std::string> stage_tool_names(TimelineStage stage);

struct TimelineSessionCall {
    TimelineStage stage = TimelineStage::Classify;
    std::string run_id, case_file_id;
    std::string system_prompt, user_message;
    std::uint32_t max_output_tokens = 0;
    // Exactly the names of the tools `tools` makes.
    std::vector<std::string> granted;
    std::function<host_tools::ToolSet()> tools;
};

// Runs one conversation to its end; the error text is the conversation's
// failure ("时间轴大师 Pi 会话超时（180 秒）", "时间轴大师 Pi 会话失败：…").
using TimelineSessionRunner = std::function<std::expected<void, std::string>(const TimelineSessionCall&)>;

inline constexpr std::chrono::seconds kSessionLimit{180};
std::string session_timed_out_text();

// The conversation on our runtime with the program's settings and
// credentials, in the case's workspace; `limit` is the conversation's time
// limit (a conversation past it is cancelled on the runtime).
TimelineSessionRunner runtime_session_runner(std::shared_ptr<const run_contract::AssemblyContext> context,
                                             std::chrono::milliseconds limit = kSessionLimit);

// The model the conversations of a stage will run on: its context window
// and its label.
struct TimelineModelLimits {
    std::uint64_t context_window = 32768;
    std::string model_label = "unknown";
};
// Read when a stage starts; the error is the stage's failure.
using TimelineModelLimitsSource = std::function<std::expected<TimelineModelLimits, std::string>()>;

// What the stages need of the model: the conversation, the model's limits
// and its label (a changed model starts a stage's batches again).
struct TimelineModelRoad {
    TimelineSessionRunner run;
    std::uint64_t context_window = 32768;
    // 0: the allowance that follows from the window.
    std::uint64_t max_output = 0;
    std::string model_label = "unknown";
    // When set, a stage takes the window and label from it instead.
    TimelineModelLimitsSource limits;
};

// The model the program's settings choose, as a run's preparation picks it
// from the runtime's catalog, with that model's window (32768 when the
// catalog does not give one).
TimelineModelLimitsSource runtime_model_limits(std::shared_ptr<const run_contract::AssemblyContext> context);

// A fresh set of slots and the stage's tools over them, checked against the
// grant, then the conversation; the slots as the tools left them.
std::expected<std::shared_ptr<SubmissionSlots>, std::string> run_timeline_session(const TimelineSessionRunner& runner,
                                                                                   TimelineSessionCall call);

}  // namespace qm::master_timeline

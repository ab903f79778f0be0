// What a run control asked from the phone came to, as its task stores it:
// a run's progress, a control's reception, an approved or a waiting
// restricted action. One compact JSON object of at most 4096 bytes tagged by
// its first member "result"; every writer and reader goes through these, so
// a stored result is checked the same on every road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "channels/feishu_bot/bindings.h"

namespace qm::feishu_bot {

struct RunProgressResult {
    std::string run_ref;
    std::int64_t run_epoch = 0;
    std::string state;  // accepted running paused completed failed cancelled
    std::string phase;  // queued running waiting_for_user paused terminal
    bool waiting_for_user = false;
    std::optional<std::string> terminal_at;
    std::optional<std::string> code;
    friend bool operator==(const RunProgressResult&, const RunProgressResult&) = default;
};
struct ControlResult {
    std::string action;  // pause resume steer cancel
    std::string status;  // accepted rejected unavailable uncertain
    std::optional<std::string> code;
    std::optional<std::string> new_run_ref;
    std::optional<std::int64_t> new_run_epoch;
    friend bool operator==(const ControlResult&, const ControlResult&) = default;
};
struct RestrictedActionApprovedResult {
    std::string action_ref;
    bool approved = false;
    friend bool operator==(const RestrictedActionApprovedResult&, const RestrictedActionApprovedResult&) = default;
};
struct RestrictedActionPendingResult {
    std::string action_ref;
    std::string run_ref;
    std::int64_t run_epoch = 0;
    friend bool operator==(const RestrictedActionPendingResult&, const RestrictedActionPendingResult&) = default;
};
using RemoteControlTaskResult =
    std::variant<RunProgressResult, ControlResult, RestrictedActionApprovedResult, RestrictedActionPendingResult>;

// InvalidInput when a rule of the result's kind is broken.
BindingResult<void> validate_remote_control_task_result(const RemoteControlTaskResult& result);
// The stored text: the tag first, then every field in its fixed order, null
// for an absent one; InvalidInput when invalid or over 4096 bytes.
BindingResult<std::string> serialize_remote_control_task_result(const RemoteControlTaskResult& result);
// Strict: at most 4096 bytes, no unknown, repeated or missing required
// member, the right types, then the rules.
BindingResult<RemoteControlTaskResult> parse_remote_control_task_result(std::string_view text);
// A resume whose outcome cannot be proven.
RemoteControlTaskResult resume_outcome_uncertain(std::string code);

}  // namespace qm::feishu_bot

// What became of a question the phone was shown, as the phone task that
// asked it stores it: waiting for a choice, only answerable at the desk,
// answered and continued, not taken, or timed out. One compact JSON object
// tagged by its first member "result"; every writer and reader of such a
// result goes through these three, so it is checked the same on every road.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "channels/feishu_bot/bindings.h"

namespace qm::feishu_bot {

struct RemoteAskUserTaskResult {
    enum class Kind { WaitingUserInput, DesktopActionRequired, AnswerAccepted, AnswerFailed, TimedOut };
    Kind kind = Kind::WaitingUserInput;
    std::string user_input_request_ref;  // all but the desk result
    std::int64_t request_revision = 0;   // waiting
    std::string deadline_at;             // waiting, RFC 3339 with its offset
    std::string run_ref;                 // waiting; the new run's when accepted
    std::int64_t run_epoch = 0;          // waiting; the new run's when accepted
    std::string code;                    // desk, failed, timed out
    bool retryable = false;              // failed
    friend bool operator==(const RemoteAskUserTaskResult&, const RemoteAskUserTaskResult&) = default;
};

// InvalidInput when a rule of the result's kind is broken.
BindingResult<void> validate_remote_ask_user_task_result(const RemoteAskUserTaskResult& result);
// The stored text (at most 4096 bytes), members in their fixed order.
BindingResult<std::string> encode_remote_ask_user_task_result(const RemoteAskUserTaskResult& result);
// Strict: no unknown or missing member, the right types, then the rules.
BindingResult<RemoteAskUserTaskResult> parse_remote_ask_user_task_result(std::string_view text);

}  // namespace qm::feishu_bot

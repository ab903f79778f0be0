// The one answer the pages get for a workbench turn: handed to the agent
// (accepted), refused with a reason the lawyer can act on (rejected),
// recorded but not handed over now (unavailable), or recorded with no way
// to know whether it reached the agent (uncertain).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::workbench_messages {

inline constexpr std::string_view kMessageInternal = "workbench_message_internal";
inline constexpr std::string_view kHostUnavailable = "workbench_message_host_unavailable";
inline constexpr std::string_view kDispatchUnavailable = "workbench_message_dispatch_unavailable";
inline constexpr std::string_view kDispatchUncertain = "workbench_message_dispatch_uncertain";

struct WorkbenchMessageOutcome {
    enum class Status { Accepted, Rejected, Unavailable, Uncertain };
    Status status = Status::Accepted;
    // Empty for accepted.
    std::string code;
    // Rejected and unavailable only.
    std::optional<std::string> reason;
    // Accepted only: quoted material could not be confirmed.
    std::optional<std::string> notice;
};

// The sentence shown for a code; a code the table does not know gets
// "这次没有发出去，请稍后重试".
std::string outcome_reason_for_code(std::string_view code);
// The rejection with `code` and its sentence.
WorkbenchMessageOutcome reject_with_code(std::string_view code);
WorkbenchMessageOutcome accepted_outcome(std::optional<std::string> notice = std::nullopt);
WorkbenchMessageOutcome unavailable_outcome(std::string code, std::optional<std::string> reason);
WorkbenchMessageOutcome uncertain_outcome();

// {"status": …} first, then the variant's fields in order; a field with no
// value is left out, never written as null.
core::Json encode_message_outcome(const WorkbenchMessageOutcome& outcome);

}  // namespace qm::workbench_messages

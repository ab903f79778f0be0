// The lawyer's answer to a charged legal-data query that the credit guard
// stopped: the table of waiting requests per workbench session, and the two
// commands behind the confirmation card.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/commands/command_table.h"

namespace qm::yuandian {

using core::Json;

using commands::CommandTable;

// A request that waits for the lawyer's consent.
struct PendingYuandianConfirmation {
    std::string pending_id;
    std::string run_id;
    std::string workspace_id;
    std::uint64_t estimated_credits = 0;
    std::uint64_t blocked_calls = 0;
    // The blocked calls (each call's key) and their estimates; the two
    // counters above are their sum and number.
    std::vector<std::pair<std::string, std::uint64_t>> calls;
    bool operator==(const PendingYuandianConfirmation&) const = default;
};

// {"pendingId","runId","workspaceId","estimatedCredits","blockedCalls"}.
Json pending_confirmation_to_json(const PendingYuandianConfirmation& pending);

enum class YuandianDecision { once, session, decline };
std::optional<YuandianDecision> parse_yuandian_decision(std::string_view word);  // exact, case-sensitive

struct YuandianRecordedDecision {
    YuandianDecision decision = YuandianDecision::decline;
    core::SystemTime decided_at{};
    std::optional<std::string> stopped_run_id;  // once and decline only: the asking run
    std::optional<std::string> applied_run_id;  // the later run the decision was given to
};

// One workbench session's entry. The credit guard fills `waiting` and reads
// `decision`; `expires_at` is when pruning drops the entry.
struct YuandianApprovalEntry {
    std::optional<PendingYuandianConfirmation> waiting;
    std::optional<YuandianRecordedDecision> decision;
    std::optional<core::SystemTime> expires_at;
    core::SystemTime touched_at{};
};

// In memory only: a restart empties it.
class YuandianPendingApprovals {
public:
    explicit YuandianPendingApprovals(const core::Clock* clock = nullptr) : clock_(clock) {}

    struct Locked {
        std::unique_lock<std::mutex> lock;
        std::unordered_map<std::string, YuandianApprovalEntry>& entries;
    };
    Locked lock() { return Locked{std::unique_lock<std::mutex>(mu_), entries_}; }
    core::SystemTime now() const { return clock_ ? clock_->now() : core::system_clock_instance().now(); }

private:
    const core::Clock* clock_;
    std::mutex mu_;
    std::unordered_map<std::string, YuandianApprovalEntry> entries_;
};

// Drops the entries whose expiry has come at `now` (lock held).
void prune_yuandian_pending_approvals(std::unordered_map<std::string, YuandianApprovalEntry>& entries,
                                      core::SystemTime now);

inline constexpr std::string_view kUnknownConfirmOption = "不认识的确认选项";
inline constexpr std::string_view kConfirmationExpired =
    "这条确认已失效（已处理、被新一轮替换或应用重启过），请看确认条是否还在";

// What a guarded call that needs consent is answered.
enum class BlockedCallAnswer { proceed, next_turn, declined, confirm };
struct BlockedCallOutcome {
    BlockedCallAnswer answer = BlockedCallAnswer::confirm;
    std::optional<PendingYuandianConfirmation> snapshot;  // confirm
};
// Records a call that needs the lawyer's consent (under the store lock):
// the session's decision lets it through, answers next turn or declined,
// or the call joins the run's pending confirmation (a new one replaces an
// earlier run's). Sessions untouched for a day go, at most 64 stay.
BlockedCallOutcome record_blocked_call(YuandianPendingApprovals& store, std::string_view session_id,
                                       std::string_view run_id, std::string_view workspace_id, std::string_view call,
                                       std::uint64_t estimated_credits);

// The three results of an intercepted call (compact JSON, keys in order).
std::string credit_confirmation_result(std::uint64_t estimated_credits);
std::string credit_next_turn_result();
std::string credit_declined_result();
inline constexpr std::string_view kCreditConfirmationEvent = "workbench-yuandian-credit-confirmation";
// {"sessionId","runId","workspaceId","pendingId","estimatedCredits","blockedCalls"}.
Json credit_confirmation_event_payload(std::string_view session_id, const PendingYuandianConfirmation& pending);

// A copy of the waiting request of the session; changes nothing.
std::optional<PendingYuandianConfirmation> get_workbench_yuandian_pending(YuandianPendingApprovals& store,
                                                                          std::string_view session_id);
// Records the decision and answers the follow-up text for the agent.
std::expected<std::string, std::string> approve_workbench_yuandian(YuandianPendingApprovals& store,
                                                                   std::string_view session_id,
                                                                   std::string_view pending_id,
                                                                   std::string_view decision);

// get_workbench_yuandian_pending_v5, approve_workbench_yuandian_v5 (both
// synchronous, state `store`); the decision answers {"continueMessage"}.
void register_legal_query_confirm_commands(CommandTable& table);

}  // namespace qm::yuandian

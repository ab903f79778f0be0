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

#include "core/time.h"
#include "commands/command_table.h"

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
    bool operator==(const PendingYuandianConfirmation&) const = default;
};

// {"pendingId","runId","workspaceId","estimatedCredits","blockedCalls"}.
Json pending_confirmation_to_json(const PendingYuandianConfirmation& pending);

enum class YuandianDecision { once, session, decline };
std::optional<YuandianDecision> parse_yuandian_decision(std::string_view word);  // exact, case-sensitive

struct YuandianRecordedDecision {
    YuandianDecision decision = YuandianDecision::decline;
    core::SystemTime decided_at{};
    std::optional<std::string> stopped_run_id;  // once and decline only
};

// One workbench session's entry. The credit guard fills `waiting` and reads
// `decision`; `expires_at` is when pruning drops the entry.
struct YuandianApprovalEntry {
    std::optional<PendingYuandianConfirmation> waiting;
    std::optional<YuandianRecordedDecision> decision;
    std::optional<core::SystemTime> expires_at;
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

// A copy of the waiting request of the session; changes nothing.
std::optional<PendingYuandianConfirmation> get_workbench_yuandian_pending(YuandianPendingApprovals& store,
                                                                          std::string_view session_id);
// Records the decision and answers the follow-up text for the agent.
std::expected<std::string, std::string> approve_workbench_yuandian(YuandianPendingApprovals& store,
                                                                   std::string_view session_id,
                                                                   std::string_view pending_id,
                                                                   std::string_view decision);

// get_workbench_yuandian_pending_v5, approve_workbench_yuandian_v5 (both
// synchronous, state `store`).
void register_legal_query_confirm_commands(CommandTable& table);

}  // namespace qm::yuandian

// The chat hooks around every host tool call (the legal-data credit guard
// first), their statistics, and the hooked road of one call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_tools/dispatcher.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::agent_tools {

struct HookStats {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    double estimated_cost = 0;
    uint32_t successful_calls = 0;
    uint32_t kb_hits = 0;
    uint32_t paid_calls = 0;
    uint32_t credits_used = 0;
};

// The run's statistics behind a reader-writer lock. A writer that ends by an
// exception breaks the lock: later writes are skipped and reads give zeros.
class SharedHookStats {
public:
    // Runs `update` under the write lock unless the lock is broken.
    void update(const std::function<void(HookStats&)>& update);
    HookStats snapshot() const;
    bool broken() const;

private:
    mutable std::shared_mutex mu_;
    HookStats stats_;
    bool broken_ = false;
};

// The most legal-data credits a call may cost; 0 for a call that does not
// reach the service.
using CreditEstimator = std::function<uint32_t(std::string_view tool_name, const core::Json& arguments)>;
// The estimates known for the legal-data tools of this build.
uint32_t default_tool_credit_estimate(std::string_view tool_name, const core::Json& arguments);

struct HookContext {
    std::string year_month;  // "YYYY-MM", the local month at the run's start
    std::shared_ptr<const db::V5Database> db;
    std::optional<uint32_t> yuandian_monthly_credit_limit;
    std::shared_ptr<SharedHookStats> stats = std::make_shared<SharedHookStats>();
    CreditEstimator estimate_credits = default_tool_credit_estimate;
    const core::Clock* clock = &core::system_clock_instance();
};

struct HookToolOutcome {
    std::string text;
    uint32_t credits_used = 0;
    bool kb_hit = false;
    // The credits are already counted in the month (by the connector ledger).
    bool credits_recorded = false;
};

struct TurnUsage {
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
};

class ChatHook {
public:
    virtual ~ChatHook() = default;
    virtual std::string name() const = 0;
    // A refusal text stops the call before it is dispatched.
    virtual std::optional<std::string> pre_tool_call(std::string_view, const core::Json&, const HookContext&) const {
        return std::nullopt;
    }
    virtual void post_tool_call(std::string_view, const HookToolOutcome&, bool, const HookContext&) const {}
    virtual void turn_summary(const TurnUsage&, const HookContext&) const {}
};

using ChatHookList = std::vector<std::unique_ptr<ChatHook>>;

// credits_guard, kb_hit_ratio, cost_estimate, cache_stats, in that order.
ChatHookList default_chat_hooks();
// A fresh context for a run starting now.
HookContext new_hook_context(std::shared_ptr<const db::V5Database> db, std::optional<uint32_t> monthly_credit_limit,
                             const core::Clock& clock = core::system_clock_instance());

std::optional<std::string> run_pre_hooks(const ChatHookList& hooks, std::string_view tool_name,
                                         const core::Json& arguments, const HookContext& context);
void run_post_hooks(const ChatHookList& hooks, std::string_view tool_name, const HookToolOutcome& outcome,
                    bool success, const HookContext& context);
void run_summary_hooks(const ChatHookList& hooks, const TurnUsage& usage, const HookContext& context);

// The whole road of one call as the run loop drives it: the pre-call hooks
// (a refusal answers `policy_denied` and is never dispatched), the dispatch,
// then the post-call hooks with the outcome.
HostToolCallOutcome run_hooked_tool_call(const ChatHookList& hooks, const HookContext& hook_context,
                                         std::string tool_call_id, std::string tool_name, core::Json arguments,
                                         const host_tools::ToolSet& tools,
                                         const host_tools::ToolCallContext& context,
                                         const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::agent_tools

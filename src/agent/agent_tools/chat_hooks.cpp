/*
 * Puts a list of hooks around a host tool call and at the summary of a turn. run_hooked_tool_call
 * asks the hooks in order before dispatching; the first refusal becomes the outcome and skips both
 * the dispatch and the post-call hooks. Otherwise the dispatched outcome is handed to the hooks
 * afterwards. The credits guard keeps its figures in the database under the context's month, while
 * the ratio and cost hooks add to the statistics that the context shares through SharedHookStats.
 * The hooks hold no state of their own, so what they share travels in the HookContext.
 */
#include <limits>

#include "agent/agent_tools/chat_hooks.h"
#include "agent/agent_tools/dispatcher.h"
#include "foundation/db/credits_ledger.h"
#include "foundation/db/database.h"

namespace qm::agent_tools {

using core::Json;

namespace {

// Adds without wrapping, working in 64 bits whatever the field's width. For a uint32_t field at
// 4294967290 and an amount of 10, max - current is 5, so the field stops at 4294967295. The
// subtraction cannot underflow, since current never exceeds the field's own maximum.
template <typename T>
void add_saturating(T& field, uint64_t amount) {
    const uint64_t max = std::numeric_limits<T>::max();
    const uint64_t current = field;
    field = static_cast<T>(amount > max - current ? max : current + amount);
}

class CreditsGuard final : public ChatHook {
public:
    std::string name() const override { return "credits_guard"; }

    std::optional<std::string> pre_tool_call(std::string_view tool_name, const Json& arguments,
                                             const HookContext& context) const override {
        // An empty estimator counts as cost 0, which lets the call through.
        const uint32_t cost = context.estimate_credits ? context.estimate_credits(tool_name, arguments) : 0;
        // Without a monthly limit there is nothing to hold the estimate against, so even an
        // expensive call passes here.
        if (cost == 0 || tool_name == db::kCreditsGuardExemptTool || !context.yuandian_monthly_credit_limit) {
            return std::nullopt;
        }
        // With no database there is no stored month to consult, so the decision is taken with 0 as
        // its last argument, from the estimate and the limit.
        if (!context.db) {
            return db::credits_guard_decision(tool_name, cost, context.yuandian_monthly_credit_limit, 0);
        }
        // The month comes from the context, which new_hook_context fills once. A run that crosses
        // the end of a month keeps using the month it started in.
        return db::credits_guard_before_tool_call(*context.db, context.year_month, tool_name, cost,
                                                  context.yuandian_monthly_credit_limit);
    }

    void post_tool_call(std::string_view, const HookToolOutcome& outcome, bool success,
                        const HookContext& context) const override {
        if (!success || !context.db) return;
        // A paid call the connector ledger settled is already in the month's
        // counter: the guard records nothing more for it.
        db::credits_guard_after_tool_call(*context.db, context.year_month, success,
                                          outcome.credits_recorded ? 0 : outcome.credits_used, outcome.kb_hit,
                                          *context.clock);
    }
};

// A successful call raises at most one of kb_hits and paid_calls. A knowledge-base hit is not
// counted as paid even if it reports credits, and a free call that is no hit raises
// successful_calls alone.
class KbHitRatio final : public ChatHook {
public:
    std::string name() const override { return "kb_hit_ratio"; }

    void post_tool_call(std::string_view, const HookToolOutcome& outcome, bool success,
                        const HookContext& context) const override {
        if (!success || !context.stats) return;
        context.stats->update([&](HookStats& s) {
            add_saturating(s.successful_calls, 1);
            if (outcome.kb_hit) {
                add_saturating(s.kb_hits, 1);
            } else if (outcome.credits_used > 0) {
                add_saturating(s.paid_calls, 1);
                // Credits are added here whether or not credits_recorded is set: that flag
                // concerns the month's counter in the database, not these run statistics.
                add_saturating(s.credits_used, outcome.credits_used);
            }
        });
    }
};

class CostEstimate final : public ChatHook {
public:
    std::string name() const override { return "cost_estimate"; }

    void turn_summary(const TurnUsage& usage, const HookContext& context) const override {
        if (!context.stats) return;
        // Token counts that were not reported add nothing.
        const uint64_t input = usage.input_tokens.value_or(0);
        const uint64_t output = usage.output_tokens.value_or(0);
        context.stats->update([&](HookStats& s) {
            add_saturating(s.input_tokens, input);
            add_saturating(s.output_tokens, output);
            // The two rates are per token: 1,000,000 input and 100,000 output tokens add 1.0 + 0.4
            // = 1.4.
            s.estimated_cost += static_cast<double>(output) * 0.000004 + static_cast<double>(input) * 0.000001;
        });
    }
};

// Prompt-cache figures are reported by the run itself; the hook only holds
// its place in the list.
class CacheStats final : public ChatHook {
public:
    std::string name() const override { return "cache_stats"; }
};

}  // namespace

// The callback runs while the exclusive lock is held, so it must not call update, snapshot or
// broken on the same object: the mutex is not recursive.
void SharedHookStats::update(const std::function<void(HookStats&)>& update) {
    std::unique_lock lock(mu_);
    if (broken_) return;
    try {
        update(stats_);
    } catch (...) {
        // The exception stops here and does not reach the hook's caller. The callback may have
        // changed only some of the fields, so the flag hides the figures from then on; nothing in
        // this class clears it.
        broken_ = true;
    }
}

HookStats SharedHookStats::snapshot() const {
    std::shared_lock lock(mu_);
    return broken_ ? HookStats{} : stats_;
}

bool SharedHookStats::broken() const {
    std::shared_lock lock(mu_);
    return broken_;
}

// Names are matched exactly. An unlisted tool gives 0, which CreditsGuard takes as nothing to
// check.
uint32_t default_tool_credit_estimate(std::string_view tool_name, const Json& arguments) {
    if (tool_name == "search_laws" || tool_name == "get_law_article" || tool_name == "search_regulations" ||
        tool_name == "get_regulation_detail" || tool_name == "search_cases") {
        return 5;
    }
    if (tool_name == "get_case_detail") return 10;
    if (tool_name == "verify_legal_citations") return 50;
    if (tool_name == "enterprise_search") {
        // For arguments that are not an object, end() stands in for a missing mode. A missing
        // mode, one that is not a string, or another value than "profile" is estimated at 1.
        const auto mode = arguments.is_object() ? arguments.find("mode") : arguments.end();
        return mode != arguments.end() && mode->is_string() && *mode == "profile" ? 10 : 1;
    }
    return 0;
}

ChatHookList default_chat_hooks() {
    ChatHookList hooks;
    hooks.push_back(std::make_unique<CreditsGuard>());
    hooks.push_back(std::make_unique<KbHitRatio>());
    hooks.push_back(std::make_unique<CostEstimate>());
    hooks.push_back(std::make_unique<CacheStats>());
    return hooks;
}

HookContext new_hook_context(std::shared_ptr<const db::V5Database> db, std::optional<uint32_t> monthly_credit_limit,
                             const core::Clock& clock) {
    HookContext context;
    context.year_month = db::current_year_month(clock);
    context.db = std::move(db);
    context.yuandian_monthly_credit_limit = monthly_credit_limit;
    // Only the address is kept, so the clock must outlive the context and its copies. Copies of a
    // context also share one statistics object.
    context.clock = &clock;
    return context;
}

std::optional<std::string> run_pre_hooks(const ChatHookList& hooks, std::string_view tool_name, const Json& arguments,
                                         const HookContext& context) {
    for (const auto& hook : hooks) {
        // The first refusal ends the loop, so later hooks are not asked.
        if (auto refusal = hook->pre_tool_call(tool_name, arguments, context)) return refusal;
    }
    return std::nullopt;
}

void run_post_hooks(const ChatHookList& hooks, std::string_view tool_name, const HookToolOutcome& outcome,
                    bool success, const HookContext& context) {
    // Failed calls are reported too; a hook that cares has to look at `success` itself.
    for (const auto& hook : hooks) hook->post_tool_call(tool_name, outcome, success, context);
}

void run_summary_hooks(const ChatHookList& hooks, const TurnUsage& usage, const HookContext& context) {
    for (const auto& hook : hooks) hook->turn_summary(usage, context);
}

HostToolCallOutcome run_hooked_tool_call(const ChatHookList& hooks, const HookContext& hook_context,
                                         std::string tool_call_id, std::string tool_name, Json arguments,
                                         const host_tools::ToolSet& tools,
                                         const host_tools::ToolCallContext& context, const core::Clock& clock) {
    // A refused call leaves no trace in the credits or the statistics, because the post-call hooks
    // are not run for it.
    if (auto refusal = run_pre_hooks(hooks, tool_name, arguments, hook_context)) {
        return refused_tool_call_outcome(std::move(tool_call_id), std::move(tool_name), std::move(arguments),
                                         "policy_denied", std::move(*refusal), clock);
    }
    HostToolCallOutcome outcome = dispatch_host_tool_call(std::move(tool_call_id), std::move(tool_name),
                                                          std::move(arguments), tools, context, clock);
    // The name is read from the outcome because tool_name was moved into the dispatch. The braces
    // fill HookToolOutcome by position: kb_hit and credits_recorded are both bool, so swapping
    // them would still compile.
    run_post_hooks(hooks, outcome.tool_name, {outcome.content, outcome.credits_used, outcome.kb_hit, outcome.credits_recorded}, outcome.success,
                   hook_context);
    return outcome;
}

}  // namespace qm::agent_tools

/*
 * Holds back paid queries until the lawyer has answered a confirmation card. Each session's entry
 * in the shared store has at most one waiting card and one decision, both changed under the
 * store's lock. record_blocked_call either applies an earlier decision or adds the call to the
 * card; approve_workbench_yuandian takes the card out and leaves a decision for later calls to
 * find. The result builders word the outcomes for the agent, and two commands expose the card and
 * its answer.
 */
#include "law/yuandian/legal_query_confirm.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"

namespace qm::yuandian {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

// Ends the message for both approvals; a decline sends no message and so never uses it.
constexpr std::string_view kQueryFollowUpTail =
    "请补查刚才被拦下的查询，按被拦下那一轮的要求处理结果：那一轮没让动文书的，只在对话里汇报；"
    "那一轮在起草或修改文书的，只补因没查而留空或占位的地方，不要整篇重写。";

std::string_view decision_word(YuandianDecision d) {
    switch (d) {
        case YuandianDecision::once: return "once";
        case YuandianDecision::session: return "session";
        case YuandianDecision::decline: return "decline";
    }
    return "decline";
}

}  // namespace

// The call list itself is left out: the reader gets the total and the number of calls. The event
// payload below carries the same fields plus the session, so keep the two in step.
Json pending_confirmation_to_json(const PendingYuandianConfirmation& p) {
    return Json{{"pendingId", p.pending_id},
                {"runId", p.run_id},
                {"workspaceId", p.workspace_id},
                {"estimatedCredits", p.estimated_credits},
                {"blockedCalls", p.blocked_calls}};
}

// The match is exact and case-sensitive. An unknown word gives no value, which the approval
// refuses before it touches the store.
std::optional<YuandianDecision> parse_yuandian_decision(std::string_view word) {
    if (word == "once") return YuandianDecision::once;
    if (word == "session") return YuandianDecision::session;
    if (word == "decline") return YuandianDecision::decline;
    return std::nullopt;
}

void prune_yuandian_pending_approvals(std::unordered_map<std::string, YuandianApprovalEntry>& entries,
                                      core::SystemTime now) {
    // An entry expires at the very instant of expires_at, and one without an expiry stays. Its
    // card and decision go together, a session-wide approval included.
    std::erase_if(entries, [now](const auto& item) { return item.second.expires_at && *item.second.expires_at <= now; });
}

namespace {

constexpr auto kDay = std::chrono::seconds(86400);
constexpr auto kDecisionLife = std::chrono::seconds(1800);
constexpr std::size_t kMaxSessions = 64;

// Drops expired entries first, then the least recently touched until 64 remain. It runs before a
// new session is inserted, so the map can hold 65 until the next pass. A session evicted here
// starts over with no card and no decision.
void housekeeping(std::unordered_map<std::string, YuandianApprovalEntry>& entries, core::SystemTime now) {
    prune_yuandian_pending_approvals(entries, now);
    while (entries.size() > kMaxSessions) {
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->second.touched_at < oldest->second.touched_at) oldest = it;
        entries.erase(oldest);
    }
}

// Every handled call that gets here moves the expiry to a day from now. Answering a card does not,
// so the day counts from the last blocked call.
void touch(YuandianApprovalEntry& e, core::SystemTime now) {
    e.touched_at = now;
    e.expires_at = now + kDay;
}

std::string compact_sorted(const Json& v) { return core::with_sorted_keys(v).dump(); }

}  // namespace

// Example of a "once" given to a card from run A: A calling again within 1800 seconds hears
// next_turn; run B then claims the approval and proceeds, for all its later calls too; run C finds
// it spent and gets a new card. A decline follows the same path with declined as the answer.
BlockedCallOutcome record_blocked_call(YuandianPendingApprovals& store, std::string_view session_id,
                                       std::string_view run_id, std::string_view workspace_id, std::string_view call,
                                       std::uint64_t estimated_credits) {
    const core::SystemTime now = store.now();
    auto locked = store.lock();
    // Must come before the reference below is taken, since erasing that entry would leave the
    // reference dangling.
    housekeeping(locked.entries, now);
    YuandianApprovalEntry& entry = locked.entries[std::string(session_id)];
    if (entry.decision) {
        touch(entry, now);
        auto& d = *entry.decision;
        const bool once = d.decision == YuandianDecision::once;
        // A session decision is tied to no run and not held to the 1800 seconds; it lasts as long
        // as the entry does.
        if (d.decision == YuandianDecision::session) return {BlockedCallAnswer::proceed, std::nullopt};
        if (!d.applied_run_id) {
            if (now - d.decided_at <= kDecisionLife) {
                // The run that raised the card does not use up the decision, which stays free for
                // the next run.
                if (d.stopped_run_id && *d.stopped_run_id == run_id)
                    return {once ? BlockedCallAnswer::next_turn : BlockedCallAnswer::declined, std::nullopt};
                // Binds the decision to the first other run; from here on its age is no longer
                // checked.
                d.applied_run_id = std::string(run_id);
                return {once ? BlockedCallAnswer::proceed : BlockedCallAnswer::declined, std::nullopt};
            }
            // Too old to apply, so the code falls through and asks again. `d` refers into this
            // optional and must not be read after the reset.
            entry.decision.reset();
        } else if (*d.applied_run_id == run_id) {
            return {once ? BlockedCallAnswer::proceed : BlockedCallAnswer::declined, std::nullopt};
        } else {
            entry.decision.reset();
        }
    }
    // A card belongs to one run. A call from another run replaces it under a new id, and an answer
    // to the old id is then refused.
    if (!entry.waiting || entry.waiting->run_id != run_id) {
        PendingYuandianConfirmation p;
        p.pending_id = core::new_uuid_v4();
        p.run_id = std::string(run_id);
        p.workspace_id = std::string(workspace_id);
        entry.waiting = std::move(p);
    }
    auto& p = *entry.waiting;
    bool found = false;
    // A repeated call updates its estimate instead of being counted twice.
    for (auto& [key, credits] : p.calls)
        if (key == call) {
            credits = estimated_credits;
            found = true;
        }
    if (!found) p.calls.emplace_back(std::string(call), estimated_credits);
    // Summed afresh because an estimate may have changed. Unsigned overflow shows as a sum smaller
    // than before: UINT64_MAX - 1 plus 5 wraps to 3, so the total is pinned at UINT64_MAX.
    p.estimated_credits = 0;
    for (const auto& c : p.calls)
        p.estimated_credits = p.estimated_credits + c.second < p.estimated_credits ? UINT64_MAX : p.estimated_credits + c.second;
    p.blocked_calls = p.calls.size();
    touch(entry, now);
    return {BlockedCallAnswer::confirm, p};
}

// All three result texts share one status, so reason_code is what tells them apart. Only this one
// states an estimate.
std::string credit_confirmation_result(std::uint64_t estimated) {
    return compact_sorted(Json{
        {"status", "authorization_required"},
        {"reason_code", "credit_confirmation"},
        {"estimatedCredits", estimated},
        {"reason",
         fmt::format("这次元典查询约需 {} 积分，需要律师先确认；本次没有外调。{}", estimated,
                     "界面上已出现确认条，请告诉律师到确认条里选择：不要重复调用同一查询，不要改用别的元典工具绕开，"
                     "也不要用 ask_user 再问一遍；律师在对话里说“可以查”不等于确认，仍需在确认条里点选，不要因此重试。"
                     "确认之前先用本机法条库和已有材料继续写，缺的写 [占位]；未查的原因、要补什么只写在对话回复里，"
                     "不写进文稿正文。")}});
}

// Fits the rule in record_blocked_call that the stopped run itself cannot use a one-time approval.
std::string credit_next_turn_result() {
    return compact_sorted(Json{{"status", "authorization_required"},
                               {"reason_code", "credit_confirmation_next_turn"},
                               {"reason",
                                "律师已在确认条里确认，批准从下一轮起生效；本轮没有外调。本轮请继续用本机法条库和已有材料写完，"
                                "缺的写 [占位]，不要重复调用元典。未查的原因写在对话回复里，不写进文稿正文。"}});
}

std::string credit_declined_result() {
    return compact_sorted(Json{{"status", "authorization_required"},
                               {"reason_code", "credit_declined"},
                               {"reason",
                                "律师本轮选择不查元典；本次没有外调。请只用本机法条库和已有材料继续写，缺的写 [占位]；"
                                "不要重复调用，也不要改用别的元典工具。未查的原因写在对话回复里，不写进文稿正文。"}});
}

Json credit_confirmation_event_payload(std::string_view session_id, const PendingYuandianConfirmation& p) {
    return Json{{"sessionId", session_id},        {"runId", p.run_id},
                {"workspaceId", p.workspace_id},  {"pendingId", p.pending_id},
                {"estimatedCredits", p.estimated_credits}, {"blockedCalls", p.blocked_calls}};
}

// Looks up with find, so asking about an unknown session creates no entry.
std::optional<PendingYuandianConfirmation> get_workbench_yuandian_pending(YuandianPendingApprovals& store,
                                                                          std::string_view session_id) {
    auto locked = store.lock();
    const auto it = locked.entries.find(std::string(session_id));
    if (it == locked.entries.end() || !it->second.waiting) return std::nullopt;
    return it->second.waiting;
}

std::expected<std::string, std::string> approve_workbench_yuandian(YuandianPendingApprovals& store,
                                                                   std::string_view session_id,
                                                                   std::string_view pending_id,
                                                                   std::string_view decision_text) {
    // Parsed first, so an unknown word leaves the card waiting for a valid answer.
    const auto decision = parse_yuandian_decision(decision_text);
    if (!decision) return std::unexpected(std::string(kUnknownConfirmOption));
    const core::SystemTime now = store.now();
    // Declared outside the block so that logging and wording happen after the lock is released.
    PendingYuandianConfirmation taken;
    {
        auto locked = store.lock();
        prune_yuandian_pending_approvals(locked.entries, now);
        housekeeping(locked.entries, now);
        const auto it = locked.entries.find(std::string(session_id));
        // A missing session, a card already answered and a card since replaced all get the same
        // refusal.
        if (it == locked.entries.end() || !it->second.waiting || it->second.waiting->pending_id != pending_id) {
            return std::unexpected(std::string(kConfirmationExpired));
        }
        // Taken out, so a second answer to the same card is refused.
        taken = std::move(*it->second.waiting);
        it->second.waiting.reset();
        YuandianRecordedDecision recorded{*decision, now, std::nullopt};
        // A session decision needs no stopped run, because it lets calls through before that field
        // is looked at.
        if (*decision != YuandianDecision::session) recorded.stopped_run_id = taken.run_id;
        it->second.decision = std::move(recorded);
    }
    // Logs the choice and the estimate only, without session, run or workspace.
    base::append_diagnostic_log_line(
        fmt::format("[yuandian-confirm] decision={} estimated={}", decision_word(*decision), taken.estimated_credits));
    switch (*decision) {
        case YuandianDecision::once: return fmt::format("已确认可以查询元典。{}", kQueryFollowUpTail);
        case YuandianDecision::session: return fmt::format("已确认本次对话都可以查询元典。{}", kQueryFollowUpTail);
        // The empty text means there is nothing to continue with; it is still a success.
        case YuandianDecision::decline: return std::string();
    }
    // Reached only by a value outside the three enumerators.
    return std::string();
}

void register_legal_query_confirm_commands(CommandTable& table) {
    table.add_sync("get_workbench_yuandian_pending_v5", [](CommandCall& call) -> CommandAnswer {
        YuandianPendingApprovals* store = QM_TRY(call.state<YuandianPendingApprovals>("store"));
        const std::string session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const auto pending = get_workbench_yuandian_pending(*store, session_id);
        // No waiting card is a normal answer, null, and not a failure.
        if (!pending) return CommandAnswer::null();
        return CommandAnswer(pending_confirmation_to_json(*pending));
    });
    table.add_sync("approve_workbench_yuandian_v5", [](CommandCall& call) -> CommandAnswer {
        YuandianPendingApprovals* store = QM_TRY(call.state<YuandianPendingApprovals>("store"));
        const std::string session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const std::string pending_id = QM_TRY(call.arg<std::string>("pendingId"));
        const std::string decision = QM_TRY(call.arg<std::string>("decision"));
        auto answer = approve_workbench_yuandian(*store, session_id, pending_id, decision);
        if (!answer) return CommandAnswer::failure(std::move(answer.error()));
        // For a decline, continueMessage is present but empty.
        return CommandAnswer(Json{{"continueMessage", std::move(*answer)}});
    });
}

}  // namespace qm::yuandian

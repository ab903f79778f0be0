/*
 * Lets a session look up its waiting request and answer it once. An answer is parsed first, then
 * checked against the stored request under the store's lock, and the request is replaced by a
 * recorded decision in the same locked section. Logging and the reply text come after the lock is
 * released. The two commands at the end unpack their arguments, call these functions and turn the
 * results into command answers.
 */
#include "yuandian/legal_query_confirm.h"

#include <fmt/format.h>

#include <utility>

#include "base/diagnostic_log.h"
#include "core/error.h"

namespace qm::yuandian {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

// Shared by the "once" and "session" replies. It limits the agent to the stopped query and to the
// gaps it left, so that a finished document is not rewritten.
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

Json pending_confirmation_to_json(const PendingYuandianConfirmation& p) {
    return Json{{"pendingId", p.pending_id},
                {"runId", p.run_id},
                {"workspaceId", p.workspace_id},
                {"estimatedCredits", p.estimated_credits},
                {"blockedCalls", p.blocked_calls}};
}

std::optional<YuandianDecision> parse_yuandian_decision(std::string_view word) {
    if (word == "once") return YuandianDecision::once;
    if (word == "session") return YuandianDecision::session;
    if (word == "decline") return YuandianDecision::decline;
    return std::nullopt;
}

void prune_yuandian_pending_approvals(std::unordered_map<std::string, YuandianApprovalEntry>& entries,
                                      core::SystemTime now) {
    // An entry without an expiry is kept. One whose expiry equals `now` is dropped, so the expiry
    // is the first moment at which the entry is gone.
    std::erase_if(entries, [now](const auto& item) { return item.second.expires_at && *item.second.expires_at <= now; });
}

std::optional<PendingYuandianConfirmation> get_workbench_yuandian_pending(YuandianPendingApprovals& store,
                                                                          std::string_view session_id) {
    // `locked` holds the mutex until the function returns, so the copy is complete before another
    // thread can change the entry. Nothing is pruned here, so expiry is not looked at.
    auto locked = store.lock();
    const auto it = locked.entries.find(std::string(session_id));
    if (it == locked.entries.end() || !it->second.waiting) return std::nullopt;
    return it->second.waiting;
}

std::expected<std::string, std::string> approve_workbench_yuandian(YuandianPendingApprovals& store,
                                                                   std::string_view session_id,
                                                                   std::string_view pending_id,
                                                                   std::string_view decision_text) {
    const auto decision = parse_yuandian_decision(decision_text);
    if (!decision) return std::unexpected(std::string(kUnknownConfirmOption));
    const core::SystemTime now = store.now();
    // Declared outside the locked block because the log line needs its credits after the lock is
    // gone.
    PendingYuandianConfirmation taken;
    {
        auto locked = store.lock();
        // Pruning comes before the lookup, so an answer at or after the expiry finds no entry. It
        // covers the whole table, not just this session.
        prune_yuandian_pending_approvals(locked.entries, now);
        const auto it = locked.entries.find(std::string(session_id));
        // No entry, no waiting request and a different pending id give the same refusal. The id
        // check keeps an answer to an old card from approving a newer request in the same session.
        if (it == locked.entries.end() || !it->second.waiting || it->second.waiting->pending_id != pending_id) {
            return std::unexpected(std::string(kConfirmationExpired));
        }
        // Taken out, so a second answer to the same card is refused.
        taken = std::move(*it->second.waiting);
        // Moving the value out leaves the optional engaged, so without this reset the request
        // would still count as waiting.
        it->second.waiting.reset();
        YuandianRecordedDecision recorded{*decision, now, std::nullopt};
        // The run id comes from `taken` because the stored request has already been moved out and
        // cleared.
        if (*decision != YuandianDecision::session) recorded.stopped_run_id = taken.run_id;
        // Replaces an earlier decision of the session; the entry's expiry stays as it was.
        it->second.decision = std::move(recorded);
    }
    base::append_diagnostic_log_line(
        fmt::format("[yuandian-confirm] decision={} estimated={}", decision_word(*decision), taken.estimated_credits));
    switch (*decision) {
        case YuandianDecision::once: return fmt::format("已确认可以查询元典。{}", kQueryFollowUpTail);
        case YuandianDecision::session: return fmt::format("已确认本次对话都可以查询元典。{}", kQueryFollowUpTail);
        // A decline succeeds with an empty text, so callers must not read an empty string as a
        // failure.
        case YuandianDecision::decline: return std::string();
    }
    return std::string();
}

void register_legal_query_confirm_commands(CommandTable& table) {
    table.add_sync("get_workbench_yuandian_pending_v5", [](CommandCall& call) -> CommandAnswer {
        YuandianPendingApprovals* store = QM_TRY(call.state<YuandianPendingApprovals>("store"));
        const std::string session_id = QM_TRY(call.arg<std::string>("sessionId"));
        const auto pending = get_workbench_yuandian_pending(*store, session_id);
        // No waiting request is a normal result and is answered as null, not as a failure.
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
        return CommandAnswer(Json(std::move(*answer)));
    });
}

}  // namespace qm::yuandian

/*
 * Takes one contract task from the page's input to a saved answer or one error text. The checks of
 * workspace, session and runner come first and leave no history; then the runner prepares a turn,
 * which runs on a detached thread while the caller waits for its end, a stop or the time limit.
 * The two threads meet in a shared TurnEnd. An answer goes on to the review or drafting
 * completion, while an interrupted or failed turn is closed by the unfinished-review path.
 */
#include "casework/contract_workbench/contract_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "casework/contract_workbench/review_completion.h"
#include "casework/contract_workbench/run_outcomes.h"
#include "casework/contract_workbench/stop_registry.h"
#include "foundation/core/cancel.h"
#include "foundation/core/sync.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "law/law_source/config.h"

namespace qm::contract_workbench {

namespace {

// How often a waiting run looks at its clock for the time limit.
constexpr std::chrono::milliseconds kLimitCheckInterval{100};

// Shortens the id for log lines. substr from position 0 does not throw on a shorter or empty id;
// it gives what there is.
std::string run_ref(const std::string& run_id) { return run_id.substr(0, 8); }

// Doubles as the check that the workspace can be used: one that is unknown, archived, in another
// data space or not a standalone user workspace gives no row, and all of these share one text.
std::expected<int64_t, std::string> workspace_revision(db::Pool& pool, const std::string& data_space_id,
                                                       const std::string& workspace_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取合同工作区失败:" + conn.error().text());
    auto st = (*conn)->query(
        "SELECT revision FROM workbench_workspaces WHERE id = ? AND data_space_id = ? AND scope_kind = 'standalone' "
        "AND workspace_purpose = 'user' AND archived_at IS NULL",
        workspace_id, data_space_id);
    if (!st) return std::unexpected("读取合同工作区失败:" + st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected("读取合同工作区失败:" + row.error().text());
    if (!*row) return std::unexpected(std::string("合同工作区不存在或已归档"));
    return st->column_int64(0);
}

// The conversation of the session, which must be an open one of the workspace.
std::expected<std::string, std::string> session_conversation(db::Pool& pool, const std::string& data_space_id,
                                                             const std::string& workspace_id,
                                                             const std::string& session_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取合同会话失败:" + conn.error().text());
    // Outlives the block below, which ends the first statement before the same connection runs the
    // second query.
    std::string conversation_id;
    {
        auto st = (*conn)->query("SELECT conversation_id FROM workbench_conversation_sessions WHERE session_id = ?",
                                 session_id);
        if (!st) return std::unexpected("读取合同会话失败:" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取合同会话失败:" + row.error().text());
        if (!*row) return std::unexpected(std::string("合同会话不存在"));
        conversation_id = st->column_text(0);
    }
    // The workspace is not part of the WHERE clause, so a conversation of another workspace can be
    // told from a missing or archived one and gets its own text.
    auto st = (*conn)->query(
        "SELECT workspace_id FROM workbench_conversations WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
        conversation_id, data_space_id);
    if (!st) return std::unexpected("验证合同会话失败:" + st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected("验证合同会话失败:" + row.error().text());
    if (!*row) return std::unexpected(std::string("合同会话不存在或已归档"));
    if (st->column_text(0) != workspace_id) return std::unexpected(std::string("合同会话不属于当前工作区"));
    return conversation_id;
}

// The turn's end as the run thread leaves it; `ended` fires once it is set.
struct TurnEnd {
    std::mutex mu;
    // Empty until the run thread is done. Empty means the turn is still going, which is different
    // from an error inside, where the turn ended with a failure.
    std::optional<std::expected<std::string, base::CodedError>> outcome;
    core::CancelToken ended;

    // To be called once: moving out of an optional leaves it engaged, so a second call would give
    // a moved-from outcome instead of an empty one.
    std::optional<std::expected<std::string, base::CodedError>> take() {
        std::lock_guard g(mu);
        return std::move(outcome);
    }
};

}  // namespace

std::expected<core::Json, std::string> run_contract_workbench_task(const ContractRunEnv& env,
                                                                  const RunContractWorkbenchInput& input) {
    // Everything up to the turn answers at once and writes no history.
    auto data_space = db::resolve_host_data_space(*env.pool);
    if (!data_space) return std::unexpected(data_space.error());
    auto decoded = decode_contract_workbench_task(input.task);
    if (!decoded) return std::unexpected(decoded.error());
    auto prepared = prepare_contract_task(*env.pool, *data_space, input.workspace_id, *decoded);
    if (!prepared) return std::unexpected(prepared.error());
    // Refers into `prepared`, which lives as long as this call; the turn's spec and the completion
    // hold its address. A turn may run on after this function has returned, so its implementation
    // must not keep that pointer.
    const PreparedContractTask& task = *prepared;
    auto revision = workspace_revision(*env.pool, *data_space, input.workspace_id);
    if (!revision) return std::unexpected(revision.error());
    auto conversation = session_conversation(*env.pool, *data_space, input.workspace_id, input.session_id);
    if (!conversation) return std::unexpected(conversation.error());
    // Asked after the workspace and session checks, so a wrong id is named as such even where
    // there is no runner.
    if (!env.runner) return std::unexpected(std::string(kContractRunNeedsRuntimeText));
    auto turn = env.runner->prepare(
        {*data_space, input.workspace_id, *conversation, input.session_id, *revision, &task});
    if (!turn) return std::unexpected(turn.error());
    const std::string run_id = (*turn)->run_id();

    ReviewCompletion completion;
    completion.pool = env.pool;
    completion.paths = env.paths;
    completion.events = env.events;
    completion.data_space_id = *data_space;
    completion.workspace_id = input.workspace_id;
    completion.session_id = input.session_id;
    completion.run_id = run_id;
    completion.task = &task;
    // Set for a review before its turn starts, so the base of the record is at hand however the
    // turn ends. For the drafting kinds the empty optional is passed on as it is.
    std::optional<contract_review::ReviewRecordInput> unfinished;
    if (task.review) unfinished = review_record_base(completion);
    // The record is written before the event goes out, so a page that reloads its history on the
    // event can find it.
    const auto end_unfinished = [&](const std::string& reason, bool cancelled) {
        write_incomplete_review_record(*env.pool, *env.paths, unfinished, reason, cancelled);
        if (env.events) emit_contract_review_history_changed(*env.events);
    };

    // The run: its stop registration, its time limit, and the turn on a
    // thread of its own, which an interrupted run no longer waits for.
    const ContractTaskStopGuard stop = register_contract_task_stop(input.workspace_id);
    const core::Clock& clock = env.clock ? *env.clock : core::system_clock_instance();
    // One fixed end on steady time, so setting the wall clock neither shortens nor stretches the
    // wait.
    const core::SteadyTime limit_at = clock.steady_now() + env.time_limit;
    auto end = std::make_shared<TurnEnd>();
    // The thread owns a share of both the turn and the end, so they stay alive when this function
    // returns first.
    std::thread([turn = *turn, end] {
        auto outcome = turn->run();
        {
            std::lock_guard g(end->mu);
            end->outcome = std::move(outcome);
        }
        // Fired after the outcome is stored. The other way round, the waiting side could wake,
        // find nothing and treat a finished turn as interrupted.
        end->ended.cancel();
    }).detach();
    // The limit is looked at on the clock between short waits, so a clock
    // that is not the real one is followed too.
    core::WakeResult woke = core::WakeResult::TimedOut;
    for (;;) {
        const auto left = limit_at - clock.steady_now();
        if (left <= core::SteadyTime::duration::zero()) break;
        // The last slice shrinks to what is left: with 250 ms to go the waits are 100, 100 and 50
        // ms, so the limit is not overrun by a full interval.
        const auto slice = std::min<core::SteadyTime::duration>(left, kLimitCheckInterval);
        woke = stop.signal().wait_until(core::CancelToken::deadline_after(slice), end->ended);
        if (woke != core::WakeResult::TimedOut) break;
    }

    // The outcome wins over a stop or the limit reached at the same moment.
    auto outcome = end->take();
    if (!outcome) {
        // Had `ended` fired, the outcome would be there. Without one, Notified means the stop
        // signal and TimedOut the limit.
        const bool stopped = woke == core::WakeResult::Notified;
        // A cancel that fails is logged and changes nothing else: the caller still gets the stop
        // or timeout text, and the thread is not waited for.
        if (auto cancelled = (*turn)->cancel(); !cancelled)
            base::append_diagnostic_log_line(fmt::format("[contract-workbench] cancel_failed run_ref={} detail={}",
                                                         run_ref(run_id), cancelled.error()));
        base::append_diagnostic_log_line(fmt::format("[contract-workbench] run_interrupted reason={} run_ref={}",
                                                     stopped ? "stopped" : "timeout", run_ref(run_id)));
        const std::string reason(stopped ? kContractRunStoppedText : kContractRunTimedOutText);
        end_unfinished(reason, stopped);
        return std::unexpected(reason);
    }
    // The optional is filled by now; this tests the expected inside it. The turn ended by itself,
    // so it is not cancelled.
    if (!*outcome) {
        const std::string error = "合同 AI 运行失败:" + outcome->error().message;
        base::append_diagnostic_log_line(
            fmt::format("[contract-workbench] live_run_failed run_ref={} detail={}", run_ref(run_id), error));
        // A stop the runtime reports as the user's is recorded as cancelled, though the text keeps
        // its failure prefix.
        end_unfinished(error, is_user_stop(outcome->error()));
        return std::unexpected(error);
    }

    completion.final_answer = std::move(**outcome);
    completion.law_source = law_source::law_source_choice_or_none(*env.paths);
    // When a review's answer fails its checks, complete_contract_review sees to the record and the
    // event itself. A failed drafting needs the event sent here.
    if (task.review) return complete_contract_review(completion);
    auto drafted = complete_contract_drafting(completion);
    if (!drafted && env.events) emit_contract_review_history_changed(*env.events);
    return drafted;
}

}  // namespace qm::contract_workbench

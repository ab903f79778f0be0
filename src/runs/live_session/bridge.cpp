// The live session bridge: one task per run on the shared worker pool that
// opens the run durably, drives it on the agent runtime, pumps its events to
// the pages and settles it; the registries through which the lawyer's
// controls reach a running run.
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <limits>

#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/provenance.h"
#include "agent/agent_run/acceptance.h"
#include "agent/agent_store/ask_user.h"
#include "agent/agent_store/checkpoints.h"
#include "agent/agent_store/continuation_queue.h"
#include "agent/agent_store/delegation.h"
#include "agent/agent_store/run_events.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/session_projection.h"
#include "agent/agent_store/tasks.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/core/trim.h"
#include "runs/live_session/answer.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/citations.h"
#include "runs/live_session/events.h"
#include "runs/live_session/failure_class.h"
#include "runs/live_session/live_projection.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/run_request.h"
#include "runs/live_session/skills.h"
#include "foundation/settings/settings_store.h"

namespace qm::live_session {

namespace ar = agent_run;
namespace as = agent_store;
namespace art = agent_runtime;

namespace {

using Clock = std::chrono::steady_clock;
using RunState = workbench_events::WorkbenchRunState;

// The run-state error of a turn whose event stream broke off.
constexpr std::string_view kRunInterruptedText = "助手运行中断，请查看报告状态。";

// Reads the steady clock, so a change of the system time during a run cannot bend the durations.
// Fractions of a millisecond are cut off: 1.9 ms gives 1.
std::int64_t elapsed_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Decides whether a text counts as an answer at all. A reply of nothing but blanks is not stored
// as a message, and with tool calls beside it the turn is treated as tool-only.
bool blank(std::string_view s) { return core::is_blank(s, core::is_space_tab_or_newline); }

LiveSessionError db_failed(const db::DbError& e) { return LiveSessionError::operation_failed(e.text()); }

// The agent task an interactive run is tracked under, if it names one.
std::optional<std::string> run_task_of(const as::AgentRunEnvelope& envelope) {
    // Invocations of other kinds have no task here, which makes both open_run_task and
    // settle_run_task succeed without touching a row.
    if (auto* i = std::get_if<case_domain::InteractiveInvocation>(&envelope.invocation.value)) return i->task_id;
    return std::nullopt;
}

// Inside the opening's transaction: the run's task exists and is running.
// A new task is created with the request's title; a task that already
// settled cannot take another run.
LiveResult<void> open_run_task(db::Connection& c, const as::AgentRunEnvelope& envelope, std::string_view data_space_id,
                               const std::optional<std::string>& title) {
    const auto task_id = run_task_of(envelope);
    if (!task_id) return {};
    auto current = as::read_agent_task_state(c, *task_id);
    if (!current) return std::unexpected(LiveSessionError::operation_failed(current.error().text()));
    // The revision handed to the transition below. It stays 0 for a task created in this call and
    // is replaced by the stored revision for a pending one, so a task changed since it was read is
    // not moved blindly.
    std::int64_t revision = 0;
    if (!*current) {
        // A task can be created here only with a title to give it. Without one, an unknown task id
        // is an error, and the whole opening is refused with it.
        if (!title || blank(*title)) return std::unexpected(LiveSessionError::operation_failed("run task 不存在"));
        auto created = as::create_agent_task(c, {*task_id, std::string(data_space_id), std::nullopt, *title});
        if (!created) return std::unexpected(LiveSessionError::operation_failed(created.error().text()));
    } else if ((*current)->state == "running") {
        // A task that is already running takes the run as it is. This is also the path after a
        // pause, since pause_durably leaves the task's state alone.
        return {};
    } else if ((*current)->state == "pending") {
        revision = (*current)->revision;
    } else {
        return std::unexpected(LiveSessionError::operation_failed("run task 已结束，不能再开始新的 run"));
    }
    auto moved = as::transition_agent_task(c, *task_id, revision, as::AgentTaskState::running);
    if (!moved) return std::unexpected(LiveSessionError::operation_failed(moved.error().text()));
    return {};
}

// Inside the settlement's transaction: the run's task settles with it. A
// task another writer already settled is left as it is.
LiveResult<void> settle_run_task(db::Connection& c, const as::AgentRunEnvelope& envelope, std::string_view run_state) {
    const auto task_id = run_task_of(envelope);
    if (!task_id) return {};
    // A run state that has no counterpart among the task states leaves the task untouched and
    // still counts as success, so the run's own settlement goes on.
    const auto target = as::parse_task_state(run_state);
    if (!target) return {};
    auto current = as::read_agent_task_state(c, *task_id);
    if (!current) return std::unexpected(LiveSessionError::operation_failed(current.error().text()));
    if (!*current || ((*current)->state != "running" && (*current)->state != "pending")) return {};
    std::int64_t revision = (*current)->revision;
    // A pending task goes to completed by way of running, in two transitions. The first one
    // returns a new revision, which the second must use: the revision read above is out of date by
    // then. Failure and cancellation go straight from pending to their target.
    if ((*current)->state == "pending" && *target == as::AgentTaskState::completed) {
        auto running = as::transition_agent_task(c, *task_id, revision, as::AgentTaskState::running);
        if (!running) return std::unexpected(LiveSessionError::operation_failed(running.error().text()));
        revision = running->revision;
    }
    auto moved = as::transition_agent_task(c, *task_id, revision, *target);
    if (!moved) return std::unexpected(LiveSessionError::operation_failed(moved.error().text()));
    return {};
}

// The run's short name in log lines; never the id itself.

std::string workspace_label(const as::AgentRunEnvelope& envelope) {
    using namespace case_domain;
    // Scope kinds without a workspace_id field share the label "external". The label is compared
    // when a plain message is recorded, and question_store refuses to keep a question card under
    // "external", so a change of this word has to be made in both places.
    if (auto* ws = std::get_if<WorkspaceScope>(&envelope.scope.value)) {
        return std::visit([](const auto& s) -> std::string {
            if constexpr (requires { s.workspace_id; }) return s.workspace_id;
            else return "external";
        }, ws->value);
    }
    return "external";
}

// The start status a run task reports to its starter.
struct StartStatus {
    // The state leaves Pending once. The run sets Ready or Failed and the starter may set Failed
    // when it gives up; each does so inside modify after checking for Pending, so the first one
    // wins and the others see that they came too late.
    enum class State { Pending, Ready, Failed };
    State state = State::Pending;
    LiveSessionError error;
};

// What the registry holds of one live run. The signals are armed once the
// run loop's controls are in place; each fires at most once.
struct LiveRunControls {
    // The flags and the controls are read and changed under reg_mu_. A cleared cancel_armed also
    // closes the run to steering, because steer_live_session tests that flag.
    std::shared_ptr<ar::RunControls> controls;
    bool cancel_armed = false;
    bool pause_armed = false;
};

class Bridge;

// One run's state, shared by the starter and the worker that drives the run. The directory keeps
// only a weak reference to it, so a listed session does not keep a finished run's task in memory.
struct RunTask : std::enable_shared_from_this<RunTask> {
    as::AgentRunEnvelope envelope;
    LiveRunRequest request;
    std::shared_ptr<core::WatchCell<StartStatus>> status;
    // Cancelled when the starter stopped waiting and answered failure: the
    // run must then not go on behind its back.
    core::CancelToken abandoned;
    // Taken when the task object is made, before the worker pool picks it up, so the elapsed times
    // shown and stored include the time spent waiting in the queue.
    Clock::time_point spawned = Clock::now();
    RunEventKeys keys;
    // Where the run's events go: the request's sink or the bridge's, through
    // the live projection for a run in a workspace.
    std::shared_ptr<WorkbenchEventSink> sink;
    std::optional<LiveProjectionContext> live_context;
    // Set by open_durably from the hash of the runtime's provenance. binding_of reads it, so no
    // projection commit or checkpoint can be made before the opening has run.
    std::string provenance_id;
    std::int64_t session_revision = 0;  // the committed revision of the session
    bool ready = false;
    // Every projection commit of the run takes the next number for its
    // event id; commits are serialised by the projection lock.
    std::atomic<std::uint64_t> message_seq{1};
    // Serialises the commits of the turn with those made through record_plain_assistant_message
    // from other threads. Where the live session's own mutex is needed too, this one is taken
    // first; the reverse order could deadlock.
    std::mutex projection_mu;
    // The store's side of the live session while the run is driven: the
    // runtime's compactions are committed through it, and the turn's own
    // commits write from the revision it holds.
    std::shared_ptr<as::LiveProjectionSession> projection;  // guarded by `projection_mu`
};

// The three ways to start a run meet in start_and_await, which puts run_request on the worker pool
// and waits until the run is durably open. run_request calls run_turn, which settles the run
// itself or hands it to run_direct_turn. Controls from other threads find the run through runs_,
// sessions_ and directory_. The registry mutexes are taken one at a time, never nested. The object
// must be held by a shared_ptr, since a started run keeps the bridge alive through
// shared_from_this.
class Bridge final : public LiveSessionRuntime,
                     public AssistantTurnRecorder,
                     public std::enable_shared_from_this<Bridge> {
public:
    Bridge(db::V5Database database, std::shared_ptr<WorkbenchEventSink> sink, LiveSessionOptions options)
        : db_(std::move(database)), sink_(std::move(sink)), options_(options) {}

    LiveResult<StartedRun> start_live_turn(const as::AgentRunEnvelope& envelope, LiveRunRequest request) override {
        if (!request.host_owned)
            return std::unexpected(LiveSessionError::invalid_input("production bridge requires host-owned live request"));
        return start_and_await(envelope, std::move(request));
    }

    // A follow-up goes through the durable continuation queue: its message
    // is stored encrypted, claimed, checked against the session as it stands
    // now, and only then started; the epoch's opening applies the claim.
    LiveResult<StartedRun> start_follow_up_turn(const as::AgentRunEnvelope& envelope,
                                                LiveRunRequest request) override {
        auto continuation_failed = [](const as::ContinuationError& e) {
            return std::unexpected(LiveSessionError::operation_failed(e.text()));
        };
        auto ctx = as::prepare_continuation_context(db_.pool(), options_.master_key_path);
        if (!ctx) return continuation_failed(ctx.error());
        // The key's working copy lives for this follow-up only.
        struct Wipe {
            // Declared after the context, so it is destroyed first and clears the key on every
            // return below, errors included. sodium_memzero is used because a plain memset on an
            // object about to die may be removed by the compiler.
            std::array<std::uint8_t, 32>& key;
            ~Wipe() { sodium_memzero(key.data(), key.size()); }
        } wipe{ctx->key};
        // The plan's revision and the binding's epoch are preferred to the loose fields of the
        // request. The loose fields can only get as far as the queue: check_continuation_admission
        // refuses a request that lacks the plan or the binding.
        const std::int64_t expected_revision =
            request.prepared_plan ? request.prepared_plan->starting_session_revision : request.session_revision;
        const std::int64_t next_epoch = request.prepared_binding ? request.prepared_binding->run_epoch : request.run_epoch;
        auto id = as::enqueue_continuation(*ctx, envelope, request.user_message, std::nullopt, expected_revision,
                                           next_epoch, as::ContinuationKind::follow_up);
        if (!id) return continuation_failed(id.error());
        auto claim = as::claim_continuation(*ctx, *id);
        if (!claim) return continuation_failed(claim.error());
        QM_TRY(check_continuation_admission(envelope, request, *claim));
        // The claim travels with the request from here on. open_durably marks it applied in the
        // same transaction that opens the epoch, and release_claim marks it failed when a start is
        // refused before that.
        request.continuation = std::move(*claim);
        return start_and_await(envelope, std::move(request));
    }

    LiveResult<StartedRun> resume_live_run(RebuiltControlRequest r) override {
        // Only a resume claim the store proved against the paused source
        // reopens a paused session.
        auto live = live_request_of(r);
        // The control request, the envelope and the rebuilt live request must name the same run
        // and session, and the control and live requests the same epoch. The claim must be of the
        // resume kind and ask for this very run, so a follow-up claim cannot reopen a paused
        // session.
        if (!live || r.run_id != r.envelope_run_id || r.session_id != r.envelope_session_id || r.run_epoch < 1 ||
            r.run_id != r.envelope.run_id || r.session_id != r.envelope.session_id || r.run_epoch != live->run_epoch ||
            !live->continuation || live->continuation->kind != as::ContinuationKind::resume ||
            live->continuation->requested_run_id != r.run_id)
            return std::unexpected(
                LiveSessionError::invalid_input("resume 只接受 run/session/checkpoint 一致的 paused source"));
        return start_and_await(r.envelope, std::move(*live));
    }

    LiveResult<void> steer_live_session(std::string_view session_id, std::string text) override {
        if (blank(text)) return std::unexpected(LiveSessionError::invalid_input("steering 不能为空"));
        // Held across both lookups and the steer call, so the run cannot be deregistered between
        // being found and being steered.
        std::lock_guard g(reg_mu_);
        auto s = sessions_.find(std::string(session_id));
        if (s == sessions_.end()) return std::unexpected(LiveSessionError::unavailable());
        auto r = runs_.find(s->second);
        // An armed cancel stands for a run whose controls are in place. Once a cancel has fired
        // the flag is down, so text sent to a run that is already stopping is answered as
        // unavailable.
        if (r == runs_.end() || !r->second.cancel_armed) return std::unexpected(LiveSessionError::unavailable());
        r->second.controls->steer(std::move(text));
        return {};
    }

    // The pause is handed to the run loop; how the run takes it reaches the
    // pages as its run-state events, so this answer is never a rejection.
    LiveResult<PauseAnswer> pause_live_run(std::string_view run_id) override {
        // The one error passed on is that the run is unknown or its pause is not armed, for
        // example after an earlier pause request or on the direct fallback, which cannot pause.
        QM_TRY(fire(run_id, true));
        return PauseAnswer{};
    }
    LiveResult<void> cancel_live_run(std::string_view run_id) override { return fire(run_id, false); }

    bool is_live_run(std::string_view run_id) override {
        std::lock_guard g(reg_mu_);
        // True from register_run to deregister_run. A run that is still opening, or already
        // settling its result, is not live in this sense.
        return runs_.contains(std::string(run_id));
    }

    LiveResult<void> compact_live_session() override {
        return std::unexpected(
            LiveSessionError::operation_failed("compact 由 SharedSessionBridge 的 one-shot compactor 执行"));
    }

    // The usage is held in this process's memory alone. After a restart a session has none until a
    // turn completes in it again.
    std::optional<SessionContextUsage> read_session_context_usage(std::string_view session_id) override {
        std::lock_guard g(usage_mu_);
        auto it = usage_.find(std::string(session_id));
        if (it == usage_.end()) return std::nullopt;
        return it->second;
    }

    std::vector<std::string> live_run_ids() override {
        std::lock_guard g(reg_mu_);
        std::vector<std::string> out;
        for (const auto& [id, _] : runs_) out.push_back(id);
        return out;
    }

    // A background run of a host that keeps its own run record: driven on
    // the caller's channels, no durable rows, no workbench events.
    LiveResult<ar::PiRunOutcome> run_headless_turn(ar::PiRunRequest request) override {
        // The caller owns both channels here. Nothing on this path creates an event channel or
        // starts a pump, so a request without them could neither report its events nor be stopped.
        if (!request.events || !request.controls)
            return std::unexpected(LiveSessionError::invalid_input("后台运行缺少事件通道或运行控制"));
        agent_host::equip_run_trace_and_committer(request);
        auto result = ar::drive_pi_sidecar_run(std::move(request));
        if (result) return std::move(*result);
        const auto& e = result.error();
        // A provider's refusal keeps its status, code and retry hint. The errors below are turned
        // into text, with only the exit of the runtime and the user's stop kept as separate
        // fields.
        if (e.kind == ar::AgentLlmError::Kind::ProviderRejected)
            return std::unexpected(LiveSessionError::provider_rejected(e.status, e.code, e.message, e.retryable));
        LiveSessionError failure = LiveSessionError::operation_failed(e.text());
        failure.runtime_exited = e.runtime_exited;
        // A cancel is recognised by the error's kind and a pause by a flag. The kind is tested
        // first, so an error with both counts as a cancel.
        if (e.kind == ar::AgentLlmError::Kind::Cancelled) failure.user_stop = LiveSessionError::UserStop::cancel;
        else if (e.user_pause) failure.user_stop = LiveSessionError::UserStop::pause;
        return std::unexpected(std::move(failure));
    }

    // The usage cache's update after a turn; the stored entry, if any.
    std::optional<SessionContextUsage> update_usage(const std::string& session_id,
                                                    std::optional<SessionContextUsage::Usage> latest,
                                                    std::optional<SessionContextUsage::Usage> increment) {
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // Adds without wrapping: when the sum would pass the largest 64-bit value, that largest
        // value is kept. The test subtracts from the maximum instead of adding first, so the test
        // itself cannot overflow; with a at the maximum minus 5 and b at 10 the result is the
        // maximum.
        auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
        std::lock_guard g(usage_mu_);
        auto it = usage_.find(session_id);
        if (it == usage_.end()) {
            // With nothing to add, an unknown session gets no entry, so readers go on seeing no
            // usage instead of zeros.
            if (!increment) return std::nullopt;
            it = usage_.emplace(session_id, SessionContextUsage{}).first;
            it->second.cumulative_input_tokens = increment->input_tokens;
            it->second.cumulative_output_tokens = increment->output_tokens;
            it->second.context_window = increment->context_window;
        } else if (increment) {
            it->second.cumulative_input_tokens = add(it->second.cumulative_input_tokens, increment->input_tokens);
            it->second.cumulative_output_tokens = add(it->second.cumulative_output_tokens, increment->output_tokens);
            it->second.context_window = increment->context_window;
        }
        // The last usage is replaced, not added, and is cleared when the caller passes none. After
        // turns of 100 and 50 input tokens the cumulative count is 150 and the last usage says 50.
        it->second.last_usage = latest;
        return it->second;
    }

    // A message joins a live run's projection commits as if the turn had
    // written it; only while the run is live in this process.
    LiveResult<void> record_plain_assistant_message(std::string_view workspace_label, std::string_view session_id,
                                                    std::string_view text) override {
        // A strong reference taken under dir_mu_ and used after the lock is released. The commit
        // below may wait on the database, and the directory should not be blocked for that long.
        std::shared_ptr<RunTask> run;
        {
            std::lock_guard g(dir_mu_);
            auto d = directory_.find(std::string(session_id));
            // The weak reference is turned into a strong one inside the condition, so an entry
            // whose task is already gone is treated like a missing entry.
            if (d == directory_.end() || !(run = d->second.run.lock()))
                return std::unexpected(LiveSessionError::operation_failed("plain message run 未注册"));
            if (d->second.label != workspace_label)
                return std::unexpected(LiveSessionError::invalid_input("plain message workspace 不匹配"));
        }
        // Uses the same commit path as the turn's own messages. It takes the next event number and
        // moves the session revision on, so the answer that follows is written from the new
        // revision and does not conflict with this message.
        auto r = commit_turn_projection(*run, std::nullopt, {}, std::pair{std::string("assistant"), std::string(text)});
        if (!r) return std::unexpected(r.error());
        return {};
    }

private:
    // The claimed follow-up must be exactly the one the request describes,
    // and the session must still be where the request found it, at a
    // settled boundary. A refused claim stays claimed.
    LiveResult<void> check_continuation_admission(const as::AgentRunEnvelope& envelope, const LiveRunRequest& request,
                                                  const as::ClaimedContinuation& claim) {
        const auto mismatch = [] {
            return std::unexpected(LiveSessionError::invalid_input("continuation envelope/body/epoch binding 不一致"));
        };
        const auto& binding = request.prepared_binding;
        const auto& ledger = request.prepared_plan;
        // The two prepared records are required here although the request type leaves them
        // optional: the checks below compare the claim with both of them.
        if (!binding || !ledger) return mismatch();
        if (claim.requested_run_id != envelope.run_id || claim.session_id != envelope.session_id) return mismatch();
        // Compares the fingerprint of the whole envelope with the one stored in the claim, so a
        // change in any part the fingerprint covers is refused even when the ids still agree.
        if (as::envelope_fingerprint(envelope) != claim.validated_envelope_ref) return mismatch();
        // The claim's revision must match the plan's starting revision, and its epoch must be the
        // same in the binding, the plan and the request. Any one of them being off means the
        // follow-up was prepared against another state of the session.
        if (claim.expected_session_revision != ledger->starting_session_revision ||
            claim.expected_next_run_epoch != binding->run_epoch || claim.expected_next_run_epoch != ledger->run_epoch ||
            request.run_epoch != claim.expected_next_run_epoch)
            return mismatch();
        // Both records are viewed through their common base, so one loop holds them to the same
        // run, session and capability snapshot.
        for (const PreparedRunBinding* b : {static_cast<const PreparedRunBinding*>(&*binding),
                                            static_cast<const PreparedRunBinding*>(&*ledger)})
            if (b->run_id != envelope.run_id || b->session_id != envelope.session_id ||
                b->capability_snapshot_id != envelope.capability_snapshot_id)
                return mismatch();
        // The claimed text is compared with the trimmed message: "  hi " in the request matches
        // "hi" in the claim. Comparing the untrimmed message would refuse a follow-up for its
        // outer blanks.
        if (claim.content != core::trim_unicode_whitespace(request.user_message)) return mismatch();
        {
            // A session with a registered run is not at a settled boundary. The lock covers just
            // this lookup and is released before the database is read.
            std::lock_guard g(reg_mu_);
            if (sessions_.contains(envelope.session_id))
                return std::unexpected(
                    LiveSessionError::invalid_input("continuation 只能在 settled safe boundary 打开新 epoch"));
        }
        auto conn = db_.acquire();
        if (!conn) return std::unexpected(db_failed(conn.error()));
        // The second column is the epoch a new run would take: one more than the highest stored,
        // so 4 after epochs 1 to 3, and 1 in a session without epochs.
        auto st = conn->get().prepare(
            "SELECT s.revision, COALESCE((SELECT MAX(e.run_epoch) FROM agent_run_epochs e WHERE e.session_id = s.id), 0) "
            "+ 1 FROM agent_sessions s WHERE s.id = ?1 AND s.data_space_id = ?2");
        if (!st) return std::unexpected(db_failed(st.error()));
        if (auto bound = st->bind_all(envelope.session_id, as::envelope_data_space(envelope)); !bound)
            return std::unexpected(db_failed(bound.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_failed(row.error()));
        // No row means that the session does not exist in this data space, and it gets the same
        // refusal as a session that moved on. This read is not in the opening's transaction, so
        // open_durably repeats the comparison of revision and epoch under its write lock.
        if (!*row || st->column_int64(0) != claim.expected_session_revision ||
            st->column_int64(1) != claim.expected_next_run_epoch)
            return std::unexpected(LiveSessionError::invalid_input("continuation session revision/next epoch 已过期"));
        return {};
    }

    LiveResult<void> fire(std::string_view run_id, bool pause) {
        std::lock_guard g(reg_mu_);
        auto r = runs_.find(std::string(run_id));
        if (r == runs_.end()) return std::unexpected(LiveSessionError::unavailable());
        // Pause and cancel have separate flags, so a run asked to pause can still be cancelled.
        // The flag is lowered before the signal goes out and under the same lock, so of two
        // simultaneous requests one fires and the other is answered as unavailable.
        bool& armed = pause ? r->second.pause_armed : r->second.cancel_armed;
        if (!armed) return std::unexpected(LiveSessionError::unavailable());
        armed = false;
        if (pause) r->second.controls->pause();
        else r->second.controls->cancel();
        return {};
    }

    // Blocks the calling thread until the run reports Ready or Failed, or until
    // options_.start_wait has passed. The setup order matters: keys and sink are complete before
    // the worker starts, because the run reads them without a lock.
    LiveResult<StartedRun> start_and_await(const as::AgentRunEnvelope& envelope, LiveRunRequest request) {
        auto task = std::make_shared<RunTask>();
        task->envelope = envelope;
        // The request id is worked out from the request, so this must come before the request is
        // moved into the task.
        task->keys = {envelope.run_id, envelope.session_id, run_request_id(envelope, request), request.run_epoch};
        task->request = std::move(request);
        task->sink = task->request.event_sink ? task->request.event_sink : sink_;
        task->live_context = live_projection_context(envelope, task->keys.request_id);
        // The projecting sink wraps the sink chosen above and passes its events on to it. Without
        // a projection, a context or a sink the plain one stays, and run_turn refuses a run that
        // has no sink at all.
        if (options_.live_projection && task->live_context && task->sink)
            task->sink = std::make_shared<ProjectingEventSink>(options_.live_projection, *task->live_context,
                                                               task->request.run_epoch, task->sink);
        task->status = std::make_shared<core::WatchCell<StartStatus>>();
        auto status = task->status;
        // The closure holds the bridge and the task, so both outlive a caller that returns early
        // or drops its own reference to the bridge.
        core::WorkerPool::shared().spawn([self = shared_from_this(), task]() mutable { self->run_request(task); });
        // Bounded: a run task that never reports back fails the start
        // instead of holding the caller forever.
        auto got = status->wait_for_value([](const StartStatus& s) { return s.state != StartStatus::State::Pending; },
                                          core::CancelToken::never(),
                                          core::CancelToken::deadline_after(options_.start_wait));
        if (!got) {
            // A wait that ended for another reason than time is reported as a start that closed
            // before the run was ready.
            if (got.error() != core::WaitError::TimedOut)
                return std::unexpected(LiveSessionError::operation_failed("live run 在 durable ready 前意外关闭"));
            // Giving up and the run's Ready are decided under one lock: a run
            // that turned Ready meanwhile has started, any other is abandoned.
            const auto timed_out = LiveSessionError::operation_failed("live run 在 durable ready 前未就绪（等待超时）");
            const bool gave_up = status->modify([&](StartStatus& s) {
                if (s.state != StartStatus::State::Pending) return false;
                s = {StartStatus::State::Failed, timed_out};
                return true;
            });
            if (gave_up) {
                // The status is already Failed here, so register_run cannot turn the run Ready any
                // more. The token is for the earlier check in open_turn_input, which can then end
                // the run before its input is written.
                task->abandoned.cancel();
                return std::unexpected(timed_out);
            }
            // The run answered between the timeout and the modify above. Its answer is read again,
            // since it may be a failure as well as Ready.
            got = status->get();
        }
        if (got->value.state == StartStatus::State::Failed)
            return std::unexpected(got->value.error);
        return StartedRun{envelope.run_id, envelope.session_id};
    }

    // The sink of the run's events, fixed when the run was started.
    std::shared_ptr<WorkbenchEventSink> sink_of(const RunTask& t) const { return t.sink; }

    // Called after register_run has succeeded, so a start that was given up leaves no live entry
    // behind.
    void register_live_entry(const RunTask& t) {
        if (options_.live_projection && t.live_context)
            register_live_projection_entry(*options_.live_projection, *t.live_context, t.request.run_epoch);
    }

    // The task body: the turn, then its failure's report, then the run's one
    // completion to whoever waits for it.
    void run_request(const std::shared_ptr<RunTask>& task) {
        // Taken out of the request so that the channel closes with this task
        // whatever else still holds the request.
        std::optional<CompletionSender> completion = std::move(task->request.completion);
        // Moving out of an optional leaves it engaged with a moved-from sender. The reset empties
        // it, so the request no longer holds a sender of any kind.
        task->request.completion.reset();
        // Whichever way the run ends, its live entry takes no event after its
        // last one; the snapshot that shows the run as over drops it. A
        // failure's own event comes last, so its freeze waits for that.
        struct FreezeLiveEntry {
            // Success and user stops call this by hand before the completion is sent; the
            // destructor then calls it once more. Freezing an entry a second time must therefore
            // stay without effect. On an ordinary failure the destructor alone does it, after the
            // failed event has been emitted.
            const Bridge& bridge;
            const RunTask& task;
            void operator()() const {
                if (bridge.options_.live_projection && task.live_context)
                    freeze_live_projection_entry(*bridge.options_.live_projection, *task.live_context,
                                                 task.request.run_epoch);
            }
            ~FreezeLiveEntry() { (*this)(); }
        } freeze_live{*this, *task};
        auto result = run_turn(task);
        const auto complete = [&](HostSessionCompletion value) {
            // try_send does not wait for a receiver, and its result is dropped: a waiter that has
            // gone away must not hold up or fail a run that is already settled.
            if (completion) (void)completion->try_send(std::move(value));
        };
        const auto ended = [&](RunState state) {
            return LiveRunCompletion{task->envelope.run_id, task->envelope.session_id, task->request.run_epoch, state};
        };
        if (result) {
            // Frozen before the completion goes out, so whoever is woken by it does not find an
            // entry that still takes events.
            freeze_live();
            complete(ended(RunState::succeeded));
            return;
        }
        const auto& error = result.error();
        const std::string text = error.text();
        // A start that fails before the run is open is answered by the start
        // itself; its request gets no completion.
        const bool refused_start = task->status->modify([&](StartStatus& s) {
            if (s.state != StartStatus::State::Pending) return false;
            s = {StartStatus::State::Failed, error};
            return true;
        });
        // Closed after the failure was stored, so that a starter still waiting finds the reason
        // and not just a closed cell.
        task->status->close();
        // A pause or cancel has told the pages already.
        if (error.is_user_pause() || error.is_user_cancel()) freeze_live();
        if (!refused_start && !task->abandoned.is_cancelled()) {
            if (error.is_user_pause()) complete(ended(RunState::paused));
            else if (error.is_user_cancel()) complete(ended(RunState::cancelled));
            else complete(std::unexpected(WorkbenchRequestError::of_session(error)));
        }
        if (error.is_user_pause() || error.is_user_cancel()) return;
        // The log line gets the unshortened error text, while the pages get the display form made
        // below. The elapsed time is held at zero or above before the cast, since a negative value
        // would turn into a huge unsigned one.
        base::append_diagnostic_log_line(format_run_failure_log_line(
            task->envelope.run_id, classify_run_failure(error),
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed_since(task->spawned))), text));
        // An abandoned start's failure was answered and shown by its starter.
        if (task->abandoned.is_cancelled()) return;
        const std::string shown = run_control::failure_display_text(text);
        (void)sink_of(*task)->emit(run_state_event(task->keys, RunState::failed, elapsed_since(task->spawned), shown));
    }

    // ------------------------------------------------------------ durable opening

    LiveResult<void> open_durably(RunTask& t) {
        // Everything that makes the run exist is written in one transaction: run, task,
        // provenance, epoch, page label and the applied claim. The commit is the last step, so a
        // refusal on the way leaves none of it. The transaction is immediate, which in SQLite
        // takes the write lock at the start, so the revision and epoch read below cannot change
        // before the commit.
        auto& req = t.request;
        const auto& env = t.envelope;
        auto txn = db::begin_immediate_transaction(db_);
        if (!txn) return std::unexpected(db_failed(txn.error()));
        auto& c = txn->conn();
        if (auto created = as::create_agent_run(c, env, req.capability); !created)
            return std::unexpected(LiveSessionError::operation_failed(created.error().text()));
        QM_TRY(open_run_task(c, env, req.data_space_id, req.task_title));

        // The runtime build the run was admitted with.
        const std::string exact = ap_text(req.runtime_provenance);
        const std::string hash = core::sha256_hex(exact);
        if (req.runtime_provenance.protocol_version == 0 || req.runtime_provenance.projection_schema_version == 0)
            return std::unexpected(LiveSessionError::operation_failed("Runtime provenance reference 无效"));
        t.provenance_id = stable_record_id("runtime-provenance", exact);
        // A caller may leave the id empty. One that is given has to equal the derived id, so the
        // epoch cannot point at another build than the one described in the request.
        if (!req.runtime_provenance_id.empty() && req.runtime_provenance_id != t.provenance_id)
            return std::unexpected(LiveSessionError::operation_failed("Runtime provenance reference 无效"));
        const std::string now = core::now_rfc3339();
        {
            // The insert does nothing when the id is already there, and so cannot tell an equal
            // row from a different one. The row is read back and compared in text and hash to make
            // sure that the id stands for exactly this content.
            auto ins = c.execute(
                "INSERT INTO runtime_provenance_snapshots (id, runtime_version, pi_sdk_version, "
                "runtime_health_protocol_version, projection_schema_version, exact_json, content_hash, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO NOTHING",
                t.provenance_id, req.runtime_provenance.runtime_version, req.runtime_provenance.pi_sdk_version,
                static_cast<std::int64_t>(req.runtime_provenance.protocol_version),
                static_cast<std::int64_t>(req.runtime_provenance.projection_schema_version), exact, hash, now);
            if (!ins) return std::unexpected(db_failed(ins.error()));
            auto st = c.prepare("SELECT exact_json, content_hash FROM runtime_provenance_snapshots WHERE id = ?1");
            if (!st) return std::unexpected(db_failed(st.error()));
            (void)st->bind(1, t.provenance_id);
            auto row = st->step();
            if (!row) return std::unexpected(db_failed(row.error()));
            if (!*row || st->column_text(0) != exact || st->column_text(1) != hash)
                return std::unexpected(LiveSessionError::operation_failed("provenance id 已绑定不同内容"));
        }
        // Checked before the epoch row is written, since the fingerprints and revisions become
        // part of every projection binding of the run.
        if (!core::is_sha256_hex(req.workspace_fingerprint) || !core::is_sha256_hex(req.source_fingerprint) ||
            req.run_epoch < 1 || req.scope_revision < 0)
            return std::unexpected(LiveSessionError::operation_failed("run epoch binding 缺少稳定身份或 fingerprint"));

        // The session's revision and its epochs, which only grow.
        {
            auto st = c.prepare(
                "SELECT s.revision, (SELECT MAX(run_epoch) FROM agent_run_epochs e WHERE e.session_id = s.id) "
                "FROM agent_sessions s WHERE s.id = ?1");
            if (!st) return std::unexpected(db_failed(st.error()));
            (void)st->bind(1, env.session_id);
            auto row = st->step();
            if (!row) return std::unexpected(db_failed(row.error()));
            if (!*row) return std::unexpected(LiveSessionError::operation_failed("session 不存在"));
            t.session_revision = st->column_int64(0);
            // MAX over no rows is NULL, so a session's first run has no latest epoch and skips the
            // comparison below.
            auto latest = st->column_optional_int64(1);
            // With 4 as the latest epoch, 3 and 4 are refused and 5 or 7 are accepted: an ordinary
            // run may leave a gap, but it may not reuse or go back.
            if (latest && *latest >= req.run_epoch)
                return std::unexpected(LiveSessionError::operation_failed("run epoch 必须严格递增"));
            // A continuation is held to the exact revision and epoch it was claimed for. This is
            // the deciding check, since no other writer can commit between it and the end of the
            // transaction.
            if (req.continuation && (req.continuation->expected_session_revision != t.session_revision ||
                                     req.continuation->expected_next_run_epoch != req.run_epoch))
                return std::unexpected(
                    LiveSessionError::operation_failed("continuation session revision/next epoch 已过期"));
        }
        // Records the revision the session had when the run began, before the input message. The
        // history label below is stored under the same epoch, which is how session_history later
        // finds the page each message belongs to.
        if (auto e = c.execute("INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
                               "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
                               "workspace_fingerprint, source_fingerprint, created_at) "
                               "VALUES (?1, ?2, ?3, 4, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                               env.run_id, env.session_id, req.run_epoch, env.capability_snapshot_id, t.provenance_id,
                               t.session_revision, req.scope_revision, req.workspace_fingerprint,
                               req.source_fingerprint, now);
            !e)
            return std::unexpected(db_failed(e.error()));
        const RunPageLabel label = req.page_label.value_or(RunPageLabel{});
        if (auto e = c.execute("INSERT INTO agent_run_page_labels (session_id, run_epoch, run_id, history_label, "
                               "page_context, editing_target_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                               env.session_id, req.run_epoch, env.run_id, label.history_label, label.page_context,
                               label.editing_target_id, now);
            !e)
            return std::unexpected(db_failed(e.error()));
        // Moves the run from accepted to running and fails if it is in another state. The later
        // settlements all update from running, so none of them could take hold without this step.
        auto moved = as::transition_agent_run(c, env.run_id, {"accepted"}, "running");
        if (!moved) return std::unexpected(LiveSessionError::operation_failed(moved.error().text()));
        if (!*moved) return std::unexpected(LiveSessionError::operation_failed("run accepted→running CAS 失败"));
        if (req.continuation) {
            const auto& claim = *req.continuation;
            // The token and revision must still be those of this claim. If another worker took the
            // entry over meanwhile, no row matches, and the opening is dropped together with the
            // run and epoch rows written above.
            auto n = c.execute("UPDATE agent_continuation_queue SET state = 'applied', applied_at = ?1, updated_at = ?1 "
                               "WHERE id = ?2 AND state = 'claimed' AND claim_token = ?3 AND claim_revision = ?4",
                               now, claim.id, claim.claim_token, claim.claim_revision);
            if (!n) return std::unexpected(db_failed(n.error()));
            if (*n != 1)
                return std::unexpected(LiveSessionError::operation_failed("continuation claim CAS lost before epoch open"));
            // Only a resume reactivates the session. pause_durably later requires an active
            // session, so a resumed run could not be paused again without this update.
            if (claim.kind == as::ContinuationKind::resume) {
                if (auto e = c.execute("UPDATE agent_sessions SET state = 'active', updated_at = ?1 "
                                       "WHERE id = ?2 AND state = 'paused'",
                                       now, env.session_id);
                    !e)
                    return std::unexpected(db_failed(e.error()));
            }
        }
        if (auto e = txn->commit(); !e) return std::unexpected(db_failed(e.error()));
        return {};
    }

    // A claim whose epoch never opened is closed as failed: left "claimed"
    // it would hold the follow-up forever, since nothing else retries it.
    void release_claim(const RunTask& t) {
        if (!t.request.continuation) return;
        const auto& claim = *t.request.continuation;
        auto txn = db::begin_immediate_transaction(db_);
        if (!txn) return;
        // Uses the same token and revision as the step that applies a claim, so it can neither
        // undo an applied claim nor touch one that somebody else took over. Errors are dropped
        // because the caller already has the failure it will report.
        auto n = txn->conn().execute(
            "UPDATE agent_continuation_queue SET state = 'failed', failure_code = 'epoch_open_failed', updated_at = ?1 "
            "WHERE id = ?2 AND state = 'claimed' AND claim_token = ?3 AND claim_revision = ?4",
            core::now_rfc3339(), claim.id, claim.claim_token, claim.claim_revision);
        if (n) (void)txn->commit();
    }

    // The text is canonical so that equal provenance gives equal bytes. The hash, the derived id
    // and the comparison with the stored row in open_durably all rely on that.
    static std::string ap_text(const agent_protocol::ExactRuntimeProvenance& p) {
        return core::canonical_json_text(agent_protocol::exact_runtime_provenance_to_json(p));
    }

    // Built anew for each use because the session revision moves with every commit. A binding kept
    // from before a commit would name a base revision that the session has already left.
    as::ProjectionBinding binding_of(const RunTask& t) const {
        return as::ProjectionBinding{t.envelope.run_id,        t.envelope.session_id,
                                     t.envelope.capability_snapshot_id, t.provenance_id,
                                     t.request.workspace_fingerprint, t.request.source_fingerprint,
                                     t.request.run_epoch,      t.session_revision,
                                     t.request.scope_revision};
    }

    // One projection commit of the turn: a message with its role, the
    // turn's tool receipts, and for an answer the assistant turn row with
    // its citations, in one transaction. The run's committed revision moves
    // on only when it commits.
    LiveResult<std::string> commit_turn_projection(RunTask& t, const std::optional<AssistantTurnRecord>& turn,
                                                   const std::vector<run_control::HostToolReceipt>& receipts,
                                                   std::optional<std::pair<std::string, std::string>> text) {
        // The number is used up even when the commit fails. A second attempt, such as the
        // text-only one in record_partial_turn, gets a fresh event id: the run's input is
        // ":live:1", a failed answer ":live:2" and its retry ":live:3".
        const std::uint64_t n = t.message_seq.fetch_add(1);
        const std::string event_id = t.envelope.run_id + ":live:" + std::to_string(n);
        std::lock_guard lock(t.projection_mu);
        // A compaction the runtime committed meanwhile moved the session on:
        // the live session holds the revision both kinds of commit write from.
        std::unique_lock<std::mutex> live;
        // Before run_turn has set the live session, and during a direct chat, there is none, and
        // the revision in the task is current as it stands. Otherwise the live session's lock is
        // held to the end of the method, so no compaction can slip in between reading its revision
        // and storing the new one.
        if (t.projection) {
            live = std::unique_lock<std::mutex>(t.projection->mu);
            t.session_revision = t.projection->expectation.session_revision;
        }
        as::ProjectionDelta delta;
        delta.event_id = event_id;
        delta.tool_receipts = run_control::to_delta_receipts(receipts);
        if (text) delta.message = as::DeltaMessage{std::move(text->first), std::move(text->second)};
        auto txn = db::begin_immediate_transaction(db_);
        if (!txn) return std::unexpected(db_failed(txn.error()));
        auto& c = txn->conn();
        // The binding is made after the revision was refreshed above, so the delta names the
        // session's present revision as its base.
        auto done = as::apply_projection_delta(c, binding_of(t), delta);
        if (!done) return std::unexpected(LiveSessionError::operation_failed(done.error().text()));
        // Only an answer brings a turn record. User input, plain messages and receipts on their
        // own go through the delta alone.
        if (turn) {
            auto stored = [](std::optional<std::uint64_t> v) -> std::optional<std::int64_t> {
                // The columns are signed 64-bit. A count that does not fit is stored as absent; a
                // plain cast would store it as a negative number.
                if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
                return static_cast<std::int64_t>(*v);
            };
            const std::string now = core::now_rfc3339();
            auto e = c.execute(
                "INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, assistant_message_event_id, "
                "model_id, input_tokens, output_tokens, elapsed_ms, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                t.envelope.run_id, t.envelope.session_id, t.request.run_epoch, event_id, turn->model_id,
                stored(turn->input_tokens), stored(turn->output_tokens), stored(turn->elapsed_ms), now);
            if (!e) return std::unexpected(db_failed(e.error()));
            // Incremented before use, so the citations are numbered from 1 in the order in which
            // they were assembled.
            std::int64_t ordinal = 0;
            for (const auto& cite : turn->citations) {
                auto ce = c.execute(
                    "INSERT INTO agent_assistant_turn_citations (run_id, ordinal, citation_kind, source_item_id, "
                    "source_title, quote, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    t.envelope.run_id, ++ordinal, cite.citation_kind, cite.source_item_id, cite.source_title,
                    cite.quote, now);
                if (!ce) return std::unexpected(db_failed(ce.error()));
            }
        }
        if (auto e = txn->commit(); !e) return std::unexpected(db_failed(e.error()));
        // Moved on after the commit has succeeded. After an error the task still holds the old
        // revision, which is the right base for the next attempt.
        t.session_revision = done->committed_revision;
        // The live session gets the same value, so a compaction that follows is written from this
        // commit and not from the one before it.
        if (t.projection) t.projection->expectation.session_revision = t.session_revision;
        return event_id;
    }

    LiveResult<std::string> append_message(RunTask& t, std::string_view role, std::string content) {
        return commit_turn_projection(t, std::nullopt, {}, std::pair{std::string(role), std::move(content)});
    }

    // A stopped or failed turn keeps its text and its tool receipts; when
    // the receipts cannot be written the text is kept alone.
    LiveResult<void> record_partial_turn(RunTask& t, const std::string& partial,
                                         const std::vector<run_control::ToolExecutionRecord>& records,
                                         std::int64_t elapsed_ms) {
        const auto receipts = run_control::build_tool_receipts(records);
        // With text there is a turn row to write; without it only the receipts can be kept,
        // further down. An error is returned when the text could not be stored, while lost
        // receipts are just logged.
        if (!blank(partial)) {
            AssistantTurnRecord turn;
            turn.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed_ms));
            // A stopped run has no outcome to name the model that answered, so the model from the
            // run's capability is recorded instead.
            if (!blank(t.request.capability.model.model_id)) turn.model_id = t.request.capability.model.model_id;
            auto text = std::pair{std::string("assistant"), partial};
            if (!receipts.empty()) {
                auto r = commit_turn_projection(t, turn, receipts, text);
                if (r) return {};
                base::append_diagnostic_log_line("[run-partial-receipts] receipts dropped, text only: " +
                                                 r.error().text());
            }
            // Reached without receipts, or after the commit with receipts failed. That commit left
            // nothing behind, so the text is not stored twice.
            auto r = commit_turn_projection(t, turn, {}, text);
            if (!r) return std::unexpected(r.error());
            return {};
        }
        if (receipts.empty()) return {};
        if (auto r = commit_turn_projection(t, std::nullopt, receipts, std::nullopt); !r)
            base::append_diagnostic_log_line("[run-partial-receipts] tool receipts skipped: " + r.error().text());
        return {};
    }

    // The history a resumed or follow-up run carries: the session's earlier
    // messages with their revisions.
    // The run's durable opening, then the lawyer's input in the session
    // projection; the history of the turn is what came before it.
    struct TurnInput {
        std::string text;
        // The revision the input message is to take, one above the session's revision at the
        // opening. session_history reads strictly below it: opened at 7 it is 8, and messages up
        // to revision 7 are replayed without the input itself.
        std::int64_t history_before = 0;
    };
    // What the model is given: the request's own model input for a fresh
    // turn, else the turn's recorded input.
    static const std::string& model_input_of(const LiveRunRequest& req, const std::string& input) {
        // Returns a reference to one of its two arguments, so both have to outlive its use. A
        // continuation ignores the request's model input, because its recorded text comes from the
        // claim.
        return req.model_input && !req.continuation ? *req.model_input : input;
    }
    LiveResult<TurnInput> open_turn_input(RunTask& t, const LiveRunRequest& req) {
        // The opening divides two kinds of failure. Before it there is no run to close and just
        // the claim has to be released; after it the run stands as running, so the failures below
        // must mark it failed or it would stay open.
        if (auto o = open_durably(t); !o) {
            release_claim(t);
            return std::unexpected(o.error());
        }
        // The first point at which an abandoned start is noticed. The input is not written yet, so
        // the session's messages stay as they were.
        if (t.abandoned.is_cancelled()) return std::unexpected(settle_abandoned(t));
        // A run for a phone task is tied to that task now that its epoch
        // exists; a task that moved on fails the run.
        if (req.remote_run && req.remote_run->binder) {
            if (auto bound = req.remote_run->binder->bind_run(t.envelope.session_id, t.envelope.run_id, req.run_epoch);
                !bound) {
                mark_failed_best_effort(t);
                return std::unexpected(LiveSessionError::operation_failed(bound.error()));
            }
        }
        // The turn is the trimmed message (the workbench service trims it
        // before the start; a caller of the bridge itself may not have).
        const std::string content(
            core::trim_unicode_whitespace(req.trimmed_content.empty() ? req.user_message : req.trimmed_content));
        // A continuation takes the text from its claim, the copy that was checked against the
        // request. The next revision is computed before the append below, which moves
        // t.session_revision on.
        TurnInput in{req.continuation ? req.continuation->content : content, t.session_revision + 1};
        if (auto m = append_message(t, "user", in.text); !m) {
            mark_failed_best_effort(t);
            return std::unexpected(m.error());
        }
        return in;
    }

    // What a turn replays of its session: the messages before its input
    // that the latest compaction has not folded, with that compaction's
    // summary, narrowed to the turn's page family. An ordinary turn keeps
    // everything; an execution page sees only the execution pages' own
    // messages and no summary (it may hold other pages' talk); a report
    // run starts afresh.
    struct TurnHistory {
        std::vector<ar::HistoryEntry> entries;
        std::optional<agent_protocol::PiCompactionSummary> summary;
    };
    LiveResult<TurnHistory> session_history(const RunTask& t, std::int64_t before_revision) {
        // A run without a page label is treated as a general one when the rules for history are
        // applied.
        const std::string run_label = t.request.page_label ? t.request.page_label->history_label : "general";
        TurnHistory out;
        auto conn = db_.acquire();
        if (!conn) return std::unexpected(db_failed(conn.error()));
        auto& c = conn->get();
        const auto& session_id = t.envelope.session_id;

        // Labels are kept by epoch since a message row carries its run's epoch but no label of its
        // own. The whole session is read once here, so no lookup is needed for each message.
        std::map<std::int64_t, std::string> labels;
        {
            auto st = c.prepare("SELECT run_epoch, history_label FROM agent_run_page_labels WHERE session_id = ?1 "
                                "ORDER BY run_epoch");
            if (!st) return std::unexpected(db_failed(st.error()));
            (void)st->bind(1, session_id);
            while (true) {
                auto row = st->step();
                if (!row) return std::unexpected(db_failed(row.error()));
                if (!*row) break;
                const std::int64_t epoch = st->column_int64(0);
                std::string label = st->column_text(1);
                // An epoch with an unknown label is logged and left out. Its messages then reach
                // history_label_replays without a label, like those of epochs that have no label
                // row.
                if (!is_known_history_label(label)) {
                    base::append_diagnostic_log_line(fmt::format("[pi-history] unknown_run_page_label epoch={}", epoch));
                    continue;
                }
                labels[epoch] = std::move(label);
            }
        }

        std::int64_t folded_through = 0;
        {
            // Takes the latest compaction made before this turn's input. One at or after the
            // input's revision is not used, as it could already have folded the input.
            auto st = c.prepare("SELECT summary, folded_through_revision FROM agent_session_compactions "
                                "WHERE session_id = ?1 AND target_revision < ?2 ORDER BY target_revision DESC LIMIT 1");
            if (!st) return std::unexpected(db_failed(st.error()));
            (void)st->bind(1, session_id);
            (void)st->bind(2, before_revision);
            auto row = st->step();
            if (!row) return std::unexpected(db_failed(row.error()));
            if (*row) {
                // The lower bound applies even when the page is not given the summary. Messages
                // that were folded are then neither replayed nor summarised for this run.
                folded_through = st->column_int64(1);
                if (folded_through < 0)
                    return std::unexpected(LiveSessionError::operation_failed("compaction folded_through_revision 为负数"));
                if (history_label_keeps_summary(run_label))
                    out.summary = agent_protocol::PiCompactionSummary{st->column_text(0),
                                                                      static_cast<std::uint64_t>(folded_through)};
            }
        }

        // Both ends are open: folded through 12 with the input at 20, revisions 13 to 19 are read.
        // The order by revision gives the messages back in the sequence in which they were
        // committed.
        auto st = c.prepare("SELECT role, content, revision, run_epoch FROM agent_session_messages "
                            "WHERE session_id = ?1 AND revision > ?2 AND revision < ?3 ORDER BY revision");
        if (!st) return std::unexpected(db_failed(st.error()));
        (void)st->bind(1, session_id);
        (void)st->bind(2, folded_through);
        (void)st->bind(3, before_revision);
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(db_failed(row.error()));
            if (!*row) break;
            const std::int64_t revision = st->column_int64(2);
            if (revision < 0) return std::unexpected(LiveSessionError::operation_failed("session message revision 为负数"));
            const auto label = labels.find(st->column_int64(3));
            if (!history_label_replays(run_label, label == labels.end() ? std::nullopt
                                                                        : std::optional<std::string>(label->second)))
                continue;
            // Each stored role other than "assistant" is replayed as the user's, so the history
            // has just these two roles.
            out.entries.push_back({st->column_text(0) == "assistant" ? "assistant" : "user", st->column_text(1),
                                   static_cast<std::uint64_t>(revision)});
        }
        return out;
    }

    // A run whose starter gave up is closed as cancelled before it did
    // anything; the pages learn that it ended.
    LiveSessionError settle_abandoned(const RunTask& t) {
        // If the run cannot be closed as cancelled, failing it is tried next, so that it does not
        // stay running. The error returned has the same words the starter was given when it
        // stopped waiting.
        if (auto c = set_terminal(t, "cancelled"); !c) mark_failed_best_effort(t);
        if (auto sink = sink_of(t)) (void)sink->emit(run_state_event(t.keys, RunState::cancelled, elapsed_since(t.spawned)));
        return LiveSessionError::operation_failed("live run 在 durable ready 前未就绪（等待超时）");
    }

    // ------------------------------------------------------------ registration

    // The run becomes reachable and its start Ready; false when the starter
    // gave up first, and nothing is registered.
    [[nodiscard]] bool register_run(RunTask& t, const std::shared_ptr<ar::RunControls>& controls) {
        {
            std::lock_guard g(dir_mu_);
            // Entered before the start turns Ready, so a plain message can be recorded as soon as
            // the starter has its answer. An older run's entry for the same session is replaced,
            // which is why each removal compares the run id first.
            directory_[t.envelope.session_id] = {workspace_label(t.envelope), t.envelope.run_id, t.weak_from_this()};
        }
        // The decision between Ready and giving up. The starter uses modify on the same cell, so a
        // run cannot go on after its caller was told that it failed.
        const bool ready = t.status->modify([](StartStatus& s) {
            if (s.state != StartStatus::State::Pending) return false;
            s = {StartStatus::State::Ready, {}};
            return true;
        });
        if (!ready) {
            std::lock_guard g(dir_mu_);
            auto d = directory_.find(t.envelope.session_id);
            if (d != directory_.end() && d->second.run_id == t.envelope.run_id) directory_.erase(d);
            return false;
        }
        t.ready = true;
        {
            std::lock_guard g(reg_mu_);
            sessions_[t.envelope.session_id] = t.envelope.run_id;
            runs_[t.envelope.run_id] = LiveRunControls{controls, false, false};
        }
        std::lock_guard g(reg_mu_);
        if (auto it = runs_.find(t.envelope.run_id); it != runs_.end()) {
            it->second.cancel_armed = true;
            it->second.pause_armed = true;
        }
        return true;
    }

    // An older run of a session never removes the entries of a newer one.
    void deregister_run(const RunTask& t) {
        {
            // From here on pause, cancel and steering are answered as unavailable. The turns call
            // this after the drive has ended and before they settle, so a late cancel cannot reach
            // a run whose result is already in hand.
            std::lock_guard g(reg_mu_);
            runs_.erase(t.envelope.run_id);
            auto s = sessions_.find(t.envelope.session_id);
            if (s != sessions_.end() && s->second == t.envelope.run_id) sessions_.erase(s);
        }
        std::lock_guard g(dir_mu_);
        auto d = directory_.find(t.envelope.session_id);
        if (d != directory_.end() && d->second.run_id == t.envelope.run_id) directory_.erase(d);
    }

    // ------------------------------------------------------------ settlement

    // The run's terminal state by compare-and-set from running, with the
    // failure event of a classified failure and the closing of its
    // delegated child runs, in one transaction.
    LiveResult<void> settle_run_state(const RunTask& t, std::string_view state,
                                      const std::optional<RunFailureClassification>& failure = std::nullopt) {
        auto txn = db::begin_immediate_transaction(db_);
        if (!txn) return std::unexpected(db_failed(txn.error()));
        auto& c = txn->conn();
        // Updates only from running, so of two settlements one takes effect and the other matches
        // no row. That makes it possible to mark a run failed after an error without overwriting a
        // state that was already reached.
        auto n = c.execute("UPDATE agent_runs SET state = ?1, updated_at = ?2 WHERE id = ?3 AND state = 'running'",
                           state, core::now_rfc3339(), t.envelope.run_id);
        if (!n) return std::unexpected(db_failed(n.error()));
        if (*n != 1) return std::unexpected(LiveSessionError::operation_failed("run 终态 CAS 失败"));
        if (failure && state == "failed") {
            // The reason is an addition to the state: if it cannot be written, that is logged and
            // the run is still settled as failed.
            if (auto e = as::append_run_event(c, t.envelope.run_id,
                                              build_run_failure_event(t.envelope.session_id, *failure));
                !e)
                base::log_operation_failure("agent-runtime", "run_failure_reason_write", e.error().text());
        }
        // An error here returns before the commit, so the run does not end while its task stays
        // open.
        QM_TRY(settle_run_task(c, t.envelope, state));
        // Delegated children are closed along with a failed or cancelled parent. A completed
        // parent leaves them alone.
        if (state == "failed" || state == "cancelled") {
            auto closed = as::close_delegated_children_of_parent(
                c, t.envelope.run_id, state == "cancelled" ? as::DelegatedCloseMode::cancel : as::DelegatedCloseMode::fail);
            if (!closed) return std::unexpected(LiveSessionError::operation_failed(closed.error().text()));
        }
        if (auto e = txn->commit(); !e) return std::unexpected(db_failed(e.error()));
        return {};
    }

    LiveResult<void> set_terminal(const RunTask& t, std::string_view state) { return settle_run_state(t, state); }

    // Best effort: a run another path already closed stays as it is.
    void mark_run_failed(const RunTask& t, std::optional<std::pair<RunFailureClass, std::uint16_t>> failure_class) {
        std::optional<RunFailureClassification> c;
        // Without a class the run is failed with no failure event. That is the form
        // mark_failed_best_effort uses when an internal step broke and there is nothing to
        // classify.
        if (failure_class) c = RunFailureClassification{failure_class->first, failure_class->second, {}, {}};
        (void)settle_run_state(t, "failed", c);
    }
    void mark_failed_best_effort(const RunTask& t) { mark_run_failed(t, std::nullopt); }

    // Completes the run only when everything it did in its epoch is
    // accounted for: its answer (or its receipts, or an open question) in
    // the projection at the committed revision, no connector call or credit
    // left open, and its epoch still the session's latest and running.
    enum class Gate { Settled, Superseded, ClosedElsewhere, Refused };
    struct GateVerdict {
        // Settled is the one verdict that completes the run and lets the pages see success.
        // Superseded and ClosedElsewhere leave the run as another path has put it. Refused carries
        // a code, and run_turn then fails the run with it.
        Gate gate = Gate::Settled;
        std::string code;  // a refusal's
    };
    static GateVerdict refused(std::string code) { return {Gate::Refused, std::move(code)}; }

    // Reads the evidence, decides and completes the run inside one immediate transaction, so no
    // other writer can change a row between the reading and the update. A negative finding is
    // returned as a verdict; an error means that the gate itself could not be evaluated. It relies
    // on the answer or the receipts having been committed just before, since it looks for them at
    // t.session_revision.
    LiveResult<GateVerdict> completion_gate(const RunTask& t, bool tool_only, bool message_recorded,
                                            const std::vector<run_control::ToolExecutionRecord>& records) {
        const auto& run_id = t.envelope.run_id;
        const auto& session_id = t.envelope.session_id;
        const std::int64_t epoch = t.request.run_epoch, committed = t.session_revision;
        auto txn = db::begin_immediate_transaction(db_);
        if (!txn) return std::unexpected(db_failed(txn.error()));
        auto& c = txn->conn();
        // Returns the first row as integers, and an empty optional when there is no row. The
        // queries below are EXISTS, COALESCE and aggregate forms that yield one row whatever the
        // tables hold.
        auto one = [&](std::string_view sql, auto&&... args) -> LiveResult<std::optional<std::vector<std::int64_t>>> {
            auto st = c.query(sql, args...);
            if (!st) return std::unexpected(db_failed(st.error()));
            auto row = st->step();
            if (!row) return std::unexpected(db_failed(row.error()));
            if (!*row) return std::optional<std::vector<std::int64_t>>{};
            std::vector<std::int64_t> out;
            for (int k = 0; k < st->column_count(); ++k) out.push_back(st->column_int64(k));
            return std::optional(out);
        };
        std::string state;
        std::int64_t revision = 0, latest = 0;
        {
            auto st = c.prepare("SELECT r.state, s.revision, COALESCE((SELECT MAX(run_epoch) FROM agent_run_epochs e "
                                "WHERE e.session_id = s.id), 0) FROM agent_runs r JOIN agent_sessions s ON "
                                "s.id = r.session_id WHERE r.id = ?1 AND r.session_id = ?2");
            if (!st) return std::unexpected(db_failed(st.error()));
            if (auto bound = st->bind_all(run_id, session_id); !bound)
                return std::unexpected(db_failed(bound.error()));
            auto row = st->step();
            if (!row) return std::unexpected(db_failed(row.error()));
            if (!*row) return std::unexpected(LiveSessionError::operation_failed("settlement run/session binding 不存在"));
            state = st->column_text(0);
            revision = st->column_int64(1);
            latest = st->column_int64(2);
        }
        if (revision < 0 || latest < 0 || committed < 0)
            return std::unexpected(LiveSessionError::operation_failed("settlement revision 超出范围"));

        // Looks for the receipt of the commit that produced the current revision. It counts in two
        // cases: it expected one message and that assistant message is there, or the turn was
        // tool-only, no message exists and the number of stored tool receipts equals the number
        // expected. A tool-only turn that expected 3 receipts and kept 2 has no evidence.
        auto evidence = QM_TRY(one(
            "SELECT EXISTS (SELECT 1 FROM pi_protocol_event_receipts r WHERE r.session_id = ?1 AND r.run_epoch = ?2 "
            "AND r.committed_revision = ?3 AND r.event_kind = 'projection_delta' AND ("
            "(r.expected_message_count = 1 AND EXISTS (SELECT 1 FROM agent_session_messages m WHERE "
            "m.session_id = r.session_id AND m.run_epoch = r.run_epoch AND m.protocol_base_revision = r.base_revision "
            "AND m.revision = r.committed_revision AND m.event_id = r.event_id AND m.role = 'assistant')) "
            "OR (?4 = 1 AND r.expected_message_count = 0 AND NOT EXISTS (SELECT 1 FROM agent_session_messages m "
            "WHERE m.session_id = r.session_id AND m.run_epoch = r.run_epoch AND m.event_id = r.event_id) "
            "AND r.expected_artifact_ref_count = 0 AND r.expected_compaction_count = 0 "
            "AND r.expected_tool_receipt_count = (SELECT COUNT(*) FROM agent_tool_receipts a WHERE "
            "a.session_id = r.session_id AND a.run_epoch = r.run_epoch AND a.event_id = r.event_id AND a.run_id = ?5))))",
            session_id, epoch, committed, static_cast<std::int64_t>(tool_only ? 1 : 0), run_id));
        bool evidenced = evidence && (*evidence)[0] == 1;
        if (!evidenced && !message_recorded && tool_only) {
            // A tool-only turn may also end on a question to the lawyer that is still open and
            // before its deadline. Both times go through julianday, so they are compared as times
            // and not as differently formatted text.
            auto open = QM_TRY(one("SELECT EXISTS (SELECT 1 FROM workbench_user_input_requests WHERE data_space_id = ?1 "
                                   "AND session_id = ?2 AND run_id = ?3 AND run_epoch = ?4 AND state IN ('pending', "
                                   "'claimed') AND julianday(deadline_at) > julianday('now'))",
                                   t.request.data_space_id, session_id, run_id, epoch));
            evidenced = open && (*open)[0] == 1;
        }
        // The first sum counts calls not yet finished, calls of unknown outcome except those of
        // one named connector, and finished calls without a cost record. The second counts
        // finished calls with a credit record but no actual amount. The third counts the unknown
        // calls of the named connector. A call is never in the first two at once, because the
        // second requires the cost record that the first finds lacking.
        auto sums = QM_TRY(one(
            "SELECT COALESCE(SUM(CASE WHEN i.state IN ('proposed', 'authorized', 'running') OR (i.state = 'unknown' "
            "AND i.connector_id <> 'builtin.yuandian') OR (i.state IN ('succeeded', 'failed') AND NOT EXISTS "
            "(SELECT 1 FROM connector_cost_records k WHERE k.connector_invocation_id = i.id)) THEN 1 ELSE 0 END), 0), "
            "COALESCE(SUM(CASE WHEN i.state IN ('succeeded', 'failed') AND EXISTS (SELECT 1 FROM connector_cost_records k "
            "WHERE k.connector_invocation_id = i.id AND k.metering_kind = 'discrete_credit') AND NOT EXISTS (SELECT 1 "
            "FROM connector_cost_records k WHERE k.connector_invocation_id = i.id AND k.metering_kind = "
            "'discrete_credit' AND k.actual_units IS NOT NULL) THEN 1 ELSE 0 END), 0), "
            "COALESCE(SUM(CASE WHEN i.connector_id = 'builtin.yuandian' AND i.state = 'unknown' THEN 1 ELSE 0 END), 0) "
            "FROM connector_invocations i WHERE i.run_id = ?1",
            run_id));
        const std::int64_t unsettled = (*sums)[0], unreconciled = (*sums)[1], yuandian = (*sums)[2];
        // Calls of this kind are logged and play no part in the verdict below.
        if (yuandian >= 1)
            base::append_diagnostic_log_line(fmt::format(
                "[agent-runtime] settlement run_ref={} yuandian_unknown_pending={} (元典没回音的调用留待积分对账，不阻塞本轮收口)",
                base::short_digest8(run_id), yuandian));
        // Finds out whether this epoch already has a checkpoint at the present session revision,
        // and the number of the session's newest checkpoint, or 0 if it has none. That number is
        // what a new checkpoint is written on top of.
        auto checkpoint = QM_TRY(one(
            "SELECT EXISTS (SELECT 1 FROM legal_context_checkpoint_heads h JOIN legal_context_checkpoints k ON "
            "k.session_id = h.session_id AND k.checkpoint_revision = h.checkpoint_revision WHERE h.session_id = ?1 "
            "AND k.run_epoch = ?2 AND k.session_revision = ?3), COALESCE((SELECT checkpoint_revision FROM "
            "legal_context_checkpoint_heads WHERE session_id = ?1), 0)",
            session_id, epoch, revision));
        const bool has_checkpoint = (*checkpoint)[0] == 1;
        const std::int64_t head = (*checkpoint)[1];

        // The verdict, in the table's order. The run loop reports no open
        // items of its own, so none are outstanding here.
        GateVerdict verdict;
        // The first rule that applies decides. A newer epoch comes before the rest, so an
        // overtaken run is not reported as lacking evidence. A revision that moved past the
        // committed one counts as incomplete evidence, and a missing credit amount is named ahead
        // of calls that are still open.
        if (latest != epoch) verdict.gate = Gate::Superseded;
        else if (state != "running") verdict.gate = Gate::ClosedElsewhere;
        else if (!evidenced || revision != committed) verdict = refused("settlement_evidence_incomplete");
        else if (unreconciled > 0) verdict = refused("connector_reconciliation_pending");
        else if (unsettled > 0) verdict = refused("connector_recovery_pending");

        // A phone task's run completes only with its read evidence accepted,
        // written in this transaction.
        if (verdict.gate == Gate::Settled && t.request.remote_run && t.request.remote_run->verifier) {
            if (auto accepted = t.request.remote_run->verifier->accept_read_receipt(c, records); !accepted)
                verdict = refused(accepted.error());
        }
        if (verdict.gate == Gate::Settled) {
            // A completed run leaves a checkpoint to resume from. One that already exists for this
            // epoch and revision is kept, so completing a run does not add a second one.
            if (!has_checkpoint) {
                as::LegalContextCheckpoint cp;
                cp.objective = "本轮已完成；保留当前投影作为后续恢复边界";
                cp.scope_revision = t.request.scope_revision;
                cp.runtime_provenance_id = t.provenance_id;
                cp.capability_snapshot_id = t.envelope.capability_snapshot_id;
                if (auto w = as::commit_legal_context_checkpoint(c, binding_of(t), head, cp); !w)
                    return std::unexpected(LiveSessionError::operation_failed(w.error().text()));
            }
            // Repeats the conditions on epoch and revision in the update itself, because the
            // receipt check and the checkpoint may have written since they were read. If they no
            // longer hold, no row changes and the run counts as superseded. The task is settled
            // only after the run really changed.
            auto n = c.execute(
                "UPDATE agent_runs SET state = 'completed', updated_at = ?1 WHERE id = ?2 AND state = 'running' AND "
                "EXISTS (SELECT 1 FROM agent_run_epochs e JOIN agent_sessions s ON s.id = e.session_id WHERE "
                "e.run_id = ?2 AND e.session_id = ?3 AND e.run_epoch = ?4 AND s.revision = ?5 AND NOT EXISTS "
                "(SELECT 1 FROM agent_run_epochs l WHERE l.session_id = e.session_id AND l.run_epoch > e.run_epoch))",
                core::now_rfc3339(), run_id, session_id, epoch, committed);
            if (!n) return std::unexpected(db_failed(n.error()));
            if (*n != 1) verdict.gate = Gate::Superseded;
            else QM_TRY(settle_run_task(c, t.envelope, "completed"));
        }
        if (auto e = txn->commit(); !e) return std::unexpected(db_failed(e.error()));
        return verdict;
    }

    LiveResult<void> record_assistant_turn(RunTask& t, const ar::PiRunOutcome& outcome,
                                           const std::vector<run_control::ToolExecutionRecord>& records,
                                           std::vector<AssistantTurnCitation> citations) {
        AssistantTurnRecord turn;
        turn.input_tokens = outcome.prompt_tokens;
        turn.output_tokens = outcome.completion_tokens;
        turn.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed_since(t.spawned)));
        turn.citations = std::move(citations);
        if (!blank(outcome.model_id)) turn.model_id = outcome.model_id;
        // The answer, its receipts, token counts and citations go into one commit. It leaves an
        // assistant message at the newest revision, which is the evidence completion_gate looks
        // for, so no other projection commit should come between the two.
        auto r = commit_turn_projection(t, turn, run_control::build_tool_receipts(records),
                                        std::pair{std::string("assistant"), outcome.reply});
        if (!r) return std::unexpected(r.error());
        return {};
    }

    // Stores a checkpoint, pauses the session and pauses the run, all or none. The partial turn
    // must have been recorded before, since the checkpoint and the session update both use
    // t.session_revision. The run's task is left running, so the resumed run can join it.
    LiveResult<void> pause_durably(const RunTask& t) {
        auto txn = db::begin_immediate_transaction(db_);
        if (!txn) return std::unexpected(db_failed(txn.error()));
        auto& c = txn->conn();
        // Stays 0 for a session that has no checkpoint yet, the same base value completion_gate
        // uses in that case.
        std::int64_t head = 0;
        {
            auto st = c.prepare("SELECT checkpoint_revision FROM legal_context_checkpoint_heads WHERE session_id = ?1");
            if (!st) return std::unexpected(db_failed(st.error()));
            (void)st->bind(1, t.envelope.session_id);
            auto row = st->step();
            if (!row) return std::unexpected(db_failed(row.error()));
            if (*row) head = st->column_int64(0);
        }
        as::LegalContextCheckpoint cp;
        cp.objective = "用户暂停；等待宿主从当前 projection 安全恢复";
        cp.scope_revision = t.request.scope_revision;
        cp.runtime_provenance_id = t.provenance_id;
        cp.capability_snapshot_id = t.envelope.capability_snapshot_id;
        if (auto w = as::commit_legal_context_checkpoint(c, binding_of(t), head, cp); !w)
            return std::unexpected(LiveSessionError::operation_failed(w.error().text()));
        const std::string now = core::now_rfc3339();
        // Requires the revision the run last committed. If something else has moved the session
        // on, no row matches and the pause is refused, because the checkpoint just written would
        // describe an older state.
        auto s = c.execute("UPDATE agent_sessions SET state = 'paused', updated_at = ?1 "
                           "WHERE id = ?2 AND revision = ?3 AND state = 'active'",
                           now, t.envelope.session_id, t.session_revision);
        if (!s) return std::unexpected(db_failed(s.error()));
        if (*s != 1) return std::unexpected(LiveSessionError::operation_failed("pause session CAS 失败"));
        // A run that was closed on another path is not turned back into a paused one; the
        // session's change and the checkpoint are dropped with it.
        auto r = c.execute("UPDATE agent_runs SET state = 'paused', updated_at = ?1 "
                           "WHERE id = ?2 AND session_id = ?3 AND state = 'running'",
                           now, t.envelope.run_id, t.envelope.session_id);
        if (!r) return std::unexpected(db_failed(r.error()));
        if (*r != 1) return std::unexpected(LiveSessionError::operation_failed("pause run CAS 失败"));
        if (auto e = txn->commit(); !e) return std::unexpected(db_failed(e.error()));
        return {};
    }

    // ------------------------------------------------------------ the turn

    struct PumpResult {
        // The streamed text is what a stopped or failed turn keeps. A completed turn stores the
        // runtime's settled reply instead of these pieces.
        std::string text;
        bool sink_failed = false;
        std::string sink_error;
        std::vector<run_control::ToolExecutionRecord> tools;
        // A question card that could not be stored ends the pump's work.
        std::optional<std::string> problem;
    };
    // Stores a question card of the run; the event announcing it, none
    // when the store ignored it, or the failure.
    using QuestionStore = std::function<std::expected<std::optional<Json>, std::string>(const std::vector<ar::AskQuestion>&)>;

    QuestionStore question_store(const RunTask& t) const {
        const std::string workspace = workspace_label(t.envelope);
        as::UserInputRequestScope scope{t.request.data_space_id, workspace, t.envelope.session_id, t.envelope.run_id,
                                        t.request.run_epoch};
        // Captures copies, because the function runs on the pump's worker and must not depend on
        // the bridge or the task still being there.
        return [db = db_, scope, workspace, runtime_request = t.keys.request_id](
                   const std::vector<ar::AskQuestion>& questions) -> std::expected<std::optional<Json>, std::string> {
            // The text of this refusal ends up as the pump's problem and fails the turn: without a
            // workspace there is no place where the lawyer could answer the question.
            if (workspace == "external") return std::unexpected(std::string("问题卡片没有所属工作区，无法保存"));
            return as::handle_ask_user_event(db, scope, questions, runtime_request);
        };
    }

    // Used for the streamed results and for the settled ones, so a partial turn and a completed
    // turn store the same call in the same form.
    static run_control::ToolExecutionRecord record_of(const ar::RunToolResult& r) {
        run_control::ToolExecutionRecord record;
        record.tool_name = r.tool;
        if (!r.host_call_id.empty()) record.tool_call_id = r.host_call_id;
        record.error = r.error_message;
        record.args = r.arguments;
        record.result = r.details;
        record.started_at_ms = r.started_at_ms;
        record.finished_at_ms = r.finished_at_ms;
        record.credits_used = r.credits_used;
        record.kb_hit = r.kb_hit;
        record.success = r.success;
        return record;
    }

    // The workbench's form of one item of the run loop's stream; none for
    // what the workbench does not show.
    static std::optional<run_control::LiveRunEvent> live_event_of(const ar::PiRunEvent& e) {
        namespace live = run_control::live;
        using Scope = run_control::ActivityScope;
        using Phase = run_control::ActivityPhase;
        // Kinds that break out of the switch are built below it. A tool progress item counts only
        // when it carries a result. Question cards fall under the default, since the pump deals
        // with them before it gets here.
        switch (e.kind) {
            case ar::PiRunEvent::Kind::TextDelta: return live::TextDelta{e.text};
            case ar::PiRunEvent::Kind::ReasoningDelta: return live::Reasoning{e.text};
            case ar::PiRunEvent::Kind::Activity: break;
            case ar::PiRunEvent::Kind::ToolProgress:
                if (e.tool_result) break;
                return std::nullopt;
            default: return std::nullopt;
        }
        const auto& a = e.activity;
        if (e.kind == ar::PiRunEvent::Kind::ToolProgress) {
            return live::ToolExecution{record_of(*e.tool_result)};
        }
        run_control::LiveActivity activity;
        activity.origin = a.source;
        activity.sequence = a.sequence;
        switch (a.what) {
            case ar::ActivityItem::What::RunStarted: activity.scope = Scope::Run; activity.phase = Phase::Started; break;
            case ar::ActivityItem::What::TurnStarted: activity.scope = Scope::Turn; activity.phase = Phase::Started; break;
            case ar::ActivityItem::What::TurnEnded: activity.scope = Scope::Turn; activity.phase = Phase::Completed; break;
            case ar::ActivityItem::What::ToolCallStarted:
            case ar::ActivityItem::What::ToolCallFinished:
                activity.scope = Scope::Tool;
                activity.phase = a.what == ar::ActivityItem::What::ToolCallStarted ? Phase::Started : Phase::Completed;
                // The call's own outcome follows as its tool state.
                activity.tool = a.tool;
                activity.tool_call_id = a.host_call_id;
                activity.detail = a.label;
                break;
            // A running call's status line is the call's summary while it lasts.
            case ar::ActivityItem::What::ToolCallProgress:
                activity.scope = Scope::Tool;
                // Progress is reported with the started phase, so the call stays open on the page
                // and just its detail text changes.
                activity.phase = Phase::Started;
                activity.tool = a.tool;
                activity.tool_call_id = a.host_call_id;
                activity.detail = a.label;
                break;
            case ar::ActivityItem::What::RunSettled: activity.scope = Scope::Run; activity.phase = Phase::Completed; break;
            // The run's end reports a failure itself; the stream only marks it.
            case ar::ActivityItem::What::RuntimeError:
                activity.scope = Scope::Run;
                activity.phase = Phase::Failed;
                activity.detail = a.category;
                break;
        }
        return live::Activity{std::move(activity)};
    }

    // The only writer of the turn's answer text while the run lasts.
    static PumpResult pump_events(const std::shared_ptr<ar::RunEventChannel>& events,
                                  const std::shared_ptr<WorkbenchEventSink>& sink, const RunEventKeys& keys,
                                  const std::string& message_id, const QuestionStore& store_questions,
                                  bool report_mode = false) {
        // Runs on a worker of its own until the channel is closed. It collects the text and the
        // tool results while showing events, so that run_turn has both in hand when the drive
        // fails and returns no outcome.
        PumpResult out;
        while (true) {
            // Nothing cancels this wait. The turn ends it by closing the channel after the drive
            // has returned, and forgetting the close would leave the pump blocked here.
            auto e = events->recv(core::CancelToken::never());
            if (!e) break;
            if (out.sink_failed || out.problem) continue;  // keep draining so the loop never blocks
            // A question is shown only once it is durable.
            if (e->kind == ar::PiRunEvent::Kind::QuestionCard) {
                // Without a store, as in a direct chat, a question is treated as one the store
                // ignored: nothing is shown and it is no failure.
                auto stored = store_questions ? store_questions(e->questions)
                                              : std::expected<std::optional<Json>, std::string>(std::nullopt);
                if (!stored) {
                    out.problem = stored.error();
                    continue;
                }
                if (*stored) (void)sink->emit(**stored);
                continue;
            }
            if (e->kind == ar::PiRunEvent::Kind::TextDelta) {
                // Collected before the check for a report turn, so the text is complete even where
                // the pages are not shown it.
                out.text += e->text;
                // A report correction's answer is what was saved, told at the end.
                if (report_mode) continue;
            }
            // Kept before the event is emitted. A result whose emission then fails is still in the
            // list of tools.
            if (e->kind == ar::PiRunEvent::Kind::ToolProgress && e->tool_result) out.tools.push_back(record_of(*e->tool_result));
            std::optional<Json> event;
            if (auto item = live_event_of(*e))
                event = run_control::live_event_to_workbench_event(keys.run_id, keys.session_id,
                                                                   static_cast<std::uint64_t>(keys.run_epoch),
                                                                   keys.request_id, message_id, *item);
            if (!event) continue;
            // The first failed emission stops all further work on events. run_turn then fails the
            // run, since the pages no longer have the full stream.
            if (auto r = sink->emit(*event); !r) {
                out.sink_failed = true;
                out.sink_error = r.error();
            }
        }
        return out;
    }

    // The thin fallback: one direct chat with the runtime, no host tools
    // and no skills. Its pieces reach the pages through the same pump as
    // a full run's; the run completes without the completion gate, which
    // counts only what a run on the agent loop leaves behind.
    LiveResult<void> run_direct_turn(const std::shared_ptr<RunTask>& task) {
        RunTask& t = *task;
        auto& req = t.request;
        auto sink = sink_of(t);
        const auto& run_id = t.envelope.run_id;
        const auto& session_id = t.envelope.session_id;
        // Only a lookup that fails stops the turn. A data space without any installation id is a
        // successful lookup with an empty value and passes.
        if (auto installation = resolve_installation_id(db_, req.data_space_id, std::nullopt); !installation) {
            release_claim(t);
            return std::unexpected(LiveSessionError::operation_failed(installation.error()));
        }
        if (req.prepared_binding && req.prepared_plan)
            if (auto bound = check_run_ledger_binding(*req.prepared_plan, *req.prepared_binding); !bound) {
                release_claim(t);
                return std::unexpected(bound.error());
            }
        // The model comes from the envelope that was frozen for the run, not from the present
        // settings. A run without a native runtime has no such model and cannot go this way.
        const auto* native = std::get_if<case_domain::NativeRuntime>(&t.envelope.runtime.value);
        if (!native) {
            release_claim(t);
            return std::unexpected(LiveSessionError::operation_failed("薄兜底直连路线缺少冻结模型"));
        }
        art::DirectTurnContext context;
        // A caller that supplies the context decides it completely, and the settings are not read.
        // Otherwise they are loaded before the durable opening, so settings that cannot be read
        // leave no run behind.
        if (req.direct) {
            context = *req.direct;
        } else {
            auto loaded = settings::load_settings();
            if (!loaded) {
                release_claim(t);
                return std::unexpected(LiveSessionError::operation_failed(loaded.error()));
            }
            context.settings = std::move(*loaded);
            context.custom_model_id = native->model_id;
            context.custom_endpoint = context.settings.custom_llm_endpoint.value_or("");
        }

        // From here on the run exists and is running. The errors below mark it failed, where the
        // ones above released the claim.
        auto opened = open_turn_input(t, req);
        if (!opened) return std::unexpected(opened.error());
        const std::string& input = opened->text;
        const std::int64_t history_before = opened->history_before;
        auto replayed = session_history(t, history_before);
        if (!replayed) {
            mark_failed_best_effort(t);
            return std::unexpected(replayed.error());
        }
        auto& history = replayed->entries;
        dedupe_resend_history(history, input);

        art::DirectTurnRequest turn;
        turn.run_id = run_id;
        turn.session_id = session_id;
        turn.capability_snapshot_id = t.envelope.capability_snapshot_id;
        turn.run_epoch = static_cast<std::uint64_t>(req.run_epoch);
        // Read after the input was committed, so the runtime is told the revision that includes
        // the lawyer's message.
        turn.session_revision = static_cast<std::uint64_t>(t.session_revision);
        turn.provider_id = native->provider_id;
        turn.model_id = native->model_id;
        turn.system_prompt = req.run.system_prompt;
        turn.user_message = model_input_of(req, input);
        // A direct chat has no summary slot: the summary leads the history,
        // as the runtime itself shows it to the model.
        if (replayed->summary) turn.history.push_back({"user", "此前对话的摘要：\n" + replayed->summary->summary});
        for (auto& h : history) turn.history.push_back({std::move(h.role), std::move(h.content)});
        turn.max_tokens = req.direct_max_tokens;
        turn.temperature_milli = req.direct_temperature_milli;

        // Cancel reaches the chat; a direct chat cannot pause.
        ar::RunController controller;
        // Registered before the chat begins, so that a cancel can reach it. When the starter has
        // given up, the chat is not started at all.
        if (!register_run(t, controller.share())) return std::unexpected(settle_abandoned(t));
        {
            std::lock_guard g(reg_mu_);
            // register_run arms both signals, so pausing is taken back here, and a pause request
            // is then answered as unavailable. The entry is looked up again because the lock was
            // released in between.
            if (auto it = runs_.find(run_id); it != runs_.end()) it->second.pause_armed = false;
        }
        register_live_entry(t);

        auto events = std::make_shared<ar::RunEventChannel>();
        const std::string message_id = "assistant-" + run_id + ":" + std::to_string(req.run_epoch);
        // The pump needs a worker of its own: the chat below blocks this one until it ends, and
        // its pieces should reach the pages meanwhile.
        auto pump = core::WorkerPool::shared().submit(
            [events, sink, keys = t.keys, message_id] { return pump_events(events, sink, keys, message_id, QuestionStore{}); });
        // Turns the chat's events into items of the run loop's stream, so one pump serves both
        // routes. The closure shares ownership of the channel.
        auto forward = [events](art::DirectChatEvent e) {
            ar::PiRunEvent item;
            if (e.kind == art::DirectChatEvent::Kind::AnswerDelta) item.kind = ar::PiRunEvent::Kind::TextDelta;
            else if (e.kind == art::DirectChatEvent::Kind::ReasoningText) item.kind = ar::PiRunEvent::Kind::ReasoningDelta;
            else return;  // a provider retry has no workbench form
            item.text = std::move(e.text);
            (void)events->try_send(std::move(item));
        };
        auto result = art::run_fallback_direct_turn(context, turn, forward, controller->run_cancel_token());
        // A direct chat calls no tools; its settled answer is judged all the same.
        if (result.kind == art::DirectTurnResult::Kind::Completed && req.run.acceptance)
            if (auto rejection = req.run.acceptance->check(ar::SettledRunRecord{})) {
                // An answer that the acceptance check rejects is changed from completed to failed.
                // It then takes the failure path below, where the text already streamed is kept as
                // a partial turn.
                result.kind = art::DirectTurnResult::Kind::Failed;
                result.text = ar::AgentLlmError::incomplete(std::move(*rejection)).text();
            }
        // Closed before the wait, since the pump returns only when the channel has ended. The wait
        // itself is bounded, so a sink that hangs cannot hold the run forever.
        events->close();
        auto pumped = pump.wait(core::CancelToken::never(), core::CancelToken::deadline_after(options_.pump_wait));
        deregister_run(t);
        const std::int64_t elapsed = elapsed_since(t.spawned);
        if (!pumped || pumped->sink_failed) {
            mark_failed_best_effort(t);
            return std::unexpected(LiveSessionError::operation_failed("workbench event bridge closed"));
        }

        using R = art::DirectTurnResult::Kind;
        if (result.kind == R::Completed) {
            ar::PiRunOutcome outcome;
            // Hands out the model's own words before an override or a warning is put in place of
            // them or ahead of them.
            if (req.model_answer) *req.model_answer = result.text;
            outcome.reply = compose_final_answer(result.text, {}, req.answer_override, req.task_kind);
            outcome.prompt_tokens = result.input_tokens;
            outcome.completion_tokens = result.output_tokens;
            outcome.model_id = native->model_id;
            // An empty reply stores no message, and the run still completes. This route skips
            // completion_gate, which would refuse a turn without evidence.
            if (!blank(outcome.reply)) {
                auto citations = assemble_turn_citations(db_, {}, {}, outcome.reply, req.data_space_id, session_id);
                if (!citations) {
                    mark_failed_best_effort(t);
                    return std::unexpected(LiveSessionError::operation_failed(citations.error()));
                }
                if (auto r = record_assistant_turn(t, outcome, {}, std::move(*citations)); !r) {
                    mark_failed_best_effort(t);
                    return r;
                }
            }
            // The state is durable before success is announced, so the pages are not told of a
            // completion that could still fail to be written.
            if (auto c = set_terminal(t, "completed"); !c) {
                mark_failed_best_effort(t);
                return c;
            }
            SessionContextUsage::Usage u{outcome.prompt_tokens, outcome.completion_tokens, 0};
            // The turn's usage is passed both as the latest and as the amount to add, so it
            // becomes the last usage and raises the session's totals in one step.
            if (auto usage = update_usage(session_id, u, u))
                (void)sink->emit(build_context_usage_event(session_id, req.run_epoch, t.keys.request_id, *usage));
            Json done = run_state_event(t.keys, RunState::succeeded, elapsed);
            done["turnUsage"] = Json{{"inputTokens", outcome.prompt_tokens}, {"outputTokens", outcome.completion_tokens}};
            (void)sink->emit(done);
            return {};
        }

        // The text goes in before the terminal state. The projection belongs to a run that is
        // still running, and a cancel or failure must not cost the lawyer what was already on the
        // page.
        if (auto k = record_partial_turn(t, pumped->text, {}, elapsed); !k) {
            mark_failed_best_effort(t);
            return k;
        }
        if (result.kind == R::Cancelled) {
            if (auto c = set_terminal(t, "cancelled"); !c) return c;
            (void)sink->emit(run_state_event(t.keys, RunState::cancelled, elapsed));
            return std::unexpected(LiveSessionError::user_cancelled());
        }
        LiveSessionError failure = LiveSessionError::operation_failed(result.text);
        // A provider's refusal is rebuilt with its status and code. classify_run_failure gets more
        // than a text to go by, and the caller learns whether a retry makes sense.
        if (result.kind == R::ProviderRejected && result.rejection && result.rejection->rejection) {
            const auto& r = *result.rejection->rejection;
            failure = LiveSessionError::provider_rejected(r.status, r.code, result.rejection->message, r.retryable);
        }
        mark_run_failed(t, classify_run_failure(failure));
        return std::unexpected(std::move(failure));
    }

    LiveResult<void> run_turn(const std::shared_ptr<RunTask>& task) {
        RunTask& t = *task;
        auto& req = t.request;
        auto sink = sink_of(t);
        // Refused before the route is looked at, as without a sink neither the answer nor a
        // failure could be shown.
        if (!sink) return std::unexpected(LiveSessionError::operation_failed("live request 缺少 Workbench event sink"));
        const auto& run_id = t.envelope.run_id;
        const auto& session_id = t.envelope.session_id;

        // The route is decided once, on what preparation froze: never
        // switched silently, never replayed. A refused route starts nothing,
        // but the run is still opened, so that it stands recorded as failed
        // with its reason.
        auto admission = admit_runtime_route(req.route, req.runtime_unavailable_reason, t.envelope);
        if (admission.kind == RuntimeAdmission::Kind::StartThinFallback) return run_direct_turn(task);

        // Who runs the turn, which frozen skills it may use, and whether its
        // bookkeeping agrees; nothing is written before these hold.
        if (auto installation = resolve_installation_id(db_, req.data_space_id, std::nullopt); !installation) {
            release_claim(t);
            return std::unexpected(LiveSessionError::operation_failed(installation.error()));
        }
        {
            // The skills are moved out of the request and come back reduced to those this turn may
            // use. The check that follows is made on the result, because a required skill may have
            // been taken out here.
            auto skills = gate_turn_skills(db_, req.data_space_id, session_id, req.case_id, std::move(req.legal_skills));
            if (req.required_legal_skill &&
                std::none_of(skills.begin(), skills.end(),
                             [&](const FrozenLegalSkill& s) { return s.skill_id == *req.required_legal_skill; })) {
                release_claim(t);
                return std::unexpected(LiveSessionError::invalid_input("本轮 SkillSetSnapshot 未包含法律 Skill: " +
                                                                       *req.required_legal_skill));
            }
            // The catalog is given the required skill's name, while the request knows it by id.
            // The name stays empty when no skill is required.
            std::optional<std::string> named;
            if (req.required_legal_skill)
                for (const auto& s : skills)
                    if (s.skill_id == *req.required_legal_skill) named = s.name;
            // Extends req.run in place. It has to happen before that object is moved into the run
            // loop's request further down.
            if (auto catalog = append_legal_skill_catalog(req.host_write, skills, named, req.run); !catalog) {
                release_claim(t);
                return std::unexpected(catalog.error());
            }
        }
        if (req.prepared_binding && req.prepared_plan)
            if (auto bound = check_run_ledger_binding(*req.prepared_plan, *req.prepared_binding); !bound) {
                release_claim(t);
                return std::unexpected(bound.error());
            }

        // Durable opening, then the turn's input in the session projection.
        auto opened = open_turn_input(t, req);
        if (!opened) return std::unexpected(opened.error());
        const std::string& input = opened->text;
        const std::int64_t history_before = opened->history_before;

        // A health probe still under way when the turn started is answered
        // here, just before the run would start: a runtime that failed it
        // refuses the start. A refused start ends the durably opened run
        // failed.
        if (req.pending_health_probe) {
            // Only a route that would start waits for the probe's answer and is decided again with
            // it. A route already refused keeps its first reason.
            if (admission.kind == RuntimeAdmission::Kind::StartPi) {
                req.runtime_unavailable_reason = req.pending_health_probe->unavailable_reason();
                admission = admit_runtime_route(req.route, req.runtime_unavailable_reason, t.envelope);
            }
            req.pending_health_probe.reset();
        }
        if (admission.kind != RuntimeAdmission::Kind::StartPi) {
            LiveSessionError failure = LiveSessionError::operation_failed(admission.refusal.message);
            // The run was opened above, so the refusal is stored as its failure. The failed event
            // for the pages is left to run_request, which reports errors that are not user stops.
            mark_run_failed(t, classify_run_failure(failure));
            return std::unexpected(std::move(failure));
        }

        // A report correction turn answers with what it really saved.
        const bool report_mode = std::any_of(req.run.tools.begin(), req.run.tools.end(), [](const auto& d) {
            return d.name == "save_execution_report_correction";
        });

        // The texts the run's citation checks may read also grade the turn
        // record's citations.
        const std::vector<agent_protocol::SourceDocument> citation_scope = req.run.reply_quotes.documents;

        // The run loop's request: channels, controls and durable identity.
        ar::PiRunRequest run = std::move(req.run);
        auto events = std::make_shared<ar::RunEventChannel>();
        ar::RunController controller;
        run.events = events;
        run.controls = controller.share();
        ar::DurableBinding binding;
        binding.run_id = run_id;
        binding.session_id = session_id;
        binding.run_epoch = static_cast<std::uint64_t>(req.run_epoch);
        // Taken after the input's commit, so the runtime starts from a session that already
        // contains the lawyer's message.
        binding.session_revision = static_cast<std::uint64_t>(t.session_revision);
        binding.capability_snapshot_id = t.envelope.capability_snapshot_id;
        binding.request_id = t.keys.request_id;
        binding.runtime_provenance = agent_protocol::exact_runtime_provenance_to_json(req.runtime_provenance);
        run.binding = std::move(binding);
        run.runtime_provenance = req.runtime_provenance;
        auto replayed = session_history(t, history_before);
        if (!replayed) {
            mark_failed_best_effort(t);
            return std::unexpected(replayed.error());
        }
        run.history = std::move(replayed->entries);
        run.compaction_summary = std::move(replayed->summary);
        dedupe_resend_history(run.history, input);
        run.user_message = model_input_of(req, input);
        run.input_revision = static_cast<std::uint64_t>(t.session_revision);

        {
            std::lock_guard lock(t.projection_mu);
            // Made after the input was written and before the runtime starts. From now on a
            // compaction and the turn's own commits take their base revision from this one object,
            // so neither writes over a revision the other has already used.
            t.projection = std::make_shared<as::LiveProjectionSession>(db_, binding_of(t));
            agent_host::equip_run_trace_and_committer(run, {{}, t.projection});
        }

        // The last step before the runtime is driven. A start that was given up ends here as
        // cancelled, before a model has been asked anything.
        if (!register_run(t, controller.share())) return std::unexpected(settle_abandoned(t));
        register_live_entry(t);

        const std::string message_id = "assistant-" + run_id + ":" + std::to_string(req.run_epoch);
        // Submitted before the drive, which blocks this worker. The pump gets copies of the keys
        // and the sink and so needs nothing from the task while it runs.
        auto pump = core::WorkerPool::shared().submit(
            [events, sink, keys = t.keys, message_id, store = question_store(t), report_mode] {
                return pump_events(events, sink, keys, message_id, store, report_mode);
            });
        auto result = ar::drive_pi_sidecar_run(std::move(run));
        // Tells the pump that no more events come. It still works through what is queued, and the
        // bounded wait then hands over its text and tool results.
        events->close();
        auto pumped = pump.wait(core::CancelToken::never(), core::CancelToken::deadline_after(options_.pump_wait));
        deregister_run(t);
        const std::int64_t elapsed = elapsed_since(t.spawned);

        if (!pumped || pumped->sink_failed) {
            // The pages lost the run's events: the run is ended as failed
            // rather than left running until the next start.
            mark_failed_best_effort(t);
            return std::unexpected(LiveSessionError::operation_failed("workbench event bridge closed"));
        }
        // Looked at before the drive's result, so a run that ended well is failed all the same
        // when its question was not kept.
        if (pumped->problem) {
            // The lawyer would wait for a question that was never kept: the
            // turn fails, keeping what it had streamed (a report correction
            // keeps what it really saved).
            const std::string partial = report_mode
                                            ? report_correction_outcome(db_, req.data_space_id, run_id, session_id, false)
                                            : pumped->text;
            if (auto k = record_partial_turn(t, partial, pumped->tools, elapsed); !k) {
                mark_failed_best_effort(t);
                return k;
            }
            LiveSessionError failure = LiveSessionError::operation_failed(*pumped->problem);
            mark_run_failed(t, classify_run_failure(failure));
            (void)sink->emit(run_state_event(t.keys, RunState::failed, elapsed, std::string(kRunInterruptedText)));
            return std::unexpected(std::move(failure));
        }

        if (result) {
            std::vector<run_control::ToolExecutionRecord> records;
            // Built from the settled result and not from the pump's list, so a tool result that
            // was not streamed still counts for the answer, the receipts and the citations.
            for (const auto& r : result->tool_results) records.push_back(record_of(r));
            if (report_mode) {
                // The model's reply is replaced by the outcome read from the stored receipt. The
                // reply itself serves only to word the guidance after an unsaved change.
                result->reply = add_correction_guidance(
                    report_correction_outcome(db_, req.data_space_id, run_id, session_id, false), result->reply, records);
                (void)sink->emit(assistant_delta_event(t.keys, message_id, result->reply));
            }
            if (req.model_answer) *req.model_answer = result->reply;
            result->reply = compose_final_answer(result->reply, records, req.answer_override, req.task_kind);
            // Decided on the composed answer, not on the model's raw reply: an override or a
            // notice turns an empty reply into a message, and the turn is then no longer
            // tool-only.
            const bool tool_only = blank(result->reply) && !records.empty();
            bool message_recorded = false;
            if (tool_only) {
                // Commits the receipts without a message. This is the second form of evidence that
                // completion_gate accepts, and it is why tool_only is passed on to it.
                if (auto r = commit_turn_projection(t, std::nullopt, run_control::build_tool_receipts(records),
                                                    std::nullopt);
                    !r) {
                    mark_failed_best_effort(t);
                    return std::unexpected(r.error());
                }
            } else if (!blank(result->reply)) {
                auto citations =
                    assemble_turn_citations(db_, answer_citations_of(result->reply, records, citation_scope), records,
                                            result->reply, req.data_space_id, session_id);
                if (!citations) {
                    mark_failed_best_effort(t);
                    return std::unexpected(LiveSessionError::operation_failed(citations.error()));
                }
                if (auto r = record_assistant_turn(t, *result, records, std::move(*citations)); !r) {
                    mark_failed_best_effort(t);
                    return r;
                }
                message_recorded = true;
            }
            // A runtime that settled in the middle of a turn is not taken at
            // its word: what it recorded stays, the run does not complete.
            if (!result->protocol_complete) {
                // Checked after the answer was committed, so the text remains in the session
                // although the run is recorded as failed.
                mark_failed_best_effort(t);
                return std::unexpected(LiveSessionError::operation_failed("runtime_protocol_incomplete"));
            }
            auto gate = completion_gate(t, tool_only, message_recorded, records);
            if (!gate) {
                mark_failed_best_effort(t);
                return std::unexpected(gate.error());
            }
            if (gate->gate == Gate::Refused) {
                // A refusal is stored under its own failure class, while its code becomes the
                // error text. The answer committed above stays.
                mark_run_failed(t, std::pair{RunFailureClass::RunSettlementStalled, std::uint16_t{0}});
                return std::unexpected(LiveSessionError::operation_failed(gate->code));
            }
            // Another path already decided how this run ended or a newer epoch has taken over, so
            // no usage is added and no success is announced from here.
            if (gate->gate != Gate::Settled) return {};
            SessionContextUsage::Usage u{result->prompt_tokens, result->completion_tokens, 0};
            if (auto usage = update_usage(session_id, u, u))
                (void)sink->emit(build_context_usage_event(session_id, req.run_epoch, t.keys.request_id, *usage));
            Json done = run_state_event(t.keys, RunState::succeeded, elapsed);
            done["turnUsage"] = Json{{"inputTokens", result->prompt_tokens}, {"outputTokens", result->completion_tokens}};
            (void)sink->emit(done);
            return {};
        }

        // The stop or failure keeps what was streamed so far; a report
        // correction keeps what it really saved instead.
        const std::string error_text = result.error().text();
        // Pause and cancel are read from different fields of the error. A pause is handled first
        // below, so it takes precedence if both should be set.
        const bool paused = result.error().user_pause;
        const bool cancelled = result.error().kind == ar::AgentLlmError::Kind::Cancelled;
        std::string partial = pumped->text;
        if (report_mode) {
            // Passing true for either stop selects the wording that says the task was stopped. The
            // line is sent to the pages here because the pump held back the model's text in this
            // mode.
            partial = report_correction_outcome(db_, req.data_space_id, run_id, session_id, paused || cancelled);
            (void)sink->emit(assistant_delta_event(t.keys, message_id, "\n\n系统提示：" + partial));
        }
        auto keep_partial = [&]() -> LiveResult<void> { return record_partial_turn(t, partial, pumped->tools, elapsed); };
        // Must come before the pause: the commit moves the session revision on, and pause_durably
        // builds its checkpoint and its session update on the moved value. After a failure to keep
        // the text the run is failed and not paused, since a resume would continue from a session
        // that lacks it.
        if (auto k = keep_partial(); !k) {
            mark_failed_best_effort(t);
            return k;
        }
        if (paused) {
            // The paused event follows the stored pause, so a page that offers to resume finds a
            // session that is really paused.
            if (auto p = pause_durably(t); !p) return p;
            (void)sink->emit(run_state_event(t.keys, RunState::paused, elapsed));
            return std::unexpected(LiveSessionError::user_paused());
        }
        if (cancelled) {
            if (auto c = set_terminal(t, "cancelled"); !c) return c;
            (void)sink->emit(run_state_event(t.keys, RunState::cancelled, elapsed));
            return std::unexpected(LiveSessionError::user_cancelled());
        }
        const auto& e = result.error();
        LiveSessionError failure = e.kind == ar::AgentLlmError::Kind::ProviderRejected
                                       ? LiveSessionError::provider_rejected(e.status, e.code, e.message, e.retryable)
                                       : LiveSessionError::operation_failed(error_text);
        // The failure is stored with its class, and the same error goes back to run_request, which
        // logs it and tells the pages.
        mark_run_failed(t, classify_run_failure(failure));
        return std::unexpected(std::move(failure));
    }

    db::V5Database db_;
    std::shared_ptr<WorkbenchEventSink> sink_;
    LiveSessionOptions options_;

    // Guards runs_ and sessions_ together, since steering goes from a session to its run and then
    // to the controls. Signals are sent while it is held.
    std::mutex reg_mu_;
    std::map<std::string, LiveRunControls> runs_;
    // Maps a session to its live run. A newer run of the session replaces the value, so
    // deregister_run removes it only when it still names the run that is ending.
    std::map<std::string, std::string> sessions_;
    std::mutex dir_mu_;
    struct DirectoryEntry {
        std::string label, run_id;
        // Weak, so the directory does not keep a task alive. A reader has to lock it and be
        // prepared for an empty result.
        std::weak_ptr<RunTask> run;
    };
    std::map<std::string, DirectoryEntry> directory_;  // by session
    std::mutex usage_mu_;
    std::map<std::string, SessionContextUsage> usage_;
};

}  // namespace

std::shared_ptr<AssistantTurnRecorder> plain_message_recorder(const std::shared_ptr<LiveSessionRuntime>& bridge) {
    // The same object seen through its second interface, sharing ownership with the bridge. For a
    // runtime that does not implement the recorder the result is null, so callers have to test it.
    return std::dynamic_pointer_cast<AssistantTurnRecorder>(bridge);
}

std::shared_ptr<LiveSessionRuntime> make_live_session_bridge(db::V5Database database,
                                                             std::shared_ptr<WorkbenchEventSink> sink,
                                                             LiveSessionOptions options) {
    // Created as a shared_ptr because start_and_await calls shared_from_this, which throws for an
    // object that no shared_ptr owns.
    return std::make_shared<Bridge>(std::move(database), std::move(sink), options);
}

}  // namespace qm::live_session

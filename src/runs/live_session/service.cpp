// The workbench service over the run hub: requests, waits, controls and
// the live usage of the snapshot's sessions.
#include "runs/live_session/service.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/core/channel.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "runs/live_session/events.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::live_session {

namespace we = workbench_events;

// The "failed" event carries only the start of a long refusal; the caller
// still gets all of it.
constexpr std::size_t kFailedEventErrorChars = 500;

// InvalidGenerationInput and DriverFailed append `detail`; the other three kinds return fixed
// text, so a `detail` set on them does not show here.
std::string DocumentGenerationError::text() const {
    switch (kind) {
        case Kind::InvalidGenerationInput: return "文书生成输入无效: " + detail;
        case Kind::ManagedDraftReferenceInvalid: return "受管底稿引用无效";
        case Kind::EnvelopeMismatch: return "文书生成 run/session 与已验证 Agent envelope 不一致";
        case Kind::MalformedDriverOutput: return "文书生成 driver 返回了畸形正文或改变了 Host session context";
        case Kind::DriverFailed: return "文书生成 driver 失败: " + detail;
    }
    // Reached just when `kind` matches no case. The switch has no default, so a new kind without a
    // case of its own would end here with an empty text.
    return {};
}

// Session, EventSink and DocumentGeneration take their text from a member of their own (`session`,
// `sink_text`, `document`); whoever builds the error must fill the one that goes with its kind.
std::string WorkbenchRequestError::text() const {
    switch (kind) {
        case Kind::Session: return session.text();
        case Kind::EventSink: return "workbench event sink failed: " + sink_text;
        case Kind::EmptyContent: return "workbench request content is empty";
        case Kind::DocumentGeneration: return document.text();
    }
    return {};
}

// A request that is not host-owned has no target, and its run-state events then carry the run id
// as their one identifier.
std::optional<HostSessionTarget> host_session_target(const agent_store::AgentRunEnvelope& envelope,
                                                     const LiveRunRequest& request) {
    if (!request.host_owned) return std::nullopt;
    // An empty request id falls back to the envelope's run id: run "run-1" at epoch 7 gives the
    // target id "run-1" with epoch 7.
    return HostSessionTarget{request.request_id.empty() ? envelope.run_id : request.request_id, envelope.session_id,
                             request.run_epoch};
}

// Joins the same base id and epoch that a target would hold, but does not ask whether the request
// is host-owned: "R" at epoch 7 gives "R:7".
std::string run_request_id(const agent_store::AgentRunEnvelope& envelope, const LiveRunRequest& request) {
    const std::string& base = request.request_id.empty() ? envelope.run_id : request.request_id;
    return fmt::format("{}:{}", base, request.run_epoch);
}

namespace {

WorkbenchRequestError session_error(LiveSessionError e) { return WorkbenchRequestError::of_session(std::move(e)); }

// The run-state event of a request: the target's keys only when it has one.
we::RunStateEvent request_run_state(const std::string& run_id, const std::optional<HostSessionTarget>& target,
                                    we::WorkbenchRunState state) {
    we::RunStateEvent e;
    e.run_id = run_id;
    // Session id, epoch and request id go in together or not at all. The request id is the
    // composed form, "R:7" for target R at epoch 7, as `run_request_id` builds it.
    if (target) {
        e.session_id = target->session_id;
        e.run_epoch = target->run_epoch;
        e.request_id = fmt::format("{}:{}", target->request_id, target->run_epoch);
    }
    e.state = state;
    return e;
}

// Waits in a pool task for the run's one completion, shows it to `observe`
// and drops it.
void drain_detached(CompletionReceiver receiver, CompletionObserver observe = {}) {
    // The closure owns the receiver, so the receiving end outlives the call that started the run.
    // The wait has no time limit: the task ends when the sender delivers or is dropped.
    core::WorkerPool::shared().spawn([receiver = std::move(receiver), observe = std::move(observe)] {
        auto done = receiver.recv(core::CancelToken::never());
        // The value has left the channel by now; without an observer it is simply destroyed.
        if (!observe) return;
        if (done) observe(*done);
        else observe(std::unexpected(
            session_error(LiveSessionError::operation_failed("live SessionBridge completion channel closed"))));
    });
}

// The hub's sink and recorder in the request, and a fresh completion
// channel whose sender replaces any the request held.
CompletionReceiver equip(WorkbenchRunHub& hub, LiveRunRequest& request) {
    // One slot is enough for the run's single completion, and it lets the runtime send before
    // anybody waits on the receiver.
    auto [sender, receiver] = core::make_channel<HostSessionCompletion>(1);
    request.completion = std::move(sender);
    request.event_sink = hub.shared_sink();
    request.turn_recorder = hub.shared_recorder();
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(receiver);
}

// Callers emit this after the runtime has answered, so an error here reports a lost event and
// undoes nothing in the runtime.
std::expected<void, WorkbenchRequestError> acknowledge(WorkbenchRunHub& hub, std::string_view run_id,
                                                       we::RunControlKind control,
                                                       we::ControlAckState state = we::ControlAckState::acknowledged) {
    if (auto e = hub.sink().emit(control_ack_event(run_id, control, state)); !e)
        return std::unexpected(WorkbenchRequestError::event_sink(e.error()));
    return {};
}

}  // namespace

std::expected<HostSessionAcceptance, WorkbenchRequestError> submit_host_session_request(
    WorkbenchRunHub& hub, const agent_store::AgentRunEnvelope& context, LiveRunRequest request) {
    // A string of its own, so it stays valid while the request is changed and moved below;
    // `user_message` itself is left untrimmed.
    const std::string trimmed(core::trim_unicode_whitespace(request.user_message));
    if (trimmed.empty()) return std::unexpected(WorkbenchRequestError::empty_content());
    // The channel must exist before the request goes to the runtime, because the sender travels
    // inside it.
    CompletionReceiver receiver = equip(hub, request);
    request.trimmed_content = trimmed;
    // Worked out while the request is still here: the start moves it away, and the "failed" event
    // needs the same target again.
    const auto target = host_session_target(context, request);
    // The pages learn of the run before the runtime is asked, so that even a
    // start that takes long shows as running.
    auto running = request_run_state(context.run_id, target, we::WorkbenchRunState::running);
    running.started_at_ms = static_cast<std::uint64_t>(core::unix_millis(core::system_clock_instance().now()));
    if (auto e = hub.sink().emit(we::workbench_event_json(running)); !e)
        return std::unexpected(WorkbenchRequestError::event_sink(e.error()));
    // A hub without a runtime is noticed after "running" went out, so it takes the path of a
    // refusal: "running", then "failed" with "session runtime is unavailable".
    LiveSessionRuntime* runtime = hub.runtime();
    auto started = runtime ? runtime->start_live_turn(context, std::move(request))
                           : LiveResult<StartedRun>(std::unexpected(LiveSessionError::unavailable()));
    if (!started) {
        // Rendered before the error itself is moved out in the return below.
        const std::string text = started.error().text();
        auto failed = request_run_state(context.run_id, target, we::WorkbenchRunState::failed);
        failed.elapsed_ms = 0;
        // Counts characters, not bytes, so a Chinese text is not cut inside a character. The
        // sink's answer to this event is ignored: the caller gets the runtime's refusal either
        // way.
        failed.error = std::string(core::prefix_scalars(text, kFailedEventErrorChars));
        (void)hub.sink().emit(we::workbench_event_json(failed));
        return std::unexpected(session_error(std::move(started).error()));
    }
    return HostSessionAcceptance{std::move(*started), std::move(receiver)};
}

HostSessionCompletion dispatch_host_session_request(WorkbenchRunHub& hub, const agent_store::AgentRunEnvelope& context,
                                                    LiveRunRequest request) {
    auto accepted = submit_host_session_request(hub, context, std::move(request));
    if (!accepted) return std::unexpected(std::move(accepted).error());
    // No time limit: the wait ends with the run.
    auto got = accepted->completion.recv(core::CancelToken::never());
    // Empty when the sender was dropped unsent. A run that ended with an error is not this case:
    // that error is the received value and is returned as it came.
    if (!got)
        return std::unexpected(
            session_error(LiveSessionError::operation_failed("live SessionBridge completion channel closed")));
    return std::move(*got);
}

std::expected<StartedRun, WorkbenchRequestError> start_host_session_request(
    WorkbenchRunHub& hub, const agent_store::AgentRunEnvelope& context, LiveRunRequest request,
    CompletionObserver observe) {
    auto accepted = submit_host_session_request(hub, context, std::move(request));
    if (!accepted) return std::unexpected(std::move(accepted).error());
    // Set up after acceptance, so the observer never hears of a refused start; that comes back as
    // the return value alone.
    drain_detached(std::move(accepted->completion), std::move(observe));
    return std::move(accepted->run);
}

std::expected<void, WorkbenchRequestError> control_host_session_run(WorkbenchRunHub& hub,
                                                                    const HostRunControl& control) {
    using Kind = HostRunControl::Kind;
    // Checked before the runtime is looked up, so these two kinds get this answer even from a hub
    // that has no runtime.
    if (control.kind == Kind::Resume || control.kind == Kind::FollowUp)
        return std::unexpected(session_error(LiveSessionError::invalid_input(
            fmt::format("{} {} requires HostControlRequest with rebuilt validated inputs",
                        control.kind == Kind::Resume ? "resume" : "follow-up", control.run_id))));
    LiveSessionRuntime* runtime = hub.runtime();
    if (!runtime) return std::unexpected(session_error(LiveSessionError::unavailable()));
    // The defaults describe an accepted pause; steer and cancel replace `kind`, and a rejected
    // pause replaces `state`.
    we::ControlAckState state = we::ControlAckState::acknowledged;
    we::RunControlKind kind = we::RunControlKind::pause;
    if (control.kind == Kind::Pause) {
        auto answer = runtime->pause_live_run(control.run_id);
        if (!answer) return std::unexpected(session_error(std::move(answer).error()));
        // A rejection is an answer, not an error: the call goes on to succeed, and the event alone
        // tells it from an accepted pause.
        if (answer->rejected) state = we::ControlAckState::rejected;
    } else if (control.kind == Kind::Steer) {
        kind = we::RunControlKind::steer;
        // Steering is addressed by session; the run id serves just the acknowledgement, so a steer
        // needs both ids filled.
        if (auto done = runtime->steer_live_session(control.session_id, control.text); !done)
            return std::unexpected(session_error(std::move(done).error()));
    } else {
        // Cancel is what remains, since Resume and FollowUp returned above. A kind added to the
        // enum would also land here until it has a branch.
        kind = we::RunControlKind::cancel;
        if (auto done = runtime->cancel_live_run(control.run_id); !done)
            return std::unexpected(session_error(std::move(done).error()));
    }
    return acknowledge(hub, control.run_id, kind, state);
}

std::expected<void, WorkbenchRequestError> apply_host_control_request(WorkbenchRunHub& hub,
                                                                      HostControlRequest request) {
    LiveSessionRuntime* runtime = hub.runtime();
    if (!runtime) return std::unexpected(session_error(LiveSessionError::unavailable()));
    // Copied because the resume path moves `request` away before the acknowledgement names the
    // run.
    const std::string run_id = request.run_id;
    if (request.continuation) {
        auto live = live_request_of(request);
        if (!live) return std::unexpected(session_error(LiveSessionError::invalid_input("follow-up 缺少 live request")));
        // `equip` is not called on this path: the request goes on with whatever completion, sink
        // and recorder it already holds.
        auto started = runtime->start_follow_up_turn(request.envelope, std::move(*live));
        if (!started) return std::unexpected(session_error(std::move(started).error()));
        return acknowledge(hub, run_id, we::RunControlKind::follow_up);
    }
    // Stays empty for a resume without a live request; the runtime is asked all the same, and
    // there is nothing to drain.
    std::optional<CompletionReceiver> receiver;
    // Fills the slots through the pointer, in the object the rebuilt request refers to, so it has
    // to come before the move below.
    if (auto live = live_request_of(request)) receiver = equip(hub, *live);
    auto resumed = runtime->resume_live_run(std::move(request));
    if (!resumed) return std::unexpected(session_error(std::move(resumed).error()));
    // The drain starts once the runtime has accepted; after a refusal the receiver goes away with
    // this call.
    if (receiver) drain_detached(std::move(*receiver));
    return acknowledge(hub, run_id, we::RunControlKind::resume);
}

bool has_no_live_run(WorkbenchRunHub& hub, std::string_view run_id) {
    LiveSessionRuntime* runtime = hub.runtime();
    return !runtime || !runtime->is_live_run(run_id);
}

std::optional<LiveRunReading> live_run_reading(LiveSessionRuntime& runtime, std::string_view session_id) {
    auto usage = runtime.read_session_context_usage(session_id);
    // No reading at all, as opposed to a reading of zeros: the overlay then leaves the stored
    // usage alone.
    if (!usage) return std::nullopt;
    LiveRunReading reading;
    // Without usage of a last turn `context_usage` stays empty, while the cumulative totals below
    // are still reported.
    if (usage->last_usage)
        reading.context_usage = LiveRunReading::ContextUsage{usage->last_usage->input_tokens,
                                                             usage->last_usage->output_tokens,
                                                             usage->last_usage->context_window};
    reading.input_tokens = usage->cumulative_input_tokens;
    reading.output_tokens = usage->cumulative_output_tokens;
    return reading;
}

void apply_live_usage_reading(Json& view, const LiveRunReading& reading) {
    if (!view.is_object()) return;
    // The branch without a context reading erases the key, so that a stored value does not stand
    // beside live totals.
    if (reading.context_usage)
        view["contextUsage"] = Json{{"input_tokens", reading.context_usage->input_tokens},
                                    {"output_tokens", reading.context_usage->output_tokens},
                                    {"context_window", reading.context_usage->context_window}};
    else
        view.erase("contextUsage");
    view["cumulativeUsage"] = Json{{"inputTokens", reading.input_tokens}, {"outputTokens", reading.output_tokens}};
}

void overlay_live_usage(WorkbenchRunHub& hub, Json& session_views) {
    LiveSessionRuntime* runtime = hub.runtime();
    // Without a runtime, or with something other than an array, the views stay exactly as they
    // were built.
    if (!runtime || !session_views.is_array()) return;
    for (Json& view : session_views) {
        if (!view.is_object()) continue;
        const auto id = view.find("sessionId");
        // A view without a text id is passed over before the runtime is asked about it.
        if (id == view.end() || !id->is_string()) continue;
        if (auto reading = live_run_reading(*runtime, id->get<std::string>())) apply_live_usage_reading(view, *reading);
    }
}

}  // namespace qm::live_session

// The run hub and its ports, the live session error's texts, the event
// payloads and the event sink.
#include <fmt/format.h>

#include "agent/agent_run/failure_texts.h"
#include "agent/agent_run/run_loop.h"
#include "foundation/base/redaction.h"
#include "foundation/commands/event_hub.h"
#include "runs/live_session/events.h"
#include "runs/live_session/failure_class.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/run_request.h"
#include "runs/live_session/service.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::live_session {

// Free text passes through the log sanitiser before it is shown. A provider's own message is never
// printed: it is only searched for the usage page, and the sentence is built from status, code and
// the retryable flag, for example "provider rejected HTTP 503/overloaded (retryable=true)" if
// sanitising leaves that code as it is.
std::string LiveSessionError::text() const {
    switch (kind) {
        case Kind::Unavailable: return "session runtime is unavailable";
        case Kind::InvalidInput: return "invalid session input: " + base::sanitize_log_message(text_value);
        case Kind::ProviderRejected: {
            // The sanitised code serves both the printed text and the lookup of the advice, so the
            // two cannot disagree.
            const std::string code = agent_run::sanitize_provider_error_code(status, provider_code);
            std::string out =
                fmt::format("provider rejected HTTP {}/{} (retryable={})", status, code, retryable ? "true" : "false");
            // Only a refusal that points at the ChatGPT plan's usage page is
            // known to come from that plan; the rest get the general advice.
            const auto family = text_value.find(kChatGptUsagePage) != std::string::npos
                                    ? ProviderFamily::ChatGptSubscription
                                    : ProviderFamily::Unspecified;
            if (auto advice = provider_error_user_message(status, code, family)) out += "；" + *advice;
            return out;
        }
        case Kind::OperationFailed: return "session operation failed: " + base::sanitize_log_message(text_value);
    }
    // Reached only if kind holds a value outside its enumerators; each named kind returns above.
    return {};
}

// The mark, not the wording, makes this a pause: is_user_pause checks the kind and user_stop, so
// an operation_failed with the same text alone would not count.
LiveSessionError LiveSessionError::user_paused() {
    LiveSessionError e = operation_failed(std::string(kUserPauseText));
    e.user_stop = UserStop::pause;
    return e;
}
LiveSessionError LiveSessionError::user_cancelled() {
    LiveSessionError e = operation_failed(std::string(kUserCancelText));
    e.user_stop = UserStop::cancel;
    return e;
}

// ---------------------------------------------------------------- events

namespace {

// Forwards events to one hub under the shared workbench event name. A null hub means the
// process-wide one, looked up again at each emit.
class HubSink final : public WorkbenchEventSink {
public:
    explicit HubSink(commands::EventHub* hub) : hub_(hub) {}
    std::expected<void, std::string> emit(const Json& event) override {
        // Only the presence of "kind" is checked, not its value. A refused event never reaches the
        // hub, and the caller gets the reason as text.
        if (!event.is_object() || !event.contains("kind")) return std::unexpected(std::string("event without kind"));
        (hub_ ? *hub_ : commands::event_hub()).emit(workbench_events::kWorkbenchEventName, event);
        return {};
    }

private:
    // Not owned: a hub passed in must outlive the sink.
    commands::EventHub* hub_;
};

// Accepts whatever it is given, even an event without "kind" that HubSink would refuse.
class DiscardSink final : public WorkbenchEventSink {
public:
    std::expected<void, std::string> emit(const Json&) override { return {}; }
};

}  // namespace

std::shared_ptr<WorkbenchEventSink> event_hub_sink(commands::EventHub* hub) { return std::make_shared<HubSink>(hub); }
std::shared_ptr<WorkbenchEventSink> discard_event_sink() { return std::make_shared<DiscardSink>(); }

Json run_state_event(const RunEventKeys& keys, workbench_events::WorkbenchRunState state,
                     std::optional<std::int64_t> elapsed_ms, std::optional<std::string> error) {
    namespace we = workbench_events;
    we::RunStateEvent e;
    e.run_id = keys.run_id;
    // A key the run does not have yet is left out rather than sent empty.
    if (!keys.session_id.empty()) e.session_id = keys.session_id;
    // Epochs count from 1 here, so 0 or less means the run has none yet.
    if (keys.run_epoch > 0) e.run_epoch = keys.run_epoch;
    if (!keys.request_id.empty()) e.request_id = keys.request_id;
    e.state = state;
    // A negative duration is raised to 0 before the cast; cast directly, -1 would become the
    // largest unsigned 64-bit number.
    if (elapsed_ms) e.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(*elapsed_ms, 0));
    e.error = std::move(error);
    return we::workbench_event_json(e);
}

// The keys are copied as they stand, so unlike in run_state_event an empty one is not left out.
// The values are matched to the event's fields by position, and several are strings, so a swapped
// pair would still compile.
Json assistant_delta_event(const RunEventKeys& keys, std::string_view message_id, std::string_view text) {
    return workbench_events::workbench_event_json(workbench_events::AssistantDeltaEvent{
        keys.run_id, keys.session_id, keys.run_epoch, keys.request_id, std::string(message_id), std::string(text)});
}

Json control_ack_event(std::string_view run_id, workbench_events::RunControlKind control,
                       workbench_events::ControlAckState state) {
    return workbench_events::workbench_event_json(workbench_events::ControlAckEvent{std::string(run_id), control, state});
}

// The cast does no check at run time: live_request must hold a LiveRunRequest or be null, and null
// stays null. The result shares ownership with the request.
std::shared_ptr<LiveRunRequest> live_request_of(const RebuiltControlRequest& request) {
    return std::static_pointer_cast<LiveRunRequest>(request.live_request);
}

// ---------------------------------------------------------------- the hub

LiveResult<agent_run::PiRunOutcome> WorkbenchRunHub::dispatch_host_session_request(agent_run::PiRunRequest request) {
    // Without this check a hub built with no runtime would dereference a null pointer below.
    if (!runtime_) return std::unexpected(LiveSessionError::unavailable());
    return runtime_->run_headless_turn(std::move(request));
}

namespace {
// The control port answers only success or failure; the text is kept for
// the log lines of its callers.
std::expected<void, std::string> port_answer(const std::expected<void, WorkbenchRequestError>& done) {
    // The error's kind is lost here; callers of the port get only its text.
    if (!done) return std::unexpected(done.error().text());
    return {};
}
}  // namespace

// A pause names its run by id alone, so the session id and content stay empty. The id is copied
// into the control, which then does not depend on the caller's view.
std::expected<void, std::string> WorkbenchRunHub::pause(std::string_view run_id) {
    return port_answer(control_host_session_run(*this, {HostRunControl::Kind::Pause, std::string(run_id), {}, {}}));
}
std::expected<void, std::string> WorkbenchRunHub::cancel(std::string_view run_id) {
    return port_answer(control_host_session_run(*this, {HostRunControl::Kind::Cancel, std::string(run_id), {}, {}}));
}
// Unlike pause and cancel, a steer fills all four fields, as it also carries the session and the
// new content.
std::expected<void, std::string> WorkbenchRunHub::steer(std::string_view run_id, std::string_view session_id,
                                                        std::string_view content) {
    return port_answer(control_host_session_run(
        *this, {HostRunControl::Kind::Steer, std::string(run_id), std::string(session_id), std::string(content)}));
}
// Takes its own road instead of control_host_session_run, and the request is moved on, so it is
// used up here.
std::expected<void, std::string> WorkbenchRunHub::host_control(RebuiltControlRequest request) {
    return port_answer(apply_host_control_request(*this, std::move(request)));
}

namespace {

// Adapts the hub to the narrower port of the task center. It holds a share of the hub, which
// therefore lives at least as long as the port.
class HubTaskRuns final : public TaskCenterRunPort {
public:
    explicit HubTaskRuns(std::shared_ptr<WorkbenchRunHub> hub) : hub_(std::move(hub)) {}
    std::expected<void, std::string> pause(std::string_view run_id) override { return hub_->pause(run_id); }
    std::expected<void, std::string> cancel(std::string_view run_id) override { return hub_->cancel(run_id); }
    // The namespace must be spelled out: inside the class the plain name finds this method, which
    // hides the free function.
    bool has_no_live_run(std::string_view run_id) override { return live_session::has_no_live_run(*hub_, run_id); }

private:
    std::shared_ptr<WorkbenchRunHub> hub_;
};

}  // namespace

// The hub must not be null, since each method of the port dereferences it unchecked.
std::shared_ptr<TaskCenterRunPort> task_center_run_port(std::shared_ptr<WorkbenchRunHub> hub) {
    return std::make_shared<HubTaskRuns>(std::move(hub));
}

}  // namespace qm::live_session

// The live session bridge: a workbench turn becomes one durable agent run,
// driven on our agent runtime process, its activity and answer streamed to
// the pages as "workbench-event" payloads, and settled in the agent runtime
// store. The workbench service over the run hub is the one road into it: it
// starts host-prepared runs and carries the lawyer's pause, cancel, steer,
// follow-up and resume to the run.
//
// This header holds the bridge's and the service's errors, the identity of
// a started run and the completion it ends with;
// the rest sits in one header per concern beside it:
//   failure_class.h   the stable classes of a failed turn and the lawyer's
//                     sentence for a provider's refusal
//   citations.h       the citations a turn records with its answer
//   events.h          the one road of run events to the pages
//   run_request.h     what a turn needs, prepared, and whether it may start
//   prepare.h         the host side of a turn before any agent work
//   answer.h          the answer the lawyer may rely on
//   skills.h          the frozen legal skills of a turn
//   live_projection.h the workbench's registry of live runs and their usage
//   bridge.h          the runtime port and its one implementation
//   hub.h             the run hub and the ports of the run controls and the
//                     task center
//   service.h         the workbench service: requests, their completion,
//                     controls, and the live usage of session views
//   resume.h          resuming a paused run, with its case tools
//   shutdown.h        stopping the running runs when the program closes
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/core/channel.h"
#include "foundation/core/json.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::live_session {

using core::Json;

struct LiveSessionError {
    enum class Kind { Unavailable, InvalidInput, ProviderRejected, OperationFailed };
    Kind kind = Kind::Unavailable;
    std::string text_value;  // InvalidInput, OperationFailed; the provider message otherwise
    std::uint16_t status = 0;
    std::string provider_code;
    bool retryable = false;
    enum class UserStop { none, pause, cancel };
    UserStop user_stop = UserStop::none;  // OperationFailed only
    bool runtime_exited = false;          // OperationFailed: the runtime process died mid-run

    static LiveSessionError unavailable() { return {}; }
    static LiveSessionError of(Kind k, std::string t) {
        LiveSessionError e;
        e.kind = k;
        e.text_value = std::move(t);
        return e;
    }
    static LiveSessionError invalid_input(std::string t) { return of(Kind::InvalidInput, std::move(t)); }
    static LiveSessionError operation_failed(std::string t) { return of(Kind::OperationFailed, std::move(t)); }
    static LiveSessionError provider_rejected(std::uint16_t status, std::string code, std::string message,
                                              bool retryable) {
        return {Kind::ProviderRejected, std::move(message), status, std::move(code), retryable};
    }
    // "session runtime is unavailable", "invalid session input: …",
    // "provider rejected HTTP …" with the advice for the lawyer when there
    // is one, "session operation failed: …".
    std::string text() const;
    // A user stop: OperationFailed with kUserPauseText or kUserCancelText
    // as its text and the stop marked.
    // OperationFailed with the runtime's words for a process that ended
    // with an exit code before the run did, and that end marked.
    static LiveSessionError runtime_exit(std::string t) {
        LiveSessionError e = operation_failed(std::move(t));
        e.runtime_exited = true;
        return e;
    }
    static LiveSessionError user_paused();
    static LiveSessionError user_cancelled();
    bool is_user_pause() const { return kind == Kind::OperationFailed && user_stop == UserStop::pause; }
    bool is_user_cancel() const { return kind == Kind::OperationFailed && user_stop == UserStop::cancel; }
};

template <class T>
using LiveResult = std::expected<T, LiveSessionError>;

inline constexpr std::string_view kUserPauseText = "用户暂停";
inline constexpr std::string_view kUserCancelText = "用户取消";

struct StartedRun {
    std::string run_id, session_id;
};

// The runtime's answer to a pause: a run that took the pause but will not
// honour it says so with `rejected`.
struct PauseAnswer {
    bool rejected = false;
};

// A failure of the document-generation driver that a workbench request
// carries back to its caller.
struct DocumentGenerationError {
    enum class Kind { InvalidGenerationInput, ManagedDraftReferenceInvalid, EnvelopeMismatch, MalformedDriverOutput,
                      DriverFailed };
    Kind kind = Kind::InvalidGenerationInput;
    std::string detail;  // InvalidGenerationInput, DriverFailed
    // "文书生成输入无效: …", "受管底稿引用无效", …, "文书生成 driver 失败: …".
    std::string text() const;
};

// The error of every workbench service operation.
struct WorkbenchRequestError {
    enum class Kind { Session, EventSink, EmptyContent, DocumentGeneration };
    Kind kind = Kind::EmptyContent;
    LiveSessionError session;
    std::string sink_text;
    DocumentGenerationError document;

    static WorkbenchRequestError of_session(LiveSessionError e) {
        WorkbenchRequestError out;
        out.kind = Kind::Session;
        out.session = std::move(e);
        return out;
    }
    static WorkbenchRequestError event_sink(std::string text) {
        WorkbenchRequestError out;
        out.kind = Kind::EventSink;
        out.sink_text = std::move(text);
        return out;
    }
    static WorkbenchRequestError empty_content() { return {}; }
    static WorkbenchRequestError of_document(DocumentGenerationError e) {
        WorkbenchRequestError out;
        out.kind = Kind::DocumentGeneration;
        out.document = std::move(e);
        return out;
    }
    // The session error's own text, "workbench event sink failed: …",
    // "workbench request content is empty", or the document error's text.
    std::string text() const;
};

// How a started run ended, as the bridge reports it once on the run's
// completion channel.
struct LiveRunCompletion {
    std::string run_id, session_id;
    std::int64_t run_epoch = 0;
    workbench_events::WorkbenchRunState state = workbench_events::WorkbenchRunState::succeeded;
};
// Exactly one value per run, or a sender dropped without one.
using HostSessionCompletion = std::expected<LiveRunCompletion, WorkbenchRequestError>;
using CompletionSender = core::Sender<HostSessionCompletion>;
using CompletionReceiver = core::Receiver<HostSessionCompletion>;

}  // namespace qm::live_session

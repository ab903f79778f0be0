// The payload of the "workbench-event" front-end event: one value per
// emission, telling the workbench screen that something of a run, a case or
// a task changed. Each kind is a record whose keys are written in their
// declared order after "kind"; the pages read these objects key by key, so
// every emitter builds its payload here instead of by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::workbench_events {

using core::Json;

// The name of the front-end event every kind travels under.
inline constexpr std::string_view kWorkbenchEventName = "workbench-event";

// Run states, also used for tasks. The live projection's test treats queued to resuming as live
// and partial to cancelled as over. A state added here needs its text in the table below too, or
// run_state_text returns an empty view for it.
enum class WorkbenchRunState { queued, running, pausing, paused, resuming, partial, succeeded, failed, cancelled };
enum class WorkbenchActivityStatus { active, waiting, completed, failed };
// Tells where an activity comes from. The texts differ from the enumerators in places: pi_native
// is written "pi-native" and host_lifecycle "host-lifecycle".
enum class WorkbenchActivitySource { pi_native, tool, host_lifecycle };
enum class PiPlanItemStatus { pending, active, completed, blocked };
// The kinds of control a run can be given. follow_up is written with a hyphen, so parsing
// "follow_up" gives none.
enum class RunControlKind { pause, resume, steer, follow_up, cancel };
// The answer to a control: it was either taken or refused, with no third state for one still
// waiting.
enum class ControlAckState { acknowledged, rejected };
enum class CompactionState { started, completed, failed };
enum class CheckpointState { saved, invalidated };

// ---- nested records

struct WorkbenchActivity {
    // The event id identifies the activity across emissions: in the live projection a second
    // activity with a known id replaces the first one in place.
    std::string event_id, label;
    // These three are left out of the JSON when absent, not written as null.
    std::optional<std::string> tool_call_id, tool, detail;
    // Written only when true.
    bool local_only_display = false;
    WorkbenchActivityStatus status = WorkbenchActivityStatus::active;
    WorkbenchActivitySource source = WorkbenchActivitySource::pi_native;
};

// One line of a plan. Its status has its own enumeration, which unlike that of an activity has
// pending and blocked, but neither waiting nor failed.
struct PiPlanItem {
    std::string id, label;
    PiPlanItemStatus status = PiPlanItemStatus::pending;
};

struct PiPlan {
    // Written with every plan, starting from zero when the emitter sets nothing.
    std::uint64_t revision = 0;
    // Always "pi-native"; kept as a field so the plan reads back as written.
    std::string source = "pi-native";
    std::vector<PiPlanItem> items;
};

struct CourtDeliveryDocumentRef {
    std::string document_ref, display_name, media_type;
};

struct CourtDeliveryConfirmationPrompt {
    std::string control_id, confirmation_ref, delivery_ref;
    // Neither of these has the omit rule, so a prompt without them still carries both keys, as
    // null.
    std::optional<std::string> court, normalized_case_number;
    std::string case_match;
    std::vector<CourtDeliveryDocumentRef> documents;
    std::string expires_at;
    // Starts as false, so an emitter that wants the confirmation step must set it.
    bool requires_user_confirmation = false;
};

// ---- the kinds, in their declared order

struct RunStateEvent {
    // The run id is the one identifying member that must be there; session, epoch and request are
    // optional here. The live projection is stricter and ignores a state event that has no session
    // id or another request id.
    std::string run_id;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> run_epoch;
    std::optional<std::string> request_id;
    WorkbenchRunState state = WorkbenchRunState::queued;
    // Both are in milliseconds and are left out when unknown, so a missing time can be told from a
    // time of zero.
    std::optional<std::uint64_t> started_at_ms, elapsed_ms;
    std::optional<std::string> error;
    // Held as plain JSON, so this record sets no shape for it.
    std::optional<Json> turn_usage;
};

// Carries one activity, not a list. A reader that wants the run's history has to collect the
// events, as the live projection does by event id.
struct AgentActivityEvent {
    std::string run_id;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> run_epoch;
    std::optional<std::string> request_id;
    WorkbenchActivity activity;
};

// Names its run by the run id alone, without session, epoch or request, so an epoch check like
// that for run states is not possible from this payload.
struct PiPlanEvent {
    std::string run_id;
    PiPlan plan;
};

// A piece of assistant text and the message it belongs to. The live projection leaves its observed
// state unchanged when it gets one, even if the run matches.
struct AssistantDeltaEvent {
    std::string run_id;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> run_epoch;
    std::optional<std::string> request_id;
    std::string message_id, text;
};

struct ToolStateEvent {
    std::string run_id;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> run_epoch;
    std::optional<std::string> request_id;
    // Plain JSON whose inner keys are in snake case, unlike the keys around it. The live
    // projection needs a nonblank "tool_call_id" and a "tool" in it, and passes over an invocation
    // without them.
    Json invocation;
};

// Says which control is answered and how. It has no request id, so two controls of the same kind
// on one run look alike in this payload.
struct ControlAckEvent {
    std::string run_id;
    RunControlKind control = RunControlKind::pause;
    ControlAckState state = ControlAckState::acknowledged;
};

// The session id is required here, while the run state and activity events leave it optional.
struct CourtDeliveryConfirmationEvent {
    std::string run_id, session_id;
    CourtDeliveryConfirmationPrompt control;
};

// Belongs to a session and names no run. The record has no error text, so a failed compaction is
// told by its state alone.
struct CompactionStateEvent {
    std::string session_id;
    CompactionState state = CompactionState::started;
};

// Belongs to a task. The revision says which checkpoint was saved or invalidated.
struct CheckpointStateEvent {
    std::string task_id;
    std::uint64_t revision = 0;
    CheckpointState state = CheckpointState::saved;
};

// The two usage members treat absence differently: "usage" stays in the payload as null, while
// "cumulativeUsage" disappears. Giving both the same rule would change what the pages find under
// those keys.
struct ContextUsageEvent {
    std::string session_id;
    std::optional<Json> usage;  // null when absent
    std::optional<std::int64_t> run_epoch;
    std::optional<std::string> request_id;
    std::optional<Json> cumulative_usage;  // left out when absent
};

// Both ids may be none at once, which leaves the scope as the one member with a value.
struct CaseDataChangedEvent {
    std::optional<std::string> case_file_id, workspace_id;  // null when absent
    std::string scope;
};

struct CaseOverviewChangedEvent {
    std::string case_file_id;
};

// The revision is optional and left out when unknown. The flag is a plain bool with no omit rule,
// so false is written too.
struct CaseProjectionChangedEvent {
    std::string case_file_id;
    std::optional<std::int64_t> domain_revision;
    std::vector<std::string> changed_targets;
    bool report_projection_changed = false;
};

// Reuses the run states, so a task's state has the same nine texts as a run's.
struct TaskStateEvent {
    std::string task_id;
    WorkbenchRunState state = WorkbenchRunState::queued;
};

// The identity is complete here: session, epoch and request are plain members, so their keys are
// written even when the emitter leaves them empty or zero. Unlike the run events, there is no
// absent form a reader could test for.
struct UserInputRequiredEvent {
    std::string run_id, session_id;
    std::int64_t run_epoch = 0;
    std::string request_id, user_input_request_id;
    std::int64_t user_input_request_revision = 0;
    Json request;
};

// Has the same identifying members as UserInputRequiredEvent, so the answer can be matched to its
// question by request id and revision. It does not carry the answer itself.
struct UserInputAnsweredEvent {
    std::string run_id, session_id;
    std::int64_t run_epoch = 0;
    std::string request_id, user_input_request_id;
    std::int64_t user_input_request_revision = 0;
};

using WorkbenchEvent =
    std::variant<RunStateEvent, AgentActivityEvent, PiPlanEvent, AssistantDeltaEvent, ToolStateEvent, ControlAckEvent,
                 CourtDeliveryConfirmationEvent, CompactionStateEvent, CheckpointStateEvent, ContextUsageEvent,
                 CaseDataChangedEvent, CaseOverviewChangedEvent, CaseProjectionChangedEvent, TaskStateEvent,
                 UserInputRequiredEvent, UserInputAnsweredEvent>;

// "run-state", "agent-activity", ... (the value of "kind").
std::string_view workbench_event_kind(const WorkbenchEvent& event);
// The one JSON object of the event: "kind" first, then the kind's keys.
Json workbench_event_json(const WorkbenchEvent& event);

// The texts of the enumerations, as the pages read them.
std::string_view run_state_text(WorkbenchRunState state);
// Gives the text of the enum table, such as "follow-up" for follow_up. The view points into static
// data and needs no copy to stay valid.
std::string_view run_control_kind_text(RunControlKind kind);
// The state of a text the run machinery passes around; none for another.
std::optional<WorkbenchRunState> parse_run_state(std::string_view text);
// Accepts exactly the texts that run_control_kind_text gives; another spelling or case gives none,
// so callers must check before they dereference.
std::optional<RunControlKind> parse_run_control_kind(std::string_view text);
// Knows "acknowledged" and "rejected"; other texts give none.
std::optional<ControlAckState> parse_control_ack_state(std::string_view text);

// The codec's presence rule of the keys that are left out when absent.
inline constexpr core::JsonFieldOptions kOmitWhenAbsent{.skip_if_none = true};

}  // namespace qm::workbench_events

// ---- record and enum declarations for the codec

namespace qm::core {

// Declares the text table of one enumeration. The variants go through __VA_ARGS__ because the
// preprocessor splits them at the commas inside their braces. The using enum lets a row name its
// enumerator without the type, and the semicolon comes from the place of use.
#define QM_WBE_ENUM(E, ...)                                                      \
    template <>                                                                  \
    struct JsonEnum<workbench_events::E> {                                       \
        using enum workbench_events::E;                                          \
        static constexpr JsonVariant variants[] = {__VA_ARGS__};                 \
    }

// Nothing checks that the table is complete. Lookups compare values and names, not positions, so
// the order of the rows is free, but a missing row loses its state in both directions.
QM_WBE_ENUM(WorkbenchRunState, {queued, "queued"}, {running, "running"}, {pausing, "pausing"}, {paused, "paused"},
            {resuming, "resuming"}, {partial, "partial"}, {succeeded, "succeeded"}, {failed, "failed"},
            {cancelled, "cancelled"});
QM_WBE_ENUM(WorkbenchActivityStatus, {active, "active"}, {waiting, "waiting"}, {completed, "completed"},
            {failed, "failed"});
// The enumerators cannot contain a hyphen, so here the text cannot simply be taken from the name.
QM_WBE_ENUM(WorkbenchActivitySource, {pi_native, "pi-native"}, {tool, "tool"}, {host_lifecycle, "host-lifecycle"});
QM_WBE_ENUM(PiPlanItemStatus, {pending, "pending"}, {active, "active"}, {completed, "completed"},
            {blocked, "blocked"});
// The same texts serve the "control" key of a control-ack event and the parser for control kinds.
QM_WBE_ENUM(RunControlKind, {pause, "pause"}, {resume, "resume"}, {steer, "steer"}, {follow_up, "follow-up"},
            {cancel, "cancel"});
QM_WBE_ENUM(ControlAckState, {acknowledged, "acknowledged"}, {rejected, "rejected"});
QM_WBE_ENUM(CompactionState, {started, "started"}, {completed, "completed"}, {failed, "failed"});
QM_WBE_ENUM(CheckpointState, {saved, "saved"}, {invalidated, "invalidated"});

#undef QM_WBE_ENUM

// "localOnlyDisplay" is written only when true, which the codec's
// none-skipping cannot say of a plain bool: the activity is encoded by hand.
template <>
struct JsonCodec<workbench_events::WorkbenchActivity> {
    // Both are defined in the source file, because they work through a helper record that is
    // private to it.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, workbench_events::WorkbenchActivity& out);
    static void encode(const workbench_events::WorkbenchActivity& v, Json& out);
};

// The specializations of nested records stand before those of the records that hold them. C++
// requires a specialization to be declared before the first use that would instantiate the general
// template.
template <>
struct JsonRecord<workbench_events::PiPlanItem> {
    using R = workbench_events::PiPlanItem;
    static constexpr std::string_view name = "PiPlanItem";
    static constexpr JsonFieldInfo fields[] = {json_field<&R::id>("id"), json_field<&R::label>("label"),
                                               json_field<&R::status>("status")};
};
template <>
struct JsonRecord<workbench_events::PiPlan> {
    using R = workbench_events::PiPlan;
    static constexpr std::string_view name = "PiPlan";
    // The source is written from the member, not as a constant, so a plan with another source text
    // would be written with that text.
    static constexpr JsonFieldInfo fields[] = {json_field<&R::revision>("revision"), json_field<&R::source>("source"),
                                               json_field<&R::items>("items")};
};
template <>
struct JsonRecord<workbench_events::CourtDeliveryDocumentRef> {
    using R = workbench_events::CourtDeliveryDocumentRef;
    static constexpr std::string_view name = "CourtDeliveryDocumentRef";
    static constexpr JsonFieldInfo fields[] = {json_field<&R::document_ref>("documentRef"),
                                               json_field<&R::display_name>("displayName"),
                                               json_field<&R::media_type>("mediaType")};
};
template <>
struct JsonRecord<workbench_events::CourtDeliveryConfirmationPrompt> {
    using R = workbench_events::CourtDeliveryConfirmationPrompt;
    static constexpr std::string_view name = "CourtDeliveryConfirmationPrompt";
    // The order of these rows is the order of the keys. Court and case number are listed without
    // the omit option, which is what keeps them in the payload as null.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::control_id>("controlId"),
        json_field<&R::confirmation_ref>("confirmationRef"),
        json_field<&R::delivery_ref>("deliveryRef"),
        json_field<&R::court>("court"),
        json_field<&R::normalized_case_number>("normalizedCaseNumber"),
        json_field<&R::case_match>("caseMatch"),
        json_field<&R::documents>("documents"),
        json_field<&R::expires_at>("expiresAt"),
        json_field<&R::requires_user_confirmation>("requiresUserConfirmation"),
    };
};

template <>
struct JsonRecord<workbench_events::RunStateEvent> {
    using R = workbench_events::RunStateEvent;
    static constexpr std::string_view name = "RunStateEvent";
    // With just a run id and the default state, the finished event is
    // {"kind":"run-state","runId":"r1","state":"queued"}; the seven optional keys appear when
    // their members are set.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::run_id>("runId"),
        json_field<&R::session_id>("sessionId", workbench_events::kOmitWhenAbsent),
        json_field<&R::run_epoch>("runEpoch", workbench_events::kOmitWhenAbsent),
        json_field<&R::request_id>("requestId", workbench_events::kOmitWhenAbsent),
        json_field<&R::state>("state"),
        json_field<&R::started_at_ms>("startedAtMs", workbench_events::kOmitWhenAbsent),
        json_field<&R::elapsed_ms>("elapsedMs", workbench_events::kOmitWhenAbsent),
        json_field<&R::error>("error", workbench_events::kOmitWhenAbsent),
        json_field<&R::turn_usage>("turnUsage", workbench_events::kOmitWhenAbsent),
    };
};
template <>
struct JsonRecord<workbench_events::AgentActivityEvent> {
    using R = workbench_events::AgentActivityEvent;
    static constexpr std::string_view name = "AgentActivityEvent";
    // The activity becomes a nested object through its handwritten codec, so the rule for
    // "localOnlyDisplay" holds inside this event too.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::run_id>("runId"),
        json_field<&R::session_id>("sessionId", workbench_events::kOmitWhenAbsent),
        json_field<&R::run_epoch>("runEpoch", workbench_events::kOmitWhenAbsent),
        json_field<&R::request_id>("requestId", workbench_events::kOmitWhenAbsent),
        json_field<&R::activity>("activity"),
    };
};
template <>
struct JsonRecord<workbench_events::PiPlanEvent> {
    using R = workbench_events::PiPlanEvent;
    static constexpr std::string_view name = "PiPlanEvent";
    // The plan stays nested under its own key, so its revision and items are not mixed with the
    // event's keys.
    static constexpr JsonFieldInfo fields[] = {json_field<&R::run_id>("runId"), json_field<&R::plan>("plan")};
};
template <>
struct JsonRecord<workbench_events::AssistantDeltaEvent> {
    using R = workbench_events::AssistantDeltaEvent;
    static constexpr std::string_view name = "AssistantDeltaEvent";
    // Message id and text have no omit rule, so a delta with an empty text still has both keys.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::run_id>("runId"),
        json_field<&R::session_id>("sessionId", workbench_events::kOmitWhenAbsent),
        json_field<&R::run_epoch>("runEpoch", workbench_events::kOmitWhenAbsent),
        json_field<&R::request_id>("requestId", workbench_events::kOmitWhenAbsent),
        json_field<&R::message_id>("messageId"),
        json_field<&R::text>("text"),
    };
};
template <>
struct JsonRecord<workbench_events::ToolStateEvent> {
    using R = workbench_events::ToolStateEvent;
    static constexpr std::string_view name = "ToolStateEvent";
    // The invocation goes in under one key as it was given, which keeps its snake-case keys apart
    // from the camel-case ones of the event.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::run_id>("runId"),
        json_field<&R::session_id>("sessionId", workbench_events::kOmitWhenAbsent),
        json_field<&R::run_epoch>("runEpoch", workbench_events::kOmitWhenAbsent),
        json_field<&R::request_id>("requestId", workbench_events::kOmitWhenAbsent),
        json_field<&R::invocation>("invocation"),
    };
};
template <>
struct JsonRecord<workbench_events::ControlAckEvent> {
    using R = workbench_events::ControlAckEvent;
    static constexpr std::string_view name = "ControlAckEvent";
    // A refused follow-up reads
    // {"kind":"control-ack","runId":"r1","control":"follow-up","state":"rejected"}.
    static constexpr JsonFieldInfo fields[] = {json_field<&R::run_id>("runId"), json_field<&R::control>("control"),
                                               json_field<&R::state>("state")};
};
template <>
struct JsonRecord<workbench_events::CourtDeliveryConfirmationEvent> {
    using R = workbench_events::CourtDeliveryConfirmationEvent;
    static constexpr std::string_view name = "CourtDeliveryConfirmationEvent";
    // Here "control" holds the whole prompt as an object, while in a control-ack event the same
    // key holds a text. Readers must look at "kind" first.
    static constexpr JsonFieldInfo fields[] = {json_field<&R::run_id>("runId"),
                                               json_field<&R::session_id>("sessionId"),
                                               json_field<&R::control>("control")};
};
template <>
struct JsonRecord<workbench_events::CompactionStateEvent> {
    using R = workbench_events::CompactionStateEvent;
    static constexpr std::string_view name = "CompactionStateEvent";
    // The state texts are those of CompactionState; "completed" and "failed" also occur for runs'
    // activities, so the kind has to tell them apart.
    static constexpr JsonFieldInfo fields[] = {json_field<&R::session_id>("sessionId"),
                                               json_field<&R::state>("state")};
};
template <>
struct JsonRecord<workbench_events::CheckpointStateEvent> {
    using R = workbench_events::CheckpointStateEvent;
    static constexpr std::string_view name = "CheckpointStateEvent";
    static constexpr JsonFieldInfo fields[] = {json_field<&R::task_id>("taskId"),
                                               json_field<&R::revision>("revision"), json_field<&R::state>("state")};
};
template <>
struct JsonRecord<workbench_events::ContextUsageEvent> {
    using R = workbench_events::ContextUsageEvent;
    static constexpr std::string_view name = "ContextUsageEvent";
    // Usage is listed without the omit option, in contrast to the three keys after it, and is
    // therefore present in every context-usage event.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::session_id>("sessionId"),
        json_field<&R::usage>("usage"),
        json_field<&R::run_epoch>("runEpoch", workbench_events::kOmitWhenAbsent),
        json_field<&R::request_id>("requestId", workbench_events::kOmitWhenAbsent),
        json_field<&R::cumulative_usage>("cumulativeUsage", workbench_events::kOmitWhenAbsent),
    };
};
template <>
struct JsonRecord<workbench_events::CaseDataChangedEvent> {
    using R = workbench_events::CaseDataChangedEvent;
    static constexpr std::string_view name = "CaseDataChangedEvent";
    // With no ids set, the event still has the keys "caseFileId" and "workspaceId", both null,
    // followed by the scope.
    static constexpr JsonFieldInfo fields[] = {json_field<&R::case_file_id>("caseFileId"),
                                               json_field<&R::workspace_id>("workspaceId"),
                                               json_field<&R::scope>("scope")};
};
template <>
struct JsonRecord<workbench_events::CaseOverviewChangedEvent> {
    using R = workbench_events::CaseOverviewChangedEvent;
    static constexpr std::string_view name = "CaseOverviewChangedEvent";
    static constexpr JsonFieldInfo fields[] = {json_field<&R::case_file_id>("caseFileId")};
};
template <>
struct JsonRecord<workbench_events::CaseProjectionChangedEvent> {
    using R = workbench_events::CaseProjectionChangedEvent;
    static constexpr std::string_view name = "CaseProjectionChangedEvent";
    // The list of targets has no omit rule, so an empty list does not remove its key.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::case_file_id>("caseFileId"),
        json_field<&R::domain_revision>("domainRevision", workbench_events::kOmitWhenAbsent),
        json_field<&R::changed_targets>("changedTargets"),
        json_field<&R::report_projection_changed>("reportProjectionChanged"),
    };
};
template <>
struct JsonRecord<workbench_events::TaskStateEvent> {
    using R = workbench_events::TaskStateEvent;
    static constexpr std::string_view name = "TaskStateEvent";
    // Shares the key "state" and its texts with run-state events, but is identified by "taskId" in
    // place of "runId".
    static constexpr JsonFieldInfo fields[] = {json_field<&R::task_id>("taskId"), json_field<&R::state>("state")};
};
template <>
struct JsonRecord<workbench_events::UserInputRequiredEvent> {
    using R = workbench_events::UserInputRequiredEvent;
    static constexpr std::string_view name = "UserInputRequiredEvent";
    // The request is plain JSON and comes last, after the six keys that this event shares with
    // user-input-answered.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::run_id>("runId"),
        json_field<&R::session_id>("sessionId"),
        json_field<&R::run_epoch>("runEpoch"),
        json_field<&R::request_id>("requestId"),
        json_field<&R::user_input_request_id>("userInputRequestId"),
        json_field<&R::user_input_request_revision>("userInputRequestRevision"),
        json_field<&R::request>("request"),
    };
};
template <>
struct JsonRecord<workbench_events::UserInputAnsweredEvent> {
    using R = workbench_events::UserInputAnsweredEvent;
    static constexpr std::string_view name = "UserInputAnsweredEvent";
    // These rows repeat the first six of the event above. A change to a key name there belongs
    // here as well, or a page could no longer match an answer to its question.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::run_id>("runId"),
        json_field<&R::session_id>("sessionId"),
        json_field<&R::run_epoch>("runEpoch"),
        json_field<&R::request_id>("requestId"),
        json_field<&R::user_input_request_id>("userInputRequestId"),
        json_field<&R::user_input_request_revision>("userInputRequestRevision"),
    };
};

}  // namespace qm::core

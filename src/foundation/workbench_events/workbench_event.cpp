// The workbench event's one JSON form.
#include "foundation/workbench_events/workbench_event.h"

namespace qm::workbench_events {
namespace {

// The activity as the codec sees it: the local-only flag as an optional that
// is none when false, so that a false flag is left out.
struct ActivityFields {
    // The members stand in the same order as those of WorkbenchActivity. Decode and encode below
    // both fill their target by position, so a member added or moved in one struct must be changed
    // in the other and in both initializers.
    std::string event_id, label;
    std::optional<std::string> tool_call_id, tool, detail;
    std::optional<bool> local_only_display;
    WorkbenchActivityStatus status = WorkbenchActivityStatus::active;
    WorkbenchActivitySource source = WorkbenchActivitySource::pi_native;
};

// The texts are found by the variant's index, so they must keep the order of the alternatives in
// WorkbenchEvent: ControlAckEvent is alternative 5 and reads "control-ack".
constexpr std::string_view kKinds[] = {
    "run-state",        "agent-activity",   "pi-plan",           "assistant-delta",
    "tool-state",       "control-ack",      "court-delivery-confirmation",
    "compaction-state", "checkpoint-state", "context-usage",     "case-data-changed",
    "case-overview-changed", "case-projection-changed", "task-state", "user-input-required",
    "user-input-answered",
};
// This catches a missing or extra text, but not two texts in swapped places, since it compares
// counts alone.
static_assert(std::size(kKinds) == std::variant_size_v<WorkbenchEvent>);

// Compares the text exactly with the enum's table, so "Paused" or an empty text gives none.
template <class E>
std::optional<E> parse_enum(std::string_view text) {
    for (const auto& v : core::JsonEnum<E>::variants)
        if (v.name == text) return static_cast<E>(v.value);
    return std::nullopt;
}
// The reverse lookup in the same table. A value that the table does not list gives an empty view,
// so a new enumerator needs its entry there.
template <class E>
std::string_view enum_text(E value) {
    for (const auto& v : core::JsonEnum<E>::variants)
        if (v.value == static_cast<long long>(value)) return v.name;
    return {};
}

}  // namespace
}  // namespace qm::workbench_events

namespace qm::core {
template <>
struct JsonRecord<workbench_events::ActivityFields> {
    using R = workbench_events::ActivityFields;
    static constexpr std::string_view name = "WorkbenchActivity";
    // The keys without an option are event id, label, status and source; the four others disappear
    // when their member is none.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::event_id>("eventId"),
        json_field<&R::label>("label"),
        json_field<&R::tool_call_id>("toolCallId", workbench_events::kOmitWhenAbsent),
        json_field<&R::tool>("tool", workbench_events::kOmitWhenAbsent),
        json_field<&R::detail>("detail", workbench_events::kOmitWhenAbsent),
        json_field<&R::local_only_display>("localOnlyDisplay", workbench_events::kOmitWhenAbsent),
        json_field<&R::status>("status"),
        json_field<&R::source>("source"),
    };
};

// Decodes into the helper record first and assigns the result only on success, so a failed decode
// leaves out as it was. A missing local-only flag becomes false.
JsonDecodeResult JsonCodec<workbench_events::WorkbenchActivity>::decode(const JsonDecoder& d, const Json& v,
                                                                        workbench_events::WorkbenchActivity& out) {
    workbench_events::ActivityFields f;
    if (auto r = decode_json_into(d, v, f); !r) return r;
    out = {std::move(f.event_id), std::move(f.label), std::move(f.tool_call_id), std::move(f.tool),
           std::move(f.detail),   f.local_only_display.value_or(false), f.status, f.source};
    return {};
}

// A false flag becomes none and its key is then left out; a true flag is written as true. Decoding
// turns the missing key back into false, so both values survive the round trip.
void JsonCodec<workbench_events::WorkbenchActivity>::encode(const workbench_events::WorkbenchActivity& v,
                                                            Json& out) {
    workbench_events::ActivityFields f{v.event_id, v.label, v.tool_call_id, v.tool, v.detail,
                                       v.local_only_display ? std::optional<bool>(true) : std::nullopt,
                                       v.status,   v.source};
    out = encode_json(f);
}
}  // namespace qm::core

namespace qm::workbench_events {

std::string_view workbench_event_kind(const WorkbenchEvent& event) { return kKinds[event.index()]; }

// The kind is set before the body is merged in, which puts it first. No record declares a key
// named "kind"; one that did would overwrite it here.
Json workbench_event_json(const WorkbenchEvent& event) {
    Json out = Json::object();
    out["kind"] = workbench_event_kind(event);
    // The visitor is compiled for every alternative of the variant, so a new kind also needs its
    // codec declaration before this builds.
    std::visit(
        [&](const auto& alt) {
            Json body = core::encode_json(alt);
            for (auto& [key, value] : core::json_object_members(body)) out[key] = std::move(value);
        },
        event);
    return out;
}

std::string_view run_state_text(WorkbenchRunState state) { return enum_text(state); }
std::string_view run_control_kind_text(RunControlKind kind) { return enum_text(kind); }
std::optional<WorkbenchRunState> parse_run_state(std::string_view text) { return parse_enum<WorkbenchRunState>(text); }
std::optional<RunControlKind> parse_run_control_kind(std::string_view text) {
    return parse_enum<RunControlKind>(text);
}
std::optional<ControlAckState> parse_control_ack_state(std::string_view text) {
    return parse_enum<ControlAckState>(text);
}

}  // namespace qm::workbench_events

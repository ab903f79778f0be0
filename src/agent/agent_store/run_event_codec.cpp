// The JSON of run event payloads read back, and a tool call's display
// record read back and the record of the call.
#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <utility>

#include "agent/agent_store/run_events.h"
#include "foundation/core/error.h"

namespace qm::agent_store {

namespace {

using Fail = std::unexpected<std::string>;

// Required fields that hold JSON null are reported this way too, because member() treats null like
// an absent key.
Fail missing(std::string_view key) { return Fail(fmt::format("missing field `{}`", key)); }
Fail mistyped(std::string_view key, std::string_view expected) {
    return Fail(fmt::format("invalid type for `{}`, expected {}", key, expected));
}

// The readers below take a value either only to look at (`const Json`) or
// to take apart (`Json`, a value just read from text and dropped after):
// from the latter strings are moved out rather than copied.

// The member under `key`; null when absent or JSON null.
template <typename J>
J* member(J& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Callers check is_string() first, since the JSON library throws on a type mismatch. Where strings
// are moved out, the value in the tree is left in a moved-from state, so a key must not be read a
// second time.
template <typename J>
std::string text_of(J& v) {
    if constexpr (std::is_const_v<J>) {
        return v.template get<std::string>();
    } else {
        return std::move(v.template get_ref<std::string&>());
    }
}

// Three results: absent or null gives an empty optional, a string gives its value, and any other
// type is an error. An empty string counts as present.
template <typename J>
std::expected<std::optional<std::string>, std::string> opt_text(J& object, std::string_view key) {
    J* v = member(object, key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return mistyped(key, "a string");
    return std::optional<std::string>(text_of(*v));
}

// Checks presence and type only, so an empty string passes here.
template <typename J>
std::expected<std::string, std::string> req_text(J& object, std::string_view key) {
    J* v = member(object, key);
    if (!v) return missing(key);
    if (!v->is_string()) return mistyped(key, "a string");
    return text_of(*v);
}

// Takes only JSON true or false; the numbers 0 and 1 are refused as mistyped.
template <typename J>
std::expected<bool, std::string> req_bool(J& object, std::string_view key) {
    J* v = member(object, key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return mistyped(key, "a boolean");
    return v->template get<bool>();
}

// A float is refused even when its value is whole, so 3.0 is an error and not 3.
template <typename J>
std::expected<std::optional<int64_t>, std::string> opt_i64(J& object, std::string_view key) {
    J* v = member(object, key);
    if (!v) return std::optional<int64_t>();
    if (v->is_number_integer()) return std::optional<int64_t>(v->template get<int64_t>());
    if (v->is_number_unsigned() && v->template get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return std::optional<int64_t>(int64_t(v->template get<uint64_t>()));
    return mistyped(key, "i64");
}

// Builds on opt_i64: an outer error is a wrong type and is passed on, while an empty inner
// optional becomes the missing-field error.
template <typename J>
std::expected<int64_t, std::string> req_i64(J& object, std::string_view key) {
    auto v = opt_i64(object, key);
    if (!v) return Fail(v.error());
    if (!*v) return missing(key);
    return **v;
}

// `max` lets callers narrow the result without wrapping. With the uint32_t limit, 4294967295
// passes and 4294967296 is an error, where a bare cast would make it 0.
template <typename J>
std::expected<uint64_t, std::string> req_unsigned(J& object, std::string_view key, uint64_t max) {
    J* v = member(object, key);
    if (!v) return missing(key);
    // A non-negative number may be held as signed when the tree was built in code rather than
    // parsed, so both forms are accepted; -1 falls through to the error.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->template get<int64_t>() >= 0)) {
        const uint64_t n = v->template get<uint64_t>();
        if (n <= max) return n;
    }
    return mistyped(key, "an unsigned integer");
}

// One element that is not a string fails the whole list; nothing is skipped.
template <typename J>
std::expected<std::optional<std::vector<std::string>>, std::string> opt_texts(J& object, std::string_view key) {
    J* v = member(object, key);
    if (!v) return std::optional<std::vector<std::string>>();
    if (!v->is_array()) return mistyped(key, "a sequence");
    std::vector<std::string> out;
    for (auto& e : *v) {
        if (!e.is_string()) return mistyped(key, "a sequence of strings");
        out.push_back(text_of(e));
    }
    // An empty list reads as no list, as it is written.
    if (out.empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Every field is optional, so `{}` gives empty args, and unknown keys are ignored. Reading stops
// at the first mistyped field, in the order below. The keys must stay the same as those args_json
// writes in run_events.cpp, or a stored value would be dropped without an error.
template <typename J>
std::expected<ToolExecutionArgs, std::string> args_from_json(J& v) {
    if (!v.is_object()) return mistyped("args", "a map");
    ToolExecutionArgs a;
    a.iteration = QM_TRY(opt_i64(v, "iteration"));
    a.outcome = QM_TRY(opt_text(v, "outcome"));
    a.query = QM_TRY(opt_text(v, "query"));
    a.keyword = QM_TRY(opt_text(v, "keyword"));
    a.site = QM_TRY(opt_text(v, "site"));
    a.region = QM_TRY(opt_text(v, "region"));
    a.effect_level = QM_TRY(opt_text(v, "effect_level"));
    a.fgmc = QM_TRY(opt_text(v, "fgmc"));
    a.ftnum = QM_TRY(opt_text(v, "ftnum"));
    a.url = QM_TRY(opt_text(v, "url"));
    a.proxy = QM_TRY(opt_text(v, "proxy"));
    a.document_id = QM_TRY(opt_text(v, "document_id"));
    a.title = QM_TRY(opt_text(v, "title"));
    a.law_name = QM_TRY(opt_text(v, "law_name"));
    a.article_number = QM_TRY(opt_text(v, "article_number"));
    a.citations = QM_TRY(opt_texts(v, "citations"));
    a.from = QM_TRY(opt_text(v, "from"));
    a.to = QM_TRY(opt_text(v, "to"));
    a.articles = QM_TRY(opt_texts(v, "articles"));
    a.relative_path = QM_TRY(opt_text(v, "relative_path"));
    a.as_of_date = QM_TRY(opt_text(v, "as_of_date"));
    a.steps = QM_TRY(opt_texts(v, "steps"));
    return a;
}

// Declared ahead because payload_from_json calls it before its definition.
template <typename J>
std::expected<ToolExecutionDisplay, std::string> display_from_json(J& v);

// Reads `kind` first, and the chosen branch then reads only its own fields. It checks presence,
// types and number ranges, not the registered codes that validate_run_event requires. The kind
// names must match the table in run_event_type, which is what the writer puts there.
template <typename J>
std::expected<RunEventPayload, std::string> payload_from_json(J& v) {
    if (!v.is_object()) return Fail(std::string("invalid type: expected a map"));
    const std::string kind = QM_TRY(req_text(v, "kind"));
    if (kind == "accepted") return RunEventPayload(payload::Accepted{});
    if (kind == "heartbeat") return RunEventPayload(payload::Heartbeat{});
    if (kind == "reasoning") return RunEventPayload(payload::Reasoning{QM_TRY(req_text(v, "phase"))});
    if (kind == "turn") return RunEventPayload(payload::Turn{QM_TRY(req_text(v, "phase"))});
    if (kind == "retry") {
        payload::Retry r;
        // The limit passed here is what keeps the cast to uint32_t from losing bits.
        r.attempt = static_cast<uint32_t>(QM_TRY(req_unsigned(v, "attempt", std::numeric_limits<uint32_t>::max())));
        r.reason_code = QM_TRY(req_text(v, "reason_code"));
        return RunEventPayload(std::move(r));
    }
    if (kind == "agent_step") {
        payload::AgentStep s;
        s.step_kind = QM_TRY(req_text(v, "step_kind"));
        s.first_tool = QM_TRY(opt_text(v, "first_tool"));
        s.first_reason = QM_TRY(opt_text(v, "first_reason"));
        return RunEventPayload(std::move(s));
    }
    // Braced initialisers are evaluated left to right, so when both revisions are bad the error
    // names source_revision. Their order relative to each other is not checked here.
    if (kind == "compaction")
        return RunEventPayload(payload::Compaction{QM_TRY(req_i64(v, "source_revision")),
                                                   QM_TRY(req_i64(v, "target_revision"))});
    if (kind == "control_ack")
        return RunEventPayload(payload::ControlAck{QM_TRY(req_text(v, "control")), QM_TRY(req_text(v, "outcome"))});
    if (kind == "tool_execution") {
        payload::ToolExecution t;
        t.tool_name = QM_TRY(req_text(v, "tool_name"));
        // An absent outcome reads as an empty string. Such an event can be read back, but
        // validate_run_event would refuse to append it, because the empty string is not among its
        // outcomes.
        t.outcome = QM_TRY(opt_text(v, "outcome")).value_or(std::string());
        // An absent or null display leaves the event without one; a display that is present but
        // malformed fails the whole payload.
        if (J* d = member(v, "display")) t.display = QM_TRY(display_from_json(*d));
        return RunEventPayload(std::move(t));
    }
    // An unknown kind is an error that carries the name, so a new payload type needs its branch
    // here before its events can be read.
    return Fail(fmt::format("unknown variant `{}`", kind));
}

// The two flags, credits_used and both timestamps are required. Args, error text, preview,
// findings and trace may be absent, as append_display writes most of them only when they are set.
template <typename J>
std::expected<ToolExecutionDisplay, std::string> display_from_json(J& v) {
    if (!v.is_object()) return mistyped("display", "a map");
    ToolExecutionDisplay d;
    if (J* args = member(v, "args")) d.args = QM_TRY(args_from_json(*args));
    d.kb_hit = QM_TRY(req_bool(v, "kb_hit"));
    d.credits_used =
        static_cast<uint32_t>(QM_TRY(req_unsigned(v, "credits_used", std::numeric_limits<uint32_t>::max())));
    d.success = QM_TRY(req_bool(v, "success"));
    d.error_short = QM_TRY(opt_text(v, "error_short"));
    if (J* preview = member(v, "result_preview")) d.result_preview = QM_TRY(tool_execution_preview_from_json(*preview));
    if (J* findings = member(v, "delivery_gate_findings")) {
        if (!findings->is_array()) return mistyped("delivery_gate_findings", "a sequence");
        for (auto& f : *findings) {
            if (!f.is_object()) return mistyped("delivery_gate_findings", "a sequence of maps");
            // Both parts of a finding are required, and one bad entry fails the whole display.
            d.delivery_gate_findings.push_back({QM_TRY(req_text(f, "code")), QM_TRY(req_text(f, "detail"))});
        }
    }
    // The count is not compared with the findings list, so a summarised display, which keeps the
    // count but no list, can be read back. The comparison is made by display_within_bounds before
    // an event is appended.
    if (J* trace = member(v, "delivery_gate_trace")) {
        if (!trace->is_object()) return mistyped("delivery_gate_trace", "a map");
        d.delivery_gate_trace = DeliveryGateTraceSummary{static_cast<uint32_t>(
            QM_TRY(req_unsigned(*trace, "finding_count", std::numeric_limits<uint32_t>::max())))};
    }
    // The two times are read independently; a finish before the start is not refused.
    d.started_at_ms = QM_TRY(req_i64(v, "started_at_ms"));
    d.finished_at_ms = QM_TRY(req_i64(v, "finished_at_ms"));
    return d;
}

}  // namespace

// The const argument selects the copying readers, so the caller's tree stays as it was.
std::expected<ToolExecutionDisplay, std::string> tool_execution_display_from_json(const Json& v) {
    return display_from_json(v);
}

// The parsed tree is local and not const, so payload_from_json moves the strings out of it. Syntax
// errors and field errors both come back as plain text.
std::expected<RunEventPayload, std::string> parse_run_event_payload(std::string_view text) {
    core::JsonReadOptions options;
    // With repeated keys, {"kind":"turn","kind":"accepted"} would depend on which entry wins, so
    // such a text is refused outright.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto value = core::parse_json(text, options);
    if (!value) return Fail(value.error().message);
    return payload_from_json(*value);
}

namespace {

// Constness of T picks the path: a const execution is copied, any other is taken apart. The
// display's keys land beside `tool` and `outcome` at the top level; an outcome inside the args
// stays under `args` and does not collide.
template <typename T>
Json record_from(T& execution, const std::optional<std::string>& tool_call_id) {
    constexpr bool kTake = !std::is_const_v<T>;
    Json j = Json::object();
    // Without an id the key is left out rather than written as null.
    if (tool_call_id) j["tool_call_id"] = *tool_call_id;
    if constexpr (kTake) {
        j["tool"] = std::move(execution.tool_name);
        j["outcome"] = std::move(execution.outcome);
        if (execution.display) append_tool_execution_display(j, std::move(*execution.display));
    } else {
        j["tool"] = execution.tool_name;
        j["outcome"] = execution.outcome;
        if (execution.display) append_tool_execution_display(j, *execution.display);
    }
    return j;
}

}  // namespace

Json tool_execution_record_from_payload(const payload::ToolExecution& execution,
                                        const std::optional<std::string>& tool_call_id) {
    return record_from(execution, tool_call_id);
}

// Inside the function `execution` is a named, non-const lvalue, so record_from deduces a non-const
// type and moves the strings out. The caller must not read the payload's text afterwards.
Json tool_execution_record_from_payload(payload::ToolExecution&& execution,
                                        const std::optional<std::string>& tool_call_id) {
    return record_from(execution, tool_call_id);
}

}  // namespace qm::agent_store

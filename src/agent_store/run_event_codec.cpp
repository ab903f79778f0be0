// The JSON of run event payloads read back, and a tool call's display
// record read back and the record of the call.
#include <fmt/format.h>

#include <limits>

#include "agent_store/run_events.h"
#include "core/error.h"

namespace qm::agent_store {

namespace {

using Fail = std::unexpected<std::string>;

// The two error forms shared by the readers below. Both name the member but not its parent, so a
// wrong `outcome` reads the same whether it sat in the payload or in the display's arguments.
Fail missing(std::string_view key) { return Fail(fmt::format("missing field `{}`", key)); }
Fail mistyped(std::string_view key, std::string_view expected) {
    return Fail(fmt::format("invalid type for `{}`, expected {}", key, expected));
}

// The member under `key`; null when absent or JSON null.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Absence is not an error, but a present value of another type is. A number is refused, not turned
// into text.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return mistyped(key, "a string");
    return std::optional<std::string>(v->get<std::string>());
}

// An empty string counts as present and is returned as it is.
std::expected<std::string, std::string> req_text(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v) return missing(key);
    if (!v->is_string()) return mistyped(key, "a string");
    return v->get<std::string>();
}

std::expected<bool, std::string> req_bool(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return mistyped(key, "a boolean");
    return v->get<bool>();
}

std::expected<std::optional<int64_t>, std::string> opt_i64(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v) return std::optional<int64_t>();
    if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return std::optional<int64_t>(int64_t(v->get<uint64_t>()));
    return mistyped(key, "i64");
}

// Takes type checking from opt_i64 and only adds the demand for presence. The outer layer of the
// result is the error, the inner one the missing value.
std::expected<int64_t, std::string> req_i64(const Json& object, std::string_view key) {
    auto v = opt_i64(object, key);
    if (!v) return Fail(v.error());
    if (!*v) return missing(key);
    return **v;
}

// `max` is inclusive. A negative number, a fraction and a number above `max` all get the same
// message. Callers that narrow to 32 bits pass the 32-bit maximum, which is what makes their casts
// lossless.
std::expected<uint64_t, std::string> req_unsigned(const Json& object, std::string_view key, uint64_t max) {
    const Json* v = member(object, key);
    if (!v) return missing(key);
    // The sign is tested before the value is read as unsigned, because -1 converted first would
    // turn into a huge positive number.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
        const uint64_t n = v->get<uint64_t>();
        if (n <= max) return n;
    }
    return mistyped(key, "an unsigned integer");
}

// One element that is not a string refuses the whole list; nothing is skipped.
std::expected<std::optional<std::vector<std::string>>, std::string> opt_texts(const Json& object,
                                                                              std::string_view key) {
    const Json* v = member(object, key);
    if (!v) return std::optional<std::vector<std::string>>();
    if (!v->is_array()) return mistyped(key, "a sequence");
    std::vector<std::string> out;
    for (const Json& e : *v) {
        if (!e.is_string()) return mistyped(key, "a sequence of strings");
        out.push_back(e.get<std::string>());
    }
    // An empty list reads as no list, as it is written.
    if (out.empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Each argument is optional and members with other names are ignored, so an empty object gives a
// value with nothing set. A known member of the wrong type fails the read.
std::expected<ToolExecutionArgs, std::string> args_from_json(const Json& v) {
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
    return a;
}

// `kind` selects the variant and the members it needs. Extra members are ignored, but an unknown
// kind is an error, so a new event kind needs a branch here before it can be read back.
std::expected<RunEventPayload, std::string> payload_from_json(const Json& v) {
    if (!v.is_object()) return Fail(std::string("invalid type: expected a map"));
    const std::string kind = QM_TRY(req_text(v, "kind"));
    if (kind == "accepted") return RunEventPayload(payload::Accepted{});
    if (kind == "heartbeat") return RunEventPayload(payload::Heartbeat{});
    if (kind == "reasoning") return RunEventPayload(payload::Reasoning{QM_TRY(req_text(v, "phase"))});
    if (kind == "turn") return RunEventPayload(payload::Turn{QM_TRY(req_text(v, "phase"))});
    if (kind == "retry") {
        payload::Retry r;
        // The limit passed here keeps the cast from wrapping: 4294967296 is refused instead of
        // becoming attempt 0.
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
    if (kind == "compaction")
        return RunEventPayload(payload::Compaction{QM_TRY(req_i64(v, "source_revision")),
                                                   QM_TRY(req_i64(v, "target_revision"))});
    if (kind == "control_ack")
        return RunEventPayload(payload::ControlAck{QM_TRY(req_text(v, "control")), QM_TRY(req_text(v, "outcome"))});
    if (kind == "tool_execution") {
        payload::ToolExecution t;
        t.tool_name = QM_TRY(req_text(v, "tool_name"));
        // An absent or null outcome becomes the empty string, so a tool event without one still
        // reads.
        t.outcome = QM_TRY(opt_text(v, "outcome")).value_or(std::string());
        // Without a display the field stays unset. A display that is present but malformed fails
        // the whole payload instead of being dropped.
        if (const Json* d = member(v, "display")) t.display = QM_TRY(tool_execution_display_from_json(*d));
        return RunEventPayload(std::move(t));
    }
    return Fail(fmt::format("unknown variant `{}`", kind));
}

}  // namespace

// The hit and success flags, the credits and both times are required; the other members may be
// absent. The two times are read independently and not compared, so a finish before the start is
// not noticed here.
std::expected<ToolExecutionDisplay, std::string> tool_execution_display_from_json(const Json& v) {
    if (!v.is_object()) return mistyped("display", "a map");
    ToolExecutionDisplay d;
    if (const Json* args = member(v, "args")) d.args = QM_TRY(args_from_json(*args));
    d.kb_hit = QM_TRY(req_bool(v, "kb_hit"));
    d.credits_used =
        static_cast<uint32_t>(QM_TRY(req_unsigned(v, "credits_used", std::numeric_limits<uint32_t>::max())));
    d.success = QM_TRY(req_bool(v, "success"));
    d.error_short = QM_TRY(opt_text(v, "error_short"));
    if (const Json* preview = member(v, "result_preview")) d.result_preview = QM_TRY(tool_execution_preview_from_json(*preview));
    // An absent list and an empty one both leave the findings empty. In a list that is present,
    // each entry needs its code and its detail.
    if (const Json* findings = member(v, "delivery_gate_findings")) {
        if (!findings->is_array()) return mistyped("delivery_gate_findings", "a sequence");
        for (const Json& f : *findings) {
            if (!f.is_object()) return mistyped("delivery_gate_findings", "a sequence of maps");
            d.delivery_gate_findings.push_back({QM_TRY(req_text(f, "code")), QM_TRY(req_text(f, "detail"))});
        }
    }
    if (const Json* trace = member(v, "delivery_gate_trace")) {
        if (!trace->is_object()) return mistyped("delivery_gate_trace", "a map");
        // The trace is set only when its object is present, which keeps "no trace" apart from a
        // trace with 0 findings.
        d.delivery_gate_trace = DeliveryGateTraceSummary{static_cast<uint32_t>(
            QM_TRY(req_unsigned(*trace, "finding_count", std::numeric_limits<uint32_t>::max())))};
    }
    d.started_at_ms = QM_TRY(req_i64(v, "started_at_ms"));
    d.finished_at_ms = QM_TRY(req_i64(v, "finished_at_ms"));
    return d;
}

// The entry from stored text: parse, then read by kind. Syntax errors and shape errors come back
// through the same string type, so a caller cannot tell them apart by type.
std::expected<RunEventPayload, std::string> parse_run_event_payload(std::string_view text) {
    core::JsonReadOptions options;
    // Repeated members must be refused by the parser, because the readers here look a key up once
    // and would not notice a second copy.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto value = core::parse_json(text, options);
    if (!value) return Fail(value.error().message);
    return payload_from_json(*value);
}

// Builds the record of the call from the payload. The name stands under "tool" here, not
// "tool_name" as in the payload, and no `kind` is written by these lines.
Json tool_execution_record_from_payload(const payload::ToolExecution& execution,
                                        const std::optional<std::string>& tool_call_id) {
    Json j = Json::object();
    // Without an id the member is left out, not written as null.
    if (tool_call_id) j["tool_call_id"] = *tool_call_id;
    j["tool"] = execution.tool_name;
    j["outcome"] = execution.outcome;
    if (execution.display) append_tool_execution_display(j, *execution.display);
    return j;
}

}  // namespace qm::agent_store

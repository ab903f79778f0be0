// The append-only event log of a run.
#include <fmt/format.h>

#include <type_traits>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/run_events.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/core/utf8.h"

namespace qm::agent_store {

using detail::db_error;

namespace {

// Accepts 1 to 160 bytes of ASCII letters, digits and the four marks `.`, `_`, `:` and `-`.
// "run_failed:tool_failure_fuse" passes; a space, a slash or any non-ASCII byte fails, which keeps
// free text out of the code fields.
bool short_code(std::string_view s) {
    if (s.empty() || s.size() > 160) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}
// An absent value fails just like a malformed one, which makes the ids mandatory for tool events.
bool short_code_opt(const std::optional<std::string>& s) { return s && short_code(std::string_view(*s)); }

// Compares whole strings and is case-sensitive.
bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (v == a) return true;
    return false;
}

}  // namespace

// A code is either in the fixed list or is the HTTP prefix followed by a status from 400 to 599.
// The agent_step check in validate_run_event depends on this, so a new failure code must be added
// here before such a step can be appended.
bool is_run_failure_code(std::string_view code) {
    // The prefix has 14 characters, so a total of 17 leaves exactly three digits.
    // "provider_http_503" gives 5, 50, 503 and passes; "provider_http_302" is out of range. Any
    // other length falls through to the list, which holds no code with this prefix.
    if (code.starts_with("provider_http_") && code.size() == 17) {
        int n = 0;
        for (char c : code.substr(14)) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        return n >= 400 && n <= 599;
    }
    return one_of(code, {"provider_quota_exhausted", "runtime_unavailable", "provider_connection_failed",
                         "provider_first_event_timeout", "provider_certificate_failed", "model_output_truncated",
                         "duplicate_compaction_boundary", "run_settlement_stalled", "host_persistence_failed",
                         "user_input_request_persist_failed", "turn_limit_fuse", "overview_idle_spin",
                         "repeated_tool_call_fuse", "tool_failure_fuse", "runtime_blocked_by_security",
                         "runtime_credential_stale", "session_state_invalid", "empty_final_response",
                         "sidecar_exit_zero", "sidecar_unexpected_exit"});
}

namespace {

// Wants one trimmed line of at most 501 Unicode scalars that does not start with `{`. Leading or
// trailing whitespace is refused, not removed.
bool reason_text(std::string_view r) {
    if (r.empty() || core::trim_unicode_whitespace(r) != r) return false;
    if (core::count_scalars(r) > 501 || r.front() == '{') return false;
    // The length 3 is given explicitly because the set contains a NUL; built from the literal
    // alone, the view would end before it and NUL would no longer be refused.
    return r.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// When a trace is present, its count must be above zero and equal the number of findings. A
// display already shortened by summarize_tool_display, say with count 2 and an empty list, is
// therefore refused. Findings without a trace are accepted.
bool display_within_bounds(const ToolExecutionDisplay& d) {
    if (d.delivery_gate_trace) {
        if (d.delivery_gate_trace->finding_count == 0 ||
            d.delivery_gate_trace->finding_count != d.delivery_gate_findings.size())
            return false;
    }
    for (const auto& f : d.delivery_gate_findings) {
        // The limits count Unicode scalars, not bytes: a code of 80 Chinese characters passes,
        // although it takes 240 bytes in UTF-8.
        if (core::count_scalars(f.code) > 80 || core::count_scalars(f.detail) > 262'144) return false;
    }
    return true;
}

// `v` itself when `Owner` may be taken apart, else a view of it to copy from.
template <typename Owner, typename V>
decltype(auto) passed(V& v) {
    if constexpr (std::is_const_v<Owner>) {
        return static_cast<const V&>(v);
    } else {
        // V is deduced without a reference, so this is an rvalue like the result of std::move, and
        // the assignment at the call site moves the field's contents out.
        return static_cast<V&&>(v);
    }
}

// Absent fields are left out, so empty args become `{}`, which args_from_json reads back as empty
// args. Each key has its counterpart there, and a renamed key must change on both sides.
template <typename A>
Json args_json(A& a) {
    Json j = Json::object();
    if (a.iteration) j["iteration"] = *a.iteration;
    // A present but empty string is still written, because the reader keeps empty and absent
    // strings apart.
    auto put = [&](const char* k, auto& v) {
        if (v) j[k] = passed<A>(*v);
    };
    // Empty lists are left out, and opt_texts reads an empty list as absent, so both sides treat
    // the two cases as one.
    auto put_list = [&](const char* k, auto& v) {
        if (v && !v->empty()) j[k] = passed<A>(*v);
    };
    put("outcome", a.outcome);
    put("query", a.query);
    put("keyword", a.keyword);
    put("site", a.site);
    put("region", a.region);
    put("effect_level", a.effect_level);
    put("fgmc", a.fgmc);
    put("ftnum", a.ftnum);
    put("url", a.url);
    put("proxy", a.proxy);
    put("document_id", a.document_id);
    put("title", a.title);
    put("law_name", a.law_name);
    put("article_number", a.article_number);
    put_list("citations", a.citations);
    put("from", a.from);
    put("to", a.to);
    put_list("articles", a.articles);
    put("relative_path", a.relative_path);
    put("as_of_date", a.as_of_date);
    put_list("steps", a.steps);
    return j;
}

// Written into the object itself, so that a tool-call record takes the keys
// without a second object built and copied over.
template <typename D>
void append_display(Json& j, D& d) {
    // Written even when no argument is set. Keys are assigned into `j`, so an existing key of the
    // same name is overwritten; the caller's own keys must differ from the ones used here.
    j["args"] = args_json(d.args);
    j["kb_hit"] = d.kb_hit;
    j["credits_used"] = d.credits_used;
    j["success"] = d.success;
    if (d.error_short) j["error_short"] = passed<D>(*d.error_short);
    if (d.result_preview) j["result_preview"] = tool_execution_preview_to_json(*d.result_preview);
    // An empty list writes no key, and the reader turns the absent key back into an empty list.
    if (!d.delivery_gate_findings.empty()) {
        Json list = Json::array();
        for (auto& f : d.delivery_gate_findings) {
            list.push_back(Json{{"code", passed<D>(f.code)}, {"detail", passed<D>(f.detail)}});
        }
        j["delivery_gate_findings"] = std::move(list);
    }
    // Does not depend on the findings, so a summarised display keeps its count when it is written.
    if (d.delivery_gate_trace) j["delivery_gate_trace"] = Json{{"finding_count", d.delivery_gate_trace->finding_count}};
    j["started_at_ms"] = d.started_at_ms;
    j["finished_at_ms"] = d.finished_at_ms;
}

}  // namespace

// Takes the display by const reference and so uses the copying overload; the caller's display is
// unchanged.
Json tool_execution_display_to_json(const ToolExecutionDisplay& d) {
    Json j = Json::object();
    append_tool_execution_display(j, d);
    return j;
}

void append_tool_execution_display(Json& j, const ToolExecutionDisplay& d) { append_display(j, d); }

// `d` is a named non-const lvalue here, so append_display deduces a non-const type and moves the
// strings out. The display's text must not be used after the call.
void append_tool_execution_display(Json& j, ToolExecutionDisplay&& d) { append_display(j, d); }

namespace {

// Any value other than `durable` is stored as "diagnostic".
std::string_view persistence_text(RunEventPersistence p) {
    return p == RunEventPersistence::durable ? "durable" : "diagnostic";
}

RuntimeRepositoryError invalid(std::string_view text) { return RuntimeRepositoryError::invalid_run_event(std::string(text)); }

// The default message in validate_run_event, used by every payload type whose branch sets none of
// its own.
constexpr std::string_view kUnregistered = "event payload 只允许登记过的短状态码";

}  // namespace

// Works on a copy and replaces the findings by their number: three findings become finding_count 3
// and an empty list. Without findings an existing trace is kept, so summarising twice gives the
// same result as once.
ToolExecutionDisplay summarize_tool_display(const ToolExecutionDisplay& display) {
    ToolExecutionDisplay copy = display;
    if (!display.delivery_gate_findings.empty()) {
        copy.delivery_gate_trace = DeliveryGateTraceSummary{static_cast<uint32_t>(display.delivery_gate_findings.size())};
        copy.delivery_gate_findings.clear();
    }
    return copy;
}

// Indexed by the position of the active alternative, so the names must follow the order in which
// RunEventPayload lists its types. An alternative that is added or moved needs the same change
// here, and its name must be one payload_from_json knows.
std::string_view run_event_type(const RunEventPayload& p) {
    static constexpr std::string_view names[] = {"accepted", "reasoning",  "retry",       "heartbeat",     "turn",
                                                 "agent_step", "compaction", "control_ack", "tool_execution"};
    return names[p.index()];
}

// `kind` comes from run_event_type, the same source as the event_type column, so row and payload
// agree. Accepted and heartbeat events consist of `kind` alone. Optional fields are left out when
// unset, which the reader takes as absent.
Json run_event_payload_to_json(const RunEventPayload& p) {
    Json j = Json::object();
    j["kind"] = std::string(run_event_type(p));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The branches must be resolved at compile time, since each one names members that the
            // other payload types do not have.
            if constexpr (std::is_same_v<T, payload::Reasoning> || std::is_same_v<T, payload::Turn>) {
                j["phase"] = v.phase;
            } else if constexpr (std::is_same_v<T, payload::Retry>) {
                j["attempt"] = v.attempt;
                j["reason_code"] = v.reason_code;
            } else if constexpr (std::is_same_v<T, payload::AgentStep>) {
                j["step_kind"] = v.step_kind;
                if (v.first_tool) j["first_tool"] = *v.first_tool;
                if (v.first_reason) j["first_reason"] = *v.first_reason;
            } else if constexpr (std::is_same_v<T, payload::Compaction>) {
                j["source_revision"] = v.source_revision;
                j["target_revision"] = v.target_revision;
            } else if constexpr (std::is_same_v<T, payload::ControlAck>) {
                j["control"] = v.control;
                j["outcome"] = v.outcome;
            } else if constexpr (std::is_same_v<T, payload::ToolExecution>) {
                j["tool_name"] = v.tool_name;
                j["outcome"] = v.outcome;
                if (v.display) j["display"] = tool_execution_display_to_json(*v.display);
            }
        },
        p);
    return j;
}

// Fills turn and call id because validate_run_event demands both for tool events. The ids, name
// and outcome are not checked until the event is appended.
NewRunEvent tool_execution_event(std::string session_id, std::string turn_id, std::string tool_call_id,
                                 std::string tool_name, std::string outcome) {
    return NewRunEvent{payload::ToolExecution{std::move(tool_name), std::move(outcome), std::nullopt},
                       std::move(session_id), std::move(turn_id), std::move(tool_call_id),
                       RunEventPersistence::durable};
}

// Builds the plain event first and then sets the display. The std::get cannot throw, since the
// payload was just made as a ToolExecution.
NewRunEvent tool_execution_event_with_display(std::string session_id, std::string turn_id, std::string tool_call_id,
                                              std::string tool_name, std::string outcome,
                                              ToolExecutionDisplay display) {
    auto e = tool_execution_event(std::move(session_id), std::move(turn_id), std::move(tool_call_id),
                                  std::move(tool_name), std::move(outcome));
    std::get<payload::ToolExecution>(e.payload).display = std::move(display);
    return e;
}

// Checks an event without touching the database. The branch for the payload's type sets `ok` and,
// in three cases, its own message; that message is set even when the check passes and is read only
// on failure.
RepoResult<void> validate_run_event(const NewRunEvent& e) {
    if (detail::blank(e.session_id)) return std::unexpected(invalid("event session_id 不能为空"));
    // Accepted and heartbeat events must carry neither id, while tool events need both.
    const bool carries_tool_fields = e.turn_id.has_value() || e.tool_call_id.has_value();
    bool ok = true;
    std::string_view message = kUnregistered;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, payload::Accepted>) {
                ok = !carries_tool_fields;
                message = "accepted event 不得携带工具关联字段";
            } else if constexpr (std::is_same_v<T, payload::Heartbeat>) {
                ok = !carries_tool_fields;
                message = "非工具 event 不得携带工具关联字段";
            } else if constexpr (std::is_same_v<T, payload::ToolExecution>) {
                // Both ids and the tool name must be short codes, the display is checked only when
                // there is one, and the outcome must be one of the five listed.
                ok = short_code_opt(e.turn_id) && short_code_opt(e.tool_call_id) && short_code(v.tool_name) &&
                     (!v.display || display_within_bounds(*v.display)) &&
                     one_of(v.outcome, {"started", "succeeded", "failed", "cancelled", "unknown"});
                message = "tool event 缺少 turn_id/tool_call_id/工具状态";
            } else if constexpr (std::is_same_v<T, payload::Reasoning>) {
                ok = one_of(v.phase, {"waiting", "verification", "analysis", "planning"});
            } else if constexpr (std::is_same_v<T, payload::Retry>) {
                // Attempts count from 1, so a retry numbered 0 is refused.
                ok = v.attempt >= 1 && short_code(v.reason_code);
            } else if constexpr (std::is_same_v<T, payload::Turn>) {
                ok = one_of(v.phase, {"started", "completed"});
            } else if constexpr (std::is_same_v<T, payload::AgentStep>) {
                constexpr std::string_view prefix = "run_failed:";
                ok = short_code(v.step_kind);
                // What follows the prefix must be a known failure code:
                // "run_failed:provider_http_503" passes and "run_failed:other" does not. A step
                // kind without the prefix only has to be a short code.
                if (ok && v.step_kind.size() > prefix.size() && v.step_kind.starts_with(prefix))
                    ok = is_run_failure_code(std::string_view(v.step_kind).substr(prefix.size()));
                if (ok && v.first_tool) ok = short_code(*v.first_tool);
                if (ok && v.first_reason) ok = reason_text(*v.first_reason);
                // The first tool and its reason belong to one kind of failure only; on any other
                // step their presence makes the event invalid, however well formed they are.
                if (ok && (v.first_tool || v.first_reason)) ok = v.step_kind == "run_failed:tool_failure_fuse";
            } else if constexpr (std::is_same_v<T, payload::Compaction>) {
                // The revision must grow: 3 to 4 passes, 4 to 4 and 4 to 3 fail, and a negative
                // source is refused.
                ok = v.source_revision >= 0 && v.source_revision < v.target_revision;
            } else if constexpr (std::is_same_v<T, payload::ControlAck>) {
                ok = one_of(v.control, {"pause", "steer", "resume", "cancel"}) &&
                     one_of(v.outcome, {"acknowledged", "rejected"});
            }
        },
        e.payload);
    if (!ok) return std::unexpected(invalid(message));
    return {};
}

// Validates, serialises, inserts and returns the event with the sequence the database gave it. An
// invalid event is refused before any SQL runs. No transaction is opened or committed here, so
// that stays with the caller.
RepoResult<StoredRunEvent> append_run_event(db::Connection& conn, std::string_view run_id, const NewRunEvent& event) {
    QM_TRY(validate_run_event(event));
    const std::string_view type = run_event_type(event.payload);
    // Done before the statement is prepared, so a payload that cannot be serialised leaves no
    // trace in the log.
    const std::string json = QM_TRY_MAP(detail::dump_strict(run_event_payload_to_json(event.payload)),
                                        RuntimeRepositoryError::serialization);
    // The number is chosen inside the insert itself, so reading the maximum and writing the row
    // are one step. MAX without GROUP BY yields one row even for a run with no events: COALESCE
    // turns its NULL into 0 and the first event gets 1. After events 1 to 4 the next gets 5. Runs
    // are numbered independently.
    auto stmt = QM_TRY_MAP(
        conn.prepare("INSERT INTO agent_run_events (run_id, sequence, event_type, schema_version, persistence, "
                     "session_id, turn_id, tool_call_id, payload_json, occurred_at) "
                     "SELECT ?1, COALESCE(MAX(sequence), 0) + 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 "
                     "FROM agent_run_events WHERE run_id = ?10 RETURNING sequence, occurred_at"),
        db_error);
    QM_TRY_MAP(stmt.bind(1, run_id), db_error);
    QM_TRY_MAP(stmt.bind(2, type), db_error);
    QM_TRY_MAP(stmt.bind(3, 1), db_error);
    QM_TRY_MAP(stmt.bind(4, persistence_text(event.persistence)), db_error);
    QM_TRY_MAP(stmt.bind(5, event.session_id), db_error);
    QM_TRY_MAP(stmt.bind(6, event.turn_id), db_error);
    QM_TRY_MAP(stmt.bind(7, event.tool_call_id), db_error);
    QM_TRY_MAP(stmt.bind(8, json), db_error);
    QM_TRY_MAP(stmt.bind(9, detail::now()), db_error);
    // The run id is bound a second time, for the WHERE clause that limits the maximum to this run.
    QM_TRY_MAP(stmt.bind(10, run_id), db_error);
    // The first step runs the insert and stops at the row delivered by RETURNING. Its columns have
    // to be read before the statement is stepped again.
    QM_TRY_MAP(stmt.step_row(), db_error);
    StoredRunEvent stored;
    stored.run_id = std::string(run_id);
    stored.sequence = stmt.column_int64(0);
    stored.occurred_at = stmt.column_text(1);
    // Finish the statement so the insert is complete before the caller goes on.
    if (auto more = stmt.step(); !more) return std::unexpected(db_error(more.error()));
    // The row is already inserted at this point, so a timestamp that does not parse returns an
    // error but does not undo the insert; that takes a rollback by the caller.
    if (auto parsed = core::parse_rfc3339_detailed(stored.occurred_at); !parsed)
        return std::unexpected(RuntimeRepositoryError::corrupt(parsed.error().text()));
    // The other fields are copied from the event instead of being read back, so the stored event
    // holds the payload as it was passed in.
    stored.event_type = std::string(type);
    stored.persistence = event.persistence;
    stored.session_id = event.session_id;
    stored.turn_id = event.turn_id;
    stored.tool_call_id = event.tool_call_id;
    stored.payload = event.payload;
    return stored;
}

}  // namespace qm::agent_store

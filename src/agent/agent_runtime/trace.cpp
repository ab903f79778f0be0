// Run traces: the per-run recorder and its records, which go to the one
// trace writer of logs/agent-runtime-events.jsonl.
#include <limits>

#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/failure_texts.h"
#include "agent/agent_runtime/runtime_process.h"
#include "agent/agent_runtime/trace.h"
#include "agent/agent_runtime/internal.h"
#include "foundation/base/runtime_trace.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;

// ---------------------------------------------------------------- the records

namespace {

// Holds the six keys shared by the four record kinds. Raise schema_version here if the layout
// changes, as this is the one place that sets it.
Json head_json(std::string_view event, const TraceHead& h) {
    return Json{{"event", event},           {"schema_version", 1},         {"ts", h.ts},
                {"surface", h.surface},     {"request_id", h.request_id}, {"runtime", h.runtime}};
}

// Tests presence, not truth: an optional holding false or 0 is still written, while an empty one
// leaves its key out instead of writing null.
template <class T>
void put(Json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

// The record in the trace's JSON layout, before its stored form.
Json record_json(const RuntimeTraceEvent& event) {
    // The kinds are tried one by one, and the last is taken without a test. A new alternative in
    // RuntimeTraceEvent needs its own branch before that, or std::get throws
    // std::bad_variant_access.
    if (const auto* s = std::get_if<TraceRequestStarted>(&event)) {
        Json j = head_json("request_started", s->head);
        j["provider_id"] = s->provider_id;
        j["model_id"] = s->model_id;
        put(j, "model_api", s->model_api);
        put(j, "credential_type", s->credential_type);
        put(j, "credential_source", s->credential_source);
        put(j, "sidecar_version", s->sidecar_version);
        put(j, "pi_sdk_version", s->pi_sdk_version);
        j["protocol_version"] = s->protocol_version;
        j["platform"] = s->platform;
        j["arch"] = s->arch;
        j["system_prompt_chars"] = s->system_prompt_chars;
        j["history_messages"] = s->history_messages;
        j["history_chars"] = s->history_chars;
        j["user_message_chars"] = s->user_message_chars;
        j["tool_count"] = s->tool_count;
        j["skill_count"] = s->skill_count;
        put(j, "skill_delivery", s->skill_delivery);
        put(j, "reachable_skill_count", s->reachable_skill_count);
        j["max_tokens"] = s->max_tokens;
        j["reasoning_enabled"] = s->reasoning_enabled;
        put(j, "thinking_level", s->thinking_level);
        return j;
    }
    if (const auto* r = std::get_if<TraceRetry>(&event)) {
        Json j = head_json("retry", r->head);
        j["attempt"] = r->attempt;
        j["max_attempts"] = r->max_attempts;
        put(j, "delay_ms", r->delay_ms);
        j["status"] = r->status;
        put(j, "failure_origin", r->failure_origin);
        put(j, "error_category", r->error_category);
        put(j, "error_message", r->error_message);
        put(j, "error_code", r->error_code);
        put(j, "http_status", r->http_status);
        put(j, "provider_retryable", r->provider_retryable);
        return j;
    }
    if (const auto* t = std::get_if<TraceTurnFinished>(&event)) {
        Json j = head_json("turn_finished", t->head);
        j["turn"] = t->turn;
        j["elapsed_ms"] = t->elapsed_ms;
        j["tool_calls"] = t->tool_calls;
        j["reasoning_chars"] = t->reasoning_chars;
        j["output_chars"] = t->output_chars;
        put(j, "history_chars", t->history_chars);
        return j;
    }
    const auto& f = std::get<TraceRequestFinished>(event);
    Json j = head_json("request_finished", f.head);
    j["status"] = f.status;
    put(j, "provider_id", f.provider_id);
    put(j, "model_id", f.model_id);
    put(j, "stop_reason", f.stop_reason);
    put(j, "failure_origin", f.failure_origin);
    put(j, "error_category", f.error_category);
    put(j, "error_code", f.error_code);
    put(j, "http_status", f.http_status);
    put(j, "provider_retryable", f.provider_retryable);
    put(j, "error_message", f.error_message);
    j["elapsed_ms"] = f.elapsed_ms;
    j["turns"] = f.turns;
    j["tool_calls"] = f.tool_calls;
    j["tool_failures"] = f.tool_failures;
    j["retry_count"] = f.retry_count;
    j["text_chars"] = f.text_chars;
    j["reasoning_chars"] = f.reasoning_chars;
    put(j, "prompt_tokens", f.prompt_tokens);
    put(j, "completion_tokens", f.completion_tokens);
    put(j, "cache_read_tokens", f.cache_read_tokens);
    put(j, "cache_write_tokens", f.cache_write_tokens);
    put(j, "total_tokens", f.total_tokens);
    put(j, "process_exit_code", f.process_exit_code);
    // The key is left out for an empty tail, in line with the absent optionals.
    if (!f.stderr_tail.empty()) j["stderr_tail"] = f.stderr_tail;
    return j;
}

}  // namespace

// Just the exact spelling "toolUse" is rewritten; other reasons, the empty one included, pass
// through unchanged.
std::string normalize_stop_reason(std::string_view reason) {
    return reason == "toolUse" ? std::string("tool_use") : std::string(reason);
}

// Applies the normalization to the same layout that write_runtime_trace_event hands on, so both
// start from record_json and a new field needs adding just there.
Json runtime_trace_event_json(const RuntimeTraceEvent& event) {
    return base::normalize_runtime_trace_event(record_json(event));
}

void write_runtime_trace_event(const RuntimeTraceEvent& event) { base::record_runtime_trace(record_json(event)); }

// ---------------------------------------------------------------- the recorder

namespace {

// Compares before adding, because max - b cannot wrap while a + b could. With a = max - 1 and b =
// 5, a exceeds max - 5 and the result stays at max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Stops at the maximum, so a counter never wraps back to zero.
std::uint32_t sat_inc(std::uint32_t a) { return a == std::numeric_limits<std::uint32_t>::max() ? a : a + 1; }

// The order decides overlapping cases. A 404 with code "model_not_found" gets that category, and
// so does a 503, as the code is tested before the 5xx range; a 429 stays "rate_limit" whatever its
// code says.
PiFailureClass provider_class(const TraceProviderError& p) {
    if (p.status == 401 || p.status == 403) return {"provider", "authentication"};
    if (p.status == 429) return {"provider", "rate_limit"};
    if (p.code.find("model_not_found") != std::string::npos) return {"provider", "model_not_found"};
    if (p.status >= 500) return {"provider", "provider5xx"};
    return {"provider", "provider4xx"};
}

}  // namespace

// Takes the figures of the request_started record from the start request but writes nothing yet,
// so that versions and fields set through started() can still be added. Prompt, history and
// message text goes in as character counts, not as content.
RuntimeTraceRecorder::RuntimeTraceRecorder(const ap::PiStartRequest& start, std::uint64_t max_tokens,
                                           std::optional<std::string> credential_type,
                                           std::optional<std::string> credential_source,
                                           std::optional<std::string> thinking_level)
    : started_at_(std::chrono::steady_clock::now()) {
    // This timestamp stays on the request_started record even if it is written later. Other
    // records copy the head and get a fresh time in head_now.
    started_.head = TraceHead{core::now_rfc3339(), "case", start.request_id, "pi"};
    started_.provider_id = start.model.provider_id;
    started_.model_id = start.model.model_id;
    started_.credential_type = std::move(credential_type);
    started_.credential_source = std::move(credential_source);
    started_.thinking_level = std::move(thinking_level);
    started_.protocol_version = start.protocol_version;
    started_.platform = "linux";
    // Only "x64" is renamed; another architecture name is kept as the runtime reports it.
    started_.arch = ap::host_runtime_arch() == "x64" ? "x86_64" : std::string(ap::host_runtime_arch());
    started_.system_prompt_chars = core::count_scalars(start.system_prompt);
    started_.history_messages = start.history.size();
    for (const auto& h : start.history) started_.history_chars = sat_add(started_.history_chars, core::count_scalars(h.content));
    // A request without a user message counts as 0, the same as one with an empty message.
    started_.user_message_chars = start.user_message ? core::count_scalars(*start.user_message) : 0;
    started_.tool_count = start.tools.size();
    started_.skill_count = start.skills.size();
    started_.max_tokens = max_tokens;
    if (start.model.quillmark_custom) {
        started_.reasoning_enabled = start.model.quillmark_custom->reasoning;
        // Header values may carry credentials, so they are collected for scrub to mask in
        // messages. This must be done before the first message is recorded, which the constructor
        // guarantees.
        for (const auto& [name, value] : start.model.quillmark_custom->headers) {
            const std::string v(core::trim_unicode_whitespace(value));
            // A blank header value holds nothing to mask.
            if (v.empty()) continue;
            secrets_.push_back(v);
            // Keeps the bare token too, since a message may quote it without its scheme. "Bearer
            // abc" adds both "Bearer abc" and "abc".
            if (v.size() >= 7 && v.starts_with("Bearer ") && v.size() > 7) secrets_.push_back(v.substr(7));
        }
    } else {
        // Without a custom model description the flag is inferred from the name: ids are
        // lowercased in ASCII and searched for "reason", so "DeepSeek-Reasoner" counts and
        // "deepseek-chat" does not.
        std::string lower = start.model.model_id;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        started_.reasoning_enabled = lower.find("reason") != std::string::npos;
    }
}

// Covers runs that leave early, by return or exception, without naming an ending.
// record_run_failure also writes request_started if it is still due, so even such a run leaves a
// complete pair.
RuntimeTraceRecorder::~RuntimeTraceRecorder() {
    if (!finished_written_)
        record_run_failure("unclassified_early_return", "Ru Zezaduv 请求在写入结构化终态前结束", "error", {}, std::nullopt);
}

// A sink replaces the trace writer instead of adding to it, so records given to a sink do not
// reach the log file.
void RuntimeTraceRecorder::emit(const RuntimeTraceEvent& event) {
    if (sink) sink(event);
    else write_runtime_trace_event(event);
}

// Copies surface, request id and runtime from the start record, which keeps the records of one run
// joined by the same request id.
TraceHead RuntimeTraceRecorder::head_now() const {
    TraceHead h = started_.head;
    h.ts = core::now_rfc3339();
    return h;
}

// Messages pass through here before they are stored in a record, with the header secrets gathered
// by the constructor.
std::string RuntimeTraceRecorder::scrub(std::string_view text) const { return sanitize_pi_output_line(text, secrets_); }

void RuntimeTraceRecorder::note_runtime_versions(std::optional<std::string> sidecar, std::optional<std::string> sdk) {
    started_.sidecar_version = std::move(sidecar);
    started_.pi_sdk_version = std::move(sdk);
    // The start record waits for these versions. If another event has already forced it out, they
    // are kept in started_ but the written record lacks them.
    record_request_started();
}

// Safe to repeat: the first call writes and later ones return. The other recording methods call it
// first, so request_started precedes them whatever the caller's order.
void RuntimeTraceRecorder::record_request_started() {
    if (started_written_) return;
    // Set before emit, so a sink that calls back into the recorder cannot cause a second record.
    started_written_ = true;
    emit(started_);
}

void RuntimeTraceRecorder::on_turn_start(std::uint32_t turn) {
    // Takes the number given instead of counting calls, so the finished record reports the latest
    // turn number.
    turns_ = turn;
    turn_started_at_ = std::chrono::steady_clock::now();
    turn_tool_calls_ = 0;
    turn_reasoning_chars_ = 0;
    turn_output_chars_ = 0;
}

// Feeds two totals, one for the run and one for the turn; the turn's share is cleared at turn
// boundaries while the run's keeps growing.
void RuntimeTraceRecorder::on_text_delta(std::string_view text) {
    const auto n = core::count_scalars(text);
    text_chars_ = sat_add(text_chars_, n);
    turn_output_chars_ = sat_add(turn_output_chars_, n);
}

void RuntimeTraceRecorder::on_reasoning_delta(std::string_view text) {
    const auto n = core::count_scalars(text);
    reasoning_chars_ = sat_add(reasoning_chars_, n);
    turn_reasoning_chars_ = sat_add(turn_reasoning_chars_, n);
}

void RuntimeTraceRecorder::on_tool_request() {
    tool_calls_ = sat_inc(tool_calls_);
    turn_tool_calls_ = sat_inc(turn_tool_calls_);
}

void RuntimeTraceRecorder::on_tool_failure() { tool_failures_ = sat_inc(tool_failures_); }

void RuntimeTraceRecorder::record_turn_finished(std::uint32_t turn) {
    // Without an open turn nothing is written. Since the start time is cleared below, a repeated
    // call for the same turn has no effect.
    if (!turn_started_at_) return;
    const auto since = *turn_started_at_;
    turn_started_at_.reset();
    record_request_started();
    TraceTurnFinished t;
    t.head = head_now();
    t.turn = turn;
    t.elapsed_ms = detail::elapsed_ms(since);
    t.tool_calls = turn_tool_calls_;
    t.reasoning_chars = turn_reasoning_chars_;
    t.output_chars = turn_output_chars_;
    emit(t);
    // Saved before the counters are cleared, for last_turn(). A turn with 120 output characters
    // and 2 tool calls leaves the pair 120 and 2.
    last_turn_ = std::make_pair(turn_output_chars_, turn_tool_calls_);
    turn_tool_calls_ = 0;
    turn_reasoning_chars_ = 0;
    turn_output_chars_ = 0;
}

void RuntimeTraceRecorder::record_retry_started(std::uint32_t attempt, std::uint32_t max_attempts,
                                                std::uint64_t delay_ms, std::string_view message,
                                                const std::optional<TraceProviderError>& provider) {
    record_request_started();
    // Keeps the highest attempt number, not the number of calls. Start and finish of attempt 1
    // followed by the start of attempt 2 give 2, not 3.
    retry_count_ = std::max(retry_count_, attempt);
    TraceRetry r;
    r.head = head_now();
    r.attempt = attempt;
    r.max_attempts = max_attempts;
    r.delay_ms = delay_ms;
    r.status = "started";
    r.error_message = scrub(message);
    // A structured provider error is preferred, as its status and code classify directly. Without
    // one the category is derived from the message text and no code or HTTP status is recorded.
    if (provider) {
        const auto c = provider_class(*provider);
        r.error_code = provider->code;
        r.failure_origin = c.origin;
        r.error_category = c.category;
        r.http_status = provider->status;
        r.provider_retryable = provider->retryable;
    } else {
        // Classifies the scrubbed text, the same one the record shows; the empty first argument
        // means there is no error code to go by.
        const auto c = classify_pi_failure("", *r.error_message);
        r.failure_origin = c.origin;
        r.error_category = c.category;
    }
    emit(r);
}

void RuntimeTraceRecorder::record_retry_finished(std::uint32_t attempt, bool succeeded,
                                                 const std::optional<std::string>& message,
                                                 const std::optional<TraceProviderError>& provider) {
    record_request_started();
    retry_count_ = std::max(retry_count_, attempt);
    TraceRetry r;
    r.head = head_now();
    r.attempt = attempt;
    // The limit is not passed to this method, so it is written as 0; the matching "started" record
    // carries it, along with the delay.
    r.max_attempts = 0;
    r.status = succeeded ? "succeeded" : "failed";
    if (message) r.error_message = scrub(*message);
    if (provider) {
        const auto c = provider_class(*provider);
        r.error_code = provider->code;
        r.failure_origin = c.origin;
        r.error_category = c.category;
        r.http_status = provider->status;
        r.provider_retryable = provider->retryable;
    } else if (r.error_message) {
        const auto c = classify_pi_failure("", *r.error_message);
        r.failure_origin = c.origin;
        r.error_category = c.category;
    }
    emit(r);
}

// Gathers what the endings share from the running totals, so it must be called once those are
// final. The callers then add usage or failure details.
TraceRequestFinished RuntimeTraceRecorder::finished_base(std::string status, std::string_view stop_reason) const {
    TraceRequestFinished f;
    f.head = head_now();
    f.status = std::move(status);
    f.provider_id = started_.provider_id;
    f.model_id = started_.model_id;
    f.stop_reason = normalize_stop_reason(stop_reason);
    // Measured on the steady clock from construction, so changes of the wall clock do not distort
    // it.
    f.elapsed_ms = detail::elapsed_ms(started_at_);
    f.turns = turns_;
    f.tool_calls = tool_calls_;
    f.tool_failures = tool_failures_;
    f.retry_count = retry_count_;
    f.text_chars = text_chars_;
    f.reasoning_chars = reasoning_chars_;
    return f;
}

void RuntimeTraceRecorder::record_request_completed(std::string_view stop_reason, const TraceUsage& usage) {
    // The first ending wins. Later ones, and the destructor, find the flag set and write nothing.
    if (finished_written_) return;
    record_request_started();
    finished_written_ = true;
    auto f = finished_base("completed", stop_reason);
    // Cached input is counted as part of the prompt: 100 input and 40 cache-read tokens give 140.
    // Cache writes are reported apart, and the total is passed on as given.
    f.prompt_tokens = sat_add(usage.input, usage.cache_read);
    f.completion_tokens = usage.output;
    f.cache_read_tokens = usage.cache_read;
    f.cache_write_tokens = usage.cache_write;
    f.total_tokens = usage.total;
    emit(f);
}

// The run ended without an error from the provider but with no usable answer, so it counts as
// failed. The category is fixed here instead of derived, it is marked retryable, and token usage
// is kept because the call still consumed it.
void RuntimeTraceRecorder::record_empty_final_response(std::string_view message, std::string_view stop_reason,
                                                       const TraceUsage& usage) {
    if (finished_written_) return;
    record_request_started();
    finished_written_ = true;
    auto f = finished_base("failed", stop_reason);
    f.error_code = "empty_final_response";
    f.error_message = scrub(message);
    f.failure_origin = "provider";
    f.error_category = "empty_response";
    f.provider_retryable = true;
    f.prompt_tokens = sat_add(usage.input, usage.cache_read);
    f.completion_tokens = usage.output;
    f.cache_read_tokens = usage.cache_read;
    f.cache_write_tokens = usage.cache_write;
    f.total_tokens = usage.total;
    emit(f);
}

void RuntimeTraceRecorder::record_provider_failure(const TraceProviderError& provider, std::string_view message,
                                                   std::string_view stop_reason, std::vector<std::string> tail) {
    if (finished_written_) return;
    record_request_started();
    finished_written_ = true;
    auto f = finished_base("failed", stop_reason);
    // Classified from status and code alone; the message does not influence the category.
    const auto c = provider_class(provider);
    f.error_message = scrub(message);
    f.error_code = provider.code;
    f.failure_origin = c.origin;
    f.error_category = c.category;
    f.http_status = provider.status;
    f.provider_retryable = provider.retryable;
    f.stderr_tail = std::move(tail);
    emit(f);
}

// The general ending for failures without a structured provider error, also used by the
// destructor. Origin and category come from the code and message together.
void RuntimeTraceRecorder::record_run_failure(std::string_view code, std::string_view message,
                                              std::string_view stop_reason, std::vector<std::string> tail,
                                              std::optional<std::int32_t> exit_code) {
    if (finished_written_) return;
    record_request_started();
    finished_written_ = true;
    const std::string scrubbed = scrub(message);
    const auto c = classify_pi_failure(code, scrubbed);
    // A cancelled run is told apart by its category alone, so callers report it through this same
    // method and need no separate one.
    auto f = finished_base(c.category == "cancelled" ? "cancelled" : "failed", stop_reason);
    f.error_code = std::string(code);
    f.error_message = scrubbed;
    f.failure_origin = c.origin;
    f.error_category = c.category;
    // The code is searched first and the message serves as fallback, so a status in the code wins
    // over a different one in the text. If neither holds one, the key stays absent.
    if (auto s = find_http_error_status(code)) f.http_status = s;
    else if (auto m = find_http_error_status(scrubbed)) f.http_status = m;
    f.process_exit_code = exit_code;
    f.stderr_tail = std::move(tail);
    emit(f);
}

}  // namespace qm::agent_runtime

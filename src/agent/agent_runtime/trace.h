// The records of one run's trace and their recorder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_runtime/agent_runtime.h"

namespace qm::agent_runtime {

// A provider's structured refusal, as runtime messages carry it.
struct TraceProviderError {
    // Searched for "model_not_found" as a part, so a longer code containing it also matches.
    std::string code;
    std::uint16_t status = 0;
    // Empty when the provider did not say; the key is then left out of the record, which differs
    // from false.
    std::optional<bool> retryable;
};

// Shared by the four record kinds; ts is text made by core::now_rfc3339.
struct TraceHead {
    std::string ts, surface = "case", request_id, runtime = "pi";
};
// The optional members end up as absent keys when unset, while plain members are written even at 0
// or empty.
struct TraceRequestStarted {
    TraceHead head;
    std::string provider_id, model_id;
    std::optional<std::string> model_api, credential_type, credential_source, sidecar_version, pi_sdk_version;
    std::uint32_t protocol_version = agent_protocol::kProtocolVersion;
    std::string platform, arch;
    std::uint64_t system_prompt_chars = 0, history_messages = 0, history_chars = 0, user_message_chars = 0,
                  tool_count = 0, skill_count = 0;
    // The recorder's constructor leaves these two and model_api unset; a caller that knows them
    // sets them through started().
    std::optional<std::string> skill_delivery;
    std::optional<std::uint64_t> reachable_skill_count;
    std::uint64_t max_tokens = 0;
    bool reasoning_enabled = false;
    std::optional<std::string> thinking_level;
};
// One record per step of a retry, so an attempt usually shows as a "started" record and a later
// one with its outcome, joined by attempt number.
struct TraceRetry {
    TraceHead head;
    std::uint32_t attempt = 0, max_attempts = 0;
    // Set when a retry starts and absent when it finishes.
    std::optional<std::uint64_t> delay_ms;
    std::string status;  // "started", "succeeded", "failed", "cancelled"
    std::optional<std::string> failure_origin, error_category, error_message, error_code;
    std::optional<std::uint16_t> http_status;
    std::optional<bool> provider_retryable;
};
// The counts cover one turn, unlike those of TraceRequestFinished, which cover the whole run.
struct TraceTurnFinished {
    TraceHead head;
    std::uint32_t turn = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint32_t tool_calls = 0;
    std::uint64_t reasoning_chars = 0, output_chars = 0;
    std::optional<std::uint64_t> history_chars;
};
struct TraceRequestFinished {
    TraceHead head;
    std::string status;  // "completed", "failed", "cancelled"
    std::optional<std::string> provider_id, model_id, stop_reason, failure_origin, error_category, error_code;
    std::optional<std::uint16_t> http_status;
    std::optional<bool> provider_retryable;
    std::optional<std::string> error_message;
    std::uint64_t elapsed_ms = 0;
    std::uint32_t turns = 0, tool_calls = 0, tool_failures = 0, retry_count = 0;
    std::uint64_t text_chars = 0, reasoning_chars = 0;
    // Set for completed runs and empty final responses; the other two failure endings have no
    // usage and leave them absent.
    std::optional<std::uint64_t> prompt_tokens, completion_tokens, cache_read_tokens, cache_write_tokens, total_tokens;
    // Filled by record_run_failure alone, and just when the caller has an exit code.
    std::optional<std::int32_t> process_exit_code;
    std::vector<std::string> stderr_tail;
};
using RuntimeTraceEvent = std::variant<TraceRequestStarted, TraceRetry, TraceTurnFinished, TraceRequestFinished>;

// The record as its line holds it: in its stored form, keys in order,
// absent optional keys left out.
Json runtime_trace_event_json(const RuntimeTraceEvent& event);
std::string normalize_stop_reason(std::string_view reason);
// Hands the record to the trace writer of the data root's
// logs/agent-runtime-events.jsonl; a failure is logged, never returned.
void write_runtime_trace_event(const RuntimeTraceEvent& event);

// prompt_tokens is derived as input plus cache_read, so input must not already include the cached
// part.
struct TraceUsage {
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, total = 0;
};

// One run's trace: exactly one request_started and one request_finished
// (written on release when the run named no ending), turns and retries.
class RuntimeTraceRecorder {
public:
    RuntimeTraceRecorder(const agent_protocol::PiStartRequest& start, std::uint64_t max_tokens,
                         std::optional<std::string> credential_type, std::optional<std::string> credential_source,
                         std::optional<std::string> thinking_level);
    // Not copyable, because each copy's destructor would write an ending of its own for the same
    // run.
    RuntimeTraceRecorder(const RuntimeTraceRecorder&) = delete;
    RuntimeTraceRecorder& operator=(const RuntimeTraceRecorder&) = delete;
    ~RuntimeTraceRecorder();

    // Change fields before the start record is written; later edits miss it, though provider id,
    // model id and head are still copied into later records.
    TraceRequestStarted& started() { return started_; }
    // Also writes the start record, so call it after any edits through started().
    void note_runtime_versions(std::optional<std::string> sidecar_version, std::optional<std::string> sdk_version);
    void record_request_started();
    // Clears the turn's counters, so call it before the turn's first delta or tool request.
    void on_turn_start(std::uint32_t turn);
    void on_text_delta(std::string_view text);
    void on_reasoning_delta(std::string_view text);
    void on_tool_request();
    void on_tool_failure();
    // Call it before naming the run's ending: an ending does not close an open turn, whose record
    // would then be missing.
    void record_turn_finished(std::uint32_t turn);
    void record_retry_started(std::uint32_t attempt, std::uint32_t max_attempts, std::uint64_t delay_ms,
                              std::string_view message, const std::optional<TraceProviderError>& provider);
    void record_retry_finished(std::uint32_t attempt, bool succeeded, const std::optional<std::string>& message,
                               const std::optional<TraceProviderError>& provider);
    void record_request_completed(std::string_view stop_reason, const TraceUsage& usage);
    void record_empty_final_response(std::string_view message, std::string_view stop_reason, const TraceUsage& usage);
    void record_provider_failure(const TraceProviderError& provider, std::string_view message,
                                 std::string_view stop_reason, std::vector<std::string> stderr_tail);
    void record_run_failure(std::string_view code, std::string_view message, std::string_view stop_reason,
                            std::vector<std::string> stderr_tail, std::optional<std::int32_t> exit_code);
    // The figures of the last finished turn (output characters, tool calls).
    std::optional<std::pair<std::uint64_t, std::uint32_t>> last_turn() const { return last_turn_; }
    // Lets a caller see whether an ending has been named, in which case further ones are ignored.
    bool finished_written() const { return finished_written_; }

    // Where records go (tests); none: write_runtime_trace_event.
    std::function<void(const RuntimeTraceEvent&)> sink;

private:
    // The single way out for records, whichever method builds them.
    void emit(const RuntimeTraceEvent& event);
    TraceHead head_now() const;
    TraceRequestFinished finished_base(std::string status, std::string_view stop_reason) const;
    std::string scrub(std::string_view text) const;

    TraceRequestStarted started_;
    // Custom header values and their bare bearer tokens, filled once in the constructor and read
    // by scrub. It stays empty when the start request has no custom model.
    std::vector<std::string> secrets_;
    std::chrono::steady_clock::time_point started_at_;
    // Holds a value just while a turn is open, and so doubles as the sign that a turn_finished
    // record is due.
    std::optional<std::chrono::steady_clock::time_point> turn_started_at_;
    // Plain counters without a lock, so calls from several threads must be ordered by the caller.
    std::uint64_t text_chars_ = 0, reasoning_chars_ = 0, turn_reasoning_chars_ = 0, turn_output_chars_ = 0;
    std::uint32_t turns_ = 0, tool_calls_ = 0, tool_failures_ = 0, retry_count_ = 0, turn_tool_calls_ = 0;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> last_turn_;
    // Each goes from false to true once and never back, which limits the run to one start and one
    // finished record.
    bool started_written_ = false, finished_written_ = false;
};

}  // namespace qm::agent_runtime

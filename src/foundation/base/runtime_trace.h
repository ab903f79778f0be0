// The agent runtime trace: one compact JSON record a line in
// logs/agent-runtime-events.jsonl under the data root, metadata only (sizes,
// counts, durations, classified failures; never prompt or answer text).
// Every record of every run goes through one writer, which checks it,
// brings it into its stored form and appends it under one process-wide
// lock; the feedback diagnostics read the recent records back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::base {

inline constexpr std::string_view kRuntimeTraceFileName = "agent-runtime-events.jsonl";
inline constexpr std::string_view kRuntimeTracePreviousFileName = "agent-runtime-events.jsonl.1";
// A file of this many bytes or more is moved aside before the next append.
inline constexpr std::uint64_t kRuntimeTraceRotateBytes = 2'097'152;

// One record: a JSON object whose "event" is "request_started", "retry",
// "turn_finished" or "request_finished", with the common keys
// (schema_version, ts, surface, request_id, runtime) and its variant's keys.
using RuntimeTraceEvent = core::Json;

// The record with its keys in the file's order (unknown keys dropped), or
// why it is no record.
std::expected<RuntimeTraceEvent, std::string> check_runtime_trace_event(const core::Json& value);
// One line of the file (without its line feed) read as a record.
std::expected<RuntimeTraceEvent, std::string> parse_runtime_trace_line(std::string_view line);

// The stored form: ids as reference labels unless known or safe, error
// texts redacted and cut, the time re-rendered. Applying it twice changes
// nothing more.
RuntimeTraceEvent normalize_runtime_trace_event(const RuntimeTraceEvent& event);

// 1 to 64 bytes of ASCII letters, digits and "-./:_", with no run of
// letters and digits longer than 19.
bool is_plain_trace_token(std::string_view text);
// An error code as the trace keeps it: a known runtime code as it is, a
// plain token unchanged by redaction, else "provider_http_<status>", else
// the redacted code's reference label.
std::string sanitize_trace_error_code(std::string_view code, std::optional<std::uint16_t> http_status);
// A runtime version as the trace may show it: 2 to 4 dot-separated groups
// of 1 to 6 digits with an optional short suffix, trimmed; anything else
// its reference label.
std::optional<std::string> trace_version_text(const std::optional<std::string>& text);
// Whether a provider's error code looks like it carries a secret.
bool matches_secret_marker(std::string_view text);
// The record's time, when its `ts` is RFC 3339.
std::optional<core::SystemTime> trace_time_of(const RuntimeTraceEvent& event);

// Normalises and appends one record to the trace in `logs_dir`, moving a
// full file to ".1" first. A record that is no record, or a failed write,
// is dropped with one diagnostic log line.
void append_runtime_trace_event(const std::filesystem::path& logs_dir, const RuntimeTraceEvent& event);
// The same into the logs folder of the running variant's data root; when
// that root cannot be resolved the record is dropped silently.
void record_runtime_trace(const RuntimeTraceEvent& event);

// The records of the last day of at most 10 requests (troubled ones first,
// then the most recent), each request's in time order, at most 200.
std::expected<std::vector<RuntimeTraceEvent>, std::string> read_runtime_traces(
    const std::filesystem::path& logs_dir, const core::Clock& clock = core::system_clock_instance());
// The same from the running variant's data root; the failure is the
// `AppDataError` text of what could not be resolved or opened.
std::expected<std::vector<RuntimeTraceEvent>, std::string> read_runtime_traces();

}  // namespace qm::base

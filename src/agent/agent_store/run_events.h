// The events a run records: their payloads, the tool-execution display
// shown for a tool call, and the checked append of an event to its run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/tool_preview.h"
#include "foundation/db/connection.h"

namespace qm::agent_store {

enum class RunEventPersistence { durable, diagnostic };

struct DeliveryGateFindingDisplay {
    std::string code, detail;
};
struct DeliveryGateTraceSummary {
    uint32_t finding_count = 0;
};
struct ToolExecutionArgs {
    std::optional<int64_t> iteration;
    std::optional<std::string> outcome, query, keyword, site, region, effect_level, fgmc, ftnum, url, proxy,
        document_id, title, law_name, article_number;
    std::optional<std::vector<std::string>> citations;
    std::optional<std::string> from, to;
    std::optional<std::vector<std::string>> articles;
    std::optional<std::string> relative_path, as_of_date;
    // A remote browser session's steps: the action, and for a page address a
    // space and the address ("open https://…").
    std::optional<std::vector<std::string>> steps;
};
struct ToolExecutionDisplay {
    ToolExecutionArgs args;
    bool kb_hit = false;
    uint32_t credits_used = 0;
    bool success = false;
    std::optional<std::string> error_short;
    std::optional<ToolExecutionPreview> result_preview;
    std::vector<DeliveryGateFindingDisplay> delivery_gate_findings;
    std::optional<DeliveryGateTraceSummary> delivery_gate_trace;
    int64_t started_at_ms = 0, finished_at_ms = 0;
};
// The copy shown without its gate findings.
ToolExecutionDisplay summarize_tool_display(const ToolExecutionDisplay& display);

// The one JSON form of a display, stored in a tool_execution payload and
// shown by the workbench: its keys in their order, an absent value and an
// empty list left out (so a bare display has exactly six keys).
Json tool_execution_display_to_json(const ToolExecutionDisplay& display);
// The same keys written into `out` after the keys it already holds: the
// flattened form of a tool-call record.
void append_tool_execution_display(Json& out, const ToolExecutionDisplay& display);
// The same, the display's strings moved into `out`.
void append_tool_execution_display(Json& out, ToolExecutionDisplay&& display);
// Reads a display back. Unknown keys are skipped and null reads as absent;
// a missing "kb_hit", "credits_used", "success", "started_at_ms" or
// "finished_at_ms" is refused ("missing field `kb_hit`"), as is a value of
// another type; `result_preview` is read by the preview's own reader.
std::expected<ToolExecutionDisplay, std::string> tool_execution_display_from_json(const Json& value);

namespace payload {
struct Accepted {};
struct Reasoning {
    std::string phase;
};
struct Retry {
    uint32_t attempt = 0;
    std::string reason_code;
};
struct Heartbeat {};
struct Turn {
    std::string phase;
};
struct AgentStep {
    std::string step_kind;
    std::optional<std::string> first_tool, first_reason;
};
struct Compaction {
    int64_t source_revision = 0, target_revision = 0;
};
struct ControlAck {
    std::string control, outcome;
};
struct ToolExecution {
    std::string tool_name, outcome;
    std::optional<ToolExecutionDisplay> display;
};
}  // namespace payload

using RunEventPayload = std::variant<payload::Accepted, payload::Reasoning, payload::Retry, payload::Heartbeat,
                                     payload::Turn, payload::AgentStep, payload::Compaction, payload::ControlAck,
                                     payload::ToolExecution>;

std::string_view run_event_type(const RunEventPayload& p);
Json run_event_payload_to_json(const RunEventPayload& p);
// Decodes one payload from the whole of a `payload_json` text: the "kind"
// tag with its fields (a tool execution's "outcome" is empty when missing,
// its display optional). Invalid JSON, a repeated key, trailing text, an
// unknown kind or a missing or mistyped field is the decode error.
std::expected<RunEventPayload, std::string> parse_run_event_payload(std::string_view text);
// The record of one tool call as the workbench shows it: "tool_call_id"
// (left out when none), "tool", "outcome", then the display's keys.
Json tool_execution_record_from_payload(const payload::ToolExecution& execution,
                                        const std::optional<std::string>& tool_call_id);
// The same, the payload's strings moved into the record.
Json tool_execution_record_from_payload(payload::ToolExecution&& execution,
                                        const std::optional<std::string>& tool_call_id);
// Whether `code` (the text after "run_failed:") is one of the failure codes
// a run may end with: the twenty names, or "provider_http_" and a status
// from 400 to 599.
bool is_run_failure_code(std::string_view code);

struct NewRunEvent {
    RunEventPayload payload;
    std::string session_id;
    std::optional<std::string> turn_id, tool_call_id;
    RunEventPersistence persistence = RunEventPersistence::durable;
};
struct StoredRunEvent {
    std::string run_id;
    int64_t sequence = 0;
    int64_t schema_version = 1;
    std::string event_type;
    RunEventPersistence persistence = RunEventPersistence::durable;
    std::string session_id;
    std::optional<std::string> turn_id, tool_call_id;
    RunEventPayload payload;
    std::string occurred_at;
};

NewRunEvent tool_execution_event(std::string session_id, std::string turn_id, std::string tool_call_id,
                                 std::string tool_name, std::string outcome);
NewRunEvent tool_execution_event_with_display(std::string session_id, std::string turn_id, std::string tool_call_id,
                                              std::string tool_name, std::string outcome,
                                              ToolExecutionDisplay display);
RepoResult<void> validate_run_event(const NewRunEvent& event);
RepoResult<StoredRunEvent> append_run_event(db::Connection& conn, std::string_view run_id, const NewRunEvent& event);

}  // namespace qm::agent_store

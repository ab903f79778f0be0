// The runtime's messages to the host (runtime -> host): the run stream,
// tools, completion, health, catalog, sign-in and direct chat, and the two
// unions a line decodes into.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/runtime_records.h"
#include "foundation/core/json.h"

namespace qm::agent_protocol {

namespace msg {
// Opens a run's stream. It has every member of DirectReady plus session_file and active_tools, so
// a member added to one of the two usually belongs in the other as well.
struct Ready {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id, sidecar_version, pi_sdk_version;
    ExactRuntimeProvenance runtime_provenance;
    std::optional<std::string> session_file;
    // Absent and empty are different values: nullopt says that the message gave no list, an empty
    // vector that it gave one with no tool in it. Test has_value() before looping.
    std::optional<std::vector<std::string>> active_tools;
};
struct TurnStart { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; };
struct TurnEnd { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; std::uint64_t elapsed_ms = 0; };
// Same members as Reasoning, yet a type of its own: the two stay separate alternatives of the
// unions, so a visitor can tell answer text from reasoning by type alone.
struct Delta { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, content; };
struct Reasoning { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, content; };
struct Heartbeat {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
};
// Both control and state are open strings, not enums, so code that compares them needs a branch
// for a value it does not know.
struct ControlAck { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, control, state; };
// Reports how much work is still open in a run. Its defaults (not streaming, four zero counters)
// read as a run with nothing left to do, so code that builds one must fill in every counter it
// knows of.
struct SettledCandidate {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    bool streaming = false;
    std::uint32_t queued_inputs = 0, active_retries = 0, active_compactions = 0, continuations = 0;
};
// Pairs with RetryFinished through request_id and attempt. Both unions hold this type, at index 8
// in the run union and at index 5 in the direct one, so an index means something only together
// with its union.
struct RetryStarted {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id;
    std::uint32_t attempt = 0, max_attempts = 0;
    std::uint64_t delay_ms = 0;
    std::string error_message;
    std::optional<PiProviderRejectionV1> provider_rejection;
};
// Success starts as false, so a value left unfilled reads as a failed retry. The error text is
// optional here, where RetryStarted has a plain string.
struct RetryFinished {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id;
    std::uint32_t attempt = 0;
    bool success = false;
    std::optional<std::string> error_message;
    std::optional<PiProviderRejectionV1> provider_rejection;
};
// The args stay a raw Json value because their shape depends on the tool. This type checks nothing
// about them; whoever handles the tool has to.
struct ToolRequest { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, tool_call_id, tool; Json args; };
// DelegationComplete answers with the same delegation_id. The request names the parent run and the
// completion the child run, so that id is what links the two runs.
struct DelegationRequest {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, delegation_id, parent_run_id;
    std::uint32_t child_slot = 0;
    std::string agent, task;
    std::vector<std::string> requested_capabilities;
    // The current depth travels beside its limit. The struct does not compare them, so a depth of
    // 3 under a limit of 2 can be held and has to be caught by the reader.
    std::uint32_t depth = 0, manifest_max_depth = 0;
};
struct DelegationComplete {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, delegation_id, child_run_id;
    bool success = false;
    std::uint64_t input_tokens = 0, output_tokens = 0;
};
// Shares tool_call_id and tool with ToolRequest, which allows a match to the call. Unlike the
// success flags elsewhere, is_error starts as false, so an unfilled value reads as a call that
// went well.
struct ToolComplete {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, tool_call_id, tool;
    bool is_error = false;
    std::optional<std::string> result_preview;
};
struct RequiredFinalToolNudged { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, tool_name; };
struct CompactionEnd {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id, reason, summary, first_kept_entry_id, compaction_event_id;
    std::uint64_t folded_through_revision = 0, tokens_before = 0;
    // Optional because zero is a possible estimate: without a value there is no estimate, which is
    // not the same as an empty context.
    std::optional<std::uint64_t> estimated_tokens_after;
};
struct AskUser { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, tool_call_id; Json args; };
struct TodoUpdate { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; Json todos; };
// Tokens and milliseconds together give a rate: 300 tokens in 2000 ms are 150 per second. The
// duration starts at zero, so check it before dividing.
struct GenerationStats {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id;
    std::uint64_t output_tokens = 0, duration_ms = 0;
    // Three states: absent, false and true. A plain if (estimated) asks only whether a value is
    // there; use value_or(false) to ask what it says.
    std::optional<bool> estimated;
};
struct HostToolCall {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, tool_call_id;
    std::optional<std::string> native_tool_call_id;
    std::string tool;
    Json args;
};
// The two entry containers come first, so positional initialisation starts with them and not with
// the protocol version. The vector keeps the order of the entries; the map is sorted by its key
// and cannot give that order back.
struct Done {
    std::vector<std::string> assistant_entry_ids;
    std::map<std::string, std::string> assistant_entry_hashes;
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, content, stop_reason;
    PiUsage usage;
    std::optional<std::uint64_t> context_tokens;
    std::optional<PiContextBreakdown> context_breakdown;
    std::optional<std::uint64_t> generation_output_tokens, generation_ms;
    std::optional<bool> generation_estimated;
};
// The context_tokens member is a plain number here but optional in Done, so code that serves both
// must handle the missing case for Done only.
struct NativeCompactionEnd {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id;
    std::uint64_t context_tokens = 0;
    std::optional<PiContextBreakdown> context_breakdown;
};
struct OperationComplete { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, operation; };
// The request_id is optional here, and Health and Catalog have none at all. Code that visits the
// whole union therefore cannot assume that a message belongs to a request.
struct Error {
    std::uint32_t protocol_version = kProtocolVersion;
    std::optional<std::string> request_id;
    std::string code, message;
    std::optional<PiProviderRejectionV1> provider_rejection;
};
struct Health {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string sidecar_version, pi_sdk_version, platform, arch;
    PiRuntimeCapabilities capabilities;
    ExactRuntimeProvenance runtime_provenance;
};
struct Catalog { std::uint32_t protocol_version = kProtocolVersion; std::vector<PiProviderSummary> providers; };
struct CredentialWritebackSent {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, provider_id, credential_handle;
    // Signed, while the session revisions are unsigned. Comparing the two directly converts this
    // one, and -1 would become the largest 64-bit number.
    std::int64_t revision = 0;
    std::string state;
};
struct AuthPrompt {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, prompt_id, prompt_type, message;
    std::optional<std::string> placeholder;
    std::optional<std::vector<PiAuthOption>> options;
};
struct AuthInfo {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, message;
    std::optional<std::vector<PiAuthLink>> links;
};
struct AuthUrl { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, url; std::optional<std::string> instructions; };
struct AuthDeviceCode {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, user_code, verification_uri;
    // Both are whole seconds, while the delays and durations of the run stream are milliseconds:
    // an interval of 5 here is 5000 there.
    std::optional<std::uint64_t> interval_seconds, expires_in_seconds;
};
struct AuthProgress { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, message; };
struct AuthSuccess {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, provider_id, credential_handle;
    std::int64_t revision = 0;
    std::string state;
};
struct AuthError { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, message; };
struct AuthCancelled { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; };

// The direct-chat kinds that differ from their run-stream namesakes.
struct DirectReady {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id, sidecar_version, pi_sdk_version;
    ExactRuntimeProvenance runtime_provenance;
};
// Ends a direct chat with the text, the stop reason and the usage. Done adds entry ids and hashes,
// context figures and generation figures to these, so a handler written for Done cannot take this
// type unchanged.
struct DirectDone {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, content, stop_reason;
    PiUsage usage;
};
}  // namespace msg

// The 35 kinds, in their declared order (the index is the kind's number).
using PiSidecarMessage =
    std::variant<msg::Ready, msg::TurnStart, msg::TurnEnd, msg::Delta, msg::Reasoning, msg::Heartbeat,
                 msg::ControlAck, msg::SettledCandidate, msg::RetryStarted, msg::RetryFinished, msg::ToolRequest,
                 msg::DelegationRequest, msg::DelegationComplete, msg::ToolComplete, msg::RequiredFinalToolNudged,
                 msg::CompactionEnd, msg::AskUser, msg::TodoUpdate, msg::GenerationStats, msg::HostToolCall,
                 msg::Done, msg::NativeCompactionEnd, msg::OperationComplete, msg::Error, msg::Health, msg::Catalog,
                 msg::CredentialWritebackSent, msg::AuthPrompt, msg::AuthInfo, msg::AuthUrl, msg::AuthDeviceCode,
                 msg::AuthProgress, msg::AuthSuccess, msg::AuthError, msg::AuthCancelled>;

// The ten kinds of a direct chat, in their declared order.
using PiDirectSidecarMessage =
    std::variant<msg::DirectReady, msg::TurnStart, msg::TurnEnd, msg::Delta, msg::Reasoning, msg::RetryStarted,
                 msg::RetryFinished, msg::DirectDone, msg::Error, msg::CredentialWritebackSent>;

}  // namespace qm::agent_protocol

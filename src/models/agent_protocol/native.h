// Native mode of the runtime: the `native_start` request that opens a run
// of an independent session, and the session file the runtime keeps for it
// (one JSON record per line), with the content hash both ends compute for
// an assistant entry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/requests.h"
#include "foundation/core/json.h"

namespace qm::agent_protocol {

struct NativeImageInput {
    std::string data_base64, mime_type;
};

struct NativeAvailableModel {
    std::string provider_id, provider_name, model_id, name;
};

// Members in the order they are written; an absent member is left out.
struct NativeStartRequest {
    std::string type = "native_start";
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id;
    SortedJson runtime_provenance;
    PiCredentialBinding credential_binding;
    std::string cwd, session_file, append_system_prompt;
    std::optional<std::string> operation;  // "start", "resume-from-checkpoint", "compact-only"
    std::string user_message;
    std::optional<std::vector<NativeImageInput>> images;
    std::optional<std::vector<NativeAvailableModel>> available_models;
    std::optional<std::vector<std::string>> additional_skill_paths, enabled_host_tools, protected_roots;
    std::optional<bool> read_only, ephemeral;
    std::optional<std::vector<std::string>> host_tool_allowlist;
    std::optional<std::string> workspace_scope, bankruptcy_output_dir;
    PiModelRef model;
    // Descriptions of enabled host tools that the runtime's own table lacks.
    std::optional<std::vector<PiToolDefinition>> host_tool_definitions;
};

// The compact line (without its line feed).
std::string write_native_start(const NativeStartRequest& request);
std::expected<NativeStartRequest, core::JsonError> decode_native_start(const Json& value);

// ---------------------------------------------------------------- session file

struct SessionToolCall {
    std::string id, name;
    Json arguments = Json::object();
};

struct SessionMessage {
    std::string role;  // "user", "assistant", "toolResult"
    std::string text;
    std::vector<NativeImageInput> images;      // user
    std::vector<SessionToolCall> tool_calls;   // assistant
    std::optional<std::string> stop_reason;    // assistant
    std::string tool_call_id, tool_name;       // toolResult
    bool is_error = false;                     // toolResult
    bool is_error_given = false;               // toolResult: `isError` was a boolean
};

// "session" (the first line: `cwd`), "message", or "compaction" (`summary`:
// what the records before it said; a reader starts from the last one).
struct SessionRecord {
    std::string type, id, timestamp;
    std::optional<std::string> cwd;
    std::optional<SessionMessage> message;
    std::optional<std::string> summary;
};

// One record as one compact line, without its line feed.
std::string write_session_record(const SessionRecord& record);
// A line of a session file; none for an empty line, a line that is not JSON
// (a last line still being written) or one of another shape.
std::optional<SessionRecord> read_session_record(std::string_view line);
// The record of a line already read as a value (what read_session_record
// gives for that line's text); the value's strings are moved out.
std::optional<SessionRecord> read_session_record_value(Json& value);
// A message object as the records carry it under `message`; none unless it
// is an object with a string `role`.
std::optional<SessionMessage> read_session_message(Json& value);
// Every readable record of the file in order; an unreadable file is an error.
std::expected<std::vector<SessionRecord>, std::string> read_session_file(const std::filesystem::path& path);

// What an assistant entry says: its text blocks, joined without separator.
std::string session_entry_content(const SessionMessage& message);
// The same, taking the text out of a message no longer needed.
std::string session_entry_content(SessionMessage&& message);
// The lower-case hexadecimal SHA-256 of an entry's content.
std::string session_entry_hash(std::string_view content);
// The assistant entries of a session file: entry id to content.
std::expected<std::map<std::string, std::string>, std::string> read_assistant_entries(
    const std::filesystem::path& path);

}  // namespace qm::agent_protocol

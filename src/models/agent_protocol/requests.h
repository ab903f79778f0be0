// The host's requests to the runtime (host -> runtime): the records of a
// start frame, the run and direct start frames, the requests of one union,
// and their writers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/agent_protocol/agent_protocol.h"

namespace qm::agent_protocol {

// The binding carries its own run id, session id and epoch next to those of the start frame that
// holds it, and nothing in these types keeps the two sets equal. Code that fills a frame has to
// fill both.
struct PiCredentialBinding {
    std::string run_id, session_id, invocation_id;
    std::uint64_t run_epoch = 0;
    std::string provider_id, credential_handle;
    std::int64_t revision = 0;
    std::int64_t expires_at_unix_ms = 0;
};

// Each message carries a revision, which a direct start's history has no place for. A revision
// left unset is 0, not absent.
struct PiHistoryMessage {
    std::string role, content;
    std::uint64_t host_projection_revision = 0;
};
struct PiDirectHistoryMessage {
    std::string role, content;
};
// The manifest is optional in the start frame, so a missing one is distinct from one holding the
// defaults of depth 1 and 8 spawns.
struct PiDelegationManifest {
    std::uint32_t max_depth = 1, max_spawns = 8;
};
// tools.cpp fills this record by position: name, description, parameters, mutating. The first two
// have the same type, so swapping them here would still compile and would silently exchange the
// texts.
struct PiToolDefinition {
    std::string name, description;
    SortedJson parameters;
    bool mutating = false;
};
struct PiSkillSnapshotBinding {
    std::uint32_t schema_version = 1;
    std::string snapshot_id, revision_id, content_sha256;
};
// The strings on the first line are plain and so empty when unset, while the instruction text, its
// hash and the snapshot binding can be absent altogether.
struct PiFrozenSkill {
    std::string name, description, file_path, base_dir, source, version, sha256;
    std::optional<std::string> instruction_content, instruction_sha256;
    std::optional<PiSkillSnapshotBinding> snapshot_binding;
};
struct PiTokenizerBinding {
    std::uint32_t schema_version = 1;
    std::string capability_snapshot_id, provider_id, model_id, catalog_revision, catalog_entry_sha256, tokenizer_id,
        tokenizer_version, tokenizer_sha256, runtime_source_tree_sha256, safety_strategy;
};
// A round names its units and pages by reference and holds no text itself. The estimate belongs to
// this one round, whereas the token limits stand once in the layered input for all rounds.
struct PiLayeredRound {
    std::uint32_t round_index = 0;
    std::vector<std::string> unit_refs, page_refs;
    std::uint64_t estimated_tokens = 0;
};
struct PiLayeredInput {
    std::uint32_t schema_version = 1;
    PiTokenizerBinding tokenizer_binding;
    std::uint64_t max_input_tokens_per_round = 0, prompt_tokens = 0, output_tokens = 0, safety_tokens = 0;
    std::vector<PiLayeredRound> rounds;
};
struct PiCompactionSettings {
    std::uint32_t reserve_tokens = 0, keep_recent_tokens = 0;
};
// Only the optional fields can say "not given". The context window and max_tokens read 0 when
// nobody set them, and an absent input list differs from an empty one.
struct PiCustomModel {
    std::string base_url;
    bool auth_header = true;
    bool reasoning = false;
    std::uint32_t context_window = 0, max_tokens = 0;
    WireFloat temperature;
    std::optional<std::vector<std::string>> input;
    std::map<std::string, std::string> headers;
    SortedJson compat;
    std::optional<PiCompactionSettings> compaction;
    std::optional<std::string> thinking_replay_field;
};
// The thinking level sits on the reference itself and not in the custom block, so a model without
// a custom block can have one too.
struct PiModelRef {
    std::string provider_id, model_id;
    std::optional<std::string> thinking_level;
    std::optional<PiCustomModel> quillmark_custom;
};
struct PiCompactionSummary {
    std::string summary;
    std::uint64_t folded_through_revision = 0;
};
struct PiRequiredFinalTool {
    std::string tool_name, nudge_message;
};

// The operation field is a plain string and accepts any text, so code should use these three
// constants. Their values go into the frame, and changing one changes the protocol.
inline constexpr std::string_view kOperationStart = "start";
inline constexpr std::string_view kOperationResume = "resume-from-checkpoint";
inline constexpr std::string_view kOperationCompactOnly = "compact-only";

struct PiStartRequest {
    std::uint32_t protocol_version = kProtocolVersion;
    // Braces are needed here because the conversion from string_view to std::string is explicit;
    // an initializer written with an equals sign would not compile.
    std::string operation{kOperationStart};
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id;
    SortedJson runtime_provenance;
    PiCredentialBinding credential_binding;
    std::string system_prompt;
    std::vector<PiHistoryMessage> history;
    // The message and its revision are two separate optionals, so the type permits one without the
    // other. An absent message also differs from an empty one.
    std::optional<std::string> user_message;
    std::optional<std::uint64_t> input_host_projection_revision;
    std::optional<PiCompactionSummary> compaction_summary;
    std::optional<PiDelegationManifest> delegation_manifest;
    std::optional<std::vector<std::string>> frozen_input_modalities;
    PiModelRef model;
    std::vector<PiToolDefinition> tools;
    std::vector<PiFrozenSkill> skills;
    std::optional<PiLayeredInput> layered_input;
    std::optional<PiRequiredFinalTool> required_final_tool;
    // The caller's sampling for every model turn of the run; absent: the
    // model's own (a custom model's frozen values, else the provider's).
    std::optional<WireFloat> temperature;
    // Absent means the caller set no limit. That is distinct from 0, which this field could also
    // hold.
    std::optional<std::uint32_t> max_tokens;
};

// Unlike the run start, this frame has no operation, tools, skills, layered input or compaction
// summary. User message, temperature and max_tokens are plain fields here, so a caller has to set
// them: an untouched max_tokens is 0, not absent.
struct PiDirectStartRequest {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id;
    SortedJson runtime_provenance;
    PiCredentialBinding credential_binding;
    std::string system_prompt;
    std::vector<PiDirectHistoryMessage> history;
    std::string user_message;
    PiModelRef model;
    WireFloat temperature;
    std::uint32_t max_tokens = 0;
};

// The requests that are kinds of one union (the start frames and the
// credential frames are records of their own).
namespace req {
// Several requests have the same fields, such as this one and CatalogRequest. The C++ type held by
// the variant is what tells them apart, so they can't be merged into one struct.
struct HealthCheck { std::uint32_t protocol_version = kProtocolVersion; };
struct CatalogRequest { std::uint32_t protocol_version = kProtocolVersion; };
struct AuthStart {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, provider_id, auth_type;
    PiCredentialBinding credential_binding;
    std::optional<std::string> device_id;
};
struct AuthCancel { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; };
struct ImageBlock { std::string type = "image", data, mime_type, sha256; };
// The list has a schema version of its own, separate from the protocol version of the tool result
// that carries it.
struct ContentBlocks {
    std::uint32_t schema_version = 1;
    std::vector<ImageBlock> blocks;
};
struct ToolResult {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, tool_call_id, content;
    bool is_error = false, kb_hit = false;
    std::uint32_t credits_used = 0;
    std::optional<ContentBlocks> content_blocks;
};
// The child has its own task and session ids and a whole credential binding of its own, beside the
// id of the parent run.
struct ChildBinding {
    std::string parent_run_id;
    std::uint32_t child_slot = 0;
    std::string child_task_id, child_session_id, capability_snapshot_id;
    PiCredentialBinding credential_binding;
};
// A default-constructed answer refuses, since authorized starts as false. The child binding and
// the error are independent optionals, so the type itself does not force a binding on approval or
// an error on refusal.
struct DelegationAuthorization {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, delegation_id;
    bool authorized = false;
    std::optional<ChildBinding> child_binding;
    std::optional<std::string> error;
};
struct Cancel { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; };
struct ImageInput { std::string data_base64, mime_type; };
struct Steer {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, content;
    std::vector<ImageInput> images;  // left out when empty
};
// This has the same identifying fields as ToolResult but no credits, knowledge flag or content
// blocks. It is a separate alternative of the variant, so a value of one type can't stand in for
// the other.
struct HostToolResult {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, tool_call_id, content;
    bool is_error = false;
};
struct Pause { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; };
}  // namespace req

using PiHostRequest = std::variant<req::HealthCheck, req::CatalogRequest, req::AuthStart, req::AuthCancel,
                                   req::ToolResult, req::DelegationAuthorization, req::Cancel, req::Steer,
                                   req::HostToolResult, req::Pause>;

// Appends the compact object, "type" first, without the line feed.
void serialize_host_request(const PiHostRequest& request, std::string& out);
// The two start frames are not alternatives of PiHostRequest and can't go through
// serialize_host_request, so each has its own writer.
void write_pi_start_request(const PiStartRequest& request, std::string& out);
void write_pi_direct_start_request(const PiDirectStartRequest& request, std::string& out);

}  // namespace qm::agent_protocol

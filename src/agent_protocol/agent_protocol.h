// The line protocol between the program and the agent runtime process, used
// by both ends: the runtime's messages (the run stream, tools, completion,
// health, catalog, sign-in, direct chat) with their strict decoders, the
// host's requests with their writers, the credential frames, the runtime's
// release record, and the checks either side makes before it trusts a line.
//
// Every line is one compact JSON object. Decoding is lenient about member
// order and unknown members, strict about everything else: a repeated field,
// a missing required field, a value of the wrong type or range refuses the
// whole line, and nothing is ever coerced or repaired.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace qm::agent_protocol {

using core::Json;

inline constexpr std::uint32_t kProtocolVersion = 4;

// A JSON value that is written with the members of every object in ascending
// byte order of their names, whatever order it was built in.
struct SortedJson {
    Json value;
    friend bool operator==(const SortedJson&, const SortedJson&) = default;
};

// A float on the wire: written in its shortest form, null when not finite.
struct WireFloat {
    double value = 0.0;
};

// ---------------------------------------------------------------- records

struct PiUsage {
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0, total_tokens = 0;
};

struct PiProviderRejectionV1 {
    std::uint32_t schema_version = 1;
    std::uint16_t status = 0;
    std::string code;
    bool retryable = false;
};

struct PiContextBreakdownDetail {
    std::string name;
    std::uint64_t tokens = 0;
    std::optional<std::uint64_t> count;
};
struct PiContextBreakdownItem {
    std::string key;
    std::uint64_t tokens = 0;
    std::optional<std::uint64_t> count;
    std::optional<std::vector<PiContextBreakdownDetail>> details;
};
struct PiContextBreakdown {
    std::vector<PiContextBreakdownItem> items;
    bool calibrated = false;
    std::optional<std::uint64_t> reserve_tokens;
};

struct PiSubagentsCapability {
    std::string package;
    std::string version;
    bool child_mode = false;
};
struct PiRuntimeCapabilities {
    std::optional<bool> direct_chat;
    std::optional<bool> host_owned_settlement;
    std::optional<PiSubagentsCapability> subagents;
};

struct PiModelCost {
    double input = 0, output = 0, cache_read = 0, cache_write = 0;
};
struct PiModelSummary {
    std::string id;
    std::string name;
    std::string api;
    bool reasoning = false;
    std::vector<std::string> thinking_levels;
    std::uint32_t context_window = 0;
    std::uint32_t max_tokens = 0;
    std::vector<std::string> input;
    std::optional<PiModelCost> cost;
};
struct PiProviderSummary {
    std::string id;
    std::string name;
    std::vector<std::string> auth_types;
    std::vector<PiModelSummary> models;
};

struct PiAuthOption {
    std::string id;
    std::string label;
    std::optional<std::string> description;
};
struct PiAuthLink {
    std::string url;
    std::optional<std::string> label;
};

struct PackageProvenance {
    std::string name, version, integrity, git_head, license;
    friend bool operator==(const PackageProvenance&, const PackageProvenance&) = default;
};
struct VendoredFileProvenance {
    std::string path, sha256;
    friend bool operator==(const VendoredFileProvenance&, const VendoredFileProvenance&) = default;
};
struct VendoredJsProvenance {
    std::string name, version, source_commit, integrity;
    std::vector<VendoredFileProvenance> files;
    friend bool operator==(const VendoredJsProvenance&, const VendoredJsProvenance&) = default;
};
struct ExactRuntimeProvenance {
    std::string runtime_version;
    std::string pi_sdk_version;
    std::string bun_version;
    std::uint32_t protocol_version = 0;
    std::uint32_t projection_schema_version = 0;
    std::string minimum_quillmark_version;
    std::string compatible_quillmark_range;
    std::string adoption_mode;
    std::string source_repository;
    std::string source_release_tag;
    std::string source_commit;
    std::string sidecar_commit;
    std::string sidecar_commit_relation;
    std::string sidecar_source_tree_sha256;
    std::string lockfile_sha256;
    std::string model_capability_catalog_revision;
    std::vector<PackageProvenance> packages;
    std::vector<VendoredJsProvenance> vendored_js;
    std::optional<std::string> third_party_notices_path;
    std::string third_party_notices_sha256;
    std::uint32_t unresolved_license_count = 0;
    std::string compiled_artifact_target;
    std::optional<std::string> compiled_artifact_path;
    std::string compiled_artifact_sha256;
    friend bool operator==(const ExactRuntimeProvenance&, const ExactRuntimeProvenance&) = default;
};

// ---------------------------------------------------------------- runtime → host

namespace msg {
struct Ready {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id, sidecar_version, pi_sdk_version;
    ExactRuntimeProvenance runtime_provenance;
    std::optional<std::string> session_file;
    std::optional<std::vector<std::string>> active_tools;
};
struct TurnStart { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; };
struct TurnEnd { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; std::uint64_t elapsed_ms = 0; };
struct Delta { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, content; };
struct Reasoning { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, content; };
struct Heartbeat {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
};
struct ControlAck { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, control, state; };
struct SettledCandidate {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, run_id;
    std::uint64_t run_epoch = 0;
    std::string session_id;
    std::uint64_t session_revision = 0;
    bool streaming = false;
    std::uint32_t queued_inputs = 0, active_retries = 0, active_compactions = 0, continuations = 0;
};
struct RetryStarted {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id;
    std::uint32_t attempt = 0, max_attempts = 0;
    std::uint64_t delay_ms = 0;
    std::string error_message;
    std::optional<PiProviderRejectionV1> provider_rejection;
};
struct RetryFinished {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id;
    std::uint32_t attempt = 0;
    bool success = false;
    std::optional<std::string> error_message;
    std::optional<PiProviderRejectionV1> provider_rejection;
};
struct ToolRequest { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, tool_call_id, tool; Json args; };
struct DelegationRequest {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, delegation_id, parent_run_id;
    std::uint32_t child_slot = 0;
    std::string agent, task;
    std::vector<std::string> requested_capabilities;
    std::uint32_t depth = 0, manifest_max_depth = 0;
};
struct DelegationComplete {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, delegation_id, child_run_id;
    bool success = false;
    std::uint64_t input_tokens = 0, output_tokens = 0;
};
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
    std::optional<std::uint64_t> estimated_tokens_after;
};
struct AskUser { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, tool_call_id; Json args; };
struct TodoUpdate { std::uint32_t protocol_version = kProtocolVersion; std::string request_id; Json todos; };
struct GenerationStats {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id;
    std::uint64_t output_tokens = 0, duration_ms = 0;
    std::optional<bool> estimated;
};
struct HostToolCall {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id, tool_call_id;
    std::optional<std::string> native_tool_call_id;
    std::string tool;
    Json args;
};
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
struct NativeCompactionEnd {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string request_id;
    std::uint64_t context_tokens = 0;
    std::optional<PiContextBreakdown> context_breakdown;
};
struct OperationComplete { std::uint32_t protocol_version = kProtocolVersion; std::string request_id, operation; };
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

// The "type" of a message ("ready", "delta", ...).
std::string_view sidecar_message_type(const PiSidecarMessage& message);
std::string_view direct_message_type(const PiDirectSidecarMessage& message);

// One line of the runtime's standard output (without its line feed). The
// error is the reader's one-line description ("missing field `usage`", ...).
std::expected<PiSidecarMessage, core::JsonError> decode_sidecar_message(std::string_view line);
// The same for a value parsed already; repeated keys are refused here too when
// the value comes from `parse_sidecar_line` (which keeps them).
std::expected<PiSidecarMessage, core::JsonError> decode_sidecar_message_value(const core::ParsedJson& value);
std::expected<PiSidecarMessage, core::JsonError> decode_sidecar_message_value(const Json& value);
// Parses a line for a reader that looks at it before decoding, keeping
// repeated keys so that decoding still refuses them.
std::expected<core::ParsedJson, core::JsonError> parse_sidecar_line(std::string_view line);
std::expected<PiDirectSidecarMessage, core::JsonError> decode_direct_sidecar_message(std::string_view line);

// Writes a message as one compact line (without the line feed), "type" first.
std::string encode_sidecar_message(const PiSidecarMessage& message);
std::string encode_direct_sidecar_message(const PiDirectSidecarMessage& message);

// The reply checks: version 4, the pending request's id, a valid rejection.
std::expected<void, std::string> check_sidecar_reply(const PiSidecarMessage& message, std::string_view request_id);
std::expected<void, std::string> check_direct_sidecar_reply(const PiDirectSidecarMessage& message,
                                                            std::string_view request_id);
std::expected<void, std::string> check_provider_rejection(const PiProviderRejectionV1& rejection);

// The credential bundle the runtime receives.
struct PiCredentialApiKey {
    std::optional<std::string> key;
    std::map<std::string, std::string> env;
};
struct PiCredentialOAuth {
    std::string access, refresh;
    std::uint64_t expires = 0;
};
using PiCredential = std::variant<PiCredentialApiKey, PiCredentialOAuth>;
std::expected<PiCredential, core::JsonError> decode_pi_credential(std::string_view text);
std::string encode_pi_credential(const PiCredential& credential);

// ---------------------------------------------------------------- provenance

// The repository our runtime's source comes from (a constant of the build).
inline constexpr std::string_view kExpectedSourceRepository = "https://github.com/quillmark/quillmark";
// The host's own compiled-artifact target ("linux-x86_64" on this platform).
std::string_view host_artifact_target();
// The platform and arch a runtime on this host reports ("linux", "x64").
std::string_view host_runtime_platform();
std::string_view host_runtime_arch();

struct RuntimeProvenanceError {
    enum class Kind { Json, Field, Mismatch };
    Kind kind = Kind::Json;
    std::string detail;
    // "Runtime provenance JSON 无效:…", "Runtime provenance 字段无效:…",
    // "Runtime provenance 不一致".
    std::string text() const;
};

// Nothing, or the name of the first offending field.
std::expected<void, std::string> validate_exact_runtime_provenance(const ExactRuntimeProvenance& provenance);
std::expected<ExactRuntimeProvenance, RuntimeProvenanceError> parse_exact_runtime_provenance(std::string_view text);
// Members in byte order of their names at every level (the stored value).
Json exact_runtime_provenance_to_json(const ExactRuntimeProvenance& provenance);
// Members in the record's own order (as a session projection writes it).
Json exact_runtime_provenance_record_json(const ExactRuntimeProvenance& provenance);
// The compact text with every object's members in byte order, and its SHA-256.
std::string exact_runtime_provenance_text(const ExactRuntimeProvenance& provenance);
std::string exact_runtime_provenance_hash(const ExactRuntimeProvenance& provenance);
// A digest made of "0" only exempts the executable from hashing; only a
// build for tests lets that pass (`allow_zero_digest`).
bool provenance_skips_artifact_hash(const ExactRuntimeProvenance& provenance, bool allow_zero_digest);

// Semantic versions as the release record uses them.
bool is_plain_semver(std::string_view text);
bool is_semver(std::string_view text);
bool is_semver_requirement(std::string_view text);

// ---------------------------------------------------------------- host → runtime

struct PiCredentialBinding {
    std::string run_id, session_id, invocation_id;
    std::uint64_t run_epoch = 0;
    std::string provider_id, credential_handle;
    std::int64_t revision = 0;
    std::int64_t expires_at_unix_ms = 0;
};

struct PiHistoryMessage {
    std::string role, content;
    std::uint64_t host_projection_revision = 0;
};
struct PiDirectHistoryMessage {
    std::string role, content;
};
struct PiDelegationManifest {
    std::uint32_t max_depth = 1, max_spawns = 8;
};
struct PiToolDefinition {
    std::string name, description;
    SortedJson parameters;
    bool mutating = false;
};
struct PiSkillSnapshotBinding {
    std::uint32_t schema_version = 1;
    std::string snapshot_id, revision_id, content_sha256;
};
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

inline constexpr std::string_view kOperationStart = "start";
inline constexpr std::string_view kOperationResume = "resume-from-checkpoint";
inline constexpr std::string_view kOperationCompactOnly = "compact-only";

struct PiStartRequest {
    std::uint32_t protocol_version = kProtocolVersion;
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
};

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
struct ChildBinding {
    std::string parent_run_id;
    std::uint32_t child_slot = 0;
    std::string child_task_id, child_session_id, capability_snapshot_id;
    PiCredentialBinding credential_binding;
};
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
void write_pi_start_request(const PiStartRequest& request, std::string& out);
void write_pi_direct_start_request(const PiDirectStartRequest& request, std::string& out);

// The credential frames: `credential_deliver` (host → runtime) and
// `credential_writeback` (runtime → host) share their members.
struct CredentialFrame {
    std::string credential_b64;
    std::uint32_t credential_frame_version = 1;
    std::string credential_handle;
    std::int64_t expires_at_unix_ms = 0;
    std::string invocation_id, provider_id;
    std::int64_t revision = 0;
    std::uint64_t run_epoch = 0;
    std::string run_id, session_id, type;
};
// The `credential_deliver` line (without the line feed) for `payload`; the
// intermediate Base64 text is wiped before it is released.
std::string build_sidecar_credential_message(const PiCredentialBinding& binding, std::string_view payload);
// The same frame with type "credential_writeback", written by the runtime.
std::string build_credential_writeback_message(const PiCredentialBinding& binding, std::string_view payload);
// Checks a `credential_writeback` line against the run's binding and yields
// the decoded secret, or the frame error's text.
std::expected<std::string, std::string> parse_credential_writeback_frame(std::string& line,
                                                                         const PiCredentialBinding& binding);
inline constexpr std::size_t kMaxCredentialFrameBytes = 262144;

// The user's answer to a sign-in prompt (host → runtime), bound like the
// credential frames.
struct CredentialPromptResponse {
    std::string type = "credential_prompt_response";
    std::uint32_t credential_frame_version = 1;
    std::string run_id, session_id, invocation_id;
    std::uint64_t run_epoch = 0;
    std::string provider_id, credential_handle;
    std::int64_t revision = 0;
    std::int64_t expires_at_unix_ms = 0;
    std::string prompt_id, value_b64;
};
// The line (without the line feed); the Base64 copy is wiped.
std::string build_credential_prompt_response(const PiCredentialBinding& binding, std::string_view prompt_id,
                                             std::string_view answer);

// What the runtime reads on its standard input: one of the union's kinds, a
// start frame, a direct start, the delivered credential or a prompt answer.
using PiHostLine =
    std::variant<PiHostRequest, PiStartRequest, PiDirectStartRequest, CredentialFrame, CredentialPromptResponse>;
std::expected<PiHostLine, core::JsonError> decode_host_line(std::string_view line);

// ---------------------------------------------------------------- request checks

// The history and revision rules of a start (the run loop's own check).
struct StartRevisionInput {
    std::uint64_t session_revision = 0;
    std::vector<std::uint64_t> history_revisions;
    std::optional<std::uint64_t> input_revision;
    bool has_compaction_summary = false;
    std::uint64_t folded_through_revision = 0;
};
using StartRevisionCheck = std::expected<void, std::string> (*)(const StartRevisionInput&);

std::expected<void, std::string> check_start_operation(const PiStartRequest& request,
                                                       StartRevisionCheck check_revisions = nullptr);
struct LayeredRunFacts {
    std::string capability_snapshot_id;
    bool history_empty = true;
    bool has_compaction_summary = false;
};
std::expected<void, std::string> check_layered_input(const LayeredRunFacts& run, const PiLayeredInput& input);
std::expected<void, std::string> check_skill_bindings(const std::vector<PiFrozenSkill>& skills);
bool direct_start_history_has_invalid_role(const std::vector<PiDirectHistoryMessage>& history);
// The direct start's own checks, before it is written.
std::expected<void, std::string> check_direct_start_request(const PiDirectStartRequest& request);

// ---------------------------------------------------------------- prompt prefix

struct PromptPrefixFingerprint {
    std::string system_prompt_digest, tools_digest, prefix_digest;
};
PromptPrefixFingerprint prompt_prefix_fingerprint(std::string_view system_prompt, const std::vector<Json>& tools);
std::string md5_hex(std::string_view bytes);

// ---------------------------------------------------------------- citation quotes

std::string normalize_for_quote_match(std::string_view text);
// "exact", "paraphrase" or "missing".
std::string_view grade_quote(std::string_view document, std::string_view quote);
// With a second try on the document as the model saw it (`compact`: the
// text with empty table cells removed).
std::string_view grade_quote_against_document(std::string_view document, std::string_view quote,
                                              std::string (*compact)(std::string_view) = nullptr);

struct Citation {
    std::uint32_t ref = 0;
    std::string type, source;
    std::optional<std::string> url, quote, verify_level, court, tool_call_id;
    bool verified = true;
};
std::vector<Citation> parse_citations_array(std::string_view block);
struct SourceDocument {
    std::string id;
    std::string text_path;  // a UTF-8 text file with the document's text
};
struct CheckedReply {
    std::string body;
    std::vector<Citation> citations;
};
// `split` cuts a reply into its body and its citations block (none when it
// has none).
using CitationSplitter = std::pair<std::string, std::optional<std::string>> (*)(std::string_view reply);
CheckedReply check_reply_doc_quotes(std::string_view reply, const std::vector<SourceDocument>& documents,
                                    CitationSplitter split, std::string (*compact)(std::string_view) = nullptr);

// ---------------------------------------------------------------- thinking levels

std::optional<std::string> normalize_thinking_level(std::string_view level);
std::string coarse_thinking_level(std::string_view level);
int coarse_level_rank(std::string_view level);

// What the level lookups read of the user's custom-model profile (the caller
// fills it from the settings' profile).
struct ThinkingProfile {
    std::map<std::string, Json> levels;  // level key → the chat-template arguments of that level
    std::optional<std::string> default_level;
    bool derived = false;
    std::optional<bool> reasoning;
};
std::map<std::string, std::string> thinking_level_aliases(const ThinkingProfile& profile);
std::optional<std::string> resolve_profile_level_key(const ThinkingProfile& profile,
                                                     const std::optional<std::string>& requested);
std::optional<Json> profile_level_kwargs(const ThinkingProfile& profile, const std::optional<std::string>& requested);
std::optional<std::string> profile_effective_level(const ThinkingProfile& profile,
                                                   const std::optional<std::string>& requested);
// Sets the model object's thinking level and "chatTemplateKwargs" for the
// run's level.
void apply_model_reasoning_options(PiModelRef& model, const std::optional<std::string>& level,
                                   const ThinkingProfile* profile);

// ---------------------------------------------------------------- tools

// The declarations of the question and task-plan tools.
PiToolDefinition ask_user_tool_definition();
PiToolDefinition update_task_plan_tool_definition();

}  // namespace qm::agent_protocol

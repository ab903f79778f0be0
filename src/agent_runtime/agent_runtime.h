// The program's side of the agent runtime process: finding the installed
// executable, starting one process per exchange and speaking its line
// protocol, the health handshake, the release record check, the provider
// catalog and its cache, the proxy environment handed to the runtime, the
// start-up pre-warm, run credentials and the audit trail, the launch of one
// run, direct chat, provider verification and activation, and the sign-in
// through the runtime. Every call that starts a process or waits blocks:
// run it on a pool thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_protocol/agent_protocol.h"
#include "agent_protocol/provenance.h"
#include "agent_protocol/requests.h"
#include "agent_protocol/runtime_records.h"
#include "agent_protocol/thinking_levels.h"
#include "commands/command_table.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "core/error.h"
#include "credentials/agent_runtime_credentials.h"
#include "credentials/credential_broker.h"
#include "settings/agent_model_options.h"
#include "settings/box_profile.h"
#include "settings/settings_record.h"

namespace qm::agent_run {
class CustomModelDescriber;
}

namespace qm::db {
class V5Database;
}

namespace qm::agent_runtime {

using Json = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------- configuration

inline constexpr std::string_view kRuntimeExeName = "reredozov-or-avozira";
inline constexpr std::string_view kRuntimeFolderName = "pi-runtime";
inline constexpr std::string_view kCustomProviderId = "quillmark-custom";

// The limits the exchanges run under (defaults are the product's) and what
// the runtime process is given in its environment besides the proxy.
struct LauncherOptions {
    // Where pi-runtime/ lies; none: the folder of the program's executable.
    std::optional<std::filesystem::path> resource_dir;
    Millis handshake_timeout{20'000};
    Millis health_exit_wait{2'000};
    Millis catalog_exit_wait{20'000};
    Millis prewarm_delay{8'000};
    Millis prewarm_limit{90'000};
    Millis auth_deadline{900'000};
    Millis auto_activate_limit{45'000};
    Millis models_list_timeout{12'000};
    // Direct chat liveness windows.
    Millis direct_handshake{20'000};
    Millis direct_first_event{300'000};
    Millis direct_first_event_custom{900'000};
    Millis direct_inactivity{900'000};
    Millis direct_total{7'200'000};
    Millis direct_exit_wait{2'000};
    // QUILLMARK_RUNTIME_* addresses and timers (never a secret).
    std::map<std::string, std::string> runtime_env;
    // A release record whose digest is all zeros pins no executable; only
    // test builds accept one.
    bool allow_zero_digest = false;
    // Model-list addresses of the direct key check by provider id, over
    // the vendors' own (beside the runtime's base address).
    std::map<std::string, std::string> models_list_urls;
    std::string download_page_url = "https://github.com/quillmark/quillmark/releases";
};

LauncherOptions launcher_options();
void set_launcher_options(LauncherOptions options);

// The runtime variables from the settings' service endpoints: each
// provider's base address the runtime knows by name.
std::map<std::string, std::string> runtime_env_from_settings(const std::optional<std::string>& deepseek,
                                                             const std::optional<std::string>& kimi,
                                                             const std::optional<std::string>& glm);

// ---------------------------------------------------------------- locating

// The fixed explanation for a runtime that is not in the installation.
std::string_view missing_runtime_text();
// pi-runtime/<name> in the resource folder when it names a regular file
// (a link counts by its target); the first miss of the process is logged.
std::optional<std::filesystem::path> locate_pi_runtime_exe();
std::expected<std::filesystem::path, std::string> require_pi_runtime_exe();
bool pi_runtime_exe_available();
// The executable's canonical path as text, or the missing-runtime text or
// "路径解析失败: …".
std::expected<std::string, std::string> pi_runtime_path_text();

// ---------------------------------------------------------------- processes and lines

struct PiLaunchSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool clear_env = false;
};

enum class StderrMode { Discard, Pipe };

// A started runtime process: one line out, one line in, killed and reaped
// when dropped. Reads may run on one thread while writes run on another.
class RuntimeProcess {
public:
    RuntimeProcess(RuntimeProcess&&) noexcept;
    RuntimeProcess& operator=(RuntimeProcess&&) noexcept;
    ~RuntimeProcess();

    pid_t pid() const;
    // `line` without its line feed; written whole, then flushed.
    core::IoResult<void> write_line(std::string_view line);
    void close_stdin();
    // The next line (CR LF and LF ends, at most 16 MiB, UTF-8), none at the
    // end of output, a time-out as IoErrorKind::TimedOut.
    core::IoResult<std::optional<std::string>> read_line(Millis limit,
                                                         const core::CancelToken& token = core::CancelToken::never());
    core::IoResult<std::optional<std::string>> read_line_until(std::chrono::steady_clock::time_point deadline,
                                                               const core::CancelToken& token);
    void kill();
    // The exit code; none for a signal or a time-out.
    std::optional<std::optional<int>> wait(Millis limit);
    // The standard-error lines so far, sanitised and bounded (Pipe only).
    std::vector<std::string> stderr_tail() const;

private:
    friend std::expected<RuntimeProcess, core::IoError> spawn_pi_runtime(const PiLaunchSpec&, StderrMode, bool,
                                                                        std::vector<std::string>);
    struct State;
    explicit RuntimeProcess(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Starts `spec` with piped stdin/stdout; the proxy environment is added
// unless `clear_env` (each name only when `env` does not set it), then the
// launcher's runtime variables and the parent pid. `secrets` are redacted
// from the standard-error tail.
std::expected<RuntimeProcess, core::IoError> spawn_pi_runtime(const PiLaunchSpec& spec, StderrMode stderr_mode,
                                                              bool with_proxy, std::vector<std::string> secrets = {});

// The user's explanation of a failed start (also logged, and the cached
// runtime version is forgotten). Stage: "health", "catalog", "auth",
// "session", "direct".
std::string describe_pi_runtime_start_failure(std::string_view stage, const std::filesystem::path& program,
                                              const core::IoError& error);

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
std::string sanitize_pi_output_line(std::string_view text, const std::vector<std::string>& secrets);
// The bounded tail kept of a run's standard error: the last 32 lines, at
// most 16,384 characters, each cut to 1,000 characters.
class StderrTail {
public:
    explicit StderrTail(std::vector<std::string> secrets = {}) : secrets_(std::move(secrets)) {}
    void push(std::string_view line);
    std::vector<std::string> lines() const;

private:
    std::vector<std::string> secrets_;
    std::vector<std::string> lines_;
    std::size_t chars_ = 0;
};

// ---------------------------------------------------------------- proxy

// HTTP_PROXY/HTTPS_PROXY (and NO_PROXY) for the runtime, from the setting
// `network_proxy_url` or the program's own proxy environment; never a
// user name or password (such an address is refused by the setting's rule).
std::vector<std::pair<std::string, std::string>> resolve_runtime_network_proxy();
std::vector<std::pair<std::string, std::string>> resolve_runtime_network_proxy(
    const std::expected<settings::Settings, std::string>& settings,
    const std::function<std::optional<std::string>(const char*)>& getenv);

// ---------------------------------------------------------------- health

struct PiRuntimeHealth {
    std::uint32_t protocol_version = 0;
    std::string sidecar_version, pi_sdk_version, platform, arch;
    agent_protocol::PiRuntimeCapabilities capabilities;
    agent_protocol::ExactRuntimeProvenance runtime_provenance;
};

struct PiHealthError {
    enum class Kind { Incompatible, Failed };
    Kind kind = Kind::Failed;
    std::string message;
    std::string text() const;  // "Ru Zezaduv 不兼容:…" / "Ru Zezaduv 健康检查失败:…"
};

std::expected<PiRuntimeHealth, PiHealthError> check_pi_runtime_health(const std::filesystem::path& program);

// Once per process: after the delay, one health probe under its limit, and
// one "[pi-prewarm] …" log line. Never waits for the probe.
void start_pi_prewarm();
// The probe itself; the failure reason or nothing.
std::optional<std::string> probe_pi_runtime_once(const std::filesystem::path& program);

// ---------------------------------------------------------------- provenance

// runtime-release.json beside the executable, checked against the file.
std::expected<agent_protocol::ExactRuntimeProvenance, std::string> read_pi_runtime_provenance(
    const std::filesystem::path& program);
std::expected<agent_protocol::ExactRuntimeProvenance, std::string> load_pi_runtime_provenance();

// ---------------------------------------------------------------- catalog

using Catalog = std::vector<agent_protocol::PiProviderSummary>;

struct PiCatalogError {
    enum class Kind { Unavailable, Incompatible };
    Kind kind = Kind::Unavailable;
    std::string message;
    std::string text() const;  // "Ru Zezaduv catalog 不可用:…" / "… 不兼容:…"
};

// Cached per executable (path, size, modification time) and runtime version.
std::expected<Catalog, PiCatalogError> fetch_pi_provider_catalog();
std::expected<Catalog, PiCatalogError> run_pi_catalog_request(const std::filesystem::path& program);
// Forgets the runtime version (the next fetch repeats the handshake).
void clear_pi_runtime_cache();
// Both slots, for tests.
void reset_pi_catalog_cache_for_tests();

struct ResolvedPiCatalogModel {
    std::uint32_t context_window = 0;
    std::uint32_t max_tokens = 0;
    const agent_protocol::PiModelSummary* model = nullptr;
    bool supports_text = false;
    bool supports_images = false;
};

std::string normalize_model_id(std::string_view provider_id, std::string_view model_id);
std::expected<const agent_protocol::PiModelSummary*, std::string> find_pi_catalog_model(
    const Catalog& catalog, std::string_view provider_id, std::string_view model_id);
std::expected<ResolvedPiCatalogModel, std::string> resolve_pi_catalog_model(const Catalog& catalog,
                                                                            std::string_view provider_id,
                                                                            std::string_view model_id);
Json pi_provider_catalog_json(const Catalog& catalog);
// The catalog with the settings' custom model added.
Catalog append_custom_provider_to_catalog(Catalog catalog, const settings::Settings& settings);

// What list_agent_model_options reads: the runtime's catalog and the
// broker's credentials.
class RuntimeModelCatalogSource final : public settings::AgentModelCatalogSource {
public:
    std::expected<std::vector<settings::CatalogProvider>, std::string> model_catalog() override;
    std::vector<settings::AgentModelOption> agent_model_options(const std::vector<settings::CatalogProvider>& catalog,
                                                                const std::set<std::string>& included_providers,
                                                                const std::set<std::string>& configured_profiles,
                                                                const settings::Settings& settings) override;
};
class BrokerProviderCredentialLookup final : public settings::ProviderCredentialLookup {
public:
    explicit BrokerProviderCredentialLookup(credentials::CredentialBroker broker) : broker_(std::move(broker)) {}
    std::expected<std::optional<settings::ProviderCredentialState>, std::string> provider_credential(
        std::string_view provider_id) override;
    std::expected<std::optional<settings::ProviderCredentialState>, std::string> custom_profile_credential(
        const settings::CustomLlmProfile& profile) override;

private:
    credentials::CredentialBroker broker_;
};

// ---------------------------------------------------------------- failure texts and limits

std::string describe_pi_process_exit(std::string_view text, std::optional<int> exit_code);
std::string describe_pi_provider_failure(std::string_view code, std::string_view message);
std::string append_settings_hint(const settings::Settings& settings, std::string text);
std::optional<std::uint16_t> find_http_error_status(std::string_view text);

// The failure origin and error category of a runtime failure.
struct PiFailureClass {
    std::string origin;    // "provider", "network", "pi_runtime", "protocol", "host_tool", "cancelled", "unknown"
    std::string category;  // "authentication", "rate_limit", "model_not_found", ...
};
PiFailureClass classify_pi_failure(std::string_view code, std::string_view message);

// ---------------------------------------------------------------- run traces

// A provider's structured refusal, as runtime messages carry it.
struct TraceProviderError {
    std::string code;
    std::uint16_t status = 0;
    std::optional<bool> retryable;
};

struct TraceHead {
    std::string ts, surface = "case", request_id, runtime = "pi";
};
struct TraceRequestStarted {
    TraceHead head;
    std::string provider_id, model_id;
    std::optional<std::string> model_api, credential_type, credential_source, sidecar_version, pi_sdk_version;
    std::uint32_t protocol_version = agent_protocol::kProtocolVersion;
    std::string platform, arch;
    std::uint64_t system_prompt_chars = 0, history_messages = 0, history_chars = 0, user_message_chars = 0,
                  tool_count = 0, skill_count = 0;
    std::optional<std::string> skill_delivery;
    std::optional<std::uint64_t> reachable_skill_count;
    std::uint64_t max_tokens = 0;
    bool reasoning_enabled = false;
    std::optional<std::string> thinking_level;
};
struct TraceRetry {
    TraceHead head;
    std::uint32_t attempt = 0, max_attempts = 0;
    std::optional<std::uint64_t> delay_ms;
    std::string status;  // "started", "succeeded", "failed", "cancelled"
    std::optional<std::string> failure_origin, error_category, error_message, error_code;
    std::optional<std::uint16_t> http_status;
    std::optional<bool> provider_retryable;
};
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
    std::optional<std::uint64_t> prompt_tokens, completion_tokens, cache_read_tokens, cache_write_tokens, total_tokens;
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
    RuntimeTraceRecorder(const RuntimeTraceRecorder&) = delete;
    RuntimeTraceRecorder& operator=(const RuntimeTraceRecorder&) = delete;
    ~RuntimeTraceRecorder();

    TraceRequestStarted& started() { return started_; }
    void note_runtime_versions(std::optional<std::string> sidecar_version, std::optional<std::string> sdk_version);
    void record_request_started();
    void on_turn_start(std::uint32_t turn);
    void on_text_delta(std::string_view text);
    void on_reasoning_delta(std::string_view text);
    void on_tool_request();
    void on_tool_failure();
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
    bool finished_written() const { return finished_written_; }

    // Where records go (tests); none: write_runtime_trace_event.
    std::function<void(const RuntimeTraceEvent&)> sink;

private:
    void emit(const RuntimeTraceEvent& event);
    TraceHead head_now() const;
    TraceRequestFinished finished_base(std::string status, std::string_view stop_reason) const;
    std::string scrub(std::string_view text) const;

    TraceRequestStarted started_;
    std::vector<std::string> secrets_;
    std::chrono::steady_clock::time_point started_at_;
    std::optional<std::chrono::steady_clock::time_point> turn_started_at_;
    std::uint64_t text_chars_ = 0, reasoning_chars_ = 0, turn_reasoning_chars_ = 0, turn_output_chars_ = 0;
    std::uint32_t turns_ = 0, tool_calls_ = 0, tool_failures_ = 0, retry_count_ = 0, turn_tool_calls_ = 0;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> last_turn_;
    bool started_written_ = false, finished_written_ = false;
};

// ---------------------------------------------------------------- run credentials and audit

inline constexpr std::string_view kLocalRuntimePlaceholderCredential =
    R"({"type":"api_key","key":"cnqukddym-qqsxr-keijvog"})";

struct ProviderCredentialBinding {
    std::string run_id, session_id, provider_id, storage_provider_or_connector_id;
    std::string invocation_id;      // lower-case UUID
    std::string credential_handle;  // lower-case UUID
    std::uint64_t run_epoch = 0;
    std::int64_t revision = 0;
    std::int64_t expires_at_unix_ms = 0;
    std::chrono::steady_clock::time_point deadline{};
    agent_protocol::PiCredentialBinding wire() const;
};

// "provider credential binding 无效: <field>" on the first bad field.
std::expected<ProviderCredentialBinding, std::string> new_provider_credential_binding(
    std::string_view run_id, std::string_view session_id, std::string_view invocation_id, std::uint64_t run_epoch,
    std::string_view provider_id, std::string_view storage_owner, std::string_view credential_handle,
    std::int64_t revision, std::chrono::nanoseconds lifetime);

struct PiRunCredential {
    std::string storage_key;
    std::optional<credentials::CredentialMetadata> credential;
    bool no_key_needed = false;
};
std::expected<std::optional<credentials::CredentialMetadata>, std::string> resolve_pi_provider_credential(
    const credentials::CredentialBroker& broker, std::string_view provider_id, std::string_view custom_profile_id);
std::expected<PiRunCredential, std::string> resolve_pi_run_credential(const credentials::CredentialBroker& broker,
                                                                      std::string_view provider_id,
                                                                      std::string_view custom_endpoint,
                                                                      std::string_view custom_profile_id);
bool is_deepseek_official_endpoint(std::string_view url);

enum class PiCredentialAuditAction { deliver, writeback, mark_valid, auth_writeback };
struct PiCredentialAuditRecord {
    PiCredentialAuditAction action = PiCredentialAuditAction::deliver;
    std::string provider_id, credential_handle;
    std::optional<std::int64_t> previous_revision;
    std::int64_t revision = 0;
    std::string state, run_id;
};
inline constexpr std::uint64_t kCredentialAuditLimitBytes = 2'097'152;
std::expected<void, std::string> append_pi_credential_audit_line(const std::filesystem::path& folder,
                                                                 const PiCredentialAuditRecord& record,
                                                                 std::uint64_t limit);
// Into diagnostics/ of the v5 layout; a failure is only logged.
void record_pi_credential_audit(const PiCredentialAuditRecord& record);

// ---------------------------------------------------------------- one run

// What the launch hands to the run loop.
struct PiLaunchCredential {
    std::optional<credentials::CredentialMetadata> stored;  // leased by the run loop
    std::string inline_payload;                             // the local placeholder
};

// The context window and image input of a run's model.
struct PiRunModelLimits {
    std::uint64_t context_window = 0;
    bool supports_images = false;
};

struct PiRunLaunch {
    PiLaunchSpec spec;
    agent_protocol::ExactRuntimeProvenance runtime_provenance;
    std::string provider_id, model_id;
    std::optional<std::string> thinking_level;
    bool custom_model = false;  // the run loop builds the custom model from the settings
    PiLaunchCredential credential;
    std::string credential_type;  // "api_key", "local_runtime", "pi_credential_bundle"
    std::string credential_source = "credential_broker";
    bool credential_required = true;
    credentials::CredentialBroker* broker = nullptr;
    std::shared_ptr<credentials::CredentialBroker> owned_broker;
    std::string custom_endpoint;
    settings::Settings settings;
    // The model's window and image input as the launch resolved them.
    std::optional<PiRunModelLimits> model_limits;
    // Starts the run's process: the runtime's variables, the proxy, and
    // QUILLMARK_RUNTIME_PARENT_PID; the standard-error tail redacts `secrets`.
    std::expected<RuntimeProcess, std::string> start(std::vector<std::string> secrets = {}) const;
    // The `credential_deliver` line for `binding` (it carries the secret:
    // the caller writes it and wipes it). A stored credential is checked
    // against the vault and leased once.
    std::expected<std::string, std::string> credential_deliver_line(const ProviderCredentialBinding& binding) const;
};

// How the run loop describes the custom provider's model of a run this
// launch prepared: from the launch's settings, endpoint and credential.
// Nothing for the other providers, whose models the runtime knows.
std::shared_ptr<agent_run::CustomModelDescriber> custom_model_describer_of(const PiRunLaunch& launch);

std::expected<PiRunModelLimits, std::string> resolve_run_model_limits(const settings::Settings& settings,
                                                                      const Catalog& catalog,
                                                                      std::string_view requested_selection);

// The provider, model and thinking level a run of the settings uses
// (`requested`: "provider/model" or empty for the settings' own choice).
struct PiModelSelection {
    std::string provider_id, model_id;
    std::optional<std::string> thinking_level;
};
std::expected<PiModelSelection, std::string> resolve_pi_model_selection(const settings::Settings& settings,
                                                                        const Catalog& catalog,
                                                                        std::string_view requested);

struct PiLaunchInput {
    settings::Settings settings;
    std::string custom_endpoint;
    std::string requested_selection;  // "provider/model" or empty: the settings' selection
    std::optional<std::string> requested_thinking_level;
    std::optional<credentials::CredentialBroker> broker;
};

// Every check before a run may start; a refusal is the user's sentence and
// nothing is started.
std::expected<PiRunLaunch, std::string> prepare_pi_run_launch(const PiLaunchInput& input);

// ---------------------------------------------------------------- direct chat

struct DirectChatEvent {
    enum class Kind { ReasoningText, AnswerDelta, RetryNotice };
    Kind kind = Kind::AnswerDelta;
    std::string text;
    std::uint32_t attempt = 0, max_attempts = 0;
};

struct PiDirectRequest {
    std::string run_id, session_id, capability_snapshot_id;
    std::uint64_t run_epoch = 1, session_revision = 0;
    std::string system_prompt, user_message;
    std::vector<agent_protocol::PiDirectHistoryMessage> history;
    double temperature = 0.0;
    std::uint32_t max_tokens = 0;
    std::function<void(const DirectChatEvent&)> on_event;
    core::CancelToken cancel = core::CancelToken::never();
    // The chat's request id; empty: a fresh one.
    std::string request_id;
    // The model object to send as it stands; none: the launch's.
    std::optional<agent_protocol::PiModelRef> model;
};

struct PiDirectOutcome {
    std::string content, model_id;
    std::uint64_t input_tokens = 0, output_tokens = 0, reasoning_tokens = 0;
};

// "Agent Runtime 不可用:…", "LLM 不可达:…", "LLM 流式响应解析失败:…",
// "回答未完成:…", "用户取消", or a provider's rejection.
struct AgentLlmError {
    enum class Kind { RuntimeUnavailable, Unreachable, StreamParse, Incomplete, Cancelled, ProviderRejected };
    Kind kind = Kind::RuntimeUnavailable;
    std::string message;
    std::optional<agent_protocol::PiProviderRejectionV1> rejection;
    bool launch_refused = false;  // the run never started; `message` is the refusal
    std::string text() const;
};

std::expected<PiDirectOutcome, AgentLlmError> drive_pi_direct_chat(const PiRunLaunch& launch,
                                                                   const PiDirectRequest& request);

// One prompt through the launcher and a direct chat (no tools); a refused
// launch is a RuntimeUnavailable failure carrying the refusal.
std::expected<PiDirectOutcome, AgentLlmError> run_pi_one_shot(const PiLaunchInput& input, PiDirectRequest request);
std::expected<PiDirectOutcome, std::string> run_pi_one_shot_prompt(const PiLaunchInput& input,
                                                                  PiDirectRequest request);

// ---------------------------------------------------------------- the direct route of a workbench turn

// What a turn froze when it was admitted, for its direct route.
struct DirectTurnContext {
    settings::Settings settings;
    // The program's broker; none: the credential store is opened.
    std::shared_ptr<credentials::CredentialBroker> broker;
    // The verified credential of the turn, checked again before use.
    std::optional<credentials::FrozenRunCredential> frozen_credential;
    // The user's own model, used only for "quillmark-custom".
    std::string custom_model_id, custom_endpoint;
};

struct DirectTurnRequest {
    std::string run_id, session_id, capability_snapshot_id, provider_id, model_id;
    std::uint64_t run_epoch = 0, session_revision = 0;
    std::string system_prompt, user_message;
    std::vector<agent_protocol::PiDirectHistoryMessage> history;
    std::uint32_t max_tokens = 0;
    std::uint16_t temperature_milli = 0;  // thousandths
};

struct DirectTurnResult {
    enum class Kind { Completed, ProviderRejected, Cancelled, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // the answer, or the failure's display text
    std::uint64_t input_tokens = 0, output_tokens = 0, reasoning_tokens = 0;
    std::optional<AgentLlmError> rejection;  // ProviderRejected: the provider's own refusal
};

// A catalog model's level on the direct route: the stored level (or
// "medium") brought onto a reasoning model's levels; none otherwise.
std::optional<std::string> direct_route_thinking_level(const agent_protocol::PiModelSummary& model,
                                                       const std::optional<std::string>& stored);

// One turn as one direct chat: resolves runtime, provenance, model and
// credential, runs the chat, and hands every streamed event to `forward`
// on a task of its own, in order; the last one has been handed on before
// this returns, also when the turn fails. Blocks.
DirectTurnResult run_fallback_direct_turn(const DirectTurnContext& context, const DirectTurnRequest& request,
                                          std::function<void(DirectChatEvent)> forward,
                                          const core::CancelToken& cancel);

// ---------------------------------------------------------------- verification and activation

struct PiProviderVerification {
    bool ok = false;
    std::string message, provider_id, model_id;
    std::optional<std::string> credential_type;
    std::uint64_t latency_ms = 0;
};
Json pi_provider_verification_json(const PiProviderVerification& v);
// The vendor's model list that checks a key without the runtime (for the
// user's own provider, beside the endpoint the settings hold); none: only a
// real request decides.
std::optional<std::string> pi_models_list_url(std::string_view provider_id, const settings::Settings& settings);
// The user's own provider while the settings' cloud backend is the custom one.
bool is_custom_backend_provider(const settings::Settings& settings, std::string_view provider_id);
// A model id in an OpenAI-style model list ("data" or "models" entries with
// an "id"): listed as given, listed only in another ASCII letter case (with
// the id as listed), or not listed (also for text that is no such list).
struct ListedModel {
    enum class Match { None, Exact, OtherCase };
    Match match = Match::None;
    std::string listed_id;
};
ListedModel find_model_case_insensitively(std::string_view listing, std::string_view model_id);
// "接口型号列表里没有「{id}」；{message}" for a model the list did not name.
std::string prefix_unlisted_model(const std::optional<std::string>& model_id, std::string_view message);
// The output budget raised for a profile driven as a reasoning model
// without a level table, so its answer still fits after its thinking
// (at most 16384); never lowered.
std::uint32_t reasoning_output_floor(std::uint32_t base, const std::optional<settings::BoxProfile>& profile);
// The verification probe's output budget: 64 at "off", else 2048, then the
// reasoning floor of the profile.
std::uint32_t probe_max_tokens(std::string_view level, const std::optional<settings::BoxProfile>& profile);
// A failed probe in the user's words: a provider's refusal with its status,
// its code (made safe unless it is "invalid_api_key") and whether a retry may help.
std::string probe_error_text(const AgentLlmError& error);

std::expected<PiProviderVerification, std::string> run_pi_provider_verification(
    std::optional<settings::Settings> settings, const credentials::CredentialBroker& broker,
    std::string_view provider_id, std::string_view model_id);

struct VerifyAndActivateInput {
    std::string provider_id, model_id, credential_handle;
    std::int64_t credential_revision = 0;
    std::optional<std::string> thinking_level;
};
std::expected<Json, std::string> verify_and_activate_v5_pi(const credentials::CredentialBroker& broker,
                                                           const db::V5Database& database,
                                                           const VerifyAndActivateInput& input);

// The analysis worker's wake-up, called once a provider is activated (the
// worker registers it when it starts); nothing happens before that.
void set_analysis_worker_wake(std::function<void()> wake);
void wake_analysis_worker();

// The sign-in's credential: the provider's canonical credential must be
// this handle and revision, in state unverified or valid (valid when asked).
std::expected<credentials::CredentialMetadata, std::string> check_pi_auth_binding(
    const credentials::CredentialBroker& broker, std::string_view provider_id, std::string_view credential_handle,
    std::int64_t revision, bool require_valid);

// ---------------------------------------------------------------- the custom model

// What the user's own OpenAI-compatible provider runs on: the effective
// values read from the settings and its probed box profile, and the two
// descriptions of its model handed to the runtime.
enum class ImageSupport { Unset, No, Yes };
ImageSupport profile_modalities_include_image(const settings::BoxProfile& profile);
// Exactly ["text"] is No, exactly ["text", "image"] is Yes, anything else Unset.
ImageSupport custom_modalities_include_image(const settings::Settings& settings);

// The custom provider's profile probed at `endpoint`; none for another provider.
std::optional<settings::BoxProfile> resolve_custom_llm_profile(const settings::Settings& settings,
                                                               std::string_view provider_id, std::string_view endpoint);
// Under the custom backend: the profile of the agent's provider at the stored endpoint.
std::optional<settings::BoxProfile> active_custom_llm_profile(const settings::Settings& settings);
std::optional<std::uint32_t> custom_context_window_setting(const settings::Settings& settings);

enum class TokenBudgetSource { Profile, Setting, Default };
struct TokenBudget {
    std::uint64_t tokens = 0;
    TokenBudgetSource source = TokenBudgetSource::Default;
};
TokenBudget input_token_budget(const settings::Settings& settings, std::uint64_t default_tokens);
std::uint64_t context_window_limit(const settings::Settings& settings, std::uint64_t default_tokens);
bool custom_llm_accepts_images(const settings::Settings& settings);
// The custom provider at an http(s) address on this computer or the local
// network may be called without a key when none is stored.
bool custom_provider_allows_keyless(std::string_view provider_id, std::string_view endpoint);

bool model_id_suggests_reasoning(std::string_view model_id);
bool decide_model_reasoning(const std::optional<settings::BoxProfile>& profile, std::string_view model_id);
std::optional<std::string> profile_thinking_replay_field(const settings::BoxProfile& profile);
// The profile's level keys: ladder levels in ladder order, then the others.
std::vector<std::string> profile_thinking_levels(const settings::BoxProfile& profile);
agent_protocol::ThinkingProfile thinking_profile_of(const settings::BoxProfile& profile);

// What a probe of the custom endpoint stored; all true when nothing was probed.
struct ProbedCustomLlmCapabilities {
    bool supports_tools = true, supports_strict_schema = true, supports_stream_usage = true;
    std::optional<std::uint32_t> context_window;
    std::string probed_at;
    std::optional<std::string> box_profile;
};
ProbedCustomLlmCapabilities probed_custom_llm_capabilities(const settings::Settings& settings);

// The catalog entry of the custom model.
agent_protocol::PiModelSummary build_runtime_model_descriptor(std::string_view model_id,
                                                              const std::optional<settings::Settings>& settings);

struct CustomModelConnection {
    std::string endpoint, model_id;
};
struct CustomModelRequest {
    std::uint32_t max_tokens = 0;
    float temperature = 0.0F;
    bool auth_header = true;
    std::uint64_t context_window = 0;
    std::optional<std::vector<std::string>> frozen_input;
};
// The model object of a run or direct-chat request for the custom provider;
// its error is the reason the run does not start.
std::expected<agent_protocol::PiModelRef, std::string> build_custom_model_object(
    const CustomModelConnection& connection, const CustomModelRequest& request,
    const std::optional<settings::Settings>& settings);

// ---------------------------------------------------------------- thinking levels

// The thinking levels offered for a model: from what the endpoint declares,
// the levels a model accepts, a requested level brought onto them, and the
// levels of the user's own provider.
struct ModelThinkingLevels {
    std::vector<std::string> thinking_levels;
    bool reasoning = false;
    bool thinking_levels_declared = false;
    bool operator==(const ModelThinkingLevels&) const = default;
};
// Explicit reasoning first, then the reasoning efforts the endpoint reports.
std::optional<ModelThinkingLevels> thinking_levels_from_capability(const settings::BoxProfile& profile);
// The recognised levels among `efforts`, each once, in ladder order.
std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& efforts);

std::vector<std::string> supported_thinking_levels(const agent_protocol::PiModelSummary& model);
std::string clamp_thinking_level(const agent_protocol::PiModelSummary& model, std::string_view requested);
std::string lowest_thinking_level(const agent_protocol::PiModelSummary& model);
std::string configured_thinking_level(const settings::Settings& settings, std::string_view provider_key,
                                      const agent_protocol::PiModelSummary& model);

struct ThinkingLevelRequest {
    enum class Kind { Configured, Lowest, Explicit };
    Kind kind = Kind::Configured;
    std::string level;  // for Explicit
};
std::string effective_thinking_level(const ThinkingLevelRequest& request, const settings::Settings& settings,
                                     std::string_view provider_key, const agent_protocol::PiModelSummary& model);
std::optional<std::string> stored_custom_profile_thinking_level(const settings::Settings& settings,
                                                                std::string_view profile_id, std::string_view model_id);

struct CustomModelThinkingLevels {
    std::vector<std::string> thinking_levels;
    bool reasoning = false;
    bool thinking_levels_declared = false;
    bool thinking_levels_auto = false;
    bool operator==(const CustomModelThinkingLevels&) const = default;
};
CustomModelThinkingLevels custom_model_thinking_levels(const settings::Settings& settings, std::string_view backend,
                                                       std::string_view model_id);
std::optional<std::string> custom_profile_thinking_level(const settings::Settings& settings,
                                                         const ThinkingLevelRequest& request, std::string_view model_id);
// None: the run sends no thinking level.
std::optional<std::string> custom_model_thinking_level(const settings::Settings& settings,
                                                       const agent_protocol::PiModelSummary& model,
                                                       const ThinkingLevelRequest& request);
bool uses_custom_llm_profile_model(const settings::Settings& settings);
// The agent model menu: the catalog's models of the included providers, then
// the models of every custom profile with an endpoint. Never fails.
std::vector<settings::AgentModelOption> build_agent_model_options(const std::vector<settings::CatalogProvider>& catalog,
                                                                  const std::set<std::string>& included_providers,
                                                                  const std::set<std::string>& configured_profiles,
                                                                  const settings::Settings& settings);
// The custom model in the catalog's shape, with its own levels and name.
agent_protocol::PiModelSummary custom_model_summary(std::string_view model_id, const settings::Settings& settings,
                                                    std::string_view backend);

// ---------------------------------------------------------------- the custom endpoint probe

struct ProbeStatus {
    bool ok = false;
    bool listing_available = false;
    std::string failure;
};
ProbeStatus classify_probe_status(int status, std::string_view body);
std::string describe_request_error(std::string_view endpoint, std::string_view error_text);
std::optional<std::string> tool_capability_warning(bool reached, bool tools_seen, std::string_view model_id);

struct CustomProbeResult {
    std::string profile_id, endpoint, model_id;
    bool reached = false;
    bool supports_tools = false, supports_strict_schema = false, supports_stream_usage = false;
    std::optional<std::uint64_t> context_window;
    std::string probed_at;
    std::optional<std::string> box_profile;
    std::vector<settings::AgentModelEntry> models;
    std::string failure;  // why the endpoint was not reached or refused
};
// Test requests to the endpoint; never fails (what went wrong is in the result).
CustomProbeResult probe_custom_llm_capabilities(std::string_view endpoint, std::string_view api_key,
                                                std::string_view model_id, std::string_view profile_id);
// Stores the probe when it belongs to the active profile, endpoint and model.
std::expected<void, std::string> persist_custom_probe_result(const CustomProbeResult& probe);

// ---------------------------------------------------------------- commands

// get_pi_provider_catalog, verify_pi_provider, verify_and_activate_v5_pi,
// begin_pi_provider_auth.
void register_agent_runtime_commands(commands::CommandTable& table);
// The state list_agent_model_options reads, the runner of note organizing
// and the element fill's runtime, registered at start-up.
void manage_agent_runtime_state(commands::ManagedState& state, const credentials::CredentialBroker& broker);

}  // namespace qm::agent_runtime

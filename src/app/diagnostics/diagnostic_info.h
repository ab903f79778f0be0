// The diagnostic record a feedback report carries (`DiagnosticInfo`): what
// the installation looks like, never a secret or a setting's value. It goes
// to the front end as JSON and comes back as a command argument; the JSON
// conversions are in diagnostics/json_codecs.h. Also the few facts of the
// record that this module gathers itself.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::base {
struct V5Paths;
}
namespace qm::db {
class Pool;
}

namespace qm::diagnostics {

// Member names are the JSON keys; where the JSON key is camelCase it is
// given beside the member.

struct SystemProxyFlags {
    bool http = false;
    bool https = false;
    bool socks = false;
    bool pac = false;
    bool auto_discovery = false;
};

struct ReachabilityProbe {
    std::string outcome;
    std::uint64_t elapsed_ms = 0;
};

struct NetworkDiagnostic {
    bool http_proxy_env_set = false;
    bool https_proxy_env_set = false;
    bool all_proxy_env_set = false;
    bool no_proxy_env_set = false;
    std::optional<bool> system_proxy_configured;
    bool recent_international_model_used = false;
    std::optional<SystemProxyFlags> system_proxy_flags;
    bool manual_proxy_set = false;
    std::optional<ReachabilityProbe> feedback_server;
};

struct DeviceSyncDiagnostics {
    std::optional<bool> configured;
    std::optional<std::int64_t> peer_count;                 // peerCount
    std::optional<bool> pairing_open;                       // pairingOpen
    std::optional<std::string> runtime_issue_category;      // runtimeIssueCategory
};

struct AppStats {
    std::int64_t cases_total = 0;
    std::int64_t documents_total = 0;
    std::optional<std::int64_t> documents_done;
};

struct SlotSummary {
    std::uint64_t total = 0;
    std::uint64_t usable = 0;
    std::uint64_t invalid = 0;
};

struct CredentialStatusSnapshot {
    std::string handle;
    std::int64_t revision = 0;
    // "missing", "unverified", "valid", "expired", "revoked", "unreadable",
    // "reconnect_required".
    std::string state;
    bool secret_present = false;
    std::optional<SlotSummary> slot_summary;
};

struct SettingsSnapshot {
    bool setup_completed = false;
    bool user_display_name_set = false;
    std::string ocr_cloud_primary;
    std::optional<std::string> deepseek_endpoint;
    std::map<std::string, CredentialStatusSnapshot> credential_statuses;  // written by sorted id
    std::optional<std::string> local_model_dir;
    std::optional<std::string> local_server_endpoint;
    bool local_server_auto_start = false;
    std::string cloud_llm_backend;
    std::string pi_selection_mode;
    std::optional<std::string> pi_provider_id;
    std::optional<std::string> pi_model_label;
    std::optional<std::string> custom_endpoint;
    std::optional<std::string> custom_model_label;
};

struct SystemInfo {
    std::string data_dir;
    bool data_dir_writable = false;
    std::optional<double> db_size_mb;    // null when not finite
    std::optional<double> disk_free_gb;  // null when not finite
};

struct KbMemoryDiagnostic {
    std::optional<bool> local_kb_enabled;
    std::optional<std::string> local_kb_root_configured;
    std::optional<std::string> local_kb_root_resolved;
    std::string local_kb_state;
};

struct ConsoleError {
    std::string level;
    std::string message;
    std::optional<std::string> at;
};

struct KeyCount {
    std::string key;
    std::int64_t count = 0;
};

struct FeatureUsage {
    std::vector<KeyCount> case_types;
    std::optional<std::int64_t> kb_total_hits;
    std::optional<std::int64_t> yuandian_total_calls;
};

struct BidRadarSettings {
    bool enabled = false;
    std::vector<std::string> regions;
    std::vector<std::string> cities;
    std::optional<std::int64_t> min_budget_cents;  // minBudgetCents
    std::vector<std::string> exclude_keywords;     // excludeKeywords
    std::optional<std::string> last_run_at;        // lastRunAt
    std::optional<std::string> last_run_result;    // lastRunResult
};

struct BidRadarDiagnostic {
    std::optional<BidRadarSettings> settings;
    std::optional<std::int64_t> notices_total;    // noticesTotal
    std::optional<std::int64_t> notices_open;     // noticesOpen
    std::optional<std::int64_t> notices_ignored;  // noticesIgnored
    std::optional<std::int64_t> awards_total;     // awardsTotal
    std::vector<std::string> errors;
};

struct MaterialProcessingDiagnostic {
    std::vector<KeyCount> source_extensions;                 // sourceExtensions
    std::vector<KeyCount> source_quality;                    // sourceQuality
    std::vector<KeyCount> source_reasons;                    // sourceReasons
    std::optional<std::int64_t> inventory_cases;             // inventoryCases
    std::int64_t inventory_cases_unreadable = 0;             // inventoryCasesUnreadable
    std::vector<KeyCount> inventory_handling;                // inventoryHandling
    std::optional<std::int64_t> inventory_legacy_deferred;   // inventoryLegacyDeferred
    std::optional<std::int64_t> inventory_unsupported;       // inventoryUnsupported
    std::vector<KeyCount> inventory_failed_reasons;          // inventoryFailedReasons
};

struct RunTerminalRecord {
    std::string state;
    std::string updated_at;                  // updatedAt
    std::optional<std::string> reason_code;  // reasonCode
};

struct JobRuntimeDiagnostic {
    std::vector<KeyCount> jobs_by_state;                              // jobsByState
    std::optional<std::int64_t> oldest_unsettled_job_age_seconds;     // oldestUnsettledJobAgeSeconds
    std::int64_t orphan_recovery_blocked = 0;                         // orphanRecoveryBlocked
    std::vector<RunTerminalRecord> recent_terminal_runs;              // recentTerminalRuns
};

struct MaterialSizePageDiagnostic {
    std::vector<KeyCount> size_buckets;                     // sizeBuckets
    std::vector<KeyCount> page_buckets;                     // pageBuckets
    std::optional<std::string> local_ocr_endpoint_host;     // localOcrEndpointHost
    std::optional<bool> local_ocr_key_present;              // localOcrKeyPresent
};

struct FeedbackContext {
    std::optional<std::string> location_kind;
    std::optional<std::string> matter_kind;
    std::optional<std::string> case_id;
    std::optional<std::string> case_short_code;
    std::optional<std::string> reason_code;
};

// One trace event of the agent runtime: an object tagged by its key
// `event`; the rest of the object belongs to the runtime's trace format
// and is kept as it came.
struct RuntimeTraceEvent {
    std::string event;        // "request_started", "retry", "turn_finished", "request_finished"
    std::string object_json;  // the whole object as compact JSON text
};

struct DiagnosticInfo {
    std::string installation_id;
    std::string client_id_short;
    std::string app_version;
    std::string os_version;
    std::string language;
    std::string llm_provider;
    std::string ocr_provider;
    std::optional<double> deepseek_balance;  // null when not finite
    NetworkDiagnostic network_diagnostic;
    DeviceSyncDiagnostics device_sync;
    AppStats stats;
    SettingsSnapshot settings_snapshot;
    SystemInfo system_info;
    KbMemoryDiagnostic kb_memory;
    std::vector<std::string> stderr_tail;
    std::vector<RuntimeTraceEvent> runtime_traces;
    std::vector<std::string> key_log_lines;
    std::vector<std::string> recent_crashes;
    std::vector<ConsoleError> console_errors;
    FeatureUsage feature_usage;
    BidRadarDiagnostic bid_radar;
    MaterialProcessingDiagnostic material_diagnostics;
    JobRuntimeDiagnostic job_runtime;
    MaterialSizePageDiagnostic material_size_pages;
    std::string app_variant;
    std::optional<std::int64_t> applied_migration_version;
    std::optional<FeedbackContext> context;
};

// ---------------------------------------------------------------------------
// Facts of the record gathered here.

// The first 8 characters of the installation id (all of a shorter one).
std::string client_id_short(std::string_view installation_id);
// $LANG when it is set and valid UTF-8 (the empty text included), else "zh-CN".
std::string diagnostic_language();
// The build's variant as "stable" or "dev"; "unknown" when it is not known.
std::string diagnostic_app_variant_text();
// "linux <version> · <architecture>", the version trimmed or "unknown".
std::string describe_os_version(std::optional<std::string_view> version);
// The distribution's name (os-release PRETTY_NAME) and the kernel release,
// e.g. "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"; nullopt when
// neither can be read.
std::optional<std::string> read_os_version_text();
// True when some environment variable whose name equals `name` without
// regard to ASCII case has a value that is not empty.
bool env_var_set(std::string_view name);

// The highest version of a successfully applied migration in the ledger;
// nullopt when there is none. The error is the database's text.
std::expected<std::optional<std::int64_t>, std::string> read_applied_migration_version(db::Pool& pool);
// The same through a fresh read-only open of the layout's database (for
// reports made when the program has no pool, a failed start say).
std::expected<std::optional<std::int64_t>, std::string> read_applied_migration_version(const base::V5Paths& paths);

}  // namespace qm::diagnostics

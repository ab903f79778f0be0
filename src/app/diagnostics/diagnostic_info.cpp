/*
 * Converts the diagnostic bundle to and from JSON and supplies several of the small readings that
 * go into it. Each record type has a table that ties its members to their JSON keys; the shared
 * record code walks these tables, and the bundle's own codec then clears numbers that JSON cannot
 * hold. Runtime trace events have a hand-written codec instead, because their members are kept as
 * they came. The functions at the end read the environment, the system files and the migration
 * table, and give a fallback text, an empty optional or an error text when there is nothing to
 * read.
 */
#include "app/diagnostics/diagnostic_info.h"

#include <sys/utsname.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <span>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/pool.h"
#include "app/diagnostics/json_codecs.h"

// POSIX leaves the declaration of this variable to the program. `env_var_set` walks it directly,
// since `getenv` finds a name in one exact spelling only.
extern char** environ;

namespace qm::diagnostics {
namespace {
// The event tags the decoder accepts. A new kind of trace event has to be added here first, or
// decoding it fails with an unknown-variant error; encoding does not consult the list.
constexpr std::array<std::string_view, 4> kTraceEvents = {"request_started", "retry", "turn_finished",
                                                          "request_finished"};
}  // namespace
}  // namespace qm::diagnostics

namespace qm::core {

namespace dg = qm::diagnostics;

// In this table and those below, the quoted text is the key as it stands in the JSON. Renaming a
// C++ member leaves the bundle unchanged, while changing the text changes what its readers have to
// look for.
template <>
struct JsonRecord<dg::SystemProxyFlags> {
    static constexpr std::string_view name = "SystemProxyFlags";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&dg::SystemProxyFlags::http>("http"),
        json_field<&dg::SystemProxyFlags::https>("https"),
        json_field<&dg::SystemProxyFlags::socks>("socks"),
        json_field<&dg::SystemProxyFlags::pac>("pac"),
        json_field<&dg::SystemProxyFlags::auto_discovery>("auto_discovery"),
    };
};

// The self-test hands over its result as JSON of this shape, for example an outcome of "ok" with
// an `elapsed_ms` of 3.
template <>
struct JsonRecord<dg::ReachabilityProbe> {
    static constexpr std::string_view name = "ReachabilityProbe";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&dg::ReachabilityProbe::outcome>("outcome"),
        json_field<&dg::ReachabilityProbe::elapsed_ms>("elapsed_ms"),
    };
};

// The flags say whether a proxy is set and not what it is. `feedback_server` is null when no
// self-test was given or when it failed.
template <>
struct JsonRecord<dg::NetworkDiagnostic> {
    using R = dg::NetworkDiagnostic;
    static constexpr std::string_view name = "NetworkDiagnostic";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::http_proxy_env_set>("http_proxy_env_set"),
        json_field<&R::https_proxy_env_set>("https_proxy_env_set"),
        json_field<&R::all_proxy_env_set>("all_proxy_env_set"),
        json_field<&R::no_proxy_env_set>("no_proxy_env_set"),
        json_field<&R::system_proxy_configured>("system_proxy_configured"),
        json_field<&R::recent_international_model_used>("recent_international_model_used"),
        json_field<&R::system_proxy_flags>("system_proxy_flags"),
        json_field<&R::manual_proxy_set>("manual_proxy_set", {.use_default = true}),
        json_field<&R::feedback_server>("feedback_server"),
    };
};

// Unlike the network record, this one uses camel-case keys, so the spelling cannot be derived from
// the member names by one rule for the whole bundle. All four members are null when the section
// could not be read.
template <>
struct JsonRecord<dg::DeviceSyncDiagnostics> {
    using R = dg::DeviceSyncDiagnostics;
    static constexpr std::string_view name = "DeviceSyncDiagnostics";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::configured>("configured"),
        json_field<&R::peer_count>("peerCount"),
        json_field<&R::pairing_open>("pairingOpen"),
        json_field<&R::runtime_issue_category>("runtimeIssueCategory"),
    };
};

// A count that could not be read is null, which keeps it apart from a true count of 0.
template <>
struct JsonRecord<dg::AppStats> {
    using R = dg::AppStats;
    static constexpr std::string_view name = "AppStats";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::cases_total>("cases_total"),
        json_field<&R::documents_total>("documents_total"),
        json_field<&R::documents_done>("documents_done"),
    };
};

template <>
struct JsonRecord<dg::SlotSummary> {
    using R = dg::SlotSummary;
    static constexpr std::string_view name = "SlotSummary";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::total>("total"),
        json_field<&R::usable>("usable"),
        json_field<&R::invalid>("invalid"),
    };
};

// The record has a flag for the presence of a secret but no member for the secret itself; a new
// member added here would travel with the feedback report.
template <>
struct JsonRecord<dg::CredentialStatusSnapshot> {
    using R = dg::CredentialStatusSnapshot;
    static constexpr std::string_view name = "CredentialStatusSnapshot";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::handle>("handle"),
        json_field<&R::revision>("revision"),
        json_field<&R::state>("state"),
        json_field<&R::secret_present>("secret_present"),
        json_field<&R::slot_summary>("slot_summary"),
    };
};

template <>
struct JsonRecord<dg::SettingsSnapshot> {
    using R = dg::SettingsSnapshot;
    static constexpr std::string_view name = "SettingsSnapshot";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::setup_completed>("setup_completed"),
        json_field<&R::user_display_name_set>("user_display_name_set"),
        json_field<&R::ocr_cloud_primary>("ocr_cloud_primary", {.use_default = true}),
        json_field<&R::deepseek_endpoint>("deepseek_endpoint"),
        json_field<&R::credential_statuses>("credential_statuses", {.use_default = true}),
        json_field<&R::local_model_dir>("local_model_dir"),
        json_field<&R::local_server_endpoint>("local_server_endpoint"),
        json_field<&R::local_server_auto_start>("local_server_auto_start"),
        json_field<&R::cloud_llm_backend>("cloud_llm_backend", {.use_default = true}),
        json_field<&R::pi_selection_mode>("pi_selection_mode", {.use_default = true}),
        json_field<&R::pi_provider_id>("pi_provider_id"),
        json_field<&R::pi_model_label>("pi_model_label"),
        json_field<&R::custom_endpoint>("custom_endpoint"),
        json_field<&R::custom_model_label>("custom_model_label"),
    };
};

// The size and the free space are null when they were not measured, for instance while no database
// file exists yet.
template <>
struct JsonRecord<dg::SystemInfo> {
    using R = dg::SystemInfo;
    static constexpr std::string_view name = "SystemInfo";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::data_dir>("data_dir"),
        json_field<&R::data_dir_writable>("data_dir_writable"),
        json_field<&R::db_size_mb>("db_size_mb"),
        json_field<&R::disk_free_gb>("disk_free_gb"),
    };
};

template <>
struct JsonRecord<dg::KbMemoryDiagnostic> {
    using R = dg::KbMemoryDiagnostic;
    static constexpr std::string_view name = "KbMemoryDiagnostic";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::local_kb_enabled>("local_kb_enabled"),
        json_field<&R::local_kb_root_configured>("local_kb_root_configured"),
        json_field<&R::local_kb_root_resolved>("local_kb_root_resolved"),
        json_field<&R::local_kb_state>("local_kb_state"),
    };
};

// `level` and `message` are required: the collection drops a console entry that lacks them. `at`
// may be missing and is then written as null.
template <>
struct JsonRecord<dg::ConsoleError> {
    using R = dg::ConsoleError;
    static constexpr std::string_view name = "ConsoleError";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::level>("level"),
        json_field<&R::message>("message"),
        json_field<&R::at>("at"),
    };
};

// The counted name is stored as a value under "key" and not used as a member name, so its text
// does not affect the shape of the object.
template <>
struct JsonRecord<dg::KeyCount> {
    using R = dg::KeyCount;
    static constexpr std::string_view name = "KeyCount";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::key>("key"),
        json_field<&R::count>("count"),
    };
};

template <>
struct JsonRecord<dg::FeatureUsage> {
    using R = dg::FeatureUsage;
    static constexpr std::string_view name = "FeatureUsage";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::case_types>("case_types"),
        json_field<&R::kb_total_hits>("kb_total_hits"),
        json_field<&R::yuandian_total_calls>("yuandian_total_calls"),
    };
};

template <>
struct JsonRecord<dg::BidRadarSettings> {
    using R = dg::BidRadarSettings;
    static constexpr std::string_view name = "BidRadarSettings";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::enabled>("enabled"),
        json_field<&R::regions>("regions"),
        json_field<&R::cities>("cities", {.use_default = true}),
        json_field<&R::min_budget_cents>("minBudgetCents"),
        json_field<&R::exclude_keywords>("excludeKeywords"),
        json_field<&R::last_run_at>("lastRunAt"),
        json_field<&R::last_run_result>("lastRunResult"),
    };
};

// `settings` and the counts are null until they were read. A notice can be in the open and the
// ignored count at once, so the two do not have to sum to the total.
template <>
struct JsonRecord<dg::BidRadarDiagnostic> {
    using R = dg::BidRadarDiagnostic;
    static constexpr std::string_view name = "BidRadarDiagnostic";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::settings>("settings"),
        json_field<&R::notices_total>("noticesTotal"),
        json_field<&R::notices_open>("noticesOpen"),
        json_field<&R::notices_ignored>("noticesIgnored"),
        json_field<&R::awards_total>("awardsTotal"),
        json_field<&R::errors>("errors", {.use_default = true}),
    };
};

template <>
struct JsonRecord<dg::MaterialProcessingDiagnostic> {
    using R = dg::MaterialProcessingDiagnostic;
    static constexpr std::string_view name = "MaterialProcessingDiagnostic";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::source_extensions>("sourceExtensions", {.use_default = true}),
        json_field<&R::source_quality>("sourceQuality", {.use_default = true}),
        json_field<&R::source_reasons>("sourceReasons", {.use_default = true}),
        json_field<&R::inventory_cases>("inventoryCases"),
        json_field<&R::inventory_cases_unreadable>("inventoryCasesUnreadable", {.use_default = true}),
        json_field<&R::inventory_handling>("inventoryHandling", {.use_default = true}),
        json_field<&R::inventory_legacy_deferred>("inventoryLegacyDeferred"),
        json_field<&R::inventory_unsupported>("inventoryUnsupported"),
        json_field<&R::inventory_failed_reasons>("inventoryFailedReasons", {.use_default = true}),
    };
};

template <>
struct JsonRecord<dg::RunTerminalRecord> {
    using R = dg::RunTerminalRecord;
    static constexpr std::string_view name = "RunTerminalRecord";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::state>("state"),
        json_field<&R::updated_at>("updatedAt"),
        json_field<&R::reason_code>("reasonCode"),
    };
};

// The age is null when no job is unsettled, and the lists are then empty arrays.
template <>
struct JsonRecord<dg::JobRuntimeDiagnostic> {
    using R = dg::JobRuntimeDiagnostic;
    static constexpr std::string_view name = "JobRuntimeDiagnostic";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::jobs_by_state>("jobsByState", {.use_default = true}),
        json_field<&R::oldest_unsettled_job_age_seconds>("oldestUnsettledJobAgeSeconds"),
        json_field<&R::orphan_recovery_blocked>("orphanRecoveryBlocked", {.use_default = true}),
        json_field<&R::recent_terminal_runs>("recentTerminalRuns", {.use_default = true}),
    };
};

// Of the local endpoint and its key, the table carries a host and a presence flag; it has no
// member for the key.
template <>
struct JsonRecord<dg::MaterialSizePageDiagnostic> {
    using R = dg::MaterialSizePageDiagnostic;
    static constexpr std::string_view name = "MaterialSizePageDiagnostic";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::size_buckets>("sizeBuckets", {.use_default = true}),
        json_field<&R::page_buckets>("pageBuckets", {.use_default = true}),
        json_field<&R::local_ocr_endpoint_host>("localOcrEndpointHost"),
        json_field<&R::local_ocr_key_present>("localOcrKeyPresent"),
    };
};

// `case_short_code` is derived from the trimmed `case_id` during the collection, so " abc " and
// "abc" give the same code.
template <>
struct JsonRecord<dg::FeedbackContext> {
    using R = dg::FeedbackContext;
    static constexpr std::string_view name = "FeedbackContext";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::location_kind>("location_kind"),
        json_field<&R::matter_kind>("matter_kind"),
        json_field<&R::case_id>("case_id"),
        json_field<&R::case_short_code>("case_short_code"),
        json_field<&R::reason_code>("reason_code"),
    };
};

// The tag is checked; the other members are the runtime's and kept whole.
template <>
struct JsonCodec<dg::RuntimeTraceEvent> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, dg::RuntimeTraceEvent& out) {
        if (auto r = json_detail::expect_map(d, v); !r) return r;
        const Json* tag = nullptr;
        // The loop runs through all members and does not stop at the first tag, because a second
        // "event" has to be refused even when both hold the same text.
        for (const auto& [key, member] : json_object_members(v)) {
            if (key != "event") continue;
            if (tag != nullptr) return std::unexpected(d.duplicate_field("event", member));
            tag = &member;
        }
        if (tag == nullptr) return std::unexpected(d.missing_field("event", v));
        std::string event;
        if (auto r = json_detail::decode_string(d, *tag, event); !r) return r;
        // The comparison is exact, so a tag that differs from a listed one just in letter case is
        // refused as well.
        if (std::find(dg::kTraceEvents.begin(), dg::kTraceEvents.end(), event) == dg::kTraceEvents.end()) {
            return std::unexpected(d.unknown_variant(event, dg::kTraceEvents, *tag));
        }
        out.event = std::move(event);
        // The stored text is the whole object, the tag included. A value that was read from text
        // may still carry repeated keys, which are removed before it is stored; a ready Json value
        // is stored as it is.
        out.object_json = to_json_text(d.from_text() ? json_detail::without_repeated_keys(v) : v);
        return {};
    }
    static void encode(const dg::RuntimeTraceEvent& v, Json& out) {
        // Text that does not parse, or that parses to something other than an object, is replaced
        // by an empty object. The event is then still written, with its tag as the sole member.
        auto parsed = parse_json(v.object_json);
        if (parsed && parsed->is_object()) {
            out = std::move(*parsed);
        } else {
            out = Json::object();
        }
        if (out.contains("event")) {
            // The separate `event` member wins over the tag inside the stored text, so changing it
            // after decoding takes effect here.
            out["event"] = v.event;
        } else {
            // A stored object without a tag is rebuilt with the tag set first: {"turn":1} with the
            // event "retry" becomes {"event":"retry","turn":1}. The members can be moved out
            // because `out` is replaced right after the loop.
            Json tagged = Json::object();
            tagged["event"] = v.event;
            for (auto& [key, member] : out.items()) tagged[key] = std::move(member);
            out = std::move(tagged);
        }
    }
};

// The tables of the nested types stand above this one because a specialisation has to be declared
// before the first use that would instantiate it. A new section therefore needs its own table
// further up and an entry here.
template <>
struct JsonRecord<dg::DiagnosticInfo> {
    using R = dg::DiagnosticInfo;
    static constexpr std::string_view name = "DiagnosticInfo";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::installation_id>("installation_id"),
        json_field<&R::client_id_short>("client_id_short"),
        json_field<&R::app_version>("app_version"),
        json_field<&R::os_version>("os_version"),
        json_field<&R::language>("language"),
        json_field<&R::llm_provider>("llm_provider"),
        json_field<&R::ocr_provider>("ocr_provider"),
        json_field<&R::deepseek_balance>("deepseek_balance"),
        json_field<&R::network_diagnostic>("network_diagnostic", {.use_default = true}),
        json_field<&R::device_sync>("device_sync", {.use_default = true}),
        json_field<&R::stats>("stats"),
        json_field<&R::settings_snapshot>("settings_snapshot"),
        json_field<&R::system_info>("system_info"),
        json_field<&R::kb_memory>("kb_memory", {.use_default = true}),
        json_field<&R::stderr_tail>("stderr_tail"),
        json_field<&R::runtime_traces>("runtime_traces", {.use_default = true}),
        json_field<&R::key_log_lines>("key_log_lines", {.use_default = true}),
        json_field<&R::recent_crashes>("recent_crashes", {.use_default = true}),
        json_field<&R::console_errors>("console_errors", {.use_default = true}),
        json_field<&R::feature_usage>("feature_usage", {.use_default = true}),
        json_field<&R::bid_radar>("bid_radar", {.use_default = true}),
        json_field<&R::material_diagnostics>("material_diagnostics", {.use_default = true}),
        json_field<&R::job_runtime>("job_runtime", {.use_default = true}),
        json_field<&R::material_size_pages>("material_size_pages", {.use_default = true}),
        json_field<&R::app_variant>("app_variant", {.use_default = true}),
        json_field<&R::applied_migration_version>("applied_migration_version"),
        json_field<&R::context>("context"),
    };
};

namespace {

// Not-a-number and the infinities have no JSON form: they are written as null.
void null_non_finite(Json& v) {
    // Integers are always finite, so just floating-point values are tested. Children are taken by
    // reference, which lets the recursion replace a value deep in the tree in place.
    if (v.is_number_float()) {
        if (!std::isfinite(v.get<double>())) v = nullptr;
    } else if (v.is_object() || v.is_array()) {
        for (auto& child : v) null_non_finite(child);
    }
}

}  // namespace

JsonDecodeResult JsonCodec<dg::DiagnosticInfo>::decode(const JsonDecoder& d, const Json& v, dg::DiagnosticInfo& out) {
    return json_detail::decode_record(d, v, &out, json_detail::record_info<dg::DiagnosticInfo>(), {});
}

// The record code is called directly, as going through the general encoding function would lead
// back to this codec. Cleaning once at the root covers the nested records too, so their tables
// need no care for such numbers.
void JsonCodec<dg::DiagnosticInfo>::encode(const dg::DiagnosticInfo& v, Json& out) {
    json_detail::encode_record(&v, json_detail::record_info<dg::DiagnosticInfo>(), out);
    null_non_finite(out);
}

}  // namespace qm::core

namespace qm::diagnostics {

core::Json encode_diagnostic_info(const DiagnosticInfo& info) { return core::encode_json(info); }

std::expected<DiagnosticInfo, core::JsonError> decode_diagnostic_info(const core::Json& value) {
    return core::decode_json<DiagnosticInfo>(value);
}

// Decoding straight from the text, and not from a value parsed beforehand, lets a codec that asks
// `from_text()` deal with repeated keys.
std::expected<DiagnosticInfo, core::JsonError> decode_diagnostic_info_text(std::string_view text) {
    return core::decode_json_text<DiagnosticInfo>(text);
}

std::string client_id_short(std::string_view installation_id) {
    // The 8 counts Unicode scalars and not bytes, so a multi-byte character at the cut is not
    // split. "0123456789ab" gives "01234567".
    return std::string(core::prefix_scalars(installation_id, 8));
}

std::string diagnostic_language() {
    const char* lang = std::getenv("LANG");
    // The value ends up in JSON text, so bytes that are not valid UTF-8 are treated like an unset
    // variable. A valid value is passed on in the form the system uses, such as "en_US.UTF-8",
    // without being converted to the style of the fallback.
    if (lang == nullptr || !core::is_valid_utf8(lang)) return "zh-CN";
    return lang;
}

// A variant that cannot be determined becomes the text "unknown", so the bundle is still built.
std::string diagnostic_app_variant_text() {
    auto variant = base::current_app_variant();
    if (!variant) return "unknown";
    return std::string(base::app_variant_name(*variant));
}

// The machine name is fixed when the program is built and not asked of the running system, so an
// x86_64 build running under emulation still reports "x86_64".
std::string describe_os_version(std::optional<std::string_view> version) {
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    // A missing version and one of blanks alone both arrive at the empty check below. "
    // 6.1.0-18-amd64\n" on an x86_64 build becomes "linux 6.1.0-18-amd64 · x86_64". The view
    // points into the caller's text, which is copied before the function returns.
    std::string_view v = version ? core::trim_unicode_whitespace(*version) : std::string_view{};
    if (v.empty()) v = "unknown";
    std::string out = "linux ";
    out.append(v).append(" · ").append(arch);
    return out;
}

std::optional<std::string> read_os_version_text() {
    std::optional<std::string> pretty;
    // The second path is a fallback for a first file that cannot be opened. Once a file is open it
    // is the one used, even if it has no usable name: the outer `break` ends the search.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("PRETTY_NAME=")) continue;
            // "PRETTY_NAME=" is 12 characters long, so the rest of the line is the value.
            std::string value = line.substr(12);
            // The length check keeps a value of one lone quote from counting as both the opening
            // and the closing one. Quotes are removed when both ends carry the same kind.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty() && core::is_valid_utf8(value)) pretty = value;
            break;
        }
        break;
    }
    std::optional<std::string> kernel;
    struct utsname u {};
    // `release` is a C string inside `u`; the assignment copies it into the optional, so the
    // result does not depend on the local structure.
    if (::uname(&u) == 0 && u.release[0] != '\0' && core::is_valid_utf8(u.release)) kernel = u.release;
    // With a name "Example Linux 12" and a release "6.1.0" the result is "Example Linux 12, kernel
    // 6.1.0". Either half may stand alone, and with neither the caller gets no value, which
    // `describe_os_version` turns into "unknown".
    if (pretty && kernel) return *pretty + ", kernel " + *kernel;
    if (pretty) return pretty;
    if (kernel) return "kernel " + *kernel;
    return std::nullopt;
}

bool env_var_set(std::string_view name) {
    // The array ends with a null pointer, and the variable itself can be null once the environment
    // was cleared, so both are tested.
    for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
        const std::string_view entry(*env);
        const std::size_t eq = entry.find('=');
        // Equal lengths are required before the comparison, which keeps `name[i]` in range. An
        // entry such as "NO_PROXY=" has its sign at 8 and a size of 9, so it is passed over: a
        // variable with an empty value counts as not set.
        if (eq == std::string_view::npos || eq != name.size() || eq + 1 == entry.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < eq && same; ++i) {
            char a = entry[i], b = name[i];
            // Folding just the letters a to z by hand keeps the result independent of the process
            // locale.
            if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
            same = a == b;
        }
        // The search goes on past entries that do not match, so an empty "HTTP_PROXY" does not
        // hide a filled "http_proxy" further on.
        if (same) return true;
    }
    return false;
}

std::expected<std::optional<std::int64_t>, std::string> read_applied_migration_version(db::Pool& pool) {
    // The statement is declared after the connection, so it is destroyed first and is gone by the
    // time the connection is given back.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // Failed migrations are left out: with 41 applied and 42 recorded as failed the answer is 41.
    // An aggregate without matching rows still gives one row, holding NULL, which the last line
    // turns into an empty optional. No successful migration is thus a result, while a failed read
    // is an error text.
    auto stmt = (*conn)->prepare("SELECT MAX(version) FROM _schema_migrations WHERE success = 1");
    if (!stmt) return std::unexpected(stmt.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::optional<std::int64_t>{};
    return stmt->column_optional_int64(0);
}

std::expected<std::optional<std::int64_t>, std::string> read_applied_migration_version(const base::V5Paths& paths) {
    auto pool = db::open_business_database_read_only(paths);
    if (!pool) return std::unexpected(pool.error().text());
    auto version = read_applied_migration_version(*pool);
    // The version or the error text is already held by value here, so the pool can be closed
    // before the return, whether the read succeeded or not. When opening fails there is no pool to
    // close.
    pool->close();
    return version;
}

}  // namespace qm::diagnostics

/*
 * Pins the JSON form of the diagnostic record and the values of the facts gathered for it.
 * Decoding tests start from one minimal object, change or remove keys, and check the decoded
 * record or the error text. Encoding tests fill a record in code, or decode one first, and inspect
 * the keys, their order and the nulls. The fact tests set environment variables through scoped
 * guards or read the running system. The ledger test builds a real database under the directory
 * named by QM_TEST_HOME, which must therefore be set.
 */
#include "app/diagnostics/diagnostic_info.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "app/diagnostics/json_codecs.h"
#include "fs_test_support.h"

namespace qm::diagnostics {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The smallest object the decoder accepts.
Json minimal_info() {
    auto parsed = core::parse_json(R"({
        "installation_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
        "client_id_short": "0f8fad5b",
        "app_version": "0.5.43",
        "os_version": "linux unknown · x86_64",
        "language": "zh-CN",
        "llm_provider": "cloud",
        "ocr_provider": "cloud",
        "stats": {"cases_total": 3, "documents_total": 10},
        "settings_snapshot": {"setup_completed": true, "user_display_name_set": false,
                              "local_server_auto_start": false},
        "system_info": {"data_dir": "<unknown>", "data_dir_writable": false},
        "stderr_tail": ["[反馈诊断] note"]
    })");
    // The ASSERT macros of gtest return without a value, so a function that returns Json can only
    // use EXPECT here.
    EXPECT_TRUE(parsed);
    return *parsed;
}

// Keys come out in the object's own iteration order, so comparing the result with a vector checks
// order as well as presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

TEST(DiagnosticInfoJson, EveryKeyIsWrittenInOrder) {
    DiagnosticInfo info;
    const Json json = encode_diagnostic_info(info);
    // The list follows the declaration order of `DiagnosticInfo`. A default record already yields
    // every key, because an unset optional is written as null and not left out; a new member has
    // to be added here too.
    EXPECT_EQ(keys_of(json),
              (std::vector<std::string>{
                  "installation_id", "client_id_short", "app_version", "os_version", "language", "llm_provider",
                  "ocr_provider", "deepseek_balance", "network_diagnostic", "device_sync", "stats",
                  "settings_snapshot", "system_info", "kb_memory", "stderr_tail", "runtime_traces", "key_log_lines",
                  "recent_crashes", "console_errors", "feature_usage", "bid_radar", "material_diagnostics",
                  "job_runtime", "material_size_pages", "app_variant", "applied_migration_version", "context"}));
    EXPECT_TRUE(json["deepseek_balance"].is_null());
    EXPECT_TRUE(json["context"].is_null());
    EXPECT_TRUE(json["applied_migration_version"].is_null());
    // An empty list must be written as `[]`: the decoder refuses null for a list, as the
    // `console_errors` case further down shows.
    EXPECT_EQ(json["stderr_tail"], Json::array());
    // Spelling differs between nested objects: `device_sync` and `job_runtime` use camelCase keys,
    // while `network_diagnostic` keeps the member names.
    EXPECT_EQ(keys_of(json["device_sync"]),
              (std::vector<std::string>{"configured", "peerCount", "pairingOpen", "runtimeIssueCategory"}));
    EXPECT_EQ(keys_of(json["job_runtime"]), (std::vector<std::string>{"jobsByState", "oldestUnsettledJobAgeSeconds",
                                                                     "orphanRecoveryBlocked", "recentTerminalRuns"}));
    EXPECT_EQ(keys_of(json["network_diagnostic"]),
              (std::vector<std::string>{"http_proxy_env_set", "https_proxy_env_set", "all_proxy_env_set",
                                        "no_proxy_env_set", "system_proxy_configured",
                                        "recent_international_model_used", "system_proxy_flags", "manual_proxy_set",
                                        "feedback_server"}));
    // `SettingsSnapshot` has 14 members, so this catches one that the encoder forgets.
    EXPECT_EQ(keys_of(json["settings_snapshot"]).size(), 14u);
    EXPECT_EQ(json["bid_radar"]["settings"], nullptr);
}

TEST(DiagnosticInfoJson, NumbersThatAreNotFiniteAreWrittenAsNull) {
    // JSON has no notation for NaN or the infinities, hence null. The finite 12.5 beside them
    // shows that only the affected member is lost.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        DiagnosticInfo info;
        info.deepseek_balance = v;
        info.system_info.db_size_mb = v;
        info.system_info.disk_free_gb = 12.5;
        const Json json = encode_diagnostic_info(info);
        EXPECT_TRUE(json["deepseek_balance"].is_null());
        EXPECT_TRUE(json["system_info"]["db_size_mb"].is_null());
        EXPECT_EQ(json["system_info"]["disk_free_gb"], 12.5);
    }
    DiagnosticInfo info;
    info.deepseek_balance = 3.0;
    EXPECT_EQ(encode_diagnostic_info(info)["deepseek_balance"], 3.0);
}

TEST(DiagnosticInfoJson, RequiredKeysAreRequired) {
    struct Case {
        std::string remove;  // a top-level key, or "settings_snapshot/<key>"
        std::string error;   // empty: accepted
    };
    // An empty `error` marks a key that may be absent. For a nested key the message names the
    // inner key alone, without `settings_snapshot` in front.
    const std::vector<Case> cases = {
        {"settings_snapshot", "missing field `settings_snapshot`"},
        {"stderr_tail", "missing field `stderr_tail`"},
        {"stats", "missing field `stats`"},
        {"os_version", "missing field `os_version`"},
        {"settings_snapshot/local_server_auto_start", "missing field `local_server_auto_start`"},
        {"bid_radar", ""},
        {"runtime_traces", ""},
        {"context", ""},
        {"settings_snapshot/credential_statuses", ""},
    };
    for (const auto& c : cases) {
        // The minimal object lacks the optional keys, so they are added first; otherwise erasing
        // them would change nothing and the accepted cases would prove little.
        Json json = minimal_info();
        json["bid_radar"] = Json::object();
        json["runtime_traces"] = Json::array();
        json["context"] = nullptr;
        json["settings_snapshot"]["credential_statuses"] = Json::object();
        // For "settings_snapshot/local_server_auto_start" the slash is at index 17: the text
        // before it selects the object, and the text from index 18 is the key erased from it.
        if (const auto slash = c.remove.find('/'); slash != std::string::npos) {
            json[c.remove.substr(0, slash)].erase(c.remove.substr(slash + 1));
        } else {
            json.erase(c.remove);
        }
        auto decoded = decode_diagnostic_info(json);
        if (c.error.empty()) {
            // gtest evaluates the streamed text only when the check fails, so `error()` is not
            // touched on a successful decode.
            EXPECT_TRUE(decoded) << c.remove << ": " << decoded.error().text();
        } else {
            ASSERT_FALSE(decoded) << c.remove;
            EXPECT_EQ(decoded.error().message, c.error);
        }
    }
}

// Absence reads differently by member type: an optional stays empty, a string becomes "", a flag
// false and a list or map empty. `cloud_llm_backend` shows that this also holds inside an object
// that is present.
TEST(DiagnosticInfoJson, MissingOptionalPartsReadAsDefaults) {
    auto decoded = decode_diagnostic_info(minimal_info());
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_FALSE(decoded->deepseek_balance);
    EXPECT_FALSE(decoded->context);
    EXPECT_TRUE(decoded->settings_snapshot.credential_statuses.empty());
    EXPECT_EQ(decoded->settings_snapshot.cloud_llm_backend, "");
    EXPECT_FALSE(decoded->settings_snapshot.deepseek_endpoint);
    EXPECT_FALSE(decoded->stats.documents_done);
    EXPECT_FALSE(decoded->network_diagnostic.manual_proxy_set);
    EXPECT_EQ(decoded->app_variant, "");
    EXPECT_TRUE(decoded->console_errors.empty());
}

TEST(DiagnosticInfoJson, WrongTypesNullsAndRepeatsAreRefused) {
    struct Case {
        std::string key;
        Json value;
        std::string error_start;
    };
    // The null rows separate null from absent: both keys may be missing, yet an explicit null is
    // refused. Likewise `feature_usage` may be left out, but once present it needs `case_types`.
    // One bad element, such as the "shouted" event after a good one, refuses the whole record, and
    // 1.5 is not rounded to a migration version.
    const std::vector<Case> cases = {
        {"network_diagnostic", nullptr, "invalid type: null"},
        {"console_errors", nullptr, "invalid type: null"},
        {"stderr_tail", "one line", "invalid type: string"},
        {"deepseek_balance", "12", "invalid type: string"},
        {"applied_migration_version", 1.5, "invalid type: floating point"},
        {"stats", Json::parse(R"({"cases_total": 1})"), "missing field `documents_total`"},
        {"feature_usage", Json::object(), "missing field `case_types`"},
        {"runtime_traces", Json::parse(R"([{"event": "request_started"}, {"event": "shouted"}])"),
         "unknown variant `shouted`"},
        {"runtime_traces", Json::parse(R"([{"provider_id": "x"}])"), "missing field `event`"},
        {"console_errors", Json::parse(R"([{"level": "error"}])"), "missing field `message`"},
    };
    for (const auto& c : cases) {
        Json json = minimal_info();
        json[c.key] = c.value;
        auto decoded = decode_diagnostic_info(json);
        ASSERT_FALSE(decoded) << c.key;
        // Only the start of the message is compared, so the wording after it may change freely.
        EXPECT_TRUE(decoded.error().message.starts_with(c.error_start)) << c.key << ": " << decoded.error().text();
    }

    // A parsed object holds one value per key, so a repeat can only be shown in text. Inserting at
    // index 1 puts the extra key just after the opening brace.
    std::string text = core::to_json_text(minimal_info());
    text.insert(1, R"("stderr_tail":[],)");
    auto repeated = decode_diagnostic_info_text(text);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `stderr_tail`");

    // `substr(1)` drops the opening brace so that the two pieces join into one object. The integer
    // 7 must be accepted where a double is expected.
    auto numbers = decode_diagnostic_info_text(R"({"deepseek_balance": 7,)" + core::to_json_text(minimal_info()).substr(1));
    ASSERT_TRUE(numbers) << numbers.error().text();
    EXPECT_EQ(numbers->deepseek_balance, 7.0);
}

TEST(DiagnosticInfoJson, ReadsBackWhatItWrites) {
    Json json = minimal_info();
    // An unknown key is ignored when decoding, so a newer front end can still send its report, and
    // it does not reappear in the output.
    json["unknown_from_a_newer_front_end"] = 1;
    json["deepseek_balance"] = 12.75;
    json["device_sync"] = Json::parse(R"({"configured": true, "peerCount": 2})");
    // "zeta" is given before "alpha" on purpose: the output must be sorted by id, whatever the
    // input order.
    json["settings_snapshot"]["credential_statuses"] = Json::parse(R"({
        "zeta": {"handle": "h2", "revision": 1, "state": "valid", "secret_present": true},
        "alpha": {"handle": "h1", "revision": 4, "state": "missing", "secret_present": false,
                  "slot_summary": {"total": 3, "usable": 2, "invalid": 1}}})");
    json["runtime_traces"] = Json::parse(
        R"([{"provider_id": "deepseek", "event": "request_finished", "elapsed_ms": 12, "nested": {"a": [1, 2]}}])");
    json["console_errors"] = Json::parse(R"([{"level": "warn", "message": "m"}])");
    json["context"] = Json::parse(R"({"location_kind": "case", "case_id": "abc"})");
    json["applied_migration_version"] = 217;

    auto decoded = decode_diagnostic_info(json);
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_EQ(decoded->runtime_traces.size(), 1u);
    EXPECT_EQ(decoded->runtime_traces[0].event, "request_finished");
    EXPECT_EQ(decoded->device_sync.peer_count, 2);

    const Json written = encode_diagnostic_info(*decoded);
    EXPECT_FALSE(written.contains("unknown_from_a_newer_front_end"));
    EXPECT_EQ(keys_of(written["settings_snapshot"]["credential_statuses"]), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_TRUE(written["settings_snapshot"]["credential_statuses"]["zeta"]["slot_summary"].is_null());
    // The event carries keys that `RuntimeTraceEvent` has no member for, one of them nested. They
    // survive because the whole object is kept as text in `object_json`.
    EXPECT_EQ(written["runtime_traces"][0], json["runtime_traces"][0]);
    EXPECT_TRUE(written["console_errors"][0]["at"].is_null());
    EXPECT_TRUE(written["context"]["case_short_code"].is_null());
    EXPECT_EQ(written["applied_migration_version"], 217);

    // The second pass is compared with `written`, not with the input, since the first pass drops
    // the unknown key and adds nulls. Comparing text also catches changes in key order or number
    // format.
    auto again = decode_diagnostic_info_text(core::to_json_text(written));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(core::to_json_text(encode_diagnostic_info(*again)), core::to_json_text(written));
}

TEST(DiagnosticInfoJson, TraceEventsMadeInCodeAreTagged) {
    DiagnosticInfo info;
    // Three cases of tagging: an object without `event` gets the tag in front, empty text gives an
    // object with the tag alone, and where the two disagree the member wins, so "request_started"
    // replaces the "retry" in the text.
    info.runtime_traces.push_back({"retry", R"({"attempt":2})"});
    info.runtime_traces.push_back({"turn_finished", ""});
    info.runtime_traces.push_back({"request_started", R"({"event":"retry","model_id":"m"})"});
    const Json traces = encode_diagnostic_info(info)["runtime_traces"];
    EXPECT_EQ(core::to_json_text(traces),
              R"([{"event":"retry","attempt":2},{"event":"turn_finished"},{"event":"request_started","model_id":"m"}])");
}

TEST(DiagnosticFacts, ClientIdAndLanguage) {
    EXPECT_EQ(client_id_short("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b");
    EXPECT_EQ(client_id_short("abc"), "abc");
    // The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so 8
    // characters are 24 bytes, and a cut after 8 bytes would split the third one.
    EXPECT_EQ(client_id_short("卷宗台安装标识一二三"), "卷宗台安装标识一");

    {
        testing::ScopedEnv lang("LANG", std::nullopt);
        EXPECT_EQ(diagnostic_language(), "zh-CN");
    }
    {
        // An empty LANG counts as set and is reported as it is; the fallback is for an unset or
        // undecodable value.
        testing::ScopedEnv lang("LANG", "");
        EXPECT_EQ(diagnostic_language(), "");
    }
    {
        testing::ScopedEnv lang("LANG", "en_US.UTF-8");
        EXPECT_EQ(diagnostic_language(), "en_US.UTF-8");
    }
    {
        // The bytes 0xff and 0xfe never occur in valid UTF-8, so the fallback applies and the
        // record stays encodable as JSON text.
        testing::ScopedEnv lang("LANG", "\xff\xfe");
        EXPECT_EQ(diagnostic_language(), "zh-CN");
    }
    // Holds for a build whose variant is stable.
    EXPECT_EQ(diagnostic_app_variant_text(), "stable");
}

TEST(DiagnosticFacts, OperatingSystemDescription) {
    EXPECT_EQ(describe_os_version(std::nullopt), "linux unknown · x86_64");
    // Blank text trims to nothing and is treated like a missing version. The architecture is
    // spelled out in the expected text, so these checks hold on x86_64 only.
    EXPECT_EQ(describe_os_version("  "), "linux unknown · x86_64");
    EXPECT_EQ(describe_os_version(" Debian GNU/Linux 12 (bookworm), kernel 6.1.0\n"),
              "linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0 · x86_64");
    // This reads the machine running the test, so only the fixed word before the kernel release
    // can be checked.
    const auto found = read_os_version_text();
    ASSERT_TRUE(found);
    EXPECT_NE(found->find("kernel "), std::string::npos);
}

TEST(DiagnosticFacts, ProxyVariablesIgnoreCaseAndEmptyValues) {
    testing::ScopedEnv upper("HTTPS_PROXY", "");
    EXPECT_FALSE(env_var_set("HTTPS_PROXY"));
    {
        // Linux treats the two spellings as separate variables, so both exist here. The search
        // must go on past the empty upper-case one to find the lower-case value.
        testing::ScopedEnv lower("https_proxy", "http://127.0.0.1:7890");
        EXPECT_TRUE(env_var_set("HTTPS_PROXY"));
    }
    testing::ScopedEnv all("ALL_PROXY", "socks5://127.0.0.1:1080");
    EXPECT_TRUE(env_var_set("ALL_PROXY"));
    // A name that is only a prefix of a set variable must not match.
    EXPECT_FALSE(env_var_set("ALL_PROX"));
    // Relies on the environment of the test run having no non-empty NO_PROXY in any letter case.
    EXPECT_FALSE(env_var_set("NO_PROXY"));
}

TEST(DiagnosticFacts, AppliedMigrationVersionComesFromTheLedger) {
    static std::atomic<int> counter{0};
    // The process id keeps parallel runs apart, and the counter keeps repeats within one process
    // apart, so each run starts without a database file.
    const fs::path root = fs::path(std::getenv("QM_TEST_HOME")) /
                          ("ledger-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) /
                          "QuillMark 5" / "data";
    const base::V5Paths paths = base::build_v5_paths(root, base::AppVariant::Stable);

    // The reader opens read-only and does not create the file, so a missing database is an error
    // and not an empty result.
    auto missing = read_applied_migration_version(paths);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("v5 read-only database is missing"), std::string::npos) << missing.error();

    {
        // The connection is confined to this block, so it is closed before the reader opens the
        // file again.
        auto conn = db::Connection::open(paths.database_path, db::OpenMode{});
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(
            "CREATE TABLE _schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
            "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
            "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)"));
    }
    // Two layers are checked: the read succeeds, and the optional inside it is empty because the
    // ledger has no rows.
    auto empty = read_applied_migration_version(paths);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, std::nullopt);

    {
        auto conn = db::Connection::open(paths.database_path, db::OpenMode{});
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(
            "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) VALUES "
            "(5, 'a', 1, x'00', 1), (217, 'b', 1, x'00', 1), (300, 'c', 0, x'00', 1)"));
    }
    // Version 300 is the highest but has success 0, so it is skipped; of the applied versions 5
    // and 217 the larger is reported.
    auto applied = read_applied_migration_version(paths);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, 217);
}

}  // namespace
}  // namespace qm::diagnostics

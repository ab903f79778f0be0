/*
 * Gathers the feedback bundle: one JSON record of settings, system facts, logs, statistics and
 * network state. Slow work runs as steps on detached threads, all started before the first is
 * waited for, so their time limits overlap instead of adding up. A step that fails, times out or
 * is skipped costs only its own section, which keeps a default, and usually leaves a note in the
 * log tail. The collecting thread alone puts the bundle together; steps hand over their results
 * through a shared, locked state. The finished record is passed through the decoder and encoder so
 * that it has the form the upload reads.
 */
#include "app/diagnostics/commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "channels/collaboration/device_store.h"
#include "foundation/base/error_class.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/credential_slots_json.h"
#include "enforcement/bid_radar/store.h"
#include "foundation/db/database.h"
#include "law/local_kb/status.h"
#include "foundation/base/paths.h"
#include "foundation/base/runtime_trace.h"
#include "foundation/base/variant.h"
#include "foundation/base/version.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "app/diagnostics/diagnostic_info.h"
#include "app/diagnostics/json_codecs.h"
#include "app/diagnostics/settings_snapshot.h"
#include "app/diagnostics/statistics.h"
#include "app/diagnostics/system_logs.h"
#include "foundation/core/http.h"
#include "foundation/core/trim.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::diagnostics {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

using core::Json;

// JSON has no NaN or infinity, so a value that is not finite is written as null, just like one
// that was never measured.
Json opt_number(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}


// One step's work on a thread of its own; the collection waits for it at
// most the step limit and otherwise goes on without it.
struct StepState {
    // Guards the three members below. Once `done` is true, an empty `value` means the work threw,
    // and `error` then holds the reason.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Json> value;
    std::string error;
};

// The collector's handle on a step. It shares the state with the thread, so either side may let go
// first: an abandoned thread still has somewhere valid to write its late result.
struct StepRun {
    std::string name;
    std::shared_ptr<StepState> state;  // none: skipped
    // The step limit counts from here, not from the moment someone begins to wait.
    std::chrono::steady_clock::time_point started;
};

// The blocking steps' in-flight flags: at most one instance of such work
// runs at a time across collections, even after a time-out.
std::atomic<bool> g_system_step_in_flight{false};
// Set by start_step and cleared by the worker itself, so a step that timed out keeps its flag
// until its work really ends. Later collections skip the step meanwhile instead of piling up
// threads.
std::atomic<bool> g_kb_step_in_flight{false};
// The material file walk's own flag: one walk at a time across collections.
std::atomic<bool> g_material_walk_in_flight{false};

void log_line(const DiagnosticCollectionOptions& o, std::string line) {
    if (o.log) {
        o.log(std::move(line));
    } else {
        base::append_diagnostic_log_line(std::move(line));
    }
}

// Starts `work` on a detached thread and returns at once. Nobody joins the thread, so `work` must
// own all it uses or refer only to things that live as long as the process, as the in-flight flags
// do. An exception from the work becomes the step's error text and does not leave the thread,
// where it would end the program.
StepRun start_step(std::string name, const DiagnosticCollectionOptions& o, std::function<Json()> work,
                   std::atomic<bool>* in_flight = nullptr) {
    StepRun run{std::move(name), nullptr, std::chrono::steady_clock::now()};
    // The exchange tests and claims the flag in one operation, so of two collections racing here
    // just one starts the work. The loser returns a run without state, which finish_step reports
    // as skipped.
    if (in_flight != nullptr && in_flight->exchange(true)) {
        log_line(o, fmt::format("[feedback] collect_step_skipped step={} reason=previous_still_running", run.name));
        return run;
    }
    run.state = std::make_shared<StepState>();
    // Everything is captured by value, apart from the pointer to the flag, which has static
    // storage. The shared state stays alive through the thread's own copy.
    std::thread([state = run.state, work = std::move(work), hook = o.step_hook, step = run.name, in_flight] {
        std::optional<Json> value;
        std::string error;
        try {
            // The hook runs inside the try block, so a hook that throws counts as a failed step,
            // and one that blocks uses up the step's time.
            if (hook) hook(step);
            value = work();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown";
        }
        // Cleared before `done` is published: a caller that has seen the step finish can start
        // another collection at once without finding the flag still set.
        if (in_flight != nullptr) in_flight->store(false);
        {
            // Value, error and `done` change under one lock, so a waiter that sees `done` also
            // sees the complete result.
            std::lock_guard lock(state->mu);
            state->value = std::move(value);
            state->error = std::move(error);
            state->done = true;
        }
        state->cv.notify_all();
    }).detach();
    return run;
}

// The step's value, or nothing with its note appended; a failed step leaves
// no note when `note_failure` is false.
std::optional<Json> finish_step(const StepRun& run, const DiagnosticCollectionOptions& o, std::vector<std::string>& notes,
                                bool note_failure = true) {
    // A skipped step is noted whatever `note_failure` says, and so is a timeout below; the
    // parameter silences only work that threw.
    if (!run.state) {
        notes.push_back(fmt::format("[反馈诊断] 诊断项收集跳过（{}）:上一次收集仍未结束，已取默认值", run.name));
        return std::nullopt;
    }
    std::unique_lock lock(run.state->mu);
    // The deadline is absolute. If the limit were 5 s and several steps started together all hung,
    // the first wait would take about 5 s and the others would return almost at once. A step that
    // finished while another was waited for still delivers its value, because the predicate is
    // checked even when the deadline has passed.
    if (!run.state->cv.wait_until(lock, run.started + o.step_limit, [&] { return run.state->done; })) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run.started);
        log_line(o, fmt::format("[feedback] collect_step_timeout step={} elapsed_ms={}", run.name, ms.count()));
        notes.push_back(fmt::format("[反馈诊断] 诊断项收集超时（{}，超过 {} 秒），已取默认值", run.name,
                                    std::chrono::duration_cast<std::chrono::seconds>(o.step_limit).count()));
        return std::nullopt;
    }
    if (!run.state->value) {
        if (note_failure)
            notes.push_back(fmt::format("[反馈诊断] 诊断项收集失败（{}）:{}", run.name, run.state->error));
        return std::nullopt;
    }
    // Returns a copy taken under the lock; the shared state keeps its own value.
    return run.state->value;
}

// ConsoleError: `level` and `message` required; anything else is dropped.
Json console_errors_of(const Json& given) {
    // Filters row by row, so one malformed entry does not cost the others. {"level":"error"} is
    // dropped for want of a message, while a row whose `at` is a number is kept with `at` set to
    // null. Input that is not an array gives an empty one.
    Json out = Json::array();
    if (!given.is_array()) return out;
    for (const auto& e : given) {
        if (!e.is_object() || !e.contains("level") || !e.contains("message")) continue;
        if (!e["level"].is_string() || !e["message"].is_string()) continue;
        Json row = Json::object();
        row["level"] = e["level"];
        row["message"] = e["message"];
        row["at"] = e.contains("at") && e["at"].is_string() ? e["at"] : Json(nullptr);
        out.push_back(std::move(row));
    }
    return out;
}

// Copies five known string members and drops the rest, so the front end cannot add members of its
// own to the bundle. A missing or non-string member becomes null; a context that is not an object
// becomes null as a whole.
Json context_of(const Json& given) {
    if (!given.is_object()) return nullptr;
    Json out = Json::object();
    for (const char* key : {"location_kind", "matter_kind", "case_id", "case_short_code", "reason_code"}) {
        out[key] = given.contains(key) && given[key].is_string() ? given[key] : Json(nullptr);
    }
    // A short code that was given wins. Otherwise it is derived from the trimmed id, so " abc "
    // and "abc" get the same code, while `case_id` itself keeps its spaces. A blank id leaves the
    // code null.
    if (out["case_short_code"].is_null() && out["case_id"].is_string()) {
        const std::string id = core::trim_copy(out["case_id"].get<std::string>(), core::is_ascii_whitespace);
        if (!id.empty()) out["case_short_code"] = derive_case_short_code(id);
    }
    return out;
}

// The recent slice of the agent runtime trace; a trace that cannot be read
// is logged and the bundle goes on without it.
Json recent_runtime_traces() {
    Json out = Json::array();
    auto traces = base::read_runtime_traces();
    if (!traces) {
        base::log_operation_failure("feedback", "read_runtime_traces", traces.error());
        return out;
    }
    for (auto& t : *traces) out.push_back(std::move(t));
    return out;
}

// The network record with every flag false and nothing measured: what the
// bundle carries when the system step gave no result.
Json empty_network() {
    // Also the base on which real results are laid: the system step overwrites the environment and
    // manual proxy flags, the self-test fills `feedback_server`, and the trace scan may set the
    // international model flag. The two `system_proxy` members keep their null in this collector.
    Json n = Json::object();
    n["http_proxy_env_set"] = false;
    n["https_proxy_env_set"] = false;
    n["all_proxy_env_set"] = false;
    n["no_proxy_env_set"] = false;
    n["system_proxy_configured"] = nullptr;
    n["recent_international_model_used"] = false;
    n["system_proxy_flags"] = nullptr;
    n["manual_proxy_set"] = false;
    n["feedback_server"] = nullptr;
    return n;
}

}  // namespace

// A missing or blank version reads "unknown", so the text always has both parts: " 6.1.0 " on a
// 64-bit PC gives "linux 6.1.0 · x86_64". The machine name falls back to x86_64 if uname fails.
std::string describe_os_version(std::optional<std::string> version) {
    std::string v = version ? core::trim_copy(*version, core::is_ascii_whitespace) : std::string();
    if (v.empty()) v = "unknown";
    struct utsname u {};
    const std::string machine = ::uname(&u) == 0 ? std::string(u.machine) : std::string("x86_64");
    return fmt::format("linux {} · {}", v, machine);
}

// Takes the first three bytes of the SHA-256 digest as six upper-case hex digits: "abc" hashes to
// ba7816…, giving "QM-BA7816". The same text gives the same code each time, but with 24 bits two
// ids can share one, so it is a label and not a unique key.
std::string derive_case_short_code(std::string_view text) {
    const auto digest = core::sha256(text);
    return fmt::format("QM-{:02X}{:02X}{:02X}", digest[0], digest[1], digest[2]);
}

// Measures what it can and leaves the rest at the struct's defaults; no single failure stops the
// others. It touches the disk and may block on a slow mount, which is why the collector calls it
// inside a step.
DiagnosticSystemFacts collect_diagnostic_system_facts(const base::V5Paths& paths) {
    DiagnosticSystemFacts f;
    f.data_dir = paths.app_root.string();

    // The version text: the kernel release, the part of the system that
    // decides most of what can go wrong here.
    struct utsname u {};
    std::optional<std::string> release;
    // The release text ends up in the JSON bundle, which has to be UTF-8; other bytes are treated
    // as no release at all.
    if (::uname(&u) == 0 && core::is_valid_utf8(u.release)) release = std::string(u.release);
    f.os_version = describe_os_version(release);

    // Tries a real write instead of reading permission bits, so a read-only mount or a full disk
    // can show up too. O_NOFOLLOW makes the open fail if the name is a symbolic link, so the
    // truncation cannot hit a file elsewhere. Removal errors are ignored because the answer is
    // already known.
    const auto probe = paths.app_root / ".quillmark_write_probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        f.data_dir_writable = ::write(fd, "x", 1) == 1;
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove(probe, ec);
    }

    // The first path whose size can be read wins, so the database under `v5` takes precedence over
    // the one in the root. A file of 3145728 bytes is reported as 3.0.
    for (const auto& db : {paths.app_root / "v5" / "quillmark.db", paths.app_root / "quillmark.db"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(db, ec);
        if (!ec) {
            f.db_size_mb = static_cast<double>(size) / 1024.0 / 1024.0;
            break;
        }
    }

    struct statvfs vfs {};
    if (::statvfs(paths.app_root.c_str(), &vfs) == 0) {
        // Uses f_bavail, the blocks open to ordinary users, and not f_bfree, which also counts
        // space reserved for root. The count is in f_frsize units: 262144 blocks of 4096 bytes
        // make 1.0.
        f.disk_free_gb = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1024.0 / 1024.0 /
                         1024.0;
    }
    return f;
}

// Works in three stages: start the steps, collect their values in a fixed order, then build the
// record. Null `paths` or a null database is allowed and leads to defaults. The calling thread
// blocks while it waits, so the command is registered as asynchronous.
Json collect_diagnostic_info(const base::V5Paths* paths, const Json& console_errors, const Json& context,
                             const DiagnosticCollectionOptions& options) {
    std::vector<std::string> notes;

    // The self-test runs from the first moment, beside every step.
    StepRun self_test;
    if (options.self_test) {
        self_test = start_step("反馈服务器自检", options, [probe = options.self_test]() -> Json {
            // A probe without a result becomes null, a valid step value, and the object check at
            // the end then leaves `feedback_server` null.
            auto r = probe();
            return r ? *r : Json(nullptr);
        });
    }

    // Stays empty if the paths, the variant, the settings or the id itself cannot be had; the
    // collection goes on regardless.
    std::string installation_id;
    const auto variant = base::current_app_variant();
    if (paths != nullptr && variant) {
        if (auto v5 = settings::load_v5_settings(*paths, *variant)) {
            if (auto id = settings::installation_id_for_startup(*v5)) installation_id = *id;
        }
    }
    const char* lang = std::getenv("LANG");
    const std::string language = lang != nullptr && core::is_valid_utf8(lang) ? std::string(lang) : "zh-CN";

    // Read once and then copied into the steps, so every section describes the same settings even
    // if they are changed during the collection.
    const settings::Settings s = settings::settings_or_default(settings::load_settings());
    const bool llm_local = core::trim_copy(s.llm_provider.value_or(""), core::is_ascii_whitespace) == "local";
    // Local OCR counts only with an endpoint: provider "local" with an endpoint of blanks is
    // reported as "cloud".
    const bool ocr_local = s.ocr_provider.value_or("") == "local" &&
                           !core::trim_copy(s.local_ocr_endpoint.value_or(""), core::is_ascii_whitespace).empty();

    // The steps, all started before any is waited for. Each work holds its
    // own copies: a step abandoned after its time limit may outlive the caller.
    std::optional<db::V5Database> database;
    if (options.database != nullptr) database = *options.database;
    std::optional<base::V5Paths> paths_copy;
    if (paths != nullptr) paths_copy = *paths;
    // Throwing is how a step reports failure; the text ends up in its note. A database without an
    // applied migration is not a failure: it gives null.
    StepRun migration = start_step("已应用迁移号", options, [db = database]() -> Json {
        if (!db) throw std::runtime_error("业务数据库未就绪");
        auto v = read_applied_migration_version(db->pool());
        if (!v) throw std::runtime_error(v.error());
        return *v ? Json(**v) : Json(nullptr);
    });
    StepRun kb = start_step("本地知识库", options, [s]() -> Json { return local_kb::kb_memory_diagnostic(s); }, &g_kb_step_in_flight);
    // Traces, system facts, logs and proxy flags travel as one value, so a timeout here loses them
    // together and the defaults further down must cover each of them.
    StepRun system = start_step(
        "本机日志与系统信息", options,
        [paths = paths_copy, proxy_url = s.network_proxy_url]() -> Json {
            Json out = Json::object();
            out["runtime_traces"] = recent_runtime_traces();
            if (paths) {
                const auto f = collect_diagnostic_system_facts(*paths);
                out["data_dir"] = f.data_dir;
                out["data_dir_writable"] = f.data_dir_writable;
                out["db_size_mb"] = opt_number(f.db_size_mb);
                out["disk_free_gb"] = opt_number(f.disk_free_gb);
                out["os_version"] = f.os_version;
                // The in-memory log lines are passed along with the log directory, so the reader
                // can draw on both.
                const auto logs = read_system_logs(paths->logs_dir(), base::recent_log_lines());
                out["log_tail"] = logs.log_tail;
                out["key_log_lines"] = logs.key_log_lines;
                out["early_failure_lines"] = logs.early_failure_lines;
                out["recent_crashes"] = logs.recent_crashes;
            } else {
                // No data root: nothing to probe or read but the ring.
                struct utsname u {};
                std::optional<std::string> release;
                if (::uname(&u) == 0 && core::is_valid_utf8(u.release)) release = std::string(u.release);
                out["data_dir"] = "<unknown>";
                out["data_dir_writable"] = false;
                out["db_size_mb"] = nullptr;
                out["disk_free_gb"] = nullptr;
                out["os_version"] = describe_os_version(release);
                out["log_tail"] = base::recent_log_lines();
                out["key_log_lines"] = Json::array();
                out["early_failure_lines"] = Json::array();
                out["recent_crashes"] = Json::array();
            }
            Json network = Json::object();
            network["http_proxy_env_set"] = env_var_set("HTTP_PROXY");
            network["https_proxy_env_set"] = env_var_set("HTTPS_PROXY");
            network["all_proxy_env_set"] = env_var_set("ALL_PROXY");
            network["no_proxy_env_set"] = env_var_set("NO_PROXY");
            // Concerns the proxy address from the settings, whereas the four flags above look only
            // at the environment.
            network["manual_proxy_set"] = core::network_proxy_is_usable(proxy_url);
            out["network"] = std::move(network);
            return out;
        },
        &g_system_step_in_flight);

    StepRun statistics = start_step("业务统计", options, [db = database]() -> Json {
        if (!db) throw std::runtime_error("业务数据库未就绪");
        auto r = collect_balance_and_statistics(*db, core::system_clock_instance().now());
        // Notes travel inside the value. The collector's own `notes` vector has no lock and may be
        // gone by the time an abandoned step finishes, so a step must not write to it.
        Json notes = Json::array();
        for (auto& n : r.notes) notes.push_back(std::move(n));
        return Json{{"deepseek_balance", r.deepseek_balance}, {"stats", r.stats}, {"feature_usage", r.feature_usage},
                    {"material_diagnostics", r.material_diagnostics}, {"bid_radar", r.bid_radar},
                    {"notes", notes}};
    });
    StepRun jobs = start_step("任务与运行", options, [db = database]() -> Json {
        if (!db) throw std::runtime_error("业务数据库未就绪");
        auto r = collect_job_runtime(db->pool(), core::unix_seconds(core::system_clock_instance().now()));
        return Json{{"section", r.section}, {"notes", r.notes}};
    });
    StepRun sizes = start_step(
        "材料大小页数", options,
        [db = database, limit = options.step_limit]() -> Json {
            if (!db) throw std::runtime_error("业务数据库未就绪");
            // The file walk gets a deadline of its own, one step limit from the start of the work.
            // The collector's timeout only stops the waiting; this deadline is what lets the walk
            // itself come to an end and free its flag.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            auto files = read_material_files(db->pool());
            if (!files) throw std::runtime_error(files.error());
            auto bands = bucket_material_files(*files, deadline);
            return Json{{"sizeBuckets", bands.size_buckets}, {"pageBuckets", bands.page_buckets}};
        },
        &g_material_walk_in_flight);
    StepRun credentials = start_step("凭据状态", options, [db = database, s]() -> Json {
        if (!db) throw std::runtime_error("业务数据库未就绪");
        credentials::CredentialStatusInputs inputs;
        inputs.pi_provider_id = s.pi_provider_id;
        // Custom profiles are passed by id, so their credentials are looked up next to the
        // built-in ones. The answer is keyed by credential id, which the "ocr.local" lookup
        // further down relies on.
        for (const auto& p : s.custom_llm_saved) inputs.custom_profile_ids.push_back(p.id);
        Json out = Json::object();
        for (const auto& [id, snapshot] : credentials::collect_credential_status_snapshots(*db, inputs))
            out[id] = credentials::credential_status_snapshot_json(snapshot);
        return out;
    });
    StepRun failures = start_step("最近分析失败", options, [db = database]() -> Json {
        if (!db) throw std::runtime_error("业务数据库未就绪");
        auto lines = read_recent_analysis_failures(db->pool(), 100);
        // A read error is returned as a value and not thrown, so the collector writes it to the
        // operation log instead of adding a note to the bundle.
        if (!lines) return Json{{"error", lines.error()}};
        return Json{{"lines", *lines}};
    });

    StepRun device_sync_step = start_step("设备同步", options, [db = database]() -> Json {
        if (!db) throw std::runtime_error("业务数据库未就绪");
        auto parsed = core::parse_json(
            collaboration::device_sync_diagnostics_json(collaboration::collect_device_sync_diagnostics(*db)));
        if (!parsed) throw std::runtime_error("设备同步状态无法读取");
        return *parsed;
    });

    // Results in their fixed order; sources this build does not read yet
    // note so and keep their defaults.
    Json balance = nullptr;
    // These defaults have the shape of the real sections, so the record still decodes when the
    // statistics step gives nothing.
    Json stats = Json{{"cases_total", 0}, {"documents_total", 0}, {"documents_done", nullptr}};
    Json feature_usage = Json{{"case_types", Json::array()}, {"kb_total_hits", nullptr}, {"yuandian_total_calls", nullptr}};
    Json material_diagnostics = Json::object();
    Json bid_radar_section = Json{{"settings", nullptr},     {"noticesTotal", nullptr}, {"noticesOpen", nullptr},
                                  {"noticesIgnored", nullptr}, {"awardsTotal", nullptr},  {"errors", Json::array()}};
    // From here on, notes are appended in the order of the finish_step calls, not in the order in
    // which threads end. That keeps the log tail's order the same from one collection to the next.
    if (auto v = finish_step(statistics, options, notes)) {
        balance = (*v)["deepseek_balance"];
        stats = (*v)["stats"];
        feature_usage = (*v)["feature_usage"];
        material_diagnostics = (*v)["material_diagnostics"];
        bid_radar_section = (*v)["bid_radar"];
        for (const auto& n : (*v)["notes"]) notes.push_back(n.get<std::string>());
    }
    Json job_runtime = Json::object();
    if (auto v = finish_step(jobs, options, notes)) {
        job_runtime = (*v)["section"];
        for (const auto& n : (*v)["notes"]) notes.push_back(n.get<std::string>());
    }
    Json size_pages = Json::object();
    if (auto v = finish_step(sizes, options, notes)) size_pages = *v;
    Json applied_migration = nullptr;
    if (auto v = finish_step(migration, options, notes)) applied_migration = *v;
    Json credential_statuses = Json::object();
    if (auto v = finish_step(credentials, options, notes)) credential_statuses = *v;
    Json kb_memory;
    if (auto v = finish_step(kb, options, notes)) {
        kb_memory = *v;
    } else {
        kb_memory = Json::object();
        // The two settings members are known without the step, so they are kept; only what the
        // step would have found out is null or "unknown".
        kb_memory["local_kb_enabled"] = s.local_kb_enabled ? Json(*s.local_kb_enabled) : Json(nullptr);
        kb_memory["local_kb_root_configured"] = s.local_kb_root ? Json(*s.local_kb_root) : Json(nullptr);
        kb_memory["local_kb_root_resolved"] = nullptr;
        kb_memory["local_kb_state"] = "unknown";
    }
    std::vector<std::string> failure_lines;
    if (auto v = finish_step(failures, options, notes)) {
        if (v->contains("error")) {
            base::log_operation_failure("feedback", "read_analysis_failures", (*v)["error"].get<std::string>());
        } else {
            for (const auto& l : (*v)["lines"]) failure_lines.push_back(l.get<std::string>());
        }
    }
    Json device_sync = Json::object();
    // Names the members explicitly as null, so a failed step still leaves a section with its usual
    // keys.
    for (const char* key : {"configured", "peerCount", "pairingOpen", "runtimeIssueCategory"}) device_sync[key] = nullptr;
    if (auto v = finish_step(device_sync_step, options, notes)) device_sync = *v;

    DiagnosticSystemFacts facts;
    Json runtime_traces = Json::array();
    auto system_value = finish_step(system, options, notes);
    // `runtime_traces` is filled before the network section because the scan for international
    // models reads it. It may be moved into the record only after that scan.
    if (system_value) runtime_traces = (*system_value)["runtime_traces"];
    std::vector<std::string> log_tail, early_lines;
    Json key_log_lines = Json::array(), recent_crashes = Json::array();
    if (auto& v = system_value) {
        log_tail = (*v)["log_tail"].get<std::vector<std::string>>();
        early_lines = (*v)["early_failure_lines"].get<std::vector<std::string>>();
        key_log_lines = (*v)["key_log_lines"];
        recent_crashes = (*v)["recent_crashes"];
        facts.data_dir = (*v)["data_dir"].get<std::string>();
        facts.data_dir_writable = (*v)["data_dir_writable"].get<bool>();
        // Null means not measured, so the optional is left empty and opt_number writes null again
        // below.
        if ((*v)["db_size_mb"].is_number()) facts.db_size_mb = (*v)["db_size_mb"].get<double>();
        if ((*v)["disk_free_gb"].is_number()) facts.disk_free_gb = (*v)["disk_free_gb"].get<double>();
        facts.os_version = (*v)["os_version"].get<std::string>();
    } else {
        facts.data_dir = "<unknown>";
        facts.os_version = describe_os_version(std::optional<std::string>());
    }

    // Without the system step's result every network flag stays false.
    Json network = empty_network();
    if (system_value) {
        // Overlays member by member, so keys the system step did not supply keep their defaults.
        for (const auto& [key, value] : (*system_value)["network"].items()) network[key] = value;
    }
    // The state is absent only when no self-test was configured, as that step has no in-flight
    // flag. Without this check finish_step would note a skipped step.
    if (self_test.state) {
        // Timed from here: the self-test has had the steps' time already.
        self_test.started = std::chrono::steady_clock::now();
        // A failed self-test leaves no note.
        if (auto v = finish_step(self_test, options, notes, false); v && v->is_object())
            network["feedback_server"] = *v;
    }

    Json system_info = Json::object();
    system_info["data_dir"] = facts.data_dir;
    system_info["data_dir_writable"] = facts.data_dir_writable;
    system_info["db_size_mb"] = opt_number(facts.db_size_mb);
    system_info["disk_free_gb"] = opt_number(facts.disk_free_gb);

    // The notes first, then the failure lines, the log tail and the early
    // failure lines before it.
    auto lines = merge_failure_lines_with_log_tail(failure_lines, log_tail);
    // `lines` already holds the failure lines merged with the log tail; the early lines go in
    // front, and the notes are then written before them all.
    prepend_early_failure_lines(lines, early_lines);
    Json tail = Json::array();
    for (auto& n : notes) tail.push_back(std::move(n));
    for (auto& l : lines) tail.push_back(std::move(l));
    // A recent trace that names an international model or platform.
    for (const auto& t : runtime_traces) {
        const std::string kind = t.value("event", "");
        // Other events do not count as use of a model, even if they name one. One match settles
        // the flag, so the scan stops there.
        if (kind != "request_started" && kind != "request_finished") continue;
        static constexpr std::array<const char*, 2> kNames = {"provider_id", "model_id"};
        const bool hit = std::any_of(kNames.begin(), kNames.end(), [&](const char* k) {
            return t.contains(k) && t[k].is_string() && names_international_model(t[k].get<std::string>());
        });
        if (hit) {
            network["recent_international_model_used"] = true;
            break;
        }
    }

    Json info = Json::object();
    info["installation_id"] = installation_id;
    // The first eight characters, or the whole id if it is shorter: "0123456789" gives "01234567",
    // and an empty id stays empty.
    info["client_id_short"] = installation_id.substr(0, std::min<std::size_t>(8, installation_id.size()));
    info["app_version"] = std::string(base::kQuillMarkVersion);
    info["os_version"] = facts.os_version;
    info["language"] = language;
    info["llm_provider"] = llm_local ? "local" : "cloud";
    info["ocr_provider"] = ocr_local ? "local" : "cloud";
    // Anything but a finite number becomes null, so an unknown balance is not mistaken for zero.
    info["deepseek_balance"] = balance.is_number() && std::isfinite(balance.get<double>()) ? balance : Json(nullptr);
    info["network_diagnostic"] = std::move(network);
    info["device_sync"] = std::move(device_sync);
    info["stats"] = std::move(stats);
    info["settings_snapshot"] = build_settings_snapshot(s, credential_statuses);
    info["system_info"] = std::move(system_info);
    info["kb_memory"] = std::move(kb_memory);
    info["stderr_tail"] = std::move(tail);
    info["runtime_traces"] = std::move(runtime_traces);
    info["key_log_lines"] = std::move(key_log_lines);
    info["recent_crashes"] = std::move(recent_crashes);
    info["console_errors"] = console_errors_of(console_errors);
    info["feature_usage"] = std::move(feature_usage);
    info["bid_radar"] = std::move(bid_radar_section);
    info["material_diagnostics"] = std::move(material_diagnostics);
    info["job_runtime"] = std::move(job_runtime);
    // The local OCR members come from the settings and the credential states.
    if (s.local_ocr_endpoint) size_pages["localOcrEndpointHost"] = endpoint_host(*s.local_ocr_endpoint);
    if (const auto it = credential_statuses.find("ocr.local"); it != credential_statuses.end() && it->contains("secret_present"))
        size_pages["localOcrKeyPresent"] = (*it)["secret_present"];
    info["material_size_pages"] = std::move(size_pages);
    std::string variant_name = variant ? std::string(base::app_variant_name(*variant)) : "unknown";
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first. A name such as "Stable" becomes "stable".
    for (char& c : variant_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    info["app_variant"] = variant_name;
    info["applied_migration_version"] = std::move(applied_migration);
    info["context"] = context_of(context);
    // Written in the record's own form: every member of every section, the
    // defaults included, as the upload reads it back.
    if (auto record = decode_diagnostic_info(info)) return encode_diagnostic_info(*record);
    // Reached only if the record does not decode: the bundle is then answered as it was built, so
    // the user's feedback is not lost over one odd member.
    return info;
}

// Binds the command to the managed state. Arguments of the wrong type end the call early through
// QM_TRY; absent ones become an empty list and a null context.
void register_diagnostics_commands(CommandTable& table) {
    table.add_async("collect_feedback_diagnostic", [](CommandCall& call) -> CommandAnswer {
        const auto console = QM_TRY(call.opt_arg<Json>("consoleErrors"));
        const auto context = QM_TRY(call.opt_arg<Json>("context"));
        // Either lookup may give null when setup did not get that far; the collector accepts this,
        // so feedback can still be sent after a failed start.
        const auto* paths = call.managed_state().get<base::V5Paths>();
        DiagnosticCollectionOptions options;
        options.database = call.managed_state().get<db::V5Database>();
        if (const auto* self_test = call.managed_state().get<FeedbackServerSelfTest>()) options.self_test = self_test->probe;
        return collect_diagnostic_info(paths, console.value_or(Json::array()), context.value_or(Json(nullptr)), options);
    });
}

}  // namespace qm::diagnostics

/*
 * Checks the feedback diagnostic at three levels: its helper functions called directly, the
 * collection run with hand-made options, and the registered command called through a command
 * table. The collection tests prepare a source, such as a temporary data root, a business
 * database, environment variables or in-memory log lines, and then read the resulting JSON. A
 * missing result shows as a member left at its default, often together with a note in
 * `stderr_tail`. Notes and step names are matched as literal text, so rewording one in the
 * collector breaks the tests that look for it.
 */
#include "app/diagnostics/commands.h"
#include "app/diagnostics/system_logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/log_safe.h"
#include "foundation/base/paths.h"
#include "foundation/base/runtime_trace.h"
#include "channels/collaboration/device_store.h"
#include "channels/collaboration/device_sync_test_support.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/worker_pool.h"
#include "data_home_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"

namespace qm::diagnostics {

using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using core::Json;

namespace {

namespace fs = std::filesystem;

// The facts are taken twice from one root, first without and then with database files, so the size
// is seen to go from unset to a measured number.
TEST(FeedbackDiagnosticTest, SystemFactsNameTheDataRootAndMeasureIt) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    auto facts = collect_diagnostic_system_facts(paths);
    EXPECT_EQ(facts.data_dir, root.path().string());
    EXPECT_TRUE(facts.data_dir_writable);
    EXPECT_FALSE(fs::exists(root.path() / ".quillmark_write_probe")) << "the probe cleans up";
    EXPECT_FALSE(facts.db_size_mb.has_value()) << "no database yet";
    // This has to be an ASSERT because the next line dereferences the optional, which must not
    // happen when it is empty.
    ASSERT_TRUE(facts.disk_free_gb.has_value());
    EXPECT_GT(*facts.disk_free_gb, 0.0);
    EXPECT_TRUE(facts.os_version.starts_with("linux ")) << facts.os_version;

    // The v5 database wins over an old one in the root.
    testing::write_file(root.path() / "quillmark.db", std::string(1024, 'x'));
    // 3145728 bytes is 3 × 1024 × 1024, which gives exactly 3.0 MB. The 1024-byte file in the root
    // would give less than 0.001, so the value also tells which of the two files was measured.
    testing::write_file(root.path() / "v5" / "quillmark.db", std::string(3145728, 'x'));
    facts = collect_diagnostic_system_facts(paths);
    ASSERT_TRUE(facts.db_size_mb.has_value());
    EXPECT_DOUBLE_EQ(*facts.db_size_mb, 3.0);
}

// The text after the separator depends on the machine type, so just the prefix is compared. A
// blank version and an absent one both end as "unknown", and the third case shows that spaces and
// line breaks around a real version are trimmed.
TEST(FeedbackDiagnosticTest, DescriptionsAndShortCodes) {
    EXPECT_TRUE(describe_os_version("  ").starts_with("linux unknown · "));
    EXPECT_TRUE(describe_os_version(std::nullopt).starts_with("linux unknown · "));
    EXPECT_TRUE(describe_os_version(" 6.1.0-18-amd64\n").starts_with("linux 6.1.0-18-amd64 · "));
    // SHA-256("abc") begins ba 78 16.
    EXPECT_EQ(derive_case_short_code("abc"), "QM-BA7816");
}

// Runs the command through the table with the paths managed but no business database, so the steps
// that need one fail while the answer as a whole is still ok.
TEST(FeedbackDiagnosticTest, TheCommandAlwaysAnswersAWholeBundle) {
    testing::TempDir root;
    SyncCommandQueue queue{"qm-test-ipc"};
    core::WorkerPool pool{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 1}};
    CommandTable table{&queue, &pool};
    ManagedState state;
    state.manage(std::make_shared<base::V5Paths>(base::build_v5_paths(root.path(), base::AppVariant::Stable)));
    register_diagnostics_commands(table);

    // The second console entry has a number as its level and no message, so one of the two entries
    // survives. The case id is padded with spaces on purpose: trimmed it is "abc", whose hash
    // gives the short code expected below, while the padded text would give another one.
    auto payload = CommandPayload::from_json_text(
        R"({"consoleErrors":[{"level":"error","message":"boom"},{"level":1}],"context":{"case_id":" abc "}})");
    ASSERT_TRUE(payload.has_value());
    const auto answer = call_command(table, state, CommandRequest{"collect_feedback_diagnostic", *payload, {}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    const Json& info = *answer.json();
    for (const char* key : {"installation_id", "client_id_short", "app_version", "os_version", "language",
                            "llm_provider", "ocr_provider", "stats", "settings_snapshot", "system_info",
                            "stderr_tail", "app_variant", "context"}) {
        EXPECT_TRUE(info.contains(key)) << key;
    }
    EXPECT_EQ(info["app_version"], "0.5.43");
    EXPECT_EQ(info["app_variant"], "stable");
    EXPECT_EQ(info["system_info"]["data_dir"], root.path().string());
    EXPECT_EQ(info["llm_provider"], "cloud");
    ASSERT_EQ(info["console_errors"].size(), 1u) << "an entry without its required keys is dropped";
    // The surviving entry was sent without a time, and the member is then written as null and not
    // left out.
    EXPECT_EQ(info["console_errors"][0]["at"], nullptr);
    EXPECT_EQ(info["context"]["case_short_code"], "QM-BA7816") << "derived from the trimmed case id";
    ASSERT_FALSE(info["stderr_tail"].empty());
    // Index 0 matters here: the notes stand ahead of the log lines, and the statistics note is the
    // first of them.
    EXPECT_EQ(info["stderr_tail"][0], "[反馈诊断] 诊断项收集失败（业务统计）:业务数据库未就绪")
        << "without a business database its steps note so";

    // The collection never fails: console entries that are not a list read as none.
    auto odd = CommandPayload::from_json_text(R"({"consoleErrors":"x"})");
    const auto again = call_command(table, state, CommandRequest{"collect_feedback_diagnostic", *odd, {}});
    ASSERT_TRUE(again.ok()) << again.body();
    EXPECT_TRUE((*again.json())["console_errors"].empty());
}


// The bundle carries the recent slice of the agent runtime trace of the
// running program's data root, in its stored form.
class FeedbackTraces : public testing::FreshDataHomeTest {};

// No paths are managed in this test, so the traces come from the data home the fixture sets up.
// Records are written through the same function the program uses and read back through the
// command.
TEST_F(FeedbackTraces, TheBundleCarriesTheRecentRuntimeTrace) {
    SyncCommandQueue queue{"qm-test-ipc"};
    core::WorkerPool pool{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 1}};
    CommandTable table{&queue, &pool};
    ManagedState state;
    register_diagnostics_commands(table);
    // A failed call yields a null Json and not an empty array, so it cannot pass for the "no trace
    // yet" result that the first use expects.
    auto collect = [&] {
        auto payload = CommandPayload::from_json_text("{}");
        const auto answer = call_command(table, state, CommandRequest{"collect_feedback_diagnostic", *payload, {}});
        EXPECT_TRUE(answer.ok()) << answer.body();
        return answer.ok() ? (*answer.json())["runtime_traces"] : Json();
    };
    EXPECT_EQ(collect(), Json::array()) << "no trace yet: an empty list";

    const auto now = core::system_clock_instance().now();
    auto record = [&](std::string request, std::string event, std::chrono::seconds ago) {
        Json j{{"event", event}, {"schema_version", 1}, {"ts", core::format_rfc3339(now - ago)},
               {"surface", "case"}, {"request_id", request}, {"runtime", "pi"}};
        // The two kinds of record carry different counters: a finished turn has its turn number,
        // while a finished request has a status, the number of turns and an error code.
        if (event == "turn_finished")
            j.update(Json{{"turn", 1}, {"elapsed_ms", 9}, {"tool_calls", 0}, {"reasoning_chars", 0}, {"output_chars", 4}});
        else
            j.update(Json{{"status", "failed"}, {"elapsed_ms", 10}, {"turns", 1}, {"tool_calls", 0},
                          {"tool_failures", 0}, {"retry_count", 0}, {"text_chars", 4}, {"reasoning_chars", 0},
                          {"error_code", "process_exit"}});
        base::record_runtime_trace(j);
    };
    // The ages are chosen around the one-day limit: 30 hours falls outside it, 5 and 4 seconds
    // fall inside. The one-second gap also fixes the order of the two kept records, the turn
    // before the request.
    record("run-old", "request_finished", std::chrono::hours(30));
    record("run-1", "turn_finished", std::chrono::seconds(5));
    record("run-1", "request_finished", std::chrono::seconds(4));

    const Json traces = collect();
    ASSERT_EQ(traces.size(), 2u) << traces.dump() << " (the record older than a day is left out)";
    EXPECT_EQ(traces[0]["event"], "turn_finished");
    EXPECT_EQ(traces[1]["event"], "request_finished");
    // The request id is compared in its label form because the stored record does not hold the raw
    // "run-1".
    EXPECT_EQ(traces[1]["request_id"], base::error_reference_label("run-1"));
    EXPECT_EQ(traces[1]["error_code"], "process_exit");
}

}  // namespace
}  // namespace qm::diagnostics

namespace qm::diagnostics {
namespace {

// A step whose work hangs: its time-out note heads the tail, and a second
// collection meanwhile skips that work instead of starting it again.
TEST(FeedbackDiagnosticSteps, AHangingStepTimesOutAndIsSkippedWhileItRuns) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    // `mu` guards both `release` and `log`. The held step waits on it through `cv`, which gives
    // the mutex up while waiting, so the log callback can still take it in the meantime.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> log;
    DiagnosticCollectionOptions options;
    // The limit is short to keep the test quick. The note counts whole seconds, so 200 ms appears
    // in it as 0, which is why the text expected below says 0 seconds.
    options.step_limit = std::chrono::milliseconds(200);
    options.log = [&](std::string line) {
        std::lock_guard lock(mu);
        log.push_back(std::move(line));
    };
    // Just the knowledge base step is held; the others return at once and run normally, so the
    // first bundle shows one timed-out step beside completed and failed ones.
    options.step_hook = [&](std::string_view step) {
        if (step != "本地知识库") return;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
    };
    options.self_test = [] { return std::optional<Json>(Json{{"outcome", "ok"}, {"elapsed_ms", 3}}); };

    // This call has to return while the step is still blocked, since `release` is not set until
    // much later. A collection that waited for the work itself would hang here.
    const Json first = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    const auto& tail = first["stderr_tail"];
    auto has = [](const Json& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), Json(text)) != lines.end();
    };
    EXPECT_TRUE(has(tail, "[反馈诊断] 诊断项收集超时（本地知识库，超过 0 秒），已取默认值")) << tail.dump();
    EXPECT_EQ(first["kb_memory"]["local_kb_state"], "unknown");
    EXPECT_EQ(first["network_diagnostic"]["feedback_server"]["outcome"], "ok");
    // Without a database the migration step fails at once, which shows that a failure and a
    // time-out leave different notes in the same tail.
    EXPECT_TRUE(first["applied_migration_version"].is_null());
    EXPECT_TRUE(has(tail, "[反馈诊断] 诊断项收集失败（已应用迁移号）:业务数据库未就绪"));

    // The first collection's work is still blocked at this point, so the second one must report a
    // skip and not a second time-out.
    const Json second = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    EXPECT_TRUE(has(second["stderr_tail"], "[反馈诊断] 诊断项收集跳过（本地知识库）:上一次收集仍未结束，已取默认值"))
        << second["stderr_tail"].dump();
    {
        // The log is written under the same mutex, so it is read under it as well. The time-out
        // line is matched by its prefix because the elapsed time after it varies from run to run,
        // while the skip line is fixed and compared whole.
        std::lock_guard lock(mu);
        EXPECT_NE(std::find_if(log.begin(), log.end(),
                               [](const std::string& l) {
                                   return l.starts_with("[feedback] collect_step_timeout step=本地知识库 elapsed_ms=");
                               }),
                  log.end());
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "[feedback] collect_step_skipped step=本地知识库 reason=previous_still_running"),
                  log.end());
        // The flag is set while `mu` is held, so the waiting step cannot test it as false and then
        // miss the notification that follows.
        release = true;
    }
    cv.notify_all();
    // The held work ends on its own; then the step runs again.
    options.step_hook = nullptr;
    // The held work ends at some moment after the notification, so the loop polls up to 1000 times
    // with 5 ms pauses, at least 5 seconds in all. The hook refers to `mu`, `cv` and `release` of
    // this function, so they have to outlive the held work; waiting for the skip note to vanish
    // sees to that.
    for (int i = 0; i < 1000; ++i) {
        const Json again = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
        if (!has(again["stderr_tail"], "[反馈诊断] 诊断项收集跳过（本地知识库）:上一次收集仍未结束，已取默认值")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the held step never ended";
}

}  // namespace
}  // namespace qm::diagnostics

namespace qm::diagnostics {
namespace {

// Over a real business database the database steps fill their members.
TEST(FeedbackDiagnosticSteps, DatabaseStepsReadTheBusinessDatabase) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    DiagnosticCollectionOptions options;
    auto& database = db::testing::shared_business_database();
    options.database = &database;
    // The first collection runs before any data space row exists, to show that this step reports
    // the lack by a note of its own. The row inserted next is what the second collection needs.
    const Json bare = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    EXPECT_TRUE(std::any_of(bare["stderr_tail"].begin(), bare["stderr_tail"].end(), [](const Json& l) {
        return l.get<std::string>().starts_with("[反馈诊断] 诊断项收集失败（data_space）:");
    })) << "a database without its data space: " << bare["stderr_tail"].dump();
    db::testing::exec_unguarded(database, "data_spaces",
                                "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space-1', 'personal', 'a')");
    const Json info = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    EXPECT_TRUE(info["applied_migration_version"].is_number_integer()) << info["applied_migration_version"];
    // Zero and null mean different things here: a count that was read over empty tables is 0,
    // while a statistics step that failed leaves null, as the test with the dropped table shows.
    EXPECT_EQ(info["stats"], (Json{{"cases_total", 0}, {"documents_total", 0}, {"documents_done", 0}}));
    EXPECT_EQ(info["feature_usage"]["kb_total_hits"], 0);
    EXPECT_EQ(info["feature_usage"]["yuandian_total_calls"], 0);
    EXPECT_TRUE(info["network_diagnostic"]["feedback_server"].is_null()) << "no self-test without a service";
    // Five database steps are checked by name and not by an empty tail, because the tail also
    // carries log lines and may hold notes of other steps.
    for (const auto& line : info["stderr_tail"]) {
        const auto text = line.get<std::string>();
        EXPECT_EQ(text.find("业务统计"), std::string::npos) << text;
        EXPECT_EQ(text.find("已应用迁移号"), std::string::npos) << text;
        EXPECT_EQ(text.find("最近分析失败"), std::string::npos) << text;
        EXPECT_EQ(text.find("凭据状态"), std::string::npos) << text;
        EXPECT_EQ(text.find("任务与运行"), std::string::npos) << text;
    }
    EXPECT_TRUE(info["settings_snapshot"]["credential_statuses"].is_object());
    // The whole object is compared, so an added or renamed member fails too. With no jobs there is
    // no oldest unsettled one, hence the null age beside a blocked count of 0.
    EXPECT_EQ(info["job_runtime"], (Json{{"jobsByState", Json::array()}, {"oldestUnsettledJobAgeSeconds", nullptr},
                                         {"orphanRecoveryBlocked", 0}, {"recentTerminalRuns", Json::array()}}));
    EXPECT_TRUE(info["material_diagnostics"]["sourceExtensions"].is_array());

}

// The network flags are the system step's: when that step gives no result
// they all stay false, whatever the environment holds.
// A self-test that fails leaves no note, whatever its failure says; the
// other failed steps keep theirs.
TEST(FeedbackDiagnosticSteps, AFailedSelfTestLeavesNoNote) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    // The three texts are an ordinary message, one worded like a collection note and an empty one,
    // so leaving the note out cannot depend on what the exception says.
    for (const std::string what : {"探测失败", "诊断项收集失败（反馈服务器自检）", ""}) {
        SCOPED_TRACE(what);
        DiagnosticCollectionOptions options;
        options.self_test = [what]() -> std::optional<Json> { throw std::runtime_error(what); };
        const Json info = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
        EXPECT_TRUE(info["network_diagnostic"]["feedback_server"].is_null());
        // The migration note serves as the counter-check: it must be in the same tail, otherwise a
        // collection that dropped all its notes would pass as well.
        bool migration_note = false;
        for (const auto& line : info["stderr_tail"]) {
            const auto text = line.get<std::string>();
            EXPECT_EQ(text.find("反馈服务器自检"), std::string::npos) << text;
            migration_note = migration_note || text == "[反馈诊断] 诊断项收集失败（已应用迁移号）:业务数据库未就绪";
        }
        EXPECT_TRUE(migration_note) << info["stderr_tail"].dump();
    }
}

TEST(FeedbackDiagnosticSteps, NetworkFlagsFollowTheSystemStep) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    testing::ScopedEnv upper{"HTTP_PROXY", "http://127.0.0.1:9"};
    // One variable is set in upper case and one in lower case, so both spellings are covered in a
    // single collection.
    testing::ScopedEnv lower{"no_proxy", "localhost"};
    DiagnosticCollectionOptions options;
    options.log = [](std::string) {};
    const Json live = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    EXPECT_EQ(live["network_diagnostic"]["http_proxy_env_set"], true);
    EXPECT_EQ(live["network_diagnostic"]["no_proxy_env_set"], true) << "the lower-case spelling counts";

    // The hook throws before the step's own work starts. Both variables are still set at that
    // time, so flags that read false come from the step's missing result and not from a changed
    // environment.
    options.step_hook = [](std::string_view step) {
        if (step == "本机日志与系统信息") throw std::runtime_error("held");
    };
    const Json failed = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    const Json& tail = failed["stderr_tail"];
    EXPECT_NE(std::find(tail.begin(), tail.end(), Json("[反馈诊断] 诊断项收集失败（本机日志与系统信息）:held")), tail.end())
        << tail.dump();
    for (const char* flag : {"http_proxy_env_set", "https_proxy_env_set", "all_proxy_env_set", "no_proxy_env_set",
                             "recent_international_model_used", "manual_proxy_set"}) {
        EXPECT_EQ(failed["network_diagnostic"][flag], false) << flag;
    }
    EXPECT_EQ(failed["system_info"]["data_dir"], "<unknown>");
}

// Without a data root the step still answers: an unknown folder, no note,
// and the in-memory log lines as the log tail.
TEST(FeedbackDiagnosticSteps, WithoutADataRootTheRingLinesRemain) {
    // The random id makes the line unique in this process, so a match cannot come from a line some
    // earlier test logged. It is appended before the collection, which reads the log as it stands
    // then.
    const std::string line = "[feedback] ring-only line " + core::new_uuid_v4();
    base::append_diagnostic_log_line(line);
    DiagnosticCollectionOptions options;
    options.log = [](std::string) {};
    const Json info = collect_diagnostic_info(nullptr, Json::array(), nullptr, options);
    EXPECT_EQ(info["system_info"]["data_dir"], "<unknown>");
    EXPECT_EQ(info["system_info"]["data_dir_writable"], false);
    EXPECT_TRUE(info["system_info"]["db_size_mb"].is_null());
    // The system version does not depend on the data root, so it is still filled while the folder
    // facts stay at their defaults.
    EXPECT_TRUE(info["os_version"].get<std::string>().starts_with("linux ")) << info["os_version"];
    const Json& tail = info["stderr_tail"];
    // Just the end of the line is compared, because the log may put a prefix in front of the text
    // that was appended.
    EXPECT_TRUE(std::any_of(tail.begin(), tail.end(),
                            [&](const Json& l) { return l.get<std::string>().ends_with(line); }))
        << tail.dump();
    for (const auto& l : tail) EXPECT_EQ(l.get<std::string>().find("本机日志与系统信息"), std::string::npos) << l;
}

// Over a database whose legal-data cost table is gone, the statistics step
// fails as a whole: the radar section keeps its defaults too.
TEST(FeedbackDiagnosticSteps, AFailedStatisticsReadKeepsTheRadarAtItsDefaults) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    DiagnosticCollectionOptions options;
    auto& database = db::testing::shared_business_database();
    options.database = &database;
    db::testing::exec_unguarded(database, "data_spaces",
                                "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space-1', 'personal', 'a')");
    // The later radar test expects filled sections from the same helper, so a table dropped here
    // must not be missing there: these tests rely on the helper giving each of them a fresh state.
    db::testing::exec_unguarded(database, "", "DROP TABLE connector_cost_records");
    const Json info = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    const Json& radar = info["bid_radar"];
    EXPECT_TRUE(radar["settings"].is_null()) << radar.dump();
    EXPECT_TRUE(radar["noticesTotal"].is_null()) << radar.dump();
    EXPECT_TRUE(info["feature_usage"]["kb_total_hits"].is_null());
    EXPECT_TRUE(info["stats"]["documents_done"].is_null());
    const Json& tail = info["stderr_tail"];
    EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](const Json& l) {
        // The note is matched up to the colon, since the rest is the database's own error text.
        return l.get<std::string>().starts_with("[反馈诊断] 诊断项收集失败（业务统计）:读取 0.5 元典积分诊断失败:");
    })) << tail.dump();
}

// The radar section reads the tender tables: the settings row (made on
// first read) and the four counts.
TEST(FeedbackDiagnosticSteps, TheRadarSectionReadsTheTenderTables) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    DiagnosticCollectionOptions options;
    auto& database = db::testing::shared_business_database();
    options.database = &database;
    db::testing::exec_unguarded(database, "data_spaces",
                                "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space-1', 'personal', 'a')");
    // The notice is stored with `ignored` set to 1, so one row is enough to move the total and the
    // ignored count at once.
    db::testing::exec_unguarded(database, "bid_notices",
                                "INSERT INTO bid_notices (id, source_id, source_url, title, published_at, raw_hash, "
                                "first_seen_at, last_seen_at, ignored) VALUES ('n1', 'ggzy', 'https://x', 't', "
                                "'2025-01-01T00:00:00+08:00', 'h', 'a', 'a', 1)");
    const Json info = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    const Json& radar = info["bid_radar"];
    EXPECT_EQ(radar["settings"]["enabled"], false) << radar.dump();
    EXPECT_EQ(radar["noticesTotal"], 1);
    // The ignored notice is counted as open too. The two counts overlap, so they need not add up
    // to the total.
    EXPECT_EQ(radar["noticesOpen"], 1);
    EXPECT_EQ(radar["noticesIgnored"], 1);
    EXPECT_EQ(radar["awardsTotal"], 0);
    EXPECT_EQ(radar["errors"], Json::array());
}

// The device-sync section describes the configured group, without a note;
// without a database it keeps its unset members and says why.
TEST(FeedbackDiagnosticSteps, DeviceSyncSectionDescribesTheConfiguredGroup) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    auto mentions_device_sync = [](const Json& tail) {
        return std::any_of(tail.begin(), tail.end(),
                           [](const Json& l) { return l.get<std::string>().find("设备同步") != std::string::npos; });
    };

    // Without a database the members are null, meaning not known. The second collection has a
    // database without a group and gives false and 0, which are real answers and so leave no note.
    const Json unreachable = collect_diagnostic_info(&paths, Json::array(), nullptr, {});
    EXPECT_EQ(unreachable["device_sync"], (Json{{"configured", nullptr}, {"peerCount", nullptr}, {"pairingOpen", nullptr},
                                                {"runtimeIssueCategory", nullptr}}));
    const auto& tail = unreachable["stderr_tail"];
    EXPECT_NE(std::find(tail.begin(), tail.end(), Json("[反馈诊断] 诊断项收集失败（设备同步）:业务数据库未就绪")), tail.end())
        << tail.dump();

    auto& database = db::testing::shared_business_database();
    DiagnosticCollectionOptions options;
    options.database = &database;
    const Json none = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    EXPECT_EQ(none["device_sync"], (Json{{"configured", false}, {"peerCount", 0}, {"pairingOpen", false},
                                         {"runtimeIssueCategory", nullptr}}));
    EXPECT_FALSE(mentions_device_sync(none["stderr_tail"])) << none["stderr_tail"].dump();

    using namespace collaboration::testing;
    // Three devices are stored, yet `peerCount` is 1: the own device "me" does not count, and
    // neither does "p2", which is inserted with a final false.
    insert_group(database, "g1", "me");
    insert_peer(database, "g1", "me", "本机");
    insert_peer(database, "g1", "p1", "办公室电脑");
    insert_peer(database, "g1", "p2", "旧电脑", false);
    // The far-off expiry keeps the pairing session open whenever the test runs.
    insert_session(database, "g1", "s1", "2999-01-01T00:00:00+00:00");
    // The stored message is free text about a connection time-out; the bundle shows just the
    // category "network" for it.
    collaboration::record_device_sync_health(database, "连接设备失败：连接超时");
    const Json info = collect_diagnostic_info(&paths, Json::array(), nullptr, options);
    EXPECT_EQ(info["device_sync"], (Json{{"configured", true}, {"peerCount", 1}, {"pairingOpen", true},
                                         {"runtimeIssueCategory", "network"}}));
    EXPECT_FALSE(mentions_device_sync(info["stderr_tail"])) << info["stderr_tail"].dump();
    // Nothing that names the group or its devices travels with the bundle.
    const std::string text = info.dump();
    // The search runs over the dumped text of the whole bundle, so a name that slipped into the
    // log tail or another section would be found as well as one in the device section.
    for (const char* name : {"g1", "办公室电脑", "我的设备组"}) EXPECT_EQ(text.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace qm::diagnostics

namespace qm::diagnostics {
namespace {

// The finished list holds at most 1000 lines, and these cases sit at the edges of that limit. With
// 1200 failure lines the cut keeps f1 to f1000; with 999 there is room for one more line, which
// the header alone would use up, so no block is added.
TEST(FeedbackStderrTail, FailureLinesLogTailAndEarlyLines) {
    auto numbered = [](std::size_t n, std::string_view prefix) {
        std::vector<std::string> out;
        for (std::size_t i = 1; i <= n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
        return out;
    };
    // 1000 or more failure lines: their first 1000, no log line, no early block.
    auto list = merge_failure_lines_with_log_tail(numbered(1200, "f"), numbered(5, "l"));
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.back(), "f1000");
    prepend_early_failure_lines(list, {"early"});
    EXPECT_EQ(list.front(), "f1");
    // 999 lines: the block would hold its header only.
    list = merge_failure_lines_with_log_tail(numbered(999, "f"), {});
    prepend_early_failure_lines(list, {"early"});
    EXPECT_EQ(list.size(), 999u);
    // Early lines already in the list by message key are not repeated.
    list = merge_failure_lines_with_log_tail({"[10:00:00] a failed"}, numbered(3, "l"));
    // The key leaves out the time stamp: "[2030-01-01 09:00:00.000] a failed" and "[10:00:00] a
    // failed" count as the same message. So just "b failed" goes under the header, ahead of the
    // lines already there.
    prepend_early_failure_lines(list, {"[2030-01-01 09:00:00.000] a failed", "b failed"});
    EXPECT_EQ(list, (std::vector<std::string>{"以下为尾部窗口之前的早期失败行：", "b failed", "[10:00:00] a failed", "l1", "l2", "l3"}));
}

TEST(FeedbackStderrTail, EarlyFailureLinesComeFromBeforeTheWindow) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 1200; ++i) lines.push_back(i <= 300 ? "error " + std::to_string(i) : "fine " + std::to_string(i));
    auto early = early_failure_lines_of(lines, 1000, 150);
    ASSERT_EQ(early.size(), 150u);
    EXPECT_EQ(early.front(), "error 51");
    EXPECT_EQ(early.back(), "error 200");
    // With exactly 1000 lines the window covers the whole list, so nothing lies before it although
    // the list still holds 300 errors.
    lines.resize(1000);
    EXPECT_TRUE(early_failure_lines_of(lines, 1000, 150).empty());
    EXPECT_TRUE(names_international_model("GPT-5"));
    EXPECT_FALSE(names_international_model("gpt5"));
}

}  // namespace
}  // namespace qm::diagnostics

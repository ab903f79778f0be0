// The engine in our runtime process driving the machine's Chromium against
// the fake site on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "enforcement/enforcement_lookup/launcher.h"
#include "enforcement/enforcement_lookup/engine_test_support.h"
#include "fakes/fake_enforcement_site.h"

namespace qm::enforcement_lookup {
namespace {

namespace fs = std::filesystem;
using testing::process_group_gone_within;
using testing::VirtualDisplay;

// Two different credentials, so that the fake site's scripts and recorded queries can be tied to
// one person.
constexpr std::string_view kId = "11010519491231002X";
constexpr std::string_view kId2 = "110101198001010010";

// A fresh folder for each instance, so files of one run cannot satisfy the checks of another. It
// must outlive the run that writes into it.
struct WorkFolder {
    fs::path path = fs::temp_directory_path() / ("qm-lookup-work-" + core::new_uuid_v4());
    WorkFolder() { fs::create_directories(path); }
    ~WorkFolder() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Builds a complete request with generous time budgets; tests that need a quick timeout overwrite
// single members afterwards.
Json request_for(const std::vector<Json>& people, std::vector<std::string> categories, const fs::path& work,
                 const std::string& base_url) {
    Json r = Json::object();
    r["people"] = people;
    r["categories"] = categories;
    r["withDetails"] = true;
    r["workDir"] = work.string();
    // Dereferenced without a check, which holds only because the fixture skips the test when no
    // browser is found.
    r["browserExecutable"] = find_local_browser_executable()->string();
    r["headless"] = true;
    r["humanWaitSecs"] = 150;
    r["pageBudgetSecs"] = 180;
    r["baseUrlOverride"] = base_url;
    return r;
}

Json person(std::string_view ref, std::string_view name, std::string_view credential) {
    return Json{{"ref", ref}, {"name", name}, {"subjectKind", "natural_person"}, {"credential", credential}};
}

// Copies the page results in the order of their events, so tests can address them by index.
std::vector<EnginePageResult> pages_of(const EngineRunOutcome& out) {
    std::vector<EnginePageResult> pages;
    for (const EngineEvent& e : out.events)
        if (const auto* p = std::get_if<EnginePageResult>(&e)) pages.push_back(*p);
    return pages;
}

// Supplies the registry and a ready run input. GoogleTest builds a new fixture object for each
// test, so no registry entries carry over.
class EngineRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip during SetUp keeps the test body from running, so the bodies may rely on a
        // browser being there.
        if (!find_local_browser_executable()) GTEST_SKIP() << "no Chromium on this machine";
    }
    EngineRunInput input(const WorkFolder& work, Json request) {
        EngineRunInput in;
        // An outer limit far above the page budgets used here, so the engine's own timeouts should
        // come first.
        in.time_limit = std::chrono::seconds(600);
        in.request = std::move(request);
        in.runtime_executable = QM_RUNTIME_EXE;
        in.work_folder = work.path;
        // Fresh for each input, because the registry finds its entries by lookup id and one
        // registry can serve several runs in a test.
        in.lookup_id = core::new_uuid_v4();
        in.case_id = "case-" + core::new_uuid_v4();
        return in;
    }
    EnforcementLookupRegistry registry;
};

// The full path through a successful run: 25 rows in one category and none in the other, followed
// from the progress events through the files on disk to the queries the site received.
TEST_F(EngineRun, RowsOverTwoPagesWithADetailAndNothingFound) {
    qm::testing::FakeEnforcementSite site;
    site.script(std::string(kId), "shixin", {.rows = 25});
    site.script(std::string(kId), "xgl", {.rows = 0});
    WorkFolder work;
    std::vector<std::string> stages;
    EngineRunInput in = input(work, request_for({person("p1", "张三", kId)}, {"shixin", "xgl"}, work.path, site.base_url()));
    // Keeps page and stage together, so the checks below can tell in which category a stage
    // occurred.
    in.on_event = [&](const EngineEvent& e) {
        if (const auto* p = std::get_if<EngineProgress>(&e)) stages.push_back(p->page + ":" + p->stage);
    };
    bool acquired = false;
    in.on_slot_acquired = [&] { acquired = true; };
    const EngineRunOutcome out = run_lookup_engine(registry, in);
    // The kind is checked before the code because timed-out, cancelled and failed-to-start
    // outcomes also carry code 0.
    ASSERT_EQ(out.exit.kind, EngineExit::Kind::Code) << engine_exit_debug(out.exit) << out.stderr_tail;
    ASSERT_EQ(out.exit.code, 0) << out.stderr_tail;
    EXPECT_TRUE(acquired);
    // Every line on standard output has to be a message; stray text there would be counted here.
    EXPECT_EQ(out.non_json_lines, 0u);
    const auto pages = pages_of(out);
    ASSERT_EQ(pages.size(), 2u) << out.stderr_tail;
    EXPECT_EQ(pages[0].page, "shixin");
    EXPECT_EQ(pages[0].status, "ok") << out.stderr_tail;
    EXPECT_EQ(pages[0].total, 25u);
    EXPECT_EQ(pages[0].rows.size(), 25u);
    EXPECT_FALSE(pages[0].truncated);
    EXPECT_EQ(pages[0].rows[0].case_no, std::string("（2024）粤0304执1000号"));
    EXPECT_EQ(pages[0].rows[0].court, std::string("深圳市福田区人民法院"));  // from the detail window
    EXPECT_EQ(pages[1].page, "xgl");
    EXPECT_EQ(pages[1].status, "ok");
    // Finding nothing is a success with a total of 0, not an error status.
    EXPECT_EQ(pages[1].total, 0u);
    std::vector<std::string> files;
    for (const EngineEvent& e : out.events)
        if (const auto* f = std::get_if<EngineFileReport>(&e)) {
            files.push_back(f->path);
            // The paths are relative to the work folder and must pass the same checks the host
            // applies, on files that really exist.
            EXPECT_TRUE(resolve_engine_file(work.path, f->path).has_value()) << f->path;
        }
    // The order is part of the expectation, and the empty category still yields a merged file.
    EXPECT_EQ(files, (std::vector<std::string>{"p1/shixin/merged.pdf", "p1/shixin/detail-1.pdf", "p1/xgl/merged.pdf"}));
    EXPECT_EQ(stages.front(), "shixin:query");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "shixin:details"), stages.end());
    // The closing message has to be the last event, so nothing is reported after it.
    EXPECT_TRUE(std::holds_alternative<EngineDone>(out.events.back()));
    // The engine names no person and no credential on its error stream.
    EXPECT_EQ(out.stderr_tail.find("张三"), std::string::npos);
    EXPECT_EQ(out.stderr_tail.find(kId), std::string::npos);
    const auto queries = site.queries();
    // One query per category: reading all 25 rows must not add a second query for the same person.
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].credential, kId);
}

// Two people in two categories must give four page results although the site refuses the first
// page. The later three are reported without being loaded.
TEST_F(EngineRun, ABlockedFirstPageBlocksEveryLaterPageWithoutRequests) {
    qm::testing::FakeEnforcementSite site;
    site.site({.http_status = 403});
    WorkFolder work;
    // A page without its form waits its whole budget before it looks for a
    // block signal: the shortest budget keeps this short.
    Json request = request_for({person("p1", "张三", kId), person("p2", "李四", kId2)}, {"shixin", "xgl"}, work.path,
                               site.base_url());
    request["pageBudgetSecs"] = 20;
    const EngineRunOutcome out = run_lookup_engine(registry, input(work, request));
    // A block is the result of the pages, not a failure of the run, so the engine still exits with
    // 0.
    ASSERT_EQ(out.exit.code, 0) << out.stderr_tail;
    const auto pages = pages_of(out);
    ASSERT_EQ(pages.size(), 4u);
    for (const auto& p : pages) EXPECT_EQ(p.status, "blocked") << p.ref << "/" << p.page;
    const auto loads = site.page_loads();
    ASSERT_FALSE(loads.empty());
    // The number of loads is left open, since the first page may be loaded more than once. What
    // counts is that the second category was never requested.
    for (const std::string& l : loads) EXPECT_EQ(l, "shixin");
    EXPECT_TRUE(site.queries().empty());
}

// Faulty requests must end the engine before it reports anything. No people, an unknown category
// and a foreign base address give code 2; a browser that is not named or does not exist gives code
// 3, which the host turns into "browser_missing".
TEST_F(EngineRun, RequestErrorsEndWithTheirCodes) {
    WorkFolder work;
    struct Case {
        Json request;
        int code;
    } cases[] = {
        {Json{{"people", Json::array()}, {"workDir", work.path.string()}, {"browserExecutable", "x"}}, 2},
        {Json{{"people", {person("p1", "a", kId)}}, {"workDir", work.path.string()}, {"categories", {"foo"}},
              {"browserExecutable", "x"}},
         2},
        {Json{{"people", {person("p1", "a", kId)}}, {"workDir", work.path.string()}}, 3},
        {Json{{"people", {person("p1", "a", kId)}}, {"workDir", work.path.string()}, {"browserExecutable", "x"},
              {"baseUrlOverride", "http://example.com/"}},
         2},
        {Json{{"people", {person("p1", "a", kId)}}, {"workDir", work.path.string()}, {"browserExecutable", "/nonexistent"}},
         3},
    };
    // The cases share one folder and one registry, which works because each input gets a new
    // lookup id.
    for (Case& c : cases) {
        const EngineRunOutcome out = run_lookup_engine(registry, input(work, c.request));
        EXPECT_EQ(out.exit.kind, EngineExit::Kind::Code) << c.request.dump();
        EXPECT_EQ(out.exit.code, c.code) << c.request.dump() << out.stderr_tail;
        // With no events at all, the exit code is the only thing the host can go by.
        EXPECT_TRUE(out.events.empty());
    }
}

// The engine asks for a human once without a window and again after relaunching with a visible
// one. The site accepts the verification only at the second request, so the run can succeed only
// if the relaunch happened.
TEST_F(EngineRun, VerificationIsHandedToTheLawyerInAVisibleWindow) {
    // Declared before everything else so that it is destroyed last and the display lasts for the
    // whole run.
    VirtualDisplay display;
    if (!display.ready()) GTEST_SKIP() << "no Xvfb";
    qm::testing::FakeEnforcementSite site;
    site.script(std::string(kId), {.rows = 2, .captcha = true, .details = 0});
    WorkFolder work;
    EngineRunInput in = input(work, request_for({person("p1", "张三", kId)}, {"shixin"}, work.path, site.base_url()));
    std::vector<std::string> stages;
    std::optional<std::int64_t> deadline;
    in.on_event = [&](const EngineEvent& e) {
        if (const auto* p = std::get_if<EngineProgress>(&e)) {
            stages.push_back(p->stage);
            if (p->stage == "captcha-need-human") {
                // Overwritten by each request, so the check after the run sees the deadline of the
                // last one.
                deadline = p->human_deadline_ms;
                // The lawyer completes it once the visible window waits.
                if (std::count(stages.begin(), stages.end(), "captcha-need-human") == 2) site.pass_verification();
            }
        }
    };
    const EngineRunOutcome out = run_lookup_engine(registry, in);
    ASSERT_EQ(out.exit.code, 0) << out.stderr_tail;
    EXPECT_TRUE(deadline.has_value());
    EXPECT_NE(std::find(stages.begin(), stages.end(), "captcha-passed"), stages.end());
    const auto pages = pages_of(out);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].status, "ok") << out.stderr_tail;
    EXPECT_EQ(pages[0].total, 2u);
    bool headful = false;
    for (const EngineEvent& e : out.events)
        if (const auto* s = std::get_if<EngineStats>(&e)) headful = s->relaunched_headful && s->need_human == 2;
    EXPECT_TRUE(headful);
}

// Nobody completes the verification here. The timeout must appear as the status of the page, with
// no rows, while the run itself still ends with exit code 0.
TEST_F(EngineRun, AnUncompletedVerificationTimesOut) {
    VirtualDisplay display;
    if (!display.ready()) GTEST_SKIP() << "no Xvfb";
    qm::testing::FakeEnforcementSite site;
    site.script(std::string(kId), {.rows = 2, .captcha = true});
    WorkFolder work;
    Json request = request_for({person("p1", "张三", kId)}, {"shixin"}, work.path, site.base_url());
    // Shortens the wait from 150 seconds, which would otherwise pass in full.
    request["humanWaitSecs"] = 5;
    const EngineRunOutcome out = run_lookup_engine(registry, input(work, request));
    ASSERT_EQ(out.exit.code, 0) << out.stderr_tail;
    const auto pages = pages_of(out);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].status, "verification-timeout") << out.stderr_tail;
    EXPECT_TRUE(pages[0].rows.empty());
}

// Run a holds the slot while it waits for a human, which gives run b a steady state to queue
// behind. Then b is cancelled in the queue and a in the middle of its work, and both must end as
// cancelled.
TEST_F(EngineRun, CancelWhileQueuedAndWhileRunning) {
    VirtualDisplay display;
    qm::testing::FakeEnforcementSite site;
    site.script(std::string(kId), {.rows = 3, .captcha = true});  // waits for the lawyer until cancelled
    WorkFolder work_a, work_b;
    EngineRunInput a = input(work_a, request_for({person("p1", "张三", kId)}, {"shixin"}, work_a.path, site.base_url()));
    // Guards the flag that the event callback sets and this thread waits for.
    std::mutex mu;
    std::condition_variable cv;
    bool needs_human = false;
    a.on_event = [&](const EngineEvent& e) {
        if (const auto* p = std::get_if<EngineProgress>(&e); p && p->stage == "captcha-need-human") {
            std::lock_guard g(mu);
            needs_human = true;
            cv.notify_all();
        }
    };
    EngineRunOutcome out_a;
    // The thread writes the outcome, so it may be read only after the join.
    std::thread first([&] { out_a = run_lookup_engine(registry, a); });
    {
        std::unique_lock lk(mu);
        // The predicate also covers the case where the notification came before this wait began.
        cv.wait(lk, [&] { return needs_human; });
    }
    // A second lookup waits for the slot; cancelled there it ends at once.
    EngineRunInput b = input(work_b, request_for({person("p1", "李四", kId2)}, {"shixin"}, work_b.path, site.base_url()));
    bool b_acquired = false;
    b.on_slot_acquired = [&] { b_acquired = true; };
    EngineRunOutcome out_b;
    std::thread second([&] { out_b = run_lookup_engine(registry, b); });
    for (;;) {  // until it is registered (and so queued)
        {
            // The lock lives in an inner block so that it is released before the yield; holding it
            // longer would keep the second run from registering.
            std::lock_guard g(registry.mu);
            if (registry.entries.contains(b.lookup_id)) break;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(request_enforcement_lookup_cancel(registry, b.lookup_id));
    second.join();
    EXPECT_EQ(out_b.exit.kind, EngineExit::Kind::Cancelled);
    // The slot callback was never called, which shows that b ended in the queue and not after
    // starting.
    EXPECT_FALSE(b_acquired);

    pid_t engine_pid = 0;
    {
        std::lock_guard g(registry.mu);
        // The pid is copied while run a is still active, because the check at the end needs it
        // after the run is over.
        engine_pid = registry.entries.at(a.lookup_id).engine_pid;
        EXPECT_TRUE(registry.entries.at(a.lookup_id).engine_running);
    }
    EXPECT_TRUE(request_enforcement_lookup_cancel(registry, a.lookup_id));
    first.join();
    EXPECT_EQ(out_a.exit.kind, EngineExit::Kind::Cancelled);
    // The run was stopped during the verification, so not even a partial page result may appear.
    EXPECT_TRUE(pages_of(out_a).empty());
    // Nothing of its process group is left (the runtime, node, the browser)
    // once the killed processes have been reaped.
    EXPECT_TRUE(process_group_gone_within(engine_pid, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace qm::enforcement_lookup

namespace qm::enforcement_lookup {
namespace {

// The runtime's script mode: when its parent dies (kill -9 of the
// program), it takes its whole process group with it.
TEST(RuntimeScriptMode, ItsGroupDiesWithTheParent) {
    // A shell starts the runtime, which runs a script with a child of its own. Killing the shell
    // must bring down all of them, although nothing signals the runtime directly.
    WorkFolder work;
    {
        // The block closes the stream, so the script is completely written before the runtime
        // opens it.
        std::ofstream js(work.path / "hold.js");
        // The sleeping child is started before the line is printed, so it belongs to the picture
        // once the line arrives. The script prints its parent's pid, which is the runtime, and the
        // interval keeps it alive.
        js << "const { spawn } = require('node:child_process');\n"
              "spawn('sleep', ['1000'], { stdio: 'ignore' });\n"
              "console.log(process.ppid);\n"
              "setInterval(() => {}, 1000);\n";
    }
    core::ProcessSpec spec;
    spec.program = "/bin/sh";
    // With -c, the first argument after the command text becomes $0 and the next $1. Starting the
    // runtime in the background and waiting keeps the shell alive as its parent, where a plain
    // command might replace the shell.
    spec.args = {"-c", "\"$0\" run \"$1\" & wait", QM_RUNTIME_EXE, (work.path / "hold.js").string()};
    auto parent = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(parent.has_value());
    auto line = parent->read_line(core::CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // Both the read and the line inside it must be present; a timeout or an early end of the
    // output stops the test here.
    ASSERT_TRUE(line && *line);
    const pid_t runtime = static_cast<pid_t>(std::stol(**line));
    ASSERT_GT(runtime, 0);
    // The final check looks for a group with this id, so it would prove nothing if the runtime had
    // stayed in another group.
    EXPECT_EQ(::getpgid(runtime), runtime);  // it leads its own group
    ::kill(parent->pid(), SIGKILL);
    // Reaps the shell, which is a child of this test. The runtime is not, so its end can only be
    // observed through its group.
    parent->wait(core::CancelToken::never());
    EXPECT_TRUE(process_group_gone_within(runtime, std::chrono::seconds(2)));
}

// Runs the runtime as a plain pipe: input reaches the script, its two output streams stay apart,
// and its exit code comes back unchanged.
TEST(RuntimeScriptMode, StreamsAndExitCodePassThrough) {
    WorkFolder work;
    {
        std::ofstream js(work.path / "echo.js");
        // The script answers only at the end of its input, so the test also fails if standard
        // input is left open after the data.
        js << "let d = ''; process.stdin.on('data', (c) => d += c);\n"
              "process.stdin.on('end', () => { process.stdout.write('got ' + d.trim() + '\\n');"
              " process.stderr.write(typeof WebSocket + '\\n'); process.exit(7); });\n";
    }
    core::ProcessSpec spec;
    spec.program = QM_RUNTIME_EXE;
    spec.args = {"run", (work.path / "echo.js").string()};
    spec.stdin_data = "hello";
    spec.timeout = std::chrono::seconds(60);
    auto out = core::run_process(spec);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    // A code other than 0 and 1 is hard to confuse with plain success or a general failure of the
    // runtime.
    EXPECT_EQ(out->status.code, 7);
    EXPECT_EQ(out->stdout_data, "got hello\n");
    EXPECT_EQ(out->stderr_data, "function\n");  // the global WebSocket the engine needs
}

}  // namespace
}  // namespace qm::enforcement_lookup

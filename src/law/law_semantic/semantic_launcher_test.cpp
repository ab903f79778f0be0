/*
 * Tests the launcher and its commands on several levels. Some tests run a fake service program as
 * a real process in a temporary folder and drive it through the command table, one uses the
 * package made by the build, and others script a process and its health answers to reach states
 * that are hard to time. The fixture supplies fresh settings and stops what was started. Two
 * launchers are in play: the fixture's own for direct calls, and the process-wide one behind the
 * commands.
 */
#include "law/law_semantic/semantic_launcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "data_home_test_support.h"
#include "fakes/fake_law_semantic.h"
#include "fs_test_support.h"
#include "law/law_db/connection.h"
#include "law/law_semantic/installer.h"
#include "law/law_semantic/law_semantic.h"
#include "law/law_semantic/package_test_support.h"
#include "law/law_semantic/semantic_settings.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_semantic {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The log is shared by the whole process, so callers take a count before the action and compare it
// with the one after.
std::size_t log_lines_containing(std::string_view text) {
    const auto lines = base::recent_log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// Finds a port by binding to port 0, which makes the kernel choose a free one, reading the number
// back and closing the socket. The port is merely likely to be free afterwards, since nothing
// reserves it until the service binds it.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Accepts connections into its backlog and never answers.
class SilentListener {
public:
    // The kernel completes connections to a listening socket even when accept is not called. A
    // client therefore connects and waits for an answer that doesn't come, which differs from the
    // refused connection of an empty port.
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A service folder holding the stand-in program, the index and the method
// folder; `mode` is what the program does when it serves.
void make_service_folder(const fs::path& folder, std::string_view mode = "ready") {
    // Creates the entries the folder inspection looks for: the program, the index and the model
    // folder. The index and the configuration hold dummy text, which is enough because the fake
    // program is the one that answers.
    fs::create_directories(folder / "data");
    fs::create_directories(folder / "models" / "lsa-zh");
    fs::copy_file(QM_FAKE_LAW_SEMANTIC, folder / "law-semantic", fs::copy_options::overwrite_existing);
    qm::testing::write_file(folder / "data" / "semantic-lsa-zh.db", "index");
    qm::testing::write_file(folder / "models" / "lsa-zh" / "config.json", "{}");
    // The fake program takes its behaviour from this file. The tests use "ready" by default,
    // "exit3" for an early exit, "never" for no readiness and "unready" for an unfinished index.
    qm::testing::write_file(folder / "fake-mode", std::string(mode));
}

// Gives each test a fresh data home with real settings files, a launcher of its own and a command
// table. The commands know nothing of launcher_; they act on the process-wide one, so state set up
// through one is not seen through the other.
class SemanticServiceTest : public qm::testing::FreshDataHomeTest {
protected:
    void SetUp() override {
        FreshDataHomeTest::SetUp();
        auto root = base::resolve_app_data_root(base::AppVariant::Stable);
        ASSERT_TRUE(root);
        paths_ = base::build_v5_paths(*root, base::AppVariant::Stable);
        ASSERT_TRUE(base::ensure_v5_directories(paths_));
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths_, base::AppVariant::Stable));
        // Polling every 20 ms instead of the default 200 keeps the starts short, and 10 seconds
        // still leaves room for a slow machine.
        launcher_.set_timing(std::chrono::seconds(10), std::chrono::milliseconds(20));
        semantic_launcher().set_timing(std::chrono::seconds(10), std::chrono::milliseconds(20));
        // The version of the sample law database. A fake service that reports the same one makes
        // versions_match true.
        corpus_ = law_db::probe_law_db(QM_LAW_SAMPLE_DB).value().corpus_version.value_or("");
    }
    void TearDown() override {
        // Both launchers are stopped, as a test may have used either; a process left running would
        // outlive its temporary folder.
        stop_own_semantic_service(true, launcher_);
        stop_own_semantic_service(true, semantic_launcher());
    }

    // Writes the four service settings in one go. An argument left empty clears that setting, so a
    // test starts from exactly what it passes, apart from the law database, which defaults to the
    // sample.
    void configure(std::optional<std::string> address, std::optional<fs::path> home,
                   std::optional<std::string> law_db = std::string(QM_LAW_SAMPLE_DB),
                   std::optional<fs::path> kb_root = std::nullopt) {
        auto doc = settings::load_v5_settings(paths_, base::AppVariant::Stable);
        ASSERT_TRUE(doc);
        auto& k = settings::ensure_migrated(*doc).knowledge;
        k.law_semantic_addr = std::move(address);
        k.law_semantic_home = home ? std::optional<std::string>(home->string()) : std::nullopt;
        k.law_db_path = std::move(law_db);
        k.local_kb_root = kb_root ? std::optional<std::string>(kb_root->string()) : std::nullopt;
        ASSERT_TRUE(settings::update_v5_settings(paths_, base::AppVariant::Stable, *doc));
    }
    // Reads the settings back from disk, so assertions see what a command really saved. A failed
    // load gives empty settings, which would also satisfy a check that nothing was saved.
    settings::V5KnowledgeSettings saved() {
        auto doc = settings::load_v5_settings(paths_, base::AppVariant::Stable);
        return doc && doc->migrated ? doc->migrated->knowledge : settings::V5KnowledgeSettings{};
    }
    std::string address_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    // Runs a command as the interface would and folds its outcome into one JSON value: an error
    // becomes an object with "error", and an answer without JSON becomes null.
    Json call(std::string name, Json args = Json::object()) {
        auto answer = commands::call_command(
            table_, state_, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
        if (answer.error()) return Json{{"error", answer.error()->text()}};
        return answer.json() ? *answer.json() : Json(nullptr);
    }

    base::V5Paths paths_;
    SemanticLauncher launcher_;
    std::string corpus_;
    // Only the path; the folder appears when a test makes it. The Chinese name also sends a
    // non-ASCII path through the settings and the command line.
    fs::path home_ = base_ / "服务";
    // The lambda is called on the spot, so the table is filled before the test body runs.
    commands::CommandTable table_ = [] {
        commands::CommandTable t;
        register_law_semantic_commands(t);
        return t;
    }();
    commands::ManagedState state_;
};

TEST_F(SemanticServiceTest, AnInstalledPackageIsEnabledStartedStoppedAndNoticedWhenKilled) {
    // The package carries the stand-in program; it goes where packages go.
    testing::SigningKey key;
    auto files = testing::package_files();
    // The program is swapped in before the manifest is made, because the manifest is built from
    // these very files.
    files["law-semantic"] = core::read_file(QM_FAKE_LAW_SEMANTIC).value();
    const auto entries = testing::package_entries(files, testing::manifest_for(files, "0.2.0"));
    fs::create_directories(base_ / "dl");
    SemanticInstallRequest request;
    request.package_path = testing::write_signed_package(base_ / "dl", key, testing::make_zip(entries));
    request.install_dir = law_semantic_data_dir().value();
    request.public_key = key.public_key();
    request.platform = "linux-x64";
    ASSERT_TRUE(install_semantic_package(request));
    // Written after the installation, since it is no part of the package. It tells the fake
    // program which law database version to report, which the versions_match check below relies
    // on.
    qm::testing::write_file(request.install_dir / "fake-corpus", corpus_);

    const std::uint16_t port = free_port();
    const fs::path kb = base_ / "知识库";
    fs::create_directories(kb);
    // The folder is left unset on purpose: the enable command has to find the installed package
    // and save its folder itself.
    configure(address_of(port), std::nullopt, std::string(QM_LAW_SAMPLE_DB), kb);

    // One command covers the whole way: find the folder, save it, start the process, wait for
    // readiness and report the status.
    Json status = call("enable_and_start_v5_law_semantic");
    ASSERT_EQ(status.value("state", ""), "connected") << status.dump();
    EXPECT_NE(status["model"].get<std::string>().find("LSA"), std::string::npos);
    EXPECT_EQ(status["versions_match"], true);
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["kb"]["state"], "ready") << "the knowledge-base root was passed and recognised";
    EXPECT_EQ(status["launch"]["phase"], "running_own");
    EXPECT_EQ(saved().law_semantic_home, fs::canonical(request.install_dir).string());
    EXPECT_EQ(saved().law_semantic_addr, address_of(port)) << "a saved address is kept";

    status = call("stop_v5_law_semantic");
    EXPECT_EQ(status["state"], "unreachable");
    EXPECT_EQ(status["launch"]["phase"], "stopped");
    // A stop by the user has no detail. Compare the killed process at the end of this test, where
    // the same phase carries the exit text.
    EXPECT_EQ(status["launch"]["detail"], nullptr);

    ASSERT_EQ(call("start_v5_law_semantic")["launch"]["phase"], "running_own");
    // The fake program leaves its process id in this file, which lets the test kill it behind the
    // launcher's back.
    const pid_t pid = std::stoi(core::read_file(request.install_dir / "fake-pid").value());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The next status notices the end once the kernel has made it a zombie.
    for (int i = 0; i < 2000; ++i) {
        status = call("load_v5_law_semantic_status");
        // Between the kill and the moment the end can be noticed, the process may still count as
        // ours without answering, so no_response is waited out as well. The sleeps allow about 4
        // seconds, plus the time of the calls.
        if (status["launch"]["phase"] != "running_own" && status["launch"]["phase"] != "no_response") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(status["launch"]["phase"], "stopped");
    EXPECT_EQ(status["launch"]["detail"], "被系统终止");
}

// The package the build makes, with our real service in it, signed with the
// build's key: installed, enabled, searched by meaning and stopped.
TEST_F(SemanticServiceTest, TheBuildsOwnPackageInstallsStartsAndAnswersByMeaning) {
#if defined(QM_LAW_SEMANTIC_REAL_ZIP) && defined(QM_LAW_SEMANTIC_BUILD_PUBLIC_KEY)
    const fs::path zip = QM_LAW_SEMANTIC_REAL_ZIP;
    const std::string public_key = QM_LAW_SEMANTIC_BUILD_PUBLIC_KEY;
    // The macros can be defined while the build produced no key or no archive, so this is asked
    // again at run time.
    if (public_key.empty() || !fs::exists(zip)) GTEST_SKIP() << "the build made no signed service package";
    SemanticInstallRequest request;
    request.package_path = zip;
    request.install_dir = law_semantic_data_dir().value();
    request.public_key = public_key;
    request.platform = "linux-x64";
    ASSERT_TRUE(install_semantic_package(request));

    const std::uint16_t port = free_port();
    const fs::path kb = base_ / "知识库";
    fs::create_directories(kb / "raw" / "notes");
    // One note, so that the knowledge base has something to index.
    qm::testing::write_file(kb / "raw" / "notes" / "违约金.md",
                            "# 违约金过高的调整\n\n约定的违约金过分高于造成的损失的，当事人可以请求人民法院予以适当减少。\n");
    configure(address_of(port), std::nullopt, std::string(QM_LAW_SAMPLE_DB), kb);
    // The real service loads a real model and index, so it gets 60 seconds where the fake one gets
    // 10.
    launcher_.set_timing(std::chrono::seconds(60), std::chrono::milliseconds(50));
    semantic_launcher().set_timing(std::chrono::seconds(60), std::chrono::milliseconds(50));

    Json status = call("enable_and_start_v5_law_semantic");
    ASSERT_EQ(status.value("state", ""), "connected") << status.dump();
    EXPECT_NE(status["model"].get<std::string>().find("LSA"), std::string::npos) << status.dump();
    EXPECT_EQ(status["versions_match"], true);
    // The knowledge-base index can finish after the service is connected, so its state is polled
    // for up to 600 times 50 ms, about 30 seconds, plus the calls.
    for (int i = 0; i < 600 && status["kb"]["state"] != "ready"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = call("load_v5_law_semantic_status");
    }
    EXPECT_EQ(status["kb"]["state"], "ready") << status.dump();

    // The search commands are registered separately from those in the fixture's table, so they
    // need a table here; the state is shared.
    commands::CommandTable search_table;
    register_law_semantic_search_commands(search_table);
    auto answer = commands::call_command(
        search_table, state_,
        commands::CommandRequest{"search_v5_law_semantic",
                                 commands::CommandPayload::json(Json{{"query", "约定的违约金太高了能不能少赔"}, {"limit", 5}}),
                                 {}});
    ASSERT_FALSE(answer.error()) << answer.error()->text();
    ASSERT_TRUE(answer.json());
    // Only the presence of hits is asserted; which ones come first depends on the model.
    EXPECT_FALSE((*answer.json())["items"].empty()) << answer.json()->dump();

    status = call("stop_v5_law_semantic");
    EXPECT_EQ(status["launch"]["phase"], "stopped");
#else
    GTEST_SKIP() << "the build made no signed service package";
#endif
}

TEST_F(SemanticServiceTest, AServiceStartedElsewhereIsUsedButNeverStopped) {
    make_service_folder(home_);
    const std::uint16_t port = free_port();
    configure(address_of(port), home_);
    // Built with the launcher's own recipe but spawned directly, so the launcher has no record of
    // the process, just as if a user had started it in a terminal.
    SemanticLaunchSpec spec = build_semantic_serve_spec(inspect_semantic_home(home_).value(), QM_LAW_SAMPLE_DB, port,
                                                        base_ / "external.log", std::nullopt);
    auto external = spawn_semantic_service(spec);
    ASSERT_TRUE(external);
    // The start below must find an answer on the port. Without this wait it could meet the
    // folder's lock instead and fail.
    for (int i = 0; i < 500 && !fetch_semantic_health(port, std::chrono::milliseconds(300)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::size_t before = log_lines_containing("上已有服务在运行，不重复启动");
    ASSERT_TRUE(start_semantic_service(launcher_));
    EXPECT_EQ(log_lines_containing("上已有服务在运行，不重复启动"), before + 1);
    // The start succeeded, yet the launcher stays Idle, because it owns no process.
    EXPECT_EQ(launcher_snapshot(launcher_).process, LauncherProcessKind::Idle);

    Json status = call("load_v5_law_semantic_status");
    EXPECT_EQ(status["launch"]["phase"], "running_external");
    EXPECT_EQ(call("stop_v5_law_semantic")["error"], "这个服务不是卷宗台启动的，请在启动它的地方停止");
    // The refused stop must not have reached the process, so its health is asked directly.
    EXPECT_TRUE(fetch_semantic_health(port, std::chrono::milliseconds(300))) << "still running";
    (*external)->kill_and_reap();
}

TEST_F(SemanticServiceTest, StartFailuresAnswerTheirTextsAndLeaveTheLauncherIdle) {
    const std::uint16_t port = free_port();
    // One failing start: how to set it up and what must come back. launched separates refusals
    // from the settings, which leave the launcher untouched, from failures after the launch number
    // was taken.
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string text;          // the whole answer, or its first line
        std::string tail = {};     // a line the log tail shows
        bool launched = true;      // the launch began (the counter rose)
    };
    // Kept outside the cases because the lock must be held during the start and released by the
    // loop afterwards.
    int lock_fd = -1;
    // The cases follow the order of the checks in the start: folder, its contents, address, law
    // database, lock, early exit, limit, index. Every case has what the earlier ones lacked, so it
    // fails at its own check.
    const std::vector<Case> cases = {
        {"no folder", [&] { configure(address_of(port), std::nullopt); }, "还没选服务目录", {}, false},
        {"missing items",
         [&] {
             fs::create_directories(home_);
             configure(address_of(port), home_);
         },
         "服务目录里缺少：服务程序（target/release/law-semantic 或 law-semantic）；索引 data/semantic-lsa-zh.db；"
         "模型 models/lsa-zh",
         {},
         false},
        {"no address", [&] { make_service_folder(home_), configure(std::nullopt, home_); }, "还没填服务地址", {}, false},
        {"no law database",
         [&] { make_service_folder(home_), configure(address_of(port), home_, std::nullopt); },
         "需要先配好可用的本机法条库",
         {},
         false},
        {"serve.lock held",
         [&] {
             make_service_folder(home_);
             configure(address_of(port), home_);
             // flock locks belong to the open file description, so the launcher's own open of the
             // same file conflicts with this one even within a single process.
             lock_fd = ::open((home_ / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
         },
         "这个服务目录正被另一个服务进程使用，先把它停掉"},
        {"exit 3", [&] { make_service_folder(home_, "exit3"), configure(address_of(port), home_); },
         "服务进程已退出（退出码 3）", "法条库打不开"},
        {"never ready",
         [&] {
             make_service_folder(home_, "never");
             configure(address_of(port), home_);
             // 200 ms rounds down to 0 seconds, and the message shows the minimum of 1. The short
             // limit also keeps the test quick.
             launcher_.set_timing(std::chrono::milliseconds(200), std::chrono::milliseconds(20));
         },
         "服务在 1 秒内没有就绪，已停止", "fake service: port"},
        {"index not built", [&] { make_service_folder(home_, "unready"), configure(address_of(port), home_); },
         "索引没建完，已停止。先用服务自带的 build 命令把索引建完"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's folder would otherwise supply items that this case expects to be
        // missing.
        fs::remove_all(home_);
        // Restores the limit that the never-ready case shortens. It has to come before prepare, or
        // that case would lose its own setting.
        launcher_.set_timing(std::chrono::seconds(10), std::chrono::milliseconds(20));
        c.prepare();
        const std::uint64_t counter = launcher_.launch_counter();
        // A refusal before the launch must keep the last result, which here is whatever the
        // previous case left, so it is read just before the start.
        const auto before = launcher_snapshot(launcher_).last_result;
        auto started = start_semantic_service(launcher_);
        ASSERT_FALSE(started);
        // The log tail follows on later lines. Without a line break find gives npos, and substr
        // then returns the whole text.
        const std::string first_line = started.error().substr(0, started.error().find('\n'));
        EXPECT_EQ(first_line, c.text);
        if (c.tail.empty()) {
            EXPECT_EQ(started.error(), c.text) << "no log tail";
        } else {
            EXPECT_NE(started.error().find(c.tail), std::string::npos) << "the log tail follows: " << started.error();
        }
        const LauncherSnapshot after = launcher_snapshot(launcher_);
        EXPECT_EQ(after.process, LauncherProcessKind::Idle);
        EXPECT_EQ(launcher_.launch_counter(), counter + (c.launched ? 1 : 0));
        if (c.launched) {
            // The recorded result holds the full message with the tail, the same text the caller
            // received.
            EXPECT_EQ(after.last_result, (LauncherLastResult{LauncherLastResult::Kind::Failed, started.error()}));
        } else {
            EXPECT_EQ(after.last_result, before) << "a start refused before launching changes nothing";
        }
        // Closing the descriptor releases the lock, and -1 keeps the next round from closing an
        // unrelated file.
        if (lock_fd >= 0) ::close(lock_fd), lock_fd = -1;
    }
}

TEST_F(SemanticServiceTest, EnableRefusesAPortHeldBySomethingSilentAndSavesNothing) {
    // Placed where packages are installed, so the enable command finds a complete folder and gets
    // as far as the port.
    make_service_folder(law_semantic_data_dir().value());
    // Must live until the command has run, as its destructor frees the port.
    SilentListener silent;
    configure(address_of(silent.port()), std::nullopt);
    Json answer = call("enable_and_start_v5_law_semantic");
    EXPECT_EQ(answer["error"], std::to_string(silent.port()) + " 端口被别的程序占用了，请在服务地址里改用别的端口");
    // The folder was found but the port was not usable; saving it anyway would leave the settings
    // half enabled.
    EXPECT_EQ(saved().law_semantic_home, std::nullopt);

    // The complete folder is still there, so the missing law database is what stops this second
    // attempt.
    configure(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(call("enable_and_start_v5_law_semantic")["error"], "需要先配好可用的本机法条库");
    EXPECT_EQ(saved().law_semantic_home, std::nullopt);
}

TEST_F(SemanticServiceTest, WhileOurServiceRunsTheAddressAndFolderStay) {
    make_service_folder(home_);
    const std::uint16_t port = free_port();
    configure(address_of(port), home_);
    Json status = call("start_v5_law_semantic");
    ASSERT_EQ(status["launch"]["phase"], "running_own") << status.dump();

    // Another port would leave the settings pointing away from the running process.
    EXPECT_EQ(call("save_v5_law_semantic_addr", {{"address", std::to_string(port + 1)}})["error"],
              "服务运行中，先停止再改地址");
    // Clearing the address is refused for the same reason as changing it.
    EXPECT_EQ(call("save_v5_law_semantic_addr", {{"address", nullptr}})["error"], "服务运行中，先停止再改地址");
    EXPECT_EQ(call("save_v5_law_semantic_addr", {{"address", " '" + std::to_string(port) + "' "}})["address"],
              address_of(port))
        << "the same port is no change";
    EXPECT_EQ(call("save_v5_law_semantic_home", {{"path", base_.string()}})["error"], "服务运行中，先停止再改服务目录");
    EXPECT_EQ(call("start_v5_law_semantic")["launch"]["phase"], "running_own") << "already running: nothing to do";

    ASSERT_EQ(call("save_v5_law_semantic_addr", {{"address", std::to_string(port)}})["launch"]["phase"], "running_own");
    EXPECT_EQ(saved().law_semantic_addr, address_of(port));
    // Writes the settings file directly, past the command that refuses the change. The start then
    // finds its process Running on a port other than the configured one.
    configure(address_of(port + 1), home_);
    EXPECT_EQ(call("start_v5_law_semantic")["error"], "服务已在运行，先停止再换端口");
}

TEST_F(SemanticServiceTest, AStopWhileStartingCancelsTheStart) {
    // In this mode the program doesn't become ready, so the start stays in its loop long enough to
    // be cancelled.
    make_service_folder(home_, "never");
    configure(address_of(free_port()), home_);
    // Begins as a success, so the error checked below can only come from the thread. It is read
    // after the join, which makes that access safe from a data race.
    std::expected<void, std::string> started;
    std::thread starter([&] { started = start_semantic_service(launcher_); });
    // Stopping before the launch number is claimed would find nothing to stop, so the test waits
    // until the state is Starting.
    while (launcher_snapshot(launcher_).process != LauncherProcessKind::Starting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The refused second start must leave the first one's launch number alone, or the first would
    // cancel itself.
    EXPECT_EQ(start_semantic_service(launcher_).error(), "服务正在启动，请稍候");
    EXPECT_TRUE(stop_semantic_service_command(launcher_));
    starter.join();
    EXPECT_EQ(started.error(), "启动已取消");
    // The cancelled start comes back after the stop and must not replace this result with a
    // failure.
    EXPECT_EQ(launcher_snapshot(launcher_).last_result, (LauncherLastResult{LauncherLastResult::Kind::Stopped, ""}));
    EXPECT_EQ(stop_semantic_service_command(launcher_).error(), "这个服务不是卷宗台启动的，请在启动它的地方停止");
}

// Nothing listening is told from a service that answered with a failure by
// the status itself, not by the reason's wording.
TEST(SemanticLaunchPhase, NothingListeningIsNoneAndAnyOtherUnreachableIsUnavailable) {
    LawSemanticStatus down;
    down.state = "unreachable";
    down.reason = "服务没开";
    down.service_down = true;
    // The two statuses share the state and the reason text and differ in the flag alone, so the
    // phase can depend on nothing else.
    LawSemanticStatus failing = down;
    failing.service_down = false;
    // A configured folder is needed for a launch description; that it doesn't exist is no obstacle
    // to telling the phases apart.
    const std::optional<std::string> home = "/nonexistent/semantic-home";
    EXPECT_EQ(describe_semantic_launch(home, {}, down)->phase, "none");
    EXPECT_EQ(describe_semantic_launch(home, {}, failing)->phase, "unavailable");
}

TEST_F(SemanticServiceTest, StatusOfMissingAndInvalidAddressesAndTheSettingsSaves) {
    Json status = call("load_v5_law_semantic_status");
    // Comparing the whole dump fixes the set of fields and their order, and shows that unset
    // values are sent as null and not left out.
    EXPECT_EQ(status.dump(), R"({"state":"unconfigured","address":null,"model":null,"articles":null,"ready":null,)"
                             R"("versions_match":null,"reason":null,"launch":null,"kb":null})");
    // The check command takes the address as an argument, so one can be tried before it is saved.
    status = call("check_v5_law_semantic", {{"address", "localhost:8011"}});
    EXPECT_EQ(status["state"], "invalid");
    EXPECT_EQ(status["reason"], "只接受本机地址：写 127.0.0.1:端口，或只写端口");
    const std::uint16_t port = free_port();
    status = call("check_v5_law_semantic", {{"address", std::to_string(port)}});
    EXPECT_EQ(status["state"], "unreachable");
    EXPECT_EQ(status["reason"], "服务没开");
    EXPECT_EQ(status["address"], address_of(port));

    EXPECT_EQ(call("save_v5_law_semantic_addr", {{"address", "localhost:1"}})["error"],
              "只接受本机地址：写 127.0.0.1:端口，或只写端口");
    // A pair of quotes with nothing between them is stripped to an empty text, which clears the
    // setting.
    EXPECT_EQ(call("save_v5_law_semantic_addr", {{"address", "\"\""}})["address"], nullptr);
    EXPECT_EQ(saved().law_semantic_addr, std::nullopt);

    // A path that exists but is a file, to show that existence alone isn't enough for a service
    // folder.
    qm::testing::write_file(base_ / "a-file", "x");
    EXPECT_EQ(call("save_v5_law_semantic_home", {{"path", (base_ / "a-file").string()}})["error"],
              "服务目录不存在或不是文件夹");
    fs::create_directories(base_ / "law-semantic");
    // Points HOME at the test's folder so that the ~ in the next call expands to it.
    qm::testing::ScopedEnv home("HOME", base_.string());
    status = call("save_v5_law_semantic_home", {{"path", "~/law-semantic"}});
    EXPECT_EQ(saved().law_semantic_home, fs::canonical(base_ / "law-semantic").string());
    // An empty folder is accepted and saved in canonical form; what it lacks is reported as a
    // problem in the status and doesn't refuse the save.
    EXPECT_EQ(status["launch"]["home"], fs::canonical(base_ / "law-semantic").string());
    EXPECT_EQ(status["launch"]["problem"],
              "服务目录里缺少：服务程序（target/release/law-semantic 或 law-semantic）；索引 data/semantic-lsa-zh.db；"
              "模型 models/lsa-zh");
    call("save_v5_law_semantic_home", {{"path", nullptr}});
    EXPECT_EQ(saved().law_semantic_home, std::nullopt);
}

// A service process that exists only as a script: what its questions
// answer and whether it was killed.
struct ScriptedProcess {
    // Empty while the process runs; setting it makes the next poll report the end.
    std::optional<SemanticExit> exit;
    std::optional<std::string> poll_error;
    int kills = 0;
};

// Plays the child process from shared data. The launcher owns and destroys the child, while the
// test keeps its own pointer to the data, so it can change the answers during the run and read the
// kills afterwards.
class ScriptedChild final : public SemanticChildProcess {
public:
    explicit ScriptedChild(std::shared_ptr<ScriptedProcess> p) : p_(std::move(p)) {}
    std::expected<std::optional<SemanticExit>, std::string> try_wait() override {
        // The error wins over an exit, as a query that failed can't report one.
        if (p_->poll_error) return std::unexpected(*p_->poll_error);
        return p_->exit;
    }
    std::expected<void, std::string> kill_and_reap() override {
        ++p_->kills;
        return {};
    }

private:
    std::shared_ptr<ScriptedProcess> p_;
};

// The service comes up (its fake answers ready) once it is spawned.
class ScriptedSpawner final : public SemanticProcessSpawner {
public:
    explicit ScriptedSpawner(qm::testing::FakeLawSemantic& fake) : fake_(fake) {}
    // Spawning is what turns the fake's health to ready. Before it the fake must answer with a
    // failure, or the start would take it for a service already running and not spawn at all.
    std::expected<std::unique_ptr<SemanticChildProcess>, SpawnError> spawn(const SemanticLaunchSpec& spec) override {
        last_spec = spec;
        // Fresh data per spawn, so the kill count and exit of an earlier process don't carry over.
        process = std::make_shared<ScriptedProcess>();
        fake_.set("/health", {200, qm::testing::FakeLawSemantic::health_body()});
        return std::make_unique<ScriptedChild>(process);
    }
    std::shared_ptr<ScriptedProcess> process;
    SemanticLaunchSpec last_spec;

private:
    qm::testing::FakeLawSemantic& fake_;
};

TEST_F(SemanticServiceTest, AnEndedProcessIsNoticedOnceAndShutdownStopsARunningOne) {
    qm::testing::FakeLawSemantic fake;
    // A 503 is no valid health answer, so the start goes on to spawn although something listens on
    // the port.
    fake.set("/health", {503, "{}"});
    ScriptedSpawner spawner(fake);
    SemanticLauncher launcher(spawner);
    launcher.set_timing(std::chrono::seconds(10), std::chrono::milliseconds(5));
    make_service_folder(home_);
    const auto port = static_cast<std::uint16_t>(fake.port());
    configure(address_of(port), home_);

    ASSERT_TRUE(start_semantic_service(launcher));
    // Nine arguments: serve, then --law-db, --model, --port and --home with a value each.
    EXPECT_EQ(spawner.last_spec.args.size(), 9u) << "no knowledge base: no --kb-root";
    EXPECT_EQ(spawner.last_spec.log_file, paths_.diagnostics_dir / "law-semantic-serve.log");
    EXPECT_EQ(launcher_snapshot(launcher).process, LauncherProcessKind::Running);

    // A failed question changes nothing.
    const std::size_t query_lines = log_lines_containing("[law-semantic-launcher] 查询服务进程状态失败：无效句柄");
    spawner.process->poll_error = "无效句柄";
    EXPECT_EQ(launcher_snapshot(launcher).process, LauncherProcessKind::Running);
    EXPECT_EQ(log_lines_containing("[law-semantic-launcher] 查询服务进程状态失败：无效句柄"), query_lines + 1);
    // Cleared first, since a poll error would hide the exit that is scripted next.
    spawner.process->poll_error.reset();

    // Ended by itself: noticed and logged once, and the health answers are asked again.
    ASSERT_TRUE(ready_semantic_health(port));
    const int asked = fake.hits("/health");
    const std::size_t exit_lines = log_lines_containing("[law-semantic-launcher] 服务进程已退出 退出码 1");
    spawner.process->exit = SemanticExit{1};
    LauncherSnapshot s = launcher_snapshot(launcher);
    EXPECT_EQ(s.process, LauncherProcessKind::Idle);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.last_result, (LauncherLastResult{LauncherLastResult::Kind::Stopped, "退出码 1"}));
    // The process is already forgotten, so a second look must not log the exit again.
    launcher_snapshot(launcher);
    EXPECT_EQ(log_lines_containing("[law-semantic-launcher] 服务进程已退出 退出码 1"), exit_lines + 1);
    ASSERT_TRUE(ready_semantic_health(port));
    EXPECT_EQ(fake.hits("/health"), asked + 1) << "the health cache was cleared";

    // Shutdown stops a running process of ours and leaves the last result.
    fake.set("/health", {503, "{}"});
    // This start spawns a second process with its own data, so the single kill counted below
    // belongs to it.
    ASSERT_TRUE(start_semantic_service(launcher));
    constexpr std::string_view kLine = "[lifecycle] local semantic service stopped on shutdown";
    const std::size_t shutdown_lines = log_lines_containing(kLine);
    EXPECT_TRUE(stop_semantic_service_on_shutdown(launcher));
    EXPECT_EQ(spawner.process->kills, 1);
    EXPECT_EQ(log_lines_containing(kLine), shutdown_lines + 1);
    // The start had dropped the earlier exit text and shutdown writes no result, so nothing is
    // left.
    EXPECT_EQ(launcher_snapshot(launcher).last_result, std::nullopt);
    EXPECT_FALSE(stop_semantic_service_on_shutdown(launcher)) << "nothing of ours runs any more";
    EXPECT_EQ(log_lines_containing(kLine), shutdown_lines + 1);
}

TEST_F(SemanticServiceTest, TheInstallCommandTakesThePackageFromTheDialog) {
    std::optional<std::string> chosen;
    // The dialog is replaced by a callback in the managed state. It captures chosen by reference,
    // so assigning it later changes what the next call picks; empty stands for a closed dialog.
    state_.manage(std::make_shared<SemanticPackageDialog>(SemanticPackageDialog{
        [&](std::string_view title, std::string_view filter, std::string_view extension)
            -> std::expected<std::optional<std::string>, std::string> {
            EXPECT_EQ(title, "选择本机语义检索服务安装包");
            EXPECT_EQ(filter, "语义检索服务安装包");
            EXPECT_EQ(extension, "zip");
            return chosen;
        }}));
    constexpr std::string_view kFailure = "[law-semantic-launcher] 从安装包安装失败：";
    const std::size_t before = log_lines_containing(kFailure);
    EXPECT_EQ(call("install_v5_law_semantic_package"), nullptr) << "the dialog was closed";
    EXPECT_EQ(log_lines_containing(kFailure), before) << "and nothing is logged";

    // A chosen file that doesn't exist gets past the dialog and fails in the installer, which is
    // answered and logged once.
    chosen = (base_ / "missing.zip").string();
    EXPECT_TRUE(call("install_v5_law_semantic_package")["error"].get<std::string>().starts_with("打不开安装包："));
    EXPECT_EQ(log_lines_containing(kFailure), before + 1);
}

TEST_F(SemanticServiceTest, TheKnowledgeBaseRootGoesOnlyToAVersionThatIndexesIt) {
    qm::testing::FakeLawSemantic fake;
    ScriptedSpawner spawner(fake);
    SemanticLauncher launcher(spawner);
    launcher.set_timing(std::chrono::seconds(10), std::chrono::milliseconds(5));
    make_service_folder(home_);
    const fs::path kb = base_ / "知识库";
    fs::create_directories(kb);
    configure(address_of(static_cast<std::uint16_t>(fake.port())), home_, std::string(QM_LAW_SAMPLE_DB), kb);
    constexpr std::string_view kLine = "[law-semantic-launcher] 服务版本问不出来或不支持知识库，未传 --kb-root";
    // One version on either side of the 0.2 boundary.
    for (const char* version : {"0.2.0", "0.1.5"}) {
        SCOPED_TRACE(version);
        qm::testing::write_file(home_ / "fake-version", version);
        // The previous round's spawn left the fake ready; without going back to 503 the second
        // start would accept it as external and leave last_spec from the round before.
        fake.set("/health", {503, "{}"});
        const std::size_t before = log_lines_containing(kLine);
        ASSERT_TRUE(start_semantic_service(launcher));
        const auto& args = spawner.last_spec.args;
        if (std::string_view(version) == "0.2.0") {
            // The nine usual arguments plus the flag and its value, which come last and so leave
            // the positions of the others unchanged.
            ASSERT_EQ(args.size(), 11u);
            EXPECT_EQ(args[9], "--kb-root");
            EXPECT_EQ(args[10], kb.string());
            EXPECT_EQ(log_lines_containing(kLine), before);
        } else {
            EXPECT_EQ(args.size(), 9u);
            EXPECT_EQ(log_lines_containing(kLine), before + 1);
        }
        EXPECT_EQ(args[2], fs::canonical(QM_LAW_SAMPLE_DB).string()) << "the law database in canonical form";
        // Were the process still Running on the same port, the next start would return success
        // without spawning.
        stop_own_semantic_service(true, launcher);
    }
}

TEST(SemanticProbes, LockVersionTailAndSpawnTexts) {
    qm::testing::TempDir dir;
    EXPECT_TRUE(check_serve_lock(dir.path())) << "no serve.lock: free";
    qm::testing::write_file(dir / "serve.lock", "");
    EXPECT_TRUE(check_serve_lock(dir.path())) << "nobody holds it";

    // Writes a small shell script and makes it executable, so the version probe runs a real
    // program with a chosen output, exit code or duration.
    const auto script = [&](const std::string& name, const std::string& body) {
        const fs::path p = dir / name;
        qm::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p;
    };
    EXPECT_EQ(probe_semantic_version(script("ok", "echo law-semantic 0.3.1")), (ServiceVersion{0, 3, 1}));
    // The output is a valid version, but a failing exit code makes it count as unknown.
    EXPECT_EQ(probe_semantic_version(script("fails", "echo law-semantic 0.3.1; exit 1")), std::nullopt);
    // exec replaces the shell with sleep, so ending the probed process at the 100 ms limit leaves
    // no sleep behind.
    EXPECT_EQ(probe_semantic_version(script("hangs", "exec sleep 30"), std::chrono::milliseconds(100)), std::nullopt);

    std::string log;
    log += "first line that the cut may split\n";
    for (int i = 0; i < 3000; ++i) log += "line " + std::to_string(i) + " of the service's log\n";
    // Blank lines at the end must neither appear in the tail nor use up its room.
    log += "\n  \n";
    qm::testing::write_file(dir / "serve.log", log);
    const std::string tail = append_serve_log_tail("启动失败", dir / "serve.log");
    EXPECT_TRUE(tail.starts_with("启动失败\nline 2980 of")) << tail.substr(0, 60);
    EXPECT_TRUE(tail.ends_with("line 2999 of the service's log"));
    // A log that can't be read adds nothing, so the message stands by itself.
    EXPECT_EQ(append_serve_log_tail("启动失败", dir / "missing.log"), "启动失败");

    // Written without the execute bit, so the spawn itself fails.
    qm::testing::write_file(dir / "not-executable", "#!/bin/sh\n");
    SemanticLaunchSpec spec{dir / "not-executable", {}, dir.path(), dir / "spawn.log"};
    auto denied = spawn_semantic_service(spec);
    ASSERT_FALSE(denied);
    if (!qm::testing::running_as_root()) {
        EXPECT_TRUE(spawn_failure_message(denied.error()).find("执行权限") != std::string::npos);
    }
    // An error other than a denied permission keeps the system's own text after the prefix.
    EXPECT_EQ(spawn_failure_message(SpawnError{ENOENT, "No such file or directory (os error 2)"}),
              "无法启动服务程序：No such file or directory (os error 2)");
    EXPECT_EQ(describe_semantic_exit(1), "退出码 1");
    EXPECT_EQ(describe_semantic_exit(std::nullopt), "被系统终止");
    // Each line is trimmed, carriage returns included, blank ones are dropped and the rest joined,
    // so a message of several lines fits on one log line.
    EXPECT_EQ(join_message_lines("端口被占用  \r\n\r\n  请换端口 \n"), "端口被占用 | 请换端口");

    const auto layout = build_semantic_serve_spec({dir.path(), dir / "law-semantic"}, "/law.db", 8011, dir / "l.log",
                                                  std::string("/kb"));
    EXPECT_EQ(layout.args, (std::vector<std::string>{"serve", "--law-db", "/law.db", "--model", "small", "--port", "8011",
                                                     "--home", dir.path().string(), "--kb-root", "/kb"}));
}

// A launcher that was never started is Idle, so shutdown has nothing to stop and must not claim in
// the log that it did.
TEST(SemanticProbes, ShutdownStopsOnlyOurOwnProcess) {
    SemanticLauncher launcher;
    constexpr std::string_view kLine = "[lifecycle] local semantic service stopped on shutdown";
    const std::size_t before = log_lines_containing(kLine);
    EXPECT_FALSE(stop_semantic_service_on_shutdown(launcher));
    EXPECT_EQ(log_lines_containing(kLine), before);
}

}  // namespace
}  // namespace qm::law_semantic

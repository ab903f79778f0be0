#include "box_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "box_server.h"
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace qm::ocr_box {
namespace {

// Pages recognised at once: the number asked for, one per processor and
// what the available memory holds, whichever is least; never none.
TEST(BoxWorkers, TheLeastOfTheNumberAskedTheProcessorsAndTheMemory) {
    constexpr std::uint64_t MB = 1024 * 1024, GB = 1024 * MB;
    struct Case {
        std::optional<std::uint64_t> available;
        unsigned processors;
        int configured;
        int workers;
        bool by_memory;
    };
    const Case cases[] = {
        {20 * GB, 15, 0, 15, false},  // a workstation: one per processor
        {20 * GB, 15, 4, 4, false},   // the number asked for is the upper limit
        {20 * GB, 4, 16, 4, false},   // and never more than the processors
        {std::nullopt, 8, 0, 8, false},
        {std::nullopt, 8, 3, 3, false},
        {std::nullopt, 0, 0, 1, false},  // processors unknown
        // An 8 GB laptop with the program and a browser open: 3 GB left
        // holds 14 pages of 128 MB in 3/4 of it, after the box's own 160 MB
        // and the 347 MB its large pages may take beyond their share.
        {3 * GB, 8, 0, 8, false},
        {3 * GB, 32, 0, 14, true},
        {2 * GB, 15, 0, 8, true},
        {2 * GB, 15, 12, 8, true},
        {2 * GB, 15, 6, 6, false},
        {1 * GB, 15, 0, 2, true},
        {300 * MB, 15, 0, 1, true},  // too little for even one: one all the same
        {0, 4, 2, 1, true},
    };
    for (const Case& c : cases) {
        const WorkerChoice w = choose_workers(c.configured, c.processors, c.available);
        const std::string what = fmt::format("available {} MB, {} processors, asked {}",
                                             c.available ? *c.available / MB : 0, c.processors, c.configured);
        EXPECT_EQ(w.workers, c.workers) << what;
        EXPECT_EQ(w.limited_by_memory, c.by_memory) << what;
        EXPECT_EQ(w.memory_bound_bytes, kBoxBaseBytes + w.large_page_pool_bytes +
                                            static_cast<std::uint64_t>(c.workers) * kWorkerPageBytes)
            << what;
        // The pool holds what the largest page taken needs beyond its share.
        EXPECT_EQ(w.large_page_pool_bytes + kWorkerPageBytes, page_need_bytes(kLargestPagePixels)) << what;
        // What the box states it holds fits in the memory it found.
        if (c.available && c.workers > 1) EXPECT_LE(w.memory_bound_bytes, *c.available) << what;
    }
}

TEST(BoxWorkers, AvailableMemoryReadFromMeminfo) {
    const std::string meminfo =
        "MemTotal:        8048576 kB\nMemFree:          512000 kB\nMemAvailable:    3145728 kB\nBuffers:  1 kB\n";
    EXPECT_EQ(memory_available_bytes(meminfo), 3145728ull * 1024);
    EXPECT_EQ(memory_available_bytes("MemTotal: 8048576 kB\nMemFree: 512000 kB\n"), std::nullopt);  // old kernels
    EXPECT_EQ(memory_available_bytes("MemAvailable: lots\n"), std::nullopt);
    EXPECT_EQ(memory_available_bytes(""), std::nullopt);
    // This machine's own.
    EXPECT_TRUE(memory_available_bytes().has_value());
}

TEST(BoxWorkers, TheBoundInALine) {
    constexpr std::uint64_t GB = 1024ull * 1024 * 1024;
    EXPECT_EQ(worker_bound_text(choose_workers(4, 8, 20 * GB)),
              "同时识别 4 页，识别时内存不超过约 1019 MB（每页约 128 MB，更大的页面另从 347 MB 中依次取用）");
    EXPECT_EQ(worker_bound_text(choose_workers(0, 15, 1 * GB)),
              "同时识别 2 页，识别时内存不超过约 763 MB（每页约 128 MB，更大的页面另从 347 MB 中依次取用）"
              "；页数按本机可用内存减少");
    EXPECT_NE(box_usage().find("每页约 128 MB，\n           超过 A4 300 dpi 的大页另从 347 MB 中依次取用"),
              std::string::npos);
}

// The settings page says the box's memory in figures of its own (the front
// end cannot include this header): they must be the box's.
TEST(BoxWorkers, TheSettingsPageSaysTheBoxsOwnFigures) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    const std::filesystem::path source = std::filesystem::path(QM_SOURCE_DIR) / "frontend/src/pages/settings/ocrRoute.ts";
    std::ifstream in(source);
    ASSERT_TRUE(in) << source;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const WorkerChoice defaults = choose_workers(1, 1, std::nullopt);
    const struct {
        std::string_view name;
        std::uint64_t mb;
    } figures[] = {
        {"OUR_BOX_PAGE_MB", kWorkerPageBytes / MiB},
        {"OUR_BOX_BASE_MB", kBoxBaseBytes / MiB},
        {"OUR_BOX_LARGE_PAGE_POOL_MB", defaults.large_page_pool_bytes / MiB},
    };
    for (const auto& f : figures) {
        const std::string declared = fmt::format("export const {} = ", f.name);
        const auto at = text.find(declared);
        ASSERT_NE(at, std::string::npos) << f.name << " is no longer declared in " << source;
        const auto end = text.find(';', at);
        EXPECT_EQ(text.substr(at + declared.size(), end - at - declared.size()), std::to_string(f.mb)) << f.name;
    }
}

TEST(BoxArguments, KeyNeverOnTheCommandLine) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--key", "s3cret"},
                                                 std::vector<std::string>{"--key=s3cret"},
                                                 std::vector<std::string>{"--api-key=s3cret"}}) {
        auto parsed = parse_box_arguments(args);
        ASSERT_FALSE(parsed) << args[0];
        EXPECT_NE(parsed.error().find("--key-file"), std::string::npos);
        EXPECT_EQ(parsed.error().find("s3cret"), std::string::npos);
    }
}

TEST(BoxArguments, ListenAddressAndDefaults) {
    auto d = parse_box_arguments({});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->host, "127.0.0.1");
    EXPECT_EQ(d->port, 8893);
    auto v6 = parse_box_arguments({"--listen", "[::1]:9000", "--workers=3"});
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 9000);
    EXPECT_EQ(v6->workers, 3);
    EXPECT_EQ(d->idle_release_secs, 60);
    EXPECT_FALSE(d->parent_pid);
    auto owned = parse_box_arguments({"--parent-pid", "4242", "--idle-release=0"});
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->parent_pid, 4242);
    EXPECT_EQ(owned->idle_release_secs, 0);
    for (const char* bad : {"0", "1", "-5", "abc"}) EXPECT_FALSE(parse_box_arguments({"--parent-pid", bad})) << bad;
    EXPECT_FALSE(parse_box_arguments({"--idle-release", "-1"}));
    EXPECT_FALSE(parse_box_arguments({"--listen", "8893"}));
    EXPECT_FALSE(parse_box_arguments({"--languages", "chi_sim;rm"}));
    EXPECT_FALSE(parse_box_arguments({"--bogus"}));
}

class KeyFile : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::path(std::getenv("QM_TEST_HOME")) / "keys";
    std::filesystem::path write(const std::string& text, mode_t mode) {
        std::filesystem::create_directories(dir);
        auto p = dir / ("key-" + std::to_string(mode));
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
};

TEST_F(KeyFile, OwnerOnlyFileWinsOverTheEnvironment) {
    BoxConfig c;
    c.key_file = write("  file-key\n", 0600).string();
    auto key = load_box_key(c, "env-key");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->value(), "file-key");
}

TEST_F(KeyFile, FileOthersCanReadIsRefused) {
    BoxConfig c;
    c.key_file = write("file-key", 0644).string();
    auto key = load_box_key(c, std::nullopt);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find("600"), std::string::npos);
    EXPECT_EQ(key.error().find("file-key"), std::string::npos);
}

TEST_F(KeyFile, EnvironmentOrNone) {
    BoxConfig c;
    EXPECT_EQ(load_box_key(c, " env-key ")->value(), "env-key");
    EXPECT_FALSE(load_box_key(c, "  ")->has_value());
    EXPECT_FALSE(load_box_key(c, std::nullopt)->has_value());
}

TEST(BoxRoutes, AnotherAddressServesOnlyTheKeyedUploadModelsAndHealth) {
    struct Case {
        const char* path;
        bool loopback, remote;
    };
    for (const Case& c : {Case{"/v1/ocr", true, true}, Case{"/v1/models", true, true}, Case{"/health", true, true},
                          Case{"/ocr", true, false}, Case{"/v1/audio/transcriptions", true, false},
                          Case{"/warmup", true, false}}) {
        EXPECT_EQ(route_served(c.path, false), c.loopback) << c.path;
        EXPECT_EQ(route_served(c.path, true), c.remote) << c.path;
    }
    EXPECT_TRUE(is_loopback_host("127.0.0.1"));
    EXPECT_TRUE(is_loopback_host("[::1]"));
    EXPECT_TRUE(is_loopback_host("localhost"));
    EXPECT_FALSE(is_loopback_host("0.0.0.0"));
    EXPECT_FALSE(is_loopback_host("192.168.1.20"));
}

// The program itself: started on another address without a key it refuses
// before listening; with the key in its environment it serves and stops
// cleanly on SIGTERM, leaving no temporary folder behind.
struct Spawned {
    pid_t pid = -1;
    int err_fd = -1;
};

Spawned spawn_box(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  const std::string& tmpdir) {
    const char* program = std::getenv("QM_OCR_BOX_PROGRAM");
    Spawned s;
    if (!program) return s;
    int fds[2];
    if (::pipe(fds) != 0) return s;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's own values replace the inherited ones: with a name twice,
    // the box would read the first.
    std::vector<std::string> env_s{"TMPDIR=" + tmpdir};
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    const std::vector<std::string> own = env_s;
    const auto overridden = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& o : own)
            if (std::string_view(o).substr(0, o.find('=')) == name) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&s.pid, program, &fa, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    s.err_fd = fds[0];
    return s;
}

std::string read_until(int fd, const std::string& needle) {
    std::string out;
    char buf[512];
    while (out.find(needle) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(BoxProgram, AnotherAddressNeedsAKey) {
    const std::string tmp = std::filesystem::path(std::getenv("QM_TEST_HOME")) / "tmp-a";
    std::filesystem::create_directories(tmp);
    auto box = spawn_box({"--listen", "192.0.2.1:8893", "--workers", "1"}, {}, tmp);
    ASSERT_GT(box.pid, 0) << "QM_OCR_BOX_PROGRAM not set";
    const std::string err = read_until(box.err_fd, "\n\n\n");
    int status = 0;
    ::waitpid(box.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(err.find("Key"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(BoxProgram, KeyFromTheEnvironmentAndCleanStop) {
    const std::string tmp = std::filesystem::path(std::getenv("QM_TEST_HOME")) / "tmp-b";
    std::filesystem::create_directories(tmp);
    auto box = spawn_box({"--listen", "127.0.0.1:0", "--workers", "1"},
                         {std::string(kKeyEnvironmentVariable) + "=k-7f3a9c-distinctive"}, tmp);
    ASSERT_GT(box.pid, 0) << "QM_OCR_BOX_PROGRAM not set";
    std::string err = read_until(box.err_fd, "key=configured");
    const auto at = err.find("port=");
    ASSERT_NE(at, std::string::npos) << err;
    const int port = std::atoi(err.c_str() + at + 5);
    // The folder for uploads is private to the box.
    std::vector<std::filesystem::path> dirs(std::filesystem::directory_iterator(tmp), {});
    ASSERT_EQ(dirs.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(dirs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    httplib::Client client("127.0.0.1", port);
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // It states the memory it holds at most for the one page it reads at a time.
    const auto h = nlohmann::json::parse(health->body);
    EXPECT_EQ(h["ocr"]["workers"], 1);
    EXPECT_EQ(h["ocr"]["memory_bound_mb"], (kBoxBaseBytes + page_need_bytes(kLargestPagePixels)) / (1024 * 1024));
    EXPECT_EQ(h["ocr"]["memory_note"],
              "同时识别 1 页，识别时内存不超过约 635 MB（每页约 128 MB，更大的页面另从 347 MB 中依次取用）");
    EXPECT_NE(err.find("workers=1 memory_bound=635MB"), std::string::npos) << err;
    auto models = client.Get("/v1/models");
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 401);
    auto keyed = client.Get("/v1/models", httplib::Headers{{"Authorization", "Bearer k-7f3a9c-distinctive"}});
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->status, 200);

    ::kill(box.pid, SIGTERM);
    err += read_until(box.err_fd, "[ocr-box] stopped");
    int status = 0;
    ::waitpid(box.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_EQ(err.find("k-7f3a9c-distinctive"), std::string::npos);
}

// Told a program that is not its parent (the program ended before the box
// got going, and the box was handed on), the box does not start.
TEST(BoxProgram, ABoxWhoseProgramHasEndedDoesNotStart) {
    const std::string tmp = std::filesystem::path(std::getenv("QM_TEST_HOME")) / "tmp-c";
    std::filesystem::create_directories(tmp);
    auto box = spawn_box({"--listen", "127.0.0.1:0", "--workers", "1", "--parent-pid", std::to_string(::getppid())}, {},
                         tmp);
    ASSERT_GT(box.pid, 0) << "QM_OCR_BOX_PROGRAM not set";
    const std::string err = read_until(box.err_fd, "\n\n\n");
    int status = 0;
    ::waitpid(box.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_NE(err.find("has ended"), std::string::npos) << err;
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace qm::ocr_box

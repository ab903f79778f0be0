/*
 * Runs the log against real files in a temporary folder and compares the log file, ring, crash
 * file and counters with exact expectations. The fixture supplies a manual clock and the UTC zone,
 * so stamps are known in advance, and its options() builds the settings that a test may adjust
 * before creating its log. Queued lines need a flush before the file is read, whereas direct lines
 * and crash blocks are there when the call returns. The process-wide tests share one instance and
 * therefore search for text instead of comparing whole files.
 */
#include "foundation/base/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/version.h"
#include "foundation/core/error.h"
#include "foundation/core/panic.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as an empty string, so the comparison that follows fails instead of an
// exception being thrown.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// A file of `size` bytes without writing them (sparse).
void make_file_of_size(const fs::path& p, std::uint64_t size) {
    // O_TRUNC empties a file that is already there, so a test can call this again to reset the
    // same path to a new size.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

bool wait_until(const std::function<bool()>& pred) {
    // Bounded at ten seconds, so a condition that never comes true fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Keeps a last piece that has no line feed. "a\nb\n" gives two lines, and so does "a\nb".
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The fixture's clock value, 1'700'000'000 seconds plus 42 ms, written out in UTC. Change the two
// together.
constexpr const char* kStamp = "2023-11-14 22:13:20.042";
// The prefix of a ring line: the same stamp without its date.
constexpr const char* kTimePart = "[22:13:20.042] ";

// Gives each test its own folder and a fixed time zone, and undoes both afterwards.
class DiagnosticLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TZ belongs to the whole process, so the earlier value is kept for TearDown. Stamps are
        // expected in UTC, whatever zone the machine uses.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::string tmpl = (fs::temp_directory_path() / "qm-diaglog-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the path may be read from tmpl only after
        // this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // This subfolder does not exist yet, so the tests also cover the log creating its folders.
        root_ = fs::path(tmpl) / "data";
    }
    void TearDown() override {
        // A variable that was unset before is removed again, because an empty TZ is not the same
        // as none.
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        std::error_code ec;
        // Removes the mkdtemp folder, one level above root_. The error_code form keeps a failed
        // clean-up from throwing.
        fs::remove_all(root_.parent_path(), ec);
    }

    DiagnosticLogOptions options() {
        DiagnosticLogOptions o;
        // The root is copied into the resolver, but the clock is passed by address. That works
        // because a test's log is a local of the test body and is gone before the fixture.
        o.data_root = [r = root_]() -> std::expected<fs::path, std::string> { return r; };
        o.clock = &clock_;
        o.echo_to_stderr = false;
        return o;
    }
    fs::path logs() const { return root_ / "logs"; }
    fs::path log_file() const { return logs() / "quillmark.log"; }
    fs::path crash_file() const { return logs() / "crash.log"; }

    // No test moves this clock, so all lines of a test carry the same stamp.
    core::ManualClock clock_{core::SystemTime{std::chrono::seconds{1'700'000'000}} + 42ms};
    fs::path root_;
    std::optional<std::string> saved_tz_;
};

// ---------------------------------------------------------------------------
// Line format.

TEST_F(DiagnosticLogTest, FileLineAndRingEntryShareOneStamp) {
    DiagnosticLog log(options());
    log.append("[startup] hello");
    ASSERT_TRUE(log.flush(10s));
    EXPECT_EQ(read_file(log_file()), std::string("[") + kStamp + "] [startup] hello\n");
    // 23 characters plus two brackets and a space make the 26 that other tests skip to reach the
    // message.
    EXPECT_EQ(std::string(kStamp).size(), 23u);
    EXPECT_EQ(log.recent_lines(), std::vector<std::string>{std::string(kTimePart) + "[startup] hello"});
}

TEST_F(DiagnosticLogTest, LineBreaksBecomeContinuationLines) {
    DiagnosticLog log(options());
    // The CR LF pair becomes one line feed and the trailing break is dropped, leaving "a\nb".
    log.append("a\r\nb\n");
    log.write_direct("[x] first\nsecond token=abcdefgh");
    ASSERT_TRUE(log.flush(10s));
    const std::string file = read_file(log_file());
    // Queued and direct lines may land in either order; each is intact.
    EXPECT_NE(file.find(std::string("[") + kStamp + "] a\nb\n"), std::string::npos) << file;
    EXPECT_NE(file.find(std::string("[") + kStamp + "] [x] first\nsecond token: [REDACTED]\n"), std::string::npos)
        << file;
    // Two messages of two lines each.
    EXPECT_EQ(split_lines(file).size(), 4u);
    const std::vector<std::string> ring = log.recent_lines();
    // The ring order is certain even though the file order is not, because both calls fill the
    // ring in this thread.
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[0], std::string(kTimePart) + "a\nb");
    EXPECT_EQ(ring[1], std::string(kTimePart) + "[x] first\nsecond token: [REDACTED]");
}

TEST_F(DiagnosticLogTest, LongMessageIsCutToFourThousandCharacters) {
    DiagnosticLog log(options());
    std::string message = "[import] ";
    // 9 + 4100 = 4109 characters, over the limit of 4000. Each of the added ones takes three bytes
    // in UTF-8, so a cut counted in bytes would leave far fewer characters.
    for (int i = 0; i < 4100; ++i) message += "好";
    log.write_direct(message);
    const std::string file = read_file(log_file());
    ASSERT_FALSE(file.empty());
    const std::string body = file.substr(26, file.size() - 27);  // "[stamp] " and the LF
    EXPECT_EQ(core::count_scalars(body), 4000u);
    EXPECT_EQ(file.back(), '\n');
}

TEST_F(DiagnosticLogTest, RingKeepsTheLastThousandLines) {
    DiagnosticLogOptions o = options();
    o.writer_can_start = false;  // lines only reach the ring
    DiagnosticLog log(o);
    for (int i = 1; i <= 1001; ++i) log.append("line " + std::to_string(i));
    const std::vector<std::string> ring = log.recent_lines();
    ASSERT_EQ(ring.size(), 1000u);
    EXPECT_EQ(ring.front(), std::string(kTimePart) + "line 2");
    EXPECT_EQ(ring.back(), std::string(kTimePart) + "line 1001");
    // Without a writer the entries are dropped, never waited for.
    EXPECT_EQ(log.stats().dropped, 1001u);
    // True at once: nothing was ever enqueued, so there is nothing to wait for.
    EXPECT_TRUE(log.flush(10s));
    EXPECT_FALSE(fs::exists(log_file()));
}

// ---------------------------------------------------------------------------
// Rotation.

TEST_F(DiagnosticLogTest, RotationKeepsOneOlderGeneration) {
    DiagnosticLogOptions o = options();
    o.log_rotate_bytes = 64;
    DiagnosticLog log(o);
    // Each file line is 26 + 13 + 1 = 40 bytes.
    const auto msg = [](int i) { return "message-" + std::to_string(i) + "0000"; };
    for (int i = 1; i <= 5; ++i) log.write_direct(msg(i));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(logs())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"quillmark.log", "quillmark.log.1"}));
    const std::string line = std::string("[") + kStamp + "] ";
    EXPECT_EQ(read_file(logs() / "quillmark.log.1"), line + msg(3) + "\n" + line + msg(4) + "\n");
    EXPECT_EQ(read_file(log_file()), line + msg(5) + "\n");
}

// A process beside the program only appends: queued and direct lines both
// land in the one file, however large it is.
TEST_F(DiagnosticLogTest, ALogThatLeavesRotationToTheProgramOnlyAppends) {
    DiagnosticLogOptions o = options();
    o.log_rotate_bytes = 64;
    DiagnosticLog log(o);
    log.stop_rotating();
    const auto msg = [](int i) { return "message-" + std::to_string(i) + "0000"; };
    // Direct lines come first and the queued one last, all from this thread, so the order is
    // fixed. The five lines make 200 bytes, well past the 64 that would otherwise rotate.
    for (int i = 1; i <= 4; ++i) log.write_direct(msg(i));
    log.append(msg(5));
    ASSERT_TRUE(log.flush(10s));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(logs())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"quillmark.log"}));
    const std::string line = std::string("[") + kStamp + "] ";
    std::string all;
    for (int i = 1; i <= 5; ++i) all += line + msg(i) + "\n";
    EXPECT_EQ(read_file(log_file()), all);
}

TEST_F(DiagnosticLogTest, RotatesAtExactlyFiveMebibytes) {
    fs::create_directories(logs());
    // One byte short of the limit: the line is appended to the same file, which then ends above
    // the limit.
    make_file_of_size(log_file(), kDiagnosticLogRotateBytes - 1);
    ASSERT_TRUE(write_diagnostic_log_file(logs(), kStamp, "below").has_value());
    EXPECT_FALSE(fs::exists(logs() / "quillmark.log.1"));
    const std::string line = std::string("[") + kStamp + "] below\n";
    EXPECT_EQ(fs::file_size(log_file()), kDiagnosticLogRotateBytes - 1 + line.size());

    make_file_of_size(log_file(), kDiagnosticLogRotateBytes);
    // Stands for an earlier generation; the size check below shows that the full file has replaced
    // it.
    write_file(logs() / "quillmark.log.1", "older generation");
    ASSERT_TRUE(write_diagnostic_log_file(logs(), kStamp, "at").has_value());
    EXPECT_EQ(fs::file_size(logs() / "quillmark.log.1"), kDiagnosticLogRotateBytes);
    EXPECT_EQ(read_file(log_file()), std::string("[") + kStamp + "] at\n");
}

TEST_F(DiagnosticLogTest, UndeletableOldGenerationLosesFileLinesUntilFixed) {
    DiagnosticLogOptions o = options();
    // The first line alone takes 26 + 10 + 1 = 37 bytes, so rotation is due on each write after
    // it.
    o.log_rotate_bytes = 10;
    DiagnosticLog log(o);
    log.write_direct("first line");
    // A folder in the way cannot be deleted like the rotated file.
    fs::create_directories(logs() / "quillmark.log.1");
    write_file(logs() / "quillmark.log.1" / "keep", "x");
    const auto size_before = fs::file_size(log_file());

    // Calls the file step itself to see the error, which the log object swallows.
    auto r = write_diagnostic_log_file(logs(), kStamp, "direct", 10);
    ASSERT_FALSE(r.has_value());
    log.write_direct("second line");
    log.append("third line");
    // Lines that could not be written count as processed too, so the flush still succeeds.
    ASSERT_TRUE(log.flush(10s));
    EXPECT_EQ(fs::file_size(log_file()), size_before);
    // The first, second and third lines; the call to the file step above does not touch the ring.
    EXPECT_EQ(log.recent_lines().size(), 3u);

    fs::remove_all(logs() / "quillmark.log.1");
    // With the obstacle gone the next write rotates as usual, so "first line" moves away and the
    // two lost lines stay lost.
    log.write_direct("fourth line");
    EXPECT_EQ(read_file(log_file()), std::string("[") + kStamp + "] fourth line\n");
    EXPECT_EQ(read_file(logs() / "quillmark.log.1"), std::string("[") + kStamp + "] first line\n");
}

TEST_F(DiagnosticLogTest, NewLogFolderIsOwnerOnly) {
    DiagnosticLog log(options());
    log.write_direct("x");
    struct stat st {};
    ASSERT_EQ(::stat(logs().c_str(), &st), 0);
    // The mask removes the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------------------------------------------------------------------
// Crash blocks.

TEST_F(DiagnosticLogTest, CrashBlockLayout) {
    DiagnosticLogOptions o = options();
    // The two appended lines then exist only in the ring, which is all a crash block needs.
    o.writer_can_start = false;
    DiagnosticLog log(o);
    log.write_crash_log("empty ring");
    log.append("one");
    log.append("two");
    log.write_crash_log("boom\r\nsecond token=abcdefgh\n");
    const std::string head = std::string("==== QuillMark v") + std::string(kQuillMarkVersion) +
                             " panic @ 2023-11-14 22:13:20 ====\n";
    // With an empty ring the joined text is empty, so three line feeds follow one another: one
    // ends the heading and two end the block.
    const std::string first = head + "empty ring\n--- 最近日志(0 行) ---\n\n\n";
    // The count is 2 because a crash message is not itself added to the ring.
    const std::string second = head + "boom\nsecond token: [REDACTED]\n--- 最近日志(2 行) ---\n" + kTimePart +
                               "one\n" + kTimePart + "two\n\n";
    EXPECT_EQ(read_file(crash_file()), first + second);
    // Pins the version text, so a version change must update this literal too.
    EXPECT_EQ(kQuillMarkVersion, "0.5.43");
    EXPECT_FALSE(fs::exists(root_ / "crash.log"));  // beside quillmark.log, not in the root
}

TEST_F(DiagnosticLogTest, CrashLogRotatesAtOneMebibyte) {
    DiagnosticLog log(options());
    fs::create_directories(logs());
    make_file_of_size(crash_file(), kCrashLogRotateBytes - 1);
    log.write_crash_log("below");
    EXPECT_FALSE(fs::exists(logs() / "crash.log.1"));
    // The block was appended to the file that was one byte short, not to a new one.
    EXPECT_GT(fs::file_size(crash_file()), kCrashLogRotateBytes - 1);

    make_file_of_size(crash_file(), kCrashLogRotateBytes);
    log.write_crash_log("at");
    EXPECT_EQ(fs::file_size(logs() / "crash.log.1"), kCrashLogRotateBytes);
    EXPECT_EQ(read_file(crash_file()).rfind("==== QuillMark v", 0), 0u);
    EXPECT_NE(read_file(crash_file()).find("\nat\n"), std::string::npos);

    // A rotation that fails drops the block.
    make_file_of_size(crash_file(), kCrashLogRotateBytes);
    // Makes way for a folder under the same name, which cannot be removed like a file, so the next
    // rotation fails.
    fs::remove(logs() / "crash.log.1");
    fs::create_directories(logs() / "crash.log.1" / "x");
    log.write_crash_log("dropped");
    EXPECT_EQ(fs::file_size(crash_file()), kCrashLogRotateBytes);
}

TEST_F(DiagnosticLogTest, PanicRecordLogsDigestAndClassNeverTheMessage) {
    DiagnosticLog log(options());
    // The text holds a path and a file name that must not appear in either file, and "timed out",
    // which yields the class "timeout".
    const std::string message = "read timed out at /home/alice/私密.pdf";
    log.record_panic(message, "/build/src/agent/worker.cpp", 42);
    // The panic line goes through the queue, so the log file is complete only after this.
    ASSERT_TRUE(log.flush(10s));
    const std::string line = "[panic] payload_ref=" + short_digest8(message) + " error_type=timeout @ worker.cpp:42";
    ASSERT_FALSE(log.recent_lines().empty());
    EXPECT_EQ(log.recent_lines().back(), kTimePart + line);
    EXPECT_EQ(read_file(log_file()), std::string("[") + kStamp + "] " + line + "\n");
    const std::string crash = read_file(crash_file());
    // The block lists one recent line, the panic line itself, because it is logged before the
    // block is written.
    EXPECT_NE(crash.find("panic @ 2023-11-14 22:13:20 ====\n" + line + "\n--- 最近日志(1 行) ---\n"),
              std::string::npos)
        << crash;
    // A part of the raw message's path, searched for in the whole block.
    EXPECT_EQ(crash.find("alice"), std::string::npos);
}

TEST_F(DiagnosticLogTest, FatalRecordWritesDirectLineAndCrashBlock) {
    DiagnosticLog log(options());
    log.record_fatal("启动失败: 数据库已损坏");
    // Read without a flush, since a fatal line is written before the call returns.
    EXPECT_EQ(read_file(log_file()), std::string("[") + kStamp + "] [fatal] 启动失败: 数据库已损坏\n");
    // The block carries the message without the "[fatal] " prefix, which belongs to the log line
    // only.
    EXPECT_NE(read_file(crash_file()).find("====\n启动失败: 数据库已损坏\n--- 最近日志(1 行) ---\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// The queue and the writer thread.

TEST_F(DiagnosticLogTest, FullQueueMakesCallersWaitAndLosesNothing) {
    // A gate between the test and the writer: the writer reports that it has entered and then
    // sleeps until it is released. These locals are declared before the log, so they outlive its
    // writer thread.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::atomic<int> resolves{0};
    DiagnosticLogOptions o = options();
    o.queue_capacity = 2;
    o.data_root = [&]() -> std::expected<fs::path, std::string> {
        if (resolves++ == 0) {  // the writer stalls on its first line
            std::unique_lock<std::mutex> lk(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lk, [&] { return released; });
        }
        return root_;
    };
    DiagnosticLog log(o);
    // Needs its own thread, because the fourth append blocks until the writer is released.
    std::thread sender([&] {
        for (int i = 1; i <= 5; ++i) log.append("line " + std::to_string(i));
    });
    {
        std::unique_lock<std::mutex> lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
    }
    // Line 1 is with the writer, 2 and 3 fill the queue, 4 waits for room.
    ASSERT_TRUE(wait_until([&] {
        // Both numbers come from one call and so from one moment. Waiting for them proves that the
        // sender is really blocked before the gate opens.
        const auto s = log.stats();
        return s.pending == 2 && s.blocked_senders == 1;
    }));
    // Four, not three: the blocked line went into the ring before its caller began to wait.
    EXPECT_EQ(log.recent_lines().size(), 4u);
    {
        std::lock_guard<std::mutex> lk(mu);
        released = true;
        cv.notify_all();
    }
    sender.join();
    ASSERT_TRUE(log.flush(10s));
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i) expected.push_back(std::string("[") + kStamp + "] line " + std::to_string(i));
    EXPECT_EQ(split_lines(read_file(log_file())), expected);
    EXPECT_EQ(log.stats().dropped, 0u);
}

TEST_F(DiagnosticLogTest, ConcurrentCallersLoseNoLine) {
    DiagnosticLogOptions o = options();
    // Far fewer slots than lines, so callers are likely to meet a full queue.
    o.queue_capacity = 4;
    DiagnosticLog log(o);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Every tenth line takes the direct route, so both routes write to the one file at
                // the same time.
                if (i % 10 == 0) {
                    log.write_direct("t" + std::to_string(t) + " n" + std::to_string(i));
                } else {
                    log.append("t" + std::to_string(t) + " n" + std::to_string(i));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(log.flush(10s));
    const std::vector<std::string> lines = split_lines(read_file(log_file()));
    // 4 threads with 200 lines each give 800; a lost or torn line would change the count.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // One caller's queued lines keep their order.
    int last = -1;
    for (const std::string& l : lines) {
        // Skips the 26 characters of stamp, brackets and space.
        const std::string tail = l.substr(26);
        if (tail.rfind("t0 n", 0) != 0) continue;
        const int n = std::stoi(tail.substr(4));
        // Direct lines may overtake queued ones, so they are left out of the order check.
        if (n % 10 == 0) continue;
        EXPECT_GT(n, last);
        last = n;
    }
}

TEST_F(DiagnosticLogTest, UnresolvableDataRootKeepsRingOnly) {
    DiagnosticLogOptions o = options();
    // A root that cannot be resolved leaves the log without a place for its files.
    o.data_root = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("无法解析 QuillMark AppData 根"));
    };
    DiagnosticLog log(o);
    log.append("queued");
    log.write_direct("direct");
    log.write_crash_log("crash");
    // The writer still takes the queued line and counts it, so the flush does not run into its
    // limit.
    EXPECT_TRUE(log.flush(10s));
    // The queued and the direct line; a crash message adds none.
    EXPECT_EQ(log.recent_lines().size(), 2u);
    EXPECT_FALSE(fs::exists(root_));
}

// ---------------------------------------------------------------------------
// The process-wide log, on the test's private data home.

TEST(ProcessDiagnosticLog, WritesUnderTheVariantDataRoot) {
    auto root = diagnostic_data_root();
    ASSERT_TRUE(root.has_value()) << root.error();
    EXPECT_EQ(root->filename(), "data");
    EXPECT_EQ(root->parent_path().filename(), "QuillMark 5");
    const char* home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(home, nullptr);
    // Both sides are resolved first, so a symbolic link in the temporary path does not make equal
    // folders look different.
    EXPECT_EQ(fs::weakly_canonical(root->parent_path().parent_path()), fs::weakly_canonical(home));

    append_diagnostic_log_line("[test] process log token=abcdefgh");
    ASSERT_TRUE(flush_diagnostic_log());
    const std::string file = read_file(*diagnostic_log_dir() / "quillmark.log");
    // Other tests in this process may have logged to the same file, so only the presence of the
    // line is checked.
    EXPECT_NE(file.find("] [test] process log token: [REDACTED]\n"), std::string::npos) << file;
}

TEST(ProcessDiagnosticLog, InstalledPanicRecordLogsAndWritesCrashBlock) {
    install_panic_record();
    const bool ok = core::run_guarded("test task", [] { throw core::LocatedError("secret failure text"); });
    // The hook is global to the process; clearing it keeps later tests from writing panic records.
    core::set_panic_hook(nullptr);
    EXPECT_FALSE(ok);
    // Ends at the colon, so adding or removing lines in this test file does not break the
    // expectation.
    const std::string expected = "[panic] payload_ref=" + short_digest8("secret failure text") +
                                 " error_type=request_failed @ diagnostic_log_test.cpp:";
    const std::vector<std::string> ring = recent_log_lines();
    ASSERT_FALSE(ring.empty());
    EXPECT_NE(ring.back().find(expected), std::string::npos) << ring.back();
    // Needs no flush, because crash blocks do not pass through the queue.
    const std::string crash = read_file(*diagnostic_log_dir() / "crash.log");
    EXPECT_NE(crash.find(expected), std::string::npos);
    EXPECT_EQ(crash.find("secret failure text"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Log-safe descriptions.

TEST(LogSafeDescriptions, DigestsAndReferences) {
    // The SHA-256 of "abc" is a published test vector that begins with these digits.
    EXPECT_EQ(short_digest8("abc"), "ba7816bf");
    EXPECT_EQ(redacted_ref("abc"), "ref:ba7816bf");
    // Equal texts give equal references, so log lines about one item can be matched without
    // showing its name.
    EXPECT_EQ(redacted_ref("案件 42"), redacted_ref("案件 42"));
    const std::string ref = redacted_ref("");
    // Four characters of "ref:" and eight hex digits.
    ASSERT_EQ(ref.size(), 12u);
    EXPECT_EQ(ref.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

TEST(LogSafeDescriptions, IoErrors) {
    EXPECT_EQ(describe_io_error_for_log(core::IoError::from_errno(ENOENT)), "NotFound os 2");
    EXPECT_EQ(describe_io_error_for_log(core::IoError::from_errno(EACCES)), "PermissionDenied os 13");
    // A custom error has no OS code, so only the kind appears, and its text "bad" is left out.
    EXPECT_EQ(describe_io_error_for_log(core::IoError::custom(core::IoErrorKind::InvalidData, "bad")),
              "InvalidData");
}

TEST(LogSafeDescriptions, PanicLineNamesOnlyTheFileName) {
    const std::string ref = short_digest8("boom");
    struct Loc {
        const char* file;
        unsigned line;
        std::string where;
    };
    // The cases cover a full path, a bare name, a trailing slash that leaves the folder's name,
    // and three inputs without a usable name: null, empty and invalid UTF-8.
    const std::vector<Loc> cases = {
        {"/home/dev/quillmark/src/db/pool.cpp", 17, "pool.cpp:17"},
        {"pool.cpp", 3, "pool.cpp:3"},
        {"src/db/", 5, "db:5"},
        {nullptr, 0, "unknown:0"},
        {"", 9, "unknown:9"},
        {"src/\xff\xfe.cpp", 1, "unknown:1"},
    };
    for (const Loc& c : cases) {
        EXPECT_EQ(describe_panic_for_log("boom", c.file, c.line),
                  "[panic] payload_ref=" + ref + " error_type=request_failed @ " + c.where);
    }
    // The class follows the message text: the 404 here gives not_found, while "boom" above gives
    // request_failed.
    EXPECT_EQ(describe_panic_for_log("HTTP 404 from server", "a.cpp", 1),
              "[panic] payload_ref=" + short_digest8("HTTP 404 from server") + " error_type=not_found @ a.cpp:1");
}

}  // namespace
}  // namespace qm::base

/*
 * Runs real commands through run_process and ChildProcess and checks what comes back: exit status,
 * captured output, error kind and, afterwards, the kernel's own view of the child. The run_process
 * tests hand over a ProcessSpec and get one finished result or an error. The ChildProcess tests
 * spawn first and then write, read lines and wait step by step. The pid in a result, or in an
 * error's partial result, lets a test ask waitpid whether a zombie was left. Scripts that sleep
 * for 30 seconds or more make sure a fast return is owed to a kill, a cancel or a deadline, not to
 * the child ending by itself.
 */
#include "foundation/core/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument after -c, so the shell does the parsing. Tests about literal
// arguments or the exact environment name their program directly instead.
ProcessSpec sh(std::string script) {
    ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", std::move(script)};
    return s;
}

// A folder of this test run only (the test main sets QM_TEST_HOME).
std::filesystem::path private_dir(const std::string& name) {
    const char* home = std::getenv("QM_TEST_HOME");
    auto dir = std::filesystem::path(home != nullptr ? home : "/tmp") / name;
    std::filesystem::create_directories(dir);
    return dir;
}

// The child was reaped by us: nothing is left for waitpid.
void expect_reaped(pid_t pid) {
    // Cleared first so that the ECHILD checked below must come from this waitpid. WNOHANG would
    // return 0 for a child still running and its pid for a zombie; -1 with ECHILD means it was
    // already collected.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Gone, or at most a zombie waiting for its new parent.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the reliable mark. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
    const auto close = all.rfind(')');
    return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
    auto r = run_process(sh("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->status.text(), "exit code 3");
    EXPECT_EQ(r->stdout_data, "out");
    EXPECT_EQ(r->stderr_data, "err");
    EXPECT_FALSE(r->stdout_truncated);
    expect_reaped(r->pid);

    // $$ is the shell's own pid, so the shell dies by a signal and has no exit code to report.
    auto killed = run_process(sh("kill -9 $$"));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status.signal, SIGKILL);
    EXPECT_FALSE(killed->status.code);
}

TEST(RunProcess, FeedsLargeStdinWhileReadingLargeStdout) {
    ProcessSpec s;
    s.program = "cat";  // looked up in PATH
    // 3 MiB is far more than a pipe holds. cat writes while it reads, so a parent that sent all
    // input before reading would block on a full stdin while cat blocks on a full stdout.
    s.stdin_data.resize(3 << 20);
    // The letters repeat every 26 bytes, which no power of two is a multiple of: a lost 4096-byte
    // block would shift the rest by 14 letters and fail the comparison.
    for (std::size_t i = 0; i < s.stdin_data.size(); ++i) s.stdin_data[i] = static_cast<char>('a' + i % 26);
    auto r = run_process(s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->stdout_data, s.stdin_data);
}

TEST(RunProcess, OutputBeyondTheCapIsDiscardedWithoutBlockingTheChild) {
    struct Case {
        const char* script;
        bool on_stdout;
    };
    // 300000 bytes overfill a default Linux pipe, so if reading stopped at the cap, head would
    // block until the timeout and the run would fail.
    for (const Case& c : {Case{"head -c 300000 /dev/zero", true}, Case{"head -c 300000 /dev/zero >&2", false}}) {
        ProcessSpec s = sh(c.script);
        // The two caps differ so that swapping them would show in the sizes below.
        s.stdout_cap = 1000;
        s.stderr_cap = 10;
        s.timeout = 10s;
        auto r = run_process(s);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->success()) << c.script;
        EXPECT_EQ(r->stdout_data.size(), c.on_stdout ? 1000u : 0u);
        EXPECT_EQ(r->stderr_data.size(), c.on_stdout ? 0u : 10u);
        EXPECT_EQ(r->stdout_truncated, c.on_stdout);
        EXPECT_EQ(r->stderr_truncated, !c.on_stdout);
    }
}

TEST(RunProcess, TimeoutKillsTheWholeGroupAndReaps) {
    // The shell prints the pid of its background sleep and then sleeps itself. Killing the shell
    // alone would leave that grandchild running.
    ProcessSpec s = sh("sleep 30 & echo $!; sleep 30");
    s.timeout = 40ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(s);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::TimedOut);
    EXPECT_EQ(r.error().text(), "process timed out after 40 ms");
    EXPECT_EQ(r.error().partial.status.signal, SIGKILL);
    expect_reaped(r.error().partial.pid);
    const pid_t grandchild = std::atoi(r.error().partial.stdout_data.c_str());
    // atoi gives 0 when nothing was captured, and process_gone(0) would be true because /proc/0
    // does not exist; without this check the test could pass for nothing.
    ASSERT_GT(grandchild, 0) << r.error().partial.stdout_data;
    bool gone = false;
    // The grandchild is not our child, so waitpid cannot tell about it. Polling up to 500 times
    // with 1 ms pauses gives the kill time to take effect.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = process_gone(grandchild);
        if (!gone) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(gone);
}

TEST(RunProcess, CancellationKillsAndReaps) {
    CancelToken t;
    std::thread c([&] {
        std::this_thread::sleep_for(5ms);
        t.cancel();
    });
    auto r = run_process(sh("sleep 30"), t);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    c.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::Cancelled);
    EXPECT_EQ(r.error().text(), "process cancelled");
    expect_reaped(r.error().partial.pid);

    // Already cancelled: nothing is started.
    auto none = run_process(sh("exit 0"), t);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ProcessError::Kind::Cancelled);
    EXPECT_EQ(none.error().partial.pid, 0);
}

TEST(RunProcess, AnExitedChildWhosePipesAreHeldByAGrandchildStillReturns) {
    // The background sleep inherits the output pipes, so they reach no end of file for 30 seconds
    // after the shell has exited. The short drain time bounds that wait, and the run still counts
    // as a success.
    ProcessSpec s = sh("sleep 30 & exit 0");
    s.drain_after_exit = 20ms;
    s.timeout = 10s;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status.code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcess, SpawnFailuresCarryTheIoError) {
    const auto not_exec = private_dir("spawn") / "not-executable";
    std::ofstream(not_exec) << "data\n";
    // With no execute bit at all, even root is refused, so the case holds whichever user runs the
    // tests.
    std::filesystem::permissions(not_exec, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::string program;
        std::optional<std::filesystem::path> cwd;
        IoErrorKind kind;
    };
    // In the third case the program is fine and NotFound comes from the working directory.
    const std::vector<Case> cases = {
        {"qm-no-such-program", std::nullopt, IoErrorKind::NotFound},
        {"/nonexistent/dir/tool", std::nullopt, IoErrorKind::NotFound},
        {"/bin/true", std::filesystem::path("/nonexistent-dir"), IoErrorKind::NotFound},
        {not_exec.string(), std::nullopt, IoErrorKind::PermissionDenied},
        {"", std::nullopt, IoErrorKind::InvalidInput},
    };
    for (const auto& c : cases) {
        ProcessSpec s;
        s.program = c.program;
        s.cwd = c.cwd;
        auto r = run_process(s);
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn) << c.program;
        EXPECT_EQ(r.error().io.kind, c.kind) << c.program << ": " << r.error().text();
    }
    std::filesystem::remove(not_exec);
    ProcessSpec s;
    s.program = "qm-no-such-program";
    EXPECT_EQ(run_process(s).error().text(),
              "failed to start qm-no-such-program: No such file or directory (os error 2)");
}

TEST(RunProcess, ArgumentsPassLiterallyWithoutAShell) {
    ProcessSpec s;
    s.program = "printf";
    // A shell would run the substitutions and expand the "*"; printf echoes its arguments, so any
    // such change would show in the output.
    s.args = {"%s|%s", "a; echo injected $(id) `id`", "*"};
    auto r = run_process(s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_data, "a; echo injected $(id) `id`|*");

    ProcessSpec bad;
    bad.program = "printf";
    // The explicit length keeps the NUL inside the string. Arguments reach a program as
    // NUL-terminated strings, so it would see just "a"; the spec is refused instead.
    bad.args = {std::string("a\0b", 3)};
    EXPECT_EQ(run_process(bad).error().io.kind, IoErrorKind::InvalidInput);
}

TEST(RunProcess, EnvironmentReplaceSetAndUnset) {
    ProcessSpec s;
    s.program = "/usr/bin/env";
    // A given map replaces the inherited environment, which the exact output of env proves. GONE
    // is in the map and still removed, so unsetting wins over it.
    s.env = std::map<std::string, std::string>{{"A", "1"}, {"GONE", "x"}};
    s.env_set = {{"B", "two words"}};
    s.env_unset = {"GONE"};
    auto r = run_process(s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_data, "A=1\nB=two words\n");

    ::setenv("QM_PROCESS_TEST_VAR", "inherited", 1);
    // ${NAME-unset} yields "unset" for a variable that does not exist but not for an empty one, so
    // the second half tells the two apart.
    ProcessSpec inherit = sh("printf '%s|%s' \"$QM_PROCESS_TEST_VAR\" \"${QM_PROCESS_TEST_OTHER-unset}\"");
    EXPECT_EQ(run_process(inherit)->stdout_data, "inherited|unset");
    inherit.env_unset = {"QM_PROCESS_TEST_VAR"};
    EXPECT_EQ(run_process(inherit)->stdout_data, "|unset");
    ::unsetenv("QM_PROCESS_TEST_VAR");
}

TEST(RunProcess, WorkingDirectory) {
    const auto dir = private_dir("cwd");
    ProcessSpec s;
    s.program = "/bin/pwd";
    s.cwd = dir;
    auto r = run_process(s);
    ASSERT_TRUE(r) << r.error().text();
    // Compared in canonical form because pwd reports the resolved path, which differs if the
    // folder is reached through a symbolic link.
    EXPECT_EQ(r->stdout_data, std::filesystem::canonical(dir).string() + "\n");
}

TEST(RunProcess, TheChildGetsNoOtherDescriptorsAndItsOwnGroup) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    ProcessSpec s;
    s.program = "/bin/ls";
    s.args = {"/proc/self/fd"};
    auto r = run_process(s);
    ::close(leaked);
    ASSERT_TRUE(r) << r.error().text();
    // ls opens the directory at the lowest free number, so a descriptor passed on by mistake would
    // add a line here.
    EXPECT_EQ(r->stdout_data, "0\n1\n2\n3\n");  // 3 is ls's own directory handle

    ProcessSpec stat;
    stat.program = "/bin/cat";
    stat.args = {"/proc/self/stat"};
    auto st = run_process(stat);
    ASSERT_TRUE(st);
    // After the last ")" and a space come the state, the parent pid and the process group. A group
    // equal to the child's own pid means it leads a group of its own.
    std::istringstream in(st->stdout_data.substr(st->stdout_data.rfind(')') + 2));
    std::string state, ppid, pgid;
    in >> state >> ppid >> pgid;
    EXPECT_EQ(pgid, std::to_string(st->pid));
}

TEST(ChildProcess, SpeaksALineProtocol) {
    ProcessSpec s;
    s.program = "cat";
    auto c = ChildProcess::spawn(s);
    ASSERT_TRUE(c) << c.error().text();
    // "thi" has no line end yet, so it has to wait in the buffer until "rd" arrives. The "\r\n"
    // shows that the carriage return is stripped too.
    ASSERT_TRUE(c->write_stdin("first\nsecond\r\nthi", CancelToken::never()));
    EXPECT_EQ(c->read_line(CancelToken::never(), CancelToken::deadline_after(10s)).value(), "first");
    EXPECT_EQ(c->read_line(CancelToken::never(), CancelToken::deadline_after(10s)).value(), "second");
    ASSERT_TRUE(c->write_stdin("rd", CancelToken::never()));
    // End of input makes cat exit and close its output. The unfinished last line is still
    // delivered, and the read after it gives nullopt for the end.
    c->close_stdin();
    EXPECT_EQ(c->read_line(CancelToken::never(), CancelToken::deadline_after(10s)).value(), "third");
    EXPECT_EQ(c->read_line(CancelToken::never(), CancelToken::deadline_after(10s)).value(), std::nullopt);
    auto st = c->wait(CancelToken::never(), CancelToken::deadline_after(10s));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
    expect_reaped(c->pid());
}

TEST(ChildProcess, ReadsAndWaitsHonourCancellationAndDeadline) {
    auto c = ChildProcess::spawn(sh("sleep 30"));
    ASSERT_TRUE(c);
    CancelToken t;
    std::thread canceller([&] {
        std::this_thread::sleep_for(5ms);
        t.cancel();
    });
    // The child prints nothing and this read has no deadline, so the cancellation is what ends it.
    auto r = c->read_line(t);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::Cancelled);
    EXPECT_EQ(c->read_line(CancelToken::never(), CancelToken::deadline_after(3ms)).error().kind,
              ProcessError::Kind::TimedOut);
    EXPECT_EQ(c->wait(CancelToken::never(), CancelToken::deadline_after(3ms)).error().kind,
              ProcessError::Kind::TimedOut);
    EXPECT_EQ(c->wait(t).error().kind, ProcessError::Kind::Cancelled);
    // None of the interrupted reads and waits above ended the child; it runs until the kill below.
    EXPECT_FALSE(c->try_wait());
    EXPECT_EQ(c->kill_and_reap().signal, SIGKILL);
    expect_reaped(c->pid());
}

TEST(ChildProcess, DroppingItKillsAndReaps) {
    pid_t pid = 0;
    {
        auto c = ChildProcess::spawn(sh("sleep 30"));
        ASSERT_TRUE(c);
        // Copied out because the object, and its pid() with it, is gone after the closing brace.
        pid = c->pid();
    }
    expect_reaped(pid);
}

TEST(ChildProcess, CollectsStderrLinesAndDrainsUnreadStdoutOnWait) {
    std::vector<std::string> lines;
    ChildProcess::Options opts;
    opts.on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); };
    // Nobody reads the million bytes, so wait has to drain them; otherwise head would block on the
    // full pipe and the shell would not reach exit 4.
    auto c = ChildProcess::spawn(sh("echo e1 >&2; echo e2 >&2; head -c 1000000 /dev/zero; exit 4"), opts);
    ASSERT_TRUE(c);
    auto st = c->wait(CancelToken::never(), CancelToken::deadline_after(10s));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->code, 4);
    EXPECT_EQ(c->stderr_text(), "e1\ne2\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"e1", "e2"}));
}

TEST(ChildProcess, WritingToAnEndedChildIsAnErrorNotASignal) {
    auto c = ChildProcess::spawn(sh("exit 0"));
    ASSERT_TRUE(c);
    // Waiting first makes sure the reading end of stdin is closed. A plain write to such a pipe
    // raises SIGPIPE, whose default action would end the test program.
    ASSERT_TRUE(c->wait(CancelToken::never(), CancelToken::deadline_after(10s)));
    auto w = c->write_stdin("hello\n", CancelToken::never());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ProcessError::Kind::Io);
    EXPECT_EQ(w.error().io.kind, IoErrorKind::BrokenPipe);
}

TEST(ChildProcess, ALineLongerThanTheLimitIsRefused) {
    ChildProcess::Options opts;
    opts.max_line = 100;
    // tr turns the NULs into 5000 "x" without a newline, so the line passes the limit of 100
    // before any end is seen.
    auto c = ChildProcess::spawn(sh("head -c 5000 /dev/zero | tr '\\0' x"), opts);
    ASSERT_TRUE(c);
    auto r = c->read_line(CancelToken::never(), CancelToken::deadline_after(10s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io.kind, IoErrorKind::InvalidData);
}

TEST(RunProcess, StopAtCapEndsTheRunWithoutWaitingForTheChild) {
    // The child would run on for a minute after flooding its output.
    ProcessSpec spec = sh("head -c 3000 /dev/zero; sleep 60");
    spec.stdout_cap = 1000;
    spec.stop_at_cap = true;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::Io);
    // Without stop_at_cap the surplus is dropped and the run succeeds; with it, the overflow is an
    // error with this code.
    EXPECT_EQ(r.error().io.os_code, EFBIG);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Exactly the cap is no overflow.
    ProcessSpec exact = sh("head -c 1000 /dev/zero");
    exact.stdout_cap = 1000;
    exact.stop_at_cap = true;
    auto ok = run_process(exact);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->stdout_data.size(), 1000u);
}

}  // namespace
}  // namespace qm::core

/*
 * Runs a child process that exchanges single lines over pipes. start_native_runtime merges the
 * environment, makes three pipes and spawns the child as leader of its own process group;
 * await_native_ready then passes the child's output lines to a callback until one is classed as
 * Ready. A detached thread gathers standard error into a shared bounded tail that the handshake
 * log lines quote. One mutex covers writing to and closing stdin, another covers waiting for the
 * child. When the handshake fails, stop() asks, closes stdin and reaps, killing the child if it
 * lingers; the destructor kills a child not yet reaped.
 */
#include "agent/agent_runtime/native_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "models/agent_protocol/requests.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/runtime_process.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/utf8.h"

extern char** environ;

namespace qm::agent_runtime {

namespace ap = agent_protocol;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- stderr tail

void RuntimeStderrTail::append(std::string_view bytes) {
    // The collector thread appends while another thread may be copying the tail for a log line.
    std::lock_guard<std::mutex> g(mu_);
    buffer_.append(bytes);
    // Only the oldest bytes go: 2000 held plus 100 new is 2100, so the first 52 are erased. The
    // cut counts bytes and can split a UTF-8 character.
    if (buffer_.size() > kNativeStderrTailBytes) buffer_.erase(0, buffer_.size() - kNativeStderrTailBytes);
}

std::string RuntimeStderrTail::bytes() const {
    std::lock_guard<std::mutex> g(mu_);
    // Returning a copy lets the caller format and redact without holding up the collector thread.
    return buffer_;
}

std::string runtime_stderr_tail_text(const RuntimeStderrTail& tail) {
    // The tail can begin in the middle of a character, so it is repaired before the Unicode
    // trimming below.
    const std::string text = core::to_valid_utf8_lossy(tail.bytes());
    std::string out;
    std::size_t start = 0;
    // For "a\r\nb" the pieces are "a", an empty one between the two line ends, and "b", giving "a
    // | b". The last round sets start to size + 1, which ends the loop.
    while (start <= text.size()) {
        auto end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const auto piece = core::trim_unicode_whitespace(std::string_view(text).substr(start, end - start));
        if (!piece.empty()) {
            if (!out.empty()) out += " | ";
            out += piece;
        }
        start = end + 1;
    }
    return base::redact_secret_tokens(out);
}

// ---------------------------------------------------------------- line reader

namespace {

core::IoError invalid_data(std::string text) {
    return core::IoError::custom(core::IoErrorKind::InvalidData, std::move(text));
}
constexpr std::string_view kTooLong = "独立 Pi 单行消息超过 16 MiB";
// The size asked for the pipe of the runtime's standard output.
constexpr int kStdoutPipeBytes = 1 << 20;

}  // namespace

// Refills the buffer with one successful read and returns its size, 0 at end of stream. It
// overwrites buf_, so it may be called only when begin_ equals end_. Waiting in slices of at most
// 100 ms lets a cancellation be noticed while the child is silent.
core::IoResult<std::size_t> NativeLineReader::fill(std::optional<Clock::time_point> deadline,
                                                   const core::CancelToken& cancel) {
    for (;;) {
        if (cancel.is_cancelled()) return std::unexpected(core::IoError::custom(core::IoErrorKind::Interrupted, "cancelled"));
        int wait_ms = 100;
        if (deadline) {
            // The cast drops fractions, so 0.6 ms left counts as 0 and is reported as a time-out
            // slightly early. With 250 ms left the slices are about 100, 100 and 50 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(core::IoError::custom(core::IoErrorKind::TimedOut, "timed out"));
            wait_ms = static_cast<int>(std::min<long long>(left, 100));
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(core::IoError::from_errno(errno));
        }
        if (r == 0) continue;
        // poll also returns when the other end hangs up; the read then yields the remaining bytes,
        // or 0 at the end.
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(core::IoError::from_errno(errno));
        }
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return end_;
    }
}

core::IoResult<std::optional<std::string>> NativeLineReader::read_line(std::optional<Clock::time_point> deadline,
                                                                       const core::CancelToken& cancel) {
    // Ends a line, whichever read completed it. UTF-8 is checked on the whole line because a
    // character may be split across two reads.
    auto finish = [&]() -> core::IoResult<std::optional<std::string>> {
        std::string line = std::move(partial_);
        // A moved-from string has unspecified contents, so it is cleared before the next line
        // collects in it.
        partial_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!core::is_valid_utf8(line)) return std::unexpected(invalid_data("独立 Pi 输出不是 UTF-8"));
        return std::optional<std::string>(std::move(line));
    };
    for (;;) {
        // One read can bring several lines; they are served from the buffer before the descriptor
        // is touched again.
        if (begin_ == end_) {
            auto n = fill(deadline, cancel);
            if (!n) {
                // A time-out or a stop keeps the partial line for the next read.
                if (n.error().kind != core::IoErrorKind::TimedOut && n.error().kind != core::IoErrorKind::Interrupted)
                    partial_.clear();
                return std::unexpected(n.error());
            }
            if (*n == 0) {
                // An empty optional means end of output, while an empty string is an empty line. A
                // last line without a line feed is still delivered, and the end is reported by the
                // following call.
                if (partial_.empty()) return std::optional<std::string>();
                return finish();
            }
        }
        const char* from = buf_ + begin_;
        const std::size_t avail = end_ - begin_;
        const void* lf = std::memchr(from, '\n', avail);
        if (lf == nullptr) {
            // Testing before the append keeps partial_ from ever growing past the limit.
            if (partial_.size() + avail > kNativeLineLimit) {
                partial_.clear();
                begin_ = end_;
                return std::unexpected(invalid_data(std::string(kTooLong)));
            }
            partial_.append(from, avail);
            begin_ = end_;
            continue;
        }
        // With begin_ at 10 and the line feed at buf_[15], i is 5 and begin_ moves to 16, the
        // first byte of the next line.
        const std::size_t i = static_cast<const char*>(lf) - from;
        if (partial_.size() + i > kNativeLineLimit) {
            partial_.clear();
            begin_ += i + 1;
            return std::unexpected(invalid_data(std::string(kTooLong)));
        }
        partial_.append(from, i);
        begin_ += i + 1;
        return finish();
    }
}

// ---------------------------------------------------------------- process

NativeRuntimeProcess::NativeRuntimeProcess(pid_t pid, int in, int out, int err)
    : pid_(pid), stdin_fd_(in), stdout_fd_(out), reader_(out), tail_(std::make_shared<RuntimeStderrTail>()) {
    // The collector owns the descriptor and ends at end of stream or at the
    // first read error; it outlives nothing but the tail it shares.
    stderr_thread_ = std::thread([fd = err, tail = tail_] {
        // The thread captures the descriptor and a share of the tail but not `this`, so it may
        // still be reading after the process object is gone.
        char chunk[1024];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            tail->append(std::string_view(chunk, static_cast<std::size_t>(n)));
        }
        ::close(fd);
    });
    // Nothing joins this thread, and destroying a std::thread that is still joinable would
    // terminate the program.
    stderr_thread_.detach();
}

NativeRuntimeProcess::~NativeRuntimeProcess() {
    {
        std::lock_guard<std::mutex> g(stdin_mu_);
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    {
        std::lock_guard<std::mutex> g(child_mu_);
        // Once the child is reaped, the system may give its pid to another process, so signals are
        // sent only before that. The negative pid addresses the whole process group set up at the
        // spawn.
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
    }
    ::close(stdout_fd_);
}

// The lock is held for the whole line, so lines from two threads cannot mix. The text in
// `write_failure` is put in front of each error.
std::expected<void, std::string> NativeRuntimeProcess::write_line(std::string_view line, std::string_view write_failure,
                                                                  std::chrono::milliseconds limit) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    auto wipe = [&] { std::fill(buffer.begin(), buffer.end(), '\0'); };
    std::lock_guard<std::mutex> g(stdin_mu_);
    if (stdin_fd_ < 0) {
        wipe();
        return std::unexpected(fmt::format("{}{}", write_failure, "stdin 已关闭"));
    }
    // A zero limit, the default, means no deadline: the loop then ends only when all is written or
    // a write fails.
    const auto deadline = limit.count() > 0 ? std::optional(Clock::now() + limit) : std::nullopt;
    std::size_t off = 0;
    while (off < buffer.size()) {
        pollfd p{stdin_fd_, POLLOUT, 0};
        int wait_ms = 100;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // Part of the line may already be in the pipe at this point, so the child can be left
            // with an unfinished line.
            if (left <= 0) {
                wipe();
                return std::unexpected(fmt::format("{}{}", write_failure, "timed out"));
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 100));
        }
        const int r = ::poll(&p, 1, wait_ms);
        // Other poll errors fall through to the write, which reports the cause.
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        // Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole
        // process. Blocking it in this thread around the write leaves just the EPIPE error.
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        const ssize_t n = ::write(stdin_fd_, buffer.data() + off, buffer.size() - off);
        // Saved at once, because the signal calls below may change errno.
        const int err = errno;
        if (n < 0 && err == EPIPE) {
            // The blocked SIGPIPE is now pending. It is taken off here without waiting, or it
            // would be delivered as soon as the old mask returns.
            const timespec zero{0, 0};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (n < 0) {
            if (err == EINTR || err == EAGAIN) continue;
            wipe();
            return std::unexpected(fmt::format("{}{}", write_failure, std::strerror(err)));
        }
        // A write can stop short, so the next round goes on from the first unwritten byte.
        off += static_cast<std::size_t>(n);
    }
    wipe();
    return {};
}

// Gives the child up to `limit` to exit by itself, asking every 10 ms, then kills its group.
// child_mu_ is held throughout, so exited() on another thread waits until this is over.
void NativeRuntimeProcess::reap(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> g(child_mu_);
    if (reaped_) return;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no child left to wait for, so
        // it also counts as reaped.
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            reaped_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait has no time limit; it is repeated only
    // when a signal interrupts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

bool NativeRuntimeProcess::exited() {
    std::lock_guard<std::mutex> g(child_mu_);
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // This waitpid has consumed the exit status. Without the flag, reap() or the destructor would
    // later signal a pid that may belong to another process.
    if (r == pid_) reaped_ = true;
    return reaped_;
}

void NativeRuntimeProcess::stop(std::string_view request_id) {
    // The cancel line is only a request. Its write may fail, for instance when the child is
    // already gone, and the result is ignored because the steps after it end the run anyway.
    ap::req::Cancel cancel;
    cancel.request_id = std::string(request_id);
    std::string line;
    ap::serialize_host_request(ap::PiHostRequest(cancel), line);
    (void)write_line(line, "", std::chrono::milliseconds(2000));
    {
        std::lock_guard<std::mutex> g(stdin_mu_);
        // Closing gives the child end of input. The -1 makes later writes fail and keeps a second
        // stop() from closing a descriptor number that may be in use again.
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    reap(std::chrono::milliseconds(2000));
}

std::vector<std::pair<std::string, std::string>> native_runtime_env(
    const std::vector<std::pair<std::string, std::string>>& proxy) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : proxy) {
        // start_native_runtime lets its `env` replace inherited values, so a search path passed on
        // from here would displace the child's own. Only these two spellings are matched.
        if (name == "PATH" || name == "Path") continue;
        out.emplace_back(name, value);
    }
    return out;
}

std::expected<std::unique_ptr<NativeRuntimeProcess>, std::string> start_native_runtime(
    const std::filesystem::path& program, const std::filesystem::path& cwd,
    const std::vector<std::pair<std::string, std::string>>& env) {
    // The inherited environment, the launcher's runtime variables, who our
    // process is (the runtime ends itself when we are gone), then `env`.
    std::map<std::string, std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        // The split is at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    // Later assignments win: a name present in both runtime_env and `env` ends up with the value
    // from `env`.
    for (const auto& [k, v] : launcher_options().runtime_env) vars[k] = v;
    vars["QUILLMARK_RUNTIME_PARENT_PID"] = std::to_string(::getpid());
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);

    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of programs started elsewhere in this process; a
    // stray copy of a write end would delay end of stream.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("独立 Pi stdin 不可用"));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(std::string("独立 Pi stdout 不可用"));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return std::unexpected(std::string("独立 Pi stderr 不可用"));
    }
    // A long answer arrives as one line of several megabytes: a pipe that
    // holds more of it spares the runtime most of its waits for the reader.
    // Where the system allows less, the pipe keeps its size.
    (void)::fcntl(out[0], F_SETPIPE_SZ, kStdoutPipeBytes);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // File actions run in the order they are added. The three streams must be in place before
    // everything from 3 upwards is closed, since that also closes the original pipe ends.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A child inherits blocked and ignored signals, so it is given an empty mask and default
    // handling. SIGKILL and SIGSTOP are left out because their handling cannot be changed.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child's own pid its group id, which is what lets kill(-pid_) reach the
    // processes it starts in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    const std::string argv0 = program.string();
    std::string native_arg = "--native";
    char* argv[] = {const_cast<char*>(argv0.c_str()), native_arg.data(), nullptr};
    std::vector<char*> envp;
    // These pointers lead into env_text, which must not change until the spawn has returned.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, and pid is meaningful only when that is 0.
    const int rc = ::posix_spawn(&pid, argv0.c_str(), &fa, &attr, argv, envp.data());
    // Cleanup is the same for success and failure. The child's pipe ends are closed here as well:
    // while this process held out[1] or err[1], the matching reader would never see end of stream.
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(describe_pi_runtime_start_failure("native", program, core::IoError::from_errno(rc)));
    }
    // The constructor is private, so make_unique cannot reach it. The new object takes over the
    // three remaining descriptors.
    return std::unique_ptr<NativeRuntimeProcess>(new NativeRuntimeProcess(pid, in[1], out[0], err[0]));
}

// ---------------------------------------------------------------- ready

namespace {

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

std::expected<void, std::string> await_native_ready(NativeRuntimeProcess& process, const NativeLineHandler& handle,
                                                    const NativeReadyWait& wait, std::string_view request_id) {
    const auto started = Clock::now();
    // Both points count from the same start: by default warming comes at 8 s and the limit at 60
    // s, not at 68 s.
    const auto warm_at = started + wait.warming_after;
    const auto limit_at = started + wait.limit;
    bool warmed = false;
    // stop() runs before the log line is built, so the tail can include what the child wrote while
    // shutting down, and elapsed_ms counts the time spent stopping.
    auto failed = [&](const std::string& reason, const std::string& text) -> std::expected<void, std::string> {
        process.stop(request_id);
        base::append_diagnostic_log_line(fmt::format("[independent-pi] handshake_failed reason={} elapsed_ms={} stderr_tail=\"{}\"",
                                                     base::redact_secret_tokens(reason), elapsed_ms(started),
                                                     runtime_stderr_tail_text(process.stderr_tail())));
        return std::unexpected(text);
    };
    for (;;) {
        if (wait.cancel.is_cancelled()) return failed("用户已停止", "用户已停止");
        if (!warmed && Clock::now() >= warm_at) {
            // Set before the callback so it cannot run twice. The `continue` then checks for a
            // cancellation that came while it ran.
            warmed = true;
            if (wait.warming) wait.warming();
            continue;
        }
        // The smaller value matters when the limit is the shorter one: with a limit of 5 s and
        // warming at 8 s, the read ends at 5 s.
        const auto next = warmed ? limit_at : std::min(warm_at, limit_at);
        auto line = process.reader().read_line(next, wait.cancel);
        if (!line) {
            // The top of the loop sees the same cancellation and reports it as the user's stop.
            if (line.error().kind == core::IoErrorKind::Interrupted) continue;
            if (line.error().kind == core::IoErrorKind::TimedOut) {
                // Reached when the read ended for the warming point or slightly early through
                // rounding. The reader keeps an unfinished line, so reading on loses nothing.
                if (Clock::now() < limit_at) continue;
                const auto text = fmt::format(
                    "内置引擎 {} 秒内没有启动完成。多为这台电脑负载过高，或内置引擎被沙箱、AppArmor / SELinux 策略拖住；"
                    "请稍后再发一次，反复出现请确认程序目录里的 pi-runtime 文件夹完整可执行，并查看诊断日志。",
                    std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count());
                return failed("timeout", text);
            }
            const auto text = "读取独立 Pi 输出失败：" + line.error().text();
            return failed(text, text);
        }
        if (!*line) return failed("独立 Pi 在握手前退出", "独立 Pi 在握手前退出");
        auto outcome = handle(**line);
        if (!outcome) return failed(outcome.error(), outcome.error());
        switch (outcome->kind) {
            // These lines do not extend the wait; a child that sends nothing but heartbeats still
            // runs into the limit.
            case NativeLineKind::Credential:
            case NativeLineKind::Heartbeat:
            case NativeLineKind::Dropped: continue;
            case NativeLineKind::Ready: {
                const auto ms = elapsed_ms(started);
                base::append_diagnostic_log_line(fmt::format("[independent-pi] handshake_ms={}", ms));
                // This threshold is fixed and does not follow wait.warming_after.
                if (ms >= 8000)
                    base::append_diagnostic_log_line(fmt::format("[independent-pi] handshake_slow ms={} stderr_tail=\"{}\"",
                                                                 ms, runtime_stderr_tail_text(process.stderr_tail())));
                return {};
            }
            // Activity is also the default kind of NativeLineOutcome, so a handler that leaves the
            // kind unset ends the wait here.
            case NativeLineKind::Activity:
                return failed("独立 Pi 在 ready 前发送了业务事件", "独立 Pi 在 ready 前发送了业务事件");
            case NativeLineKind::Finished: return failed("独立 Pi 在 ready 前结束", "独立 Pi 在 ready 前结束");
            case NativeLineKind::RuntimeError: return failed(outcome->message, outcome->message);
        }
    }
}

}  // namespace qm::agent_runtime

#include "foundation/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

extern char** environ;

namespace qm::core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 64 * 1024;

// --- small POSIX helpers ------------------------------------------------------

class Fd {
 public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

 private:
    int fd_ = -1;
};

IoError last_error() { return IoError::from_errno(errno); }

// Moves a descriptor above the standard ones, so that the child's dup2 onto
// 0/1/2 never meets a descriptor that already is one of them.
IoResult<Fd> above_stdio(Fd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(last_error());
    return Fd(moved);
}

struct Pipe {
    Fd read, write;
};

IoResult<Pipe> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(last_error());
    Pipe out{Fd(p[0]), Fd(p[1])};
    out.read = QM_TRY(above_stdio(std::move(out.read)));
    out.write = QM_TRY(above_stdio(std::move(out.write)));
    return out;
}

void set_nonblocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// write() without letting a closed reader raise SIGPIPE in this process: the
// signal is blocked on this thread for the call and a pending one consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t r;
    do {
        r = ::write(fd, data, n);
    } while (r < 0 && errno == EINTR);
    const int err = errno;
    if (r < 0 && err == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

// Milliseconds until `d`, rounded up, for poll(); -1 for no deadline.
int poll_timeout(Deadline d) {
    if (d == kNoDeadline) return -1;
    const auto now = Clock::now();
    if (d <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

ExitStatus decode_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    return s;
}

// Has the child ended? Leaves it unreaped, so its pid (and process group)
// cannot be reused while we may still signal it.
bool child_exited_nowait(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno == ECHILD;  // reaped by someone else: gone anyway
    return info.si_pid == pid;
}

ExitStatus reap(pid_t pid) {
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return {};  // reaped elsewhere (SIGCHLD ignored): status unknown
    return decode_status(st);
}

void kill_group(pid_t pid) {
    // The child leads its own group; the group id stays ours while the child
    // is unreaped. The direct kill covers a child that left the group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// An eventfd that becomes readable when the token is cancelled, so poll()
// wakes for cancellation.
class CancelFd {
 public:
    explicit CancelFd(const CancelToken& t) {
        if (!t.can_be_cancelled()) return;
        fd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd_.valid()) return;  // falls back to the periodic check below
        const int fd = fd_.get();
        reg_ = t.on_cancel([fd] {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
        });
    }
    ~CancelFd() { reg_.reset(); }  // before the fd closes
    int get() const { return fd_.get(); }

 private:
    Fd fd_;
    CancelRegistration reg_;
};

// --- spawning -----------------------------------------------------------------

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

IoError invalid(std::string message) { return IoError::custom(IoErrorKind::InvalidInput, std::move(message)); }

IoResult<std::vector<std::string>> build_env(const ProcessSpec& spec) {
    std::map<std::string, std::string> env;
    if (spec.env) {
        env = *spec.env;
    } else {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view kv(*e);
            const auto eq = kv.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& k : spec.env_unset) env.erase(k);
    for (const auto& [k, v] : spec.env_set) env[k] = v;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) {
        if (k.empty() || k.find('=') != std::string::npos || has_nul(k) || has_nul(v))
            return std::unexpected(invalid(fmt::format("invalid environment variable name or value: {}", k)));
        out.push_back(k + "=" + v);
    }
    return out;
}

bool is_executable_file(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

IoResult<std::string> resolve_program(const std::filesystem::path& program, const std::vector<std::string>& env) {
    const std::string p = program.string();
    if (p.empty()) return std::unexpected(invalid("empty program path"));
    if (has_nul(p)) return std::unexpected(invalid("program path contains a NUL byte"));
    if (p.find('/') != std::string::npos) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(program, ec);
        return ec ? p : abs.string();
    }
    std::string path_var = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& kv : env)
        if (kv.rfind("PATH=", 0) == 0) path_var = kv.substr(5);
    std::size_t start = 0;
    for (;;) {
        const auto end = path_var.find(':', start);
        std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && dir[0] == '/') {  // relative PATH entries are ignored
            const std::string candidate = dir + "/" + p;
            if (is_executable_file(candidate)) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::unexpected(IoError::from_errno(ENOENT));
}

struct Spawned {
    pid_t pid = 0;
    Fd pidfd;
    Fd in, out, err;  // parent ends, non-blocking
    Clock::time_point started;
};

// Signals whose ignored disposition would otherwise pass to the child.
constexpr int kResetSignals[] = {SIGPIPE, SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGCHLD, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ};

IoResult<Spawned> spawn_child(const ProcessSpec& spec, bool stdin_pipe) {
    for (const auto& a : spec.args)
        if (has_nul(a)) return std::unexpected(invalid("argument contains a NUL byte"));
    const auto env = QM_TRY(build_env(spec));
    const std::string exe = QM_TRY(resolve_program(spec.program, env));
    if (spec.cwd) {
        struct stat st{};
        if (::stat(spec.cwd->c_str(), &st) != 0) return std::unexpected(last_error());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
    }

    Pipe in_pipe;
    if (stdin_pipe) {
        in_pipe = QM_TRY(make_pipe());
    } else {
        Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_fd.valid()) return std::unexpected(last_error());
        in_pipe.read = QM_TRY(above_stdio(std::move(null_fd)));
    }
    Pipe out_pipe = QM_TRY(make_pipe());
    Pipe err_pipe = QM_TRY(make_pipe());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    int rc = 0;
    auto step = [&](int r) {
        if (rc == 0) rc = r;
    };
    step(posix_spawn_file_actions_adddup2(&fa, in_pipe.read.get(), 0));
    step(posix_spawn_file_actions_adddup2(&fa, out_pipe.write.get(), 1));
    step(posix_spawn_file_actions_adddup2(&fa, err_pipe.write.get(), 2));
    if (spec.cwd) step(posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str()));
    // Nothing else of ours reaches the child, whatever its CLOEXEC state.
    step(posix_spawn_file_actions_addclosefrom_np(&fa, 3));

    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : kResetSignals) sigaddset(&defaults, sig);
    step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    step(posix_spawnattr_setpgroup(&attr, 0));
    step(posix_spawnattr_setsigmask(&attr, &empty));
    step(posix_spawnattr_setsigdefault(&attr, &defaults));
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));

    const std::string argv0 = spec.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Spawned s;
    rc = ::posix_spawn(&s.pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));
    s.started = Clock::now();
    s.pidfd = Fd(open_pidfd(s.pid));
    if (stdin_pipe) {
        s.in = std::move(in_pipe.write);
        set_nonblocking(s.in.get());
    }
    s.out = std::move(out_pipe.read);
    s.err = std::move(err_pipe.read);
    set_nonblocking(s.out.get());
    set_nonblocking(s.err.get());
    return s;  // the child's ends close with the pipes here
}

// Reads what is there from `fd` into `buf` up to `cap`, discarding the rest.
// Returns false at end of stream (or on a read error, which ends it too).
bool read_capped(int fd, std::string& buf, std::size_t cap, bool& truncated) {
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            const std::size_t room = buf.size() < cap ? cap - buf.size() : 0;
            const std::size_t take = std::min(room, static_cast<std::size_t>(n));
            buf.append(chunk, take);
            if (take < static_cast<std::size_t>(n)) truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

std::chrono::milliseconds elapsed_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

}  // namespace

// --- texts ----------------------------------------------------------------------

std::string ExitStatus::text() const {
    if (code) return fmt::format("exit code {}", *code);
    if (signal) return fmt::format("signal {}", *signal);
    return "unknown exit status";
}

std::string ProcessError::text() const {
    switch (kind) {
        case Kind::Spawn: return fmt::format("failed to start {}: {}", program, io.text());
        case Kind::TimedOut: return fmt::format("process timed out after {} ms", timeout.count());
        case Kind::Cancelled: return "process cancelled";
        case Kind::Io: return fmt::format("process I/O failed: {}", io.text());
    }
    return "process failed";
}

// --- run_process ------------------------------------------------------------------

std::expected<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec, const CancelToken& token) {
    const std::string program = spec.program.string();
    if (token.is_cancelled()) return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, {}, {}, program, {}});
    auto spawned = spawn_child(spec, !spec.stdin_data.empty());
    if (!spawned) return std::unexpected(ProcessError{ProcessError::Kind::Spawn, std::move(spawned.error()), {}, program, {}});
    Spawned& c = *spawned;

    const Deadline deadline =
        spec.timeout.count() > 0 ? CancelToken::deadline_after(spec.timeout) : kNoDeadline;
    CancelFd cancel_fd(token);
    ProcessOutput out;
    out.pid = c.pid;
    std::size_t written = 0;
    bool exited = false;
    Deadline drain_deadline = kNoDeadline;

    auto abandon = [&](ProcessError::Kind kind) {
        kill_group(c.pid);
        out.status = reap(c.pid);
        out.elapsed = elapsed_since(c.started);
        return std::unexpected(ProcessError{kind, {}, spec.timeout, program, std::move(out)});
    };

    for (;;) {
        if (token.is_cancelled()) return abandon(ProcessError::Kind::Cancelled);
        const auto now = Clock::now();
        if (now >= deadline) return abandon(ProcessError::Kind::TimedOut);
        if (exited && ((!c.out.valid() && !c.err.valid()) || now >= drain_deadline)) break;

        pollfd fds[5];
        int n = 0;
        int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
        if (c.in.valid()) fds[i_in = n++] = {c.in.get(), POLLOUT, 0};
        if (c.out.valid()) fds[i_out = n++] = {c.out.get(), POLLIN, 0};
        if (c.err.valid()) fds[i_err = n++] = {c.err.get(), POLLIN, 0};
        if (!exited && c.pidfd.valid()) fds[i_pid = n++] = {c.pidfd.get(), POLLIN, 0};
        if (cancel_fd.get() >= 0) fds[n++] = {cancel_fd.get(), POLLIN, 0};
        int timeout = poll_timeout(std::min(deadline, drain_deadline));
        // Without a pidfd, or an eventfd for the token, look again regularly.
        if ((!exited && !c.pidfd.valid()) || (cancel_fd.get() < 0 && token.can_be_cancelled()))
            timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        const int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (pr < 0) {
            if (errno == EINTR) continue;
            IoError io = last_error();
            kill_group(c.pid);
            out.status = reap(c.pid);
            return std::unexpected(ProcessError{ProcessError::Kind::Io, std::move(io), {}, program, std::move(out)});
        }
        if (i_in >= 0 && fds[i_in].revents != 0) {
            const ssize_t w = write_no_sigpipe(c.in.get(), spec.stdin_data.data() + written,
                                               spec.stdin_data.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A child that closed its stdin simply does not want the rest.
            if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || written == spec.stdin_data.size()) c.in.reset();
        }
        if (i_out >= 0 && fds[i_out].revents != 0 &&
            !read_capped(c.out.get(), out.stdout_data, spec.stdout_cap, out.stdout_truncated))
            c.out.reset();
        if (i_err >= 0 && fds[i_err].revents != 0 &&
            !read_capped(c.err.get(), out.stderr_data, spec.stderr_cap, out.stderr_truncated))
            c.err.reset();
        if (spec.stop_at_cap && (out.stdout_truncated || out.stderr_truncated)) {
            kill_group(c.pid);
            out.status = reap(c.pid);
            out.elapsed = elapsed_since(c.started);
            return std::unexpected(
                ProcessError{ProcessError::Kind::Io, IoError::from_errno(EFBIG), {}, program, std::move(out)});
        }
        if (!exited) {
            const bool ended = i_pid >= 0 ? (fds[i_pid].revents != 0) : child_exited_nowait(c.pid);
            if (ended) {
                exited = true;
                drain_deadline = CancelToken::deadline_after(spec.drain_after_exit);
                c.in.reset();
            }
        }
    }
    if (c.out.valid() || c.err.valid()) {
        // A grandchild still holds the pipes: its group goes with the child.
        kill_group(c.pid);
    }
    out.status = reap(c.pid);
    out.elapsed = elapsed_since(c.started);
    return out;
}

// --- ChildProcess -------------------------------------------------------------------

struct ChildProcess::State {
    Spawned c;
    Options options;
    std::string program;
    std::size_t stderr_cap = 0;
    bool reaped = false;
    ExitStatus status;

    std::mutex write_mu;  // stdin
    std::mutex read_mu;   // stdout and its line buffer
    std::string pending;  // stdout read but not yet handed out as lines
    std::size_t pending_start = 0;  // bytes of `pending` already handed out
    std::uint64_t out_bytes = 0;    // every stdout byte read_line has taken in
    bool out_eof = false;

    mutable std::mutex err_mu;  // stderr
    std::string err_text;
    std::string err_line;
    bool err_truncated = false;

    std::mutex wait_mu;  // reaping

    void drain_stderr() {
        std::lock_guard<std::mutex> g(err_mu);
        if (!c.err.valid()) return;
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t n = ::read(c.err.get(), chunk, sizeof chunk);
            if (n > 0) {
                const std::string_view data(chunk, static_cast<std::size_t>(n));
                const std::size_t room = err_text.size() < stderr_cap ? stderr_cap - err_text.size() : 0;
                err_text.append(data.substr(0, room));
                if (room < data.size()) err_truncated = true;
                if (options.on_stderr_line) feed_stderr_lines(data);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (options.on_stderr_line && !err_line.empty()) options.on_stderr_line(err_line);
            err_line.clear();
            c.err.reset();  // end of stream or a read error
            return;
        }
    }

    void feed_stderr_lines(std::string_view data) {
        for (char ch : data) {
            if (ch == '\n') {
                if (!err_line.empty() && err_line.back() == '\r') err_line.pop_back();
                options.on_stderr_line(err_line);
                err_line.clear();
            } else if (err_line.size() < 64 * 1024) {
                err_line.push_back(ch);
            }
        }
    }

    // Waits until `fd` is ready for `events` (serving stderr meanwhile), or
    // the token or deadline ends the wait.
    std::expected<void, ProcessError> poll_one(int fd, short events, const CancelToken& token, Deadline deadline,
                                               const CancelFd& cfd) {
        for (;;) {
            if (token.is_cancelled()) return std::unexpected(error(ProcessError::Kind::Cancelled));
            if (Clock::now() >= deadline) return std::unexpected(error(ProcessError::Kind::TimedOut));
            pollfd fds[3];
            int n = 0;
            fds[n++] = {fd, events, 0};
            int err_fd = -1;
            {
                std::lock_guard<std::mutex> g(err_mu);
                err_fd = c.err.get();
            }
            int i_err = -1;
            if (err_fd >= 0) fds[i_err = n++] = {err_fd, POLLIN, 0};
            if (cfd.get() >= 0) fds[n++] = {cfd.get(), POLLIN, 0};
            int timeout = poll_timeout(deadline);
            if (cfd.get() < 0 && token.can_be_cancelled()) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
            const int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
            if (pr < 0 && errno != EINTR) return std::unexpected(error(ProcessError::Kind::Io, last_error()));
            if (i_err >= 0 && fds[i_err].revents != 0) drain_stderr();
            if (pr > 0 && fds[0].revents != 0) return {};
        }
    }

    ProcessError error(ProcessError::Kind kind, IoError io = {}) const {
        return ProcessError{kind, std::move(io), {}, program, {}};
    }

    void kill_if_running() {
        std::lock_guard<std::mutex> g(wait_mu);
        if (!reaped) kill_group(c.pid);
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> s) : s_(std::move(s)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        if (s_) kill_and_reap();
        s_ = std::move(o.s_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (s_) kill_and_reap();
}

std::expected<ChildProcess, ProcessError> ChildProcess::spawn(const ProcessSpec& spec, Options options) {
    auto spawned = spawn_child(spec, /*stdin_pipe=*/true);
    if (!spawned)
        return std::unexpected(ProcessError{ProcessError::Kind::Spawn, std::move(spawned.error()), {}, spec.program.string(), {}});
    auto s = std::make_unique<State>();
    s->c = std::move(*spawned);
    s->options = std::move(options);
    s->program = spec.program.string();
    s->stderr_cap = spec.stderr_cap;
    return ChildProcess(std::move(s));
}

pid_t ChildProcess::pid() const { return s_->c.pid; }

std::expected<void, ProcessError> ChildProcess::write_stdin(std::string_view data, const CancelToken& token,
                                                            Deadline deadline) {
    std::lock_guard<std::mutex> g(s_->write_mu);
    CancelFd cfd(token);
    std::size_t done = 0;
    while (done < data.size()) {
        if (!s_->c.in.valid()) return std::unexpected(s_->error(ProcessError::Kind::Io, IoError::from_errno(EPIPE)));
        const ssize_t w = write_no_sigpipe(s_->c.in.get(), data.data() + done, data.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            IoError io = last_error();
            if (io.os_code == EPIPE) s_->c.in.reset();
            return std::unexpected(s_->error(ProcessError::Kind::Io, std::move(io)));
        }
        auto ready = s_->poll_one(s_->c.in.get(), POLLOUT, token, deadline, cfd);
        if (!ready) return std::unexpected(std::move(ready.error()));
    }
    return {};
}

void ChildProcess::close_stdin() {
    std::lock_guard<std::mutex> g(s_->write_mu);
    s_->c.in.reset();
}

std::expected<std::optional<std::string>, ProcessError> ChildProcess::read_line(const CancelToken& token,
                                                                                Deadline deadline) {
    std::lock_guard<std::mutex> g(s_->read_mu);
    CancelFd cfd(token);
    // Lines are cut at an offset instead of erasing from the front, so a
    // chunk of many short lines costs linear time, not quadratic.
    std::string& pending = s_->pending;
    std::size_t& start = s_->pending_start;
    std::size_t scanned = start;
    for (;;) {
        const auto nl = pending.find('\n', scanned);
        if (nl != std::string::npos) {
            std::string line = pending.substr(start, nl - start);
            start = nl + 1;
            if (start == pending.size()) {
                pending.clear();
                start = 0;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        if (start > 0) {
            pending.erase(0, start);
            start = 0;
        }
        scanned = pending.size();
        if (pending.size() > s_->options.max_line)
            return std::unexpected(s_->error(
                ProcessError::Kind::Io,
                IoError::custom(IoErrorKind::InvalidData,
                                fmt::format("output line longer than {} bytes", s_->options.max_line))));
        if (s_->out_eof || !s_->c.out.valid()) {
            s_->out_eof = true;
            if (pending.empty()) return std::optional<std::string>();
            std::string last = std::move(pending);
            pending.clear();
            if (!last.empty() && last.back() == '\r') last.pop_back();
            return std::optional<std::string>(std::move(last));
        }
        char chunk[kReadChunk];
        const ssize_t n = ::read(s_->c.out.get(), chunk, sizeof chunk);
        if (n > 0) {
            s_->pending.append(chunk, static_cast<std::size_t>(n));
            s_->out_bytes += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            s_->out_eof = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(s_->error(ProcessError::Kind::Io, last_error()));
        auto ready = s_->poll_one(s_->c.out.get(), POLLIN, token, deadline, cfd);
        if (!ready) return std::unexpected(std::move(ready.error()));
    }
}

std::uint64_t ChildProcess::stdout_bytes_read() const {
    std::lock_guard<std::mutex> g(s_->read_mu);
    return s_->out_bytes;
}

std::string ChildProcess::stderr_text() const {
    s_->drain_stderr();
    std::lock_guard<std::mutex> g(s_->err_mu);
    return s_->err_text;
}

bool ChildProcess::stderr_truncated() const {
    std::lock_guard<std::mutex> g(s_->err_mu);
    return s_->err_truncated;
}

void ChildProcess::kill() { s_->kill_if_running(); }

std::optional<ExitStatus> ChildProcess::try_wait() {
    std::lock_guard<std::mutex> g(s_->wait_mu);
    if (s_->reaped) return s_->status;
    if (!child_exited_nowait(s_->c.pid)) return std::nullopt;
    s_->status = reap(s_->c.pid);
    s_->reaped = true;
    return s_->status;
}

std::expected<ExitStatus, ProcessError> ChildProcess::wait(const CancelToken& token, Deadline deadline) {
    CancelFd cfd(token);
    for (;;) {
        if (auto st = try_wait()) return *st;
        if (token.is_cancelled()) return std::unexpected(s_->error(ProcessError::Kind::Cancelled));
        if (Clock::now() >= deadline) return std::unexpected(s_->error(ProcessError::Kind::TimedOut));
        pollfd fds[4];
        int n = 0;
        int i_out = -1, i_err = -1;
        const int pidfd = s_->c.pidfd.get();
        if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
        // Unread stdout is drained (and dropped) so the child can finish.
        std::unique_lock<std::mutex> rl(s_->read_mu, std::try_to_lock);
        if (rl.owns_lock() && s_->c.out.valid()) fds[i_out = n++] = {s_->c.out.get(), POLLIN, 0};
        {
            std::lock_guard<std::mutex> g(s_->err_mu);
            if (s_->c.err.valid()) fds[i_err = n++] = {s_->c.err.get(), POLLIN, 0};
        }
        if (cfd.get() >= 0) fds[n++] = {cfd.get(), POLLIN, 0};
        int timeout = poll_timeout(deadline);
        if (pidfd < 0 || !rl.owns_lock() || (cfd.get() < 0 && token.can_be_cancelled()))
            timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        // A reader waiting for the stdout lock gets it back soon.
        if (rl.owns_lock()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
        const int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (pr < 0 && errno != EINTR) return std::unexpected(s_->error(ProcessError::Kind::Io, last_error()));
        if (i_out >= 0 && fds[i_out].revents != 0) {
            bool dropped = false;
            std::string sink;
            if (!read_capped(s_->c.out.get(), sink, 0, dropped)) s_->c.out.reset();
        }
        if (i_err >= 0 && fds[i_err].revents != 0) s_->drain_stderr();
    }
}

ExitStatus ChildProcess::kill_and_reap() {
    std::lock_guard<std::mutex> g(s_->wait_mu);
    if (!s_->reaped) {
        kill_group(s_->c.pid);
        s_->status = reap(s_->c.pid);
        s_->reaped = true;
    }
    return s_->status;
}

}  // namespace qm::core

#include "law/law_semantic/service_probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/process.h"
#include "foundation/core/utf8.h"

extern char** environ;

namespace qm::law_semantic {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceVariables[] = {"LAW_SEMANTIC_HOME", "LAW_SEMANTIC_THREADS", "ORT_DYLIB_PATH"};
constexpr std::uint64_t kTailBytes = 65'536;
constexpr std::size_t kTailLines = 20;

bool is_service_variable(std::string_view entry) {
    for (const char* name : kServiceVariables) {
        const std::string_view n(name);
        if (entry.size() > n.size() && entry.starts_with(n) && entry[n.size()] == '=') return true;
    }
    return false;
}

class ServiceProcess final : public SemanticChildProcess {
public:
    explicit ServiceProcess(pid_t pid) : pid_(pid) {}
    ~ServiceProcess() override {
        // An owner that forgets its process must not leave a zombie or an orphan.
        if (!reaped_) (void)kill_and_reap();
    }

    std::expected<std::optional<SemanticExit>, std::string> try_wait() override {
        if (reaped_) return exit_;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r < 0) return std::unexpected(core::IoError::last_os_error().text());
        if (r == 0) return std::optional<SemanticExit>();
        record(status);
        return exit_;
    }

    std::expected<void, std::string> kill_and_reap() override {
        if (reaped_) return {};
        // The whole group: a service that forked helpers takes them along.
        if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
            return std::unexpected(core::IoError::last_os_error().text());
        }
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) break;
            if (r < 0 && errno == EINTR) continue;
            return std::unexpected(core::IoError::last_os_error().text());
        }
        record(status);
        return {};
    }

private:
    void record(int status) {
        reaped_ = true;
        exit_ = SemanticExit{};
        if (WIFEXITED(status)) exit_->code = WEXITSTATUS(status);
    }

    pid_t pid_;
    bool reaped_ = false;
    std::optional<SemanticExit> exit_;
};

class ProgramSpawner final : public SemanticProcessSpawner {
public:
    std::expected<std::unique_ptr<SemanticChildProcess>, SpawnError> spawn(const SemanticLaunchSpec& spec) override {
        return spawn_semantic_service(spec);
    }
};

SpawnError spawn_error(int code) { return SpawnError{code, core::IoError::from_errno(code).text()}; }

}  // namespace

std::expected<SemanticServiceLayout, std::string> inspect_semantic_home(const fs::path& folder) {
    auto layout = diagnostics::check_law_semantic_home(folder);
    if (!layout) return std::unexpected(layout.error().message);
    return std::move(*layout);
}

std::optional<fs::path> law_semantic_data_dir() { return diagnostics::law_semantic_data_dir(); }

SemanticLaunchSpec build_semantic_serve_spec(const SemanticServiceLayout& layout, std::string_view law_db_path,
                                             std::uint16_t port, const fs::path& log_file,
                                             const std::optional<std::string>& kb_root) {
    SemanticLaunchSpec spec;
    spec.program = layout.exe;
    spec.args = {"serve", "--law-db", std::string(law_db_path), "--model", "small",
                 "--port", std::to_string(port), "--home", layout.home.string()};
    if (kb_root) {
        spec.args.push_back("--kb-root");
        spec.args.push_back(*kb_root);
    }
    spec.working_folder = layout.home;
    spec.log_file = log_file;
    return spec;
}

std::expected<std::unique_ptr<SemanticChildProcess>, SpawnError> spawn_semantic_service(const SemanticLaunchSpec& spec) {
    const int log_fd = ::open(spec.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return std::unexpected(spawn_error(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } log_closer{log_fd};
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(spawn_error(errno));
    Closer null_closer{null_fd};

    std::vector<std::string> env_storage;
    for (char** e = environ; e && *e; ++e)
        if (!is_service_variable(*e)) env_storage.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_storage{spec.program.string()};
    argv_storage.insert(argv_storage.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    int rc = 0;
    auto step = [&](int r) {
        if (rc == 0) rc = r;
    };
    step(posix_spawn_file_actions_adddup2(&fa, null_fd, 0));
    step(posix_spawn_file_actions_adddup2(&fa, log_fd, 1));
    step(posix_spawn_file_actions_adddup2(&fa, log_fd, 2));
    step(posix_spawn_file_actions_addchdir_np(&fa, spec.working_folder.c_str()));
    step(posix_spawn_file_actions_addclosefrom_np(&fa, 3));
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    step(posix_spawnattr_setpgroup(&attr, 0));
    step(posix_spawnattr_setsigmask(&attr, &empty));
    step(posix_spawnattr_setsigdefault(&attr, &defaults));
    pid_t pid = 0;
    if (rc == 0) rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(spawn_error(rc));
    return std::make_unique<ServiceProcess>(pid);
}

SemanticProcessSpawner& program_semantic_spawner() {
    static auto* spawner = new ProgramSpawner();
    return *spawner;
}

void stop_semantic_child(SemanticChildProcess& child) {
    if (auto stopped = child.kill_and_reap(); !stopped) {
        base::append_diagnostic_log_line("[law-semantic-launcher] 停止服务进程失败：" + stopped.error());
    }
}

std::string describe_semantic_exit(std::optional<int> code) {
    if (code) return fmt::format("退出码 {}", *code);
    return "被系统终止";
}

std::expected<void, std::string> check_serve_lock(const fs::path& folder) {
    // Never created here; non-blocking so that a pipe by that name cannot hang the test.
    const int fd = ::open((folder / "serve.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return std::unexpected("无法检查服务目录是否被占用：" + core::IoError::last_os_error().text());
    }
    std::expected<void, std::string> result;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        result = std::unexpected(std::string("这个服务目录正被另一个服务进程使用，先把它停掉"));
    } else {
        result = std::unexpected("无法检查服务目录是否被占用：" + core::IoError::last_os_error().text());
    }
    ::close(fd);
    return result;
}

std::optional<ServiceVersion> probe_semantic_version(const fs::path& program, std::chrono::milliseconds limit) {
    core::ProcessSpec spec;
    spec.program = program;
    spec.args = {"--version"};
    for (const char* name : kServiceVariables) spec.env_unset.emplace_back(name);
    spec.timeout = limit;
    spec.stdout_cap = 64 * 1024;
    spec.stderr_cap = 64 * 1024;
    spec.drain_after_exit = std::chrono::milliseconds(500);
    auto out = core::run_process(spec, core::CancelToken::never());
    if (!out || !out->success()) return std::nullopt;
    const std::string text = core::to_valid_utf8_lossy(out->stdout_data);
    return parse_service_version(core::trim_unicode_whitespace(text));
}

bool local_port_in_use(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // As a listener would bind: a port left in TIME_WAIT is free.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool in_use = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        in_use = errno == EADDRINUSE;
    } else {
        ::listen(fd, 128);
    }
    ::close(fd);
    return in_use;
}

std::string append_serve_log_tail(std::string message, const fs::path& log_file) {
    const int fd = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return message;
    struct stat st {};
    const std::uint64_t length = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t start = length > kTailBytes ? length - kTailBytes : 0;
    std::string bytes;
    bool ok = ::lseek(fd, static_cast<off_t>(start), SEEK_SET) >= 0;
    char chunk[16384];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return message;
    const std::string text = core::to_valid_utf8_lossy(bytes);
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        std::string_view line(text.data() + pos, (lf == std::string::npos ? text.size() : lf) - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    if (length > kTailBytes && !lines.empty()) lines.erase(lines.begin());  // it may be cut
    while (!lines.empty() && core::is_blank(lines.back())) lines.pop_back();
    if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
    if (lines.empty()) return message;
    return fmt::format("{}\n{}", message, fmt::join(lines, "\n"));
}

std::string spawn_failure_message(const SpawnError& error) {
    std::string text = "无法启动服务程序：" + error.text;
    if (error.os_code == EACCES || error.os_code == EPERM) {
        text += "。多半是服务程序没有执行权限，或服务目录所在的磁盘以 noexec 方式挂载；请给它加上执行权限"
                "（chmod +x），或把服务目录放到可以运行程序的磁盘上后重试";
    }
    return text;
}

std::string join_message_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        if (!line.empty()) lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return fmt::format("{}", fmt::join(lines, " | "));
}

void log_launcher_failure_text(std::string_view operation, std::string_view failure) {
    base::append_diagnostic_log_line("[law-semantic-launcher] " + std::string(operation) + "失败：" +
                                     join_message_lines(failure));
}

}  // namespace qm::law_semantic

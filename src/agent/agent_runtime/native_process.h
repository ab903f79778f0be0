// The runtime process in its native mode: starting it, one request line in,
// one output line out (at most 16 MiB, UTF-8), the bounded tail of its
// standard error, the wait for its `ready`, and stopping it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/error.h"

namespace qm::agent_runtime {

inline constexpr std::size_t kNativeLineLimit = 16u * 1024u * 1024u;
inline constexpr std::size_t kNativeStderrTailBytes = 2048;

// The last 2048 bytes the process wrote to standard error.
class RuntimeStderrTail {
public:
    void append(std::string_view bytes);
    std::string bytes() const;

private:
    mutable std::mutex mu_;
    std::string buffer_;
};

// The tail as one line: pieces between line ends trimmed, empty ones
// dropped, joined with " | ", secrets redacted.
std::string runtime_stderr_tail_text(const RuntimeStderrTail& tail);

// Lines of a file descriptor through a buffer as large as a pipe holds, so
// a long line is drained in few reads.
class NativeLineReader {
public:
    explicit NativeLineReader(int fd) : fd_(fd) {}
    // One line without its line feed (one carriage return before it is
    // removed); none at the end of output; "独立 Pi 单行消息超过 16 MiB" or
    // "独立 Pi 输出不是 UTF-8" as invalid data. A read waits at most until
    // `deadline` (TimedOut) and stops when `cancel` fires (Interrupted).
    core::IoResult<std::optional<std::string>> read_line(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
        const core::CancelToken& cancel = core::CancelToken::never());

private:
    core::IoResult<std::size_t> fill(std::optional<std::chrono::steady_clock::time_point> deadline,
                                     const core::CancelToken& cancel);
    int fd_;
    char buf_[65536];
    std::size_t begin_ = 0, end_ = 0;
    std::string partial_;
};

// A started native runtime. Dropping it kills and reaps a process that is
// still running.
class NativeRuntimeProcess {
public:
    NativeRuntimeProcess(const NativeRuntimeProcess&) = delete;
    NativeRuntimeProcess& operator=(const NativeRuntimeProcess&) = delete;
    ~NativeRuntimeProcess();

    pid_t pid() const { return pid_; }
    // `line` is written whole with its line feed, under the stdin lock; after
    // `take_stdin` every write fails.
    std::expected<void, std::string> write_line(std::string_view line, std::string_view write_failure,
                                                std::chrono::milliseconds limit = std::chrono::milliseconds::zero());
    NativeLineReader& reader() { return reader_; }
    const RuntimeStderrTail& stderr_tail() const { return *tail_; }
    // Stops the run: a `cancel` line (at most 2 s), stdin closed, up to 2 s
    // for the exit, then kill; reaped in every case. A second call does
    // nothing.
    void stop(std::string_view request_id);
    // Whether the child has exited (reaped here when it has).
    bool exited();

private:
    friend std::expected<std::unique_ptr<NativeRuntimeProcess>, std::string> start_native_runtime(
        const std::filesystem::path&, const std::filesystem::path&, const std::vector<std::pair<std::string, std::string>>&);
    NativeRuntimeProcess(pid_t pid, int in, int out, int err);
    void reap(std::chrono::milliseconds limit);

    pid_t pid_;
    std::mutex stdin_mu_;
    int stdin_fd_;
    int stdout_fd_;
    NativeLineReader reader_;
    std::shared_ptr<RuntimeStderrTail> tail_;
    std::thread stderr_thread_;
    std::mutex child_mu_;
    bool reaped_ = false;
};

// The environment changes of a native start: the proxy variables (never an
// entry named PATH or Path; the search path is inherited as it is).
std::vector<std::pair<std::string, std::string>> native_runtime_env(
    const std::vector<std::pair<std::string, std::string>>& proxy);

// Starts `program --native` in `cwd` with all three streams piped, the
// program's environment plus `env`; a failed start is the explanation of
// `describe_pi_runtime_start_failure` for the mode "native".
std::expected<std::unique_ptr<NativeRuntimeProcess>, std::string> start_native_runtime(
    const std::filesystem::path& program, const std::filesystem::path& cwd,
    const std::vector<std::pair<std::string, std::string>>& env);

// What one line means for the run, as the line handler reports it.
enum class NativeLineKind { Credential, Heartbeat, Ready, Activity, Finished, RuntimeError, Dropped };
struct NativeLineOutcome {
    NativeLineKind kind = NativeLineKind::Activity;
    std::string message;  // RuntimeError
};
using NativeLineHandler = std::function<std::expected<NativeLineOutcome, std::string>(const std::string& line)>;

struct NativeReadyWait {
    std::chrono::milliseconds warming_after{8'000};
    std::chrono::milliseconds limit{60'000};
    std::function<void()> warming;  // runs at most once
    core::CancelToken cancel = core::CancelToken::never();
};

// Until `ready`: heartbeats and credential lines pass, anything else before
// it ends the wait with its text. Logs the handshake; on a failure the
// process is stopped.
std::expected<void, std::string> await_native_ready(NativeRuntimeProcess& process, const NativeLineHandler& handle,
                                                    const NativeReadyWait& wait, std::string_view request_id);

}  // namespace qm::agent_runtime

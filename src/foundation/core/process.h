// Child processes with piped streams, started directly (never through a
// shell) in their own process group. Every path reaps the child: a timeout
// or cancellation kills the whole group and waits for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/error.h"
#include "foundation/core/sync.h"

namespace qm::core {

struct ProcessSpec {
    // A name without '/' is looked up in the child's PATH; a relative path
    // with '/' is taken from the current directory.
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is the program as given
    // Replaces the whole inherited environment when set; then env_unset and
    // env_set apply on top.
    std::optional<std::map<std::string, std::string>> env;
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_unset;
    std::optional<std::filesystem::path> cwd;
    // Written to the child's stdin, which is then closed (empty: EOF at once).
    std::string stdin_data;
    std::chrono::milliseconds timeout{0};  // 0: none
    std::size_t stdout_cap = 16u * 1024u * 1024u;
    std::size_t stderr_cap = 1024u * 1024u;
    // run_process: a stream that passes its cap ends the run at once (the
    // child killed and reaped) as an Io error with EFBIG, instead of the rest
    // being discarded while the child runs on.
    bool stop_at_cap = false;
    // After the child exits, how long to wait for its pipes to reach EOF (a
    // grandchild may still hold them) before giving up on the rest.
    std::chrono::milliseconds drain_after_exit{250};
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
    std::string text() const;  // "exit code 3", "signal 9"
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_data;
    std::string stderr_data;
    bool stdout_truncated = false;  // more was written than the cap; the rest was discarded
    bool stderr_truncated = false;
    std::chrono::milliseconds elapsed{0};
    pid_t pid = 0;
    bool success() const { return status.success(); }
};

struct ProcessError {
    enum class Kind { Spawn, TimedOut, Cancelled, Io };
    Kind kind;
    IoError io;                            // Spawn, Io
    std::chrono::milliseconds timeout{0};  // TimedOut
    std::string program;
    ProcessOutput partial;                 // what was read before a timeout or cancel
    // "failed to start <program>: <io>", "process timed out after N ms",
    // "process cancelled", "process I/O failed: <io>"
    std::string text() const;
};

// Runs the child to its end and collects its output.
std::expected<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec,
                                                       const CancelToken& token = CancelToken::never());

// A running child for line protocols: stdin and stdout are pipes; stderr is
// collected (up to stderr_cap) while the other streams are served, and each
// complete stderr line is passed to `on_stderr_line` when set. Destroying it
// kills and reaps a child still running. Reads may run on one thread while
// writes run on another.
class ChildProcess {
 public:
    struct Options {
        std::function<void(std::string_view line)> on_stderr_line;
        std::size_t max_line = 64u * 1024u * 1024u;  // a longer stdout line is an error
    };

    // spec.stdin_data and spec.timeout are not used here: each call takes its
    // own deadline.
    static std::expected<ChildProcess, ProcessError> spawn(const ProcessSpec& spec, Options options);
    static std::expected<ChildProcess, ProcessError> spawn(const ProcessSpec& spec) { return spawn(spec, Options{}); }

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    pid_t pid() const;

    std::expected<void, ProcessError> write_stdin(std::string_view data, const CancelToken& token,
                                                  Deadline deadline = kNoDeadline);
    void close_stdin();
    // The next stdout line without its "\n" (nor a "\r" before it); nullopt
    // at end of output (a last unterminated line is returned first).
    std::expected<std::optional<std::string>, ProcessError> read_line(const CancelToken& token,
                                                                      Deadline deadline = kNoDeadline);
    // The raw bytes read_line has taken from stdout so far, "\r" and "\n"
    // included: what the child wrote, whatever the lines looked like.
    std::uint64_t stdout_bytes_read() const;
    std::string stderr_text() const;
    bool stderr_truncated() const;

    // SIGKILL to the child's process group; the child still has to be waited.
    void kill();
    // Waits for the child to end and reaps it; stdout not yet read is drained
    // and discarded meanwhile so the child is never stuck on a full pipe.
    std::expected<ExitStatus, ProcessError> wait(const CancelToken& token, Deadline deadline = kNoDeadline);
    std::optional<ExitStatus> try_wait();
    // kill() then wait(); for a deadline or cancellation the caller saw.
    ExitStatus kill_and_reap();

 private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace qm::core

// A started runtime process with its line protocol, its start and the
// explanation of a failed one, and the scrubbed tail of its standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "agent/agent_runtime/agent_runtime.h"
#include "foundation/core/cancel.h"
#include "foundation/core/error.h"

namespace qm::agent_runtime {

struct PiLaunchSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool clear_env = false;
};

enum class StderrMode { Discard, Pipe };

// A started runtime process: one line out, one line in, killed and reaped
// when dropped. Reads may run on one thread while writes run on another.
class RuntimeProcess {
public:
    RuntimeProcess(RuntimeProcess&&) noexcept;
    RuntimeProcess& operator=(RuntimeProcess&&) noexcept;
    ~RuntimeProcess();

    pid_t pid() const;
    // `line` without its line feed; written whole, then flushed.
    core::IoResult<void> write_line(std::string_view line);
    void close_stdin();
    // The next line (CR LF and LF ends, at most 16 MiB, UTF-8), none at the
    // end of output, a time-out as IoErrorKind::TimedOut; a longer line or one
    // that is not UTF-8 as IoErrorKind::InvalidData with kLineTooLong or kLineNotUtf8.
    static constexpr std::string_view kLineTooLong = "Pi Sidecar 单行消息超过 16 MiB";
    static constexpr std::string_view kLineNotUtf8 = "Pi Sidecar 输出不是 UTF-8";
    core::IoResult<std::optional<std::string>> read_line(Millis limit,
                                                         const core::CancelToken& token = core::CancelToken::never());
    core::IoResult<std::optional<std::string>> read_line_until(std::chrono::steady_clock::time_point deadline,
                                                               const core::CancelToken& token);
    // What was wrong with the line itself when the last read failed on it;
    // none after a read that succeeded or failed for any other reason. Asked
    // on the reading thread.
    enum class LineFault : std::uint8_t { TooLong, NotUtf8 };
    std::optional<LineFault> last_line_fault() const;
    void kill();
    // The exit code; none for a signal or a time-out.
    std::optional<std::optional<int>> wait(Millis limit);
    // The standard-error lines so far, sanitised and bounded (Pipe only).
    std::vector<std::string> stderr_tail() const;

private:
    friend std::expected<RuntimeProcess, core::IoError> spawn_pi_runtime(const PiLaunchSpec&, StderrMode, bool,
                                                                        std::vector<std::string>);
    struct State;
    explicit RuntimeProcess(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Starts `spec` with piped stdin/stdout; the proxy environment is added
// unless `clear_env` (each name only when `env` does not set it), then the
// launcher's runtime variables and the parent pid. `secrets` are redacted
// from the standard-error tail.
std::expected<RuntimeProcess, core::IoError> spawn_pi_runtime(const PiLaunchSpec& spec, StderrMode stderr_mode,
                                                              bool with_proxy, std::vector<std::string> secrets = {});

// The user's explanation of a failed start (also logged, and the cached
// runtime version is forgotten). Stage: "health", "catalog", "auth",
// "session", "direct".
std::string describe_pi_runtime_start_failure(std::string_view stage, const std::filesystem::path& program,
                                              const core::IoError& error);

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
std::string sanitize_pi_output_line(std::string_view text, const std::vector<std::string>& secrets);
// The bounded tail kept of a run's standard error: the last 32 lines, at
// most 16,384 characters, each cut to 1,000 characters.
class StderrTail {
public:
    explicit StderrTail(std::vector<std::string> secrets = {}) : secrets_(std::move(secrets)) {}
    void push(std::string_view line);
    std::vector<std::string> lines() const;

private:
    std::vector<std::string> secrets_;
    std::vector<std::string> lines_;
    std::size_t chars_ = 0;
};

}  // namespace qm::agent_runtime

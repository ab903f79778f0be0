// The runtime process as the loop drives it: its launch, its lines, and the
// starter that makes one.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/process.h"
#include "foundation/core/sync.h"

namespace qm::agent_run {

struct RuntimeLaunch {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // Start from an empty environment and add no proxy variables.
    bool clean_environment = false;
    bool operator==(const RuntimeLaunch&) const = default;
};

// The launch a run's process is started with: `launch` with each of the
// network proxy's variables it does not set itself, unless it asks for a
// clean environment.
RuntimeLaunch with_proxy_environment(RuntimeLaunch launch,
                                     const std::vector<std::pair<std::string, std::string>>& proxy_environment);

struct LineRead {
    enum class Kind { Line, Eof, TimedOut, Interrupted, Error };
    Kind kind = Kind::Eof;
    std::string line;   // Line
    std::string error;  // Error: the system's text
};

// One started runtime process, as the loop drives it. Destroying it kills a
// child that still runs.
class RuntimeProcess {
 public:
    virtual ~RuntimeProcess() = default;
    virtual pid_t pid() const = 0;
    virtual bool has_stdin() const { return true; }
    virtual bool has_stdout() const { return true; }
    // Writes all of `bytes`; the error is the system's text.
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    virtual std::expected<void, std::string> flush() { return {}; }
    virtual void close_stdin() = 0;
    // The next line of standard output without its line feed, waiting until
    // `deadline`; `interrupt` ends the wait early (Interrupted) without
    // losing output.
    virtual LineRead read_line(core::Deadline deadline, const core::CancelToken& interrupt) = 0;
    // The last lines the process wrote to its standard error (scrubbed of
    // the run's secrets), waiting at most `wait` for the reader.
    virtual std::vector<std::string> stderr_tail(std::chrono::milliseconds wait) = 0;
    virtual void kill() = 0;
    // The exit once the process has ended before `deadline`.
    virtual std::optional<core::ExitStatus> wait(core::Deadline deadline) = 0;
};

class RuntimeStarter {
 public:
    virtual ~RuntimeStarter() = default;
    // The error is the text a start failure is described with.
    virtual std::expected<std::unique_ptr<RuntimeProcess>, std::string> start(const RuntimeLaunch& launch) = 0;
    // Ends the process of a run that has settled (its result taken, its
    // standard input closed): `ending` waits for its exit, kills it after
    // the grace and logs its last diagnostic lines. Here, before the run
    // returns; a starter of runs made one after another may let the next
    // run start meanwhile, as long as it ends every process it was given.
    virtual void end_settled(std::function<void()> ending) { ending(); }
};

}  // namespace qm::agent_run

// The one diagnostic log of the process: logs/quillmark.log under the data
// root (rotated to quillmark.log.1 at 5 MiB), an in-memory ring of the last
// 1000 lines, and crash.log blocks beside it. Every line is sanitised and
// redacted first and echoed to standard error. Nothing here ever reports a
// failure to the caller: a line that cannot be written is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/error.h"

namespace qm::core {
class Clock;
}

namespace qm::base {

inline constexpr std::uint64_t kDiagnosticLogRotateBytes = 5'242'880;
inline constexpr std::uint64_t kCrashLogRotateBytes = 1'048'576;
inline constexpr std::size_t kRecentLogLineCapacity = 1000;
inline constexpr std::size_t kDiagnosticLogQueueCapacity = 1024;
inline constexpr std::string_view kDiagnosticLogFileName = "quillmark.log";
inline constexpr std::string_view kCrashLogFileName = "crash.log";

// ---------------------------------------------------------------------------
// The shared calls, on the process-wide log.

// Sanitise, echo to stderr, stamp, keep in the ring, and queue for the writer
// thread (started on first use). Blocks while 1024 lines wait for the writer.
void append_diagnostic_log_line(std::string message);
// The same, but the file line is written in the calling thread before the
// call returns (never waits on the queue).
void write_diagnostic_log_line_direct(std::string message);
// Waits until every line queued before the call is in the file (or was
// given up), at most `max_wait`; true when the queue drained in time. The
// program calls it before ending with _exit.
bool flush_diagnostic_log(std::chrono::milliseconds max_wait = std::chrono::seconds(5));
// For a process that writes into the desktop program's log beside it (the
// MCP server modes): from now on it only appends whole lines and never
// rotates the file, which is the program's to do, so neither moves the file
// away under the other.
void leave_diagnostic_log_rotation_to_the_program();

// A copy of the ring, oldest first: "[HH:MM:SS.mmm] message".
std::vector<std::string> recent_log_lines();

// Appends a crash block (header, sanitised message, the ring lines) to
// logs/crash.log, rotating it to crash.log.1 at 1 MiB. Silent on failure.
void write_crash_log(std::string_view message);
// A fatal start-up failure: "[fatal] " + message written directly, and a
// crash block with the message.
void record_fatal(std::string_view message);
// The panic record: logs describe_panic_for_log of the panic and writes the
// crash block with that line. Does not chain to an earlier hook.
void record_panic(std::string_view message, const char* file, unsigned line);
// Installs record_panic as the process's panic hook.
void install_panic_record();

// The data root of the build's variant, resolved anew on every call; the
// error is the text of the variant or data-root failure.
std::expected<std::filesystem::path, std::string> diagnostic_data_root();
// The folder `logs` under it.
std::expected<std::filesystem::path, std::string> diagnostic_log_dir();

// The file step: create `folder` (and parents, owner-only), rotate
// quillmark.log when it has reached `rotate_bytes`, append
// "[" stamp "] " message LF in one write. Under the process-wide file lock.
core::IoResult<void> write_diagnostic_log_file(const std::filesystem::path& folder,
                                               std::string_view stamp, std::string_view message,
                                               std::uint64_t rotate_bytes = kDiagnosticLogRotateBytes);

// ---------------------------------------------------------------------------
// Log-safe descriptions.

// First 8 lower-case hex digits of the SHA-256 of the text.
std::string short_digest8(std::string_view text);
// "ref:" + short_digest8.
std::string redacted_ref(std::string_view text);
// "NotFound os 2"; the kind name alone when the error carries no OS code.
std::string describe_io_error_for_log(const core::IoError& error);
// "[panic] payload_ref=<digest8> error_type=<class> @ <file name>:<line>";
// `file` null (or without a usable last component) gives "unknown".
std::string describe_panic_for_log(std::string_view message, const char* file, unsigned line);

// ---------------------------------------------------------------------------
// The process start instant, set once at process entry.

void mark_process_start_instant();
std::optional<std::chrono::steady_clock::time_point> process_start_instant();
// Whole milliseconds since the start instant; 0 when it was never set.
std::uint64_t elapsed_ms_since_process_start();

// ---------------------------------------------------------------------------
// The log itself, for the process-wide instance and for tests.

using DataRootResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

struct DiagnosticLogOptions {
    DataRootResolver data_root;          // empty: diagnostic_data_root()
    const core::Clock* clock = nullptr;  // null: the system clock; must outlive the log
    bool echo_to_stderr = true;
    std::size_t queue_capacity = kDiagnosticLogQueueCapacity;
    std::size_t ring_capacity = kRecentLogLineCapacity;
    std::uint64_t log_rotate_bytes = kDiagnosticLogRotateBytes;
    std::uint64_t crash_rotate_bytes = kCrashLogRotateBytes;
    // False behaves as a writer thread that could not be started.
    bool writer_can_start = true;
};

class DiagnosticLog {
public:
    explicit DiagnosticLog(DiagnosticLogOptions options = {});
    // Drains the queue and joins the writer. The process-wide log is never
    // destroyed.
    ~DiagnosticLog();
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    void append(std::string message);
    void write_direct(std::string message);
    bool flush(std::chrono::milliseconds max_wait);
    // Lines are appended without ever rotating the file.
    void stop_rotating();
    std::vector<std::string> recent_lines() const;
    void write_crash_log(std::string_view message);
    void record_fatal(std::string_view message);
    void record_panic(std::string_view message, const char* file, unsigned line);

    struct Stats {
        std::size_t pending = 0;          // waiting in the queue
        std::size_t blocked_senders = 0;  // callers waiting for room
        std::uint64_t processed = 0;      // taken and handled by the writer
        std::uint64_t dropped = 0;        // never queued (no writer)
    };
    Stats stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The process-wide log behind the free functions.
DiagnosticLog& process_diagnostic_log();

}  // namespace qm::base

/*
 * Turns each message into one sanitised, stamped entry that goes to stderr and the in-memory ring
 * in the calling thread, then to the log file either through a bounded queue and a writer thread
 * or directly. Both file routes end in write_diagnostic_log_file, whose process-wide lock covers
 * folder creation, rotation and append. The queue, its counters and its flags share q_mu, while
 * the ring has its own lock. Crash blocks bypass the queue and copy the ring, so a line must be
 * logged before the block that should contain it.
 */
#include "foundation/base/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "foundation/base/error_class.h"
#include "foundation/base/paths.h"
#include "foundation/base/redaction.h"
#include "foundation/base/variant.h"
#include "foundation/base/version.h"
#include "foundation/core/hash.h"
#include "foundation/core/panic.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWriterThreadName = "quillmark-runtime-log";
constexpr std::size_t kWriterStackSize = 512 * 1024;

// The whole file step runs under this lock, for every log of the process.
std::mutex& file_lock() {
    // Allocated once and not freed, so a line logged during static destruction at exit still finds
    // a live mutex.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Crash blocks have their own lock, so writing one does not wait for a log line that is stuck in
// its file step.
std::mutex& crash_file_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Writes all of `data`, retrying short writes and interruptions.
core::IoResult<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(core::IoError::last_os_error());
        }
        // Nothing would be consumed on a zero return, so going round again could loop forever.
        if (n == 0) return std::unexpected(core::IoError::custom(core::IoErrorKind::WriteZero, "failed to write whole buffer"));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Creates `dir` and its missing parents; new folders are owner-only (the
// log and crash blocks are private to the user).
core::IoResult<void> create_private_dirs(const fs::path& dir) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted. An existing folder keeps the
    // mode it has.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(core::IoError::from_errno(ENOTDIR));
    }
    fs::path partial;
    // Builds the path one part at a time: for /a/b/logs it tries /a, /a/b and /a/b/logs. The root
    // and the empty part left by a trailing slash are skipped.
    for (const fs::path& part : dir) {
        partial /= part;
        if (part == partial.root_path() || part == partial.root_directory() || part.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        // Saved at once, because the stat below may overwrite errno.
        const int err = errno;
        // Another thread or process may create the same folder first, so EEXIST is success as long
        // as a folder is there. If something else holds the name, the error becomes ENOTDIR.
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(core::IoError::from_errno(err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

// Moves `file` to `file.1` (dropping an older `.1`) when it has reached
// `threshold` bytes. A file whose size cannot be read is left alone.
core::IoResult<void> rotate_if_due(const fs::path& file, std::uint64_t threshold) {
    struct stat st {};
    // A missing file also lands here, which is the normal first write: the append then creates it.
    if (::stat(file.c_str(), &st) != 0) return {};
    // The size is checked before the append, so a file just under the threshold still takes one
    // more whole write and ends above it.
    if (static_cast<std::uint64_t>(st.st_size) < threshold) return {};
    fs::path older = file;
    older += ".1";
    struct stat old_st {};
    // lstat also finds a dangling link, which stat would report as missing. When the old file
    // cannot be removed, the function stops before the rename and the current file stays where it
    // is.
    if (::lstat(older.c_str(), &old_st) == 0 && ::unlink(older.c_str()) != 0) {
        return std::unexpected(core::IoError::last_os_error());
    }
    if (::rename(file.c_str(), older.c_str()) != 0) return std::unexpected(core::IoError::last_os_error());
    return {};
}

core::IoResult<void> append_to_file(const fs::path& file, std::string_view data) {
    // O_APPEND places each write at the current end of the file, even when another process has
    // extended it. The mode applies only when the file is created.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(core::IoError::last_os_error());
    auto written = write_all(fd, data);
    // Closed before the write result is looked at, so a failed write does not leak the descriptor.
    const int close_rc = ::close(fd);
    if (!written) return written;
    if (close_rc != 0 && errno != EINTR) return std::unexpected(core::IoError::last_os_error());
    return {};
}

void echo_to_stderr(const std::string& message) {
    // Text and line feed go out from one buffer, so lines from several threads are less likely to
    // mix.
    std::string line;
    line.reserve(message.size() + 1);
    line += message;
    line += '\n';
    (void)write_all(STDERR_FILENO, line);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Drops the date and the space after it, 11 characters: "2023-11-14 22:13:20.042" becomes
// "22:13:20.042". A shorter stamp is returned whole, since substr throws when its start lies past
// the end.
std::string time_part(const std::string& stamp) { return stamp.size() > 11 ? stamp.substr(11) : stamp; }

struct Entry {
    std::string stamp;
    std::string message;
};

// INT64_MIN stands for "not marked yet"; zero would not do, because it is a possible clock
// reading.
std::atomic<std::int64_t> g_start_ns{INT64_MIN};

}  // namespace

// ---------------------------------------------------------------------------

struct DiagnosticLog::Impl {
    explicit Impl(DiagnosticLogOptions o) : opts(std::move(o)) {
        // With a capacity of zero the queue would never have room and callers would wait forever;
        // the ring would call pop_front on an empty deque.
        if (opts.queue_capacity == 0) opts.queue_capacity = 1;
        if (opts.ring_capacity == 0) opts.ring_capacity = 1;
    }

    DiagnosticLogOptions opts;
    std::atomic<bool> rotating{true};

    std::uint64_t log_rotate_bytes() const {
        // With rotation off the threshold is the largest value, which no real file size reaches.
        // The flag is read for each line, so a change applies from the next one.
        return rotating.load() ? opts.log_rotate_bytes : std::numeric_limits<std::uint64_t>::max();
    }

    mutable std::mutex ring_mu;
    std::deque<std::string> ring;

    // Guards the queue, the two flags and the counters below. Senders wait on not_full, the writer
    // on not_empty, and flush on progress.
    mutable std::mutex q_mu;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::condition_variable progress;
    std::deque<Entry> queue;
    bool receiver = false;  // the writer thread is running
    bool closing = false;   // the log is being destroyed
    // enqueued and processed only grow; their difference is the number of lines still queued or in
    // the writer's hands.
    std::uint64_t enqueued = 0;
    std::uint64_t processed = 0;
    std::uint64_t dropped = 0;
    std::size_t blocked = 0;

    std::once_flag writer_once;
    core::NamedThread writer;

    // Set on the writer thread, so a line logged from inside the writer
    // (a panic report, say) never waits for room only the writer can make.
    static thread_local const Impl* t_writer_of;

    const core::Clock& clock() const { return opts.clock != nullptr ? *opts.clock : core::system_clock_instance(); }

    std::expected<fs::path, std::string> data_root() const {
        return opts.data_root ? opts.data_root() : diagnostic_data_root();
    }

    // Steps 1 to 4 of a line: sanitise, echo, stamp once, ring.
    Entry prepare(std::string message) {
        Entry e;
        e.message = sanitize_log_message(message);
        if (opts.echo_to_stderr) echo_to_stderr(e.message);
        e.stamp = core::format_log_timestamp(clock().now());
        try {
            // Formatted before the lock is taken, so the ring is held only for the trim and the
            // push.
            std::string ring_line = "[" + time_part(e.stamp) + "] " + e.message;
            std::lock_guard<std::mutex> g(ring_mu);
            while (ring.size() >= opts.ring_capacity) ring.pop_front();
            ring.push_back(std::move(ring_line));
        } catch (...) {
            // Out of memory: the ring misses this line, the file still gets it.
        }
        return e;
    }

    void ensure_writer() {
        // Runs on the first append, so a log that only writes directly has no thread. Callers
        // arriving meanwhile wait inside call_once and then see the settled state of receiver.
        std::call_once(writer_once, [this] {
            // receiver stays false here, so enqueue drops lines at once instead of waiting for a
            // writer.
            if (!opts.writer_can_start) return;
            {
                std::lock_guard<std::mutex> g(q_mu);
                receiver = true;
            }
            auto t = core::spawn_named_thread(kWriterThreadName, [this] { run_writer(); }, kWriterStackSize);
            std::lock_guard<std::mutex> g(q_mu);
            if (t) {
                writer = std::move(*t);
            } else {
                receiver = false;  // every later line is dropped
            }
        });
    }

    void enqueue(Entry e) {
        std::unique_lock<std::mutex> lk(q_mu);
        const bool on_writer = t_writer_of == this;
        // Also true when nobody will take lines any more, so that blocked callers wake up and drop
        // their line instead of hanging. That is why both flags are tested again after the wait.
        const auto room = [&] { return !receiver || closing || queue.size() < opts.queue_capacity; };
        if (!room()) {
            if (on_writer) {
                ++dropped;
                return;
            }
            ++blocked;
            not_full.wait(lk, room);
            --blocked;
        }
        if (!receiver || closing) {
            ++dropped;
            return;
        }
        queue.push_back(std::move(e));
        ++enqueued;
        not_empty.notify_one();
    }

    void write_entry(const Entry& e) {
        // Resolved again for each line, so a data root that becomes available later is picked up.
        // A line that cannot be written still counts as processed.
        auto root = data_root();
        if (!root) return;
        (void)write_diagnostic_log_file(*root / "logs", e.stamp, e.message, log_rotate_bytes());
    }

    void run_writer() {
        t_writer_of = this;
        while (true) {
            Entry e;
            {
                std::unique_lock<std::mutex> lk(q_mu);
                not_empty.wait(lk, [&] { return closing || !queue.empty(); });
                // Reached with an empty queue only when closing is set. While lines remain the
                // loop carries on, which is how the destructor drains the queue.
                if (queue.empty()) break;
                e = std::move(queue.front());
                queue.pop_front();
                // One slot has become free, so one waiting sender is woken. The lock ends with
                // this block, so senders can queue while the file is being written.
                not_full.notify_one();
            }
            try {
                write_entry(e);
            } catch (...) {
                // An allocation failure loses this line; the next one tries again.
            }
            std::lock_guard<std::mutex> g(q_mu);
            // Counted after the file attempt, so flush cannot report success while the line is
            // still being written.
            ++processed;
            progress.notify_all();
        }
        std::lock_guard<std::mutex> g(q_mu);
        // From here on flush stops waiting and blocked senders give up, since no thread is left to
        // serve them.
        receiver = false;
        not_full.notify_all();
        progress.notify_all();
    }

    void write_crash(std::string_view message) {
        auto root = data_root();
        if (!root) return;
        const fs::path folder = *root / "logs";
        (void)create_private_dirs(folder);
        // The ring is copied and the block formatted before the crash file lock is taken, so the
        // lock covers only rotation and append.
        std::vector<std::string> lines = recent();
        const std::string sanitized = sanitize_log_message(message);
        const std::string block =
            fmt::format("==== QuillMark v{} panic @ {} ====\n{}\n--- 最近日志({} 行) ---\n{}\n\n",
                        kQuillMarkVersion, core::format_local_seconds(clock().now()), sanitized,
                        lines.size(), join_lines(lines));
        const fs::path file = folder / kCrashLogFileName;
        std::lock_guard<std::mutex> g(crash_file_lock());
        if (!rotate_if_due(file, opts.crash_rotate_bytes)) return;
        (void)append_to_file(file, block);
    }

    std::vector<std::string> recent() const {
        try {
            std::lock_guard<std::mutex> g(ring_mu);
            return {ring.begin(), ring.end()};
        } catch (...) {
            return {};
        }
    }
};

thread_local const DiagnosticLog::Impl* DiagnosticLog::Impl::t_writer_of = nullptr;

DiagnosticLog::DiagnosticLog(DiagnosticLogOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

DiagnosticLog::~DiagnosticLog() {
    {
        std::lock_guard<std::mutex> g(impl_->q_mu);
        // Set under the lock so that no waiter can miss it between testing its condition and going
        // to sleep. The writer wakes to drain the queue, blocked senders to drop their lines.
        impl_->closing = true;
        impl_->not_empty.notify_all();
        impl_->not_full.notify_all();
    }
    // Not joinable when no append ever started the writer or when the thread could not be created.
    if (impl_->writer.joinable()) impl_->writer.join();
}

void DiagnosticLog::append(std::string message) {
    try {
        // Comes before the writer is started, so stderr and the ring get the line even when the
        // file never will.
        Entry e = impl_->prepare(std::move(message));
        impl_->ensure_writer();
        impl_->enqueue(std::move(e));
    } catch (...) {
        // The log never fails its caller.
    }
}

// Takes the file lock but not the queue, so the line can reach the file ahead of lines queued
// earlier.
void DiagnosticLog::write_direct(std::string message) {
    try {
        Entry e = impl_->prepare(std::move(message));
        auto root = impl_->data_root();
        if (!root) return;
        (void)write_diagnostic_log_file(*root / "logs", e.stamp, e.message, impl_->log_rotate_bytes());
    } catch (...) {
    }
}

bool DiagnosticLog::flush(std::chrono::milliseconds max_wait) {
    // On the writer thread the wait could not succeed, because only this thread advances
    // processed.
    if (Impl::t_writer_of == impl_.get()) return false;
    std::unique_lock<std::mutex> lk(impl_->q_mu);
    // Fixed at entry, so later lines do not prolong the wait: with 5 enqueued and 3 processed it
    // waits for 5, even if 7 are enqueued by then. Without a writer the target is 0 and the result
    // is true at once.
    const std::uint64_t target = impl_->enqueued;
    return impl_->progress.wait_for(lk, max_wait, [&] {
        return impl_->processed >= target || !impl_->receiver;
    }) && impl_->processed >= target;
}

std::vector<std::string> DiagnosticLog::recent_lines() const { return impl_->recent(); }

void DiagnosticLog::write_crash_log(std::string_view message) {
    try {
        impl_->write_crash(message);
    } catch (...) {
    }
}

void DiagnosticLog::record_fatal(std::string_view message) {
    // Written first, so the crash block that follows finds this line in the ring.
    write_direct("[fatal] " + std::string(message));
    write_crash_log(message);
}

void DiagnosticLog::record_panic(std::string_view message, const char* file, unsigned line) {
    try {
        std::string text = describe_panic_for_log(message, file, line);
        // Both outputs get the description, not the raw message. The log line is only queued, so a
        // process about to end needs a flush to have it in the file.
        append(text);
        write_crash_log(text);
    } catch (...) {
    }
}

DiagnosticLog::Stats DiagnosticLog::stats() const {
    // One lock for all four numbers, so they describe the same moment.
    std::lock_guard<std::mutex> g(impl_->q_mu);
    return Stats{impl_->queue.size(), impl_->blocked, impl_->processed, impl_->dropped};
}

void DiagnosticLog::stop_rotating() { impl_->rotating = false; }

DiagnosticLog& process_diagnostic_log() {
    static DiagnosticLog* log = new DiagnosticLog();
    return *log;
}

// ---------------------------------------------------------------------------

void append_diagnostic_log_line(std::string message) { process_diagnostic_log().append(std::move(message)); }

void write_diagnostic_log_line_direct(std::string message) {
    process_diagnostic_log().write_direct(std::move(message));
}

void leave_diagnostic_log_rotation_to_the_program() { process_diagnostic_log().stop_rotating(); }

bool flush_diagnostic_log(std::chrono::milliseconds max_wait) { return process_diagnostic_log().flush(max_wait); }

std::vector<std::string> recent_log_lines() { return process_diagnostic_log().recent_lines(); }

void write_crash_log(std::string_view message) { process_diagnostic_log().write_crash_log(message); }

void record_fatal(std::string_view message) { process_diagnostic_log().record_fatal(message); }

void record_panic(std::string_view message, const char* file, unsigned line) {
    process_diagnostic_log().record_panic(message, file, line);
}

void install_panic_record() { core::set_panic_hook(&record_panic); }

std::expected<fs::path, std::string> diagnostic_data_root() {
    auto variant = current_app_variant();
    if (!variant) return std::unexpected(variant.error().text());
    auto root = resolve_app_data_root(*variant);
    if (!root) return std::unexpected(root.error().text());
    return *root;
}

std::expected<fs::path, std::string> diagnostic_log_dir() {
    auto root = diagnostic_data_root();
    if (!root) return std::unexpected(root.error());
    return *root / "logs";
}

core::IoResult<void> write_diagnostic_log_file(const fs::path& folder, std::string_view stamp,
                                               std::string_view message, std::uint64_t rotate_bytes) {
    std::string line;
    line.reserve(stamp.size() + message.size() + 4);
    line += '[';
    line += stamp;
    line += "] ";
    line += message;
    line += '\n';
    // Held from the size check to the append. Otherwise two threads could both find the file full,
    // and the second rotation would delete the generation the first had just saved.
    std::lock_guard<std::mutex> g(file_lock());
    if (auto made = create_private_dirs(folder); !made) return made;
    const fs::path file = folder / kDiagnosticLogFileName;
    // A failed rotation loses the line instead of letting the file grow past its limit.
    if (auto rotated = rotate_if_due(file, rotate_bytes); !rotated) return rotated;
    return append_to_file(file, line);
}

std::string short_digest8(std::string_view text) { return core::sha256_hex(text).substr(0, 8); }

std::string redacted_ref(std::string_view text) { return "ref:" + short_digest8(text); }

std::string describe_io_error_for_log(const core::IoError& error) {
    std::string out(error.kind_name());
    if (error.os_code != 0) out += fmt::format(" os {}", error.os_code);
    return out;
}

std::string describe_panic_for_log(std::string_view message, const char* file, unsigned line) {
    // Keeps only the last path component, so folder names stay out of the log:
    // "/build/src/agent/worker.cpp" gives "worker.cpp" and "src/db/" gives "db". Text that is not
    // valid UTF-8 keeps "unknown".
    std::string name = "unknown";
    if (file != nullptr) {
        std::string_view f(file);
        while (!f.empty() && f.back() == '/') f.remove_suffix(1);
        const size_t slash = f.rfind('/');
        std::string_view last = slash == std::string_view::npos ? f : f.substr(slash + 1);
        if (!last.empty() && last != "." && last != ".." && core::is_valid_utf8(last)) {
            name = std::string(last);
        }
    }
    return fmt::format("[panic] payload_ref={} error_type={} @ {}:{}", short_digest8(message),
                       classify_error_class(message), name, line);
}

void mark_process_start_instant() {
    std::int64_t expected = INT64_MIN;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // Succeeds only while the value is still the marker, so the first call wins and later calls
    // change nothing.
    g_start_ns.compare_exchange_strong(expected, now);
}

std::optional<std::chrono::steady_clock::time_point> process_start_instant() {
    const std::int64_t ns = g_start_ns.load();
    if (ns == INT64_MIN) return std::nullopt;
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

std::uint64_t elapsed_ms_since_process_start() {
    auto start = process_start_instant();
    if (!start) return 0;
    const auto d = std::chrono::steady_clock::now() - *start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A negative count would wrap to a huge number in the unsigned cast.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace qm::base

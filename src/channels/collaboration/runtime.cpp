/*
 * Runs the listening and periodic side of device sync: a TCP listener, a thread that accepts
 * connections, a thread that starts sync rounds, and an mDNS announcement that carries the port.
 * Requests and periodic rounds hold work guards, so a stop closes admission first and then waits
 * for the count to reach zero. The listener and stop state are guarded by listener_mu_, and a lock
 * file keeps a second program off the same folder. Operations share a gate that shutdown and
 * forget take exclusively. The two loop threads hold the runtime weakly and share ListenerCore.
 */
#include "channels/collaboration/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "channels/collaboration/device_store.h"
#include "channels/collaboration/device_sync_internal.h"
#include "channels/collaboration/failures.h"
#include "channels/collaboration/group_keys.h"
#include "channels/lan/addresses.h"
#include "channels/lan/http_framing.h"
#include "channels/collaboration/packets.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"

namespace qm::collaboration {

namespace {

using Clock = std::chrono::steady_clock;
// kStopping is also what callers get while enabled_ is off. kClosed is final, as no path leads out
// of the Closed state.
constexpr std::string_view kStopping = "设备同步运行时正在停止";
constexpr std::string_view kClosed = "设备同步运行时已随应用关闭";

// Takes the error number as an argument. On Linux 98 gives "Address already in use (os error 98)".
std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

// ---------------------------------------------------------------- work

WorkGuard::~WorkGuard() {
    // A guard without a tracker holds no count and gives none back.
    if (tracker_) tracker_->release();
}

// Opens admission for a new listener run. It refuses while work is still in flight, so work of an
// earlier run never overlaps with that of the next one.
bool WorkTracker::open_work_generation(std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (in_flight_ != 0) return false;
    accepting_generation_ = generation;
    generation_ = generation;
    return true;
}

// The admission test and the count change under one lock. Once stop_admitting_work has returned,
// no new guard can come from here and the count can only grow through clone_work_guard.
std::optional<WorkGuard> WorkTracker::try_admit_work() {
    std::lock_guard lock(mu_);
    if (!accepting_generation_) return std::nullopt;
    ++in_flight_;
    return WorkGuard(shared_from_this(), *accepting_generation_);
}

// Works even after admission has closed: the guard passed in already keeps the count above zero,
// so a stop is still waiting. The copy keeps the generation of its source, not the current one.
WorkGuard WorkTracker::clone_work_guard(const WorkGuard& guard) {
    std::lock_guard lock(mu_);
    ++in_flight_;
    return WorkGuard(shared_from_this(), guard.generation());
}

// Ends admission only. Guards already given out stay valid until they are destroyed.
void WorkTracker::stop_admitting_work() {
    std::lock_guard lock(mu_);
    accepting_generation_.reset();
}

// Returns true at once when nothing is in flight and false when the limit runs out. Call
// stop_admitting_work first; otherwise new work can be admitted right after this returns.
bool WorkTracker::wait_for_work_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return in_flight_ == 0; });
}

std::uint64_t WorkTracker::in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
}

void WorkTracker::release() {
    std::lock_guard lock(mu_);
    if (in_flight_ > 0) --in_flight_;
    // Waiters are woken only at zero, the one condition wait_for_work_idle waits for.
    if (in_flight_ == 0) idle_.notify_all();
}

// Sliding window of 20 requests in 60 seconds for each address. After requests at seconds 0 to 19,
// one at second 30 is refused; at second 61 the entry of second 0 has dropped out, 19 remain, and
// the request passes. A refused attempt is not recorded, so it does not lengthen the wait.
bool check_inbound_rate(InboundLimits& limits, const std::string& address, Clock::time_point now) {
    std::lock_guard lock(limits.mu);
    auto& times = limits.by_address[address];
    while (!times.empty() && times.front() < now - std::chrono::seconds(60)) times.pop_front();
    if (times.size() >= 20) return false;
    times.push_back(now);
    return true;
}

// Accepts a request once, and only if its time lies within kRequestFreshness of now on either
// side. The time window limits how long a nonce must be remembered, and the nonce set covers
// repeats inside that window.
bool admit_fresh_request(SeenRequests& seen, const std::string& nonce, std::chrono::system_clock::time_point sent_at,
                         std::chrono::system_clock::time_point now) {
    std::lock_guard lock(seen.mu);
    // The comparison is strict to match the window test below: a nonce is dropped only from the
    // moment its own sent_at would be refused as too old, so there is no instant at which a repeat
    // passes both.
    std::erase_if(seen.until, [&](const auto& e) { return e.second < now; });
    if (sent_at < now - kRequestFreshness || sent_at > now + kRequestFreshness) return false;
    // Kept until the request could no longer pass the window anyway.
    return seen.until.emplace(nonce, sent_at + kRequestFreshness).second;
}

// Doubles the pause after a failure up to the ceiling and returns to the base after a success.
// With base 60 and ceiling 300, repeated failures give 120, 240, 300 and then 300 again.
std::chrono::seconds next_sync_interval(std::chrono::seconds current, bool succeeded, std::chrono::seconds base,
                                        std::chrono::seconds ceiling) {
    if (succeeded) return base;
    return std::min(current * 2, ceiling);
}

// ---------------------------------------------------------------- listener

// What the listener's tasks share; the last holder closes the sockets.
struct ListenerCore {
    int listen_fd = -1;
    int wake_fd = -1;  // raised once to stop both tasks
    // Guards stopping and belongs to stop_cv, on which the periodic task sleeps between rounds.
    std::mutex stop_mu;
    std::condition_variable stop_cv;
    bool stopping = false;
    // std::thread has no join with a time limit, so each task raises its flag as it ends and
    // stop_until polls the flags instead.
    std::atomic<bool> accept_finished{false};
    std::atomic<bool> periodic_finished{false};
    // Guards connections, the sockets of requests being served. The accept loop adds a socket and
    // its serving thread removes it before closing it.
    std::mutex conn_mu;
    std::set<int> connections;

    ~ListenerCore() {
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }
    bool is_stopping() {
        std::lock_guard lock(stop_mu);
        return stopping;
    }
    // Ends three kinds of waiting: the condition variable for the periodic task, the event
    // descriptor for the poll in the accept loop, and a socket shutdown for threads blocked on a
    // connection. The flag is set first, so whoever wakes up already sees it.
    void signal_shutdown() {
        {
            std::lock_guard lock(stop_mu);
            stopping = true;
        }
        stop_cv.notify_all();
        // Neither task reads the descriptor, so it stays readable and a later poll returns at once
        // too.
        if (wake_fd >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
        }
        std::lock_guard lock(conn_mu);
        // Shut down, not closed: the serving thread still owns the descriptor, and closing it here
        // could let the number be reused under that thread. While conn_mu is held, no socket in
        // the set can have been closed by its thread.
        for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
    }
};

// Everything that belongs to one start of the listener. It is replaced as a whole on a restart,
// while the core may outlive it in threads that were not yet done.
class RunningListener {
public:
    std::shared_ptr<ListenerCore> core = std::make_shared<ListenerCore>();
    // One ticket for each local address for which a ticket could be built, in the order the
    // addresses were listed.
    std::vector<std::string> manual_join_tickets;
    std::uint16_t port = 0;
    std::string group_id;
    lan::MdnsService service;  // as announced
    std::unique_ptr<lan::MdnsAnnouncement> announcement;
    // Emptied after a join, so calling stop_until again waits only for what has not ended yet.
    std::optional<std::thread> accept_task;
    std::optional<std::thread> periodic_task;

    // Withdraws the announcement and waits for both tasks until the deadline.
    bool stop_until(Clock::time_point deadline) {
        core->signal_shutdown();
        announcement.reset();
        // The flag is raised on the way out of the task, so the join after it is short. At the
        // deadline the thread is left in place, which lets a later stop try again.
        auto join_before = [&](std::optional<std::thread>& t, std::atomic<bool>& finished) {
            if (!t) return true;
            while (!finished.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!finished.load()) return false;
            t->join();
            t.reset();
            return true;
        };
        // Both waits run before the results are combined, so a late accept task does not keep a
        // finished periodic task from being joined. They share one deadline, not one each.
        const bool a = join_before(accept_task, core->accept_finished);
        const bool p = join_before(periodic_task, core->periodic_finished);
        return a && p;
    }

    ~RunningListener() {
        // Dropping a listener aborts it: a task that is still busy is left
        // to end on its own; it holds what it uses.
        stop_until(Clock::now());
        // Destroying a std::thread that is still joinable ends the program, so what could not be
        // joined has to be detached.
        if (accept_task) accept_task->detach();
        if (periodic_task) periodic_task->detach();
    }
};

namespace {

// Serves one request on its own detached thread: rate check, read, handle, answer, close. The
// parameters hold the runtime, the listener core, the work guard and the connection slot, so all
// of them last until the thread is done.
void serve_connection(std::shared_ptr<DeviceSyncRuntime> runtime, std::shared_ptr<ListenerCore> listener, int fd,
                      std::string address, [[maybe_unused]] WorkGuard guard,
                      std::shared_ptr<lan::ConnectionSlots::Admission> slot) {
    // The descriptor leaves the set before it is closed; in the other order signal_shutdown could
    // hit a new socket with the same number. Locals are destroyed before parameters, so the socket
    // is already closed when the guard gives its count back.
    struct Closer {
        ListenerCore* l;
        int fd;
        ~Closer() {
            {
                std::lock_guard lock(l->conn_mu);
                l->connections.erase(fd);
            }
            ::close(fd);
        }
    } closer{listener.get(), fd};
    // A stop may have run between the accept and the entry in connections, and then its shutdown
    // missed this socket. A stop that comes after this test finds the socket in the set.
    if (listener->is_stopping()) return;
    // Evaluated at each write, so the answer has five seconds of its own however long the request
    // took.
    const auto write_deadline = [] { return Clock::now() + std::chrono::seconds(5); };
    if (!check_inbound_rate(runtime->inbound_limits(), address)) {
        (void)lan::write_response(fd, 429, lan::error_body("rate limited"), write_deadline());
        return;
    }
    lan::RequestLimits limits;
    limits.max_body_bytes = kMaxExchangeBytes;
    limits.too_large_text = "设备同步消息过大";
    // One absolute deadline for the whole request; sending slowly piece by piece does not extend
    // it.
    limits.deadline = Clock::now() + std::chrono::seconds(30);
    auto request = lan::read_one_request(fd, limits);
    if (request) slot->mark_working();
    if (!request) {
        // A sender that ran out of time gets no answer, only a log line and the closed socket.
        if (request.error().deadline_passed) {
            base::append_diagnostic_log_line("[device-sync] inbound status=request_deadline category=network");
            return;
        }
        // The shutdown of a stop also shows up as a failed read, and that is not the sender's bad
        // request.
        if (listener->is_stopping()) return;
        (void)lan::write_response(fd, 400, lan::error_body("bad request"), write_deadline());
        return;
    }
    InboundAnswer answer = handle_device_sync_request(*runtime, request->path, request->body);
    (void)lan::write_response(fd, answer.status, answer.body, write_deadline());
}

// Waits for connections and hands each to a thread of its own. The runtime is held weakly and
// locked for one connection at a time, so this thread does not keep it alive while the network is
// quiet.
void run_accept_loop(std::weak_ptr<DeviceSyncRuntime> weak, std::shared_ptr<ListenerCore> listener) {
    // Raises the flag on every return path. Without it stop_until would wait out its full deadline
    // for a thread that has already ended.
    struct Finished {
        ListenerCore* l;
        ~Finished() { l->accept_finished.store(true); }
    } finished{listener.get()};
    for (;;) {
        // There is no timeout, so on a quiet network the wake descriptor is what ends the wait.
        pollfd fds[2] = {{listener->listen_fd, POLLIN, 0}, {listener->wake_fd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (listener->is_stopping()) return;
        if (r < 0) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listener->listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        // Taken after the accept, so a runtime that is gone leaves a fresh socket that must be
        // closed before returning.
        auto runtime = weak.lock();
        if (!runtime) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            // These errors concern one call or one client that went away, and the loop goes on.
            // After any other error the loop ends with a health entry; ensure_listener_running
            // later sees accept_finished and starts a new listener.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            record_device_sync_health(runtime->context().database, "设备同步监听任务意外退出");
            return;
        }
        char text[INET6_ADDRSTRLEN] = {};
        std::uint16_t port = 0;
        if (peer.ss_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
            port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
            port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        }
        // When the context supplies source_address, its result replaces the socket's address in
        // the local network check, the connection slots and the rate limit alike.
        const auto& seen = runtime->context().source_address;
        const std::string source = seen ? seen(text, port) : std::string(text);
        // Only the computers of the local network are answered, though the
        // listener is bound to every interface.
        if (!lan::is_lan_source(source)) {
            (void)lan::write_response(fd, 403, lan::error_body("拒绝非局域网来源"),
                                      Clock::now() + std::chrono::seconds(1));
            ::close(fd);
            continue;
        }
        // A refusal is written on the accept thread itself, which is why it gets one second and
        // not five: nobody else is accepted meanwhile.
        auto slot = runtime->connection_slots().try_admit(source, fd);
        if (!slot) {
            (void)lan::write_response(fd, 429, lan::error_body("too many connections"),
                                      Clock::now() + std::chrono::seconds(1));
            ::close(fd);
            continue;
        }
        // Admission is closed before a listener is fully started and once a stop has begun. The
        // connection is then dropped without an answer.
        auto guard = runtime->work()->try_admit_work();
        if (!guard) {
            ::close(fd);
            continue;
        }
        {
            // Entered before the thread starts, so the thread's own removal cannot come first and
            // leave a stale number behind.
            std::lock_guard lock(listener->conn_mu);
            listener->connections.insert(fd);
        }
        // The work guard is what a stop waits for; the thread itself is not
        // joined. The slots bound how many of these threads run at once.
        std::thread(serve_connection, std::move(runtime), listener, fd, source, std::move(*guard),
                    std::make_shared<lan::ConnectionSlots::Admission>(std::move(*slot)))
            .detach();
    }
}

// The pairing windows of the group still open now.
std::expected<std::int64_t, std::string> count_open_pairing_sessions(const db::V5Database& database,
                                                                     const std::string& group_id) {
    // Expiry is compared as text with the current time, which orders correctly only while both use
    // the same RFC 3339 form. A session that expires exactly now no longer counts.
    auto conn = database.acquire();
    if (!conn) return std::unexpected("读取配对状态失败：" + conn.error().text());
    auto st = (*conn)->query("SELECT COUNT(*) FROM premium_device_pairing_sessions WHERE group_id = ?1 AND "
                             "session_state = 'pending' AND expires_at > ?2",
                             group_id, core::now_rfc3339());
    if (!st) return std::unexpected("读取配对状态失败：" + st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected("读取配对状态失败：" + row.error().text());
    return st->column_int64(0);
}

// Waits first and syncs afterwards, so the first round comes one base interval after the start.
// The strong reference to the runtime lasts for one pass of the loop and is not held while
// sleeping.
void run_periodic_sync(std::weak_ptr<DeviceSyncRuntime> weak, std::shared_ptr<ListenerCore> listener, std::chrono::seconds base,
                       std::chrono::seconds ceiling) {
    struct Finished {
        ListenerCore* l;
        ~Finished() { l->periodic_finished.store(true); }
    } finished{listener.get()};
    std::chrono::seconds interval = base;
    for (;;) {
        {
            std::unique_lock lock(listener->stop_mu);
            // The predicate is tested before sleeping as well, so a stop signalled earlier is not
            // missed, and a spurious wake-up does not start a round early.
            if (listener->stop_cv.wait_for(lock, interval, [&] { return listener->stopping; })) return;
        }
        auto runtime = weak.lock();
        if (!runtime) return;
        // A pairing window that ran out meanwhile leaves the announcement.
        runtime->refresh_pairing_announcement();
        // Stays false also when no work was admitted, so that case lengthens the interval like a
        // failed round.
        bool ok = false;
        if (auto guard = runtime->work()->try_admit_work()) {
            // The guard is taken before the round lock, so a round that is still queueing for the
            // lock already counts as work and a stop waits for it.
            std::lock_guard round(runtime->sync_round_lock());
            auto result = run_device_sync_round(*runtime, &*guard);
            if (result) {
                clear_device_sync_health(runtime->context().database);
                ok = true;
            } else {
                record_device_sync_health(runtime->context().database, result.error());
                base::append_diagnostic_log_line("[device-sync] periodic status=retry category=" +
                                                 std::string(device_sync_failure_category(result.error())));
            }
        }
        // Computed from the interval just used, which is how repeated failures build up.
        interval = next_sync_interval(interval, ok, base, ceiling);
    }
}

}  // namespace

// ---------------------------------------------------------------- runtime

DeviceSyncRuntime::DeviceSyncRuntime(DeviceSyncContext context)
    : context_(std::move(context)), work_(std::make_shared<WorkTracker>()) {}

DeviceSyncRuntime::~DeviceSyncRuntime() {
    {
        // The restore task goes first because it can start a listener, then the listener, and the
        // instance lock last.
        std::lock_guard lock(restore_mu_);
        if (restore_task_ && restore_task_->joinable()) {
            // The restore task may hold the last reference itself.
            if (restore_task_->get_id() == std::this_thread::get_id())
                restore_task_->detach();
            else
                restore_task_->join();
        }
    }
    {
        std::lock_guard lock(listener_mu_);
        // Does not wait for busy tasks: the listener's destructor joins only what has already
        // ended.
        running_.reset();
    }
    release_instance_lock();
}

// Reads stop_state_, so the caller must hold listener_mu_. No value means the runtime may be used.
std::optional<std::string> DeviceSyncRuntime::stop_state_error() {
    switch (stop_state_) {
        case StopState::Running: return std::nullopt;
        case StopState::Stopping: return std::string(kStopping);
        case StopState::Closed: return std::string(kClosed);
    }
    return std::nullopt;
}

// Early test before the instance lock is touched. With enabled_ off but the state still Running it
// lets the caller through, and enter_operation_gate gives the final answer.
std::expected<void, std::string> DeviceSyncRuntime::check_runtime_open() {
    if (enabled_.load()) return {};
    std::lock_guard lock(listener_mu_);
    if (auto e = stop_state_error()) return std::unexpected(*e);
    return {};
}

// Lets ordinary operations run side by side but not during shutdown or forget, which take the same
// gate exclusively. The caller keeps the returned lock for as long as the operation lasts.
std::expected<std::shared_lock<std::shared_mutex>, std::string> DeviceSyncRuntime::enter_operation_gate() {
    if (!enabled_.load()) return std::unexpected(std::string(kStopping));
    std::shared_lock gate(operation_gate_);
    // Asked again because a stop may have held the gate while this call was waiting for it.
    if (!enabled_.load()) return std::unexpected(std::string(kStopping));
    std::lock_guard lock(listener_mu_);
    if (auto e = stop_state_error()) return std::unexpected(*e);
    return gate;
}

// Covers a shutdown that finished between taking the instance lock and passing the gate. It had
// nothing of this call's to release, so the call gives its own lock back; a lock that was held
// before is left alone.
void DeviceSyncRuntime::release_instance_lock_if_closed(bool newly_taken) {
    if (!newly_taken) return;
    std::lock_guard lock(listener_mu_);
    if (stop_state_ == StopState::Closed) release_instance_lock();
}

// The usual way into an operation that needs the data folder for itself: open check, instance
// lock, then the gate. newly_locked tells the caller whether this call took the instance lock.
std::expected<DeviceSyncRuntime::OperationGuards, std::string> DeviceSyncRuntime::enter_device_sync_runtime() {
    if (auto r = check_runtime_open(); !r) return std::unexpected(r.error());
    auto newly = acquire_instance_lock();
    if (!newly) return std::unexpected(newly.error());
    auto gate = enter_operation_gate();
    if (!gate) {
        release_instance_lock_if_closed(*newly);
        return std::unexpected(gate.error());
    }
    OperationGuards out;
    out.gate = std::move(*gate);
    out.newly_locked = *newly;
    return out;
}

// Passes the gate only. The instance lock is neither taken nor tested, and newly_locked keeps its
// default.
std::expected<DeviceSyncRuntime::OperationGuards, std::string> DeviceSyncRuntime::begin_runtime_operation() {
    auto gate = enter_operation_gate();
    if (!gate) return std::unexpected(gate.error());
    OperationGuards out;
    out.gate = std::move(*gate);
    return out;
}

// For operations that change the group. On top of the usual guards it holds group_change_lock_, so
// these run one at a time while other operations still share the gate.
std::expected<DeviceSyncRuntime::OperationGuards, std::string> DeviceSyncRuntime::acquire_device_sync_runtime() {
    auto guards = enter_device_sync_runtime();
    if (!guards) return guards;
    guards->group_change = std::unique_lock(group_change_lock_);
    std::lock_guard lock(listener_mu_);
    if (auto e = stop_state_error()) {
        release_instance_lock_if_closed(guards->newly_locked);
        return std::unexpected(*e);
    }
    return guards;
}

// Returns true when this call took the lock and false when the runtime already had it. Callers use
// the difference to decide whether they have something to give back.
std::expected<bool, std::string> DeviceSyncRuntime::acquire_instance_lock() {
    const std::filesystem::path path = context_.paths.runtime_dir / kInstanceLockFile;
    std::lock_guard lock(instance_mu_);
    if (instance_lock_) {
        // The normal form makes "a/./b" and "a/b" the same path. A really different folder is
        // refused, because the lock held covers only the old one.
        if (instance_lock_->first == path || instance_lock_->first.lexically_normal() == path.lexically_normal())
            return false;
        return std::unexpected("设备同步运行目录发生变化，请重启应用");
    }
    std::error_code ec;
    // The error code is not looked at here; a folder that could not be created makes the open
    // below fail.
    std::filesystem::create_directories(context_.paths.runtime_dir, ec);
    struct stat st {};
    // A symbolic link is refused here, and O_NOFOLLOW refuses one that appears between this test
    // and the open. Both give the same text.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected("设备同步单实例锁文件无效");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected("设备同步单实例锁文件无效");
        return std::unexpected("无法准备设备同步单实例锁");
    }
    // Does not wait: if another program holds the lock, the call fails at once and the user is
    // told so.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::unexpected("设备同步正在另一个应用实例中运行");
        return std::unexpected("无法取得设备同步单实例锁");
    }
    // The descriptor has to stay open, because the lock lasts only as long as it does.
    instance_lock_.emplace(path, fd);
    return true;
}

void DeviceSyncRuntime::release_instance_lock() {
    std::lock_guard lock(instance_mu_);
    // Closing the descriptor is what gives up the lock. The file itself stays in the folder.
    if (instance_lock_) ::close(instance_lock_->second);
    instance_lock_.reset();
}

bool DeviceSyncRuntime::holds_instance_lock() const {
    std::lock_guard lock(instance_mu_);
    return instance_lock_.has_value();
}

// Brings up socket, tickets, announcement and tasks. The caller holds listener_mu_ and has stopped
// any earlier listener. Everything is built in a local object and moved to running_ at the very
// end, so an early return closes the socket and withdraws the announcement through the destructor.
std::expected<void, std::string> DeviceSyncRuntime::start_listener_locked() {
    if (auto e = stop_state_error()) return std::unexpected(*e);
    std::uint64_t next = generation_ + 1;
    // Zero is skipped when the counter wraps.
    if (next == 0) next = 1;
    auto group = load_active_device_group(context_.database);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::unexpected("尚未配置个人设备同步组");
    const ActiveDeviceGroup& g = **group;
    // The group's local device must be this installation; otherwise this computer would announce
    // itself under the identity of another one.
    if (g.local_device_id != context_.installation_id) return std::unexpected("设备同步组与当前 v5 安装身份不匹配");
    auto name = read_local_display_name(context_.database, g.group_id, g.local_device_id);
    if (!name) return std::unexpected("读取本机设备名称失败：" + name.error());
    auto open = count_open_pairing_sessions(context_.database, g.group_id);
    if (!open) return std::unexpected(open.error());
    const std::int64_t open_sessions = *open;
    auto listener = std::make_unique<RunningListener>();
    ListenerCore& core = *listener->core;
    core.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (core.listen_fd < 0) return std::unexpected("绑定设备同步端口失败：" + os_error(errno));
    // Lets the previous port be bound again while old connections on it are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(core.listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The last listener's port again when it is free, else any.
    addr.sin_port = htons(last_port_);
    // last_port_ is 0 before the first successful start, and then the system picks a port straight
    // away. Keeping the port across a restart also keeps the port written in join tickets.
    bool bound = ::bind(core.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!bound && last_port_ != 0) {
        addr.sin_port = 0;
        bound = ::bind(core.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (!bound || ::listen(core.listen_fd, 64) != 0) return std::unexpected("绑定设备同步端口失败：" + os_error(errno));
    socklen_t len = sizeof addr;
    // After a bind to port 0 only the socket knows its real port, which the tickets and the
    // announcement need.
    if (::getsockname(core.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected("读取设备同步端口失败：" + os_error(errno));
    listener->port = ntohs(addr.sin_port);
    // The socket accepts on every interface, but a ticket names one address, so each local address
    // gets its own. One that cannot be made is left out without failing the start.
    for (std::uint32_t a : lan::lan_ipv4_addresses()) {
        auto ticket = build_manual_join_ticket(g.group_id, g.local_device_id,
                                               lan::format_ipv4(a) + ":" + std::to_string(listener->port));
        if (ticket) listener->manual_join_tickets.push_back(std::move(*ticket));
    }
    if (!context_.mdns) return std::unexpected("mDNS 启动失败：no mDNS daemon");
    lan::MdnsService service;
    service.type = std::string(kServiceType);
    service.instance = g.local_device_id;
    // Browsers read the device from the TXT entries, so a conflict (this
    // computer's own records from before a restart, heard back) takes the
    // next name rather than leaving the computer unannounced.
    service.rename_on_collision = true;
    service.port = listener->port;
    // browse_device_sync_peers on the other computers reads gid, did, dname and join under exactly
    // these keys. "join" is "1" while at least one pairing window is open.
    service.txt = {{"gid", g.group_id},
                   {"gname", g.group_name},
                   {"did", g.local_device_id},
                   {"dname", *name},
                   {"join", open_sessions > 0 ? "1" : "0"}};
    // The tasks and the mDNS callback get only a weak reference, so none of them keeps the runtime
    // from being destroyed.
    std::weak_ptr<DeviceSyncRuntime> weak = weak_from_this();
    // Once the daemon's events have ended nothing more is heard from it.
    auto watched = std::make_shared<std::atomic<bool>>(true);
    auto announced = context_.mdns->announce(service, [weak, watched](lan::MdnsEvent event) {
        auto runtime = weak.lock();
        if (!runtime || !watched->load()) return;
        std::string_view failure;
        switch (event) {
            case lan::MdnsEvent::Announced:
                base::append_diagnostic_log_line(
                    "[device-sync] action=broadcast stage=runtime_start outcome=announced category=none");
                return;
            case lan::MdnsEvent::Failed: failure = "mDNS 后台广播失败"; break;
            case lan::MdnsEvent::Closed:
                watched->store(false);
                failure = "mDNS 广播状态监听已关闭";
                break;
        }
        // Reached by both Failed and Closed; a successful announcement has returned above. The
        // listener itself keeps running and remains reachable by its address.
        report_device_sync_failure("broadcast", "runtime_start", failure);
        record_device_sync_health(runtime->context().database, failure);
    });
    if (!announced) {
        const auto& e = announced.error();
        switch (e.stage) {
            case lan::MdnsError::Stage::Start: return std::unexpected("mDNS 启动失败：" + e.text);
            case lan::MdnsError::Stage::Describe: return std::unexpected("mDNS 服务信息无效：" + e.text);
            case lan::MdnsError::Stage::Subscribe: return std::unexpected("mDNS 监听广播状态失败：" + e.text);
            default: return std::unexpected("mDNS 注册失败：" + e.text);
        }
    }
    listener->announcement = std::move(*announced);
    listener->group_id = g.group_id;
    listener->service = std::move(service);
    // Remembered only now, after the announcement succeeded, so a start that failed earlier does
    // not change which port is tried next.
    last_port_ = listener->port;
    // Must exist before the accept task starts, as that task polls it from its first pass.
    core.wake_fd = ::eventfd(0, EFD_CLOEXEC);
    listener->accept_task.emplace(run_accept_loop, weak, listener->core);
    listener->periodic_task.emplace(run_periodic_sync, weak, listener->core, context_.base_interval,
                                    context_.max_interval);
    // Admission opens after the tasks are running; a connection that arrives earlier finds it
    // closed and is dropped. If old work is still in flight, the start fails and the new listener
    // is torn down on return.
    if (!work_->open_work_generation(next)) return std::unexpected(std::string(kStopping));
    generation_ = next;
    running_ = std::move(listener);
    return {};
}

// The caller holds listener_mu_. Admission closes first, then the two tasks are stopped, then the
// remaining work is waited for; with admission open the last wait might never settle. The limit
// applies to each wait separately, so 120 seconds can become 240.
std::expected<void, std::string> DeviceSyncRuntime::stop_listener_locked(std::chrono::milliseconds limit) {
    work_->stop_admitting_work();
    std::optional<std::string> failure;
    if (running_) {
        if (running_->stop_until(Clock::now() + limit)) {
            running_.reset();
        } else {
            // running_ is kept in this case, so the next stop can wait for the same tasks again.
            failure = "设备同步周期任务未能在时限内停止";
        }
    }
    // Serving threads are not joined, so this is the wait that covers them. It also runs after a
    // failed task stop, whose text then takes precedence.
    if (!work_->wait_for_work_idle(limit) && !failure) failure = "设备同步任务未能在时限内安全停止";
    if (failure) return std::unexpected(*failure);
    return {};
}

// Leaves a working listener untouched and replaces one whose accept loop has ended. For a forced
// restart use start_device_sync_runtime.
std::expected<void, std::string> DeviceSyncRuntime::ensure_listener_running() {
    auto newly = acquire_instance_lock();
    if (!newly) return std::unexpected(newly.error());
    std::lock_guard lock(listener_mu_);
    if (auto e = stop_state_error()) {
        if (*newly && stop_state_ == StopState::Closed) release_instance_lock();
        return std::unexpected(*e);
    }
    if (running_ && running_->accept_task && !running_->core->accept_finished.load()) return {};
    if (running_) {
        // 35 seconds outlast the 30 that serve_connection allows for reading a request.
        if (auto stopped = stop_listener_locked(std::chrono::seconds(35)); !stopped) return stopped;
    }
    return start_listener_locked();
}

// Stops whatever runs and starts anew, so the group, display name, local addresses and port are
// read again. The caller must not hold a work guard: the wait for idle work would then run to its
// limit and fail.
std::expected<void, std::string> DeviceSyncRuntime::start_device_sync_runtime() {
    auto newly = acquire_instance_lock();
    if (!newly) return std::unexpected(newly.error());
    std::lock_guard lock(listener_mu_);
    if (auto e = stop_state_error()) {
        if (*newly && stop_state_ == StopState::Closed) release_instance_lock();
        return std::unexpected(*e);
    }
    if (auto stopped = stop_listener_locked(std::chrono::seconds(120)); !stopped) return stopped;
    return start_listener_locked();
}

std::optional<std::string> DeviceSyncRuntime::first_manual_join_ticket() {
    std::lock_guard lock(listener_mu_);
    if (!running_ || running_->manual_join_tickets.empty()) return std::nullopt;
    return running_->manual_join_tickets.front();
}

// Zero means that no listener is running.
std::uint16_t DeviceSyncRuntime::listener_port() {
    std::lock_guard lock(listener_mu_);
    return running_ ? running_->port : 0;
}

// Brings the "join" flag of the announcement in line with the open pairing windows. Does nothing
// if no listener runs or the flag is already right.
void DeviceSyncRuntime::refresh_pairing_announcement() {
    // Only tries the lock. The periodic task calls this, and a stop holds listener_mu_ while it
    // waits for that task to end; blocking here would hold up both until the stop's deadline.
    std::unique_lock lock(listener_mu_, std::try_to_lock);
    if (!lock.owns_lock() || !running_ || stop_state_ != StopState::Running || !context_.mdns) return;
    auto open = count_open_pairing_sessions(context_.database, running_->group_id);
    if (!open) return;
    const std::string join = *open > 0 ? "1" : "0";
    // Works on a copy, so running_->service keeps describing what was last announced successfully.
    lan::MdnsService service = running_->service;
    auto flag = std::find_if(service.txt.begin(), service.txt.end(), [](const auto& e) { return e.first == "join"; });
    if (flag == service.txt.end() || flag->second == join) return;
    flag->second = join;
    // The flag changes in place. Withdrawing the instance and announcing it
    // again would make browsers miss it for a while, and the daemon can hear
    // its own withdrawn records back as a conflict.
    if (!running_->announcement || !running_->announcement->update_txt(service.txt)) {
        // Fallback when there is no announcement or it could not be changed in place: withdraw
        // first, then announce the service with the new flag.
        running_->announcement.reset();
        auto announced = context_.mdns->announce(service, nullptr);
        if (!announced) {
            report_device_sync_failure("broadcast", "pairing_refresh", "mDNS 后台广播失败");
            record_device_sync_health(context_.database, "mDNS 后台广播失败");
            return;
        }
        running_->announcement = std::move(*announced);
    }
    // Stored only after success. After a failure the old flag is still here, so the next call sees
    // the difference and tries again.
    running_->service = std::move(service);
    base::append_diagnostic_log_line("[device-sync] action=broadcast stage=pairing_refresh outcome=announced join=" +
                                     join);
}

// Lets one of several simultaneous refreshes win. If two callers both expect version 4, the first
// makes it 5 and the second is refused.
std::expected<void, std::string> DeviceSyncRuntime::commit_pairing_refresh(std::uint64_t expected_version) {
    // A copy, because a failed compare_exchange writes the current value into its first argument.
    std::uint64_t v = expected_version;
    if (pairing_refresh_version_.compare_exchange_strong(v, expected_version + 1)) return {};
    return std::unexpected("配对码刷新状态冲突，请重试");
}

// Blocks for the given duration and returns what was heard, including other groups and this
// computer itself; filtering is up to the caller.
std::expected<std::vector<DiscoveredDevicePeer>, std::string> DeviceSyncRuntime::browse_device_sync_peers(
    std::chrono::milliseconds duration) {
    if (!context_.mdns) return std::unexpected("mDNS 启动失败：no mDNS daemon");
    auto found = context_.mdns->browse(kServiceType, duration);
    if (!found) {
        if (found.error().stage == lan::MdnsError::Stage::Start)
            return std::unexpected("mDNS 启动失败：" + found.error().text);
        return std::unexpected("mDNS 浏览失败：" + found.error().text);
    }
    std::vector<DiscoveredDevicePeer> out;
    std::set<std::string> seen;
    for (const lan::MdnsResolved& r : *found) {
        // A missing TXT key reads as an empty string, so an incomplete announcement does not fail
        // the browse.
        auto txt = [&](const char* k) {
            auto it = r.txt.find(k);
            return it == r.txt.end() ? std::string() : it->second;
        };
        DiscoveredDevicePeer p{txt("gid"), txt("did"), txt("dname"), r.address, r.port, txt("join") == "1"};
        // An entry without a device id is useless to callers. For a device heard more than once,
        // the first entry wins.
        if (p.device_id.empty() || !seen.insert(p.device_id).second) continue;
        out.push_back(std::move(p));
    }
    return out;
}

// Starts the listener again at startup if a group exists. A runtime that cannot be entered, for
// example because another program holds the folder, is left without a health entry; a later
// failure is recorded and logged.
void DeviceSyncRuntime::run_restore() {
    auto guards = enter_device_sync_runtime();
    if (!guards) return;
    auto group = load_active_device_group(context_.database);
    std::expected<void, std::string> outcome;
    if (!group) {
        outcome = std::unexpected(group.error());
    } else if (!*group) {
        return;
    } else {
        // The gate in guards is still held here, so shutdown and forget cannot run while the
        // listener is coming up.
        outcome = ensure_listener_running();
    }
    if (outcome) {
        clear_device_sync_health(context_.database);
    } else {
        record_device_sync_health(context_.database, outcome.error());
        base::append_diagnostic_log_line("[device-sync] startup status=degraded category=" +
                                         std::string(device_sync_failure_category(outcome.error())));
    }
}

void DeviceSyncRuntime::install_restore_task() {
    std::lock_guard lock(restore_mu_);
    // restore_task_ is never emptied, not even after a join, so there is at most one restore in
    // the life of a runtime.
    if (restore_task_) {
        base::append_diagnostic_log_line("[device-sync] startup status=duplicate_restore_rejected category=data");
        return;
    }
    // The strong reference keeps the runtime alive until the restore is done. It can also be the
    // last one, which is why the destructor compares thread ids.
    restore_task_.emplace([self = shared_from_this()] { self->run_restore(); });
}

void DeviceSyncRuntime::join_restore_task() {
    std::lock_guard lock(restore_mu_);
    if (restore_task_ && restore_task_->joinable() && restore_task_->get_id() != std::this_thread::get_id())
        restore_task_->join();
}

// Closes the runtime for good. New operations are turned away by enabled_, and running ones finish
// first because the gate is taken exclusively.
std::expected<void, std::string> DeviceSyncRuntime::shutdown(std::chrono::milliseconds limit) {
    // Shared with forget, so the two never run at the same time.
    std::lock_guard lifecycle(lifecycle_lock_);
    enabled_.store(false);
    std::unique_lock gate(operation_gate_);
    join_restore_task();
    std::lock_guard lock(listener_mu_);
    if (stop_state_ == StopState::Closed) return {};
    if (stop_state_ == StopState::Stopping) return std::unexpected(std::string(kStopping));
    // Set before the stop and not taken back if it times out: no restart is possible afterwards,
    // and the instance lock is then kept because work may still be running.
    stop_state_ = StopState::Closed;
    auto stopped = stop_listener_locked(limit);
    if (!stopped) return stopped;
    // Released only once all work has ended, so another program cannot take over the folder while
    // this one is still writing to it.
    release_instance_lock();
    base::append_diagnostic_log_line("[lifecycle] device-sync runtime status=settled");
    return {};
}

// Leaves the group: stops all work, retires the group's rows in one transaction, revokes its
// credentials and returns the new status view. Until the commit a failure brings the listener
// back; after it the group is gone and a failed revocation is only logged.
std::expected<std::string, std::string> DeviceSyncRuntime::forget() {
    if (auto r = check_runtime_open(); !r) return std::unexpected(r.error());
    auto newly = acquire_instance_lock();
    if (!newly) return std::unexpected(newly.error());
    std::lock_guard lifecycle(lifecycle_lock_);
    enabled_.store(false);
    // The gate first: a sync-now holds it while it waits for the round lock,
    // so taking the round lock before it could wait for ever.
    std::unique_lock gate(operation_gate_);
    join_restore_task();
    std::unique_lock listener(listener_mu_);
    if (auto e = stop_state_error()) {
        if (stop_state_ == StopState::Closed && *newly) release_instance_lock();
        return std::unexpected(*e);
    }
    stop_state_ = StopState::Stopping;
    if (auto stopped = stop_listener_locked(std::chrono::seconds(120)); !stopped) {
        stop_state_ = StopState::Running;
        base::append_diagnostic_log_line("[device-sync] lifecycle status=quiesce_pending category=data");
        return std::unexpected(stopped.error());
    }
    const db::V5Database& database = context_.database;
    // Hands the runtime back: with the group gone nothing is started again,
    // and the data folder is free for another copy of the program.
    auto hand_back = [&] {
        stop_state_ = StopState::Running;
        release_instance_lock();
        enabled_.store(true);
    };
    auto restore_after_failure = [&](const std::string& failure) -> std::expected<std::string, std::string> {
        // Has to come first, since start_listener_locked refuses in any other state. If the
        // restart fails too, that goes to the health record and the caller still gets the original
        // failure.
        stop_state_ = StopState::Running;
        auto started = start_listener_locked();
        enabled_.store(true);
        if (!started) record_device_sync_health(database, started.error());
        return std::unexpected(failure);
    };
    auto group = load_active_device_group(database);
    if (!group) return restore_after_failure(group.error());
    if (*group) {
        const ActiveDeviceGroup g = **group;
        // The credentials of every pairing session, whatever its state, are gathered before the
        // rows change and revoked after the commit. The block also returns its connection before
        // the transaction starts.
        std::vector<std::pair<std::string, std::int64_t>> pairing;
        {
            auto conn = database.acquire();
            if (!conn) return restore_after_failure(conn.error().text());
            auto st = (*conn)->query("SELECT credential_handle, credential_revision\n"
                                     "FROM premium_device_pairing_sessions WHERE group_id = ?1",
                                     g.group_id);
            if (!st) return restore_after_failure(st.error().text());
            for (;;) {
                auto row = st->step();
                if (!row) return restore_after_failure(row.error().text());
                if (!*row) break;
                pairing.emplace_back(st->column_text(0), st->column_int64(1));
            }
        }
        // Checked before any row is changed, while the group can still be kept as it was.
        auto key_handle = credentials::CredentialHandle::parse(g.credential_handle);
        if (!key_handle) return restore_after_failure("设备同步凭据定位器无效");
        // Called on the spot, so any early return inside leaves the transaction before the
        // listener is started again.
        auto retired = [&]() -> std::expected<void, std::string> {
            const std::string now = core::now_rfc3339();
            auto txn = db::begin_immediate_transaction(database);
            if (!txn) return std::unexpected(txn.error().text());
            // Each statement takes the time as ?1 and the group as ?2. The group's own row must
            // stay last, because the loop below judges the outcome by it.
            static constexpr std::string_view kRetire[] = {
                "UPDATE premium_device_pairing_sessions SET session_state = 'revoked', updated_at = ?1 "
                "WHERE group_id = ?2 AND session_state = 'pending'",
                "UPDATE premium_device_peers SET lifecycle_state = 'retired', retired_at = ?1, updated_at = ?1 "
                "WHERE group_id = ?2 AND lifecycle_state = 'active'",
                "UPDATE premium_device_subject_links SET resolution_state = 'retired', retired_at = ?1, "
                "updated_at = ?1 WHERE group_id = ?2 AND resolution_state != 'retired'",
                "UPDATE premium_device_business_state_mirrors SET lifecycle_state = 'retired', retired_at = ?1, "
                "updated_at = ?1 WHERE group_id = ?2 AND lifecycle_state != 'retired'",
                "UPDATE premium_device_markdown_artifacts SET lifecycle_state = 'deleted', deleted_at = ?1, "
                "updated_at = ?1 WHERE group_id = ?2 AND lifecycle_state = 'active'",
                "UPDATE premium_device_inbox SET inbox_state = 'deleted', deleted_at = ?1, updated_at = ?1 "
                "WHERE group_id = ?2 AND inbox_state != 'deleted'",
                "UPDATE premium_device_runtime_state SET lifecycle_state = 'retired', retired_at = ?1, "
                "updated_at = ?1 WHERE group_id = ?2 AND lifecycle_state = 'active'",
                "UPDATE premium_device_groups SET lifecycle_state = 'retired', retired_at = ?1, updated_at = ?1 "
                "WHERE group_id = ?2 AND lifecycle_state = 'active'",
            };
            for (std::size_t i = 0; i < std::size(kRetire); ++i) {
                auto r = txn->conn().execute(kRetire[i], now, g.group_id);
                if (!r) return std::unexpected(r.error().text());
                // The other statements may match no rows, but the group row must change exactly
                // once. Zero means it is no longer active, and returning here skips the commit.
                if (i + 1 == std::size(kRetire) && *r != 1)
                    return std::unexpected("设备同步组状态已变化，请刷新后重试");
            }
            if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
            return {};
        }();
        if (!retired) return restore_after_failure(retired.error());
        // The rows are committed by now, so a credential that cannot be revoked no longer stops
        // anything. The flag gathers such cases for a single log line.
        bool cleanup_pending = false;
        for (const auto& [handle, revision] : pairing) {
            auto parsed = credentials::CredentialHandle::parse(handle);
            if (!parsed) {
                cleanup_pending = true;
                continue;
            }
            auto meta = context_.broker->get_credential_metadata(*parsed);
            // One that is already revoked needs nothing and does not count as pending. If its
            // state cannot be read, the revocation is tried anyway.
            if (meta && *meta && (*meta)->state == credentials::CredentialState::revoked) continue;
            if (!context_.broker->revoke_credential(*parsed, revision)) cleanup_pending = true;
        }
        if (!context_.broker->revoke_credential(*key_handle, g.credential_revision)) cleanup_pending = true;
        if (!revoke_group_pair_keys(*context_.broker, g.group_id)) cleanup_pending = true;
        if (cleanup_pending)
            base::append_diagnostic_log_line(
                "[device-sync] forget status=retired credential_cleanup=pending category=vault");
    }
    // Read while the runtime is still closed to other operations. The result is examined only
    // after hand_back, so the runtime is given back even when the view cannot be loaded.
    auto view = load_device_sync_status(database);
    hand_back();
    if (!view) return std::unexpected(view.error());
    return std::move(*view);
}

}  // namespace qm::collaboration

/*
 * Runs queued jobs on detached pthreads whose number grows with demand and shrinks after an idle
 * time, and starts single named threads that can be joined with a deadline. A job enters through
 * enqueue(), which under the pool lock either starts a thread or wakes an idle one; worker_loop()
 * takes it out, runs it unlocked and comes back for more. The same lock guards the thread and idle
 * counts on which growth, retirement and the destructor's final wait depend. A NamedThread shares
 * a finished flag with its thread, so a join can be given up before pthread_join() is entered.
 */
#include "foundation/core/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "foundation/core/panic.h"

namespace qm::core {

static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t is kept as unsigned long");

std::string TaskError::text() const {
    switch (kind) {
        case TaskErrorKind::Panicked: return "task panicked: " + message;
        case TaskErrorKind::Cancelled: return "task cancelled";
        case TaskErrorKind::TimedOut: return "timed out waiting for task";
    }
    // Reached only if `kind` holds a value outside the enum; it keeps every path returning a
    // string.
    return "task cancelled";
}

// Must be called from inside a catch block, because it works on the exception currently being
// handled.
std::string detail::report_task_panic(std::string_view pool_name) noexcept {
    return report_current_exception(pool_name);
}

std::string os_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) return std::string(name);
    // name[cut] is the first byte dropped. While it is a continuation byte the cut falls inside a
    // character, so it moves back. For "ab" plus six 3-byte characters, byte 15 continues the
    // fifth character, so the cut moves to 14 and four whole characters stay.
    std::size_t cut = kMax;
    // Do not leave half a UTF-8 sequence at the end.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

namespace {

thread_local WorkerPool* t_current_pool = nullptr;
// pthread_attr_setstacksize() rejects anything smaller, so both kinds of thread raise their stack
// size to this.
const std::size_t kMinStack = static_cast<std::size_t>(PTHREAD_STACK_MIN);

// Starts `body` on a new pthread with the given stack size; the body owns
// its heap copy and frees it.
int start_pthread(pthread_t* out, std::size_t stack_size, bool detached, void* (*entry)(void*), void* arg) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_attr_setstacksize(&attr, stack_size);
    // Detaching through the attributes means the thread is detached from its first moment, with no
    // window in which it could end undetached.
    if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) rc = pthread_create(out, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

void set_current_thread_name(std::string_view name) {
    const std::string os = os_thread_name(name);
    pthread_setname_np(pthread_self(), os.c_str());
}

}  // namespace

// --- WorkerPool -------------------------------------------------------------

struct WorkerPool::Impl {
    // Guards every other member of this struct.
    mutable std::mutex mu;
    std::condition_variable work_cv;
    std::condition_variable exit_cv;
    std::deque<Job> queue;
    std::size_t threads = 0;  // started and not yet ended
    std::size_t idle = 0;     // waiting for work
    bool stopping = false;
};

// Starts no threads; the first enqueue() does. The options are settled here and not changed
// afterwards, so the workers read them without the lock. hardware_concurrency() may return 0,
// hence the floor of 1, and a maximum below the core count is raised to it: core 8 with max 4
// gives 8.
WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    if (options_.core_threads == 0) {
        options_.core_threads = std::max(1u, std::thread::hardware_concurrency());
    }
    if (options_.max_threads < options_.core_threads) options_.max_threads = options_.core_threads;
    if (options_.stack_size < kMinStack) options_.stack_size = kMinStack;
}

// Must not run on one of the pool's own threads: it waits for the thread count to reach 0, which
// that thread would keep above 0.
WorkerPool::~WorkerPool() {
    std::unique_lock<std::mutex> lk(impl_->mu);
    impl_->stopping = true;
    impl_->work_cv.notify_all();
    impl_->exit_cv.wait(lk, [&] { return impl_->threads == 0; });
    // Jobs left because no thread could be started are dropped here: their
    // handles report Cancelled.
    std::deque<Job> left = std::move(impl_->queue);
    // `left` is destroyed before `lk`, so without this unlock the dropped jobs' destructors would
    // run under the pool lock.
    lk.unlock();
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool* const pool = new WorkerPool(WorkerPoolOptions{});
    return *pool;
}

WorkerPool* WorkerPool::current() { return t_current_pool; }

std::size_t WorkerPool::thread_count() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->threads;
}

std::size_t WorkerPool::idle_count() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->idle;
}

std::size_t WorkerPool::queued() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->queue.size();
}

void WorkerPool::enqueue(Job job) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    impl_->queue.push_back(std::move(job));
    // Each queued job is matched with an idle thread; when there are more jobs
    // than idle threads, grow, so no job waits behind blocked threads.
    if (impl_->queue.size() > impl_->idle && impl_->threads < options_.max_threads) {
        // A new thread needs no notify: it checks the queue before it ever waits. If the start
        // fails while other threads exist, the job stays queued and one of them gets to it.
        if (start_thread_locked()) return;
        if (impl_->threads == 0) {
            // No thread at all and none can be started: run it here rather
            // than never.
            Job j = std::move(impl_->queue.back());
            // The lock has been held since the push, so the back of the queue is still this call's
            // job.
            impl_->queue.pop_back();
            lk.unlock();
            j();
            return;
        }
    }
    impl_->work_cv.notify_one();
}

// The caller holds the pool lock. The new thread therefore cannot get into its loop, or subtract
// itself from the count, before it has been counted here.
bool WorkerPool::start_thread_locked() {
    pthread_t th;
    const int rc = start_pthread(&th, options_.stack_size, /*detached=*/true, &WorkerPool::thread_main, this);
    if (rc != 0) {
        std::fprintf(stderr, "[worker-pool] could not start a thread: %s (os error %d)\n",
                     IoError::from_errno(rc).message.c_str(), rc);
        return false;
    }
    ++impl_->threads;
    return true;
}

void* WorkerPool::thread_main(void* arg) {
    auto* pool = static_cast<WorkerPool*>(arg);
    set_current_thread_name(pool->options_.name);
    t_current_pool = pool;
    pool->worker_loop();
    return nullptr;
}

void WorkerPool::worker_loop() {
    Impl& s = *impl_;
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        if (!s.queue.empty()) {
            Job job = std::move(s.queue.front());
            s.queue.pop_front();
            lk.unlock();
            job();  // the job guards its own body
            // Destroys the job's captures while unlocked, so their destructors may use the pool.
            job = nullptr;
            lk.lock();
            continue;
        }
        // Tested only once the queue is empty, which is why a stopping pool still runs what was
        // queued.
        if (s.stopping) break;
        ++s.idle;
        bool timed_out = false;
        // No thread is a core thread as such; whichever one goes idle while the count is above the
        // core number waits with a limit.
        if (s.threads > options_.core_threads) {
            timed_out = s.work_cv.wait_for(lk, options_.keep_alive) == std::cv_status::timeout;
        } else {
            s.work_cv.wait(lk);
        }
        --s.idle;
        // Both conditions are checked again under the lock, since a job may have arrived as the
        // wait ran out and other threads may have left. With 4 threads and a core of 1, three can
        // leave; the fourth finds 1 > 1 false and stays.
        if (timed_out && s.queue.empty() && s.threads > options_.core_threads) break;
    }
    --s.threads;
    s.exit_cv.notify_all();
    // Nothing of the pool is touched after the lock is released: the
    // destructor may be waiting for exactly this.
}

// --- NamedThread ------------------------------------------------------------

struct NamedThread::Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
};

namespace {

struct NamedStart {
    std::string name;
    std::function<void()> fn;
    // Type-erased because NamedThread::Done is private and cannot be named here.
    std::function<void()> mark_done;
};

void* named_thread_main(void* arg) {
    std::unique_ptr<NamedStart> start(static_cast<NamedStart*>(arg));
    set_current_thread_name(start->name);
    run_guarded(start->name, start->fn);
    // Releases the body's captures before the thread is marked done, so whoever joins finds them
    // already destroyed.
    start->fn = nullptr;
    start->mark_done();
    return nullptr;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& o) noexcept
    : thread_(std::exchange(o.thread_, 0)), done_(std::move(o.done_)) {}

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
    if (this != &o) {
        // Lets go of the thread held so far; overwriting its id would leave it neither joined nor
        // detached.
        detach();
        thread_ = std::exchange(o.thread_, 0);
        done_ = std::move(o.done_);
    }
    return *this;
}

NamedThread::~NamedThread() { detach(); }

// A handle without a thread (default, moved from, joined or detached) counts as finished.
bool NamedThread::is_finished() const {
    if (!done_) return true;
    std::lock_guard<std::mutex> g(done_->mu);
    return done_->finished;
}

bool NamedThread::join(const CancelToken& t, Deadline deadline) {
    if (!done_) return true;
    {
        std::unique_lock<std::mutex> lk(done_->mu);
        if (t.wait_until(lk, done_->cv, deadline, [&] { return done_->finished; }) != WaitResult::Ready) return false;
    }
    // The body is over; only the thread's own exit remains.
    pthread_join(static_cast<pthread_t>(thread_), nullptr);
    // The lock's scope has already ended, as this may destroy the mutex. Clearing done_ also stops
    // the destructor from detaching a thread that was joined.
    done_.reset();
    thread_ = 0;
    return true;
}

void NamedThread::detach() {
    if (!done_) return;
    pthread_detach(static_cast<pthread_t>(thread_));
    done_.reset();
    thread_ = 0;
}

IoResult<NamedThread> spawn_named_thread(std::string_view name, std::function<void()> fn, std::size_t stack_size) {
    if (stack_size < kMinStack) stack_size = kMinStack;
    auto done = std::make_shared<NamedThread::Done>();
    auto start = std::make_unique<NamedStart>();
    start->name = std::string(name);
    start->fn = std::move(fn);
    start->mark_done = [done] {
        std::lock_guard<std::mutex> g(done->mu);
        done->finished = true;
        done->cv.notify_all();
    };
    pthread_t th;
    const int rc = start_pthread(&th, stack_size, /*detached=*/false, &named_thread_main, start.get());
    // `start` still owns the data here, so a failed start frees it on return.
    if (rc != 0) return std::unexpected(IoError::from_errno(rc).with_context(fmt::format("spawn thread {}", name)));
    start.release();  // owned by the thread now
    NamedThread t;
    t.thread_ = static_cast<unsigned long>(th);
    t.done_ = std::move(done);
    return t;
}

}  // namespace qm::core

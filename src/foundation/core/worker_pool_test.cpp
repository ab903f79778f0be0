/*
 * Exercises the worker pool, its task handles and the named threads with real threads. Where
 * timing matters, tasks are held back by atomic flags and the test polls with eventually() or
 * waits with a deadline, so that a pool which fails to grow shows up as a failed check rather than
 * a hang. Tests about throwing bodies install PanicRecorder, which collects what reaches the panic
 * hook. The small pools use a keep-alive of 20 ms, so threads above the core count retire within
 * the test.
 */
#include "foundation/core/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/panic.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// Polls about every millisecond until `p` holds. `p` is called before the clock is read, so it
// runs at least once, even with a limit of 0.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Asks the OS for the name, so tests see it as it was cut. Linux names take at most 16 bytes with
// the terminator, so 32 is ample.
std::string current_thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// Reads the running thread's real attributes through a GNU extension, not the size that was asked
// for.
std::size_t current_stack_size() {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// Records what reaches the panic hook while a test runs.
struct PanicRecorder {
    struct Record {
        std::string message;
        std::string file;
        unsigned line;
    };
    // Static because the hook is a plain function pointer with no object behind it. All recorders
    // share these records, so only one should be alive at a time.
    static inline std::mutex mu;
    static inline std::vector<Record> records;
    static void hook(std::string_view message, const char* file, unsigned line) {
        std::lock_guard g(mu);
        // Building a std::string from a null pointer is undefined, so a missing file is stored as
        // a marker that tests can compare with.
        records.push_back({std::string(message), file != nullptr ? file : "<null>", line});
    }
    PanicRecorder() {
        std::lock_guard g(mu);
        records.clear();
        // Installed after the old records are cleared, so a test sees just its own.
        set_panic_hook(&hook);
    }
    ~PanicRecorder() { set_panic_hook(nullptr); }
    // Returns a copy, which the test can read without the lock while other threads go on
    // recording.
    std::vector<Record> snapshot() {
        std::lock_guard g(mu);
        return records;
    }
};

// The short keep-alive lets tests watch extra threads end without waiting the default ten seconds.
WorkerPoolOptions small_pool(std::size_t core, std::size_t max = 16) {
    WorkerPoolOptions o;
    o.core_threads = core;
    o.max_threads = max;
    o.keep_alive = 20ms;
    return o;
}

TEST(WorkerPool, RunsTasksAndReturnsTheirResults) {
    WorkerPool pool(small_pool(2));
    auto a = pool.submit([] { return 41 + 1; });
    auto b = pool.submit([](const CancelToken& t) { return t.is_cancelled() ? std::string("no") : std::string("yes"); });
    std::atomic<bool> ran{false};
    auto c = pool.submit([&] { ran = true; });
    // A move-only result shows that wait() moves the value out of the shared state and does not
    // copy it.
    auto d = pool.submit([] { return std::make_unique<int>(5); });
    EXPECT_EQ(a.wait().value(), 42);
    EXPECT_EQ(b.wait().value(), "yes");
    EXPECT_TRUE(c.wait().has_value());
    EXPECT_TRUE(ran);
    EXPECT_EQ(*d.wait().value(), 5);
    EXPECT_EQ(d.wait().error().kind, TaskErrorKind::Cancelled);  // already taken
}

TEST(WorkerPool, GrowsWhenEveryThreadIsBlockedOnALaterTask) {
    WorkerPool pool(small_pool(1, 8));
    // The only core thread waits for a task submitted after it started.
    auto outer = pool.submit([&pool] {
        // The outer task holds the one thread, so this submit finds 1 job queued against 0 idle
        // threads and starts a second one. The inner 7 comes back doubled as 14.
        auto inner = pool.submit([] { return 7; });
        return inner.wait().value() * 2;
    });
    ASSERT_EQ(outer.wait(CancelToken::never(), CancelToken::deadline_after(10s)).value(), 14);

    // All core threads blocked on a flag that only a later task sets.
    WorkerPool wide(small_pool(3, 8));
    std::atomic<bool> released{false};
    std::vector<TaskHandle<void>> blocked;
    for (int i = 0; i < 3; ++i)
        blocked.push_back(wide.submit([&] {
            while (!released) std::this_thread::sleep_for(1ms);
        }));
    // The three core threads are busy or about to be, so this job needs a fourth, which the
    // maximum of 8 allows.
    auto releaser = wide.submit([&] { released = true; });
    EXPECT_TRUE(releaser.wait(CancelToken::never(), CancelToken::deadline_after(10s)));
    // The releaser could only run on a fourth thread; that thread may already
    // have retired (short keep-alive), so its completion is the proof.
    for (auto& h : blocked) EXPECT_TRUE(h.wait(CancelToken::never(), CancelToken::deadline_after(10s)));
}

// Tasks submitted at once from several threads, each of which can finish
// only when all of them run at the same time: every one must get a thread.
TEST(WorkerPool, ConcurrentSubmitsEachGetAThread) {
    // Four submitters queue 6 tasks each, 24 in all. The limit of 64 is well above that, so the
    // maximum cannot be what keeps a task waiting.
    constexpr int kTasks = 24;
    WorkerPool pool(small_pool(2, 64));
    std::atomic<int> running{0};
    std::mutex m;
    std::vector<TaskHandle<bool>> hs;
    std::vector<std::thread> submitters;
    for (int s = 0; s < 4; ++s)
        submitters.emplace_back([&] {
            for (int i = 0; i < kTasks / 4; ++i) {
                auto h = pool.submit([&] {
                    ++running;
                    // Gives false after 5 s if some task got no thread. That is shorter than the
                    // 10 s wait below, so the failure arrives as a value.
                    return eventually([&] { return running.load() == kTasks; });
                });
                // Guards `hs`, which the four submitters fill together; it is read without the
                // lock once they are joined.
                std::lock_guard g(m);
                hs.push_back(std::move(h));
            }
        });
    for (auto& t : submitters) t.join();
    // value_or(false) makes a timeout or a cancelled task fail the check in the same way as a
    // false result.
    for (auto& h : hs) EXPECT_TRUE(h.wait(CancelToken::never(), CancelToken::deadline_after(10s)).value_or(false));
    EXPECT_LE(pool.thread_count(), 64u);
}

TEST(WorkerPool, ExtraThreadsEndAfterKeepAliveCoreThreadsStay) {
    WorkerPool pool(small_pool(1, 8));
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::vector<TaskHandle<void>> hs;
    for (int i = 0; i < 4; ++i)
        hs.push_back(pool.submit([&] {
            ++started;
            while (!release) std::this_thread::sleep_for(1ms);
        }));
    // Each task holds its thread until `release`, so four started tasks mean exactly four live
    // threads, none of which can retire before the count is read.
    ASSERT_TRUE(eventually([&] { return started == 4; }));
    EXPECT_EQ(pool.thread_count(), 4u);
    release = true;
    for (auto& h : hs) h.wait();
    // Polled because retirement takes at least the keep-alive time after the last task ends.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
    // The remaining thread still serves.
    EXPECT_EQ(pool.submit([] { return 1; }).wait().value(), 1);
}

TEST(WorkerPool, MaxThreadsBoundsGrowthAndQueuedTasksStillRun) {
    WorkerPool pool(small_pool(1, 2));
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    std::vector<TaskHandle<void>> hs;
    for (int i = 0; i < 5; ++i)
        hs.push_back(pool.submit([&] {
            while (!release) std::this_thread::sleep_for(1ms);
            ++done;
        }));
    // Needs no polling: threads are counted inside submit(). The first two submits start one
    // thread each, and the other three find the maximum of 2 reached and stay queued.
    EXPECT_EQ(pool.thread_count(), 2u);
    release = true;
    for (auto& h : hs) EXPECT_TRUE(h.wait(CancelToken::never(), CancelToken::deadline_after(10s)));
    // Each task counts itself before its result is set, so after the waits the total is complete.
    EXPECT_EQ(done, 5);
}

struct PanicCase {
    const char* name;
    std::function<void()> body;
    std::string message;
    bool has_location;
};

TEST(WorkerPool, AThrowingTaskIsReportedAndThePoolGoesOn) {
    PanicRecorder rec;
    WorkerPool pool(small_pool(1, 4));
    // Has to match the place where the "located" case builds its error, three lines below. Adding
    // or moving lines in between means changing the offset.
    const unsigned located_line = __LINE__ + 3;
    const std::vector<PanicCase> cases = {
        {"std exception", [] { throw std::runtime_error("boom"); }, "boom", false},
        {"located", [] { throw LocatedError("placed"); }, "placed", true},
        {"non-string", [] { throw 42; }, "<non-string payload>", false},
    };
    for (const auto& c : cases) {
        auto h = pool.submit(c.body);
        auto r = h.wait(CancelToken::never(), CancelToken::deadline_after(10s));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, TaskErrorKind::Panicked) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_EQ(r.error().text(), "task panicked: " + c.message);
    }
    pool.spawn([] { throw std::logic_error("fire and forget"); });
    // A spawned job has no handle to wait on, so its report is polled for. The 4 is the three
    // cases above plus this one.
    ASSERT_TRUE(eventually([&] { return rec.snapshot().size() == 4; }));
    // The order is fixed: a report is made before the task's result is set, and each case is
    // waited for before the next is submitted.
    const auto got = rec.snapshot();
    EXPECT_EQ(got[0].message, "boom");
    EXPECT_EQ(got[0].file, "<null>");
    EXPECT_EQ(got[0].line, 0u);
    EXPECT_EQ(got[1].message, "placed");
    EXPECT_NE(got[1].file.find("worker_pool_test.cpp"), std::string::npos);
    EXPECT_EQ(got[1].line, located_line);
    EXPECT_EQ(got[2].message, "<non-string payload>");
    EXPECT_EQ(got[3].message, "fire and forget");
    EXPECT_EQ(pool.submit([] { return 3; }).wait().value(), 3);
}

TEST(WorkerPool, ThreadsAreNamedAndHaveLargeStacks) {
    WorkerPool pool(small_pool(1));
    // Both values are read inside the task, because they describe the thread that asks.
    auto info = pool.submit([] { return std::make_pair(current_thread_name(), current_stack_size()); }).wait();
    ASSERT_TRUE(info);
    // Exactly 15 bytes long, so the default name survives uncut.
    EXPECT_EQ(info->first, "quillmark-async");
    EXPECT_EQ(info->second, kWorkerStackSize);
    EXPECT_EQ(kWorkerStackSize, 33554432u);

    auto opts = small_pool(1);
    opts.name = "quillmark-async-secondary";
    WorkerPool named(opts);
    // The longer name is cut after 15 bytes, which leaves the same text as the default.
    EXPECT_EQ(named.submit([] { return current_thread_name(); }).wait().value(), "quillmark-async");
    EXPECT_EQ(named.submit([] { return WorkerPool::current(); }).wait().value(), &named);
    // The test's own thread belongs to no pool.
    EXPECT_EQ(WorkerPool::current(), nullptr);
}

TEST(WorkerPool, SharedPoolIsOneProcessWideInstance) {
    WorkerPool& a = WorkerPool::shared();
    EXPECT_EQ(&a, &WorkerPool::shared());
    EXPECT_EQ(a.options().name, "quillmark-async");
    EXPECT_EQ(a.options().max_threads, 256u);
    // The option's default is 0; the constructor has replaced it with the processor count.
    EXPECT_EQ(a.options().core_threads, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(a.options().keep_alive, 10s);
    EXPECT_EQ(a.submit([] { return 9; }).wait().value(), 9);
}

TEST(OsThreadName, CutsTo15BytesKeepingTheStart) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"quillmark-async", "quillmark-async"},
        {"analysis-worker-heartbeat", "analysis-worker"},
        {"short", "short"},
        {"", ""},
        {"ab\u5206\u6790\u5de5\u4f5c\u7ebf\u7a0b", "ab\u5206\u6790\u5de5\u4f5c"},  // no half character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
        EXPECT_LE(os_thread_name(c.in).size(), 15u);
    }
}

// With one thread at most, the blocker occupies the whole pool, and whatever is submitted next
// stays queued until `release` is set.
TEST(TaskHandle, WaitsHonourCancellationAndDeadline) {
    WorkerPool pool(small_pool(1, 1));
    std::atomic<bool> release{false};
    auto blocker = pool.submit([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        return 1;
    });
    CancelToken t;
    // Whether the cancel lands before or during the wait makes no difference to the result.
    std::thread c([&] {
        std::this_thread::sleep_for(3ms);
        t.cancel();
    });
    EXPECT_EQ(blocker.wait(t).error().kind, TaskErrorKind::Cancelled);  // ends the wait only
    c.join();
    EXPECT_EQ(blocker.wait(CancelToken::never(), CancelToken::deadline_after(2ms)).error().kind,
              TaskErrorKind::TimedOut);

    // A queued task cancelled before it starts never runs.
    std::atomic<bool> ran{false};
    auto queued = pool.submit([&] { ran = true; });
    // Has to come before `release`: the job looks at its token when it starts, and until then no
    // thread is free to start it.
    queued.cancel();
    release = true;
    // The two abandoned waits took nothing from the shared state, so the result can still be
    // fetched.
    EXPECT_EQ(blocker.wait().value(), 1);
    EXPECT_EQ(queued.wait().error().kind, TaskErrorKind::Cancelled);
    EXPECT_FALSE(ran);
}

TEST(TaskHandle, CancelReachesTheBodyAndAParentTokenToo) {
    WorkerPool pool(small_pool(2));
    std::atomic<bool> started{false};
    auto h = pool.submit([&](const CancelToken& t) {
        started = true;
        // Sleeps for an hour unless the token cuts it short, in which case it returns false. A
        // test that ends soon therefore proves the cancel got through.
        return sleep_for(std::chrono::hours(1), t);
    });
    // Without this wait the cancel could come before the body starts; the task would then report
    // an error and value() below would throw.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    h.cancel();
    EXPECT_EQ(h.wait(CancelToken::never(), CancelToken::deadline_after(10s)).value(), false);

    CancelToken parent;
    auto child = pool.submit([](const CancelToken& t) { return sleep_for(std::chrono::hours(1), t); }, parent);
    parent.cancel();
    auto r = child.wait(CancelToken::never(), CancelToken::deadline_after(10s));
    // Either it started and its sleep was cut short, or it never started.
    EXPECT_TRUE(!r ? r.error().kind == TaskErrorKind::Cancelled : *r == false);
}

TEST(WorkerPool, DestructionRunsQueuedTasks) {
    // Declared outside the block so that it outlives the pool, whose destructor is still running
    // the jobs that use it.
    std::atomic<int> done{0};
    {
        WorkerPool pool(small_pool(1, 1));
        for (int i = 0; i < 10; ++i) pool.spawn([&] { ++done; });
    }
    EXPECT_EQ(done, 10);
}

TEST(NamedThread, RunsNamedWithItsStackAndJoins) {
    std::string name;
    std::size_t stack = 0;
    auto t = spawn_named_thread("outbox-worker-periodic", [&] {
        name = current_thread_name();
        stack = current_stack_size();
    });
    ASSERT_TRUE(t);
    // Joining also orders the memory: the body's writes to `name` and `stack` are complete when
    // they are read below.
    EXPECT_TRUE(t->join(CancelToken::never(), CancelToken::deadline_after(10s)));
    EXPECT_FALSE(t->joinable());
    // The first 15 bytes of "outbox-worker-periodic".
    EXPECT_EQ(name, "outbox-worker-p");
    EXPECT_EQ(stack, kWorkerStackSize);

    // 8u << 20 is 8,388,608 bytes, a quarter of the default stack.
    auto small = spawn_named_thread("ctx", [&] { stack = current_stack_size(); }, 8u << 20);
    ASSERT_TRUE(small);
    small->join();
    // glibc may hand a cached larger stack to a later thread.
    EXPECT_GE(stack, 8u << 20);
}

TEST(NamedThread, JoinWaitIsCancellableAndAThrowIsReported) {
    PanicRecorder rec;
    WakeSignal go;
    auto t = spawn_named_thread("bg", [&] {
        // Keeps the body alive until notify(), with a limit of 10 s so that a failed check cannot
        // leave the thread waiting forever.
        go.wait_for(10s, CancelToken::never());
        throw std::runtime_error("background failed");
    });
    ASSERT_TRUE(t);
    CancelToken c;
    c.cancel();
    // The token is cancelled beforehand, so the join gives up while the body is still waiting.
    EXPECT_FALSE(t->join(c));
    EXPECT_FALSE(t->join(CancelToken::never(), CancelToken::deadline_after(2ms)));
    EXPECT_TRUE(t->joinable());
    go.notify();
    EXPECT_TRUE(t->join(CancelToken::never(), CancelToken::deadline_after(10s)));
    const auto got = rec.snapshot();
    // The guard reports the exception before the thread is marked finished, so after a successful
    // join the record is there without polling.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "background failed");
}

}  // namespace
}  // namespace qm::core

// The elastic worker pool that runs asynchronous commands, tasks and blocking
// work, and named background threads. Both run their bodies guarded: an
// escaping exception is reported through the panic hook and ends only that
// task or thread.
//
// Rule for callers: a pool task may wait for another task to finish, never for
// one to start. The pool grows whenever a task is submitted and no thread is
// idle, so every submitted task gets a thread (up to the maximum).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/core/cancel.h"
#include "foundation/core/error.h"
#include "foundation/core/sync.h"

namespace qm::core {

inline constexpr std::size_t kWorkerStackSize = 32u * 1024u * 1024u;  // 33,554,432 bytes

struct WorkerPoolOptions {
    std::string name = "quillmark-async";
    std::size_t core_threads = 0;  // 0: one per processor
    std::size_t max_threads = 256;
    std::size_t stack_size = kWorkerStackSize;
    // How long a thread above the core count stays idle before it ends.
    std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
};

enum class TaskErrorKind { Panicked, Cancelled, TimedOut };

struct TaskError {
    TaskErrorKind kind;
    std::string message;  // the panic message, for Panicked
    // "task panicked: <message>", "task cancelled", "timed out waiting for task"
    std::string text() const;
};

namespace detail {

template <class R>
struct TaskState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<R, TaskError>> result;
    bool taken = false;
    CancelToken token;

    void finish(std::expected<R, TaskError> r) {
        std::lock_guard<std::mutex> g(mu);
        if (result || taken) return;
        result.emplace(std::move(r));
        cv.notify_all();
    }
};

// Fills in Cancelled when a task is dropped without having run (a pool that
// could not start a thread for it), so its waiter is never left hanging.
template <class R>
struct TaskCompletion {
    std::shared_ptr<TaskState<R>> st;
    explicit TaskCompletion(std::shared_ptr<TaskState<R>> s) : st(std::move(s)) {}
    TaskCompletion(TaskCompletion&&) noexcept = default;
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    ~TaskCompletion() {
        if (st) st->finish(std::unexpected(TaskError{TaskErrorKind::Cancelled, {}}));
    }
};

// Reports the exception being handled through the panic hook; returns its message.
std::string report_task_panic(std::string_view pool_name) noexcept;

}  // namespace detail

// The caller's side of a submitted task. Dropping it detaches the task.
template <class R>
class TaskHandle {
 public:
    TaskHandle() = default;

    // Waits for the task to finish and moves its result out (once; a second
    // call reports Cancelled). Cancelling `t` or reaching `deadline` ends
    // only this wait; call cancel() to stop the task too.
    std::expected<R, TaskError> wait(const CancelToken& t = CancelToken::never(), Deadline deadline = kNoDeadline) {
        std::unique_lock<std::mutex> lk(st_->mu);
        const auto r = t.wait_until(lk, st_->cv, deadline, [&] { return st_->result.has_value() || st_->taken; });
        if (!st_->result) {
            if (r == WaitResult::TimedOut) return std::unexpected(TaskError{TaskErrorKind::TimedOut, {}});
            return std::unexpected(TaskError{TaskErrorKind::Cancelled, {}});
        }
        auto out = std::move(*st_->result);
        st_->result.reset();
        st_->taken = true;
        return out;
    }
    bool is_finished() const {
        std::lock_guard<std::mutex> g(st_->mu);
        return st_->result.has_value() || st_->taken;
    }
    // Cancels the token the task body received; a task that has not started
    // yet does not run and reports Cancelled.
    void cancel() const { st_->token.cancel(); }
    const CancelToken& token() const { return st_->token; }
    bool valid() const { return st_ != nullptr; }

 private:
    friend class WorkerPool;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<R>> s) : st_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<R>> st_;
};

template <class F>
using task_result_t = std::conditional_t<std::is_invocable_v<F&, const CancelToken&>,
                                         std::invoke_result<F&, const CancelToken&>, std::invoke_result<F&>>::type;

class WorkerPool {
 public:
    explicit WorkerPool(WorkerPoolOptions options = {});
    // Lets queued tasks run, then waits for every thread to end. The shared
    // pool is never destroyed.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process-wide pool "quillmark-async".
    static WorkerPool& shared();
    // The pool whose thread this is, or null.
    static WorkerPool* current();

    // Runs `f` on a pool thread. `f` may take a `const CancelToken&`: the
    // task's own token, cancelled by the handle's cancel() or by `parent`.
    template <class F>
    auto submit(F f, const CancelToken& parent = CancelToken::never()) -> TaskHandle<task_result_t<F>> {
        using R = task_result_t<F>;
        auto st = std::make_shared<detail::TaskState<R>>();
        st->token = parent.child();
        TaskHandle<R> handle(st);
        enqueue([done = detail::TaskCompletion<R>(st), f = std::move(f), name = &options_.name]() mutable {
            auto& state = *done.st;
            if (state.token.is_cancelled()) {
                state.finish(std::unexpected(TaskError{TaskErrorKind::Cancelled, {}}));
                return;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    invoke_body(f, state.token);
                    state.finish({});
                } else {
                    state.finish(invoke_body(f, state.token));
                }
            } catch (...) {
                std::string message = detail::report_task_panic(*name);
                state.finish(std::unexpected(TaskError{TaskErrorKind::Panicked, std::move(message)}));
            }
        });
        return handle;
    }

    // Fire and forget.
    template <class F>
    void spawn(F f, const CancelToken& token = CancelToken::never()) {
        enqueue([f = std::move(f), token, name = &options_.name]() mutable {
            try {
                invoke_body(f, token);
            } catch (...) {
                detail::report_task_panic(*name);
            }
        });
    }

    std::size_t thread_count() const;
    std::size_t idle_count() const;
    std::size_t queued() const;
    const WorkerPoolOptions& options() const { return options_; }

 private:
    struct Impl;
    using Job = std::move_only_function<void()>;

    template <class F>
    static decltype(auto) invoke_body(F& f, const CancelToken& t) {
        if constexpr (std::is_invocable_v<F&, const CancelToken&>) return f(t);
        else return f();
    }
    void enqueue(Job job);
    static void* thread_main(void* arg);
    void worker_loop();
    bool start_thread_locked();

    WorkerPoolOptions options_;
    std::unique_ptr<Impl> impl_;
};

// The name as the OS keeps it: at most 15 bytes, cut at a character boundary
// so the start survives.
std::string os_thread_name(std::string_view name);

// A background thread with its own name and stack size. Dropping the handle
// detaches the thread.
class NamedThread {
 public:
    NamedThread() = default;
    NamedThread(NamedThread&& o) noexcept;
    NamedThread& operator=(NamedThread&& o) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();

    bool joinable() const { return done_ != nullptr; }
    bool is_finished() const;
    // Waits for the body to end and joins; false (still joinable) when the
    // wait was cancelled or timed out.
    bool join(const CancelToken& t = CancelToken::never(), Deadline deadline = kNoDeadline);
    void detach();

 private:
    friend IoResult<NamedThread> spawn_named_thread(std::string_view, std::function<void()>, std::size_t);
    struct Done;
    unsigned long thread_ = 0;  // pthread_t
    std::shared_ptr<Done> done_;
};

IoResult<NamedThread> spawn_named_thread(std::string_view name, std::function<void()> fn,
                                         std::size_t stack_size = kWorkerStackSize);

}  // namespace qm::core

// Write steps of several materials that are ready at the same moment share
// one write transaction. Each step runs in a savepoint of its own, in the
// order the steps arrived, under the pipeline's write lock; a step that
// fails rolls back only its own savepoint. A caller hears of its step only
// once the transaction holding it has committed, so each step is durable
// before the material's next one starts, and a crash loses at most the
// steps of one open transaction, none of whose callers went on from them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/core/sync.h"
#include "foundation/db/database.h"

namespace qm::materials {

class MaterialWriteBatches {
public:
    // The step writes on the transaction's connection and answers false when
    // it failed (the caller keeps its own error); its writes are then undone.
    // It must not open a transaction or take the write lock itself.
    using Step = std::function<bool(db::Connection&)>;
    enum class Fate {
        Committed,     // the step's writes are committed
        StepFailed,    // the step answered false; nothing of it remains
        NotCommitted,  // the transaction could not begin or commit; nothing of the step remains
    };
    struct Answer {
        Fate fate = Fate::NotCommitted;
        std::string error;  // the database's text when not committed
    };

    // How many steps one transaction takes at most.
    explicit MaterialWriteBatches(std::size_t max_steps = 64) : max_steps_(max_steps ? max_steps : 1) {}
    // Waits for the transactions that `submit` started to end.
    ~MaterialWriteBatches();
    MaterialWriteBatches(const MaterialWriteBatches&) = delete;
    MaterialWriteBatches& operator=(const MaterialWriteBatches&) = delete;

    // Runs `step` in the next shared transaction and waits for its fate. The
    // calling thread may be the one that runs the transaction; it must hold
    // neither `write_lock` nor a write transaction. `queued`, when given, is
    // called once the step is in the queue, before the wait.
    Answer run(db::Pool& pool, core::FifoMutex& write_lock, const Step& step,
               const std::function<void()>& queued = {});
    // Queues `step` for the next shared transaction and returns at once.
    // `done` hears the step's fate once that transaction has ended, before
    // the next one begins; steps and fates keep the order of their calls.
    // With no transaction under way, one starts on the shared worker pool.
    // `pool` and `write_lock` must outlive this object.
    void submit(db::Pool& pool, core::FifoMutex& write_lock, Step step, std::function<void(const Answer&)> done);
    // How many steps wait for the next transaction.
    std::size_t queued() {
        std::lock_guard g(mu_);
        return queue_.size();
    }

private:
    struct Entry {
        const Step* step = nullptr;
        Answer answer;
        bool done = false;
        // A submitted step: owned by its entry, which goes once `told` ran.
        Step owned;
        std::function<void(const Answer&)> told;
    };
    void run_batch(db::Pool& pool, core::FifoMutex& write_lock, std::unique_lock<std::mutex>& lk);
    // With `lk` held and no transaction under way: a submitted step that no
    // caller of `run` waits behind gets a runner of its own.
    void start_runner_if_needed(db::Pool& pool, core::FifoMutex& write_lock, std::unique_lock<std::mutex>& lk);

    std::size_t max_steps_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Entry*> queue_;
    bool running_ = false;
    std::size_t waiting_ = 0;  // callers of `run` whose step is not done yet
    std::size_t runners_ = 0;  // transactions started by `submit`, not yet ended
    db::ConnectionKey last_connection_;  // the last batch's, taken again when idle (read by the running batch only)
};

}  // namespace qm::materials

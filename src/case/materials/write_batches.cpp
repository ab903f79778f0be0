/*
 * Gathers write steps from many threads into shared transactions, with one batch running at a
 * time. Steps enter a queue as entries; a caller of `run` either leads the next batch itself or
 * waits for the one under way, while submitted steps get a worker when no such caller is there to
 * take them. The queue and counters belong to `mu_`, which is released while the database works so
 * that new steps can arrive and join. Fates are settled only after the transaction has ended.
 */
#include "case/materials/write_batches.h"

#include <optional>
#include <vector>

#include "foundation/core/worker_pool.h"

namespace qm::materials {

// The worker uses this object until it gives up the mutex, so destruction has to wait until no
// runner is left.
MaterialWriteBatches::~MaterialWriteBatches() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return runners_ == 0; });
}

MaterialWriteBatches::Answer MaterialWriteBatches::run(db::Pool& pool, core::FifoMutex& write_lock, const Step& step,
                                                      const std::function<void()>& queued) {
    // The entry lives on this stack and the queue holds a bare pointer to it, so `run` must not
    // return before `done` is set.
    Entry entry;
    entry.step = &step;
    std::unique_lock lk(mu_);
    queue_.push_back(&entry);
    // Counted before the mutex is released for `queued`, so a `submit` in between sees this caller
    // and starts no worker.
    ++waiting_;
    if (queued) {
        lk.unlock();
        queued();
        lk.lock();
    }
    // Whoever finds no transaction under way runs the next one, with every
    // step queued by then.
    while (!entry.done) {
        // One batch may not reach this caller's own step: with the limit at 64 and 70 steps ahead,
        // the first batch takes 64 and the loop leads a second.
        if (!running_) {
            running_ = true;
            run_batch(pool, write_lock, lk);
            running_ = false;
            cv_.notify_all();
        } else {
            cv_.wait(lk);
        }
    }
    --waiting_;
    // Submitted steps may have been left to this caller; if it was the last one waiting, they now
    // need a worker.
    start_runner_if_needed(pool, write_lock, lk);
    return entry.answer;
}

void MaterialWriteBatches::submit(db::Pool& pool, core::FifoMutex& write_lock, Step step,
                                  std::function<void(const Answer&)> done) {
    // The entry must outlive this call, so it is on the heap and run_batch deletes it. `done` must
    // not be empty, because run_batch knows a submitted entry by its `told`.
    auto* entry = new Entry;
    entry->owned = std::move(step);
    entry->step = &entry->owned;
    entry->told = std::move(done);
    std::unique_lock lk(mu_);
    queue_.push_back(entry);
    start_runner_if_needed(pool, write_lock, lk);
}

void MaterialWriteBatches::start_runner_if_needed(db::Pool& pool, core::FifoMutex& write_lock,
                                                  std::unique_lock<std::mutex>&) {
    // A waiting caller of `run` takes the queue with its own step.
    if (running_ || queue_.empty() || waiting_ > 0) return;
    // Set under the mutex before the worker starts, so no other thread can begin a batch in the
    // meantime.
    running_ = true;
    ++runners_;
    core::WorkerPool::shared().spawn([this, &pool, &write_lock] {
        std::unique_lock lk(mu_);
        while (!queue_.empty()) run_batch(pool, write_lock, lk);
        running_ = false;
        --runners_;
        cv_.notify_all();
    });
}

// Called with `lk` held; runs unlocked and returns with it held again.
void MaterialWriteBatches::run_batch(db::Pool& pool, core::FifoMutex& write_lock, std::unique_lock<std::mutex>& lk) {
    std::vector<Entry*> taken;
    // Needs `mu_` held. The limit covers the whole transaction, steps that join later included.
    auto take = [&] {
        while (!queue_.empty() && taken.size() < max_steps_) {
            taken.push_back(queue_.front());
            queue_.pop_front();
        }
    };
    take();
    lk.unlock();
    // A text in here marks the whole transaction as failed; the steps already taken are then told
    // NotCommitted.
    std::string broken;
    auto guard = write_lock.lock(core::CancelToken::never());
    std::optional<db::WriteTxn> txn;
    if (!guard) {
        broken = "材料管道写锁不可用";
    } else if (auto begun = db::begin_immediate_transaction_on(pool, last_connection_); !begun) {
        broken = begun.error().text();
    } else {
        txn.emplace(std::move(*begun));
        last_connection_ = db::key_of(txn->conn());
    }
    std::size_t next = 0;
    while (broken.empty() && next < taken.size()) {
        for (; next < taken.size() && broken.empty(); ++next) {
            Entry& e = *taken[next];
            db::Connection& conn = txn->conn();
            if (auto sp = conn.exec("SAVEPOINT material_write_step"); !sp) {
                broken = sp.error().text();
                break;
            }
            bool ok = false;
            try {
                ok = (*e.step)(conn);
            } catch (...) {
                // A step that throws counts as failed, so its savepoint is undone and the steps
                // after it still run.
                ok = false;
            }
            if (ok) {
                if (auto released = conn.exec("RELEASE material_write_step"); !released) broken = released.error().text();
                continue;
            }
            e.answer.fate = Fate::StepFailed;
            // ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE has to
            // follow.
            if (auto undone = conn.exec("ROLLBACK TO material_write_step; RELEASE material_write_step"); !undone)
                broken = undone.error().text();
        }
        if (!broken.empty()) break;
        // Steps that arrived while these ran join the same commit.
        lk.lock();
        take();
        lk.unlock();
    }
    if (broken.empty()) {
        if (auto committed = txn->commit(); !committed) broken = committed.error().text();
    }
    txn.reset();  // a transaction that did not commit is rolled back here
    // Released only after the transaction is gone, so the next holder does not meet it still open.
    if (guard) guard->unlock();
    std::vector<Entry*> waited;
    for (Entry* e : taken) {
        // A failed step keeps its fate whatever the commit does. If the second of three fails and
        // the commit fails too, the fates are NotCommitted, StepFailed, NotCommitted.
        if (e->answer.fate != Fate::StepFailed) e->answer = broken.empty() ? Answer{Fate::Committed, {}}
                                                                         : Answer{Fate::NotCommitted, broken};
        // Entries of `run` are set aside, because `done` may only be set under the mutex.
        if (!e->told) {
            waited.push_back(e);
            continue;
        }
        // Submitted steps hear their fate here, in order, before the next
        // transaction can begin.
        e->told(e->answer);
        delete e;
    }
    lk.lock();
    // From here the waiting callers may return and their entries vanish, so nothing may touch an
    // entry after its `done` is set.
    for (Entry* e : waited) e->done = true;
}

}  // namespace qm::materials

/*
 * Drains the case-import outbox: it goes through the data spaces, claims due events under a lease
 * and hands them to the given body or, without one, to the default dispatcher. start() spawns
 * loop(), which runs a pass and then sleeps until the next tick, a wake(), a stop() or a
 * cancellation, while drain_once() does one pass on the caller's thread. The mutex guards the wake
 * and stop flags and the thread handle; the pass counter and running flag are atomics, read
 * without it. A failed pass of the loop is logged and the loop carries on.
 */
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/ids.h"
#include "foundation/core/worker_pool.h"

namespace qm::case_import {

using analysis_jobs::CaseWorkflowEvent;

struct CaseImportOutboxWorker::Impl {
    CaseImportDispatchContext context;
    CaseImportOutboxWorkerOptions options;
    Body body;
    std::string worker_id = "workflow-outbox-worker:case-import:" + core::new_uuid_v4();

    std::mutex mu;
    std::condition_variable cv;
    bool wake_pending = false;
    bool stop_requested = false;
    core::CancelToken cancel = core::CancelToken::never();
    std::optional<core::NamedThread> thread;
    std::atomic<bool> running{false};
    std::atomic<int64_t> passes{0};

    // Takes mu itself, so it must not be called with mu held.
    bool stopping() {
        if (cancel.is_cancelled()) return true;
        std::lock_guard lock(mu);
        return stop_requested;
    }

    // Collects the ids before returning, so the connection and statement are released before an
    // event is claimed or a body runs.
    std::expected<std::vector<std::string>, db::DbError> data_spaces() {
        auto conn = context.database->pool().acquire();
        if (!conn) return std::unexpected(conn.error());
        auto stmt = conn->get().prepare("SELECT id FROM data_spaces ORDER BY id");
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<std::string> ids;
        for (;;) {
            auto step = stmt->step();
            if (!step) return std::unexpected(step.error());
            if (!*step) break;
            ids.push_back(stmt->column_text(0));
        }
        return ids;
    }

    std::expected<void, CaseImportError> drain_once() {
        if (!context.database) return std::unexpected(report_case_import_persistence_failure("outbox_load_spaces", "no database"));
        auto spaces = data_spaces();
        if (!spaces) return std::unexpected(report_case_import_persistence_failure("outbox_load_spaces", spaces.error()));

        // The body's own failure, kept apart from the outbox's: the outbox
        // records the retry, and the pass then ends with the body's error.
        std::optional<CaseImportError> body_failure;
        analysis_jobs::CaseWorkflowOutboxWorker runner;
        runner.pool = &context.database->pool();
        runner.worker_id = worker_id;
        runner.lease_ttl = options.lease_ttl;
        runner.heartbeat_period = options.heartbeat_period;
        runner.clock = options.clock;
        // The runner takes only a string as failure, so the typed error is set aside by reference
        // for drain_once() to return.
        runner.dispatch = [this, &body_failure](const CaseWorkflowEvent& event) -> std::expected<void, std::string> {
            auto r = body ? body(event) : dispatch_case_import_outbox_event(context, event);
            if (r) return {};
            body_failure = r.error();
            return std::unexpected(std::string(r.error().text()));
        };

        for (const auto& space : *spaces) {
            // The cap keeps a long backlog in one space from holding up the rest: with 16 claims,
            // a space with 17 due events leaves one for the next pass.
            for (int i = 0; i < options.claims_per_space; ++i) {
                // Checked before a claim and not after it, so a claimed event runs to its end. A
                // stop counts as a successful pass.
                if (stopping()) return {};
                auto claimed = analysis_jobs::claim_next_due_outbox_event(*runner.pool, space, worker_id,
                                                                          options.lease_ttl, *options.clock);
                if (!claimed) return std::unexpected(report_case_import_persistence_failure("outbox_claim", claimed.error()));
                if (!*claimed) break;
                body_failure.reset();
                auto ran = analysis_jobs::run_claimed_outbox_event(runner, **claimed);
                if (!ran) return std::unexpected(report_case_import_persistence_failure(ran.error().operation, ran.error().error));
                if (body_failure) return std::unexpected(*body_failure);
            }
        }
        return {};
    }

    void pass() {
        auto r = drain_once();
        // Counted after the drain, failed or not, so passes() reports finished passes.
        passes.fetch_add(1);
        if (!r) base::append_diagnostic_log_line(fmt::format("[case-import-outbox] drain failed: {}", r.error().text()));
    }

    void loop() {
        // The interval's first tick is due at once: a second pass follows
        // the first, then one per interval or wake-up.
        auto next_tick = std::chrono::steady_clock::now();
        pass();
        for (;;) {
            bool woke = false;
            {
                std::unique_lock lock(mu);
                // The predicate reads the flag under mu, so a wake() that arrives during a pass is
                // still seen here and the wait returns at once. Several such wake-ups merge into
                // one pass.
                const auto w = cancel.wait_until(lock, cv, next_tick, [&] { return wake_pending || stop_requested; });
                if (stop_requested || w == core::WaitResult::Cancelled) break;
                woke = wake_pending;
                wake_pending = false;
            }
            // Only a timer pass moves the tick; a wake-up leaves the schedule alone. With a 10 s
            // interval and a tick due at 0 s but handled at 25 s, the sum of 10 s is already past,
            // so the next tick becomes 35 s and missed ones are not made up.
            if (!woke) {
                const auto now = std::chrono::steady_clock::now();
                next_tick += options.pass_interval;
                if (next_tick < now) next_tick = now + options.pass_interval;
            }
            pass();
        }
        running = false;
    }
};

CaseImportOutboxWorker::CaseImportOutboxWorker(CaseImportDispatchContext context, CaseImportOutboxWorkerOptions options,
                                               Body body)
    : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    impl_->options = options;
    if (!impl_->options.clock) impl_->options.clock = &core::system_clock_instance();
    impl_->body = std::move(body);
}

CaseImportOutboxWorker::~CaseImportOutboxWorker() { stop(); }

const std::string& CaseImportOutboxWorker::worker_id() const { return impl_->worker_id; }

std::expected<void, CaseImportError> CaseImportOutboxWorker::drain_once() { return impl_->drain_once(); }

std::expected<void, std::string> CaseImportOutboxWorker::start(const core::CancelToken& cancel) {
    std::lock_guard lock(impl_->mu);
    if (impl_->thread) return std::unexpected(std::string("案件导入后台任务已经在运行"));
    impl_->cancel = cancel;
    impl_->stop_requested = false;
    // Set before the spawn, so that a loop that ends quickly is not marked as running again
    // afterwards. The new thread's first stopping() waits for mu until this method returns.
    impl_->running = true;
    auto thread = core::spawn_named_thread("case-outbox", [impl = impl_.get()] { impl->loop(); });
    if (!thread) {
        impl_->running = false;
        return std::unexpected("案件导入后台任务无法启动: " + thread.error().text());
    }
    impl_->thread = std::move(*thread);
    return {};
}

void CaseImportOutboxWorker::wake() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->wake_pending = true;
    }
    impl_->cv.notify_all();
}

void CaseImportOutboxWorker::analysis_service_enabled() {
    if (impl_->context.database) {
        // The rows are made due before the wake-up, so the pass it triggers can claim them. A
        // failure here is only logged and the wake-up still happens.
        auto due = analysis_jobs::bring_forward_failed_analysis_handoffs(impl_->context.database->pool(),
                                                                         *impl_->options.clock);
        if (!due)
            base::append_diagnostic_log_line(
                fmt::format("[case-import-outbox] bring forward analysis hand-offs failed: {}", due.error().text()));
    }
    wake();
}

void CaseImportOutboxWorker::stop() {
    if (!impl_) return;
    std::optional<core::NamedThread> thread;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stop_requested = true;
        // The handle is moved out under the lock but joined outside it, because the loop needs mu
        // to see the stop request. A second stop() finds no thread and returns.
        thread = std::move(impl_->thread);
        impl_->thread.reset();
    }
    impl_->cv.notify_all();
    if (thread && thread->joinable()) thread->join();
}

bool CaseImportOutboxWorker::running() const { return impl_->running; }
int64_t CaseImportOutboxWorker::passes() const { return impl_->passes.load(); }

}  // namespace qm::case_import

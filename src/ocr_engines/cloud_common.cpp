/*
 * Implements the progress reports, cancellable waits and admission gates shared by the cloud OCR
 * clients, and sorts PaddleOCR submission answers. A job takes a permit from its service's gate,
 * holds it while it runs, and waits for a submit slot before sending. The outcome is fed back into
 * the gate: a rate limit pushes the next slot further away for all jobs of that gate, a success
 * clears the delay. Counters and times are guarded by the gate's mutex, which is released before
 * any pause.
 */
#include "ocr_engines/cloud_common.h"

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "ocr_engines/text_util.h"

namespace qm::ocr_engines {

using Clock = std::chrono::steady_clock;

void report_ocr_stage(const OcrProgressSink& sink, std::string_view stage) {
    send_ocr_progress(sink, OcrStageUpdate{std::nullopt, std::nullopt, std::string(stage), 0});
}

void send_ocr_progress(const OcrProgressSink& sink, OcrStageUpdate update) {
    if (!sink || !*sink) return;
    (void)sink->try_send(std::move(update));
}

bool pause_for(std::chrono::milliseconds d, const core::CancelToken& cancel) {
    // A zero or negative wait still reports a cancellation that has already happened.
    if (d.count() <= 0) return !cancel.is_cancelled();
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so only the time limit or the cancel ends the wait. The token
    // is asked afterwards, which makes the wait's own result unnecessary.
    const auto r = cancel.wait_for(lock, cv, d, [] { return false; });
    (void)r;
    return !cancel.is_cancelled();
}

OcrEngineGate& mineru_ocr_gate() {
    static OcrEngineGate gate(4, 2);
    return gate;
}

OcrEngineGate& paddle_ocr_gate() {
    // With as many heavy slots as jobs, large documents get no tighter limit here, unlike the gate
    // above with 4 and 2.
    static OcrEngineGate gate(4, 4);
    return gate;
}

// The job permit is taken first and kept while waiting for a heavy slot. A cancel during that wait
// returns nothing, and dropping the local permit gives the job back.
std::optional<OcrEngineGate::Permit> acquire_ocr_gate_permit(OcrEngineGate& gate, bool large_document,
                                                             const core::CancelToken& cancel) {
    auto job = gate.jobs_.acquire(cancel);
    if (!job) {
        if (job.error() == core::WaitError::Closed) std::abort();  // "OCR 在飞许可闸已关闭": never closed
        return std::nullopt;
    }
    OcrEngineGate::Permit permit{std::move(*job), nullptr};
    if (!large_document) return permit;
    // Large documents also need one of the fewer heavy slots.
    for (;;) {
        {
            std::lock_guard lock(gate.mu_);
            if (gate.heavy_in_flight_ < gate.heavy_capacity_) {
                ++gate.heavy_in_flight_;
                // A shared_ptr runs its deleter even for a null pointer, so the last copy returns
                // the slot. The deleter locks the gate's mutex and keeps a raw pointer to the
                // gate: the gate must outlive the permit, and a permit must not be dropped with
                // that mutex held.
                permit.heavy_slot = std::shared_ptr<void>(nullptr, [g = &gate](void*) {
                    std::lock_guard l(g->mu_);
                    --g->heavy_in_flight_;
                });
                return permit;
            }
        }
        if (!pause_for(gate.timing_.heavy_retry, cancel)) return std::nullopt;
    }
}

bool wait_ocr_gate_submit_slot(OcrEngineGate& gate, const core::CancelToken& cancel) {
    for (;;) {
        Clock::time_point ready;
        {
            std::lock_guard lock(gate.mu_);
            const auto now = Clock::now();
            ready = std::max(gate.last_submit_ + gate.timing_.least_spacing, gate.paused_until_);
            if (ready <= now) {
                // Claiming the slot under the same lock as the test keeps two waiters that wake
                // together from both passing; the second finds the new time and waits again.
                gate.last_submit_ = now;
                return true;
            }
        }
        // The cast drops fractions, so 0.4 ms left would become 0 and the loop would spin; the
        // extra millisecond prevents that.
        if (!pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(ready - Clock::now()) +
                           std::chrono::milliseconds(1),
                       cancel))
            return false;
    }
}

void note_ocr_gate_rate_limited(OcrEngineGate& gate) {
    std::lock_guard lock(gate.mu_);
    const std::uint32_t n = gate.rate_limited_in_a_row_++;
    // With the default unit of one second, limits in a row pause for 2, 4 and then 8 seconds. The
    // max below keeps a pause that already reaches further.
    const int factor = n == 0 ? 2 : n == 1 ? 4 : 8;
    gate.paused_until_ = std::max(gate.paused_until_, Clock::now() + gate.timing_.pause_unit * factor);
}

void note_ocr_gate_submit_ok(OcrEngineGate& gate) {
    std::lock_guard lock(gate.mu_);
    gate.rate_limited_in_a_row_ = 0;
    // A time in the past leaves only the least spacing to wait for.
    gate.paused_until_ = Clock::now() - std::chrono::seconds(1);
}

namespace {

bool has_transient_marker(std::string_view body) {
    for (std::string_view m : {"12002", "10010", "队列已满", "系统错误", "频率"})
        if (contains(body, m)) return true;
    return false;
}

bool has_quota_marker(std::string_view body) { return contains(body, "额度") || contains(body, "页数上限"); }

}  // namespace

bool paddle_daily_quota_exhausted(std::uint16_t status, std::string_view body) {
    // A transient marker rules out the quota verdict unless code 12001 is there too. After that a
    // 403 needs either sign, any other status needs both the code and a quota word.
    if (has_transient_marker(body) && !contains(body, "12001")) return false;
    if (status == 403) return contains(body, "12001") || has_quota_marker(body);
    return contains(body, "12001") && has_quota_marker(body);
}

PaddleSubmitVerdict classify_paddle_submit_response(std::string_view label, std::uint16_t status,
                                                    std::string_view body, std::uint32_t attempt) {
    const bool ok = status >= 200 && status < 300;
    // A 2xx status alone is not enough, as the body may carry an error code.
    if (ok && !contains(body, "12001") && !contains(body, "12002") && !contains(body, "10010")) return PaddleAccepted{};
    const std::string snippet = excerpt(body, 300);
    // Tested before the retry rules, since a body with 12001 may also hold a transient marker and
    // would otherwise be retried.
    if (paddle_daily_quota_exhausted(status, body))
        return PaddleFailed{fmt::format("{} 当日页数上限已用完(HTTP {}, code 12001): {}", label, status, snippet)};
    if (status != 429 && status != 503 && !has_transient_marker(body))
        return PaddleFailed{fmt::format("提交任务 HTTP {}: {}", status, snippet)};
    // Attempts count from 0: 0, 1 and 2 wait 2, 4 and 8 seconds, and attempt 3 fails.
    if (attempt <= 2) return PaddleRetryAfter{attempt == 0 ? 2u : attempt == 1 ? 4u : 8u};
    return PaddleFailed{fmt::format("提交任务 HTTP {}: {}（已在同一家退避重试 {} 次）", status, snippet, attempt)};
}

}  // namespace qm::ocr_engines

/*
 * Paces the starts of cloud OCR requests and sorts a submission answer into accepted, retry later
 * or failed. A caller takes a permit through acquire_ocr_gate_permit, which also waits for the
 * start slot, and then reports the service's answer with one of the two note functions. Those move
 * the pause that later starts must sit out. The spacing and pause state is guarded by mu_, the
 * day's page count is atomic, and two semaphores bound the requests in flight. Holding the
 * returned permit is what keeps a request counted.
 */
#include "case/ocr_engines/cloud_common.h"

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "case/ocr_engines/text_util.h"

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
    if (d.count() <= 0) return !cancel.is_cancelled();
    std::mutex mu;
    std::condition_variable cv;
    // The mutex and condition variable are local and nobody notifies them. They exist because the
    // cancellable wait needs a pair, and the predicate stays false so that a wake-up without cause
    // cannot end the pause early.
    std::unique_lock lock(mu);
    const auto r = cancel.wait_for(lock, cv, d, [] { return false; });
    (void)r;
    return !cancel.is_cancelled();
}

// timing_ must be set before the body runs, because now() reads its clock. The 60 s head start
// covers the first request as long as least_spacing is not longer than that.
OcrEngineGate::OcrEngineGate(std::size_t permits, std::size_t busy_lane_limit, OcrGateTiming timing,
                             std::int64_t day_page_threshold)
    : jobs_(permits), busy_lanes_(busy_lane_limit), day_page_threshold_(day_page_threshold),
      timing_(std::move(timing)) {
    // As if the last start and the last pause were long past: the first
    // request never waits.
    last_submit_ = paused_until_ = now() - std::chrono::seconds(60);
}

Clock::time_point OcrEngineGate::now() const { return timing_.clock ? timing_.clock->steady_now() : Clock::now(); }

bool OcrEngineGate::sleep(std::chrono::milliseconds d, const core::CancelToken& cancel) const {
    return timing_.sleep ? timing_.sleep(d, cancel) : pause_for(d, cancel);
}

void OcrEngineGate::add_pages_today(std::int64_t pages) {
    if (pages < 1) return;
    std::int64_t held = pages_today_.load();
    // A failed exchange reloads held, so the sum is recomputed from the newest count. The
    // comparison runs before the addition to avoid signed overflow: with held at max - 1 and pages
    // at 10, held exceeds max - 10 and max is stored.
    while (!pages_today_.compare_exchange_weak(
        held, held > std::numeric_limits<std::int64_t>::max() - pages ? std::numeric_limits<std::int64_t>::max()
                                                                       : held + pages)) {
    }
}

OcrEngineGate& mineru_ocr_gate() {
    static OcrEngineGate gate(4, 3, OcrGateTiming{std::chrono::milliseconds(1400)}, 1000);
    return gate;
}

OcrEngineGate& paddle_ocr_gate() {
    // The threshold keeps its default, the int64 maximum, which no count can exceed, so the daily
    // cap stays out of force for this gate.
    static OcrEngineGate gate(4, 4, OcrGateTiming{std::chrono::milliseconds(500)});
    return gate;
}

std::optional<OcrEngineGate::Permit> acquire_ocr_gate_permit(OcrEngineGate& gate, bool large_document,
                                                             const core::CancelToken& cancel) {
    // Read once: a call that began under the cap keeps to it while it waits.
    const bool capped = gate.pages_today_.load() > gate.day_page_threshold_;
    for (;;) {
        auto job = gate.jobs_.acquire(cancel);
        if (!job) {
            if (job.error() == core::WaitError::Closed) std::abort();  // "OCR 在飞许可闸已关闭": never closed
            return std::nullopt;
        }
        OcrEngineGate::Permit permit{std::move(*job), {}};
        if (capped && !large_document) {
            // Must not block here: the job permit is already held, and waiting on a lane would
            // keep it from a large document.
            if (auto lane = gate.busy_lanes_.try_acquire()) {
                permit.busy_lane = std::move(*lane);
            } else {
                // The lanes of ordinary documents are full: give the permit
                // back while waiting, so a large document can take it.
                permit = OcrEngineGate::Permit{};
                if (!gate.sleep(gate.timing_.busy_lane_retry, cancel)) return std::nullopt;
                continue;
            }
        }
        // The permit stays held during this wait, so a request waiting for its turn already counts
        // as in flight. On cancellation the permit is dropped with the local.
        if (!wait_ocr_gate_submit_slot(gate, cancel)) return std::nullopt;
        return permit;
    }
}

bool wait_ocr_gate_submit_slot(OcrEngineGate& gate, const core::CancelToken& cancel) {
    for (;;) {
        Clock::duration wait{};
        {
            // The test and the write to last_submit_ share one lock, so two callers cannot claim
            // the same slot. A caller that slept must loop and test again, since another may have
            // started meanwhile.
            std::lock_guard lock(gate.mu_);
            const auto now = gate.now();
            const auto elapsed = now > gate.last_submit_ ? now - gate.last_submit_ : Clock::duration::zero();
            if (elapsed >= gate.timing_.least_spacing && now >= gate.paused_until_) {
                gate.last_submit_ = now;
                return true;
            }
            // The longer of the two remaining waits counts. With 1400 ms spacing, 400 ms elapsed
            // and 2000 ms of pause left, max(1000, 2000) gives 2000 ms.
            wait = std::max(elapsed < gate.timing_.least_spacing ? gate.timing_.least_spacing - elapsed
                                                                  : Clock::duration::zero(),
                            gate.paused_until_ > now ? gate.paused_until_ - now : Clock::duration::zero());
        }
        // Never sleeps with the lock held, so other callers can decide meanwhile.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
        if (ms.count() > 0 && !gate.sleep(ms, cancel)) return false;
        if (cancel.is_cancelled()) return false;
    }
}

void note_ocr_gate_rate_limited(OcrEngineGate& gate) {
    std::lock_guard lock(gate.mu_);
    const std::uint32_t n = gate.rate_limited_in_a_row_++;
    const int factor = n == 0 ? 2 : n == 1 ? 4 : 8;
    // The max keeps a later refusal with a smaller factor from shortening a pause that already
    // reaches further.
    gate.paused_until_ = std::max(gate.paused_until_, gate.now() + gate.timing_.pause_unit * factor);
}

// Restarts the growth at factor 2 and ends the current pause. A caller already asleep finishes its
// sleep before it sees the change.
void note_ocr_gate_submit_ok(OcrEngineGate& gate) {
    std::lock_guard lock(gate.mu_);
    gate.rate_limited_in_a_row_ = 0;
    gate.paused_until_ = gate.now() - std::chrono::seconds(1);
}

namespace {

bool has_transient_marker(std::string_view body) {
    for (std::string_view m : {"12002", "10010", "队列已满", "系统错误", "频率"})
        if (contains(body, m)) return true;
    return false;
}

bool has_quota_marker(std::string_view body) { return contains(body, "额度") || contains(body, "页数上限"); }

}  // namespace

// Code 12001 outweighs a transient marker. A 403 needs the code or a quota phrase, while other
// statuses need both: a 429 that mentions just 额度 is not counted as exhausted.
bool paddle_daily_quota_exhausted(std::uint16_t status, std::string_view body) {
    if (has_transient_marker(body) && !contains(body, "12001")) return false;
    if (status == 403) return contains(body, "12001") || has_quota_marker(body);
    return contains(body, "12001") && has_quota_marker(body);
}

PaddleSubmitVerdict classify_paddle_submit_response(std::string_view label, std::uint16_t status,
                                                    std::string_view body, std::uint32_t attempt) {
    const bool ok = status >= 200 && status < 300;
    // A 2xx status alone is not acceptance, because the body can still carry an error code.
    if (ok && !contains(body, "12001") && !contains(body, "12002") && !contains(body, "10010")) return PaddleAccepted{};
    const std::string snippet = excerpt(body, 300);
    // Must precede the retry branch: an exhausted quota sent with status 429 would otherwise be
    // retried.
    if (paddle_daily_quota_exhausted(status, body))
        return PaddleFailed{fmt::format("{} 当日页数上限已用完(HTTP {}, code 12001): {}", label, status, snippet)};
    if (status != 429 && status != 503 && !has_transient_marker(body))
        return PaddleFailed{fmt::format("提交任务 HTTP {}: {}", status, snippet)};
    // attempt counts from 0, so attempts 0, 1 and 2 wait 2, 4 and 8 s, and attempt 3 fails for
    // good.
    if (attempt <= 2) return PaddleRetryAfter{attempt == 0 ? 2u : attempt == 1 ? 4u : 8u};
    return PaddleFailed{fmt::format("提交任务 HTTP {}: {}（已在同一家退避重试 {} 次）", status, snippet, attempt)};
}

}  // namespace qm::ocr_engines

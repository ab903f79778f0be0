// What the cloud OCR clients share: the stage reports of a running call,
// the process-wide admission gates of the job services, the classification
// of a PaddleOCR-family submission answer, and cancellable waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/core/cancel.h"
#include "foundation/core/channel.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"

namespace qm::ocr_engines {

struct OcrStageUpdate {
    std::optional<std::int64_t> done;
    std::optional<std::int64_t> total;
    std::string stage;
    std::uint64_t elapsed_secs = 0;
    bool operator==(const OcrStageUpdate&) const = default;
};

// The sending end of an unbounded channel, or nothing.
using OcrProgressSink = std::optional<core::Sender<OcrStageUpdate>>;

// Sends {stage, no counts, 0 s}; never fails, never waits.
void report_ocr_stage(const OcrProgressSink& sink, std::string_view stage);
// Sends a poll update as it is; a closed receiver drops it.
void send_ocr_progress(const OcrProgressSink& sink, OcrStageUpdate update);

// Waits `d` unless `cancel` fires first; false when cancelled.
bool pause_for(std::chrono::milliseconds d, const core::CancelToken& cancel);

// ---------------------------------------------------------------- the gates

// The pacing of one gate. Tests shorten it, or pass a clock of their own
// with a sleep that moves it.
struct OcrGateTiming {
    std::chrono::milliseconds least_spacing{std::chrono::milliseconds(500)};  // between two starts
    std::chrono::milliseconds pause_unit{std::chrono::seconds(1)};  // ×2, ×4, ×8 after 429s
    std::chrono::milliseconds busy_lane_retry{std::chrono::milliseconds(20)};
    const core::Clock* clock = nullptr;  // null: the real clock
    // Waits the time unless cancelled first (false then); empty: pause_for.
    std::function<bool(std::chrono::milliseconds, const core::CancelToken&)> sleep;
};

// The admission of one cloud OCR service: a fixed number of requests in
// flight, a least spacing between two starts, a back-off after the service
// refused for overload, and a daily soft cap: once the service has read more
// than `day_page_threshold` pages today, ordinary documents may hold only
// `busy_lane_limit` of the permits, so that one stays free for the
// documents that only this service takes.
class OcrEngineGate {
public:
    OcrEngineGate(std::size_t permits, std::size_t busy_lane_limit, OcrGateTiming timing = {},
                  std::int64_t day_page_threshold = std::numeric_limits<std::int64_t>::max());

    struct Permit {
        core::Semaphore::Permit job;
        core::Semaphore::Permit busy_lane;  // given back first, when one was taken
    };

    core::Semaphore& jobs() { return jobs_; }
    const OcrGateTiming& timing() const { return timing_; }

    // Pages the service read today; set from the attempts ledger and raised
    // by each successful run, from outside.
    std::int64_t pages_today() const { return pages_today_.load(); }
    void set_pages_today(std::int64_t pages) { pages_today_.store(pages); }
    // Adds a positive count, saturating; a count below 1 adds nothing.
    void add_pages_today(std::int64_t pages);

private:
    friend std::optional<Permit> acquire_ocr_gate_permit(OcrEngineGate&, bool, const core::CancelToken&);
    friend bool wait_ocr_gate_submit_slot(OcrEngineGate&, const core::CancelToken&);
    friend void note_ocr_gate_rate_limited(OcrEngineGate&);
    friend void note_ocr_gate_submit_ok(OcrEngineGate&);

    std::chrono::steady_clock::time_point now() const;
    bool sleep(std::chrono::milliseconds d, const core::CancelToken& cancel) const;

    core::Semaphore jobs_;
    core::Semaphore busy_lanes_;  // the lanes of ordinary documents under the cap
    std::int64_t day_page_threshold_;
    OcrGateTiming timing_;
    std::atomic<std::int64_t> pages_today_{0};
    std::mutex mu_;
    std::uint32_t rate_limited_in_a_row_ = 0;
    std::chrono::steady_clock::time_point paused_until_{};
    std::chrono::steady_clock::time_point last_submit_{};
};

// The process-wide gates: MinerU (4 permits, 3 for ordinary documents above
// 1,000 pages today, 1.4 s apart) and PaddleOCR (4 permits, 0.5 s apart,
// shared by PaddleOCR-VL and PP-OCRv6).
OcrEngineGate& mineru_ocr_gate();
OcrEngineGate& paddle_ocr_gate();

// Waits for a permit, then, while the soft cap is in force, for one of the
// lanes of ordinary documents unless `large_document` (a document that only
// this service takes), then for the request's turn. None only when cancelled.
std::optional<OcrEngineGate::Permit> acquire_ocr_gate_permit(OcrEngineGate& gate, bool large_document,
                                                             const core::CancelToken& cancel);
// Waits until the spacing and the back-off allow a start, and records it.
bool wait_ocr_gate_submit_slot(OcrEngineGate& gate, const core::CancelToken& cancel);
void note_ocr_gate_rate_limited(OcrEngineGate& gate);
void note_ocr_gate_submit_ok(OcrEngineGate& gate);

// ---------------------------------------------------------------- PaddleOCR submissions

struct PaddleAccepted {};
struct PaddleRetryAfter {
    std::uint64_t secs = 0;
};
struct PaddleFailed {
    std::string message;
};
using PaddleSubmitVerdict = std::variant<PaddleAccepted, PaddleRetryAfter, PaddleFailed>;

bool paddle_daily_quota_exhausted(std::uint16_t status, std::string_view body);
PaddleSubmitVerdict classify_paddle_submit_response(std::string_view label, std::uint16_t status,
                                                    std::string_view body, std::uint32_t attempt);

}  // namespace qm::ocr_engines

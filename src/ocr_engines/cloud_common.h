// What the cloud OCR clients share: the stage reports of a running call,
// the process-wide admission gates of the job services, the classification
// of a PaddleOCR-family submission answer, and cancellable waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/cancel.h"
#include "core/channel.h"
#include "core/sync.h"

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

// The pacing of one gate; tests shorten it.
struct OcrGateTiming {
    std::chrono::milliseconds least_spacing{std::chrono::milliseconds(500)};
    std::chrono::milliseconds pause_unit{std::chrono::seconds(1)};  // ×2, ×4, ×8 after 429s
    std::chrono::milliseconds heavy_retry{std::chrono::milliseconds(20)};
};

class OcrEngineGate {
public:
    OcrEngineGate(std::size_t permits, std::size_t heavy_permits, OcrGateTiming timing = {})
        : jobs_(permits), heavy_capacity_(heavy_permits), timing_(timing) {}

    struct Permit {
        core::Semaphore::Permit job;
        std::shared_ptr<void> heavy_slot;  // returns the large-document slot when dropped
    };

    core::Semaphore& jobs() { return jobs_; }
    const OcrGateTiming& timing() const { return timing_; }

private:
    friend std::optional<Permit> acquire_ocr_gate_permit(OcrEngineGate&, bool, const core::CancelToken&);
    friend bool wait_ocr_gate_submit_slot(OcrEngineGate&, const core::CancelToken&);
    friend void note_ocr_gate_rate_limited(OcrEngineGate&);
    friend void note_ocr_gate_submit_ok(OcrEngineGate&);

    core::Semaphore jobs_;
    std::mutex mu_;
    std::size_t heavy_capacity_;
    std::size_t heavy_in_flight_ = 0;
    std::uint32_t rate_limited_in_a_row_ = 0;
    std::chrono::steady_clock::time_point paused_until_{};
    std::chrono::steady_clock::time_point last_submit_{};
    OcrGateTiming timing_;
};

// The process-wide gates: MinerU (4 jobs), PaddleOCR (4 jobs, shared by
// PaddleOCR-VL and PP-OCRv6).
OcrEngineGate& mineru_ocr_gate();
OcrEngineGate& paddle_ocr_gate();

// None only when cancelled.
std::optional<OcrEngineGate::Permit> acquire_ocr_gate_permit(OcrEngineGate& gate, bool large_document,
                                                             const core::CancelToken& cancel);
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

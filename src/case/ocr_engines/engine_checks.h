// The checks of the local engines that the settings page runs: the
// speech-to-text endpoint, the local OCR box (and its gateway), the state of
// the transcription engine and its warm-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "case/ocr_engines/engine_context.h"

namespace qm::ocr_engines {

struct AsrEngineJob {
    std::optional<std::string> id, stage;
    std::optional<std::int64_t> stage_index, stage_total, chunks_done, chunks_total;
    std::optional<double> duration_sec, elapsed_sec, eta_sec;
    std::optional<std::string> speaker_scope;
};

struct AsrEngineHealth {
    std::string engine = "unknown";
    std::optional<std::string> model;
    std::optional<bool> busy;
    std::optional<std::int64_t> queue_depth, idle_stop_after_sec;
    std::optional<std::string> last_used;
    std::optional<std::int64_t> warmup_eta_sec;
    std::optional<AsrEngineJob> job;
    std::optional<std::string> last_error;
};

AsrEngineHealth parse_asr_engine_health(std::string_view body);
std::string asr_warmup_reason_code(std::string_view failure);
std::string transcription_health_url(std::string_view endpoint, bool hub);
std::string transcription_models_url(std::string_view endpoint);

// The status of the local box as the user reads it (hub wording for a gateway).
std::string local_box_status_error_text(int status, std::string_view body, bool hub);

// Time limits of the checks; tests shorten them.
struct EngineCheckTimeouts {
    std::chrono::milliseconds verify{std::chrono::seconds(15)};
    std::chrono::milliseconds status{std::chrono::seconds(5)};
    std::chrono::milliseconds warmup{std::chrono::seconds(10)};
};

// RFC 3339 time of the successful check, UTC "+00:00".
std::expected<std::string, std::string> verify_transcription_endpoint(const EngineContext& ctx,
                                                                      std::string_view provider,
                                                                      std::string_view endpoint,
                                                                      const EngineCheckTimeouts& t = {},
                                                                      const core::CancelToken& cancel = core::CancelToken::never());
std::expected<void, std::string> verify_local_ocr_endpoint(const EngineContext& ctx, std::string_view endpoint,
                                                           const EngineCheckTimeouts& t = {},
                                                           const core::CancelToken& cancel = core::CancelToken::never());
// The TranscriptionEngineStatus object; fails only when the settings cannot be read.
std::expected<core::Json, std::string> transcription_engine_status(const EngineContext& ctx,
                                                                   const EngineCheckTimeouts& t = {},
                                                                   const core::CancelToken& cancel = core::CancelToken::never());
std::expected<void, std::string> warmup_transcription_engine(const EngineContext& ctx,
                                                             const EngineCheckTimeouts& t = {},
                                                             const core::CancelToken& cancel = core::CancelToken::never());
// Starts the warm-up of the home box in the background and returns at once.
void warm_up_asr_engine(const EngineContext& ctx, const EngineCheckTimeouts& t = {});
// The background task itself (for the caller that already runs on a worker).
void run_asr_warmup_task(const EngineContext& ctx, std::string endpoint, const EngineCheckTimeouts& t = {});

}  // namespace qm::ocr_engines

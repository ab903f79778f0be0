// Re-recognition and transcription requests: queueing a content version
// for another recognition, settling the request, and the transcription of
// a case's audio material.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "foundation/settings/settings_record.h"

namespace qm::ocr {

enum class ReocrEnqueueKind { Queued, AlreadyQueued, InFlight };
struct ReocrEnqueueOutcome {
    std::string request_id;
    ReocrEnqueueKind kind = ReocrEnqueueKind::Queued;
};

// A claim without a readable time, or older than 1,200 s, was left by a closed program.
bool is_reocr_claim_stale(const std::optional<std::string>& claimed_at, core::SystemTime now);
std::expected<ReocrEnqueueOutcome, std::string> enqueue_reocr_request(
    db::Pool& pool, std::string_view data_space_id, std::string_view material_root_id,
    std::string_view document_link_id, const core::Clock& clock = core::system_clock_instance());
// Moves an open request to "consumed" or "failed" on the caller's transaction;
// a request that is no longer open gives kReocrRequestNotOpen with
// "重新识别请求状态已变化", a database failure kReocrRequestDbFailed.
inline constexpr std::string_view kReocrRequestNotOpen = "reocr_request_not_open";
inline constexpr std::string_view kReocrRequestDbFailed = "reocr_request_db_failed";
std::expected<void, base::CodedError> settle_reocr_request(db::Connection& conn, std::string_view id,
                                                      std::string_view data_space_id, std::string_view state,
                                                      const std::optional<std::string>& reason);
// The recognition stage's settlement: a request settled meanwhile is logged, not an error.
std::expected<void, std::string> mark_reocr_request_consumed(db::Connection& conn, std::string_view id,
                                                             std::string_view data_space_id);
bool is_audio_file_name(std::string_view name);
// The request key of a material that has no document link yet (its
// recognition failed before it was linked), by its path in the root; the
// recognition stage claims it when it reaches that material.
std::string source_reocr_key(std::string_view material_root_id, std::string_view relative_path);

// Starts a new analysis round of a case (rescan and reanalysis), so that a
// waiting request is taken up after the case's analysis has finished. Held
// as managed state by the application when it can start one. It answers what
// 重新分析 answers ({status, caseFileId, analysisJobId, rescan}), or the
// failure text of 重新分析.
struct CaseReanalysisStarter {
    std::function<std::expected<nlohmann::ordered_json, std::string>(std::string_view data_space_id,
                                                                     std::string_view case_file_id)>
        start;
};

struct TranscriptionRequestDeps {
    db::Pool* pool = nullptr;
    // Null: no round is started and the request waits for the next analysis.
    std::function<std::expected<void, std::string>(std::string_view data_space_id, std::string_view case_file_id)>
        start_reanalysis;
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    std::function<void()> warm_up;  // readies the speech engine; may be empty
    // The host's one data space (null: resolved from the database).
    std::function<std::expected<std::string, std::string>()> data_space;
};
// The answer of `request_case_material_transcription` ({status, requestId, message}) or the rejection text.
std::expected<nlohmann::ordered_json, std::string> request_case_material_transcription(
    const TranscriptionRequestDeps& deps, std::string_view case_file_id, std::string_view inventory_ref);

}  // namespace qm::ocr

// The speech-to-text client: the channel in force and its target, which
// endpoints may be used, the request of one transcription and the one lane
// that lets a single recording upload at a time in the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/sync.h"
#include "foundation/credentials/secret_lease.h"
#include "case/ocr_engines/engine_context.h"

namespace qm::ocr_engines {

// "cloud", "reradivi" or "off".
std::string effective_transcription_provider(const settings::Settings& s);

struct TranscriptionTarget {
    std::string endpoint;
    std::string model;
    std::string_view label;  // "云端服务" / "家里推理盒子"
};
std::optional<TranscriptionTarget> transcription_endpoint_config(const settings::Settings& s);

bool transcription_endpoint_allowed(std::string_view endpoint);
std::string transcription_endpoint_error_message(std::string_view endpoint);

// The text fields after "file", in their order.
std::vector<std::pair<std::string, std::string>> transcription_form_fields(std::string_view model,
                                                                         std::optional<std::string_view> prompt);
std::string transcription_http_error_text(int status, std::string_view body, bool hub);
std::string transcription_request_url(std::string_view endpoint);

inline constexpr std::uint64_t kLargestRecording = 524'288'000;
// 60 s per whole MiB, clamped to 300..13,500 s, plus 900 s.
std::chrono::seconds transcription_request_timeout(std::uint64_t size_bytes);

// One permit for the whole process, never closed.
core::Semaphore& transcription_lane();

struct RecordingTranscription {
    std::filesystem::path path;
    std::string display_name;
    // The size the scan recorded: it sets the size cap and the time limit; a
    // negative one is refused.
    std::int64_t recorded_size = 0;
    // The merged hot words (party names, the user's, the library's); none or
    // blank sends no prompt.
    std::optional<std::string> prompt;
    // Replaces the size-based time limit (tests).
    std::optional<std::chrono::milliseconds> request_timeout;
    // The transcript's time stamp; null: now in UTC.
    std::function<std::string()> now_text;
};

// The cloud channel's key out of its lease: a consumed, expired or wrongly
// bound lease is refused with the lease's own text, a secret that is not
// UTF-8 with "转录凭据不是有效 UTF-8"; every copy of the secret but the
// returned key is wiped.
std::expected<std::string, std::string> consume_transcription_key_lease(
    credentials::SecretLease& lease, const credentials::SecretLeaseBinding& presented,
    const core::Clock& clock = core::system_clock_instance());

// The whole road of one recording: channel, key, checks, upload through the
// lane, answer, formatted transcript. The failures of the request and its
// answer carry "ocr_provider_error: ", a missing channel or cloud key
// "ocr_provider_unavailable: ".
std::expected<std::string, std::string> transcribe_recording(const EngineContext& ctx,
                                                             const RecordingTranscription& request,
                                                             const core::CancelToken& cancel = core::CancelToken::never());

}  // namespace qm::ocr_engines

// Proving an OCR engine key against its service with one harmless
// authenticated request, storing it valid, and recording the OCR capability
// activation bound to exactly that revision. All calls block: run them on a
// pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/core/time.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/credential_broker.h"

namespace qm::db {
class V5Database;
}

namespace qm::verify {

inline constexpr std::string_view kPaddleOcrProviderId = "ocr.paddle_vl";
inline constexpr std::string_view kMineruProviderId = "ocr.mineru";
inline constexpr std::string_view kPaddleOcrBuiltinBase = "https://aistudio.baidu.com";
inline constexpr std::string_view kMineruBuiltinBase = "https://mineru.net";

// ---------------------------------------------------------------- the probes

struct OcrProbeOutcome {
    bool ok = false;
    std::string message;
};

struct OcrProbeOptions {
    std::string base_url;  // scheme and host of the engine's service
    std::chrono::milliseconds timeout{8000};
};

// The service's error code: the first of "code", "errCode", "errorCode",
// "error_code" that is a string or an integer, as text.
std::optional<std::string> probe_error_code(std::string_view body);
std::optional<std::string> json_error_code(const nlohmann::ordered_json& value);
// Opens like a JSON web token or a common secret key.
bool looks_like_mineru_token(std::string_view token);
// The placeholder task's "not found" answer proves the token.
bool mineru_probe_says_task_missing(int status, std::string_view body);
bool paddleocr_probe_says_job_missing(int status, std::string_view body);

OcrProbeOutcome probe_paddle_ocr(std::string_view key, const OcrProbeOptions& options);
OcrProbeOutcome probe_mineru(std::string_view key, const OcrProbeOptions& options);

// ---------------------------------------------------------------- the command

struct OcrActivationRequest {
    std::string provider_id;
    std::string secret_input;  // wiped by the call
    std::optional<std::string> credential_handle;
    std::optional<int64_t> credential_revision;
};

struct OcrServiceBases {
    std::string paddle_ocr{kPaddleOcrBuiltinBase};
    std::string mineru{kMineruBuiltinBase};
    std::chrono::milliseconds timeout{8000};
};
// The settings' addresses where set, else the built-in ones.
OcrServiceBases ocr_service_bases_from_settings();

std::expected<nlohmann::ordered_json, std::string> verify_and_activate_ocr(
    const credentials::CredentialBroker& broker, const db::V5Database& db, OcrActivationRequest request,
    const OcrServiceBases& bases, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::verify

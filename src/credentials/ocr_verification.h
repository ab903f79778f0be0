// Proving an OCR engine key against its service with one harmless
// authenticated request, storing it valid, and recording the OCR capability
// activation bound to exactly that revision. Also the small reads and writes
// of the capability activation rows that the credential services share.
// All calls block: run them on a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"
#include "credentials/credential_broker.h"

namespace qm::db {
class V5Database;
}

namespace qm::credentials {

inline constexpr std::string_view kPaddleOcrProviderId = "ocr.paddle_vl";
inline constexpr std::string_view kMineruProviderId = "ocr.mineru";
inline constexpr std::string_view kPaddleOcrBuiltinBase = "https://aistudio.baidu.com";
inline constexpr std::string_view kMineruBuiltinBase = "https://mineru.net";

// ---------------------------------------------------------------- capability activation rows

struct CapabilityActivationError {
    enum class Kind { Corrupt, Database, CredentialMetadata, Message, Other };
    Kind kind = Kind::Other;
    std::string detail;
    static CapabilityActivationError message(std::string text) { return {Kind::Message, std::move(text)}; }
};
// "能力激活数据损坏", "能力激活数据库失败", "凭据元数据读取失败", a carried
// message as it is, anything else after the personal-information redaction.
std::string capability_activation_error_text(const CapabilityActivationError& error);

struct CapabilityActivation {
    std::string data_space_id;
    std::string capability_id;  // "pi" or "ocr"
    std::string provider_id;
    std::optional<std::string> model_id;
    std::string config_fingerprint;
    std::optional<std::string> credential_handle;
    std::optional<int64_t> credential_revision;
    std::string status;
    std::string verification_method;
    std::string verification_receipt_id;
    std::string verified_at;
};

// The v1 fingerprint (no endpoint) or the v3 one (with an endpoint descriptor).
std::string capability_config_fingerprint(std::string_view capability, std::string_view provider_id,
                                          const std::optional<std::string>& model_id,
                                          const std::optional<std::string>& endpoint,
                                          const std::optional<std::pair<std::string, int64_t>>& binding);

// Whether a stored activation still proves the current configuration: the
// same capability, provider and credential binding, and for a provider with
// an endpoint descriptor (the user's own endpoint) a fingerprint over that
// very descriptor (the current v3 form, or the v2 form of older rows).
// Without a descriptor the model and fingerprint are not compared: a
// built-in provider's activation belongs to its credential revision.
bool capability_config_matches(const CapabilityActivation& stored, std::string_view capability,
                               std::string_view provider_id,
                               const std::optional<std::pair<std::string, int64_t>>& binding,
                               const std::optional<std::string>& endpoint_descriptor);

// The one data space's id, or its Chinese refusal.
std::expected<std::string, std::string> resolve_capability_activation_data_space(const db::V5Database& db);
std::expected<std::optional<CapabilityActivation>, CapabilityActivationError> load_capability_activation(
    const db::V5Database& db, std::string_view data_space_id, std::string_view capability_id,
    std::string_view provider_id);
// Inserts the row, or replaces every column but created_at.
std::expected<void, CapabilityActivationError> save_capability_activation(
    const db::V5Database& db, const CapabilityActivation& activation,
    const core::Clock& clock = core::system_clock_instance());

nlohmann::ordered_json capability_activation_view(const CapabilityActivation& activation);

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
    const CredentialBroker& broker, const db::V5Database& db, OcrActivationRequest request,
    const OcrServiceBases& bases, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials

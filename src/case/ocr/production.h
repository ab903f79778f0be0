// The production OCR stage: one attempt of an engine for a content version,
// the OCR port the source views use, the execution grant that permits the
// attempt, and the breaker and credential checks before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/cancel.h"
#include "foundation/core/time.h"
#include "case/materials/source_view_production.h"
#include "case/ocr/breaker.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/route.h"
#include "case/ocr_engines/ocr_engines.h"

namespace qm::ocr {

struct ProductionOcrContext {
    // Cancelled: the engine call stops where it waits and the attempt fails.
    core::CancelToken cancel = core::CancelToken::never();
    bool has_fallback = false;
    std::uint64_t queue_wait_limit_s = 60;
    std::uint64_t time_budget_s = 900;
    ocr_engines::OcrProgressSink progress;
    bool wait_for_lane = false;
    bool free_lane_second_flag = true;
    std::string run_id;  // the run on whose behalf the key is leased
    std::string engine;  // "mineru-precision", "paddle-vl", "ppocrv6", "textin-xparse-free", "local-box-paddle-vl"
};

struct OcrArtifactText {
    std::string text;  // cleaned, never blank
    std::string text_sha256;
    std::vector<materials::DoubtfulLine> doubtful = {};  // placed in `text`
};

// Every failure text starts with its class ("ocr_provider_error", "ocr_provider_quota_exhausted",
// "ocr_provider_unavailable", "ocr_lane_busy"); none carries the key.
std::expected<OcrArtifactText, std::string> run_production_ocr_attempt(const ProductionOcrContext& ctx,
                                                                       const std::filesystem::path& path,
                                                                       const materials::OcrExecutionIdentity& key,
                                                                       const OcrEngineCalls& calls);

// The OCR port the source views use: one attempt with the identity's engine.
class ProductionOcrPort final : public materials::OcrPort {
public:
    explicit ProductionOcrPort(OcrEngineCalls calls = default_ocr_engine_calls());
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const std::filesystem::path& source_path,
                                                                      std::string_view file_name,
                                                                      const materials::OcrExecutionIdentity& identity,
                                                                      const materials::OcrExecutionGrant& grant,
                                                                      const core::CancelToken& cancel) override;
    // The engines' progress is relayed to `progress` while the call runs.
    std::expected<materials::OcrExecutionResult, std::string> run_ocr_with_progress(
        const std::filesystem::path& source_path, std::string_view file_name,
        const materials::OcrExecutionIdentity& identity, const materials::OcrExecutionGrant& grant,
        const core::CancelToken& cancel, const Progress& progress) override;

private:
    OcrEngineCalls calls_;
};

// The permission to recognise one content version again with one engine.
struct OcrExecutionGrant {
    std::string grant_id;       // UUID v4, hyphenated lower case
    std::string run_id;         // the run's UUID, hyphenated lower case
    std::string data_space_id;
    std::string binding;        // what the grant is for, as its issuer names it
    std::string connector_id;   // the engine's connector ("builtin.ocr-paddle-vl", ...)
    std::string engine_id;
    std::string effect;         // "reextract_document"
    materials::OcrExecutionIdentity key;
    std::uint64_t attempts = 0;  // the issuer's two counters; both must be non-zero
    std::uint64_t uses = 0;
    core::SystemTime expires_at{};
};
// The grant unchanged when its key is well formed, its seven texts are not
// blank and both counters are non-zero; the key check's own text, or
// "OCR execution grant binding 不完整", otherwise.
std::expected<OcrExecutionGrant, std::string> new_ocr_execution_grant(OcrExecutionGrant grant);
// A fresh grant for the key's engine: a new id, the run id in lower case,
// effect "reextract_document", both counters 1, valid 1,800 s from `now`.
std::expected<OcrExecutionGrant, std::string> build_ocr_execution_grant(std::string_view run_id,
                                                                        std::string_view data_space_id,
                                                                        std::string_view binding,
                                                                        const materials::OcrExecutionIdentity& key,
                                                                        core::SystemTime now);
// What an engine is to produce under a grant: the run reference the grant
// was issued for, the content's data space, document, link, hash, state and
// size (a content not yet linked names its document and link as pending).
struct OcrGrantContent {
    std::string run_ref;
    std::string data_space_id;
    std::string document_id;
    std::string document_link_id;
    std::string source_sha256;
    std::string verification_state;
    std::uint64_t byte_size = 0;
};
inline constexpr std::string_view kOcrGrantMismatch = "OCR execution grant 已失效或与当前 run/content/capability 不匹配";
// Passes when the grant's ids, effect and connector are not blank, both
// counters are non-zero, it was issued for this run reference, data space
// and engine with exactly the current key, the content names its ids, and
// `now` is before its expiry; kOcrGrantMismatch otherwise.
std::expected<void, std::string> check_ocr_execution_grant(const OcrExecutionGrant& grant,
                                                           const OcrGrantContent& content,
                                                           const materials::OcrExecutionIdentity& current,
                                                           core::SystemTime now);
// The pause notice of a keyed engine ("mineru-precision", "paddle-vl",
// "ppocrv6") whose breaker holds back the provider's verified activation
// `stamp` (null breaker: the process-wide one); none when the engine may be
// called, and for the keyless engines.
std::optional<std::string> ocr_breaker_notice(std::string_view engine_id, const OcrKeyStamp& stamp,
                                              std::chrono::steady_clock::time_point now,
                                              OcrProviderBreaker* breaker = nullptr);
// The connector of a production engine; empty for an engine we do not know.
std::string_view ocr_engine_connector_id(std::string_view engine_id);
// The credential key of a production engine; empty for an engine we do not know.
std::string_view ocr_engine_credential_key(std::string_view engine_id);

// The credential side of an attempt alone: the engine's usable, verified
// credential and the OCR activation bound to it (none when either is
// missing), or a text starting "ocr_provider_unavailable: " when the store,
// the broker or the activation failed. No breaker, no lease.
std::expected<std::optional<OcrKeyStamp>, std::string> resolve_verified_ocr_activation(std::string_view engine_id,
                                                                                      const OcrEngineCalls& calls);
std::expected<std::optional<OcrKeyStamp>, std::string> resolve_verified_ocr_activation(std::string_view engine_id);

}  // namespace qm::ocr

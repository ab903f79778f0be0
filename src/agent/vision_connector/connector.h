// The vision connector: one picture of a case material and one question
// sent to a vision-capable chat-completions model, and its answer read as a
// small JSON observation. The picture and its text are untrusted material:
// the request says so, and an answer is taken only when it fits the fixed
// observation shape. Every call blocks: run it on a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/core/cancel.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/settings/box_profile.h"

namespace qm::vision_connector {

using Json = nlohmann::ordered_json;

// The model to ask.
struct VisionModelConfig {
    std::optional<settings::BoxProfile> profile;  // the model's request profile, when it has one
    std::string endpoint;                         // the full chat-completions address
    std::string model;
    std::string provider_id;
    bool is_deepseek = false;  // the provider id is exactly "deepseek"
};

// The DeepSeek model the vision steps fall back to, at the DeepSeek base of
// the build's service settings.
VisionModelConfig deepseek_fallback_vision_config();
VisionModelConfig deepseek_fallback_vision_config(std::string_view deepseek_base);

// The limits of one call.
struct VisionRequestOptions {
    std::chrono::milliseconds timeout{30'000};  // the whole exchange
    std::size_t max_items = 12;                 // items kept per list
    std::size_t max_item_chars = 600;           // characters kept per item
    std::uint32_t base_max_tokens = 2048;
    bool strict_transcription = false;
    // Looks at one picture: the workbench, the DeepSeek preflight, a material's annotation.
    static VisionRequestOptions default_preset() { return {}; }
    // A full transcription of one page.
    static VisionRequestOptions transcription_preset() { return {std::chrono::seconds(90), 400, 4000, 4096, true}; }
};

// The accepted, normalised answer.
struct VisionObservation {
    std::string provider;
    std::string model;
    std::vector<std::string> observations;
    std::vector<std::string> visible_text;
    std::vector<std::string> uncertainties;
    std::string recommended_review;
};
Json vision_observation_json(const VisionObservation& observation);

struct VisionError {
    enum class Kind {
        Disabled,
        InvalidQuestion,
        InvalidResponse,
        InvalidResponseDetail,
        TruncatedResponse,
        InvalidImage,
        Unauthorized,
        InsufficientCredits,
        RateLimited,
        UpstreamUnavailable,
        Network,
        TranscriptionOverflow,
    };
    Kind kind = Kind::Disabled;
    std::string detail;  // the whole message of InvalidResponseDetail
};
// "Disabled", "InvalidQuestion", ... as the call logs them.
std::string_view vision_error_kind_name(VisionError::Kind kind);
// The user's sentence for each kind.
std::string vision_error_message(const VisionError& error);

template <class T>
using VisionResult = std::expected<T, VisionError>;

// The chat-completions body: the instruction that marks the picture as
// material, the picture as a data URL, a JSON answer asked for, thinking off.
VisionResult<Json> build_vision_request_body(const VisionModelConfig& config, std::string_view image,
                                             std::string_view mime_type, std::string_view question,
                                             const VisionRequestOptions& options);
// The output budget before the profile's own cap: the base, or for a
// reasoning model whose profile lets the program size its output a share of
// its window (at most 16,384).
std::uint32_t vision_max_tokens(std::uint32_t base, const std::optional<settings::BoxProfile>& profile,
                                bool deepseek_or_glm);
// The answer of a successful exchange read into the observation.
VisionResult<VisionObservation> parse_vision_response(std::string_view provider_id, std::string_view model,
                                                      const Json& answer, const VisionRequestOptions& options);
// Refuses a fallback that is not enabled, a bad question or picture before a
// key is touched (the body is built and dropped).
VisionResult<void> preflight_deepseek_vision(bool enabled, std::string_view image, std::string_view mime_type,
                                             std::string_view question);

// What an exchange takes besides the request.
struct VisionExchange {
    core::CancelToken cancel = core::CancelToken::never();
    // A custom model's box profile is refreshed in the background on a call.
    bool refresh_box_profile = true;
};

// One POST to the config's endpoint; the decoded JSON of a 2xx answer of at
// most 512 KiB. No redirect is followed; a blank key sends no authorisation.
VisionResult<Json> send_vision_request(const VisionModelConfig& config, std::string_view key, const Json& body,
                                       const VisionRequestOptions& options, const VisionExchange& exchange = {});
// Body, exchange and answer reading in one.
VisionResult<VisionObservation> observe_image(const VisionModelConfig& config, std::string_view key,
                                              std::string_view image, std::string_view mime_type,
                                              std::string_view question, const VisionRequestOptions& options,
                                              const VisionExchange& exchange = {});
VisionResult<VisionObservation> observe_image_with_model(const VisionModelConfig& config, std::string_view key,
                                                         std::string_view image, std::string_view mime_type,
                                                         std::string_view question, const VisionExchange& exchange = {});
VisionResult<VisionObservation> observe_image_with_deepseek_fallback(bool enabled, std::string_view key,
                                                                     std::string_view image, std::string_view mime_type,
                                                                     std::string_view question,
                                                                     const VisionExchange& exchange = {});

// ---------------------------------------------------------------- the workbench's vision port

// The stored credential the workbench leases: the source names it (its
// provider and, pinned, its handle).
struct VisionCredentialBinding {
    credentials::CredentialSource source;
};
// The run on whose behalf the key is leased (a UUID text).
struct VisionRunBinding {
    std::string run_id;
};

// A refusal of the workbench's look: its sentence, and whether it came
// before any request left (no binding, or the key could not be leased or read).
struct WorkbenchVisionFailure {
    std::string message;
    bool before_request = false;
};

// The workbench's look at one picture through the DeepSeek fallback model,
// with the lawyer's DeepSeek key leased for the one request.
class DeepSeekVisionPort {
public:
    std::expected<VisionObservation, WorkbenchVisionFailure> observe_image_for_workbench(
        bool enabled, std::string_view image, std::string_view mime_type, std::string_view question,
        const std::optional<VisionCredentialBinding>& credential, const std::optional<VisionRunBinding>& run,
        const VisionExchange& exchange = {}) const;
};

}  // namespace qm::vision_connector

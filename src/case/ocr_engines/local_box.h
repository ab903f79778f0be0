// The user's own recognition box, reached directly or through the unified
// gateway ("hub") in front of it: where to post, which key to send, the one
// upload of a file, and the checks of its address.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "case/ocr_box_companion/ocr_box_companion.h"
#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "case/ocr_engines/engine_context.h"

namespace qm::ocr_engines {

// One custom AI model profile as the engine clients see it.
struct CustomModelProfile {
    std::string id;
    std::string endpoint;
};

// The first profile whose endpoint has the origin of `endpoint`: the active
// one first, then the saved ones in their order.
std::optional<CustomModelProfile> find_custom_model_profile_for_endpoint(const settings::Settings& settings,
                                                                         std::string_view endpoint);
// The same over freshly loaded settings; unreadable settings match nothing.
std::optional<CustomModelProfile> find_custom_model_profile_for_endpoint(const EngineContext& ctx,
                                                                         std::string_view endpoint);
bool endpoint_matches_custom_model_profile(const EngineContext& ctx, std::string_view endpoint);

std::expected<std::string, std::string> read_custom_profile_hub_key(const EngineContext& ctx,
                                                                    std::string_view profile_id);
// None when no profile matches the endpoint.
KeyLookup hub_key_for_endpoint(const EngineContext& ctx, std::string_view endpoint);

struct LocalOcrBoxTarget {
    std::string url;
    bool is_hub = false;
    std::optional<std::string> api_key;
};

// Address and hub flag from the endpoint, a matching profile's endpoint and
// whether the box has its own key.
std::pair<std::string, bool> local_ocr_box_url(std::string_view endpoint,
                                               std::optional<std::string_view> profile_endpoint, bool has_own_key);

std::expected<LocalOcrBoxTarget, std::string> resolve_local_ocr_box_target(const EngineContext& ctx,
                                                                           std::string_view endpoint);

struct ReradIviResponse {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after_secs;
    std::string body;
};

enum class ReradIviErrorKind { Transport = 0, ClientSetup = 1, InputFile = 2 };

struct ReradIviError {
    std::string message;
    ReradIviErrorKind kind = ReradIviErrorKind::Transport;
    bool connect_failed = false;
    // Filled by the engine chain when it turns an HTTP answer into this record.
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after_secs;
    std::optional<std::string> detail;

    static ReradIviError of(ReradIviErrorKind kind, std::string message, bool connect_failed = false) {
        ReradIviError e;
        e.message = std::move(message);
        e.kind = kind;
        e.connect_failed = connect_failed;
        return e;
    }
};

struct LocalBoxUpload {
    std::filesystem::path path;
    std::string url;
    std::optional<std::string> api_key;
    std::optional<std::uint64_t> max_wait_secs;  // X-OCR-Max-Wait
    std::chrono::milliseconds client_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds request_timeout{std::chrono::seconds(180)};
};

std::expected<ReradIviResponse, ReradIviError> post_file_to_local_ocr_box(
    const LocalBoxUpload& upload, const core::CancelToken& cancel = core::CancelToken::never());

// Where a request for our own box's address goes instead: the box the
// program started, and the key that box checks.
using LocalBoxRoute = ocr_box_companion::OwnBoxRoute;

// Asked before any request leaves for a box: the program installs the route
// of its own box's address to the box it started (nothing for any other
// address), which `start` starts when it does not run. A refusal's text is
// the request's error; nothing is sent.
using LocalBoxUploadGuard =
    std::function<std::expected<std::optional<LocalBoxRoute>, std::string>(std::string_view url, bool start)>;
void set_local_box_upload_guard(LocalBoxUploadGuard guard);
// The guard's route for `url`: nothing when no guard is installed or the
// address is not our box's.
std::expected<std::optional<LocalBoxRoute>, std::string> route_local_box_request(std::string_view url, bool start = true);

// The `retry-after` value as whole seconds: visible ASCII or tabs, then an
// unsigned decimal with an optional "+" after trimming; else none.
std::optional<std::uint64_t> parse_retry_after_secs(std::string_view value);

std::string local_ocr_health_url(std::string_view endpoint);
std::string local_box_transport_error_text(const core::HttpError& error);
std::expected<void, std::string> validate_local_ocr_endpoint(std::string_view endpoint);

}  // namespace qm::ocr_engines

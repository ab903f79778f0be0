// The update check: this build's update target, the update manifest that
// the update sites publish for it, the rule for the addresses a manifest may
// name, version comparison, and the check itself (primary site, then
// mirror). A check never fails as a call: every failure ends in the `error`
// of its UpdateCheckResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/variant.h"
#include "foundation/core/cancel.h"
#include "foundation/core/semver.h"
#include "foundation/core/json.h"

namespace qm::core {
class HttpClientBuilder;
}

namespace qm::updates {

// The platform half of the update target and of the unsupported-platform text.
inline constexpr std::string_view kUpdateOsName = "linux";
inline constexpr std::string_view kUpdateArchName = "x86_64";

// Where updates come from. The built-in values are the release's; tests
// pass their own (a fake on 127.0.0.1 with its port and a test key).
struct UpdateSources {
    std::string primary_base;  // scheme, host and optional port, no path
    std::string mirror_base;
    // Base64 of the minisign public-key file text that packages are signed for.
    std::string public_key;
    // A PEM file of trusted roots for the update sites; empty: the system store.
    std::string ca_file;
};
const UpdateSources& builtin_update_sources();

// The two manifest addresses, primary first, with the target filled in.
std::vector<std::string> manifest_urls(const UpdateSources& sources, std::string_view target);

// "stable-linux-x86_64" for the stable variant; none for any other.
std::optional<std::string> update_target_for_variant(base::AppVariant variant);
// The target of this build's variant; none when the variant is not stable or unknown.
std::optional<std::string> update_target();

// https, on one of the two update hosts at their port (443 for the built-in
// ones), with a path that starts with "/quillmark/".
bool is_allowed_update_url(std::string_view url, const UpdateSources& sources = builtin_update_sources());

struct UpdateManifest {
    std::string version;
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
    std::optional<std::string> download_url;
    std::string channel = "stable";  // the only channel
    std::string target;
};
// Decodes a manifest body (object or array form); the error is the decoder's text.
std::expected<UpdateManifest, std::string> decode_update_manifest(std::string_view body);

using core::compare_semver;
using core::parse_semver;
using core::SemVer;

struct UpdateCheckResult {
    std::string current;
    std::optional<std::string> latest;
    bool has_update = false;
    std::optional<std::string> released_at;
    std::optional<std::string> notes;
    std::optional<std::string> download_url;
    std::optional<std::string> channel;
    std::optional<std::string> updater_target;
    std::optional<std::string> error;
    bool operator==(const UpdateCheckResult&) const = default;
};
core::Json to_json(const UpdateCheckResult& result);

UpdateCheckResult update_check_error_result(std::string current, std::optional<std::string> target,
                                            std::string error);
// Validates a fetched manifest (or passes the fetch's failure text on).
UpdateCheckResult build_update_check_result(std::string current, std::string target,
                                            const std::expected<UpdateManifest, std::string>& fetched,
                                            const UpdateSources& sources = builtin_update_sources());

// "当前平台不在自动更新支持范围:linux-x86_64"
std::string unsupported_platform_text();

struct UpdateCheckOptions {
    std::chrono::milliseconds request_timeout{15'000};
    std::chrono::milliseconds retry_wait{3'000};  // before the second try on the primary site
    // Called once when every attempt failed (the "partial" update event).
    std::function<void()> on_all_failed;
};

// The whole check: the manifest from the primary site (two tries), then the
// mirror (one), evaluated against `current`. `builder` carries the proxy.
UpdateCheckResult check_for_update(std::string_view current, std::optional<std::string> target,
                                   const core::HttpClientBuilder& builder, const UpdateSources& sources,
                                   const UpdateCheckOptions& options = {},
                                   const core::CancelToken& cancel = core::CancelToken::never());

}  // namespace qm::updates

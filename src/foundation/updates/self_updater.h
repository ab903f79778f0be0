// The program's own updater: finds the package that the update sites offer
// for a target, downloads it with per-chunk progress and checks its
// signature; and the two flows built on it, pre-downloading a package into
// the cache and installing a cached one once the sites confirm it.
//
// Installing is not supported on this platform yet: the install step
// answers the unsupported-platform text, and the cached package stays.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/core/time.h"
#include "foundation/updates/update_cache.h"
#include "foundation/updates/update_check.h"

namespace qm::updates {

// What the flows need from their surroundings; tests pass a fake site.
struct UpdaterContext {
    UpdateSources sources = builtin_update_sources();
    core::HttpClientBuilder builder;  // carries the proxy of the settings
    std::string current_version;
    std::chrono::milliseconds request_timeout{15'000};
    std::uint64_t max_package_bytes = 1ull << 30;
    const core::Clock* clock = &core::system_clock_instance();
};

// A check that found nothing usable; `transient` failures (network, I/O,
// the manifest could not be fetched) keep a cached package.
struct UpdateFailure {
    std::string text;
    bool transient = false;
};

struct PredownloadProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;  // 0 when the server announces no length
};
core::Json to_json(const PredownloadProgress& progress);

using ProgressSink = std::function<void(const PredownloadProgress&)>;

// The manifest that the sites offer for `target`, when it is newer than
// the running version and names exactly `hinted_version`.
std::expected<UpdateManifest, UpdateFailure> check_matching_update(const UpdaterContext& ctx, std::string_view target,
                                                                   std::string_view hinted_version,
                                                                   const core::CancelToken& cancel);

// The package bytes; the error is the updater's text.
std::expected<std::string, std::string> download_update(const UpdaterContext& ctx, const UpdateManifest& update,
                                                         const ProgressSink& progress,
                                                         const core::CancelToken& cancel);
// The error is the updater's text.
std::expected<void, std::string> install_update_package(const UpdateManifest& update, std::string_view package);

std::expected<CachedPackageInfo, std::string> predownload_to_disk(const UpdaterContext& ctx,
                                                                  const std::filesystem::path& cache_folder,
                                                                  std::string_view target, std::string_view version,
                                                                  const ProgressSink& progress,
                                                                  const core::CancelToken& cancel);
std::expected<void, std::string> install_cached_update(const UpdaterContext& ctx,
                                                       const std::filesystem::path& cache_folder,
                                                       std::string_view target, std::string_view version,
                                                       const core::CancelToken& cancel);

}  // namespace qm::updates

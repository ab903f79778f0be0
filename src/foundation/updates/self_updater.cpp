#include "foundation/updates/self_updater.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"

namespace qm::updates {

namespace {

std::optional<std::uint64_t> plain_decimal(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::expected<core::HttpClient, std::string> build_client(const UpdaterContext& ctx) {
    core::HttpClientBuilder builder = ctx.builder;
    builder.timeout(ctx.request_timeout).max_response_bytes(ctx.max_package_bytes);
    if (!ctx.sources.ca_file.empty()) builder.ca_file(ctx.sources.ca_file);
    auto client = builder.build();
    if (!client) return std::unexpected(client.error().text());
    return std::move(*client);
}

}  // namespace

core::Json to_json(const PredownloadProgress& p) {
    core::Json j = core::Json::object();
    j["downloaded"] = p.downloaded;
    j["total"] = p.total;
    return j;
}

std::expected<UpdateManifest, UpdateFailure> check_matching_update(const UpdaterContext& ctx, std::string_view target,
                                                                   std::string_view hinted_version,
                                                                   const core::CancelToken& cancel) {
    auto client = build_client(ctx);
    if (!client) return std::unexpected(UpdateFailure{fmt::format("初始化更新器失败: {}", client.error()), false});
    const auto check_failed = [](std::string text, bool transient) {
        return std::unexpected(UpdateFailure{fmt::format("检查更新源失败: {}", text), transient});
    };
    // The updater's check: each site once; a fetch that fails moves on, a
    // manifest that does not hold ends the check.
    std::optional<std::string> fetch_error;
    std::optional<UpdateManifest> manifest;
    for (const std::string& url : manifest_urls(ctx.sources, target)) {
        auto request = core::HttpRequest::get(url);
        request.header("Accept", "application/json")
            .header("User-Agent", fmt::format("QuillMark/{}", ctx.current_version));
        auto response = client->send(request, cancel);
        if (!response) {
            fetch_error = fmt::format("Could not fetch a valid release JSON from the remote: {}", response.error().text());
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            fetch_error = fmt::format("Could not fetch a valid release JSON from the remote: status {}",
                                      core::status_with_reason(response->status));
            continue;
        }
        auto decoded = decode_update_manifest(response->body);
        if (!decoded) return check_failed(fmt::format("Invalid release JSON: {}", decoded.error()), false);
        manifest = std::move(*decoded);
        break;
    }
    if (!manifest) return check_failed(fetch_error.value_or("no update endpoint"), true);
    const UpdateCheckResult evaluated = build_update_check_result(ctx.current_version, std::string(target), *manifest, ctx.sources);
    if (evaluated.error) return check_failed(*evaluated.error, false);
    if (!evaluated.has_update) return std::unexpected(UpdateFailure{"更新源没有比当前更新的版本", false});
    if (manifest->version != hinted_version)
        return std::unexpected(UpdateFailure{
            fmt::format("更新源指向的版本({})与提示的版本({})不一致,先重新检查更新", manifest->version, hinted_version), false});
    return std::move(*manifest);
}

std::expected<std::string, std::string> download_update(const UpdaterContext& ctx, const UpdateManifest& update,
                                                         const ProgressSink& progress,
                                                         const core::CancelToken& cancel) {
    auto client = build_client(ctx);
    if (!client) return std::unexpected(client.error());
    auto request = core::HttpRequest::get(update.url);
    request.header("Accept", "application/octet-stream")
        .header("User-Agent", fmt::format("QuillMark/{}", ctx.current_version));
    std::uint64_t downloaded = 0;
    request.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders& headers) {
        downloaded += chunk.size();
        std::uint64_t total = 0;
        if (auto it = headers.find("content-length"); it != headers.end()) total = plain_decimal(it->second).value_or(0);
        if (progress) progress(PredownloadProgress{downloaded, total});
    };
    auto response = client->send(request, cancel);
    if (!response) return std::unexpected(response.error().text());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("Download request failed with status: {}", core::status_with_reason(response->status)));
    // The updater checks what it downloaded before anyone sees it.
    if (auto ok = verify_update_signature(response->body, update.signature, ctx.sources.public_key); !ok)
        return std::unexpected(ok.error());
    return std::move(response->body);
}

std::expected<void, std::string> install_update_package(const UpdateManifest&, std::string_view) {
    return std::unexpected(unsupported_platform_text());
}

std::expected<CachedPackageInfo, std::string> predownload_to_disk(const UpdaterContext& ctx,
                                                                  const std::filesystem::path& folder,
                                                                  std::string_view target, std::string_view version,
                                                                  const ProgressSink& progress,
                                                                  const core::CancelToken& cancel) {
    if (auto cached = cached_update_package(folder, version, target, ctx.sources.public_key)) return *cached;
    auto update = check_matching_update(ctx, target, version, cancel);
    if (!update) return std::unexpected(update.error().text);
    auto package = download_update(ctx, *update, progress, cancel);
    if (!package) return std::unexpected(fmt::format("下载更新包失败: {}", package.error()));
    if (auto ok = verify_update_signature(*package, update->signature, ctx.sources.public_key); !ok)
        return std::unexpected(ok.error());
    CachedUpdateMeta meta{update->version,       std::string(target), core::sha256_hex(*package),
                          package->size(),       update->signature,   core::now_rfc3339(*ctx.clock)};
    if (auto stored = store_cached_update(folder, meta, *package); !stored) return std::unexpected(stored.error());
    prune_update_cache(folder, meta.version, target);
    base::append_diagnostic_log_line(
        fmt::format("[update-cache] 预下载已落盘 version={} bytes={}", meta.version, meta.bytes));
    return CachedPackageInfo{meta.version, meta.bytes};
}

std::expected<void, std::string> install_cached_update(const UpdaterContext& ctx, const std::filesystem::path& folder,
                                                       std::string_view target, std::string_view version,
                                                       const core::CancelToken& cancel) {
    auto cached = load_verified_cached_update(folder, version, target, ctx.sources.public_key);
    if (!cached)
        return std::unexpected(
            std::string("本机没有可用的已下载更新包(可能已损坏并被清理),请改用「立即更新」在线下载"));
    auto update = check_matching_update(ctx, target, version, cancel);
    if (!update) {
        if (!update.error().transient) discard_cached_update(folder, version, target);
        return std::unexpected(update.error().text);
    }
    if (update->signature != cached->meta.signature) {
        discard_cached_update(folder, version, target);
        return std::unexpected(std::string("更新源里的包已更换,已丢弃本机旧缓存,请重新下载"));
    }
    if (auto ok = install_update_package(*update, cached->package); !ok)
        return std::unexpected(fmt::format("安装更新失败: {}", ok.error()));
    return {};
}

}  // namespace qm::updates

/*
 * Decides where a file for the recognition box goes and with which key, then posts it. A settings
 * endpoint is first turned into a target: the box's own key wins, otherwise a custom model profile
 * of the same origin lends its key, and either of them makes the address a hub. The upload then
 * asks the installed guard, which may replace address and key or refuse, before the file is opened
 * or a connection made. The guard is the one piece of shared state and sits behind a mutex. Health
 * address, address check and Retry-After parsing are plain functions of their input.
 */
#include "case/ocr_engines/local_box.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "case/ocr_engines/text_util.h"
#include "case/ocr_engines/upload.h"
#include "foundation/core/trim.h"

namespace qm::ocr_engines {

namespace {

bool same_origin(std::string_view a, std::string_view b) {
    auto x = core::parse_url_shape(a);
    auto y = core::parse_url_shape(b);
    if (!x || !y) return false;
    return x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

}  // namespace

std::optional<CustomModelProfile> find_custom_model_profile_for_endpoint(const settings::Settings& s,
                                                                         std::string_view endpoint) {
    const std::string active = settings::custom_llm_active_id_or_default(s);
    auto usable = [&](const std::optional<std::string>& e) {
        return e && !core::trim(*e).empty() && same_origin(core::trim(*e), core::trim(endpoint));
    };
    // The active profile's endpoint is the settings' own, or its saved entry's.
    std::optional<std::string> active_endpoint = s.custom_llm_endpoint;
    // A blank endpoint counts as missing. If no saved entry has the active id, the value stays
    // missing or blank and the check below turns it down.
    if (!active_endpoint || core::trim(*active_endpoint).empty()) {
        for (const auto& p : s.custom_llm_saved)
            if (p.id == active) active_endpoint = p.endpoint;
    }
    if (usable(active_endpoint)) return CustomModelProfile{active, std::string(core::trim(*active_endpoint))};
    for (const auto& p : s.custom_llm_saved) {
        // The active profile was settled above. When the settings have an endpoint of their own,
        // the one in the active saved entry is therefore not considered, even if it would match.
        if (p.id == active) continue;
        if (usable(p.endpoint)) return CustomModelProfile{p.id, std::string(core::trim(*p.endpoint))};
    }
    return std::nullopt;
}

std::optional<CustomModelProfile> find_custom_model_profile_for_endpoint(const EngineContext& ctx,
                                                                         std::string_view endpoint) {
    auto s = ctx.load_settings();
    // The load error is dropped, so a caller cannot tell unreadable settings from an endpoint
    // without a profile.
    if (!s) return std::nullopt;
    return find_custom_model_profile_for_endpoint(*s, endpoint);
}

bool endpoint_matches_custom_model_profile(const EngineContext& ctx, std::string_view endpoint) {
    return find_custom_model_profile_for_endpoint(ctx, endpoint).has_value();
}

std::expected<std::string, std::string> read_custom_profile_hub_key(const EngineContext& ctx,
                                                                    std::string_view profile_id) {
    return ctx.keys.profile_key(profile_id);
}

// An error here means that a profile matched but its key could not be read, which callers must
// keep apart from the empty result.
KeyLookup hub_key_for_endpoint(const EngineContext& ctx, std::string_view endpoint) {
    auto profile = find_custom_model_profile_for_endpoint(ctx, endpoint);
    if (!profile) return std::nullopt;
    auto key = read_custom_profile_hub_key(ctx, profile->id);
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
}

std::pair<std::string, bool> local_ocr_box_url(std::string_view endpoint,
                                               std::optional<std::string_view> profile_endpoint, bool has_own_key) {
    const std::string_view e = core::trim(endpoint);
    const bool profile_match = profile_endpoint && !core::trim(*profile_endpoint).empty() &&
                               same_origin(core::trim(*profile_endpoint), e);
    if (has_own_key || profile_match) {
        std::string_view base = without_trailing_slashes(e);
        if (base.ends_with("/v1/ocr")) base = strip_suffix(base, "/v1/ocr");
        else base = strip_suffix(base, "/ocr");
        base = without_trailing_slashes(base);
        base = without_trailing_slashes(strip_suffix(base, "/v1"));
        return {std::string(base) + "/v1/ocr", true};
    }
    const std::string_view base = without_trailing_slashes(e);
    // Without a key the path is kept as written and gains /ocr if it lacks it. An endpoint ending
    // in /v1 thus also becomes /v1/ocr, but with the flag false: the address alone does not tell a
    // hub from a box.
    if (base.ends_with("/ocr")) return {std::string(base), false};
    return {std::string(base) + "/ocr", false};
}

std::expected<LocalOcrBoxTarget, std::string> resolve_local_ocr_box_target(const EngineContext& ctx,
                                                                           std::string_view endpoint) {
    // A failed read stops here instead of counting as no key, which would send the request to the
    // box without one.
    auto own = ctx.keys.local_box_key();
    if (!own) return std::unexpected(own.error());
    auto profile = find_custom_model_profile_for_endpoint(ctx, endpoint);
    std::optional<std::string_view> profile_endpoint;
    if (profile) profile_endpoint = profile->endpoint;
    // A profile found above has the endpoint's origin, so it passes the same test in
    // local_ocr_box_url and the flag comes back true.
    auto [url, hub] = local_ocr_box_url(endpoint, profile_endpoint, own->has_value());
    LocalOcrBoxTarget target{std::move(url), hub, std::nullopt};
    // The outer layer of own is the read and the inner one the key. With an own key the profile's
    // key is not even read; with neither, the target keeps an empty api_key.
    if (*own) {
        target.api_key = std::move(**own);
    } else if (profile) {
        auto key = read_custom_profile_hub_key(ctx, profile->id);
        if (!key) return std::unexpected(key.error());
        target.api_key = std::move(*key);
    }
    return target;
}

std::optional<std::uint64_t> parse_retry_after_secs(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    value = core::trim(value, core::is_space_or_tab);
    // from_chars takes no plus sign, so one is removed: "+5" gives 5, and a lone "+" leaves
    // nothing.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    // The whole text must be used up: "1.5" stops at the point and is refused. So is
    // 18446744073709551616, one more than 64 bits hold.
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
}

std::string local_box_transport_error_text(const core::HttpError& error) {
    // A connect that runs out of time is both a timeout and a connect failure, so the order of
    // these tests decides that it reads as a timeout.
    if (error.is_timeout()) return "等待网关响应超时（5090 冷启动首份约需 2.5 分钟，大 PDF 更久）";
    if (error.is_connect()) return "连不上网关（检查地址、Tailscale 是否在线，或该机器是否关机）";
    return "网络请求失败（详见日志）";
}

namespace {

std::mutex& upload_guard_mutex() {
    static std::mutex mu;
    return mu;
}

LocalBoxUploadGuard& upload_guard() {
    static LocalBoxUploadGuard guard;
    return guard;
}

}  // namespace

void set_local_box_upload_guard(LocalBoxUploadGuard guard) {
    std::lock_guard lock(upload_guard_mutex());
    upload_guard() = std::move(guard);
}

std::expected<std::optional<LocalBoxRoute>, std::string> route_local_box_request(std::string_view url, bool start) {
    LocalBoxUploadGuard guard;
    {
        // The guard is copied under the lock and called outside it, because it may start a box and
        // take long, and other requests would wait meanwhile. A guard that has just been replaced
        // can therefore still be running, and what it refers to must outlive that call.
        std::lock_guard lock(upload_guard_mutex());
        guard = upload_guard();
    }
    if (!guard) return std::nullopt;
    return guard(url, start);
}

std::expected<ReradIviResponse, ReradIviError> post_file_to_local_ocr_box(const LocalBoxUpload& original,
                                                                          const core::CancelToken& cancel) {
    auto route = route_local_box_request(original.url);
    if (!route) return std::unexpected(ReradIviError::of(ReradIviErrorKind::ClientSetup, route.error()));
    LocalBoxUpload upload = original;
    // Address and key are replaced together, so the key from the settings does not travel to the
    // routed box.
    if (*route) {
        upload.url = std::move((*route)->url);
        upload.api_key = std::move((*route)->key);
    }
    const auto name = file_name_text(upload.path);
    if (!name) return std::unexpected(ReradIviError::of(ReradIviErrorKind::InputFile, "文件名解析失败"));
    auto client = core::http_client_builder_for_url(upload.url).timeout(upload.client_timeout).build();
    if (!client)
        return std::unexpected(ReradIviError::of(ReradIviErrorKind::ClientSetup, "HTTP 客户端创建失败: " + client.error().text()));
    auto file = open_upload_file(upload.path);
    if (!file) return std::unexpected(ReradIviError::of(ReradIviErrorKind::InputFile, file.error()));

    MultipartBody form = multipart_form_body({FormPart{"file", {}, *name}}, *file);
    core::HttpRequest request = core::HttpRequest::make("POST", upload.url);
    request.body_source = form.source;
    request.timeout = upload.request_timeout;
    request.header("Content-Type", form.content_type);
    if (upload.api_key) request.header("Authorization", "Bearer " + *upload.api_key);
    if (upload.max_wait_secs) request.header("X-OCR-Max-Wait", std::to_string(*upload.max_wait_secs));

    // Just a missing answer is an error here. An HTTP status such as 429 or 500 is returned as a
    // response for the caller to judge.
    auto response = client->send(request, cancel);
    if (!response) {
        return std::unexpected(ReradIviError::of(ReradIviErrorKind::Transport,
                                                 "提交家里 OCR 失败: " + local_box_transport_error_text(response.error()),
                                                 response.error().is_connect()));
    }
    ReradIviResponse out;
    out.status = static_cast<std::uint16_t>(response->status);
    if (auto ra = response->header("retry-after")) out.retry_after_secs = parse_retry_after_secs(*ra);
    out.body = core::to_valid_utf8_lossy(response->body);
    return out;
}

std::string local_ocr_health_url(std::string_view endpoint) {
    std::string_view e = without_trailing_slashes(core::trim(endpoint));
    for (std::string_view ending : {"/v1/ocr", "/ocr", "/v1"}) {
        if (e.ends_with(ending)) e = without_trailing_slashes(strip_suffix(e, ending));
    }
    return std::string(e) + "/health";
}

std::expected<void, std::string> validate_local_ocr_endpoint(std::string_view endpoint) {
    const std::string_view e = core::trim(endpoint);
    if (e.empty()) return std::unexpected(std::string("本地 OCR 请填写服务地址，例如 http://100.64.0.8:8893"));
    auto shape = core::parse_url_shape(e);
    if (!shape) return std::unexpected(std::string("本地 OCR 地址不是有效 URL"));
    // These refusals come before the look at the scheme, so they hold for HTTPS addresses too.
    if (shape->has_userinfo) return std::unexpected(std::string("本地 OCR 地址不得包含用户名、密码或 Token"));
    if (shape->has_query || shape->has_fragment)
        return std::unexpected(std::string("本地 OCR 地址不得包含 query 或 fragment"));
    if (shape->scheme == "https") return {};
    if (shape->scheme == "http" && !shape->host.empty() && core::is_local_network_host(shape->host)) return {};
    return std::unexpected(std::string("本地 OCR 必须使用 HTTPS，或本机/局域网/Tailscale 上的 HTTP"));
}

}  // namespace qm::ocr_engines

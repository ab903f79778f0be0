/*
 * Builds the sources' HTTP client and fetches pages by GET, form POST or JSON POST. The three
 * fetch functions differ only in the request they prepare; send_page sends it and judges the
 * answer for all of them. Its checks run in a fixed order: transport error, status, size, then the
 * rate-limit wording. A caller gets either valid UTF-8 text or a BidRadarError that carries the
 * source's name and the URL.
 */
#include "enforcement/bid_radar/source_fetch.h"

#include <fmt/format.h>

#include <chrono>

#include "enforcement/bid_radar/source_text.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

// Shared by both ways of hitting the limit, the client's own cap and the check on a received body,
// so they read the same.
std::string too_large_text(std::string_view url) {
    return fmt::format("{} 响应超过 {} 字节安全上限", url, kMaxPageBytes);
}

std::expected<std::string, BidRadarError> send_page(const core::HttpClient& client, std::string_view source_name,
                                                    core::HttpRequest request, const core::CancelToken& cancel) {
    const std::string name(source_name);
    const std::string url = request.url;
    auto response = client.send(request, cancel);
    if (!response) {
        if (response.error().too_large) return std::unexpected(BidRadarError::fetch(name, too_large_text(url)));
        auto error = BidRadarError::fetch(name, url + "：" + response.error().text());
        // A cancelled request says nothing about the site, so it must not mark the site as
        // unreachable even if the connection had failed.
        error.unreachable = response.error().connect_failed && !response.error().is_cancelled();
        return std::unexpected(std::move(error));
    }
    // The body of a refused status is not examined, so a rate-limit page sent with a 503 is
    // reported as HTTP 503 and not as rate limited.
    if (response->status < 200 || response->status > 299) {
        auto error = BidRadarError::fetch(name, fmt::format("{} 返回 HTTP {}", url, response->status));
        error.http_status = static_cast<int>(response->status);
        return std::unexpected(std::move(error));
    }
    // The client's cap is one byte above the limit, so a body of exactly the
    // limit still arrives and one byte more is refused.
    if (response->body.size() > kMaxPageBytes) return std::unexpected(BidRadarError::fetch(name, too_large_text(url)));
    // Converted after the size check, so the limit applies to the bytes received. The rate-limit
    // search and the caller then work on the same converted text.
    std::string text = core::to_valid_utf8_lossy(response->body);
    if (page_is_rate_limited(text)) return std::unexpected(BidRadarError::rate_limited(name, url));
    return text;
}

}  // namespace

std::expected<core::HttpClient, BidRadarError> build_source_http_client(std::string_view source_name) {
    core::HttpClientBuilder builder;
    builder.user_agent(
               "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/128.0.0.0 Safari/537.36")
        .timeout(std::chrono::seconds(30))
        .ipv4_only()
        .redirect(core::RedirectPolicy::limited(5))
        .max_response_bytes(kMaxPageBytes + 1);
    auto client = builder.build();
    if (!client) return std::unexpected(BidRadarError::fetch(std::string(source_name), client.error().text()));
    return std::move(*client);
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& form) {
    const auto encode = [](std::string_view text) {
        std::string out;
        // The byte has to be unsigned: a negative char would miss its two-digit hex form. "法" is
        // the bytes E6 B3 95 and becomes "%E6%B3%95".
        for (unsigned char c : text) {
            // Explicit ASCII ranges keep the result independent of the locale, and bytes of
            // multi-byte characters can never match them.
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '*') {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out += fmt::format("%{:02X}", c);
            }
        }
        return out;
    };
    std::string body;
    for (const auto& [key, value] : form) {
        // Once a pair is written the body holds at least its "=", so this test marks the first
        // pair correctly even when its key and value are both empty.
        if (!body.empty()) body.push_back('&');
        body += encode(key) + "=" + encode(value);
    }
    return body;
}

std::expected<std::string, BidRadarError> fetch_get_text(const core::HttpClient& client, std::string_view source_name,
                                                         std::string_view url, std::string_view referer,
                                                         const core::CancelToken& cancel) {
    auto request = core::HttpRequest::get(std::string(url));
    request.header("Referer", std::string(referer));
    return send_page(client, source_name, std::move(request), cancel);
}

std::expected<std::string, BidRadarError> fetch_post_form_text(
    const core::HttpClient& client, std::string_view source_name, std::string_view url, std::string_view referer,
    const std::vector<std::pair<std::string, std::string>>& form, const core::CancelToken& cancel) {
    auto request = core::HttpRequest::make("POST", std::string(url), encode_form(form));
    request.header("Referer", std::string(referer));
    // Must agree with encode_form, which writes a space as "+" as this content type expects.
    request.header("Content-Type", "application/x-www-form-urlencoded");
    return send_page(client, source_name, std::move(request), cancel);
}

std::expected<std::string, BidRadarError> fetch_post_json_text(const core::HttpClient& client,
                                                               std::string_view source_name, std::string_view url,
                                                               std::string_view referer, std::string_view content_type,
                                                               const Json& body, const core::CancelToken& cancel) {
    // The body is serialized here, while the content type is left to the caller, so a source can
    // add a charset to it.
    auto request = core::HttpRequest::make("POST", std::string(url), core::to_json_text(body));
    request.header("Referer", std::string(referer));
    request.header("Content-Type", std::string(content_type));
    return send_page(client, source_name, std::move(request), cancel);
}

}  // namespace qm::bid_radar

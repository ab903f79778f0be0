// The rendering service's REST side: the client and its API base, creating
// and closing a remote browser session, the one-shot page actions (with the
// fallback from the newer to the older path), bodies read under a limit, and
// every failure sorted into one of ten kinds that the connector reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cloud_browser/url_policy.h"
#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"

namespace qm::cloud_browser {

using core::Json;

enum class BrowserRenderingError : std::uint8_t {
    InvalidAccount = 0,
    InvalidTargetUrl = 1,
    AuthenticationFailed = 2,
    RateLimited = 3,
    QuotaExhausted = 4,
    GeoBlocked = 5,
    ChallengeRequired = 6,
    ProviderRejected = 7,
    ResponseTooLarge = 8,
    ServiceUnavailable = 9,
};

inline constexpr std::string_view kDefaultCloudflareApiBase = "https://api.cloudflare.com";
inline constexpr std::uint64_t kQuickBodyLimit = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kSessionBodyLimit = 65'536;

// Where the service is and how it is reached; absent values are the built-in ones.
struct CloudBrowserEndpoints {
    std::string api_host = std::string(kDefaultCloudflareApiBase);  // the base keeps "/client/v4/"
    std::string devtools_domain;                                    // empty: the built-in domain
    std::vector<std::pair<std::string, std::string>> connect_map;  // host → "127.0.0.1:port" (DevTools)
    std::vector<std::pair<std::string, std::string>> resolve_map;  // host → address (page URLs)
    std::string ca_file;                                            // trusted besides (wss) / instead of (REST) the system's
    std::chrono::milliseconds request_limit{45'000};
};

struct CloudBrowserClient {
    std::string api_base;  // ends with "/client/v4/"
    core::HttpClient http;     // 20 MiB bodies
    core::HttpClient session;  // 64 KiB bodies
    HostResolver resolver;
};

std::expected<CloudBrowserClient, BrowserRenderingError> new_cloud_browser_client(const CloudBrowserEndpoints& endpoints);

bool is_cloudflare_account_id(std::string_view id);
std::expected<std::string, BrowserRenderingError> browser_session_endpoint(const CloudBrowserClient& client,
                                                                          std::string_view account_id);

struct RemoteBrowserSession {
    std::string session_id;
    std::string web_socket_debugger_url;
};
std::expected<RemoteBrowserSession, BrowserRenderingError> create_browser_session(
    const CloudBrowserClient& client, std::string_view account_id, std::string_view token,
    const std::vector<std::string>& allowed_domains, std::string_view devtools_domain, const core::CancelToken& cancel);
std::expected<void, BrowserRenderingError> close_browser_session(const CloudBrowserClient& client,
                                                                 std::string_view account_id, std::string_view token,
                                                                 std::string_view session_id,
                                                                 const core::CancelToken& cancel);

BrowserRenderingError classify_rendering_failure(int status, std::string_view body);

// A secret text whose memory is overwritten with zeros when it is released.
class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::string_view text) : text_(text) {}
    WipedText(const WipedText& o) : text_(o.text_) {}
    WipedText& operator=(const WipedText& o) {
        if (this != &o) {
            wipe();
            text_ = o.text_;
        }
        return *this;
    }
    ~WipedText() { wipe(); }
    const std::string& str() const { return text_; }

private:
    void wipe();
    std::string text_;
};

// Closes one rendering-service session; shared by the session record and
// the opening's release guard.
class BrowserSessionCloser {
public:
    BrowserSessionCloser(CloudBrowserClient client, std::string account_id, WipedText token, std::string session_id)
        : client_(std::move(client)), account_id_(std::move(account_id)), token_(std::move(token)),
          session_id_(std::move(session_id)) {}
    std::expected<void, BrowserRenderingError> close(std::chrono::milliseconds limit) const;
    const std::string& session_id() const { return session_id_; }

private:
    CloudBrowserClient client_;
    std::string account_id_;
    WipedText token_;
    std::string session_id_;
};

// ---------------------------------------------------------------- quick page actions

enum class QuickActionKind : std::uint8_t {
    Content = 0, Screenshot = 1, Pdf = 2, Markdown = 3, Snapshot = 4, AccessibilityTree = 5,
    Scrape = 6, Json = 7, Links = 8, Crawl = 9,
};
std::string_view quick_action_segment(QuickActionKind kind);
std::string_view quick_action_default_type(QuickActionKind kind);

struct QuickActionOutput {
    std::string body;
    std::string content_type;
    std::optional<std::uint64_t> browser_ms_used;
};

std::expected<Json, BrowserRenderingError> build_quick_action_body(std::string_view page_url, QuickActionKind kind,
                                                                   const std::optional<Json>& options);
// "x-browser-ms-used": digits with an optional leading "+", visible ASCII only.
std::optional<std::uint64_t> parse_browser_ms_used(std::optional<std::string_view> header);

std::expected<QuickActionOutput, BrowserRenderingError> run_quick_action(
    const CloudBrowserClient& client, std::string_view account_id, std::string_view token, std::string_view page_url,
    QuickActionKind kind, const std::optional<Json>& options, const core::CancelToken& cancel);

}  // namespace qm::cloud_browser

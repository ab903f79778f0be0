// Downloading the one web page a capture names. The fetch refuses this
// machine, the local network and internal names; it follows redirects
// itself, checking every hop and every address a name resolves to, and
// connects only to the address it checked (a second lookup cannot point the
// connection elsewhere). It answers the page text or one Chinese sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/coded_error.h"
#include "foundation/core/cancel.h"
#include "foundation/core/wechat_article.h"

namespace qm::local_kb {

inline constexpr std::uint64_t kWebPageMaxBytes = 5'242'880;  // 5 MiB; exactly that is accepted
inline constexpr int kWebFetchMaxRequests = 6;               // the first request and five redirects
using core::kWeChatArticleHost;
inline constexpr std::string_view kWebArticleUserAgent = "Mozilla/5.0 QuillMark/web-article";
inline constexpr std::string_view kWeChatUserAgent =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
    "Chrome/120.0.0.0 Mobile Safari/537.36 MicroMessenger/8.0.49.2600(0x28003137) NetType/WIFI Language/zh_CN";

// The addresses a host name resolves to (numeric texts), or none when it
// cannot be resolved.
using WebHostResolver = std::function<std::optional<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;

// How the fetch reaches the network. The program uses the defaults; a test
// resolves its own names and may let its loopback site through the
// resolved-address check (address literals in links are always judged by
// `is_public_ip`).
struct WebFetchNetwork {
    WebHostResolver resolve;                                   // empty: the system resolver
    std::function<bool(std::string_view address)> address_ok;  // empty: `is_public_ip`
    std::chrono::milliseconds timeout = std::chrono::seconds(25);  // each request, whole
};

// True when the program may connect to the address (IPv4 or IPv6 text).
bool is_public_ip(std::string_view address);
// The address rules for one URL, without any lookup: none when it passes,
// else the refusal sentence.
std::optional<std::string> check_fetch_url(std::string_view url);
// The URL names a WeChat official-account article page.
bool is_wechat_article_url(std::string_view url);
// The codes of a stopped fetch: the address was refused (a user name in
// it, a local, internal or private host, or a name that resolves to one),
// or anything else stopped it.
inline constexpr std::string_view kFetchAddressRefused = "blocked_address";
inline constexpr std::string_view kFetchFailed = "network";
// The page text (UTF-8, invalid bytes replaced) of the trimmed link, or the
// sentence that stopped the fetch with one of the codes above. Blocking:
// run it on a pool thread.
std::expected<std::string, base::CodedError> fetch_article_html_coded(
    std::string_view link, const WebFetchNetwork& network = {},
    const core::CancelToken& cancel = core::CancelToken::never());
// The same with the sentence alone.
std::expected<std::string, std::string> fetch_article_html(std::string_view link, const WebFetchNetwork& network = {},
                                                            const core::CancelToken& cancel = core::CancelToken::never());

}  // namespace qm::local_kb

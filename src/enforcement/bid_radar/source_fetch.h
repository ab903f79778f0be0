// The HTTP side every tender source shares: its client and the three page
// fetches, each bounded in size and checked for the site's rate-limit page.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/core/json_codec.h"

namespace qm::bid_radar {

inline constexpr std::uint64_t kMaxPageBytes = 4'194'304;

// The note of a source whose site could not be reached: no further page of
// it is asked for in this round.
inline constexpr std::string_view kUnreachableNote = "连不上该网站（网络不通或地址解析不了），本轮不再请求它的其余页面";

// A fresh client per source and run: a desktop browser's user agent, 30 s
// per request, IPv4 only, at most 5 redirects.
std::expected<core::HttpClient, BidRadarError> build_source_http_client(std::string_view source_name);

std::expected<std::string, BidRadarError> fetch_get_text(const core::HttpClient& client, std::string_view source_name,
                                                         std::string_view url, std::string_view referer,
                                                         const core::CancelToken& cancel);
std::expected<std::string, BidRadarError> fetch_post_form_text(
    const core::HttpClient& client, std::string_view source_name, std::string_view url, std::string_view referer,
    const std::vector<std::pair<std::string, std::string>>& form, const core::CancelToken& cancel);
std::expected<std::string, BidRadarError> fetch_post_json_text(const core::HttpClient& client,
                                                               std::string_view source_name, std::string_view url,
                                                               std::string_view referer, std::string_view content_type,
                                                               const Json& body, const core::CancelToken& cancel);

// A list answer decoded as `T`. A member that the record reads, given twice
// in one object, makes the whole answer unreadable (never last-wins); either
// failure is a Parse error of the source with the reader's message.
template <class T>
std::expected<T, BidRadarError> read_list_answer(std::string_view source_name, std::string_view body) {
    auto decoded = core::decode_json_text<T>(body, {.duplicate_keys = core::DuplicateKeys::KeepAll});
    if (!decoded) return std::unexpected(BidRadarError::parse(std::string(source_name), decoded.error().message));
    return std::move(*decoded);
}

// "a=1&b=%E6%B3%95": the pairs URL-encoded in their order.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& form);

}  // namespace qm::bid_radar

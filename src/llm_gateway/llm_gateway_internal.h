// What the gateway's files share and nothing else uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm_gateway/llm_gateway.h"
#include "core/utf8.h"

namespace qm::llm_gateway::detail {

std::string trim(std::string_view s);
using core::ascii_lower;
bool contains(std::string_view haystack, std::string_view needle);
// Trimmed, without trailing "/"; "/chat/completions" or "/v1/chat/completions"
// appended as the address needs.
std::string normalize_chat_endpoint(std::string_view endpoint);

GatewayAccessOpener default_gateway_access_opener();
std::optional<settings::BoxProfile> custom_box_profile(const settings::Settings& s, std::string_view provider_id,
                                                       std::string_view model);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
std::string lossy_utf8(std::string_view bytes);

// The gateway's HTTP client for an endpoint: the proxy rules, no proxy for
// local hosts, the given whole-request deadline.
std::expected<core::HttpClient, core::HttpError> client_for(std::string_view url, std::chrono::milliseconds timeout);

}  // namespace qm::llm_gateway::detail

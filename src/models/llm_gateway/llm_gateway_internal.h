// What the gateway's files share and nothing else uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/llm_gateway/llm_gateway.h"
#include "foundation/core/utf8.h"

namespace qm::llm_gateway::detail {

using core::ascii_lower;
bool contains(std::string_view haystack, std::string_view needle);
// Trimmed, without trailing "/"; "/chat/completions" or "/v1/chat/completions"
// appended as the address needs.
std::string normalize_chat_endpoint(std::string_view endpoint);

GatewayAccessOpener default_gateway_access_opener();

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
std::string lossy_utf8(std::string_view bytes);

// The gateway's HTTP client for an endpoint: the proxy rules, no proxy for
// local hosts, the given whole-request deadline.
std::expected<core::HttpClient, core::HttpError> client_for(std::string_view url, std::chrono::milliseconds timeout);

// Where a fast-line stream stands: waiting for the response head, for the
// first visible text, or for the next chunk once text flows.
enum class FastLinePhase { Head, BeforeVisible, AfterVisible };
// The time-out text of a phase whose deadline passed.
std::string_view fast_line_deadline_text(FastLinePhase phase);
// A failed send or body read of the fast line. The connection time-out is
// the first-content deadline, so a time-out once the phase's deadline has
// passed is that phase's miss; any other failure is the transfer's own.
LlmGatewayError fast_line_transfer_error(const core::HttpError& error, FastLinePhase phase, bool deadline_passed);

}  // namespace qm::llm_gateway::detail

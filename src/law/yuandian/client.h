// The client of the legal-data service (元典): the request of one tool call
// (method, path, query or body, its expected credits), the cache identity
// and price of a call, the send with the API key in "x-api-key", the one
// retry of a vector search, the service's error envelope, the error texts
// and the stable codes the connector ledger records, and the balance answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"

namespace qm::yuandian {

using core::Json;

// ---------------------------------------------------------------- errors

struct YuandianError {
    enum class Kind : std::uint8_t {
        MissingKey,           // no key to send with
        Network,              // the exchange failed; `connected` tells whether it got past connecting
        BadStatus,            // a status outside 200..299, with the body
        Parse,                // the request cannot be built or the answer read
        Business,             // the envelope carried an error code
        SemanticUnavailable,  // a vector search failed again after its one retry
        Wrapped,              // the inner error, text unchanged
        Plain,                // a text of its own
        OutcomeUncertain,     // the service may have processed (and charged) the call; never repeated
    };
    Kind kind = Kind::Plain;
    std::string text;  // Network, Parse, Plain: the text; BadStatus: the body; Business: the message
    std::int64_t code = 0;     // Business
    std::uint16_t status = 0;  // BadStatus
    bool connected = false;    // Network
    std::shared_ptr<const YuandianError> inner;  // SemanticUnavailable, Wrapped, OutcomeUncertain
    std::uint32_t retries = 0;                   // SemanticUnavailable

    static YuandianError missing_key() { YuandianError e;
        e.kind = Kind::MissingKey;
        return e; }
    static YuandianError network(std::string text, bool connected);
    static YuandianError bad_status(std::uint16_t status, std::string body);
    static YuandianError parse(std::string text);
    static YuandianError business(std::int64_t code, std::string message);
    static YuandianError plain(std::string text);
    static YuandianError wrap(Kind kind, YuandianError inner, std::uint32_t retries = 0);

    // The text the agent reads and the log keeps.
    std::string display() const;
};

// The stable code the ledger records, none for Network, Wrapped and
// OutcomeUncertain. `rate_limited` is set for the one retryable code.
struct YuandianErrorCode {
    std::string code;
    bool rate_limited = false;
};
std::optional<YuandianErrorCode> yuandian_error_code(const YuandianError& error);
// The service may have charged the call.
bool is_outcome_uncertain(const YuandianError& error);

// ---------------------------------------------------------------- requests

struct YuandianRequest {
    std::vector<std::pair<std::string, std::string>> query;
    Json body;  // null for GET
    std::string method = "POST";
    std::string path;
    std::uint32_t estimated_credits = 0;
};

std::expected<YuandianRequest, YuandianError> build_yuandian_request(std::string_view tool, const Json& args);
// (endpoint name, params); callers report a failure as "yuandian_cache_key_invalid".
std::expected<std::pair<std::string, Json>, YuandianError> yuandian_cache_key(std::string_view tool, const Json& args);
std::uint32_t estimated_tool_credits(std::string_view tool, const Json& args);
std::uint32_t legal_data_tool_unit_price(std::string_view endpoint);
bool is_vector_search_path(std::string_view path);
// A Business error, or the body handed back.
std::expected<Json, YuandianError> yuandian_business_error(Json body);

// ---------------------------------------------------------------- sending

struct YuandianRawResponse {
    std::optional<std::uint64_t> credits_used;  // "x-yuandian-credits-used"
    std::string body;
    std::optional<std::string> request_id;  // "x-request-id"
    std::uint16_t status = 0;
};

struct YuandianAnswer {
    Json data;  // the whole answer object
    std::optional<std::uint64_t> credits_used;
    std::optional<std::string> request_id;
    // The credits every reply of the request reported, summed (a retried
    // vector search's failed first reply included); none when no reply
    // reported any. The usage evidence the answer's own credits are held to.
    std::optional<std::uint64_t> credits_metered;
};

// How one query goes out: the base address, the client and the wait before
// the one retry of a vector search.
struct YuandianTransport {
    std::string base_url;
    core::HttpClient client;
    std::chrono::milliseconds semantic_retry_wait{250};
    // Called instead of sleeping, when set (tests count the waits).
    std::function<void(std::chrono::milliseconds)> wait;
};

// The transport for a base address (the settings' `service_endpoints.yuandian_base_url`
// or the built-in one) and the proxy setting.
std::expected<YuandianTransport, std::string> make_yuandian_transport(std::optional<std::string_view> base_url,
                                                                      std::optional<std::string_view> proxy_url);

// One query with the key `api_key` (read from its lease by the caller and
// wiped after). A key that cannot be a header value fails with
// "invalid_api_key_header". Vector searches retry once, after the wait,
// when the first attempt never reached the service or the service answered
// 5xx; a failure after the request was sent is never repeated.
std::expected<YuandianAnswer, YuandianError> send_yuandian_request(const YuandianTransport& transport,
                                                                   const YuandianRequest& request,
                                                                   std::string_view api_key,
                                                                   const core::CancelToken& cancel);

// The header values the service's headers are read with.
std::optional<std::uint64_t> parse_credits_header(std::string_view value);
bool is_visible_header_text(std::string_view value);

// ---------------------------------------------------------------- keys and balance

// The first 16 hex digits of the key's SHA-256.
std::string yuandian_key_fingerprint(std::string_view api_key);

struct YuandianBalance {
    std::int64_t point_balance = 0, count_balance = 0;
};

struct YuandianBalanceSnapshot {
    std::int64_t id = 0;
    std::string key_fingerprint;
    std::int64_t point_balance = 0, count_balance = 0, local_credits_total = 0, local_api_calls_total = 0;
    std::string fetched_at;
};
struct YuandianBalanceView {
    std::int64_t point_balance = 0, count_balance = 0;
    std::string fetched_at;
    bool cached = false;
    std::optional<std::int64_t> previous_point_balance;
    std::optional<std::string> previous_fetched_at;
    std::optional<std::int64_t> official_spent_since_previous, local_recorded_since_previous,
        local_api_calls_since_previous, difference, balance_increased_since_previous;
    std::string comparison_status;
    std::optional<std::string> refresh_error;
};
Json balance_view_to_json(const YuandianBalanceView& view);
YuandianBalanceView compare_balance_snapshot(const YuandianBalance& fresh, std::string_view fingerprint,
                                             std::int64_t local_credits_total, std::int64_t local_api_calls_total,
                                             std::string fetched_at, const std::optional<YuandianBalanceSnapshot>& last,
                                             bool cached);

}  // namespace qm::yuandian

// The client of outside MCP services over streamable HTTP: a session
// (initialize, then tool calls on it), the one-shot request with its typed
// error, and the start-up recovery of Yuandian keys that were marked for
// reconnection. Every call blocks: run it on a pool thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/dingtalk_auth.h"
#include "foundation/settings/v5_settings.h"

namespace qm::mcp_client {

using Json = nlohmann::ordered_json;
// Ordered by name, ascending bytes.
using McpHeaders = std::map<std::string, std::string>;

inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";
inline constexpr std::string_view kClientName = "QuillMark";
inline constexpr std::string_view kClientVersion = "0.5.43";

// ---------------------------------------------------------------- shared pieces

// Takes the complete events off the front of `buffer` (the incomplete tail
// stays) and answers the data text of each event that has data lines.
std::vector<std::string> split_sse_events(std::string& buffer);
std::string redact_header_values(std::string_view text, const McpHeaders& headers);
std::string redact_secret_values(std::string_view text, const std::vector<std::string>& secrets);
// The first 2000 characters, sanitised for the log.
std::string cap_error_text(std::string_view text);

// ---------------------------------------------------------------- sessions

struct McpHttpSession {
    McpHeaders extra_headers;
    std::string endpoint_url;
    std::optional<std::string> mcp_session_id;
    std::optional<std::string> negotiated_protocol_version;
    core::HttpClient client;
};

// Deadlines of one exchange (the defaults; tests shorten them).
struct McpTimeouts {
    std::chrono::milliseconds initialize{15'000};
    std::chrono::milliseconds tool_call{60'000};
    std::chrono::milliseconds connect{10'000};
};

class McpHttpClient {
public:
    McpHttpClient(std::unique_ptr<McpHttpSession> session, McpTimeouts timeouts)
        : session_(std::move(session)), timeouts_(timeouts) {}
    const McpHttpSession& session() const { return *session_; }
    const McpTimeouts& timeouts() const { return timeouts_; }
    std::uint64_t take_request_id() { return next_request_id_.fetch_add(1, std::memory_order_seq_cst); }

private:
    std::unique_ptr<McpHttpSession> session_;
    McpTimeouts timeouts_;
    std::atomic<std::uint64_t> next_request_id_{1};
};

struct McpExchange {
    Json result;
    core::HttpHeaders headers;
};

// Not mine, a result, or an error text.
struct McpNotMine {};
using McpReplyMatch = std::variant<McpNotMine, Json, std::string>;
McpReplyMatch match_json_rpc_reply(const Json& message, std::optional<std::uint64_t> expected_id);

std::expected<McpExchange, std::string> send_mcp_message(const McpHttpSession& session,
                                                         std::optional<std::uint64_t> expected_id, const Json& message,
                                                         const core::CancelToken& cancel = core::CancelToken::never());
std::expected<McpExchange, std::string> send_mcp_message_with_timeout(const McpHttpSession& session,
                                                                      std::optional<std::uint64_t> expected_id,
                                                                      const Json& message,
                                                                      std::chrono::milliseconds timeout,
                                                                      const core::CancelToken& cancel = core::CancelToken::never());

std::expected<std::unique_ptr<McpHttpClient>, std::string> open_mcp_http_session(
    std::string_view endpoint_url, McpHeaders extra_headers, const McpTimeouts& timeouts = {},
    const core::CancelToken& cancel = core::CancelToken::never());
std::expected<Json, std::string> call_mcp_tool(McpHttpClient& client, std::string_view tool_name, const Json& arguments,
                                               const core::CancelToken& cancel = core::CancelToken::never());

inline constexpr std::string_view kExaBuiltinBase = "https://mcp.exa.ai";
std::string exa_keyless_endpoint(const settings::V5Settings* settings);
std::pair<std::expected<std::unique_ptr<McpHttpClient>, std::string>, std::string> open_exa_keyless_session(
    std::string_view endpoint_url, const McpTimeouts& timeouts = {});

// ---------------------------------------------------------------- one-shot requests

struct McpCallError {
    struct HttpStatus {
        std::uint16_t status = 0;
        std::string body;
    };
    struct JsonRpcError {
        std::optional<std::int64_t> code;
        std::string message;
    };
    struct TransportError {
        std::string message;
    };
    struct DeadlinePassed {};
    struct BadReply {
        std::string message;
    };
    std::variant<HttpStatus, JsonRpcError, TransportError, DeadlinePassed, BadReply> value;
    std::string text() const;
};

inline constexpr std::size_t kOneShotReplyLimit = 4 * 1024 * 1024;

struct McpOneShotMatch {
    enum class Kind { NotMine, Result, Error } kind = Kind::NotMine;
    Json result;
    McpCallError::JsonRpcError error;
};
McpOneShotMatch match_one_shot_reply(const Json& message, const std::vector<std::string>& secrets);

// `limit` bounds the whole exchange; when it passes the error is DeadlinePassed.
std::expected<Json, McpCallError> call_mcp_once(std::string_view endpoint_url, std::string_view method,
                                                const Json& params, const McpHeaders& extra_headers,
                                                const std::vector<std::string>& secrets,
                                                const core::CancelToken& cancel = core::CancelToken::never(),
                                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

// ---------------------------------------------------------------- Yuandian key recovery

inline constexpr std::string_view kYuandianConnectorId = "connector.yuandian";
inline constexpr std::string_view kRecoveryMarkerFile = "yuandian-vip-misflag-recovery.v1";
inline constexpr std::string_view kYuandianBuiltinBase = "https://open.chineselaw.com";

std::string yuandian_mcp_endpoint(const settings::V5Settings* settings);

enum class ProbeOutcome { restored, still_invalid, inconclusive };
ProbeOutcome classify_balance_probe_error(std::string_view text);
// The balance of `yuandian_get_user_balance`'s result, or the error text.
std::expected<std::pair<std::int64_t, std::optional<std::int64_t>>, std::string> parse_yuandian_balance_result(
    const Json& result);

struct KeyRecoveryOptions {
    std::string endpoint_url;  // the Yuandian legal-data MCP endpoint
    McpTimeouts timeouts;
};
struct KeyRecoverySummary {
    std::uint32_t restored = 0, still_invalid = 0, inconclusive = 0;
    bool skipped = false;
};

std::expected<std::pair<std::int64_t, std::optional<std::int64_t>>, std::string> probe_yuandian_key(
    std::string_view key, const KeyRecoveryOptions& options);
KeyRecoverySummary recover_misflagged_yuandian_keys(const std::filesystem::path& credentials_dir,
                                                    const credentials::CredentialBroker& broker,
                                                    const KeyRecoveryOptions& options);

// ---------------------------------------------------------------- DingTalk AI minutes

// Reading rules of the minutes service's answers.
// A string member, trimmed; absent, not a string or blank: none.
std::optional<std::string> json_trimmed_str(const Json& value, std::string_view name);
// A JSON integer, or a string of a decimal integer, that fits 64 bits.
std::optional<std::int64_t> json_i64_member(const Json& value, std::string_view name);
// 1–128 bytes of ASCII letters, digits, "-" and "_" (after trimming).
bool valid_minute_uuid(std::string_view text);

struct MinuteSummary {
    std::string uuid;
    std::string title;
    std::optional<std::int64_t> gmt_create;  // epoch milliseconds
    std::optional<std::int64_t> duration_millis;
    std::optional<std::string> full_text_summary;
};
struct MinuteTodo {
    std::string content;
    std::optional<std::string> assignee;
    std::optional<std::string> due_date;
};
struct TranscriptParagraph {
    std::string content;
    std::optional<std::string> speaker_name;
    std::optional<std::int64_t> start_time;  // milliseconds from the start
};
struct MinuteDetails {
    std::string uuid;
    std::string title;
    std::optional<std::int64_t> gmt_create;
    std::optional<std::int64_t> duration_millis;
    std::optional<std::string> summary;
    std::vector<std::string> keywords;
    std::vector<MinuteTodo> todos;
    std::vector<TranscriptParagraph> paragraphs;
    bool transcript_complete = false;
};

using MinutesError = credentials::MinutesError;

// One tool invocation's connection to the service: the sign-in it renews
// through and the open session, which a 401 may replace once.
struct MinutesConnection {
    const credentials::CredentialBroker* broker = nullptr;
    credentials::MinutesAuthOptions auth;
    McpTimeouts timeouts;
    core::CancelToken cancel = core::CancelToken::never();
    std::unique_ptr<McpHttpClient> session;
};

// "Bearer …" on the service's /mcp.
std::expected<std::unique_ptr<McpHttpClient>, std::string> open_minutes_session(const MinutesConnection& connection,
                                                                               std::string_view access_token);
// Fills `connection.session` with a session on a valid token; one forced renewal after a 401.
std::expected<void, MinutesError> call_minutes_service(MinutesConnection& connection);
std::expected<Json, MinutesError> call_minutes_tool(MinutesConnection& connection, std::string_view tool,
                                                    const Json& arguments);
// The data of a tools/call result, or its error text.
std::expected<Json, std::string> read_minutes_tool_result(const Json& result);
// Up to `limit` records in the service's order; with a query, only those whose
// title or summary preview holds it (a plain substring; the service is not told).
std::expected<std::vector<MinuteSummary>, MinutesError> list_my_minutes(
    MinutesConnection& connection, std::size_t limit, std::optional<std::int64_t> created_after_millis,
    const std::optional<std::string>& query = std::nullopt);
std::expected<MinuteDetails, MinutesError> fetch_minutes_details(MinutesConnection& connection, std::string_view uuid);

// "01:02:03".
std::string format_minutes_duration(std::int64_t millis);
// Local "%Y-%m-%d %H:%M"; none for an instant out of range.
std::optional<std::string> format_minutes_time(std::int64_t epoch_millis);
// "1. 内容（张三；截止 2025-01-02）" lines, or the no-to-do sentence.
std::string render_minutes_todos(const std::vector<MinuteTodo>& todos);
// The Markdown of one recording as it is imported; `imported_at` as the caller formats it.
std::string render_minute_markdown(const MinuteDetails& details, std::string_view imported_at);

}  // namespace qm::mcp_client

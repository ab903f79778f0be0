// Company data (企查查): the built-in connector that stands for the service,
// the two dataset tables, the routing of the agent's two enterprise tools
// to a company-data server and tool, the request's endpoint and
// authorization header, and the failure record of one company-data call
// with its log line, its redaction and the text shown after a failed key
// check. Pure apart from the log line of `new_qcc_call_error`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/connectors/manifest.h"
#include "foundation/core/json.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::settings {
struct V5Settings;
}

namespace qm::company_data {

using core::Json;

inline constexpr std::string_view kQccConnectorId = "builtin.qcc";
inline constexpr std::string_view kQccCredentialId = "connector.qcc";

// ---------------------------------------------------------------- datasets

struct QccExclusiveDataset {
    std::string_view dataset;
    std::string_view label;
    std::string_view server;
    std::string_view tool;
    bool list = false;  // answers with a list of records
};
struct QccDatasetAlias {
    std::string_view dataset;
    std::string_view server;
    std::string_view tool;
    bool list = false;  // the legal-data catalog's zero-records flag
};

// The 24 datasets only the company-data service offers, in enumeration order.
const std::vector<QccExclusiveDataset>& qcc_exclusive_datasets();
// The 23 legal-data enterprise datasets the company-data service also serves.
const std::vector<QccDatasetAlias>& qcc_dataset_aliases();
const QccExclusiveDataset* find_qcc_exclusive_dataset(std::string_view dataset);
const QccDatasetAlias* find_qcc_dataset_alias(std::string_view dataset);

// ---------------------------------------------------------------- the connector

// "builtin.qcc" (with the legal-data connector's enterprise schemas) with `enterprise_search` and `enterprise_dataset`.
connectors::ConnectorManifest qcc_builtin_connector_manifest();

// ---------------------------------------------------------------- routing

// A non-blank `id` or `tyshxydm`.
bool has_enterprise_anchor(const Json& args);
// The trimmed text of a string member, none when absent or blank.
std::optional<std::string> trimmed_arg(const Json& args, std::string_view key);

struct EnterpriseRoute {
    std::string search_key;
    std::string server;
    std::string tool;
    bool qcc_only = false;
};
enum class RefusalRoute { yuandian, unavailable };
struct EnterpriseRouteRefusal {
    RefusalRoute route = RefusalRoute::yuandian;
    // not_enterprise_tool, no_qcc_mapping, yuandian_id_only,
    // page_beyond_first or no_anchor.
    std::string reason;
};
using EnterpriseRouting = std::variant<EnterpriseRoute, EnterpriseRouteRefusal>;

EnterpriseRouting route_enterprise_tool(std::string_view tool_name, const Json& args);

// ---------------------------------------------------------------- endpoint

// The built-in base of the service's MCP endpoint, path "/mcp".
inline constexpr std::string_view kQccBuiltinBase = "https://agent.qcc.com/mcp";
// The settings' `qichacha_base_url` when set, else the built-in base.
std::string qcc_mcp_endpoint(const settings::V5Settings* settings = nullptr);
// "<endpoint>/<server>/stream"
std::string qcc_server_url(std::string_view endpoint, std::string_view server);
// Adds `Authorization: Bearer <key>`; a pasted "Bearer <key>" is sent once.
void qcc_authorization_header(mcp_client::McpHeaders& headers, std::string_view key);

// ---------------------------------------------------------------- failures

enum class QccErrorKind : std::uint8_t {
    auth_failed,
    credits_exhausted,
    server_not_enabled,
    rate_limited,
    server_error,
    network,
    timeout,
    rejected,
    invalid_response,
};
inline constexpr int kQccErrorKindCount = 9;
std::string_view qcc_error_kind_name(QccErrorKind kind);
// "qcc_unauthorized", ..., "qcc_response_invalid".
std::string_view qcc_error_code(QccErrorKind kind);
// What the agent is told went wrong.
std::string_view qcc_error_reason(QccErrorKind kind);
// The kind whose code is exactly `code`.
std::optional<QccErrorKind> qcc_failure_class_from_code(std::string_view code);
bool qcc_error_retryable(QccErrorKind kind);

struct QccCallError {
    QccErrorKind kind = QccErrorKind::rejected;
    std::optional<std::int64_t> code;  // the JSON-RPC error code or the HTTP status
    std::string message;               // redacted
};

// Every occurrence of each secret (and of the part after "Bearer ") as
// "[REDACTED]", cut to 2000 characters, then the general redaction.
std::string redact_call_secrets(std::string_view text, std::string_view secret, std::string_view second = {});
// Logs "[qcc] call_failed server= tool= kind= code=" (never the key) and
// keeps the message redacted.
QccCallError new_qcc_call_error(QccErrorKind kind, std::optional<std::int64_t> code, std::string_view message,
                                std::string_view key, std::string_view server, std::string_view tool);
QccErrorKind classify_mcp_call_error(const mcp_client::McpCallError& error);
QccCallError qcc_call_error_from_mcp(const mcp_client::McpCallError& error, std::string_view key,
                                     std::string_view server, std::string_view tool);
// The sentence shown after a failed key check.
std::string qcc_verification_message(const QccCallError& error);

// The `name` / `text` string of an entry of a tool list or a content list.
std::optional<std::string> mcp_entry_name(const Json& entry);
std::optional<std::string> mcp_entry_text(const Json& entry);

}  // namespace qm::company_data

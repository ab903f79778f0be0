/*
 * Proves a key by asking the "company" server for its tool list once and counting the tools that
 * come back. A failed call and an answer of the wrong shape both end as a user sentence made by
 * qcc_verification_message.
 */
#include "tools/company_data/key_verification.h"

#include "tools/company_data/enterprise_routing.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::company_data {

std::expected<core::Json, std::string> verify_qcc_key(std::string_view endpoint, std::string_view key,
                                                      std::chrono::milliseconds limit) {
    mcp_client::McpHeaders headers;
    qcc_authorization_header(headers, key);
    // The key and the full header value both go along as secrets, so an error text that echoes
    // either can be redacted.
    const std::vector<std::string> secrets{std::string(key), headers["Authorization"]};
    auto listed = mcp_client::call_mcp_once(qcc_server_url(endpoint, "company"), "tools/list", core::Json::object(),
                                            headers, secrets, core::CancelToken::never(), limit);
    if (!listed)
        return std::unexpected(qcc_verification_message(qcc_call_error_from_mcp(listed.error(), key, "company", "tools/list")));
    auto tools = listed->is_object() ? listed->find("tools") : listed->end();
    if (!listed->is_object() || tools == listed->end() || !tools->is_array())
        return std::unexpected(qcc_verification_message(new_qcc_call_error(
            QccErrorKind::invalid_response, std::nullopt, "tools/list 回包里没有 tools 数组", key, "company", "tools/list")));
    std::int64_t count = 0;
    // Adds 1 for an entry with a name and 0 otherwise, so an empty array still succeeds with count
    // 0.
    for (const auto& entry : *tools) count += mcp_entry_name(entry).has_value();
    return core::Json{{"ok", true}, {"provider", "qcc"}, {"tool_count", count}};
}

}  // namespace qm::company_data

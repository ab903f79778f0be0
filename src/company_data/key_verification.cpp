#include "company_data/key_verification.h"

#include <fmt/format.h>

#include "base/diagnostic_log.h"
#include "base/redaction.h"
#include "company_data/enterprise_routing.h"
#include "core/error.h"
#include "core/utf8.h"
#include "credentials/credential_commands.h"
#include "credentials/credential_slots.h"
#include "credentials/credential_slots_json.h"
#include "credentials/secret_lease.h"
#include "db/database.h"
#include "mcp_client/mcp_client.h"
#include "settings/v5_settings.h"

namespace qm::company_data {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string normalize_secret_input(std::string_view text) {
    std::string_view t = core::trim_unicode_whitespace(text);
    if (t.size() >= 7) {
        std::string head(t.substr(0, 7));
        for (char& c : head)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (head == "bearer ") {
            t.remove_prefix(7);
            while (!t.empty() && ascii_space(t.front())) t.remove_prefix(1);
        }
    }
    return std::string(t);
}

std::expected<core::Json, std::string> verify_qcc_key(std::string_view endpoint, std::string_view key,
                                                      std::chrono::milliseconds limit) {
    mcp_client::McpHeaders headers;
    qcc_authorization_header(headers, key);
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
    for (const auto& entry : *tools) count += mcp_entry_name(entry).has_value();
    return core::Json{{"ok", true}, {"provider", "qcc"}, {"tool_count", count}};
}

std::expected<core::Json, std::string> verify_connector_secret(std::string_view id, std::string_view key,
                                                               const settings::V5Settings* settings) {
    std::expected<core::Json, std::string> out;
    if (id == kQccCredentialId) {
        out = verify_qcc_key(qcc_mcp_endpoint(settings), key);
    } else if (id == "connector.yuandian") {
        mcp_client::KeyRecoveryOptions options;
        options.endpoint_url = mcp_client::yuandian_mcp_endpoint(settings);
        auto balance = mcp_client::probe_yuandian_key(key, options);
        if (balance)
            out = core::Json{{"count_balance", balance->second.value_or(0)},
                             {"ok", true},
                             {"point_balance", balance->first},
                             {"provider", "yuandian"}};
        else
            out = std::unexpected(balance.error());
    } else {
        out = std::unexpected(fmt::format("外部服务 {} 暂不支持在设置页验证", id));
    }
    if (!out) return std::unexpected(base::redact_and_sanitize_error_text(out.error(), key));
    return out;
}

void register_company_data_commands(commands::CommandTable& table) {
    table.add_async("add_credential_slot", [](CommandCall& call) -> CommandAnswer {
        credentials::CredentialBroker* broker = QM_TRY(call.state<credentials::CredentialBroker>("broker"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("providerOrConnectorId"));
        std::string typed = QM_TRY(call.arg<std::string>("secretInput"));
        const std::string label = QM_TRY(call.opt_arg<std::string>("label")).value_or("");
        std::string key = normalize_secret_input(typed);
        credentials::wipe_secret_string(typed);
        auto refuse = [&](std::string text) {
            credentials::wipe_secret_string(key);
            return CommandAnswer::failure(std::move(text));
        };
        if (!credentials::is_multi_key_connector(id)) return refuse("这个服务不支持多把 Key");
        if (key.empty()) return refuse("请先填写 API Key");
        auto checked_label = credentials::validate_slot_label(label);
        if (!checked_label) {
            const std::string text = credentials::credential_slot_error_message(checked_label.error());
            base::append_diagnostic_log_line(fmt::format("[credential-slots] add_refused provider={} reason={}", id, text));
            return refuse(text);
        }
        auto typed_settings = settings::load_typed_v5_settings();
        auto verified =
            verify_connector_secret(id, key, typed_settings ? &typed_settings->settings : nullptr);
        if (!verified) return refuse(verified.error());

        credentials::ConnectorKeySave save;
        save.provider_or_connector_id = id;
        save.label = *checked_label;
        save.secret = credentials::SecretBytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
        save.mark_valid = true;
        auto saved = credentials::save_connector_key_into_slot(*broker, *database, std::move(save));
        if (!saved) {
            std::string text = base::redact_and_sanitize_error_text(saved.error(), key);
            return refuse(std::move(text));
        }
        credentials::wipe_secret_string(key);
        auto listed = credentials::list_credential_slots(*database, *broker, id);
        if (!listed) return CommandAnswer::failure(std::move(listed.error()));
        return CommandAnswer(credentials::credential_slot_views_json(*listed));
    });
}

}  // namespace qm::company_data

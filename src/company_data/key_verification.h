// Proving a company-data or legal-data key with its service before it is
// kept, and the command that adds a verified key as a new key slot.
// Blocking: run it on a pool thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "core/json.h"

namespace qm::settings {
struct V5Settings;
}

namespace qm::company_data {

// Surrounding white space and one leading "Bearer " (any case) removed.
std::string normalize_secret_input(std::string_view text);

// The company-data check: `tools/list` on the "company" server (no
// initialize), within `limit`. Findings {"ok", "provider": "qcc",
// "tool_count"}, or the sentence shown to the user, without the key.
std::expected<core::Json, std::string> verify_qcc_key(std::string_view endpoint, std::string_view key,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// The check of a multi-key service by its id ("connector.qcc",
// "connector.yuandian"); any other id: "外部服务 <id> 暂不支持在设置页验证".
std::expected<core::Json, std::string> verify_connector_secret(std::string_view id, std::string_view key,
                                                               const settings::V5Settings* settings);

// add_credential_slot.
void register_company_data_commands(commands::CommandTable& table);

}  // namespace qm::company_data

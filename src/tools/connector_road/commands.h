// The commands of the connector road: the legal-data connector's runtime
// status, the account balance (first key and every key), the local-first
// statistics of the month.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::connector_road {

using core::Json;

// list_connector_runtime_status_v5, get_yuandian_balance,
// get_yuandian_slot_balances, get_local_first_retrieval_stats.
void register_connector_road_commands(commands::CommandTable& table);

// The one-element status array of the legal-data connector.
std::expected<Json, std::string> connector_runtime_status(const db::V5Database& database);
// The month's local hits and outside calls of the data space; null when none counts.
std::expected<Json, std::string> local_first_retrieval_stats(const db::V5Database& database,
                                                             std::string_view data_space_id, std::string_view month);

// Reads one key's balance: (point, count) or the error text.
using BalanceProbe = std::function<std::expected<std::pair<std::int64_t, std::int64_t>, std::string>(std::string_view key)>;
// The balance of the first usable key (null: no key and no refresh), with
// the comparison against the key's previous snapshot.
std::expected<Json, std::string> yuandian_balance(const db::V5Database& database,
                                                  const credentials::CredentialBroker& broker,
                                                  std::string_view data_space_id, bool refresh, const BalanceProbe& probe,
                                                  const core::Clock& clock = core::system_clock_instance());
std::expected<Json, std::string> yuandian_slot_balances(const db::V5Database& database,
                                                        const credentials::CredentialBroker& broker,
                                                        std::string_view data_space_id, bool refresh,
                                                        const BalanceProbe& probe,
                                                        const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::connector_road

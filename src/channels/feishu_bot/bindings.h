// The rows of remote_channel_bindings: one outside chat account bound to the
// local data space, and the revision every remote row is made under. Every
// change is a compare-and-set on the revision the caller read; a revoke
// also ends, in its own transaction, everything made under the old revision.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"
#include "workspace/workbench/conversations.h"

namespace qm::feishu_bot {

struct RemoteChannelBinding {
    std::string id;
    std::string transport;
    std::string tenant_id;
    std::string user_id;
    std::string data_space_id;
    std::int64_t binding_revision = 0;
    std::string state;  // "pending", "active" or "revoked"
};

// A binding step's failure is the bridge's one error, shown by its text.
using workbench::RemoteBridgeError;
template <class T>
using BindingResult = std::expected<T, RemoteBridgeError>;

// The data space of the installation's first execution principal.
BindingResult<std::string> resolve_bridge_data_space(const db::V5Database& database, std::string_view installation_id);
BindingResult<RemoteChannelBinding> load_binding_by_identity(const db::V5Database& database, std::string_view transport,
                                                             std::string_view tenant_id, std::string_view user_id);
// A new 'pending' row, or a revoked one renewed to 'pending' one revision up;
// a pending or active row as it is.
BindingResult<RemoteChannelBinding> create_or_renew_binding(const db::V5Database& database, std::string_view transport,
                                                            std::string_view tenant_id, std::string_view user_id,
                                                            std::string_view data_space_id);
BindingResult<RemoteChannelBinding> activate_binding(const db::V5Database& database, std::string_view id,
                                                     std::int64_t expected_revision);
// Revoked one revision up; the old revision's grants disabled, open tasks
// cancelled, claimed events rejected and undelivered messages failed, all
// with "binding_revoked".
BindingResult<RemoteChannelBinding> revoke_binding(const db::V5Database& database, std::string_view id,
                                                   std::int64_t expected_revision);

// Deletes every row of the remote-bridge tables (those that exist), all or
// nothing; for a new bot application, whose chats owe nothing to the old one.
std::expected<void, std::string> purge_remote_bridge_state(const db::V5Database& database);

}  // namespace qm::feishu_bot

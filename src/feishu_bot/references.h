// Opaque references: what the phone may name instead of a row id. A
// reference ("rbr_" and 64 hex digits) stands for one entity under one
// binding revision and scope snapshot for 30 minutes; every use checks the
// authority, the expiry, the scope and that the entity still exists.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time.h"
#include "db/database.h"
#include "feishu_bot/bindings.h"
#include "feishu_bot/scope.h"

namespace qm::feishu_bot {

inline constexpr auto kOpaqueReferenceLifetime = std::chrono::seconds(1800);

// Compact JSON with every object's members in byte order of their keys.
std::string canonical_locator_text(const core::Json& locator);

// A still valid reference of the same entity and locator under the same
// authority is given again; otherwise a new one.
BindingResult<std::string> issue_remote_opaque_reference(const db::V5Database& database,
                                                         const RemoteChannelBinding& binding,
                                                         std::string_view scope_snapshot_id,
                                                         std::string_view entity_kind, std::string_view entity_id,
                                                         const core::Json& locator,
                                                         const core::Clock& clock = core::system_clock_instance());
BindingResult<std::string> issue_remote_opaque_reference_in_transaction(
    db::Connection& txn, const RemoteChannelBinding& binding, std::string_view scope_snapshot_id,
    std::string_view entity_kind, std::string_view entity_id, const core::Json& locator,
    const core::Clock& clock = core::system_clock_instance());
// A new reference that lives until `expires_at`, never reused: the life of
// what it names is shorter than a reference's usual one.
BindingResult<std::string> issue_remote_opaque_reference_until(db::Connection& txn,
                                                               const RemoteChannelBinding& binding,
                                                               std::string_view scope_snapshot_id,
                                                               std::string_view entity_kind, std::string_view entity_id,
                                                               const core::Json& locator, core::SystemTime expires_at,
                                                               core::SystemTime now);

struct ResolvedRemoteReference {
    std::string entity_kind;
    std::string entity_id;
    core::Json locator;
};
BindingResult<ResolvedRemoteReference> resolve_remote_opaque_reference(
    const db::V5Database& database, const RemoteChannelBinding& binding, const RemoteScopeSnapshot& snapshot,
    std::string_view reference, const core::Clock& clock = core::system_clock_instance());
// The same on the caller's connection: inside a write transaction every read
// goes through that transaction's own connection.
BindingResult<ResolvedRemoteReference> resolve_remote_opaque_reference(
    db::Connection& conn, const RemoteChannelBinding& binding, const RemoteScopeSnapshot& snapshot,
    std::string_view reference, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::feishu_bot

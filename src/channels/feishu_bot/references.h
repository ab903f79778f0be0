// Opaque references: what the phone may name instead of a row id. A
// reference ("rbr_" and 64 hex digits) stands for one entity under one
// binding revision and scope snapshot for 30 minutes; every use checks the
// authority, the expiry, the scope and that the entity still exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "channels/feishu_bot/scope.h"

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

// The live run a phone's run reference names, as it stands now.
struct RemoteRunContext {
    std::string workspace_id;
    std::int64_t workspace_revision = 0;
    std::optional<std::string> case_id;
    std::string mapping_id;
    std::string conversation_id;
    std::string session_id;
    std::int64_t session_revision = 0;
    std::string run_id;
    std::int64_t run_epoch = 0;
    std::string run_state;
    std::optional<std::string> task_id;  // the task the run was started for
    friend bool operator==(const RemoteRunContext&, const RemoteRunContext&) = default;
};
// A run reference read against the live desk: only while it names the
// newest epoch of the session attached last to the chat's system
// conversation (session active or paused, in a live user workspace inside
// the scope), the run's stored envelope agrees with all of that and the run
// and its epoch share one capability snapshot. InvalidInput for an expected
// epoch below 1; ReferenceInvalid for anything stale or not agreeing.
BindingResult<RemoteRunContext> resolve_remote_run_reference(
    const db::V5Database& database, const RemoteChannelBinding& binding, const RemoteScopeSnapshot& snapshot,
    std::string_view reference, std::int64_t expected_run_epoch,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::feishu_bot
